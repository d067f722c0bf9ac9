#pragma once
#include <cstdint>

class AcsiDataTrans;
class DateService;

// Date reply to the ST driver (512 bytes).
namespace datereply {
const int kSize = 512;
const int kTag = 0;      // 'R', 'T', 'C'
const int kYear = 3;     // year - 1900, low 8 bits
const int kMonth = 4;    // 0 = January
const int kDay = 5;
const int kHour = 6;
const int kMinute = 7;
const int kSecond = 8;
}

// TRAN_CMD_GETDATETIME of the translated drive: the device's local time.
class DateAcsiCommand {
public:
    static constexpr uint8_t kStatusNotReady = 4;

    DateAcsiCommand(AcsiDataTrans* dataTrans, DateService* dateService);

    // Fills the reply and the status; the caller sends them.
    void processCommand(const uint8_t* cdb);

private:
    AcsiDataTrans* dataTrans;
    DateService* dateService;
    const uint8_t* cmd = nullptr;
};
