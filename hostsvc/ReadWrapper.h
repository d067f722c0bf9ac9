#pragma once
#include <cstdint>

#include "core/PointerList.h"

enum NetProtocol { NET_PROTO_TCP = 6, NET_PROTO_UDP = 17 };

// One received UDP datagram, queued until the ST has read it.
struct UdpDatagram {
    int size = 0;
    uint8_t* data = nullptr;
    uint32_t senderAddress = 0;   // network order
    uint16_t senderPort = 0;      // network order

    UdpDatagram(const uint8_t* bytes, int count, uint32_t address, uint16_t port);
    ~UdpDatagram();
    UdpDatagram(const UdpDatagram&) = delete;
    UdpDatagram& operator=(const UdpDatagram&) = delete;
};

// One way to look at and take the received data of a connection: TCP reads
// straight from the socket, UDP drains the socket into a queue of datagrams.
class ReadWrapper {
public:
    static constexpr int kScratchSize = 65536;
    static constexpr int kMaxDatagrams = PointerList::kCapacity;
    static constexpr int kMaxQueuedBytes = 0xFFFFF;
    static constexpr int kMaxUdpNdb = 0x8000;
    static constexpr int kMaxDrainPasses = 1000;

    ReadWrapper();
    ~ReadWrapper();
    ReadWrapper(const ReadWrapper&) = delete;
    ReadWrapper& operator=(const ReadWrapper&) = delete;

    void init(int socket, int protocol, int bufferSize);
    void clear();

    int getCount();
    int getNextNdbSize();
    int getNdb(uint8_t* dest);
    int peekBlock(uint8_t* dest, int size);
    void removeBlock(int size);
    void udpTryReceive();

    int queuedDatagrams() const { return queue.size(); }

private:
    int bytesInSocket() const;
    int queuedBytes() const;
    UdpDatagram* datagramAt(int index) const { return static_cast<UdpDatagram*>(queue.get(index)); }

    int fd = 0;
    int proto = 0;
    int bufSize = 0;
    uint8_t* scratch;
    PointerList queue;
};
