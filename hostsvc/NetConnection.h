#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "hostsvc/ReadWrapper.h"

enum NetConnectionType { NET_CONN_PASSIVE = 0, NET_CONN_ACTIVE = 1 };
enum NetConnectionStatus { TCLOSED = 0, TLISTEN = 1, TSYN_SENT = 2, TESTABLISH = 4 };

// One connection slot of the network adapter.
struct NetConnection {
    int type = NET_CONN_ACTIVE;
    int fd = -1;         // the socket data flows on
    int listenFd = -1;   // the listening socket of a passive slot
    struct sockaddr_in remoteAddress = {};
    uint16_t localPort = 0;
    int protocol = 0;
    uint16_t bufferSize = 0;
    ReadWrapper rw;
    int bytesToRead = 0;
    int status = TCLOSED;

    void initVars();
    void closeIt();
    bool isClosed() const { return fd == -1 && listenFd == -1; }
};
