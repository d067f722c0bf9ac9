/*
 * Sizes, peeks and consumes received data for one connection. For TCP the kernel buffer is the
 * only store, so sizes come from FIONREAD and data straight from recv. For UDP, udpTryReceive
 * first moves waiting datagrams into a queue, and the other calls work on that queue. init has to
 * supply the socket and protocol first; with protocol 0 the calls find nothing. peekBlock leaves
 * data in place until removeBlock discards it, while getNdb does both at once.
 */
#include "hostsvc/ReadWrapper.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "core/Debug.h"

// Copies the bytes, because the caller's scratch buffer is overwritten by the next receive. An
// empty datagram still gets a one-byte allocation, with size 0.
UdpDatagram::UdpDatagram(const uint8_t* bytes, int count, uint32_t address, uint16_t port)
    : size(count), data(new uint8_t[count > 0 ? count : 1]), senderAddress(address), senderPort(port)
{
    if (count > 0) {
        memcpy(data, bytes, (size_t)count);
    }
}

UdpDatagram::~UdpDatagram()
{
    delete[] data;
}

ReadWrapper::ReadWrapper() : scratch(new uint8_t[kScratchSize])
{
}

ReadWrapper::~ReadWrapper()
{
    clear();
    delete[] scratch;
}

// Dropping the queue keeps datagrams of the previous socket out of the next connection. The
// descriptor is only borrowed: neither init nor the destructor closes it.
void ReadWrapper::init(int socket, int protocol, int bufferSize)
{
    fd = socket;
    proto = protocol;
    bufSize = bufferSize;
    clear();
}

void ReadWrapper::clear()
{
    while (!queue.isEmpty()) {
        delete datagramAt(0);
        queue.pop_front();
    }
}

int ReadWrapper::bytesInSocket() const
{
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) < 0) {
        return 0;
    }
    return n;
}

int ReadWrapper::queuedBytes() const
{
    int total = 0;
    for (int i = 0; i < queue.size(); i++) {
        total += datagramAt(i)->size;
    }
    return total;
}

// UDP is drained before counting, since FIONREAD on a datagram socket gives the next datagram's
// size, not the total waiting.
int ReadWrapper::getCount()
{
    if (fd <= 0) {
        Debug::out(LOG_DEBUG, "ReadWrapper::getCount() - invalid handle, returned 0");
        return 0;
    }
    if (proto == NET_PROTO_TCP) {
        int n = bytesInSocket();
        Debug::out(LOG_DEBUG, "ReadWrapper::getCount() - TCP connection has %d bytes", n);
        return n;
    }
    if (proto == NET_PROTO_UDP) {
        udpTryReceive();
        return queuedBytes();
    }
    return 0;
}

void ReadWrapper::udpTryReceive()
{
    if (fd <= 0) {
        return;
    }
    // Receives don't block, so the loop normally ends with EAGAIN once the socket is empty. The
    // pass limit bounds the time spent here when datagrams keep arriving.
    for (int pass = 0; pass < kMaxDrainPasses; pass++) {
        int next = 0;
        if (ioctl(fd, FIONREAD, &next) < 0) {
            break;
        }
        if (next > kScratchSize) {
            next = kScratchSize;
        }
        struct sockaddr_in from;
        socklen_t fromLen = sizeof(from);
        memset(&from, 0, sizeof(from));
        ssize_t got = recvfrom(fd, scratch, kScratchSize, MSG_DONTWAIT, (struct sockaddr*)&from, &fromLen);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            Debug::out(LOG_ERROR, "ReadWrapper::udpTryReceive() recvfrom() %d bytes error : %s", next, strerror(errno));
            continue;
        }
        Debug::out(LOG_DEBUG, "ReadWrapper::udpTryReceive() - readCount: %d, addr: %08x, port: %d", (int)got,
                   (unsigned)ntohl(from.sin_addr.s_addr), (int)ntohs(from.sin_port));
        if (queue.size() >= kMaxDatagrams) {
            continue;   // full queue: the new arrival is dropped
        }
        queue.push_back(new UdpDatagram(scratch, (int)got, from.sin_addr.s_addr, from.sin_port));
    }
    // Trimming from the newest end leaves the front alone, so data the ST has already peeked keeps
    // its position.
    while (!queue.isEmpty() && queuedBytes() > kMaxQueuedBytes) {
        delete static_cast<UdpDatagram*>(queue.back());
        queue.pop_back();
    }
}

// TCP has no record boundaries, so its block is whatever waits, up to bufSize: 3000 waiting bytes
// with a bufSize of 2048 give 2048. UDP gives the front datagram's size, capped at 32768.
int ReadWrapper::getNextNdbSize()
{
    if (proto == NET_PROTO_TCP) {
        int n = bytesInSocket();
        return n < bufSize ? n : bufSize;
    }
    if (proto == NET_PROTO_UDP) {
        udpTryReceive();
        if (queue.isEmpty()) {
            return 0;
        }
        int n = datagramAt(0)->size;
        return n < kMaxUdpNdb ? n : kMaxUdpNdb;
    }
    return 0;
}

int ReadWrapper::getNdb(uint8_t* dest)
{
    int size = getNextNdbSize();
    if (size <= 0) {
        Debug::out(LOG_DEBUG, "ReadWrapper::getNdb() - next NDB too small, quit");
        return 0;
    }
    if (proto == NET_PROTO_TCP) {
        return (int)recv(fd, dest, (size_t)size, MSG_DONTWAIT);
    }
    UdpDatagram* d = datagramAt(0);
    memcpy(dest, d->data, (size_t)size);
    delete d;
    queue.pop_front();
    return size;
}

// Treats queued UDP datagrams as one continuous stream: with 100 and 50 bytes queued, asking for
// 120 copies the first whole and 20 bytes of the second.
int ReadWrapper::peekBlock(uint8_t* dest, int size)
{
    if (size <= 0) {
        return 0;
    }
    if (proto == NET_PROTO_TCP) {
        int avail = bytesInSocket();
        if (avail <= 0) {
            Debug::out(LOG_DEBUG, "ReadWrapper::peekBlock() - TCP No available byte. asked %d", size);
            return 0;
        }
        int want = size < avail ? size : avail;
        ssize_t got = recv(fd, dest, (size_t)want, MSG_PEEK | MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return 0;
            }
            Debug::out(LOG_ERROR, "ReadWrapper::peekBlock() - TCP recv() %d bytes error : %s", want, strerror(errno));
        }
        return (int)got;
    }
    if (proto == NET_PROTO_UDP) {
        udpTryReceive();
        int copied = 0;
        for (int i = 0; i < queue.size() && copied < size; i++) {
            UdpDatagram* d = datagramAt(i);
            int part = size - copied < d->size ? size - copied : d->size;
            memcpy(dest + copied, d->data, (size_t)part);
            copied += part;
        }
        return copied;
    }
    return 0;
}

void ReadWrapper::removeBlock(int size)
{
    if (size <= 0) {
        return;
    }
    if (proto == NET_PROTO_TCP) {
        int avail = bytesInSocket();
        int left = size < avail ? size : avail;
        // The bytes are read into scratch just to discard them, at most 65536 per recv, so 150000
        // bytes need at least three rounds.
        while (left > 0) {
            int piece = left < kScratchSize ? left : kScratchSize;
            ssize_t got = recv(fd, scratch, (size_t)piece, MSG_DONTWAIT);
            if (got <= 0) {
                if (got < 0) {
                    Debug::out(LOG_ERROR, "ReadWrapper::removeBlock() TCP recv error : %s", strerror(errno));
                }
                break;
            }
            left -= (int)got;
        }
        return;
    }
    if (proto != NET_PROTO_UDP) {
        return;
    }
    udpTryReceive();
    int left = size;
    int removed = 0;
    int whole = 0;
    bool partial = false;
    while (left > 0 && !queue.isEmpty()) {
        UdpDatagram* d = datagramAt(0);
        if (left >= d->size) {
            left -= d->size;
            removed += d->size;
            whole++;
            delete d;
            queue.pop_front();
            continue;
        }
        // The unread tail moves to the start of the buffer, where the next peek begins. Removing
        // 120 bytes from datagrams of 100 and 50 deletes the first and leaves 30 in the second.
        memmove(d->data, d->data + left, (size_t)(d->size - left));
        d->size -= left;
        removed += left;
        left = 0;
        partial = true;
    }
    Debug::out(LOG_DEBUG, "ReadWrapper::removeBlock(%d) - UDP removed %d bytes (%d remaining), removed %d NDBs, last was %s NDB remove",
               size, removed, queuedBytes(), whole, partial ? "partial" : "full");
}
