/*
 * Answers the ST's request for the date. processCommand() takes the time from the DateService,
 * packs it as local time into a fixed-size reply and leaves reply and status in the AcsiDataTrans.
 */
#include "drives/DateAcsiCommand.h"

#include <cstring>
#include <ctime>

#include "core/AcsiDataTrans.h"
#include "core/Debug.h"
#include "drives/DateService.h"
#include "drives/TranslatedDisk.h"

// Both pointers are borrowed and may be null; processCommand() checks them.
DateAcsiCommand::DateAcsiCommand(AcsiDataTrans* dataTransObj, DateService* service)
    : dataTrans(dataTransObj), dateService(service)
{
}

void DateAcsiCommand::processCommand(const uint8_t* cdb)
{
    if (!dataTrans) {
        Debug::out(LOG_ERROR, "DateAcsiCommand::processCommand was called without valid dataTrans, can't tell ST that "
                              "his went wrong...");
        return;
    }
    cmd = cdb;
    dataTrans->clear();

    if (cmd[4] == TRAN_CMD_GETDATETIME) {
        struct tm local;
        time_t now = 0;
        bool ready = dateService && dateService->isReady();
        if (ready) {
            now = dateService->getTime();
        }
        // The order matters: localtime_r() runs only after a ready service has filled now.
        if (!ready || !localtime_r(&now, &local)) {
            dataTrans->setStatus(kStatusNotReady);
        } else {
            uint8_t reply[datereply::kSize];
            // Bytes after the seconds field go out as zeros, not as stack contents.
            memset(reply, 0, sizeof(reply));
            memcpy(reply + datereply::kTag, "RTC", 3);
            // 2024 is stored as 124; the byte wraps to 0 in 2156.
            reply[datereply::kYear] = (uint8_t)(local.tm_year & 0xFF);
            reply[datereply::kMonth] = (uint8_t)local.tm_mon;
            reply[datereply::kDay] = (uint8_t)local.tm_mday;
            reply[datereply::kHour] = (uint8_t)local.tm_hour;
            reply[datereply::kMinute] = (uint8_t)local.tm_min;
            reply[datereply::kSecond] = (uint8_t)local.tm_sec;
            dataTrans->addDataBfr(reply, datereply::kSize, false);
            dataTrans->setStatus(E_OK);
        }
    }
    Debug::out(LOG_DEBUG, "DateAcsiCommand done.");
}
