/*
 * Moves packets between the host and two chips over SPI. A wait on the attention pin leads to a
 * hunt for the sync bytes, then the rest of the header is read and its word counts become a byte
 * budget that txRx spends. Both chips share that one budget, so a new wait first closes the packet
 * before it. Handlers therefore call waitForATN first and txRx after it.
 */
#include "core/CConSpi.h"

#include <cstring>

#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/Gpio.h"
#include "core/Utils.h"

namespace {
// A remainder is held in a uint16_t, so one padding transfer cannot run past buffers of this size.
const uint32_t kPaddingSize = 65535;

int atnPinOf(int chip)
{
    return chip == CHIP_RUVO ? PIN_ATN_RUVO : PIN_ATN_TILKA;
}
}

CConSpi::CConSpi()
{
    paddingBuffer = new uint8_t[kPaddingSize]();
    paddingRxBuffer = new uint8_t[kPaddingSize]();
}

CConSpi::~CConSpi()
{
    delete[] paddingBuffer;
    delete[] paddingRxBuffer;
}

bool CConSpi::waitForATN(int chip, uint8_t atnCode, uint32_t timeoutMs, uint8_t* header)
{
    memset(header, 0, ChipLinkPacket::kHeaderSize);
    int pin = atnPinOf(chip);

    // Done before the pin is looked at, so leftover bytes are flushed even when the awaited chip
    // turns out to be idle.
    finishPreviousPacket();

    if (atnCode == ATN_POLL) {
        if (!spi_atn(pin)) {
            return false;
        }
        return readHeader(chip, paddingBuffer, header);
    }

    uint32_t deadline = Utils::getEndTime(timeoutMs);
    while (!spi_atn(pin)) {
        if (Utils::isPast(deadline)) {
            Debug::out(LOG_ERROR, "waitForATN %02x fail - timeout", atnCode);
            return false;
        }
    }
    if (!readHeader(chip, paddingBuffer, header)) {
        return false;
    }
    if (header[ChipLinkPacket::kAtnCode] != atnCode) {
        Debug::out(LOG_ERROR, "waitForATN %02x, but received %02x! Fail!", atnCode, header[ChipLinkPacket::kAtnCode]);
        return false;
    }
    return true;
}

bool CConSpi::readHeader(int chip, const uint8_t* zeros, uint8_t* header)
{
    int loops = 0;
    bool synced = false;
    while (loops < ChipLinkPacket::kMaxSyncLoops) {
        // Up to 10000 reads may pass here, so a shutdown has to be able to break off the hunt.
        if (quitRequested) {
            return false;
        }
        spi_tx_rx(chip, 2, zeros, header);
        loops++;
        if (header[0] == ChipLinkPacket::kSyncByte1 && header[1] == ChipLinkPacket::kSyncByte2) {
            synced = true;
            break;
        }
    }
    if (!synced) {
        Debug::out(LOG_ERROR, "readHeader couldn't synchronize!");
        return false;
    }
    if (loops > 1) {
        Debug::out(LOG_DEBUG, "readHeader took %d loops to synchronize!", loops - 1);
    }
    spi_tx_rx(chip, ChipLinkPacket::kHeaderSize - 2, zeros, header + 2);
    applyTxRxLimits(chip, header);
    return true;
}

void CConSpi::applyTxRxLimits(int chip, const uint8_t* header)
{
    uint16_t tx = Utils::getWord(header + ChipLinkPacket::kTxWords);
    uint16_t rx = Utils::getWord(header + ChipLinkPacket::kRxWords);
    uint16_t cap = chip == CHIP_RUVO ? ChipLinkPacket::kRuvoMaxWords : ChipLinkPacket::kTilkaMaxWords;
    if (tx > cap || rx > cap) {
        if (chip == CHIP_RUVO) {
            Debug::out(LOG_ERROR, "applyTxRxLimits - TX/RX limits for RUVO are probably wrong! Fix this!");
        } else {
            Debug::out(LOG_ERROR, "applyTxRxLimits - TX/RX limits for TILKA are probably wrong! Fix this!");
        }
        if (tx > cap) tx = cap;
        if (rx > cap) rx = cap;
    }
    setRemainingTxRxLen(chip, tx, rx);
}

void CConSpi::setRemainingTxRxLen(int chip, uint16_t txWords, uint16_t rxWords)
{
    if (txWords == 0xFFFF && rxWords == 0xFFFF) {
        if (remainingPacketLength != 0 && remainingPacketLength != kNoPacket) {
            Debug::out(LOG_ERROR, "CConSpi - didn't TX/RX enough data, padding with %d zeros! Fix this!",
                       remainingPacketLength);
            // The rest belongs to the chip that sent the header, whichever chip is awaited next.
            spi_tx_rx(openChip, remainingPacketLength, paddingBuffer, paddingRxBuffer);
        }
        remainingPacketLength = kNoPacket;
        openChip = -1;
        return;
    }
    // Word counts include the 8 header bytes already read. With tx 4 and rx 7 words, 8 - 8 = 0 and
    // 14 - 8 = 6, so 6 bytes remain, as both directions share one clock. Counts up to 3 words give
    // 0 instead of wrapping below zero.
    uint32_t txBytes = (uint32_t)txWords * 2 < 7 ? 0 : (uint32_t)txWords * 2 - 8;
    uint32_t rxBytes = (uint32_t)rxWords * 2 < 7 ? 0 : (uint32_t)rxWords * 2 - 8;
    remainingPacketLength = (uint16_t)(txBytes > rxBytes ? txBytes : rxBytes);
    openChip = chip;
}

void CConSpi::finishPreviousPacket()
{
    setRemainingTxRxLen(openChip, 0xFFFF, 0xFFFF);
}

void CConSpi::txRx(int chip, uint16_t count, const uint8_t* txData, uint8_t* rxData)
{
    if (count == kAllRemaining) {
        count = remainingPacketLength;
        // kAllRemaining and kNoPacket are both 0xFFFF, so without an open packet the count is
        // still the marker and nothing is sent.
        if (count == kNoPacket) {
            return;
        }
    }
    if (remainingPacketLength != kNoPacket && count > remainingPacketLength) {
        Debug::out(LOG_ERROR, "CConSpi::txRx - trying to TX/RX %d more bytes then allowed! Fix this!",
                   count - remainingPacketLength);
        count = remainingPacketLength;
    }
    if (count == 0) {
        return;
    }
    spi_tx_rx(chip, count, txData, rxData);
    // Without an open packet the marker must stay as it is; subtracting from 0xFFFF would look
    // like a packet with bytes left.
    if (remainingPacketLength != kNoPacket) {
        remainingPacketLength = (uint16_t)(remainingPacketLength - count);
    }
}
