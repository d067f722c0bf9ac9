/*
 * Sends the ST's ICMP messages through one ping socket and keeps the replies as IPv4 datagrams in
 * a fixed set of slots. send() opens the socket on first use, and buildMessage() lays out the
 * message and remembers its identifier. receive() takes one reply without waiting and hands it to
 * store(), which builds the header around it and puts the remembered identifier back. A slot is
 * free exactly when its length is 0; the counting and search methods rely on this.
 */
#include "hostsvc/IcmpWrapper.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/Debug.h"
#include "core/PathRoot.h"
#include "core/Utils.h"

uint32_t localIpAddress = 0;

namespace {
const int kIcmpHeader = 8;
const char kPingGroupRange[] = "/proc/sys/net/ipv4/ping_group_range";
}

void IcmpDgram::clear()
{
    memset(data, 0, sizeof(data));
    length = 0;
    time = 0;
}

// The 16-bit length in buildMessage() limits the payload to 65531 bytes, well within the send
// buffer.
IcmpWrapper::IcmpWrapper() : recvBfr(new uint8_t[kRecvSize]), sendBfr(new uint8_t[kIcmpHeader + kMaxSendData])
{
    rawSock.initVars();
}

IcmpWrapper::~IcmpWrapper()
{
    rawSock.closeIt();
    delete[] recvBfr;
    delete[] sendBfr;
}

// Returns 0 once the message is handed to the kernel, 0xE0 when no socket can be made and 0xEE
// when sending fails. A failed socket is tried again on the next call.
uint8_t IcmpWrapper::send(uint32_t destination, int type, int code, uint16_t length, const uint8_t* data)
{
    if (rawSock.fd == -1) {
        // Lets group 0 create ping sockets.
        int fd = open(PathRoot::apply(kPingGroupRange).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        // Failing to open or write the range does not end the call; whether the socket can be
        // created decides.
        if (fd >= 0) {
            if (write(fd, "0 0\n", 4) != 4) {
                Debug::out(LOG_DEBUG, "IcmpWrapper::send() - could not write ping_group_range");
            }
            close(fd);
        }
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (s < 0) {
            Debug::out(LOG_DEBUG, "IcmpWrapper::send() - failed to create RAW socket : %s", strerror(errno));
            return 0xE0;
        }
        rawSock.fd = s;
        Debug::out(LOG_DEBUG, "IcmpWrapper::send() - RAW socket created fd #%d", s);
    }

    int size = buildMessage(type, code, length, data);
    Debug::out(LOG_DEBUG,
               "IcmpWrapper::send() -- will send ICMP data to %d.%d.%d.%d, ICMP type: %d, ICMP code: %d, ICMP id: %d, "
               "ICMP sequence: %d, data length: %d",
               (int)(destination >> 24), (int)((destination >> 16) & 0xFF), (int)((destination >> 8) & 0xFF),
               (int)(destination & 0xFF), type, code, lastIdentifier, Utils::getWord(sendBfr + 6), size - kIcmpHeader);

    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    // The address comes in host order with its first number in the top byte: 0x7F000001 is
    // 127.0.0.1.
    to.sin_addr.s_addr = htonl(destination);
    rawSock.remoteAddress = to;
    ssize_t res = sendto(rawSock.fd, sendBfr, (size_t)size, 0, (struct sockaddr*)&to, sizeof(to));
    if (res < 0) {
        Debug::out(LOG_DEBUG, "IcmpWrapper::send() -- sendto() failed, errno: %d", errno);
        return 0xEE;
    }
    return 0;
}

int IcmpWrapper::buildMessage(int type, int code, uint16_t length, const uint8_t* data)
{
    // The ST's data start with the identifier and the sequence number; the rest is payload.
    uint16_t id = length >= 2 ? Utils::getWord(data) : 0;
    uint16_t seq = length >= 4 ? Utils::getWord(data + 2) : 0;
    // With 12 bytes from the ST, 4 are identifier and sequence number and 8 are payload, so the
    // message is 16 bytes. Under 4 bytes there is no payload and the sequence number is 0.
    int payload = length >= 4 ? length - 4 : 0;
    sendBfr[0] = (uint8_t)type;
    sendBfr[1] = (uint8_t)code;
    sendBfr[2] = 0;   // the ping socket fills in the checksum
    sendBfr[3] = 0;
    Utils::storeWord(sendBfr + 4, id);
    Utils::storeWord(sendBfr + 6, seq);
    if (payload > 0) {
        memcpy(sendBfr + kIcmpHeader, data + 4, (size_t)payload);
    }
    // The kernel puts its own identifier into messages on a ping socket, so store() needs this
    // value to give replies the one the ST used.
    lastIdentifier = id;
    return kIcmpHeader + payload;
}

bool IcmpWrapper::receive()
{
    if (rawSock.fd == -1) {
        return false;
    }
    struct sockaddr_in from;
    socklen_t fromLen = sizeof(from);
    memset(&from, 0, sizeof(from));
    ssize_t got = recvfrom(rawSock.fd, recvBfr, kRecvSize, MSG_DONTWAIT, (struct sockaddr*)&from, &fromLen);
    if (got < 0) {
        // An empty queue is the normal end of receiveAll() and is not logged as an error.
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            Debug::out(LOG_ERROR, "IcmpWrapper::receive() - recvfrom() failed, errno: %d", errno);
        }
        return false;
    }
    if (got == 0) {
        Debug::out(LOG_DEBUG, "IcmpWrapper::receive() - recvfrom() returned 0");
        return false;
    }
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    Debug::out(LOG_DEBUG, "IcmpWrapper::receive() %d bytes from %s", (int)got, text);
    store(ntohl(from.sin_addr.s_addr), recvBfr, (int)got);
    return true;
}

void IcmpWrapper::store(uint32_t senderAddress, const uint8_t* message, int length)
{
    using namespace IcmpStored;
    int index = getEmptyIndex();
    IcmpDgram& d = dgram[index];
    d.clear();
    d.time = Utils::getCurrentMs();

    uint8_t* p = d.data;
    p[0] = 0x45;
    // Counts the 20-byte IP header and the message, not the whole 48-byte stored header: a 64-byte
    // message gives 84 here but 112 in d.length.
    Utils::storeWord(p + kTotalLength, (uint16_t)(length + kIpHeaderSize));
    p[kTtl] = 128;
    p[kProtocol] = 1;
    Utils::storeDword(p + kSource, senderAddress);
    Utils::storeDword(p + kDest, localIpAddress);
    // Comes after the other IP header fields are filled in, while the checksum field itself is
    // still 0 from clear().
    Utils::storeWord(p + kChecksum, calcChecksum(p, kIpHeaderSize));
    Utils::storeWord(p + kLength, (uint16_t)length);
    Utils::storeDword(p + kTail, 128);

    int kept = length < kMessageBytes ? length : kMessageBytes;
    memcpy(p + kHeaderSize, message, (size_t)kept);
    // The identifier sits in bytes 4 and 5 of the ICMP message, so at least 6 bytes must have been
    // kept.
    if (kept >= kIdentifier - kHeaderSize + 2) {
        Utils::storeWord(p + kIdentifier, lastIdentifier);
    }
    // At least 48 even for an empty message, so a stored slot never looks free.
    d.length = (uint16_t)(kHeaderSize + kept);
}

void IcmpWrapper::receiveAll()
{
    // Expired slots are freed first, so new replies take those before a live one has to give way.
    clearOld();
    while (receive()) {
    }
}

void IcmpWrapper::clearOld()
{
    uint32_t now = Utils::getCurrentMs();
    for (int i = 0; i < kSlots; i++) {
        // The unsigned difference survives a wrap of the millisecond counter: from 0xFFFFFF00 to
        // 0x100 is 512 ms.
        if (dgram[i].length != 0 && now - dgram[i].time >= kMaxAgeMs) {
            Debug::out(LOG_DEBUG, "IcmpWrapper::clearOld() - dgram #%d was too old and it was cleared", i);
            dgram[i].clear();
        }
    }
}

int IcmpWrapper::getEmptyIndex()
{
    for (int i = 0; i < kSlots; i++) {
        if (dgram[i].length == 0) {
            return i;
        }
    }
    // With every slot in use, the oldest datagram is dropped to make room for the new one.
    int oldest = 0;
    for (int i = 1; i < kSlots; i++) {
        if (Utils::isAfter(dgram[oldest].time, dgram[i].time)) {
            oldest = i;
        }
    }
    dgram[oldest].clear();
    Debug::out(LOG_DEBUG, "IcmpWrapper::getEmptyIndex() - no empty slot, returning oldest slot - #%d", oldest);
    return oldest;
}

int IcmpWrapper::getNonEmptyIndex() const
{
    for (int i = 0; i < kSlots; i++) {
        // Finds the lowest used slot, which need not hold the oldest datagram.
        if (dgram[i].length != 0) {
            return i;
        }
    }
    return -1;
}

int IcmpWrapper::calcDataByteCount() const
{
    int total = 0;
    for (const IcmpDgram& d : dgram) {
        total += d.length;
    }
    return total;
}

int IcmpWrapper::calcHowManyDatagramsFitIntoBuffer(int bufferSize) const
{
    // Two bytes are counted up front and two more per datagram. With 512 bytes and datagrams of
    // 112, four take 458; a fifth would need 572. Counting stops at the first that does not fit,
    // even if a later one would.
    int used = 2;
    int found = 0;
    for (const IcmpDgram& d : dgram) {
        if (d.length == 0) {
            continue;
        }
        if (used + d.length + 2 > bufferSize) {
            break;
        }
        used += d.length + 2;
        found++;
    }
    Debug::out(LOG_DEBUG, "IcmpWrapper::calcHowManyDatagramsFitIntoBuffer() -- found %d ICMP Dgrams, they take %d bytes",
               found, used);
    return found;
}

void IcmpWrapper::closeAndClean()
{
    rawSock.closeIt();
    for (IcmpDgram& d : dgram) {
        d.clear();
    }
}

uint16_t IcmpWrapper::calcChecksum(const uint8_t* data, int count)
{
    uint32_t sum = 0;
    int i = 0;
    for (; i + 1 < count; i += 2) {
        sum += (uint32_t)((data[i] << 8) | data[i + 1]);
    }
    if (i < count) {
        // An odd last byte counts as the high half of a word padded with zero.
        sum += (uint32_t)(data[i] << 8);
    }
    // One fold can leave a new carry: 0x1FFFF becomes 0x10000, and the second fold makes it 1.
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}
