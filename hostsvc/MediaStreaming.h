#pragma once
#include <cstdint>
#include <string>

#include "core/AcsiModule.h"
#include "hostsvc/MediaStream.h"

class AcsiDataTrans;

// Module-6 function codes (CDB byte 4); CDB byte 5 is the argument.
enum MediaStreamingCommand : uint8_t {
    MEDIA_CMD_OPEN_STREAM = 1,
    MEDIA_CMD_GET_STREAM_INFO = 2,
    MEDIA_CMD_READ_STREAM = 3,
    MEDIA_CMD_CLOSE_STREAM = 4,
};

// Status bytes; an open answers its stream handle (1..4) on success.
enum MediaStreamingStatus : uint8_t {
    MEDIA_STATUS_OK = 0x00,
    MEDIA_STATUS_SHORT_READ = 0xF0,
    MEDIA_STATUS_NOT_READABLE = 0xF9,
    MEDIA_STATUS_NO_PATH = 0xFA,
    MEDIA_STATUS_OPEN_FAILED = 0xFB,
    MEDIA_STATUS_RECV_FAILED = 0xFC,
    MEDIA_STATUS_NO_INFO = 0xFD,
    MEDIA_STATUS_BAD_HANDLE = 0xFE,
    MEDIA_STATUS_BAD_FUNCTION = 0xFF,
};

// The open parameter block: a plain path/URL, or "RORO", 0 and tagged entries
// (u16 big-endian id, then its value).
namespace MediaOpenBlock {
const int kSize = 512;
const char kTagMagic[] = "RORO";
const int kTagMagicSize = 4;
const int kEntriesOffset = 4;
const uint16_t kIdSampleRate = 0x0001;
const uint16_t kIdMono = 0x0002;
const uint16_t kIdPath = 0x00FF;
const unsigned kDefaultRate = 50066;
}

// ACSI module 6: lets an ST player stream files and URLs that ffmpeg decodes to
// 8-bit signed AU audio. Runs on the core thread without a module lock.
class MediaStreaming : public IAcsiModule {
public:
    static constexpr int kStreamCount = 4;
    static constexpr int kReadBlock = 512;
    static constexpr int kMaxRead = kReadBlock << 7;

    static MediaStreaming* getInstance();
    static void deleteInstance();

    // The data transfer the core dispatch answers through.
    void setDataTrans(AcsiDataTrans* dt) { dataTrans = dt; }
    void processCommand(uint8_t* command) override { processCommand(command, dataTrans); }
    void processCommand(const uint8_t* cmd, AcsiDataTrans* dt);
    void setNextCommandIsRetry(bool isRetry) override { commandIsRetry = isRetry; }

private:
    MediaStreaming() = default;
    ~MediaStreaming() override = default;
    MediaStreaming(const MediaStreaming&) = delete;
    MediaStreaming& operator=(const MediaStreaming&) = delete;

    friend struct MediaStreamingCommandTable;

    void openStream(uint8_t arg, AcsiDataTrans* dt);
    void getStreamInfo(uint8_t arg, AcsiDataTrans* dt);
    void readStream(uint8_t arg, AcsiDataTrans* dt);
    void closeStream(uint8_t arg, AcsiDataTrans* dt);

    MediaStream* streamByHandle(int handle, const char* function);
    static bool atariPathToHostPath(const std::string& atariPath, std::string& hostPath);

    static MediaStreaming* instance;

    AcsiDataTrans* dataTrans = nullptr;
    MediaStream streams[kStreamCount];
    bool commandIsRetry = false;
    // The slot the last open started, so a repeated open does not leave it behind.
    int lastOpenedSlot = -1;
    uint8_t readBuffer[kMaxRead];
};
