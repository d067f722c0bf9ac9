#pragma once
#include <cstdint>

#include "hostsvc/NetConnection.h"

// One received ICMP message, stored as the IPv4 datagram the ST driver expects.
struct IcmpDgram {
    static constexpr int kBufferSize = 512;

    uint8_t data[kBufferSize];
    uint16_t length = 0;   // 0: empty
    uint32_t time = 0;

    IcmpDgram() { clear(); }
    void clear();
};

// Stored datagram layout: a 48-byte header, then the received ICMP message.
namespace IcmpStored {
const int kHeaderSize = 48;
const int kMaxMessage = IcmpDgram::kBufferSize - kHeaderSize;   // 464, of which 462 are used
const int kMessageBytes = 462;
const int kTotalLength = 2, kTtl = 8, kProtocol = 9, kChecksum = 10, kSource = 12, kDest = 16;
const int kLength = 30, kTail = 32, kIdentifier = 52;
const int kIpHeaderSize = 20;
}

// ICMP echo for the ST over one unprivileged ping socket.
class IcmpWrapper {
public:
    static constexpr int kSlots = 32;
    static constexpr int kRecvSize = 65536;
    static constexpr int kMaxSendData = 102400;
    static constexpr uint32_t kMaxAgeMs = 10000;

    IcmpWrapper();
    ~IcmpWrapper();
    IcmpWrapper(const IcmpWrapper&) = delete;
    IcmpWrapper& operator=(const IcmpWrapper&) = delete;

    uint8_t send(uint32_t destination, int type, int code, uint16_t length, const uint8_t* data);
    bool receive();
    void receiveAll();
    void clearOld();
    int getEmptyIndex();
    int getNonEmptyIndex() const;
    int calcDataByteCount() const;
    int calcHowManyDatagramsFitIntoBuffer(int bufferSize) const;
    void closeAndClean();
    static uint16_t calcChecksum(const uint8_t* data, int count);

    // Builds the ICMP message to send in the send buffer; returns its size.
    int buildMessage(int type, int code, uint16_t length, const uint8_t* data);
    const uint8_t* message() const { return sendBfr; }

    // Stores one received message as a datagram (also the test entry for replies).
    void store(uint32_t senderAddress, const uint8_t* message, int length);

    IcmpDgram dgram[kSlots];

private:
    NetConnection rawSock;
    uint8_t* recvBfr;
    uint8_t* sendBfr;
    uint16_t lastIdentifier = 0;
};

// The local IPv4 address of the last identify command (big-endian value, 0 when none).
extern uint32_t localIpAddress;
