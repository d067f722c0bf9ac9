// The IKBD thread on a pseudo-terminal under a flood of mouse motion from the
// virtual mouse, with key presses from the virtual keyboard: the bytes per
// second it sustains and the time from a key event to its byte on the line.
// The real line carries 1920 bytes/s; every press and release must arrive.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "core/CommandLineFlags.h"
#include "core/Flavour.h"
#include "core/PathRoot.h"
#include "ikbd/InputDevice.h"
#include "ikbd/IkbdThread.h"
#include "platform/Hardware.h"

namespace {

using Clock = std::chrono::steady_clock;

void onSigint(int) {}

class IkbdFloodRig {
public:
    IkbdFloodRig()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvbench.XXXXXX").string();
        if (!mkdtemp(&tmpl[0])) {
            return;
        }
        root = tmpl;
        setenv("QV_ROOT", root.c_str(), 1);
        PathRoot::reload();
        for (const char* d : {"/qv", "/dev/input", "/tmp/vdev", "/var/log"}) {
            std::filesystem::create_directories(root + d);
        }

        int slave = -1;
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            return;
        }
        struct termios tio {};
        tcgetattr(slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
        close(slave);
        fcntl(master, F_SETFL, O_NONBLOCK);
        if (symlink(name, (root + flavour::ikbdSerialDevice).c_str()) != 0) {
            return;
        }

        mouseFd = makeFifo("/tmp/vdev/mouse");
        keyboardFd = makeFifo("/tmp/vdev/kbd");

        struct sigaction sa {};
        sa.sa_handler = onSigint;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        hw::init();
        quitRequested = 0;
        if (pthread_create(&ikbdThread, nullptr, ikbdThreadCode, nullptr) != 0) {
            return;
        }
        threadRunning = true;
        for (int i = 0; i < 500 && (inputDevices[INPUTDEV_VIRTUAL_MOUSE].fd == -1 ||
                                    inputDevices[INPUTDEV_VIRTUAL_KEYBOARD].fd == -1);
             i++) {
            usleep(10000);
        }
        ok = mouseFd >= 0 && keyboardFd >= 0 && inputDevices[INPUTDEV_VIRTUAL_KEYBOARD].fd != -1;
    }

    ~IkbdFloodRig()
    {
        stopFlood();
        if (threadRunning) {
            quitRequested = 1;
            pthread_kill(ikbdThread, SIGINT);
            pthread_join(ikbdThread, nullptr);
            quitRequested = 0;
        }
        stopReader = true;
        if (reader.joinable()) {
            reader.join();
        }
        for (int fd : {mouseFd, keyboardFd, master}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        if (!root.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
            unsetenv("QV_ROOT");
            PathRoot::reload();
        }
    }

    void startFlood()
    {
        started = Clock::now();
        reader = std::thread([this] { readLine(); });
        flood = std::thread([this] { floodMouse(); });
    }

    void stopFlood()
    {
        stopFlooding = true;
        if (flood.joinable()) {
            flood.join();
        }
    }

    // Sends one key event and waits for its byte; the time it took, or -1.
    double keyRoundTrip(uint16_t code, int32_t value)
    {
        std::unique_lock<std::mutex> lock(mtx);
        uint64_t seenBefore = value ? presses : releases;
        Clock::time_point t0 = Clock::now();
        if (!writeEvent(keyboardFd, EVT_KEY, code, value)) {
            return -1;
        }
        bool got = cv.wait_for(lock, std::chrono::seconds(5), [&] { return (value ? presses : releases) > seenBefore; });
        if (!got) {
            return -1;
        }
        return std::chrono::duration<double>(lastKeyTime - t0).count();
    }

    uint64_t keysSeen()
    {
        std::lock_guard<std::mutex> lock(mtx);
        return presses + releases;
    }

    double bytesPerSecond() const
    {
        double secs = std::chrono::duration<double>(Clock::now() - started).count();
        return secs > 0 ? (double)lineBytes.load() / secs : 0;
    }

    bool ok = false;
    std::atomic<uint64_t> lineBytes{0};
    uint64_t presses = 0;    // under mtx
    uint64_t releases = 0;   // under mtx

private:
    int makeFifo(const char* path)
    {
        std::string p = root + path;
        if (mkfifo(p.c_str(), 0666) != 0) {
            return -1;
        }
        return open(p.c_str(), O_RDWR | O_NONBLOCK);
    }

    static bool writeEvent(int fd, uint16_t type, uint16_t code, int32_t value)
    {
        InputEventRecord ev {0, 0, type, code, value};
        for (int tries = 0; tries < 5000; tries++) {
            if (write(fd, &ev, sizeof(ev)) == (ssize_t)sizeof(ev)) {
                return true;
            }
            struct pollfd pfd {fd, POLLOUT, 0};
            poll(&pfd, 1, 1);
        }
        return false;
    }

    void floodMouse()
    {
        int32_t step = 1;
        while (!stopFlooding) {
            writeEvent(mouseFd, EVT_REL, CODE_REL_X, step);
            step = -step;   // stays on the screen
        }
    }

    // Mouse packets are F8..FB plus two bytes; anything else is a key byte.
    void readLine()
    {
        int skip = 0;
        uint8_t bfr[4096];
        while (!stopReader) {
            struct pollfd pfd {master, POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0) {
                continue;
            }
            ssize_t n = read(master, bfr, sizeof(bfr));
            if (n <= 0) {
                continue;
            }
            lineBytes += (uint64_t)n;
            for (ssize_t i = 0; i < n; i++) {
                if (skip > 0) {
                    skip--;
                } else if (bfr[i] >= 0xF8 && bfr[i] <= 0xFB) {
                    skip = 2;
                } else {
                    std::lock_guard<std::mutex> lock(mtx);
                    lastKeyTime = Clock::now();
                    if (bfr[i] & 0x80) {
                        releases++;
                    } else {
                        presses++;
                    }
                    cv.notify_all();
                }
            }
        }
    }

    std::string root;
    int master = -1;
    int mouseFd = -1;
    int keyboardFd = -1;
    pthread_t ikbdThread {};
    bool threadRunning = false;
    std::thread reader;
    std::thread flood;
    std::atomic<bool> stopReader{false};
    std::atomic<bool> stopFlooding{false};
    Clock::time_point started;
    std::mutex mtx;
    std::condition_variable cv;
    Clock::time_point lastKeyTime;
};

void BM_IkbdKeyLatencyUnderMouseFlood(benchmark::State& state)
{
    IkbdFloodRig rig;
    if (!rig.ok) {
        state.SkipWithError("could not set up the pseudo-terminal and the virtual devices");
        return;
    }
    rig.startFlood();

    uint64_t sent = 0;
    double worst = 0;
    for (auto _ : state) {
        double press = rig.keyRoundTrip(30, 1);
        double release = rig.keyRoundTrip(30, 0);
        sent += 2;
        if (press < 0 || release < 0) {
            state.SkipWithError("a key press or release was lost");
            break;
        }
        worst = std::max(worst, std::max(press, release));
        state.SetIterationTime(press);
    }
    double bps = rig.bytesPerSecond();
    rig.stopFlood();

    state.counters["line_bytes_per_s"] = bps;
    state.counters["times_real_line"] = bps / 1920.0;
    state.counters["worst_key_latency_us"] = worst * 1e6;
    state.counters["keys_lost"] = (double)(sent - rig.keysSeen());
}

BENCHMARK(BM_IkbdKeyLatencyUnderMouseFlood)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace
