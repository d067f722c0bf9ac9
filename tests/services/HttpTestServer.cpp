/*
 * Serves canned HTTP answers over loopback from one background thread. Its loop accepts a client,
 * reads the request to the end, records it, looks up the answer by target, sends it and closes the
 * connection. A mutex guards the answers and the records, which tests touch from their own thread,
 * while the stop flag and the count of slow bytes are atomic.
 */
#include "tests/services/HttpTestServer.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/Utils.h"

HttpTestServer::HttpTestServer()
{
    listenFd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname() then reads back for url(). If
    // bind() or listen() fails, the port stays 0.
    addr.sin_port = 0;
    if (bind(listenFd, (struct sockaddr*)&addr, sizeof(addr)) == 0 && listen(listenFd, 8) == 0) {
        socklen_t len = sizeof(addr);
        getsockname(listenFd, (struct sockaddr*)&addr, &len);
        listenPort = ntohs(addr.sin_port);
    }
    thread = std::thread([this] { serve(); });
}

HttpTestServer::~HttpTestServer()
{
    // An idle loop sees the flag after at most one 50 ms poll. The socket is closed only after the
    // join, since the thread polls it until then.
    stopping = true;
    thread.join();
    close(listenFd);
}

std::string HttpTestServer::url(const std::string& target) const
{
    return "http://127.0.0.1:" + std::to_string(listenPort) + target;
}

void HttpTestServer::setAnswer(const std::string& target, int status, const std::string& body)
{
    std::lock_guard<std::mutex> lock(mtx);
    answers[target] = {status, body};
}

void HttpTestServer::setSlow(const std::string& target)
{
    std::lock_guard<std::mutex> lock(mtx);
    slowTarget = target;
}

std::vector<HttpTestServer::Request> HttpTestServer::requests() const
{
    std::lock_guard<std::mutex> lock(mtx);
    return seen;
}

bool HttpTestServer::waitForRequests(size_t count, int timeoutMs) const
{
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (requests().size() >= count) {
            return true;
        }
        Utils::sleepMs(10);
    }
    return false;
}

void HttpTestServer::serve()
{
    while (!stopping) {
        struct pollfd p = {listenFd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        int fd = accept(listenFd, nullptr, nullptr);
        if (fd >= 0) {
            handle(fd);
            close(fd);
        }
    }
}

void HttpTestServer::handle(int fd)
{
    std::string in;
    char buf[4096];
    size_t headerEnd = std::string::npos;
    size_t contentLength = 0;
    while (true) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) {
            return;
        }
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            return;
        }
        in.append(buf, (size_t)n);
        if (headerEnd == std::string::npos && (headerEnd = in.find("\r\n\r\n")) != std::string::npos) {
            std::string headers = in.substr(0, headerEnd);
            for (char& c : headers) {
                c = (char)tolower((unsigned char)c);
            }
            size_t cl = headers.find("content-length:");
            if (cl != std::string::npos) {
                // 15 is the length of "content-length:", and stoul() skips the blank after it.
                // Without this header the length stays 0 and the request ends at the empty line.
                contentLength = std::stoul(headers.substr(cl + 15));
            }
        }
        if (headerEnd != std::string::npos && in.size() >= headerEnd + 4 + contentLength) {
            break;
        }
    }

    Request req;
    size_t sp1 = in.find(' ');
    size_t sp2 = in.find(' ', sp1 + 1);
    req.method = in.substr(0, sp1);
    // For "GET /a.st HTTP/1.1" the blanks are at 3 and 9, so the target is the 5 characters from
    // index 4.
    req.target = in.substr(sp1 + 1, sp2 - sp1 - 1);
    req.body = in.substr(headerEnd + 4, contentLength);
    int status = 404;
    std::string body = "not found";
    bool slow = false;
    {
        // Held for the record and the lookup only: a slow answer can last for a whole test, and
        // setAnswer() or requests() would block meanwhile.
        std::lock_guard<std::mutex> lock(mtx);
        seen.push_back(req);
        auto it = answers.find(req.target);
        if (it != answers.end()) {
            status = it->second.first;
            body = it->second.second;
        }
        slow = req.target == slowTarget;
    }

    auto sendAll = [fd](const std::string& data) {
        // MSG_NOSIGNAL turns a client that has left into a failed send; the default SIGPIPE would
        // end the test program.
        return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == (ssize_t)data.size();
    };
    if (slow) {
        sendAll("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\nConnection: close\r\n\r\n");
        std::string chunk(1024, 'x');
        // Ends when the client leaves or the destructor sets the stop flag; without the second
        // condition the destructor's join could hang.
        while (!stopping && sendAll(chunk)) {
            slowSent += chunk.size();
            Utils::sleepMs(10);
        }
        return;
    }
    sendAll("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body);
}
