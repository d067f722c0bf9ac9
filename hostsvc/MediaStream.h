#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Layout of the Sun AU header the decoder writes: big-endian u32 fields, then an
// annotation up to the data offset, then the samples.
namespace AuHeader {
const int kMinSize = 24;
const int kMagic = 0;
const int kDataOffset = 4;
const int kDataSize = 8;
const int kEncoding = 12;
const int kSampleRate = 16;
const int kChannels = 20;
}

// One running decoder: ffmpeg turning a file or URL into 8-bit signed AU audio,
// read through a pipe from its standard output.
class MediaStream {
public:
    MediaStream() = default;
    ~MediaStream();
    MediaStream(const MediaStream&) = delete;
    MediaStream& operator=(const MediaStream&) = delete;

    bool open(const char* pathOrUrl, unsigned rate, bool mono);
    void close();
    bool isClosed() const { return stream == nullptr; }
    // Reads the AU header (at most max bytes); returns its length, or -1. Waits about 2 s at most.
    int getInfos(uint8_t* dest, int max);
    // Reads up to count bytes, waiting for the decoder about 2 s at most; returns what it got.
    int read(uint8_t* dest, int count);

    // The decoder's command line, each argument a separate string (no shell).
    static std::vector<std::string> decoderCommand(const char* pathOrUrl, unsigned rate, bool mono);

private:
    int readUntil(uint8_t* dest, int count, uint32_t deadlineMs, bool& timedOut);

    FILE* stream = nullptr;
    int pid = -1;
};
