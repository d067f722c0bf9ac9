/*
 * Finds a process's listening ports by joining two views from /proc: the socket inodes behind its
 * open descriptors, and the TCP table of its network namespace, which lists other processes'
 * sockets too. A row counts only when its inode is among the process's own. The waiting function
 * repeats this lookup until exactly one port turns up or the time is over.
 */
#include "tests/support/ListeningPort.h"

#include <arpa/inet.h>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core/Utils.h"

namespace {

std::set<unsigned long> socketInodes(pid_t pid)
{
    std::set<unsigned long> inodes;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) {
        return inodes;
    }
    while (struct dirent* e = readdir(d)) {
        char target[64] = {0};
        // readlink() adds no terminator; the byte held back from the zeroed buffer provides it.
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        unsigned long inode = 0;
        if (n > 0 && sscanf(target, "socket:[%lu]", &inode) == 1) {
            inodes.insert(inode);
        }
    }
    closedir(d);
    return inodes;
}

}  // namespace

std::vector<int> loopbackListeningPorts(pid_t pid)
{
    std::vector<int> ports;
    std::set<unsigned long> inodes = socketInodes(pid);
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(table, line);   // column heads
    while (std::getline(table, line)) {
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        std::istringstream in(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        unsigned address = 0, port = 0;
        // The address is the raw network-order word printed as a number.
        if (state != "0A" || sscanf(local.c_str(), "%X:%X", &address, &port) != 2 ||
            address != htonl(INADDR_LOOPBACK) || !inodes.count(inode)) {
            continue;
        }
        ports.push_back((int)port);
    }
    return ports;
}

int waitForLoopbackListeningPort(pid_t pid, int timeoutMs)
{
    uint32_t deadline = Utils::getEndTime((uint32_t)timeoutMs);
    do {
        std::vector<int> ports = loopbackListeningPorts(pid);
        // Several ports count like none, since nothing here tells which is meant.
        if (ports.size() == 1) {
            return ports[0];
        }
        Utils::sleepMs(20);
    } while (!Utils::isPast(deadline));
    return 0;
}
