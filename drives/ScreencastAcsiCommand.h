#pragma once
#include <cstdint>

class AcsiDataTrans;
class ScreencastService;

// CDB bytes of the screencast functions (after the function code in byte 4).
namespace screencastcdb {
const int kScreenMode = 5;
const int kByteCount = 6;   // u24 big-endian
}

// TRAN_CMD_SENDSCREENCAST and TRAN_CMD_SCREENCASTPALETTE of the translated drive:
// the ST hands over its screen memory or its palette.
class ScreencastAcsiCommand {
public:
    static constexpr uint32_t kRecvBufferSize = 64000;
    static constexpr int kMaxScreenMode = 2;

    ScreencastAcsiCommand(AcsiDataTrans* dataTrans, ScreencastService* screencastService);
    ~ScreencastAcsiCommand();
    ScreencastAcsiCommand(const ScreencastAcsiCommand&) = delete;
    ScreencastAcsiCommand& operator=(const ScreencastAcsiCommand&) = delete;

    // Receives the data and sets the status; the caller ends the command.
    void processCommand(const uint8_t* cdb);

private:
    void receiveFrame(bool isScreen);

    AcsiDataTrans* dataTrans;
    ScreencastService* screencastService;
    const uint8_t* cmd = nullptr;
    uint8_t* recvBuffer;
};
