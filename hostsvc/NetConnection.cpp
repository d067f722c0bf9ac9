#include "hostsvc/NetConnection.h"

#include <cstring>
#include <unistd.h>

void NetConnection::initVars()
{
    type = NET_CONN_ACTIVE;
    fd = -1;
    listenFd = -1;
    memset(&remoteAddress, 0, sizeof(remoteAddress));
    localPort = 0;
    protocol = 0;
    bytesToRead = 0;
    status = TCLOSED;
}

void NetConnection::closeIt()
{
    if (fd != -1) {
        close(fd);
    }
    if (listenFd != -1) {
        close(listenFd);
    }
    // The descriptor number is free for anyone now: the wrapper must not read it any more.
    rw.init(0, 0, 0);
    initVars();
}
