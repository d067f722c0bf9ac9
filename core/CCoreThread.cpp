#include "core/CCoreThread.h"

#include <cstdio>

#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/HwInfo.h"
#include "core/Utils.h"

CCoreThread::CCoreThread(DateService*, FloppyService*, ScreencastService*) {}

CCoreThread::~CCoreThread() {}

void CCoreThread::run()
{
    uint32_t hwinfoDeadline = Utils::getEndTime(3000);
    while (!quitRequested) {
        if (flags.getHwInfo && Utils::isPast(hwinfoDeadline)) {
            reportHwInfo();
            quitRequested = 1;
        }
        Utils::sleepMs(1);
    }
}

void CCoreThread::reportHwInfo()
{
    Debug::out(LOG_INFO, "Reporting this as HW INFO...");
    char line[64];
    int ver = hwInfo.hwVersion;
    snprintf(line, sizeof(line), "HW_VER: %d", (ver == 1 || ver == 2) ? ver : 1);
    printf("\n%s\n", line);
    Debug::out(LOG_INFO, "   %s", line);
    snprintf(line, sizeof(line), "HDD_IF: %s", hwInfo.hddIface == HDD_IFACE_SCSI ? "SCSI" : "ACSI");
    printf("\n%s\n", line);
    Debug::out(LOG_INFO, "   %s", line);
    snprintf(line, sizeof(line), "HWFWMM: %s", hwInfo.xilinxHwFwMismatch ? "MISMATCH" : "OK");
    printf("\n%s\n", line);
    Debug::out(LOG_INFO, "   %s", line);
}
