/*
 * Runs ffmpeg as a child process and hands its output to the caller with bounded waits. open
 * starts the decoder and keeps its pipe and process id; getInfos then takes the AU header off the
 * front of the pipe and read takes what follows, so getInfos has to come first. Both go through
 * readUntil, which polls the pipe against a deadline. close, which open and the destructor also
 * call, gives pipe and process back to HostSystem; a null stream marks the closed state.
 */
#include "hostsvc/MediaStream.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "core/Debug.h"
#include "core/HostSystem.h"
#include "core/PathRoot.h"
#include "core/Utils.h"

namespace {
const char* const kDecoderPath = "/usr/local/bin/ffmpeg";
const char* const kFileScheme = "file://";
// The core loop waits on the decoder: a stalled source gets this long per command.
const int kSourceWaitMs = 2000;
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
    // The final "-" sends the output to stdout, the pipe this class reads; au and pcm_s8 fix the
    // header and sample format the readers rely on.
    for (const char* a : {"-f", "au", "-c", "pcm_s8", "-"}) {
        argv.push_back(a);
    }
    return argv;
}

bool MediaStream::open(const char* pathOrUrl, unsigned rate, bool mono)
{
    // A decoder still running from an earlier open is ended first, else its pipe and pid would be
    // overwritten and lost.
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
}

// Reads up to count bytes from the decoder's pipe, until it ends or the deadline
// passes. timedOut tells whether the wait ran out.
int MediaStream::readUntil(uint8_t* dest, int count, uint32_t deadlineMs, bool& timedOut)
{
    timedOut = false;
    // The descriptor is read directly, past the FILE buffer: poll sees just the kernel's pipe, so
    // bytes held by stdio would look like a stall.
    int fd = fileno(stream);
    int got = 0;
    while (got < count) {
        uint32_t now = Utils::getCurrentMs();
        // The signed difference stays right when the millisecond counter wraps: deadline
        // 0x00000010 and now 0xFFFFFFF0 leave 32 ms.
        if ((int32_t)(deadlineMs - now) <= 0) {
            timedOut = true;
            break;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, (int)(deadlineMs - now));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        ssize_t n = ::read(fd, dest + got, (size_t)(count - got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;   // the decoder ended
        }
        got += (int)n;
    }
    return got;
}

int MediaStream::getInfos(uint8_t* dest, int max)
{
    if (!stream || max < AuHeader::kMinSize) {
        return -1;
    }
    // One deadline covers header and annotation together, so the second read gets just the time
    // the first one left.
    uint32_t deadline = Utils::getCurrentMs() + kSourceWaitMs;
    bool timedOut = false;
    int got = readUntil(dest, AuHeader::kMinSize, deadline, timedOut);
    if (got < AuHeader::kMinSize) {
        if (timedOut) {
            Debug::out(LOG_ERROR, "MediaStream::getInfos the decoder sent nothing for %d ms", kSourceWaitMs);
        }
        Debug::out(LOG_ERROR, "MediaStream::getInfos failed to read 24 bytes : %s", timedOut || got > 0 ? "ERROR" : "EOF");
        return -1;
    }
    uint32_t dataOffset = Utils::getDword(dest + AuHeader::kDataOffset);
    int total = AuHeader::kMinSize;
    // An annotation may follow, up to the data offset.
    int want = dataOffset < (uint32_t)max ? (int)dataOffset : max;
    // With max 512, a data offset of 32 asks for 8 bytes after the first 24; an offset of 24 or
    // less reads nothing more.
    if (want > total) {
        total += readUntil(dest + total, want - total, deadline, timedOut);
    }
    return total;
}

int MediaStream::read(uint8_t* dest, int count)
{
    if (!stream || count <= 0) {
        return 0;
    }
    bool timedOut = false;
    int got = readUntil(dest, count, Utils::getCurrentMs() + kSourceWaitMs, timedOut);
    if (timedOut) {
        Debug::out(LOG_ERROR, "MediaStream::read the decoder sent %d of %d bytes in %d ms", got, count, kSourceWaitMs);
    }
    return got;
}
