#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "core/CommandLineFlags.h"
#include "tests/support/ShellCommand.h"
#include "tests/support/TempRoot.h"

namespace drivestest {

// Runs a peer tool; returns its exit code and collects its stdout.
inline int runTool(const std::string& command, std::string* out = nullptr)
{
    int code = -1;
    std::string text = commandOutput(command + " 2>/dev/null", &code);
    if (out) {
        *out = text;
    }
    return code;
}

using ::shellQuote;

inline std::vector<uint8_t> readBytes(const std::string& path, off_t offset = 0, long count = -1)
{
    std::vector<uint8_t> data;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        return data;
    }
    fseeko(f, offset, SEEK_SET);
    int c;
    while ((count < 0 || (long)data.size() < count) && (c = fgetc(f)) != EOF) {
        data.push_back((uint8_t)c);
    }
    fclose(f);
    return data;
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f) {
        if (!data.empty()) {
            fwrite(data.data(), 1, data.size(), f);
        }
        fclose(f);
    }
}

// Bytes that differ per sector and per position, so misplaced sectors show.
inline std::vector<uint8_t> patternBytes(size_t count, uint32_t seed)
{
    std::vector<uint8_t> v(count);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < count; i++) {
        x = x * 1103515245u + 12345u;
        v[i] = (uint8_t)(x >> 16);
    }
    return v;
}

// Captures the program's log for one test (debug level) under the temp root.
struct LogCapture {
    explicit LogCapture(const TempRoot& r) : root(r), oldLevel(flags.logLevel.load()) { flags.logLevel = LOG_DEBUG; }
    ~LogCapture() { flags.logLevel = oldLevel; }
    std::string text() const { return root.exists("/var/log/qv.log") ? root.readFile("/var/log/qv.log") : ""; }
    bool has(const std::string& line) const { return text().find(line) != std::string::npos; }
    const TempRoot& root;
    int oldLevel;
};

// A loop device over an image file, where the machine allows one.
class LoopDevice {
public:
    LoopDevice(const std::string& image, bool readOnly)
    {
        std::string out;
        if (runTool(std::string("losetup -f --show ") + (readOnly ? "-r " : "") + shellQuote(image), &out) == 0) {
            while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
                out.pop_back();
            }
            dev = out;
        }
    }
    ~LoopDevice()
    {
        if (!dev.empty()) {
            runTool("losetup -d " + dev);
        }
    }
    bool ok() const { return !dev.empty(); }
    const std::string& path() const { return dev; }

private:
    std::string dev;
};

}  // namespace drivestest
