// TEMPORARY: stands in for the data transfer until the real one is merged.
#include <cstring>

#include "core/AcsiDataTrans.h"
#include "tests/drives/StubLink.h"

// One record shared by all AcsiDataTrans objects: commands, status and sent bytes are collected
// here, and dataOut supplies what receives return. It keeps its contents until someone resets it.
StubLink stubLink;

AcsiDataTrans::AcsiDataTrans()
{
    buffer = new uint8_t[kBufferSize];
    recvBuffer = new uint8_t[kBufferSize];
    memset(buffer, 0, kBufferSize);
}
AcsiDataTrans::~AcsiDataTrans()
{
    delete[] buffer;
    delete[] recvBuffer;
}
// Only the counters and flags are reset; old bytes stay in the buffer but no longer count. Without
// resetDirection the transfer direction survives.
void AcsiDataTrans::clear(bool resetDirection)
{
    count = 0;
    status = 0;
    statusWasSet = false;
    dumpNextData = false;
    if (resetDirection) {
        dataDirection = TRANSFER_TO_ST;
    }
}
void AcsiDataTrans::setStatus(uint8_t v)
{
    status = v;
    // Tells a status of 0 that was set on purpose from no status at all.
    statusWasSet = true;
}
void AcsiDataTrans::addDataByte(uint8_t v) { buffer[count++] = v; }
// High byte first whatever the host's byte order: 0x1234 is stored as 0x12, 0x34.
void AcsiDataTrans::addDataWord(uint16_t v)
{
    addDataByte((uint8_t)(v >> 8));
    addDataByte((uint8_t)v);
}
void AcsiDataTrans::addDataDword(uint32_t v)
{
    addDataWord((uint16_t)(v >> 16));
    addDataWord((uint16_t)v);
}
void AcsiDataTrans::addDataBfr(const void* d, int n, bool pad)
{
    memcpy(buffer + count, d, n);
    count += n;
    if (pad) {
        padDataToMul16();
    }
}
// The + 1 includes the terminating zero.
void AcsiDataTrans::addDataCString(const char* t, bool pad) { addDataBfr(t, (int)strlen(t) + 1, pad); }
void AcsiDataTrans::padDataToMul16()
{
    // A count of 20 grows to 32; 0 and 16 stay as they are.
    while (count % 16) {
        addDataByte(0);
    }
}
void AcsiDataTrans::padDataToCount(uint32_t n)
{
    // Data already longer than n is not cut.
    while (count < n) {
        addDataByte(0);
    }
}
bool AcsiDataTrans::recvData(uint8_t* dst, uint32_t n) { return recvData_start(n) && recvData_transferBlock(dst, n); }
void AcsiDataTrans::sendDataAndStatus(bool)
{
    // After a receive just the status is due, so bytes in the buffer are not sent.
    if (dataDirection == TRANSFER_FROM_ST) {
        sendStatusAfterWrite(status);
        return;
    }
    if (count == 0 && !statusWasSet) {
        return;
    }
    // The data is recorded only if the start was accepted.
    sendData_start(count, status, true) && sendData_transferBlock(buffer, count);
}
bool AcsiDataTrans::sendData_start(uint32_t n, uint8_t st, bool withStatus)
{
    // The limit itself is refused too, and a refused start records nothing.
    if (n >= kMaxTransfer) {
        return false;
    }
    stubLink.commands.push_back({withStatus ? (uint8_t)DATA_CMD_SEND_TO_ST : (uint8_t)DATA_CMD_SEND_NOSTATUS, n});
    if (withStatus) {
        stubLink.status = st;
        stubLink.statusCount++;
    }
    return true;
}
bool AcsiDataTrans::sendData_transferBlock(const uint8_t* d, uint32_t n)
{
    stubLink.dataIn.insert(stubLink.dataIn.end(), d, d + n);
    return true;
}
bool AcsiDataTrans::recvData_start(uint32_t n)
{
    if (n >= kMaxTransfer) {
        return false;
    }
    // This is what later makes sendDataAndStatus answer with the status alone.
    dataDirection = TRANSFER_FROM_ST;
    stubLink.commands.push_back({(uint8_t)DATA_CMD_RECV_FROM_ST, n});
    return true;
}
bool AcsiDataTrans::recvData_transferBlock(uint8_t* dst, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        // Past the end of dataOut zeros are delivered, while outPos keeps counting the bytes asked
        // for.
        dst[i] = stubLink.outPos < stubLink.dataOut.size() ? stubLink.dataOut[stubLink.outPos] : 0;
        stubLink.outPos++;
    }
    return true;
}
void AcsiDataTrans::sendStatusAfterWrite(uint8_t st)
{
    stubLink.status = st;
    stubLink.statusCount++;
}
void AcsiDataTrans::sendDataToFd(int) {}
