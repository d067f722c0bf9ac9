/*
 * Builds one answer in a 1 MB buffer and moves it, or data coming from the ST, over the chip link
 * in blocks of up to 512 bytes. sendDataAndStatus picks the path by dataDirection: a start command
 * carrying count and status followed by the data blocks, or, after a receive, the status alone.
 * Each block and the late status first wait for the chip's matching attention code, and a timeout
 * clears the answer. An instance without a link delivers its buffer through sendDataToFd. The
 * direction set by a receive stays until clear resets it, so a command has to begin with clear.
 */
#include "core/AcsiDataTrans.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/CConSpi.h"
#include "core/Debug.h"
#include "core/RetryModule.h"

namespace {
// Applies to each wait, so a long transfer may take many times this.
const uint32_t kAtnTimeoutMs = 1000;
const uint8_t kFiller = 0x00;
}

AcsiDataTrans::AcsiDataTrans()
{
    buffer = new uint8_t[kBufferSize]();
    recvBuffer = new uint8_t[kBufferSize]();
    memset(txBlock, 0, sizeof(txBlock));
    memset(rxBlock, 0, sizeof(rxBlock));
    memset(header, 0, sizeof(header));
}

AcsiDataTrans::~AcsiDataTrans()
{
    delete[] buffer;
    delete[] recvBuffer;
}

void AcsiDataTrans::clear(bool resetDirection)
{
    // Only the count is reset; the old bytes stay in the buffer. With resetDirection false a
    // failed receive still ends in the status-only path.
    count = 0;
    status = 0;
    statusWasSet = false;
    dumpNextData = false;
    if (resetDirection) {
        dataDirection = TRANSFER_TO_ST;
    }
}

void AcsiDataTrans::setStatus(uint8_t value)
{
    status = value;
    // Tells a status of 0 that was set from none at all; without it an empty answer to the ST is
    // not sent.
    statusWasSet = true;
}

// The buffer never holds more than 1 MB; what does not fit is dropped (no command gets there).
bool AcsiDataTrans::appendRoom(uint32_t n)
{
    // Added in 64 bits so the sum cannot wrap. An item fits whole or is dropped whole: at count
    // 1048575 a byte still goes in, a word does not.
    if (count + (uint64_t)n > kBufferSize) {
        Debug::out(LOG_ERROR, "AcsiDataTrans::addData -- data buffer full, dropping %u bytes", n);
        return false;
    }
    return true;
}

void AcsiDataTrans::addDataByte(uint8_t value)
{
    if (appendRoom(1)) {
        buffer[count++] = value;
    }
}

void AcsiDataTrans::addDataWord(uint16_t value)
{
    if (appendRoom(2)) {
        // High byte first, whatever the host order: 0x1234 is stored as 12 34.
        buffer[count++] = (uint8_t)(value >> 8);
        buffer[count++] = (uint8_t)value;
    }
}

void AcsiDataTrans::addDataDword(uint32_t value)
{
    if (appendRoom(4)) {
        buffer[count++] = (uint8_t)(value >> 24);
        buffer[count++] = (uint8_t)(value >> 16);
        buffer[count++] = (uint8_t)(value >> 8);
        buffer[count++] = (uint8_t)value;
    }
}

void AcsiDataTrans::addDataBfr(const void* data, int n, bool padToMul16)
{
    if (n > 0 && data && appendRoom((uint32_t)n)) {
        memcpy(buffer + count, data, (size_t)n);
        count += (uint32_t)n;
    }
    if (padToMul16) {
        padDataToMul16();
    }
}

void AcsiDataTrans::addDataCString(const char* text, bool padToMul16)
{
    if (!text) {
        text = "";
    }
    // The terminating zero is part of the data, so a null text adds one zero byte.
    addDataBfr(text, (int)strlen(text) + 1, padToMul16);
}

void AcsiDataTrans::padDataToMul16()
{
    // A count of 20 leaves 4 and is padded to 32; 32 stays as it is.
    uint32_t rest = count % 16;
    if (rest != 0) {
        padDataToCount(count + (16 - rest));
    }
}

void AcsiDataTrans::padDataToCount(uint32_t n)
{
    if (n <= count) {
        return;
    }
    if (!appendRoom(n - count)) {
        return;
    }
    // n is the wanted total, not the number to add. Zeros are written because clear leaves old
    // bytes behind.
    memset(buffer + count, 0, n - count);
    count = n;
}

bool AcsiDataTrans::recvData(uint8_t* dst, uint32_t n)
{
    dataDirection = TRANSFER_FROM_ST;
    if (!recvData_start(n)) {
        return false;
    }
    return recvData_transferBlock(dst, n);
}

void AcsiDataTrans::sendDataAndStatus(bool fromRetryModule, bool storeRetryCopy)
{
    if (!com) {
        Debug::out(LOG_ERROR, "AcsiDataTrans::sendDataAndStatus -- no communication object, fail!");
        return;
    }
    if (!retryMod) {
        return;
    }

    // Done before the direction is tested, so status-only answers take part in retries too.
    if (fromRetryModule) {
        retryMod->restoreDataAndStatus(dataDirection, count, buffer, statusWasSet, status);
    } else if (storeRetryCopy) {
        retryMod->copyDataAndStatus(dataDirection, count, buffer, statusWasSet, status);
    }

    if (dataDirection == TRANSFER_FROM_ST) {
        sendStatusAfterWrite(status);
        return;
    }
    // An empty answer with a status set still goes out, as a start command with count 0 and no
    // blocks.
    if (count == 0 && !statusWasSet) {
        return;
    }

    if (dumpNextData) {
        Debug::out(LOG_DEBUG, "sendDataAndStatus: %d bytes", (int)count);
        char line[32 * 3 + 1];
        for (uint32_t i = 0; i < count; i += 32) {
            int pos = 0;
            for (uint32_t j = i; j < count && j < i + 32; j++) {
                pos += snprintf(line + pos, sizeof(line) - (size_t)pos, "%02x ", buffer[j]);
            }
            Debug::out(LOG_DEBUG, "%s", line);
        }
        dumpNextData = false;
    }

    if (!sendData_start(count, status, true)) {
        return;
    }
    sendData_transferBlock(buffer, count);
}

bool AcsiDataTrans::sendData_start(uint32_t n, uint8_t statusByte, bool withStatus)
{
    if (!com) {
        Debug::out(LOG_ERROR, "AcsiDataTrans::sendData_start -- no communication object, fail");
        return false;
    }
    if (n >= kMaxTransfer) {
        Debug::out(LOG_ERROR, "AcsiDataTrans::sendData_start -- trying to send more than 16 MB, fail");
        return false;
    }
    uint8_t cmd[TransferCommand::kSize] = {0};
    cmd[TransferCommand::kCommand] = withStatus ? DATA_CMD_SEND_TO_ST : DATA_CMD_SEND_NOSTATUS;
    // The count is 24 bits, high byte first: 70000 becomes 01 11 70. That is why kMaxTransfer
    // itself is refused above.
    cmd[TransferCommand::kCount + 0] = (uint8_t)(n >> 16);
    cmd[TransferCommand::kCount + 1] = (uint8_t)(n >> 8);
    cmd[TransferCommand::kCount + 2] = (uint8_t)n;
    cmd[TransferCommand::kStatus] = statusByte;
    com->txRx(CHIP_RUVO, TransferCommand::kSize, cmd, recvBuffer);
    return true;
}

bool AcsiDataTrans::waitForRuvo(uint8_t atnCode)
{
    return com && com->waitForATN(CHIP_RUVO, atnCode, kAtnTimeoutMs, header);
}

bool AcsiDataTrans::sendData_transferBlock(const uint8_t* data, uint32_t n)
{
    // The chip moves 16-bit words: an odd count carries one extra byte after the data.
    bool odd = (n & 1) != 0;
    // For 513 bytes total is 514: a block of 512, then one of 2 with real 1, whose second byte is
    // filler instead of a read past the caller's data.
    uint32_t total = n + (odd ? 1 : 0);
    uint32_t done = 0;
    while (done < total) {
        if (!waitForRuvo(ATN_DATA_IN_BLOCK)) {
            clear(true);
            return false;
        }
        uint32_t block = total - done;
        if (block > DataBlock::kMaxData) {
            block = DataBlock::kMaxData;
        }
        txBlock[0] = 0x00;
        txBlock[1] = DATA_BLOCK_MARK;
        uint32_t real = (done + block <= n) ? block : n - done;   // data bytes actually in the caller's buffer
        memcpy(txBlock + DataBlock::kDataOffset, data + done, real);
        if (real < block) {
            txBlock[DataBlock::kDataOffset + real] = kFiller;
        }
        // Rewritten for each block, since txBlock still holds bytes of the previous one.
        txBlock[DataBlock::kDataOffset + block] = kFiller;
        txBlock[DataBlock::kDataOffset + block + 1] = kFiller;
        com->txRx(CHIP_RUVO, (uint16_t)(block + DataBlock::kOverhead), txBlock, rxBlock);
        done += block;
    }
    return true;
}

bool AcsiDataTrans::recvData_start(uint32_t n)
{
    if (!com) {
        Debug::out(LOG_ERROR, "AcsiDataTrans::recvData_start() -- no communication object, fail!");
        return false;
    }
    if (n >= kMaxTransfer) {
        Debug::out(LOG_ERROR, "AcsiDataTrans::recvData_start() -- trying to send more than 16 MB, fail");
        return false;
    }
    dataDirection = TRANSFER_FROM_ST;
    uint8_t cmd[TransferCommand::kSize] = {0};
    cmd[TransferCommand::kCommand] = DATA_CMD_RECV_FROM_ST;
    cmd[TransferCommand::kCount + 0] = (uint8_t)(n >> 16);
    cmd[TransferCommand::kCount + 1] = (uint8_t)(n >> 8);
    cmd[TransferCommand::kCount + 2] = (uint8_t)n;
    cmd[TransferCommand::kStatus] = 0xFF;
    com->txRx(CHIP_RUVO, TransferCommand::kSize, cmd, recvBuffer);
    return true;
}

bool AcsiDataTrans::recvData_transferBlock(uint8_t* dst, uint32_t n)
{
    uint32_t done = 0;
    // The link sends while it receives, so bytes of earlier packets are cleared from the outgoing
    // block.
    memset(txBlock, 0, sizeof(txBlock));
    while (done < n) {
        uint32_t block = n - done;
        if (block > DataBlock::kMaxData) {
            block = DataBlock::kMaxData;
        }
        if (!waitForRuvo(ATN_DATA_OUT_BLOCK)) {
            // Blocks received earlier stay in dst; the direction is kept so that the status can
            // still follow.
            clear(false);
            return false;
        }
        // Whole words on the wire: an odd block is followed by one byte that is not data.
        uint32_t wire = block + DataBlock::kOverhead + (block & 1);
        // For 515 bytes the wire lengths are 512 + 4 = 516 and 3 + 4 + 1 = 8.
        com->txRx(CHIP_RUVO, (uint16_t)wire, txBlock, rxBlock);
        memcpy(dst + done, rxBlock + DataBlock::kDataOffset, block);
        done += block;
    }
    return true;
}

void AcsiDataTrans::sendStatusAfterWrite(uint8_t statusByte)
{
    if (!waitForRuvo(ATN_STATUS_REQUEST)) {
        clear(true);
        return;
    }
    uint8_t packet[DataBlock::kStatusPacketSize] = {0x00, DATA_CMD_SEND_STATUS, statusByte, 0, 0, 0, 0, 0};
    com->txRx(CHIP_RUVO, DataBlock::kStatusPacketSize, packet, rxBlock);
}

void AcsiDataTrans::sendDataToFd(int fd)
{
    if (dataDirection == TRANSFER_FROM_ST) {
        // Nothing is written in this direction, not even a length.
        count = 0;
        return;
    }
    if (count == 0) {
        // An empty answer becomes one zero byte, so the length written is never 0.
        buffer[0] = 0;
        count = 1;
    }
    // Reply framing: u16 byte count in host order, then the bytes.
    uint32_t n = count > 0xFFFF ? 0xFFFF : count;
    if (n != count) {
        Debug::out(LOG_ERROR, "AcsiDataTrans::sendDataToFd -- reply of %u bytes cut to %u", count, n);
    }
    uint16_t len = (uint16_t)n;
    bool ok = write(fd, &len, sizeof(len)) == (ssize_t)sizeof(len);
    uint32_t sent = 0;
    while (ok && sent < n) {
        ssize_t w = write(fd, buffer + sent, n - sent);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            ok = false;
            break;
        }
        sent += (uint32_t)w;
    }
    if (!ok) {
        Debug::out(LOG_ERROR, "AcsiDataTrans::sendDataToFd -- write failed: %s", strerror(errno));
    }
    // Emptied after a failure too; status and direction are left alone.
    count = 0;
}
