/*
 * Carries sector commands over two independent links, one that connects out and one that accepts a
 * client. The parameter functions only store where to connect or listen; the sockets are opened by
 * the first call that needs them. A link that ends or fails is dropped, and the next read or write
 * builds it again. On the accepting side gotCmd is called repeatedly: it takes one command from
 * the stream into the shared header, length, direction and data buffer, which the accessors then
 * expose until the next command replaces them.
 */
#include "core/TcpSectorBridge.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/Debug.h"

using namespace tcpbridge;

namespace {
char serverAddress[kMaxAddressLength + 1] = "";
int serverPort = 0;   // where the client side connects
int listenPort = 0;   // where the server side listens

// Atomic so that another thread may ask for the bound port while accept blocks.
std::atomic<int> clientFd{-1};
// In all three descriptors -1 means that there is no socket.
std::atomic<int> listenFd{-1};
std::atomic<int> acceptedFd{-1};

uint8_t header[kHeaderSize];
int byteCount = 0;
bool readNotWrite = false;
std::vector<uint8_t> dataBuffer;

// Turns off Nagle's algorithm, so that a short header or checksum is sent at once instead of
// waiting for more data. The result is ignored because the link works without it, only slower.
void setNoDelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void closeFd(std::atomic<int>& fd)
{
    // The exchange takes the descriptor and leaves -1 in one step, so two callers cannot close the
    // same number twice.
    int old = fd.exchange(-1);
    if (old >= 0) {
        shutdown(old, SHUT_RDWR);   // wakes a thread blocked in accept or recv
        close(old);
    }
}

// A link that failed or ended is dropped, so that the next call connects or
// accepts again.
void dropIfOurs(int fd)
{
    // Any other descriptor passed to sockRead or sockWrite belongs to the caller and stays open.
    if (fd == acceptedFd) {
        closeFd(acceptedFd);
    } else if (fd == clientFd) {
        closeFd(clientFd);
    }
}
}   // namespace

void clientSocket_setParams(const char* address, int port)
{
    // strncpy adds no terminator when the address fills the whole length, so the next line sets
    // one. A null address becomes an empty text, which inet_pton refuses on connecting.
    strncpy(serverAddress, address ? address : "", kMaxAddressLength);
    serverAddress[kMaxAddressLength] = 0;
    serverPort = port;
}

void serverSocket_setParams(int port)
{
    listenPort = port;
}

bool clientSocket_createConnection()
{
    // An open link is reused even if the parameters have changed since; new ones count from the
    // next connect.
    if (clientFd >= 0) {
        return true;
    }
    Debug::out(LOG_DEBUG, "clientSocket_createConnection\n");
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Debug::out(LOG_DEBUG, "Error: Could not create socket...\n");
        return false;
    }
    setNoDelay(fd);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)serverPort);
    // Accepts numeric IPv4 addresses only; host names are not resolved.
    if (inet_pton(AF_INET, serverAddress, &addr.sin_addr) != 1) {
        Debug::out(LOG_DEBUG, "Error: inet_pton failed\n");
        close(fd);
        return false;
    }
    if (connect(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0) {
        Debug::out(LOG_DEBUG, "Error: Socket connect failed\n");
        close(fd);
        return false;
    }
    // Stored only once connected. Each earlier failure closes its own socket, so the next call
    // starts afresh.
    clientFd = fd;
    Debug::out(LOG_DEBUG, "clientSocket_createConnection success\n");
    return true;
}

bool serverSocket_createConnection()
{
    // The listening socket outlives its clients: after a client is dropped, only the accept below
    // is repeated.
    if (listenFd < 0) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            Debug::out(LOG_DEBUG, "Error: Could not create socket...\n");
            return false;
        }
        setNoDelay(fd);
        int one = 1;
        // Lets the port be bound again soon after a restart, while old connections still linger in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons((uint16_t)listenPort);
        if (bind(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0 || listen(fd, kListenBacklog) != 0) {
            Debug::out(LOG_DEBUG, "serverSocket_createConnection: bind / listen on port %d failed: %s", listenPort,
                       strerror(errno));
            close(fd);
            return false;
        }
        listenFd = fd;
    }
    if (acceptedFd < 0) {
        Debug::out(LOG_DEBUG, "Wating for connection...\n");
        int fd;
        // A signal can interrupt the wait without anything being wrong, so only other errors end
        // it.
        do {
            fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            Debug::out(LOG_DEBUG, "serverSocket_createConnection: accept failed: %s", strerror(errno));
            return false;
        }
        setNoDelay(fd);
        acceptedFd = fd;
    }
    return true;
}

int clientSocket_write(const void* data, int length)
{
    if (!clientSocket_createConnection()) {
        Debug::out(LOG_DEBUG, "clientSocket_write: Failed to create connection to server!\n");
        return -1;
    }
    return sockWrite(clientFd, data, length);
}

int clientSocket_read(void* buffer, int size)
{
    if (!clientSocket_createConnection()) {
        Debug::out(LOG_DEBUG, "clientSocket_read: Failed to create connection to server!\n");
        return -1;
    }
    return sockRead(clientFd, buffer, size);
}

int serverSocket_write(const void* data, int length)
{
    if (!serverSocket_createConnection()) {
        Debug::out(LOG_DEBUG, "serverSocket_write: Failed to create connection...\n");
        return -1;
    }
    return sockWrite(acceptedFd, data, length);
}

int serverSocket_read(void* buffer, int size)
{
    if (!serverSocket_createConnection()) {
        Debug::out(LOG_DEBUG, "serverSocket_read: Failed to create connection...\n");
        return -1;
    }
    return sockRead(acceptedFd, buffer, size);
}

// TCP may split or shorten a transfer: keep going until all is moved.
int sockWrite(int fd, const void* data, int length)
{
    const uint8_t* p = (const uint8_t*)data;
    int sent = 0;
    while (sent < length) {
        // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which by
        // default ends the process.
        ssize_t n = send(fd, p + sent, (size_t)(length - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        sent += (int)n;
    }
    if (sent < length) {
        Debug::out(LOG_DEBUG, "sockWrite: sending failed...\n");
        dropIfOurs(fd);
        // After 300 of 512 bytes the caller gets 300 and the link is already dropped, so the rest
        // cannot be sent on it.
        return sent > 0 ? sent : -1;
    }
    return length;
}

int sockRead(int fd, void* buffer, int size)
{
    uint8_t* p = (uint8_t*)buffer;
    int got = 0;
    while (got < size) {
        ssize_t n = recv(fd, p + got, (size_t)(size - got), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes from recv means the peer has closed its side in an orderly way.
        if (n == 0) {
            if (fd == acceptedFd) {
                Debug::out(LOG_DEBUG, "sockRead: closing socked\n");
            }
            dropIfOurs(fd);
            break;
        }
        if (n < 0) {
            dropIfOurs(fd);
            break;
        }
        got += (int)n;
    }
    if (got == 0 && size > 0) {
        return 0;
    }
    if (got < size) {
        Debug::out(LOG_DEBUG, "sockRead: reading failed...\n");
    }
    return got;
}

// Adds up 16-bit words modulo 65536, so 0xFFFF + 0x0002 gives 0x0001. An odd last byte is left
// out. Words are read in the machine's byte order, so both ends must share it to get the same sum.
uint16_t sockCalcChecksum(const void* data, int length)
{
    const uint8_t* p = (const uint8_t*)data;
    uint16_t sum = 0;
    for (int i = 0; i < length / 2; i++) {
        uint16_t word;
        memcpy(&word, p + i * 2, 2);   // the machine's byte order
        sum = (uint16_t)(sum + word);
    }
    return sum;
}

// Blocks in accept while no client is connected; with one connected and nothing sent, it returns
// false at once. The header, length and direction are already overwritten when the data or
// checksum fails, so the accessors describe a command only after true.
bool gotCmd()
{
    if (!serverSocket_createConnection()) {
        return false;
    }
    int waiting = 0;
    if (ioctl(acceptedFd, FIONREAD, &waiting) != 0) {
        Debug::out(LOG_DEBUG, "gotCmd - ioctl failed");
        return false;
    }
    if (waiting == 0) {
        // Nothing waiting may also mean the client has gone: then accept the next one.
        struct pollfd pfd = {acceptedFd, POLLIN, 0};
        uint8_t peek;
        // A readable socket that yields zero bytes is at its end. MSG_PEEK leaves a byte that
        // arrived since the ioctl in place for the next call.
        if (poll(&pfd, 1, 0) == 1 && recv(acceptedFd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
            Debug::out(LOG_DEBUG, "sockRead: closing socked\n");
            closeFd(acceptedFd);
        }
        return false;
    }
    // A partial header stays in the socket until the rest has arrived, so the stream keeps its
    // alignment.
    if (waiting < kHeaderSize) {
        return false;
    }
    int res = sockRead(acceptedFd, header, kHeaderSize);
    if (res != kHeaderSize) {
        Debug::out(LOG_DEBUG, "gotCmd - failed to get header, res is %d", res);
        return false;
    }
    readNotWrite = header[kHeaderReadNotWrite] != 0;
    // A count of 3 gives 1536 bytes; the largest one-byte count, 255, exactly fills kMaxDataSize.
    byteCount = header[kHeaderSectorCount] * kSectorSize;
    Debug::out(LOG_DEBUG,
               "gotCmd - got header (16 bytes)[%02x %02x %02x %02x %02x %02x], sockByteCount: %d, sockReadNotWrite: %d",
               header[0], header[1], header[2], header[3], header[4], header[5], byteCount, readNotWrite);
    if (readNotWrite) {
        return true;
    }
    // Always the full size, so the buffer is not reallocated after its first use and the ten bytes
    // logged below exist even for a count of 0.
    dataBuffer.resize(kMaxDataSize);
    memset(dataBuffer.data(), 0, (size_t)byteCount);
    res = byteCount > 0 ? sockRead(acceptedFd, dataBuffer.data(), byteCount) : 0;
    if (res != byteCount) {
        Debug::out(LOG_DEBUG, "gotCmd - res != sockByteCount -- %d != %d", res, byteCount);
        return false;
    }
    uint8_t checksumBytes[kChecksumSize];
    if (sockRead(acceptedFd, checksumBytes, kChecksumSize) != kChecksumSize) {
        Debug::out(LOG_DEBUG, "gotCmd - failed to get checksum!");
        return false;
    }
    uint16_t received;
    memcpy(&received, checksumBytes, kChecksumSize);
    uint16_t computed = sockCalcChecksum(dataBuffer.data(), byteCount);
    // The header, data and checksum have all been consumed by now, so the next call starts at a
    // new header.
    if (received != computed) {
        Debug::out(LOG_DEBUG, "gotCmd - checksum fail -- %04x != %04x", received, computed);
        const uint8_t* d = dataBuffer.data();
        Debug::out(LOG_DEBUG, "%02x %02x %02x %02x %02x %02x %02x %02x %02x %02x", d[0], d[1], d[2], d[3], d[4], d[5],
                   d[6], d[7], d[8], d[9]);
        return false;   // damaged data is no command
    }
    return true;
}

const uint8_t* sockLastHeader()
{
    return header;
}

int sockByteCount()
{
    return byteCount;
}

bool sockReadNotWrite()
{
    return readNotWrite;
}

const uint8_t* sockData()
{
    // Sized here too, so the pointer covers kMaxDataSize bytes even before the first write
    // command.
    dataBuffer.resize(kMaxDataSize);
    return dataBuffer.data();
}

int serverSocket_boundPort()
{
    // Read once into a local, as another thread may close the socket meanwhile. With a listenPort
    // of 0 this is how to learn which port the system chose.
    int fd = listenFd;
    if (fd < 0) {
        return 0;
    }
    struct sockaddr_in addr;
    socklen_t len = sizeof(addr);
    if (getsockname(fd, (struct sockaddr*)&addr, &len) != 0) {
        return 0;
    }
    return ntohs(addr.sin_port);
}

// The stored address and ports remain, so a later read or write opens the links again.
void sockCloseAll()
{
    closeFd(clientFd);
    closeFd(acceptedFd);
    closeFd(listenFd);
}
