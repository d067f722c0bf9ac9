/*
 * Serves the ACSI commands with which the ST opens, inspects, reads and closes up to four decoded
 * audio streams. processCommand clears the transfer, looks the function code up in the handler
 * table, runs the handler and sends data and status. openStream picks a closed slot, turns an
 * Atari path into a host path unless it is a URL, and answers slot + 1 as the handle; the other
 * handlers get their stream back through streamByHandle. lastOpenedSlot ties an open to its retry.
 */
#include "hostsvc/MediaStreaming.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/AcsiDataTrans.h"
#include "core/Debug.h"
#include "core/Utils.h"
#include "drives/TranslatedDisk.h"

// Function code -> handler.
struct MediaStreamingCommandTable {
    using Handler = void (MediaStreaming::*)(uint8_t arg, AcsiDataTrans* dt);
    struct Entry {
        uint8_t code;
        Handler handler;
    };
    static constexpr Entry entries[] = {
        {MEDIA_CMD_OPEN_STREAM, &MediaStreaming::openStream},
        {MEDIA_CMD_GET_STREAM_INFO, &MediaStreaming::getStreamInfo},
        {MEDIA_CMD_READ_STREAM, &MediaStreaming::readStream},
        {MEDIA_CMD_CLOSE_STREAM, &MediaStreaming::closeStream},
    };
};
// Before C++17 a static constexpr array needs this definition outside the class, because the
// range-for in processCommand binds a reference to it.
constexpr MediaStreamingCommandTable::Entry MediaStreamingCommandTable::entries[];

namespace {
const int kCmdFunction = 4;
const int kCmdArgument = 5;
const uint8_t kReadHandleMask = 0x1F;
const int kReadSizeShift = 5;
}

MediaStreaming* MediaStreaming::instance = nullptr;

MediaStreaming* MediaStreaming::getInstance()
{
    if (!instance) {
        instance = new MediaStreaming();
    }
    return instance;
}

void MediaStreaming::deleteInstance()
{
    // Each stream's destructor ends its decoder.
    delete instance;
    instance = nullptr;
}

void MediaStreaming::processCommand(const uint8_t* cmd, AcsiDataTrans* dt)
{
    if (!dt) {
        Debug::out(LOG_ERROR, "MediaStreaming::processCommand - no data transfer");
        return;
    }
    uint8_t function = cmd[kCmdFunction];
    uint8_t arg = cmd[kCmdArgument];
    Debug::out(LOG_DEBUG, "MediaStreaming::processCommand cmd=0x%02x arg=0x%02x", function, arg);
    dt->clear();

    MediaStreamingCommandTable::Handler handler = nullptr;
    for (const MediaStreamingCommandTable::Entry& e : MediaStreamingCommandTable::entries) {
        if (e.code == function) {
            handler = e.handler;
        }
    }
    // Once a different command arrives, the last open is settled: a retry flag on a later open
    // must not close a stream the ST already uses.
    if (function != MEDIA_CMD_OPEN_STREAM) {
        lastOpenedSlot = -1;
    }
    if (handler) {
        (this->*handler)(arg, dt);
    } else {
        dt->setStatus(MEDIA_STATUS_BAD_FUNCTION);
    }
    dt->sendDataAndStatus();
}

// The one place that reaches into the translated drive, under its mutex.
bool MediaStreaming::atariPathToHostPath(const std::string& atariPath, std::string& hostPath)
{
    TranslatedDisk::mutexLock();
    TranslatedDisk* translated = TranslatedDisk::getInstance();
    bool ok = false;
    if (!translated) {
        Debug::out(LOG_ERROR, "MediaStreaming::openStream translated=%p cannot convert %s", (void*)translated,
                   atariPath.c_str());
    } else {
        bool waitingForMount = false;
        int zipDirNestingLevel = 0;
        // A drive letter gives the index directly: "C:\MUSIC\A.MP3" becomes drive 2 and
        // "\MUSIC\A.MP3". A path without one goes to the call that also fills in the drive and the
        // full Atari path.
        if (atariPath.size() >= 2 && isalpha((unsigned char)atariPath[0]) && atariPath[1] == ':') {
            int driveIndex = toupper((unsigned char)atariPath[0]) - 'A';
            ok = translated->createFullHostPath(atariPath.substr(2), driveIndex, hostPath, waitingForMount,
                                                zipDirNestingLevel);
        } else {
            std::string fullAtariPath;
            int driveIndex = -1;
            ok = translated->createFullAtariPathAndFullHostPath(atariPath, fullAtariPath, driveIndex, hostPath,
                                                                waitingForMount, zipDirNestingLevel);
        }
        if (!ok) {
            Debug::out(LOG_ERROR, "MediaStreaming::openStream failed to convert atariPath '%s'", atariPath.c_str());
        }
    }
    TranslatedDisk::mutexUnlock();
    return ok;
}

void MediaStreaming::openStream(uint8_t, AcsiDataTrans* dt)
{
    using namespace MediaOpenBlock;
    uint8_t block[kSize + 1];
    if (!dt->recvData(block, kSize)) {
        Debug::out(LOG_ERROR, "MediaStreaming::openStream failed to receive data");
        dt->setStatus(MEDIA_STATUS_RECV_FAILED);
        return;
    }
    block[kSize] = 0;   // a path that fills the block still ends

    // The ST never got the handle of the open it repeats: free that stream again.
    if (commandIsRetry && lastOpenedSlot >= 0) {
        streams[lastOpenedSlot].close();
    }
    // Cleared before the checks below, so a failed open leaves no slot for the next retry to
    // close.
    lastOpenedSlot = -1;

    int slot = -1;
    for (int i = 0; i < kStreamCount; i++) {
        if (streams[i].isClosed()) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        Debug::out(LOG_ERROR, "MediaStreaming::openStream no more free streams");
        dt->setStatus(MEDIA_STATUS_OPEN_FAILED);
        return;
    }

    unsigned rate = kDefaultRate;
    bool mono = false;
    const char* path = nullptr;
    // The known ids are below 0x0100, so the first entry starts with a zero byte; a name such as
    // "ROROX.MP3" has a letter there and is taken as a plain path.
    if (memcmp(block, kTagMagic, kTagMagicSize) == 0 && block[kEntriesOffset] == 0) {
        int pos = kEntriesOffset;
        // Rate and mono take four bytes each. A rate entry at offset 4 has its value at 6 and the
        // next id at 8; a path id there puts the text at 10. The path ends the loop, so the other
        // entries have to come before it.
        while (pos + 2 <= kSize) {
            uint16_t id = Utils::getWord(block + pos);
            int valuePos = pos + 2;
            if (id == kIdSampleRate || id == kIdMono) {
                if (valuePos + 2 > kSize) {
                    break;
                }
                uint16_t value = Utils::getWord(block + valuePos);
                if (id == kIdSampleRate) {
                    rate = value;
                } else {
                    mono = value != 0;
                }
                pos = valuePos + 2;
                continue;
            }
            if (id != kIdPath) {
                Debug::out(LOG_ERROR, "MediaStreaming::openStream unknown parameter id %04X at offset %d", id, pos);
            }
            // pos is at most 510 here, so valuePos can reach 512, the zero added behind the block:
            // the path is then empty and answers MEDIA_STATUS_NO_PATH.
            path = (const char*)block + valuePos;
            break;
        }
    } else {
        path = (const char*)block;
    }
    if (!path || !*path) {
        Debug::out(LOG_ERROR, "MediaStreaming::openStream mandatory parameter path not found");
        dt->setStatus(MEDIA_STATUS_NO_PATH);
        return;
    }

    Debug::out(LOG_DEBUG, "MediaStreaming::openStream path='%s'", path);
    std::string source = path;
    // Matches "https" too. The test is case-sensitive, and a string shorter than four characters
    // compares unequal and goes through the drive.
    bool isUrl = source.compare(0, 4, "http") == 0;
    if (!isUrl) {
        std::string hostPath;
        if (!atariPathToHostPath(source, hostPath)) {
            dt->setStatus(MEDIA_STATUS_OPEN_FAILED);
            return;
        }
        Debug::out(LOG_DEBUG, "MediaStreaming::openStream %s => %s", path, hostPath.c_str());
        // Checked before the decoder starts, so an unreadable file gets a status of its own.
        if (access(hostPath.c_str(), R_OK) != 0) {
            Debug::out(LOG_ERROR, "MediaStreaming::openStream access(%s) : %s", hostPath.c_str(), strerror(errno));
            dt->setStatus(MEDIA_STATUS_NOT_READABLE);
            return;
        }
        source = hostPath;
    }

    if (!streams[slot].open(source.c_str(), rate, mono)) {
        dt->setStatus(MEDIA_STATUS_OPEN_FAILED);
        return;
    }
    lastOpenedSlot = slot;
    // Handles start at 1, which keeps them apart from MEDIA_STATUS_OK, and stay far below the
    // error codes from 0xF0 up.
    dt->setStatus((uint8_t)(slot + 1));
}

MediaStream* MediaStreaming::streamByHandle(int handle, const char* function)
{
    // The range is tested first, so streams is not indexed with a handle outside 1..4.
    if (handle < 1 || handle > kStreamCount || streams[handle - 1].isClosed()) {
        Debug::out(LOG_ERROR, "MediaStreaming::%s streamHandle=0x%02x invalid", function, handle);
        return nullptr;
    }
    return &streams[handle - 1];
}

void MediaStreaming::getStreamInfo(uint8_t arg, AcsiDataTrans* dt)
{
    MediaStream* stream = streamByHandle(arg, "getStreamInfo");
    if (!stream) {
        dt->setStatus(MEDIA_STATUS_BAD_HANDLE);
        return;
    }
    uint8_t header[kReadBlock];
    int n = stream->getInfos(header, kReadBlock);
    if (n <= 0) {
        Debug::out(LOG_ERROR, "MediaStreaming::%s stream->getInfos() failed", "getStreamInfo");
        dt->setStatus(MEDIA_STATUS_NO_INFO);
        return;
    }
    dt->addDataBfr(header, n, false);
    // The answer is one full block whatever the header's length: 24 header bytes are followed by
    // 488 of padding.
    dt->padDataToCount(kReadBlock);
    dt->setStatus(MEDIA_STATUS_OK);
}

void MediaStreaming::readStream(uint8_t arg, AcsiDataTrans* dt)
{
    MediaStream* stream = streamByHandle(arg & kReadHandleMask, "readStream");
    if (!stream) {
        dt->setStatus(MEDIA_STATUS_BAD_HANDLE);
        return;
    }
    // The top three bits of arg double the size per step, the low five hold the handle: 0x62 is
    // handle 2 and 512 << 3 = 4096 bytes. The largest step, 7, gives 65536 bytes, exactly the size
    // of readBuffer.
    unsigned size = (unsigned)kReadBlock << (arg >> kReadSizeShift);
    int n = stream->read(readBuffer, (int)size);
    Debug::out(LOG_DEBUG, "MediaStreaming::%s sending %d bytes (%u asked)", "readStream", n, size);
    dt->addDataBfr(readBuffer, n, false);
    // The ST gets the full size it asked for even when the decoder ends or stalls; the status
    // tells it that the tail is padding.
    if ((unsigned)n < size) {
        dt->padDataToCount(size);
        dt->setStatus(MEDIA_STATUS_SHORT_READ);
        return;
    }
    dt->setStatus(MEDIA_STATUS_OK);
}

void MediaStreaming::closeStream(uint8_t arg, AcsiDataTrans* dt)
{
    MediaStream* stream = streamByHandle(arg, "closeStream");
    if (!stream) {
        dt->setStatus(MEDIA_STATUS_BAD_HANDLE);
        return;
    }
    stream->close();
    dt->setStatus(MEDIA_STATUS_OK);
}
