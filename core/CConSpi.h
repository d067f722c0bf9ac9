#pragma once
#include <cstdint>

enum ChipId { CHIP_RUVO = 0, CHIP_TILKA = 1 };

// Attention codes (byte 3 of the packet header). Codes 3 and 4 mean different
// things on the two chips.
enum AtnCode : uint8_t {
    ATN_FW_INFO = 1,
    ATN_ACSI_CMD = 2,
    ATN_DATA_IN_BLOCK = 3,     // Ruvo
    ATN_DATA_OUT_BLOCK = 4,    // Ruvo
    ATN_STATUS_REQUEST = 5,    // Ruvo
    ATN_SECTOR_WRITTEN = 3,    // Tilka
    ATN_SEND_TRACK = 4,        // Tilka
    ATN_POLL = 0xFF,           // only as the expected code: poll once, accept any
};

// Packet header layout, as clocked in from the chip while the host sends zeros.
namespace ChipLinkPacket {
const int kHeaderSize = 8;
const int kSync1 = 0;         // 0xCA
const int kSync2 = 1;         // 0xFE
const int kAtnCode = 3;
const int kTxWords = 4;       // big-endian, 16-bit words, header included
const int kRxWords = 6;
const uint8_t kSyncByte1 = 0xCA;
const uint8_t kSyncByte2 = 0xFE;
const uint16_t kRuvoMaxWords = 1024;
const uint16_t kTilkaMaxWords = 20480;
const int kMaxSyncLoops = 10000;
}

// The SPI link to both chips: waits for a chip's attention line, synchronises on
// the packet header and keeps count of what the open packet still allows. Only
// one packet is open at a time across both chips; whatever a handler leaves of it
// is padded out, to the chip that owns it, before the next header is read.
class CConSpi {
public:
    static constexpr uint16_t kNoPacket = 0xFFFF;
    static constexpr uint16_t kAllRemaining = 0xFFFF;

    CConSpi();
    ~CConSpi();
    CConSpi(const CConSpi&) = delete;
    CConSpi& operator=(const CConSpi&) = delete;

    bool waitForATN(int chip, uint8_t atnCode, uint32_t timeoutMs, uint8_t* header);
    void txRx(int chip, uint16_t count, const uint8_t* txData, uint8_t* rxData);
    uint16_t getRemainingLength() const { return remainingPacketLength; }
    // The chip whose packet is open, -1 when none.
    int getOpenChip() const { return remainingPacketLength == kNoPacket ? -1 : openChip; }

private:
    bool readHeader(int chip, const uint8_t* zeros, uint8_t* header);
    void applyTxRxLimits(int chip, const uint8_t* header);
    void setRemainingTxRxLen(int chip, uint16_t txWords, uint16_t rxWords);
    void finishPreviousPacket();
    static uint16_t swap16(uint16_t value) { return (uint16_t)((value >> 8) | (value << 8)); }

    uint16_t remainingPacketLength = kNoPacket;
    int openChip = -1;
    uint8_t* paddingBuffer;
    uint8_t* paddingRxBuffer;
};
