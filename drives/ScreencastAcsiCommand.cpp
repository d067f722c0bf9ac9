/*
 * Takes a frame or a palette from the ST and passes it to the screencast service. processCommand
 * picks the kind from byte 4 of the command; receiveFrame checks mode and length before any data
 * is received, and sets the status. cmd points at the caller's bytes, so these must stay valid
 * during the call.
 */
#include "drives/ScreencastAcsiCommand.h"

#include "core/AcsiDataTrans.h"
#include "core/Debug.h"
#include "core/Utils.h"
#include "drives/ScreencastService.h"
#include "drives/TranslatedDisk.h"

ScreencastAcsiCommand::ScreencastAcsiCommand(AcsiDataTrans* dataTransObj, ScreencastService* service)
    : dataTrans(dataTransObj), screencastService(service), recvBuffer(new uint8_t[kRecvBufferSize]())
{
}

ScreencastAcsiCommand::~ScreencastAcsiCommand()
{
    delete[] recvBuffer;
}

void ScreencastAcsiCommand::processCommand(const uint8_t* cdb)
{
    if (!dataTrans) {
        Debug::out(LOG_ERROR, "ScreencastAcsiCommand::processCommand was called without valid dataTrans, can't tell "
                              "ST that his went wrong...");
        return;
    }
    cmd = cdb;
    dataTrans->clear();
    Debug::out(LOG_DEBUG, "ScreencastAcsiCommand::processCommand");

    switch (cmd[4]) {
    case TRAN_CMD_SENDSCREENCAST:
        Debug::out(LOG_DEBUG, "ScreencastAcsiCommand::processCommand TRAN_CMD_SENDSCREENCAST");
        receiveFrame(true);
        break;
    case TRAN_CMD_SCREENCASTPALETTE:
        receiveFrame(false);
        break;
    default:
        break;
    }
    Debug::out(LOG_DEBUG, "ScreencastAcsiCommand done.");
}

void ScreencastAcsiCommand::receiveFrame(bool isScreen)
{
    int mode = cmd[screencastcdb::kScreenMode];
    uint32_t count = Utils::get24bits(cmd + screencastcdb::kByteCount);
    Debug::out(LOG_DEBUG, "ScreencastAcsiCommand::processCommand screenmode %d", mode);
    Debug::out(LOG_DEBUG, "ScreencastAcsiCommand::processCommand bytes %d", (int)count);

    if (mode > kMaxScreenMode) {
        Debug::out(LOG_DEBUG, "ScreencastAcsiCommand::processCommand unknown screenmode %d", mode);
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    // Rounded up to a multiple of 16, and the limit is tested on the rounded size, since that is
    // what recvData gets: 33 becomes 48, 64000 still fits, 64001 becomes 64016 and is refused.
    uint32_t rounded = (count + 15) & ~15u;
    if (rounded > kRecvBufferSize) {
        Debug::out(LOG_DEBUG, "ScreencastAcsiCommand::processCommand too many sectors %d", (int)count);
        dataTrans->setStatus(EINTRN);
        return;
    }
    if (!dataTrans->recvData(recvBuffer, rounded)) {
        dataTrans->setStatus(EINTRN);
        return;
    }
    // Without a service the data is received and dropped, and the ST still gets E_OK. The mode is
    // set before the palette because setPalette acts on the service's screen mode.
    if (screencastService) {
        screencastService->setScreenMode(mode);
        if (isScreen) {
            screencastService->setScreen(recvBuffer);
        } else {
            screencastService->setPalette(recvBuffer);
        }
    }
    dataTrans->setStatus(E_OK);
}
