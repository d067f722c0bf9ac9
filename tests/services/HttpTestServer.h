#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A tiny HTTP/1.0-style server on 127.0.0.1 (ephemeral port) for the download
// tests: fixed answers per path, one slow endless answer, and a record of what
// clients asked for. One connection at a time, closed after each answer.
class HttpTestServer {
public:
    struct Request {
        std::string method;
        std::string target;   // path and query as sent
        std::string body;
    };

    HttpTestServer();
    ~HttpTestServer();

    int port() const { return listenPort; }
    std::string url(const std::string& target) const;

    void setAnswer(const std::string& target, int status, const std::string& body);
    // This target gets a huge Content-Length and a trickle of bytes until the client leaves.
    void setSlow(const std::string& target);

    std::vector<Request> requests() const;
    bool waitForRequests(size_t count, int timeoutMs) const;
    size_t slowBytesSent() const { return slowSent; }

private:
    void serve();
    void handle(int fd);

    int listenFd = -1;
    int listenPort = 0;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> slowSent{0};
    mutable std::mutex mtx;
    std::map<std::string, std::pair<int, std::string>> answers;
    std::string slowTarget;
    std::vector<Request> seen;
    std::thread thread;
};
