#pragma once
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Lets scripts drive quorvane-sim from outside: a Unix stream socket at
// $QV_ROOT/tmp/qv_sim.sock, one request line in, one reply line out (several
// lines per connection are served in turn). See sim/README.md for the requests.
class ControlSocket {
public:
    static ControlSocket& get();
    ~ControlSocket() { stop(); }

    bool start(const std::string& path);
    void stop();
    const std::string& path() const { return socketPath; }

    // One request line (without the newline) to its reply line (without the newline).
    static std::string handleRequest(std::string_view line);

private:
    struct Client {
        int fd;
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    void acceptLoop();
    void serve(int fd, std::shared_ptr<std::atomic<bool>> done);
    void reapFinished();

    std::string socketPath;
    int listenFd = -1;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;
    std::mutex clientsMtx;
    std::list<Client> clients;
};
