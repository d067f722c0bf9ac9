#pragma once
// Clients of the config stream for the screen and console tests: the terminal
// FIFO pair served the way the periodic thread serves it, a shell child on a
// pseudo-terminal as the console, and the screen rendered as text.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/ConfigFifo.h"
#include "config/ConfigStream.h"
#include "core/CommandLineFlags.h"
#include "core/SharedObjects.h"
#include "core/Utils.h"

namespace configclients {

// The stream up to the trailer's first zero byte.
inline std::string streamText(const std::vector<uint8_t>& data)
{
    std::string s(data.begin(), data.end());
    return s.substr(0, s.find('\0'));
}

// The 24 screen rows as the text dump renders them, trailing blanks cut. The
// heartbeat (row 1, column 39 + offset) turns with every stream and shows as '#'.
inline std::vector<std::string> screenRows(const std::string& stream, int gotoOffset = 0)
{
    char canvas[ConfigStream::kDumpCanvasSize];
    ConfigStream::renderStreamToText(stream.data(), (int)stream.size(), canvas, sizeof(canvas));
    std::vector<std::string> rows;
    std::istringstream in(canvas);
    for (std::string line; std::getline(in, line);) {
        if (rows.size() == 1 && line.size() > (size_t)(39 + gotoOffset)) {
            line[(size_t)(39 + gotoOffset)] = '#';
        }
        line.erase(line.find_last_not_of(' ') + 1);
        rows.push_back(line);
    }
    return rows;
}

// Serves the terminal FIFO pair on a thread of its own, one request at a time
// under mtxConfigStreams: three request bytes become {0, 'Q', 'V', b0, b1, b2}.
class FifoServer {
public:
    explicit FifoServer(ConfigStream& s) : stream(s)
    {
        thread = std::thread([this] { loop(); });
    }
    ~FifoServer()
    {
        stop = true;
        thread.join();
    }

private:
    void loop()
    {
        int* fds = shared.fifoTerminal;
        while (!stop) {
            struct pollfd p = {fds[0], POLLIN, 0};
            int waiting = 0;
            if (poll(&p, 1, 20) <= 0 || ioctl(fds[0], FIONREAD, &waiting) < 0 || waiting < 3) {
                continue;
            }
            uint8_t req[3];
            if (read(fds[0], req, 3) != 3) {
                continue;
            }
            uint8_t cdb[6] = {0, 'Q', 'V', req[0], req[1], req[2]};
            pthread_mutex_lock(&shared.mtxConfigStreams);
            stream.handleConfigStream(cdb, fds[1]);
            pthread_mutex_unlock(&shared.mtxConfigStreams);
        }
    }

    ConfigStream& stream;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// The client end of the terminal pair: one request, its counted reply as sent.
class FifoClient {
public:
    FifoClient(const std::string& requestPath, const std::string& replyPath)
    {
        out = open(requestPath.c_str(), O_RDWR);
        in = open(replyPath.c_str(), O_RDWR);
    }
    ~FifoClient()
    {
        if (out >= 0) close(out);
        if (in >= 0) close(in);
    }
    bool ok() const { return out >= 0 && in >= 0; }

    bool send(uint8_t cmd, uint8_t param, std::vector<uint8_t>& reply) const
    {
        uint8_t req[3] = {1, cmd, param};
        if (write(out, req, 3) != 3) {
            return false;
        }
        uint16_t count = 0;
        if (!receiveStream(2, (uint8_t*)&count, in)) {
            return false;
        }
        reply.assign(count, 0);
        return count == 0 || receiveStream(count, reply.data(), in);
    }
    std::vector<uint8_t> send(uint8_t cmd, uint8_t param = 0) const
    {
        std::vector<uint8_t> r;
        EXPECT_TRUE(send(cmd, param, r)) << "no reply to " << (int)cmd;
        return r;
    }

private:
    int out = -1;
    int in = -1;
};

// A real /bin/sh on a fresh pseudo-terminal, published as the console. Raw mode
// passes every byte through unchanged and sends the shell's stderr (its prompts)
// to /dev/null, so the output is exactly what its commands print; cooked mode is
// the interactive shell a user gets, with echo and line editing.
class ShellOnPty {
public:
    explicit ShellOnPty(bool raw)
    {
        struct termios tio;
        memset(&tio, 0, sizeof(tio));
        int slave = -1;
        struct termios* mode = nullptr;
        if (raw) {
            cfmakeraw(&tio);
            mode = &tio;
        }
        if (openpty(&master, &slave, nullptr, mode, nullptr) != 0) {
            master = -1;
            return;
        }
        int devNull = open("/dev/null", O_WRONLY);
        // Only async-signal-safe calls between fork and exec: other threads may run.
        const char* env[] = {"TERM=vt52", "PS1=$ ", "PATH=/usr/bin:/bin", nullptr};
        pid = fork();
        if (pid == 0) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(raw ? devNull : slave, 2);
            close(slave);
            close(master);
            close(devNull);
            execle("/bin/sh", "sh", raw ? (char*)nullptr : "-i", (char*)nullptr, (char* const*)env);
            _exit(127);
        }
        close(slave);
        close(devNull);
        linuxConsole_fdMaster = master;
    }
    ~ShellOnPty()
    {
        end();
        if (master >= 0) close(master);
        linuxConsole_fdMaster = -1;
    }
    bool ok() const { return master >= 0 && pid > 0; }
    int fd() const { return master; }

    // Test-side input, beside the keys under test.
    bool writeLine(const std::string& line) const
    {
        std::string l = line + "\n";
        return write(master, l.data(), l.size()) == (ssize_t)l.size();
    }
    // Waits until at least count bytes of output are waiting (without reading them).
    bool waitForPending(int count, uint32_t timeoutMs = 5000) const
    {
        uint32_t deadline = Utils::getCurrentMs() + timeoutMs;
        for (;;) {
            int waiting = 0;
            if (ioctl(master, FIONREAD, &waiting) == 0 && waiting >= count) {
                return true;
            }
            if (Utils::isPast(deadline)) {
                return false;
            }
            usleep(5000);
        }
    }
    void end()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

private:
    int master = -1;
    pid_t pid = -1;
};

}   // namespace configclients
