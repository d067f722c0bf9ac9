#include "hostsvc/MediaStream.h"

#include <cerrno>
#include <cstring>

#include "core/Debug.h"
#include "core/HostSystem.h"
#include "core/PathRoot.h"
#include "core/Utils.h"

namespace {
const char* const kDecoderPath = "/usr/local/bin/ffmpeg";
const char* const kFileScheme = "file://";
}

MediaStream::~MediaStream()
{
    close();
}

std::vector<std::string> MediaStream::decoderCommand(const char* pathOrUrl, unsigned rate, bool mono)
{
    std::vector<std::string> argv = {PathRoot::apply(kDecoderPath), "-v", "0", "-i", pathOrUrl, "-ar",
                                     std::to_string(rate)};
    if (mono) {
        argv.push_back("-ac");
        argv.push_back("1");
    }
    for (const char* a : {"-f", "au", "-c", "pcm_s8", "-"}) {
        argv.push_back(a);
    }
    return argv;
}

bool MediaStream::open(const char* pathOrUrl, unsigned rate, bool mono)
{
    close();
    if (strncmp(pathOrUrl, kFileScheme, strlen(kFileScheme)) == 0) {
        pathOrUrl += strlen(kFileScheme);
    }
    // The path travels as one argument: quotes or blanks in a name are just characters.
    std::vector<std::string> argv = decoderCommand(pathOrUrl, rate, mono);
    std::string line;
    for (const std::string& a : argv) {
        line += (line.empty() ? "" : " ") + a;
    }
    Debug::out(LOG_DEBUG, "MediaStream::open \"%s\"", line.c_str());

    int child = -1;
    FILE* f = HostSystem::get().openReadPipe(argv, child);
    if (!f) {
        Debug::out(LOG_ERROR, "MediaStream::open error opening %s : %s", pathOrUrl, strerror(errno));
        return false;
    }
    stream = f;
    pid = child;
    isPipe = true;
    return true;
}

void MediaStream::close()
{
    if (!stream) {
        return;
    }
    HostSystem::get().closeReadPipe(stream, pid);
    stream = nullptr;
    pid = -1;
    isPipe = false;
}

int MediaStream::getInfos(uint8_t* dest, int max)
{
    if (!stream || max < AuHeader::kMinSize) {
        return -1;
    }
    // Only a seekable stream can give its header again.
    if (!isPipe) {
        rewind(stream);
    }
    size_t got = fread(dest, 1, AuHeader::kMinSize, stream);
    if (got < (size_t)AuHeader::kMinSize) {
        Debug::out(LOG_ERROR, "MediaStream::getInfos failed to read 24 bytes : %s", feof(stream) ? "EOF" : "ERROR");
        return -1;
    }
    uint32_t dataOffset = Utils::getDword(dest + AuHeader::kDataOffset);
    uint32_t total = (uint32_t)AuHeader::kMinSize;
    // An annotation may follow, up to the data offset.
    uint32_t want = dataOffset < (uint32_t)max ? dataOffset : (uint32_t)max;
    if (want > total) {
        total += (uint32_t)fread(dest + total, 1, want - total, stream);
    }
    return (int)total;
}

int MediaStream::read(uint8_t* dest, int count)
{
    if (!stream || count <= 0) {
        return 0;
    }
    return (int)fread(dest, 1, (size_t)count, stream);
}
