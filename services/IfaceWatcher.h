#pragma once
#include <cstdint>
#include <map>
#include <string>

// Follows the kernel's routing messages (links and addresses) and tells the
// periodic thread when an interface gained an IPv4 address.
class IfaceWatcher {
public:
    // Opens and binds the netlink route socket.
    IfaceWatcher();
    // Adopts a descriptor that delivers netlink datagrams (tests feed one end of a socket pair).
    explicit IfaceWatcher(int adoptedFd);
    ~IfaceWatcher();
    IfaceWatcher(const IfaceWatcher&) = delete;
    IfaceWatcher& operator=(const IfaceWatcher&) = delete;

    int getFd() const { return fd; }
    // Reads one datagram; *newIpv4Address (may be null) is set when an IPv4 address was added.
    void processMsg(bool* newIpv4Address);

    // Netlink multicast groups: links, IPv4 addresses, IPv6 addresses.
    static const uint32_t kGroups = 0x111;
    static const int kMaxDatagram = 4096;

private:
    void onLinkMessage(const uint8_t* msg, uint32_t len, bool deleted);
    bool onAddressMessage(const uint8_t* msg, uint32_t len, bool deleted);

    int fd = -1;
    std::map<int, uint32_t> ifFlags;
    std::map<int, std::string> ifNames;
};
