#pragma once
// Helpers shared by the floppy tests: image files, an MFM writer built from the
// MFM rules (as the ST's controller writes), and running peer tools.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace floppytest {

using Bytes = std::vector<uint8_t>;

inline Bytes randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) {
        x = (uint8_t)rng();
    }
    return b;
}

inline void writeBytes(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char*)data.data(), (std::streamsize)data.size());
}

inline Bytes readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline Bytes sectorOf(const Bytes& image, int track, int side, int sector, int sides, int spt)
{
    size_t off = ((size_t)(track * sides + side) * spt + sector - 1) * 512;
    return Bytes(image.begin() + off, image.begin() + off + 512);
}

// Runs a tool without a shell; stdout and stderr go to output. Returns the exit code.
inline int runTool(const std::vector<std::string>& argv, std::string* output = nullptr)
{
    int pipeFd[2];
    if (pipe(pipeFd) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFd[1], 1);
        dup2(pipeFd[1], 2);
        close(pipeFd[0]);
        close(pipeFd[1]);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(pipeFd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFd[0], buf, sizeof(buf))) > 0) {
        out.append(buf, (size_t)n);
    }
    close(pipeFd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (output) {
        *output = out;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The independent track decoder next to this file.
inline std::string mfmDecoderScript()
{
    std::string f = __FILE__;
    return f.substr(0, f.rfind('/')) + "/mfm_decode.py";
}

// Runs the independent decoder over the given track-side buffers (index = track * 2
// + side; each padded to 13800 bytes) against the raw image; "OK <sectors>" when good.
inline std::string decodeTracks(const std::string& scratchDir, const std::string& imagePath,
                                const std::vector<std::pair<int, Bytes>>& tracks, int t, int s, int spt)
{
    Bytes dump;
    std::string indexes;
    for (const auto& entry : tracks) {
        Bytes b = entry.second;
        b.resize(13800, 0);
        dump.insert(dump.end(), b.begin(), b.end());
        indexes += (indexes.empty() ? "" : ",") + std::to_string(entry.first);
    }
    std::string dumpPath = scratchDir + "/decode-input.bin";
    writeBytes(dumpPath, dump);
    std::string out;
    runTool({"python3", mfmDecoderScript(), imagePath, dumpPath, std::to_string(t), std::to_string(s),
             std::to_string(spt), indexes},
            &out);
    return out;
}

inline uint16_t crcBitwise(uint16_t crc, const Bytes& data)
{
    for (uint8_t byte : data) {
        crc ^= (uint16_t)(byte << 8);
        for (int i = 0; i < 8; i++) {
            crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
        }
    }
    return crc;
}

// Writes MFM as half-cells (clock, data per bit), then turns the distances
// between transitions into pulse codes 1..3 packed four to a byte.
class MfmWriter {
public:
    void byte(uint8_t b)
    {
        for (int i = 7; i >= 0; i--) {
            int d = (b >> i) & 1;
            cells.push_back((!prevBit && !d) ? 1 : 0);
            cells.push_back((uint8_t)d);
            prevBit = d;
        }
    }
    void bytes(uint8_t b, int n)
    {
        for (int i = 0; i < n; i++) {
            byte(b);
        }
    }
    void bytes(const Bytes& data)
    {
        for (uint8_t b : data) {
            byte(b);
        }
    }
    void syncA1()
    {
        static const uint16_t kA1MissingClock = 0x4489;
        for (int i = 15; i >= 0; i--) {
            cells.push_back((kA1MissingClock >> i) & 1);
        }
        prevBit = 1;
    }
    Bytes packedCodes() const
    {
        std::vector<int> codes;
        int last = -1;
        for (size_t i = 0; i < cells.size(); i++) {
            if (!cells[i]) {
                continue;
            }
            if (last >= 0) {
                codes.push_back((int)(i - last) - 1);
            }
            last = (int)i;
        }
        Bytes out;
        for (size_t i = 0; i < codes.size(); i += 4) {
            uint8_t v = 0;
            for (size_t k = 0; k < 4; k++) {
                v = (uint8_t)(v << 2);
                if (i + k < codes.size()) {
                    v |= (uint8_t)codes[i + k];
                }
            }
            out.push_back(v);
        }
        return out;
    }

private:
    std::vector<uint8_t> cells{1, 0};   // starts after a transition
    int prevBit = 0;
};

// A written-sector record as Tilka sends it: track/side, sector, then the data
// field in pulse codes. crcDelta spoils the CRC, dataBytes cuts the data short.
inline Bytes writtenSectorRecord(int track, int side, int sector, const Bytes& data, uint8_t mark = 0xFB,
                                 int crcDelta = 0, int dataBytes = 512)
{
    MfmWriter w;
    w.bytes(0x4E, 4);
    w.bytes(0x00, 12);
    w.syncA1();
    w.syncA1();
    w.syncA1();
    Bytes covered = {0xA1, 0xA1, 0xA1, mark};
    covered.insert(covered.end(), data.begin(), data.end());
    uint16_t crc = (uint16_t)(crcBitwise(0xFFFF, covered) + crcDelta);
    w.byte(mark);
    w.bytes(Bytes(data.begin(), data.begin() + dataBytes));
    if (dataBytes == (int)data.size()) {
        w.byte((uint8_t)(crc >> 8));
        w.byte((uint8_t)crc);
        w.bytes(0x4E, 2);
    }
    Bytes record = {(uint8_t)((track & 0x7F) | (side ? 0x80 : 0)), (uint8_t)sector};
    Bytes codes = w.packedCodes();
    record.insert(record.end(), codes.begin(), codes.end());
    return record;
}

}  // namespace floppytest
