#pragma once
#include <cstdint>

#include "core/AcsiModule.h"
#include "core/ISettingsUser.h"
#include "hostsvc/IcmpWrapper.h"
#include "hostsvc/NetConnection.h"
#include "hostsvc/Resolver.h"

class AcsiDataTrans;

// Function codes of module 4 (CDB byte 4).
enum NetCommand : uint8_t {
    NET_CMD_IDENTIFY = 0x00,
    NET_CMD_TCP_OPEN = 0x10,
    NET_CMD_TCP_CLOSE = 0x11,
    NET_CMD_TCP_SEND = 0x12,
    NET_CMD_TCP_WAIT_STATE = 0x13,
    NET_CMD_TCP_ACK_WAIT = 0x14,
    NET_CMD_TCP_INFO = 0x15,
    NET_CMD_UDP_OPEN = 0x20,
    NET_CMD_UDP_CLOSE = 0x21,
    NET_CMD_UDP_SEND = 0x22,
    NET_CMD_ICMP_SEND_EVEN = 0x30,
    NET_CMD_ICMP_SEND_ODD = 0x31,
    NET_CMD_ICMP_HANDLER = 0x32,
    NET_CMD_ICMP_DISCARD = 0x33,
    NET_CMD_ICMP_GET_DGRAMS = 0x34,
    NET_CMD_CNKICK = 0x40,
    NET_CMD_CNBYTE_COUNT = 0x41,
    NET_CMD_CNGET_CHAR = 0x42,
    NET_CMD_CNGET_NDB = 0x43,
    NET_CMD_CNGET_BLOCK = 0x44,
    NET_CMD_CNGETINFO = 0x45,
    NET_CMD_CNGETS = 0x46,
    NET_CMD_CN_UPDATE_INFO = 0x47,
    NET_CMD_RESOLVE = 0x50,
    NET_CMD_ON_PORT = 0x51,
    NET_CMD_OFF_PORT = 0x52,
    NET_CMD_QUERY_PORT = 0x53,
    NET_CMD_CNTRL_PORT = 0x54,
    NET_CMD_RESOLVE_GET_RESPONSE = 0x55,
};

// Status bytes of module 4.
enum NetStatus : uint8_t {
    NET_OK = 0x00,
    NET_HANDLE_BASE = 0x50,
    NET_E_LOOKUP_PENDING = 0xDF,
    NET_E_ICMP_SOCKET = 0xE0,
    NET_E_INVALID_FUNCTION = 0xE0,   // EINVFN, as the translated drive answers
    NET_E_STRING_TOO_LONG = 0xE1,
    NET_E_BAD_HANDLE = 0xE2,
    NET_E_ICMP_SEND = 0xEE,
    NET_E_BAD_NAME = 0xEF,
    NET_E_NO_CONNECTION = 0xF3,
    NET_E_CLOSED = 0xF7,
    NET_E_WRITE = 0xFC,
    NET_E_REMOTE_CLOSED = 0xFD,
    NET_E_NO_DATA = 0xFE,
    NET_E_WOULD_BLOCK = 0xFF,
};

// Command offsets in the CDB (opcode at 0).
namespace NetCdb {
const int kFunction = 4;
const int kHandle = 5;
const int kCount = 6;        // word: send count, block size, string buffer size
const int kSubFunction = 6;  // get data block: 0 size, else data
const int kOddFlag = 8;
const int kDelimiter = 8;
const int kOddByte = 9;
const int kUsedBytes = 9;
const int kIcmpDest = 5;
const int kIcmpTypeCode = 9;
const int kIcmpLength = 10;
const int kIcmpSectors = 5;
}

// The 512-byte block of an open command.
namespace NetOpenBlock {
const int kRemoteHost = 0;
const int kRemotePort = 4;
const int kBufferSize = 8;
const int kLocalPort = 14;
}

// ACSI module 4: TCP, UDP, ICMP echo and name lookups for ST programs.
class NetAdapter : public IAcsiModule, public ISettingsUser {
public:
    static constexpr int kConnections = 32;
    static constexpr uint32_t kBufferSize = 1048576;
    static constexpr int kMaxCharsPerCall = 250;

    NetAdapter();
    ~NetAdapter() override;
    NetAdapter(const NetAdapter&) = delete;
    NetAdapter& operator=(const NetAdapter&) = delete;

    void setAcsiDataTrans(AcsiDataTrans* dt) { dataTrans = dt; }
    void reloadSettings(int type) override;
    void loadSettings();
    void processCommand(uint8_t* command) override;

    int findEmptyConnectionSlot() const;
    void closeAllConnections();

    const NetConnection& connection(int slot) const { return cons[slot]; }
    IcmpWrapper& icmp() { return icmpWrapper; }

private:
    struct CommandEntry {
        uint8_t code;
        const char* name;
        void (NetAdapter::*handler)();
    };
    static const CommandEntry commands[];

    void identify();
    void conOpen();
    void conOpen_listen(int slot, uint32_t localPortWanted, int protocol, uint16_t bufferSize);
    void conOpen_connect(int slot, const struct sockaddr_in& remote, uint32_t localPortWanted, int protocol,
                         uint16_t bufferSize);
    void conClose();
    void conSend();
    void conUpdateInfo();
    void conGetCharBuffer();
    void conGetNdb();
    void conGetBlock();
    void conGetString();
    void icmpSend();
    void icmpGetDgrams();
    void resolveStart();
    void resolveGetResp();

    void updateCons_passive(NetConnection& nc);
    void updateCons_active(NetConnection& nc);
    void closeIfRemoteClosed(NetConnection& nc);
    static void setKeepAlive(int fd);
    static uint16_t getLocalPort(int fd);
    // Slot index of the handle at cmd[offset], or -1 when it is no handle of ours.
    int handleToSlot(int handle) const;
    // The connection the command's handle byte names; answers NET_E_BAD_HANDLE and null when none.
    NetConnection* connectionOfCommand();
    void removeUsedBytes(NetConnection& nc);

    AcsiDataTrans* dataTrans = nullptr;
    uint8_t* cmd = nullptr;
    NetConnection cons[kConnections];
    IcmpWrapper icmpWrapper;
    ResolveSlots resolveSlots;
    uint8_t* dataBuffer;
};
