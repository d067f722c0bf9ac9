/*
 * Reads routing datagrams from the kernel one at a time, walks the netlink messages packed in each
 * and keeps two maps, interface index to flags and index to name, in step with the link messages.
 * Address messages are decoded and logged, and an added IPv4 address raises the caller's flag.
 * Headers are picked apart at fixed byte offsets, and lengths are checked against the bytes left
 * before the walk moves on. The maps only feed the debug line that goes with a new address, so the
 * flag is raised even for an interface no link message has announced.
 */
#include "services/IfaceWatcher.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/Debug.h"

namespace {

const char* const kPrefix = "IfaceWatcher::";

// Netlink layout: 16-byte message header {u32 len, u16 type, u16 flags, u32 seq, u32 pid},
// then a 16-byte link header or an 8-byte address header, then 4-byte aligned attributes
// {u16 len, u16 type, payload}.
constexpr uint32_t kMsgHeader = 16;
constexpr uint32_t kLinkHeader = 16;
constexpr uint32_t kAddrHeader = 8;
constexpr uint32_t kAttrHeader = 4;

constexpr uint16_t kMsgDone = 3;
constexpr uint16_t kNewLink = 16, kDelLink = 17, kNewAddr = 20, kDelAddr = 21;
constexpr uint16_t kIflaIfname = 3;
constexpr uint16_t kIfaAddress = 1, kIfaLocal = 2, kIfaLabel = 3, kIfaBroadcast = 4, kIfaAnycast = 5;

// Rounds up to a multiple of 4, the spacing of messages and attributes: 5 gives 8, and 8 stays 8.
uint32_t align4(uint32_t n)
{
    return (n + 3u) & ~3u;
}

// Copies the bytes out, because a field inside the buffer need not lie on an address suited to its
// type. The value is taken in host byte order, as netlink sends it.
uint16_t u16At(const uint8_t* p)
{
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

uint32_t u32At(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Attribute payloads are not NUL-terminated by contract.
std::string textOf(const uint8_t* p, uint32_t len)
{
    return std::string((const char*)p, strnlen((const char*)p, len));
}

// Calls fn(type, payload, payloadLen) for each well-formed attribute.
template <typename Fn>
void forEachAttribute(const uint8_t* p, uint32_t len, Fn fn)
{
    while (len >= kAttrHeader) {
        uint16_t attrLen = u16At(p);
        uint16_t type = u16At(p + 2);
        // attrLen counts its own 4-byte header. A smaller value would make the payload length wrap
        // below zero and a larger one would run past the message, so the rest of the list is given
        // up.
        if (attrLen < kAttrHeader || attrLen > len) {
            return;
        }
        fn(type, p + kAttrHeader, (uint32_t)attrLen - kAttrHeader);
        // attrLen leaves out the padding: a 9-byte attribute is stepped over as 12. The last one
        // may lack its padding, and comparing before subtracting keeps the unsigned len from
        // wrapping.
        uint32_t step = align4(attrLen);
        if (step >= len) {
            return;
        }
        p += step;
        len -= step;
    }
}

}  // namespace

IfaceWatcher::IfaceWatcher()
{
    fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        Debug::out(LOG_ERROR, "%s%s: socket : %s", kPrefix, "IfaceWatcher", strerror(errno));
        fd = -1;
        return;
    }
    struct sockaddr_nl addr;
    memset(&addr, 0, sizeof(addr));
    addr.nl_family = AF_NETLINK;
    // Binding with this mask joins the groups, so no further call is needed to receive their
    // messages.
    addr.nl_groups = kGroups;
    addr.nl_pid = 0;
    if (bind(fd, (struct sockaddr*)&addr, sizeof(addr)) < 0) {
        Debug::out(LOG_ERROR, "%s%s: bind: %s", kPrefix, "IfaceWatcher", strerror(errno));
        // fd goes back to -1 after the close, which tells the destructor that there is nothing
        // left to close.
        close(fd);
        fd = -1;
    }
}

// The object owns the descriptor from here on and closes it in the destructor.
IfaceWatcher::IfaceWatcher(int adoptedFd) : fd(adoptedFd) {}

IfaceWatcher::~IfaceWatcher()
{
    if (fd >= 0) {
        close(fd);
    }
}

// Waits in recvmsg when no datagram is there, unless the descriptor is non-blocking. The flag is
// raised here but not cleared, so the caller has to set it to false beforehand.
void IfaceWatcher::processMsg(bool* newIpv4Address)
{
    uint8_t buffer[kMaxDatagram];
    struct sockaddr_storage from;
    struct iovec iov = {buffer, sizeof(buffer)};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t got = recvmsg(fd, &msg, 0);
    if (got < 0) {
        Debug::out(LOG_ERROR, "%s%s: recvmsg: %s", kPrefix, "processMsg", strerror(errno));
        return;
    }
    // Only the kernel speaks for the interfaces; a datagram from another process is dropped.
    if (msg.msg_namelen >= sizeof(struct sockaddr_nl) && from.ss_family == AF_NETLINK) {
        // Port id 0 marks the kernel as the sender. A datagram from a Unix socket pair carries no
        // netlink address, so the check does not apply to it.
        const struct sockaddr_nl* nl = (const struct sockaddr_nl*)&from;
        if (nl->nl_pid != 0) {
            Debug::out(LOG_ERROR, "%s%s: message not from the kernel (pid %u), ignored", kPrefix, "processMsg",
                       (unsigned)nl->nl_pid);
            return;
        }
    }

    const uint8_t* p = buffer;
    uint32_t left = (uint32_t)got;
    while (left >= kMsgHeader) {
        uint32_t len = u32At(p);
        uint16_t type = u16At(p + 4);
        // A message that passes has its full 16-byte header and lies wholly inside the datagram.
        // Both handlers rely on this when they subtract header sizes from len.
        if (len < kMsgHeader || len > left) {
            break;
        }
        if (type == kMsgDone) {
            break;
        }
        switch (type) {
        case kNewLink:
        case kDelLink:
            onLinkMessage(p, len, type == kDelLink);
            break;
        case kNewAddr:
        case kDelAddr: {
            bool ipv4 = onAddressMessage(p, len, type == kDelAddr);
            if (ipv4 && type == kNewAddr && newIpv4Address) {
                // A true result means the address header was long enough, so the index 4 bytes
                // into it can be read again here.
                int index = (int)u32At(p + kMsgHeader + 4);
                // Looked up with find, since operator[] would add an entry for an interface not
                // seen so far.
                auto name = ifNames.find(index);
                auto fl = ifFlags.find(index);
                Debug::out(LOG_DEBUG, "%s%s flags for %s are 0x%08x", kPrefix, "processMsg",
                           name == ifNames.end() ? "" : name->second.c_str(),
                           fl == ifFlags.end() ? 0u : (unsigned)fl->second);
                *newIpv4Address = true;
            }
            break;
        }
        default:
            Debug::out(LOG_ERROR, "%s%s unknown MSG type %d", kPrefix, "processMsg", (int)type);
            break;
        }
        // The next message starts on a 4-byte boundary: after one of 45 bytes it is found at
        // offset 48.
        uint32_t step = align4(len);
        if (step >= left) {
            break;
        }
        p += step;
        left -= step;
    }
}

void IfaceWatcher::onLinkMessage(const uint8_t* msg, uint32_t len, bool deleted)
{
    if (len < kMsgHeader + kLinkHeader) {
        return;   // too short to hold the link header
    }
    // Link header: u8 family, u8 pad, u16 device type, s32 index, u32 flags, u32 change mask.
    const uint8_t* link = msg + kMsgHeader;
    uint16_t devType = u16At(link + 2);
    int index = (int)u32At(link + 4);
    uint32_t flags = u32At(link + 8);
    Debug::out(LOG_DEBUG, "%s%s %s type=%hu index=%d flags=0x%08x", kPrefix, "processMsg",
               deleted ? "RTM_DELLINK" : "RTM_NEWLINK", devType, index, (unsigned)flags);
    // Both maps forget a removed interface together; an address message for that index is then
    // logged with an empty name and flags 0.
    if (deleted) {
        ifFlags.erase(index);
        ifNames.erase(index);
    } else {
        ifFlags[index] = flags;
    }
    forEachAttribute(link + kLinkHeader, len - kMsgHeader - kLinkHeader,
                     [&](uint16_t type, const uint8_t* payload, uint32_t payloadLen) {
                         if (type != kIflaIfname) {
                             return;
                         }
                         std::string name = textOf(payload, payloadLen);
                         Debug::out(LOG_DEBUG, "%s%s IFLA_IFNAME=%s", kPrefix, "processMsg", name.c_str());
                         // Storing the name of a removed link would bring back the entry erased
                         // above.
                         if (!deleted) {
                             ifNames[index] = name;
                         }
                     });
}

// Returns true if an IPv4 message held an interface address, whether it was added or removed;
// processMsg tells the two apart by the message type.
bool IfaceWatcher::onAddressMessage(const uint8_t* msg, uint32_t len, bool deleted)
{
    if (len < kMsgHeader + kAddrHeader) {
        return false;
    }
    // Address header: u8 family, u8 prefix length, u8 flags, u8 scope, u32 index.
    const uint8_t* addr = msg + kMsgHeader;
    uint8_t family = addr[0];
    int index = (int)u32At(addr + 4);
    Debug::out(LOG_DEBUG, "%s%s %s family=%hhu prefixlen=%hhu flags=0x%02x scope=%hhu index=%d", kPrefix,
               "processMsg", deleted ? "RTM_DELADDR" : "RTM_NEWADDR", family, addr[1], addr[2], addr[3], index);
    bool ipv4 = false;
    forEachAttribute(addr + kAddrHeader, len - kMsgHeader - kAddrHeader,
                     [&](uint16_t type, const uint8_t* payload, uint32_t payloadLen) {
                         switch (type) {
                         case kIfaAddress:
                         case kIfaLocal:
                         case kIfaBroadcast:
                         case kIfaAnycast: {
                             // The family decides how many bytes inet_ntop reads, 4 for IPv4 and
                             // 16 for IPv6, so the payload must hold at least that many.
                             size_t need = family == AF_INET ? 4 : (family == AF_INET6 ? 16 : 0);
                             if (need == 0 || payloadLen < need) {
                                 return;   // unknown family or cut address: nothing to print
                             }
                             char text[INET6_ADDRSTRLEN] = {0};
                             inet_ntop(family, payload, text, sizeof(text));
                             Debug::out(LOG_DEBUG, "%s%s type=%d %s", kPrefix, "processMsg", (int)type, text);
                             // Of the four address kinds only this one counts; a message with just
                             // a broadcast address or a label leaves the result false.
                             if (type == kIfaAddress && family == AF_INET) {
                                 ipv4 = true;
                             }
                             break;
                         }
                         case kIfaLabel: {
                             std::string label = textOf(payload, payloadLen);
                             Debug::out(LOG_DEBUG, "%s%s IFA_LABEL=%s", kPrefix, "processMsg", label.c_str());
                             break;
                         }
                         default:
                             break;
                         }
                     });
    return ipv4;
}
