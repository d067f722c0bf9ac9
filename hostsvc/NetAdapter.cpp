/*
 * Gives the ST TCP, UDP, ICMP and name lookup over the host's sockets. processCommand finds the
 * handler by function code; the handler reads its parameters from cmd, fetches a data phase with
 * recvData where it has one, and leaves its answer in dataTrans for processCommand to send.
 * conOpen fills a slot in cons and answers its handle, which sending, reading and closing then
 * use. Connections change state when the ST polls: conUpdateInfo accepts callers, finishes pending
 * connects and notices remote closes. The handlers share dataBuffer as scratch space, so its
 * content lasts for one command.
 */
#include "hostsvc/NetAdapter.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/AcsiDataTrans.h"
#include "core/Debug.h"
#include "core/Utils.h"

// Function code -> handler. Codes without a handler answer EINVFN, status only.
const NetAdapter::CommandEntry NetAdapter::commands[] = {
    {NET_CMD_IDENTIFY, "NET_CMD_IDENTIFY", &NetAdapter::identify},
    {NET_CMD_TCP_OPEN, "NET_CMD_TCP_OPEN", &NetAdapter::conOpen},
    {NET_CMD_TCP_CLOSE, "NET_CMD_TCP_CLOSE", &NetAdapter::conClose},
    {NET_CMD_TCP_SEND, "NET_CMD_TCP_SEND", &NetAdapter::conSend},
    {NET_CMD_TCP_WAIT_STATE, "NET_CMD_TCP_WAIT_STATE", nullptr},
    {NET_CMD_TCP_ACK_WAIT, "NET_CMD_TCP_ACK_WAIT", nullptr},
    {NET_CMD_TCP_INFO, "NET_CMD_TCP_INFO", nullptr},
    {NET_CMD_UDP_OPEN, "NET_CMD_UDP_OPEN", &NetAdapter::conOpen},
    {NET_CMD_UDP_CLOSE, "NET_CMD_UDP_CLOSE", &NetAdapter::conClose},
    {NET_CMD_UDP_SEND, "NET_CMD_UDP_SEND", &NetAdapter::conSend},
    {NET_CMD_ICMP_SEND_EVEN, "NET_CMD_ICMP_SEND_EVEN", &NetAdapter::icmpSend},
    {NET_CMD_ICMP_SEND_ODD, "NET_CMD_ICMP_SEND_ODD", &NetAdapter::icmpSend},
    {NET_CMD_ICMP_HANDLER, "NET_CMD_ICMP_HANDLER", nullptr},
    {NET_CMD_ICMP_DISCARD, "NET_CMD_ICMP_DISCARD", nullptr},
    {NET_CMD_ICMP_GET_DGRAMS, "NET_CMD_ICMP_GET_DGRAMS", &NetAdapter::icmpGetDgrams},
    {NET_CMD_CNKICK, "NET_CMD_CNKICK", nullptr},
    {NET_CMD_CNBYTE_COUNT, "NET_CMD_CNBYTE_COUNT", nullptr},
    {NET_CMD_CNGET_CHAR, "NET_CMD_CNGET_CHAR", &NetAdapter::conGetCharBuffer},
    {NET_CMD_CNGET_NDB, "NET_CMD_CNGET_NDB", &NetAdapter::conGetNdb},
    {NET_CMD_CNGET_BLOCK, "NET_CMD_CNGET_BLOCK", &NetAdapter::conGetBlock},
    {NET_CMD_CNGETINFO, "NET_CMD_CNGETINFO", nullptr},
    {NET_CMD_CNGETS, "NET_CMD_CNGETS", &NetAdapter::conGetString},
    {NET_CMD_CN_UPDATE_INFO, "NET_CMD_CN_UPDATE_INFO", &NetAdapter::conUpdateInfo},
    {NET_CMD_RESOLVE, "NET_CMD_RESOLVE", &NetAdapter::resolveStart},
    {NET_CMD_ON_PORT, "NET_CMD_ON_PORT", nullptr},
    {NET_CMD_OFF_PORT, "NET_CMD_OFF_PORT", nullptr},
    {NET_CMD_QUERY_PORT, "NET_CMD_QUERY_PORT", nullptr},
    {NET_CMD_CNTRL_PORT, "NET_CMD_CNTRL_PORT", nullptr},
    {NET_CMD_RESOLVE_GET_RESPONSE, "NET_CMD_RESOLVE_GET_RESPONSE", &NetAdapter::resolveGetResp},
};

namespace {
const char kIdentifyText[] = "Quorvane network module";
const uint16_t kIdentifyVersion = 0x0100;
const uint32_t kBlockSize = 512;
const int kKeepCount = 5;
const int kKeepIdle = 30;
const int kKeepInterval = 60;

bool setNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}
}  // namespace

NetAdapter::NetAdapter() : dataBuffer(new uint8_t[kBufferSize]())
{
    for (NetConnection& nc : cons) {
        nc.initVars();
    }
    localIpAddress = 0;
    loadSettings();
}

NetAdapter::~NetAdapter()
{
    closeAllConnections();
    delete[] dataBuffer;
}

void NetAdapter::reloadSettings(int)
{
    loadSettings();
}

void NetAdapter::loadSettings()
{
    Debug::out(LOG_DEBUG, "NetAdapter::loadSettings");
}

void NetAdapter::processCommand(uint8_t* command)
{
    // The handlers read their parameters through this pointer, so the caller's command bytes have
    // to stay valid until the answer is sent.
    cmd = command;
    if (!dataTrans) {
        Debug::out(LOG_ERROR,
                   "NetAdapter::processCommand was called without valid dataTrans, can't tell ST that his went wrong...");
        return;
    }
    dataTrans->clear();

    const CommandEntry* entry = nullptr;
    for (const CommandEntry& e : commands) {
        if (e.code == cmd[NetCdb::kFunction]) {
            entry = &e;
            break;
        }
    }
    if (!entry) {
        Debug::out(LOG_DEBUG, "NET_CMD - unknown command!");
    } else {
        Debug::out(LOG_DEBUG, "%s", entry->name);
    }
    // An unknown code and a listed code with a null handler end the same way; being listed just
    // gives the log a name.
    if (entry && entry->handler) {
        (this->*entry->handler)();
    } else {
        // The chip waits for an answer to every command.
        dataTrans->setStatus(NET_E_INVALID_FUNCTION);
    }
    dataTrans->sendDataAndStatus();
}

int NetAdapter::findEmptyConnectionSlot() const
{
    for (int i = 0; i < kConnections; i++) {
        if (cons[i].isClosed()) {
            return i;
        }
    }
    return -1;
}

void NetAdapter::closeAllConnections()
{
    for (NetConnection& nc : cons) {
        nc.closeIt();
    }
    icmpWrapper.closeAndClean();
}

int NetAdapter::handleToSlot(int handle) const
{
    if (handle < NET_HANDLE_BASE || handle >= NET_HANDLE_BASE + kConnections) {
        return -1;
    }
    return handle - NET_HANDLE_BASE;
}

// Turns the handle in the command into its slot and sets the error status itself on a bad one, so
// a caller just returns on null. Just the handle's range is checked: the slot may be closed.
NetConnection* NetAdapter::connectionOfCommand()
{
    int slot = handleToSlot(cmd[NetCdb::kHandle]);
    if (slot < 0) {
        dataTrans->setStatus(NET_E_BAD_HANDLE);
        return nullptr;
    }
    return &cons[slot];
}

//------------------------------------------------------------------------------
// Identify and connections

void NetAdapter::identify()
{
    // Connections left from before are closed, so after identify the ST starts with free slots.
    closeAllConnections();

    IfaceAddresses addrs;
    Utils::getIpAdds(addrs, nullptr);
    uint8_t ip[4] = {0, 0, 0, 0};
    // Each interface takes five bytes, a present flag and four address bytes: the first at 0, the
    // second at 5. The first one present wins; with neither, the address stays 0.0.0.0.
    if (addrs.bytes[0]) {
        memcpy(ip, &addrs.bytes[1], 4);
    } else if (addrs.bytes[5]) {
        memcpy(ip, &addrs.bytes[6], 4);
    }
    Debug::out(LOG_DEBUG, "NetAdapter::identify() -- local address %d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);

    dataTrans->addDataCString(kIdentifyText, false);
    dataTrans->padDataToCount(dataTrans->getCount() + 8);
    dataTrans->addDataWord(kIdentifyVersion);
    dataTrans->addDataBfr(ip, 4, true);
    localIpAddress = Utils::getDword(ip);
    dataTrans->setStatus(NET_OK);
}

// With these values the kernel starts probing after 30 s of silence and gives up after 5
// unanswered probes 60 s apart, about 330 s in all. The calls stop at the first one that fails;
// that is logged and the connection stays in use.
void NetAdapter::setKeepAlive(int fd)
{
    int on = 1;
    int count = kKeepCount;
    int idle = kKeepIdle;
    int interval = kKeepInterval;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0) {
        Debug::out(LOG_DEBUG, "NetAdapter::setKeepAlive - setsockopt() failed: %s", strerror(errno));
    }
}

uint16_t NetAdapter::getLocalPort(int fd)
{
    struct sockaddr_in local;
    socklen_t len = sizeof(local);
    memset(&local, 0, sizeof(local));
    if (getsockname(fd, (struct sockaddr*)&local, &len) != 0 || local.sin_family != AF_INET) {
        return 0;
    }
    return ntohs(local.sin_port);
}

void NetAdapter::conOpen()
{
    int function = cmd[NetCdb::kFunction];
    if (function != NET_CMD_TCP_OPEN && function != NET_CMD_UDP_OPEN) {
        dataTrans->setStatus(NET_E_BAD_HANDLE);
        return;
    }
    int protocol = function == NET_CMD_TCP_OPEN ? NET_PROTO_TCP : NET_PROTO_UDP;
    if (!dataTrans->recvData(dataBuffer, kBlockSize)) {
        dataTrans->setStatus(NET_E_BAD_HANDLE);
        return;
    }
    int slot = findEmptyConnectionSlot();
    if (slot < 0) {
        Debug::out(LOG_DEBUG, "NetAdapter::conOpen - no more free handles");
        dataTrans->setStatus(NET_E_NO_CONNECTION);
        return;
    }
    const uint8_t* p = dataBuffer;
    uint32_t remoteHost = Utils::getDword(p + NetOpenBlock::kRemoteHost);
    uint16_t remotePort = Utils::getWord(p + NetOpenBlock::kRemotePort);
    uint16_t bufferSize = Utils::getWord(p + NetOpenBlock::kBufferSize);
    uint16_t localPort = Utils::getWord(p + NetOpenBlock::kLocalPort);
    Debug::out(LOG_DEBUG,
               "NetAdapter::conOpen() -- remoteHost: %d.%d.%d.%d, remotePort: %d, buff_size: %d, localPort: %d",
               p[0], p[1], p[2], p[3], remotePort, bufferSize, localPort);
    Debug::out(LOG_DEBUG, "NetAdapter::conOpen() -- will %s",
               remoteHost == 0 ? "listen for connection" : "connect to host");

    // A remote host of 0 makes the open passive: the slot waits on localPort, and remotePort goes
    // unused.
    if (remoteHost == 0) {
        conOpen_listen(slot, localPort, protocol, bufferSize);
        return;
    }
    struct sockaddr_in remote;
    memset(&remote, 0, sizeof(remote));
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(remoteHost);
    remote.sin_port = htons(remotePort);
    conOpen_connect(slot, remote, localPort, protocol, bufferSize);
}

// Sets the slot up as a listener. Nothing is accepted here: the ST gets its handle at once and
// updateCons_passive picks up the caller during a later update. The slot is written after bind has
// worked, so a failure before that leaves it free.
void NetAdapter::conOpen_listen(int slot, uint32_t localPortWanted, int protocol, uint16_t bufferSize)
{
    int fd = socket(AF_INET, (protocol == NET_PROTO_TCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Debug::out(LOG_DEBUG, "NetAdapter::conOpen_listen - socket() failed");
        dataTrans->setStatus(NET_E_NO_CONNECTION);
        return;
    }
    // conUpdateInfo calls accept4 without polling first; on a blocking listener that would hold up
    // the command until someone connects.
    if (protocol == NET_PROTO_TCP && !setNonBlocking(fd)) {
        Debug::out(LOG_DEBUG, "NetAdapter::conOpen_listen - fcntl() failed");
    }
    int on = 1;
    // Lets the ST listen again on a port whose earlier connections still sit in TIME_WAIT, where
    // bind could fail otherwise.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        Debug::out(LOG_DEBUG, "NetAdapter::conOpen_listen - setsockopt() failed");
    }
    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons((uint16_t)localPortWanted);
    if (bind(fd, (struct sockaddr*)&local, sizeof(local)) != 0) {
        // close can change errno, so the bind error is saved before it.
        int err = errno;
        close(fd);
        Debug::out(LOG_DEBUG, "NetAdapter::conOpen_listen - bind() failed with error: %d", err);
        dataTrans->setStatus(NET_E_NO_CONNECTION);
        return;
    }
    listen(fd, 1);
    uint16_t port = (uint16_t)localPortWanted;
    // Port 0 let the kernel choose in bind; the number is read back because conUpdateInfo reports
    // it to the ST.
    if (port == 0) {
        port = getLocalPort(fd);
    }

    NetConnection& nc = cons[slot];
    nc.initVars();
    nc.type = NET_CONN_PASSIVE;
    // The listener goes in listenFd, while fd is left for the accepted caller: updateCons_passive
    // tells the two phases apart by it.
    nc.listenFd = fd;
    nc.localPort = port;
    nc.protocol = protocol;
    nc.bytesToRead = 0;
    nc.status = TLISTEN;
    nc.bufferSize = bufferSize;
    dataTrans->setStatus((uint8_t)(NET_HANDLE_BASE + slot));
}

// Starts an outgoing connection without waiting for a TCP handshake that is still pending: the ST
// then gets a handle in state TSYN_SENT, which later updates turn into TESTABLISH or close. For
// UDP, connect sends nothing and just fixes the peer, which lets conSend use send without an
// address.
void NetAdapter::conOpen_connect(int slot, const struct sockaddr_in& remote, uint32_t localPortWanted,
                                 int protocol, uint16_t bufferSize)
{
    int fd = socket(AF_INET, (protocol == NET_PROTO_TCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Debug::out(LOG_DEBUG, "NetAdapter::conOpen_connect - socket() failed");
        dataTrans->setStatus(NET_E_NO_CONNECTION);
        return;
    }
    if (protocol == NET_PROTO_TCP && !setNonBlocking(fd)) {
        Debug::out(LOG_DEBUG, "NetAdapter::conOpen_connect - fcntl() failed");
    }
    int res = connect(fd, (const struct sockaddr*)&remote, sizeof(remote));
    // errno has a meaning just when connect failed, and is read before another call can change it.
    // EINPROGRESS is the normal result of a non-blocking TCP connect.
    bool inProgress = res < 0 && errno == EINPROGRESS;
    if (res < 0 && !inProgress) {
        close(fd);
        Debug::out(LOG_DEBUG, "NetAdapter::conOpen_connect - connect() failed");
        dataTrans->setStatus(NET_E_NO_CONNECTION);
        return;
    }
    if (protocol == NET_PROTO_TCP) {
        setKeepAlive(fd);
    }
    uint16_t port = (uint16_t)localPortWanted;
    if (port == 0) {
        port = getLocalPort(fd);
    }

    NetConnection& nc = cons[slot];
    nc.initVars();
    nc.type = NET_CONN_ACTIVE;
    nc.fd = fd;
    nc.remoteAddress = remote;
    nc.localPort = port;
    nc.protocol = protocol;
    nc.bytesToRead = 0;
    nc.status = inProgress ? TSYN_SENT : TESTABLISH;
    nc.bufferSize = bufferSize;
    nc.rw.init(fd, protocol, bufferSize);
    dataTrans->setStatus((uint8_t)(NET_HANDLE_BASE + slot));
}

void NetAdapter::conClose()
{
    if (!dataTrans->recvData(dataBuffer, kBlockSize)) {
        dataTrans->setStatus(NET_E_BAD_HANDLE);
        return;
    }
    // The handle comes in the first word of the data block here, not in the command bytes as for
    // sending and reading.
    int slot = handleToSlot(Utils::getWord(dataBuffer));
    if (slot < 0) {
        dataTrans->setStatus(NET_E_BAD_HANDLE);
        return;
    }
    NetConnection& nc = cons[slot];
    // Closing twice is no error: an update may have closed the slot when the remote side went
    // away, before the ST knew of it.
    if (nc.isClosed()) {
        Debug::out(LOG_DEBUG, "NetAdapter::conClose() -- slot %d is already closed, pretending that it was closed :)", slot);
    } else {
        nc.closeIt();
    }
    dataTrans->setStatus(NET_OK);
}

void NetAdapter::conSend()
{
    NetConnection* conn = connectionOfCommand();
    if (!conn) {
        return;
    }
    NetConnection& nc = *conn;
    int slot = (int)(conn - cons);
    int wantedProtocol = cmd[NetCdb::kFunction] == NET_CMD_TCP_SEND ? NET_PROTO_TCP : NET_PROTO_UDP;
    if (nc.isClosed() || nc.protocol != wantedProtocol) {
        dataTrans->setStatus(NET_E_CLOSED);
        return;
    }
    uint32_t n = Utils::getWord(cmd + NetCdb::kCount);
    bool odd = cmd[NetCdb::kOddFlag] != 0;
    // The data phase comes in whole 512-byte blocks: n = 600 gives 1111 / 512 = 2 blocks, 1024
    // bytes, of which 600 are sent. n = 0 skips both the data phase and the send loop. n is at
    // most 65535, so dataBuffer needs room for 65536 bytes, and one more in the odd form.
    uint32_t toReceive = (n + kBlockSize - 1) / kBlockSize * kBlockSize;
    uint8_t* data = dataBuffer;
    // In the odd form the first byte travels in the command and the received data lands right
    // behind it, so the bytes to send are contiguous from dataBuffer[0].
    if (odd) {
        dataBuffer[0] = cmd[NetCdb::kOddByte];
    }
    if (toReceive > 0 && !dataTrans->recvData(dataBuffer + (odd ? 1 : 0), toReceive)) {
        dataTrans->setStatus(NET_E_BAD_HANDLE);
        return;
    }

    uint32_t written = 0;
    while (written < n) {
        // One send may take just part of the data, so the loop goes on from written until n bytes
        // are out. MSG_NOSIGNAL makes a write to a closed connection return EPIPE, where SIGPIPE
        // could end the process.
        ssize_t w = send(nc.fd, data + written, n - written, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved first, since the logging call may change errno before the status is chosen.
            int err = errno;
            Debug::out(LOG_ERROR, "NetAdapter::conSend - slot %d : failed to write(). written %d out of %d : %s", slot,
                       (int)written, (int)n, strerror(err));
            dataTrans->setStatus(err == EAGAIN || err == EWOULDBLOCK ? NET_E_WOULD_BLOCK : NET_E_WRITE);
            return;
        }
        if (w == 0) {
            Debug::out(LOG_DEBUG, "NetAdapter::conSend - slot %d : write() remote closed connection. written %d out of %d",
                       slot, (int)written, (int)n);
            dataTrans->setStatus(NET_E_REMOTE_CLOSED);
            return;
        }
        written += (uint32_t)w;
    }
    dataTrans->setStatus(NET_OK);
}

//------------------------------------------------------------------------------
// Update info

void NetAdapter::conUpdateInfo()
{
    for (NetConnection& nc : cons) {
        if (nc.isClosed()) {
            continue;
        }
        if (nc.type == NET_CONN_PASSIVE) {
            updateCons_passive(nc);
        } else {
            updateCons_active(nc);
        }
    }

    // The answer is laid out field by field, not slot by slot: the byte counts of all slots, then
    // states, local ports, remote addresses and remote ports. Closed slots are written too, so
    // each table has a fixed length and a value is found by its slot number. Per slot that makes 4
    // + 1 + 2 + 4 + 2 = 13 bytes.
    for (const NetConnection& nc : cons) {
        dataTrans->addDataDword((uint32_t)nc.bytesToRead);
    }
    for (const NetConnection& nc : cons) {
        dataTrans->addDataByte((uint8_t)nc.status);
    }
    for (const NetConnection& nc : cons) {
        dataTrans->addDataWord(nc.localPort);
    }
    for (const NetConnection& nc : cons) {
        dataTrans->addDataDword(ntohl(nc.remoteAddress.sin_addr.s_addr));
    }
    for (const NetConnection& nc : cons) {
        dataTrans->addDataWord(ntohs(nc.remoteAddress.sin_port));
    }
    // Datagrams are fetched before the count is taken, so it includes what has just arrived.
    icmpWrapper.receiveAll();
    dataTrans->addDataDword((uint32_t)icmpWrapper.calcDataByteCount());
    dataTrans->padDataToMul16();
    dataTrans->setStatus(NET_OK);
}

// Works in two phases: while fd is -1 it tries to accept a caller; after that it refreshes the
// byte count and watches for the remote close. A slot serves one caller, as accept4 isn't called
// again while fd is set.
void NetAdapter::updateCons_passive(NetConnection& nc)
{
    if (nc.fd == -1) {
        struct sockaddr_in peer;
        socklen_t len = sizeof(peer);
        memset(&peer, 0, sizeof(peer));
        int fd = accept4(nc.listenFd, (struct sockaddr*)&peer, &len, SOCK_CLOEXEC);
        if (fd < 0) {
            return;   // nothing waiting yet (or no stream socket): the slot keeps listening
        }
        setKeepAlive(fd);
        nc.fd = fd;
        nc.status = TESTABLISH;
        nc.rw.init(fd, nc.protocol, nc.bufferSize);
        if (peer.sin_family == AF_INET) {
            nc.remoteAddress = peer;
        }
        return;
    }
    nc.bytesToRead = nc.rw.getCount();
    closeIfRemoteClosed(nc);
}

void NetAdapter::updateCons_active(NetConnection& nc)
{
    nc.bytesToRead = nc.rw.getCount();
    // UDP has no handshake and no close to detect, so the slot counts as established right away.
    if (nc.protocol == NET_PROTO_UDP) {
        nc.status = TESTABLISH;
        return;
    }
    if (nc.status != TSYN_SENT) {
        closeIfRemoteClosed(nc);
        return;
    }
    // Calling connect again on the pending socket asks how the handshake is doing: 0 or EISCONN
    // means it is up, EINPROGRESS or EALREADY that it is still going, and an unreachable network,
    // a timeout or a refusal closes the slot.
    int res = connect(nc.fd, (const struct sockaddr*)&nc.remoteAddress, sizeof(nc.remoteAddress));
    if (res == 0 || errno == EISCONN) {
        nc.status = TESTABLISH;
        return;
    }
    int err = errno;
    if (err == EINPROGRESS || err == EALREADY) {
        return;
    }
    if (err == ENETUNREACH || err == ETIMEDOUT || err == ECONNREFUSED) {
        nc.closeIt();
        return;
    }
    Debug::out(LOG_DEBUG, "NetAdapter::updateCons_active() -- connect() returned error %d", err);
}

void NetAdapter::closeIfRemoteClosed(NetConnection& nc)
{
    if (nc.bytesToRead != 0) {
        return;   // what has arrived goes to the ST before the close is seen
    }
    struct pollfd pfd;
    pfd.fd = nc.fd;
    pfd.events = POLLRDHUP | POLLHUP | POLLERR;
    pfd.revents = 0;
    // The timeout of 0 makes this a look, not a wait. POLLRDHUP is also set when the peer has shut
    // down just its sending side, so a half-closed connection is closed here as well.
    int res = poll(&pfd, 1, 0);
    if (res > 0 && (pfd.revents & POLLRDHUP)) {
        nc.closeIt();
    }
}

//------------------------------------------------------------------------------
// Reading

void NetAdapter::removeUsedBytes(NetConnection& nc)
{
    // conGetCharBuffer copies bytes to the ST without taking them from the reader; a later command
    // reports how many were used. If the ST got 20 bytes and used 3, the command carries 3 and
    // reading goes on at the fourth. The reading handlers do this first, or they would hand out
    // used bytes again.
    int used = cmd[NetCdb::kUsedBytes];
    if (used != 0) {
        nc.rw.removeBlock(used);
    }
}

void NetAdapter::conGetCharBuffer()
{
    NetConnection* conn = connectionOfCommand();
    if (!conn) {
        return;
    }
    NetConnection& nc = *conn;
    removeUsedBytes(nc);
    int n = nc.rw.peekBlock(dataBuffer, kMaxCharsPerCall);
    if (n < 0) {
        n = 0;
    }
    dataTrans->addDataByte((uint8_t)n);
    if (n > 0) {
        dataTrans->addDataBfr(dataBuffer, n, true);
    } else {
        // An answer without characters is filled up too: the count byte and 32 bytes of padding
        // make 33, rounded up to 48.
        dataTrans->padDataToCount(dataTrans->getCount() + 32);
        dataTrans->padDataToMul16();
    }
    dataTrans->setStatus(NET_OK);
}

void NetAdapter::conGetNdb()
{
    NetConnection* conn = connectionOfCommand();
    if (!conn) {
        return;
    }
    NetConnection& nc = *conn;
    removeUsedBytes(nc);
    // Sub-function 0 asks for the size, other values fetch the data. A size of 1300 bytes goes out
    // with a block count of 1811 / 512 = 3.
    if (cmd[NetCdb::kSubFunction] == 0) {
        int size = nc.rw.getNextNdbSize();
        if (size < 0) {
            size = 0;
        }
        dataTrans->addDataDword((uint32_t)size);
        dataTrans->addDataByte((uint8_t)((size + kBlockSize - 1) / kBlockSize));
        dataTrans->padDataToMul16();
    } else {
        int n = nc.rw.getNdb(dataBuffer);
        if (n > 0) {
            dataTrans->addDataBfr(dataBuffer, n, true);
        }
    }
    dataTrans->setStatus(NET_OK);
}

void NetAdapter::conGetBlock()
{
    NetConnection* conn = connectionOfCommand();
    if (!conn) {
        return;
    }
    NetConnection& nc = *conn;
    removeUsedBytes(nc);
    int size = Utils::getWord(cmd + NetCdb::kCount);
    // All or nothing: when fewer bytes than asked for are waiting, none of them are removed, so
    // the ST can repeat the command later.
    if (nc.rw.getCount() < size) {
        dataTrans->setStatus(NET_E_NO_DATA);
        return;
    }
    int got = nc.rw.peekBlock(dataBuffer, size);
    if (got < size) {
        dataTrans->setStatus(NET_E_NO_DATA);   // never hand over fewer bytes than were asked for
        return;
    }
    // Unlike in conGetCharBuffer the bytes are taken out at once, so the ST must not report them
    // as used afterwards.
    nc.rw.removeBlock(size);
    dataTrans->addDataBfr(dataBuffer, size, true);
    dataTrans->setStatus(NET_OK);
}

void NetAdapter::conGetString()
{
    NetConnection* conn = connectionOfCommand();
    if (!conn) {
        return;
    }
    NetConnection& nc = *conn;
    removeUsedBytes(nc);
    int stBufferSize = Utils::getWord(cmd + NetCdb::kCount);
    uint8_t delimiter = cmd[NetCdb::kDelimiter];

    int waiting = nc.rw.getCount();
    if (waiting > (int)kBufferSize) {
        waiting = (int)kBufferSize;   // a string longer than the buffer can never fit the ST anyway
    }
    int got = nc.rw.peekBlock(dataBuffer, waiting);
    int index = -1;
    for (int i = 0; i < got; i++) {
        if (dataBuffer[i] == delimiter) {
            index = i;
            break;
        }
    }
    // Without a delimiter the string is not complete yet: the answer is NET_E_NO_DATA although
    // bytes may be waiting, and they stay in the reader.
    if (index < 0) {
        dataTrans->setStatus(NET_E_NO_DATA);
        return;
    }
    // The closing zero takes the delimiter's place, so the string needs index + 1 bytes: "abc" and
    // its delimiter give index 3, which fits a buffer of 4 but not of 3. A string that is too long
    // stays in the reader.
    if (index >= stBufferSize) {
        dataTrans->setStatus(NET_E_STRING_TOO_LONG);
        return;
    }
    dataBuffer[index] = 0;
    dataTrans->addDataBfr(dataBuffer, index + 1, true);
    nc.rw.removeBlock(index + 1);
    dataTrans->setStatus(NET_OK);
}

//------------------------------------------------------------------------------
// ICMP

void NetAdapter::icmpSend()
{
    int function = cmd[NetCdb::kFunction];
    if (function != NET_CMD_ICMP_SEND_EVEN && function != NET_CMD_ICMP_SEND_ODD) {
        Debug::out(LOG_DEBUG, "NetAdapter::icmpSend() called for unknown cmd[5]=%02x", function);
        dataTrans->setStatus(NET_E_BAD_HANDLE);
        return;
    }
    uint32_t dest = Utils::getDword(cmd + NetCdb::kIcmpDest);
    // One byte packs both: the upper five bits are the type, the lower three the code. 0x40 is
    // type 8, code 0, an echo request; types above 31 and codes above 7 can't be expressed.
    int type = cmd[NetCdb::kIcmpTypeCode] >> 3;
    int code = cmd[NetCdb::kIcmpTypeCode] & 0x07;
    uint16_t length = Utils::getWord(cmd + NetCdb::kIcmpLength);
    // The odd form starts one byte in, so its data phase carries one byte more.
    uint32_t skip = function == NET_CMD_ICMP_SEND_ODD ? 1 : 0;
    if (length + skip > 0 && !dataTrans->recvData(dataBuffer, length + skip)) {
        dataTrans->setStatus(NET_E_BAD_HANDLE);
        return;
    }
    dataTrans->setStatus(icmpWrapper.send(dest, type, code, length, dataBuffer + skip));
}

void NetAdapter::icmpGetDgrams()
{
    icmpWrapper.receiveAll();
    if (icmpWrapper.getNonEmptyIndex() < 0) {
        Debug::out(LOG_DEBUG, "NetAdapter::icmpGetDgrams -- no data, quit");
        dataTrans->setStatus(NET_E_NO_DATA);
        return;
    }
    int n = icmpWrapper.calcHowManyDatagramsFitIntoBuffer(cmd[NetCdb::kIcmpSectors] * (int)kBlockSize);
    // Each datagram goes out as a length word and its bytes, then is cleared so that the next
    // getNonEmptyIndex moves on to another. The zero word after the loop marks the end of the
    // list, and stands alone when no datagram fits the room the ST offers.
    for (int i = 0; i < n; i++) {
        int index = icmpWrapper.getNonEmptyIndex();
        if (index < 0) {
            break;
        }
        IcmpDgram& d = icmpWrapper.dgram[index];
        dataTrans->addDataWord(d.length);
        dataTrans->addDataBfr(d.data, d.length, false);
        d.clear();
    }
    dataTrans->addDataWord(0);
    dataTrans->padDataToMul16();
    dataTrans->setStatus(NET_OK);
}

//------------------------------------------------------------------------------
// Name resolution

void NetAdapter::resolveStart()
{
    if (!dataTrans->recvData(dataBuffer, kBlockSize)) {
        dataTrans->setStatus(NET_E_BAD_HANDLE);
        return;
    }
    dataBuffer[kBlockSize - 1] = 0;   // the ST's name always ends inside the block
    const char* name = (const char*)dataBuffer;
    bool usable = false;
    // One letter or digit is enough to accept the name; an empty name or pure punctuation is
    // refused before a lookup is requested.
    for (const char* p = name; *p && !usable; p++) {
        usable = isalnum((unsigned char)*p) != 0;
    }
    if (!usable) {
        dataTrans->setStatus(NET_E_BAD_NAME);
        return;
    }
    int index = addRequest(resolveSlots, name);
    // The slot index goes out as the status and serves as the handle for resolveGetResp, which the
    // ST repeats while the lookup is pending.
    dataTrans->setStatus((uint8_t)index);
}

void NetAdapter::resolveGetResp()
{
    int index = cmd[NetCdb::kHandle];
    if (!resolveIndexIsValid(index)) {
        dataTrans->setStatus(NET_E_BAD_HANDLE);
        return;
    }
    if (!resolveCheckAndProcess(resolveSlots, index)) {
        dataTrans->setStatus(NET_E_LOOKUP_PENDING);
        return;
    }
    ResolveRequest& r = resolveSlots.slot[index];
    uint32_t start = dataTrans->getCount();
    // The name field is 256 bytes with at most 255 of text, so at least one byte of padding
    // follows it. The count is at offset 256 and the addresses start at 258, four bytes each: two
    // of them end at 266, and the answer is filled up to 272.
    dataTrans->addDataBfr(r.canonName, (int)strnlen(r.canonName, 255), false);
    dataTrans->padDataToCount(start + 256);
    dataTrans->addDataByte((uint8_t)r.count);
    dataTrans->addDataByte(0);
    std::string ips;
    for (int i = 0; i < r.count; i++) {
        dataTrans->addDataBfr(r.data[i], 4, false);
        char one[20];
        snprintf(one, sizeof(one), "%d.%d.%d.%d ", r.data[i][0], r.data[i][1], r.data[i][2], r.data[i][3]);
        ips += one;
    }
    dataTrans->padDataToMul16();
    Debug::out(LOG_DEBUG, "NetAdapter::resolveGetResp handle=%d -- returned %d IPs : %s", index, r.count, ips.c_str());
    // r refers into this slot, so clearing comes after its last use. The result is handed out
    // once: the ST has to keep what it got.
    resolveClear(resolveSlots, index);
    dataTrans->setStatus(NET_OK);
}
