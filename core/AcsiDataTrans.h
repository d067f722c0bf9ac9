#pragma once
#include <cstdint>

class CConSpi;
class RetryModule;

enum DataDirection { TRANSFER_TO_ST = 1, TRANSFER_FROM_ST = 2 };

// Transfer command (10 bytes) sent to Ruvo inside the still-open ACSI command packet.
namespace TransferCommand {
const int kSize = 10;
const int kCommand = 3;
const int kCount = 4;       // 24-bit big-endian byte count
const int kStatus = 7;      // status for 0x30 and 0x50, 0xFF for 0x20
}
// Block packets: {0x00, 0xDA, data, 2 filler} to the ST; data at 2 .. n+1 from the ST.
namespace DataBlock {
const uint32_t kMaxData = 512;
const int kDataOffset = 2;
const int kOverhead = 4;
const int kStatusPacketSize = 8;
}

// Transfer commands sent to Ruvo inside the ACSI command packet, and block marks.
enum DataCommand : uint8_t {
    DATA_CMD_RECV_FROM_ST = 0x20,
    DATA_CMD_SEND_TO_ST = 0x30,
    DATA_CMD_SEND_STATUS = 0x40,
    DATA_CMD_SEND_NOSTATUS = 0x50,
    DATA_BLOCK_MARK = 0xDA,
};

// The buffers and state of one answer to the ST. Handlers clear it, add reply
// bytes or receive bytes from the ST, set one status byte and end with
// sendDataAndStatus. The two FIFO instances (terminal and web config streams)
// have no chip link and write their reply to a descriptor instead.
class AcsiDataTrans {
public:
    static constexpr uint32_t kBufferSize = 1048576;
    static constexpr uint32_t kMaxTransfer = 0x1000000;   // 24-bit byte count

    AcsiDataTrans();
    ~AcsiDataTrans();
    AcsiDataTrans(const AcsiDataTrans&) = delete;
    AcsiDataTrans& operator=(const AcsiDataTrans&) = delete;

    void setCommunicationObject(CConSpi* link) { com = link; }
    void setRetryModule(RetryModule* retry) { retryMod = retry; }

    void clear(bool resetDirection = true);
    void setStatus(uint8_t value);

    void addDataByte(uint8_t value);
    void addDataWord(uint16_t value);
    void addDataDword(uint32_t value);
    void addDataBfr(const void* data, int count, bool padToMul16);
    void addDataCString(const char* text, bool padToMul16);
    void padDataToMul16();
    void padDataToCount(uint32_t n);

    bool recvData(uint8_t* dst, uint32_t count);
    void dumpDataOnce() { dumpNextData = true; }

    // Ends the command. The answer is kept as the retry copy unless storeRetryCopy is
    // false (an answer to a command that was never stored as the retry command).
    void sendDataAndStatus(bool fromRetryModule = false, bool storeRetryCopy = true);

    // Streaming entry points, also used directly by the SCSI target.
    bool sendData_start(uint32_t count, uint8_t status, bool withStatus);
    bool sendData_transferBlock(const uint8_t* data, uint32_t count);
    bool recvData_start(uint32_t count);
    bool recvData_transferBlock(uint8_t* dst, uint32_t count);
    void sendStatusAfterWrite(uint8_t status);

    void sendDataToFd(int fd);

    uint32_t getCount() const { return count; }
    uint8_t* getBuffer() { return buffer; }
    uint8_t getStatus() const { return status; }
    bool getStatusWasSet() const { return statusWasSet; }
    int getDataDirection() const { return dataDirection; }

private:
    bool appendRoom(uint32_t n);
    bool waitForRuvo(uint8_t atnCode);

    uint8_t* buffer;
    uint32_t count = 0;
    uint8_t status = 0;
    bool statusWasSet = false;
    int dataDirection = TRANSFER_TO_ST;
    CConSpi* com = nullptr;
    RetryModule* retryMod = nullptr;
    uint8_t* recvBuffer;
    uint8_t txBlock[600];
    uint8_t rxBlock[600];
    uint8_t header[8];
    bool dumpNextData = false;
};
