// Key latency of the IKBD thread with the line modelled at its real rate: a
// pseudo-terminal stands in for the UART and its far end takes at most 1920
// bytes per second (19200 baud), so what the thread writes faster waits. The
// virtual mouse moves at 1000 Hz (REL_X, REL_Y and SYN every millisecond, as a
// gaming mouse reports) while the virtual keyboard presses and releases a key;
// beside it, the same keys with the mouse still. Counted too: every key must
// arrive, and the motion that reaches the ST must add up to the motion sent.
#include <benchmark/benchmark.h>

#include <algorithm>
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
#include <random>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/CommandLineFlags.h"
#include "core/Flavour.h"
#include "core/PathRoot.h"
#include "ikbd/InputDevice.h"
#include "ikbd/IkbdThread.h"
#include "platform/Hardware.h"

namespace {

using Clock = std::chrono::steady_clock;

const double kLineBytesPerSecond = 1920.0;
const uint16_t kKeyA = 30;

void onSigint(int) {}

class PacedIkbdRig {
public:
    PacedIkbdRig()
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
        ok = mouseFd >= 0 && keyboardFd >= 0 && inputDevices[INPUTDEV_VIRTUAL_MOUSE].fd != -1 &&
             inputDevices[INPUTDEV_VIRTUAL_KEYBOARD].fd != -1;
        reader = std::thread([this] { readLine(); });
    }

    ~PacedIkbdRig()
    {
        stopMouse();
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

    void startMouse(int hz)
    {
        mouse = std::thread([this, hz] { moveMouse(hz); });
    }

    void stopMouse()
    {
        stopMoving = true;
        if (mouse.joinable()) {
            mouse.join();
        }
    }

    // Sends one key event and waits until its byte has crossed the line: seconds, or -1.
    double keyLatency(uint16_t code, int32_t value, int timeoutSeconds)
    {
        std::unique_lock<std::mutex> lock(mtx);
        uint64_t seenBefore = value ? presses : releases;
        Clock::time_point t0 = Clock::now();
        if (!writeEvent(keyboardFd, EVT_KEY, code, value)) {
            return -1;
        }
        bool got = cv.wait_for(lock, std::chrono::seconds(timeoutSeconds),
                               [&] { return (value ? presses : releases) > seenBefore; });
        return got ? std::chrono::duration<double>(lastKeyTime - t0).count() : -1;
    }

    // After the mouse stopped: waits until the motion on the line adds up to the motion sent.
    bool waitForMotion(int timeoutSeconds)
    {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, std::chrono::seconds(timeoutSeconds),
                           [&] { return lineDx == sentDx.load() && lineDy == sentDy.load(); });
    }

    int64_t motionDifference()
    {
        std::lock_guard<std::mutex> lock(mtx);
        return std::llabs(lineDx - sentDx.load()) + std::llabs(lineDy - sentDy.load());
    }

    uint64_t keysSeen()
    {
        std::lock_guard<std::mutex> lock(mtx);
        return presses + releases;
    }

    double lineBytesPerSecond() const
    {
        double secs = std::chrono::duration<double>(Clock::now() - started).count();
        return secs > 0 ? (double)lineBytes.load() / secs : 0;
    }

    bool ok = false;
    std::atomic<uint64_t> mouseEvents{0};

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

    // Circles of a few counts per report, so the pointer stays on the screen.
    void moveMouse(int hz)
    {
        auto period = std::chrono::microseconds(1000000 / hz);
        Clock::time_point next = Clock::now();
        for (uint64_t i = 0; !stopMoving; i++) {
            int32_t dx = ((i / 250) % 2) ? -3 : 3;
            int32_t dy = ((i / 170) % 2) ? -2 : 2;
            writeEvent(mouseFd, EVT_REL, CODE_REL_X, dx);
            writeEvent(mouseFd, EVT_REL, CODE_REL_Y, dy);
            writeEvent(mouseFd, EVT_SYN, 0, 0);
            sentDx += dx;
            sentDy += dy;
            mouseEvents++;
            next += period;
            std::this_thread::sleep_until(next);
        }
    }

    // The far end of the line: takes bytes no faster than the line carries them.
    // Mouse packets are F8..FB plus two bytes; anything else is a key byte.
    void readLine()
    {
        started = Clock::now();
        uint64_t taken = 0;
        int packetPos = 0;
        int8_t packet[2] = {0, 0};
        uint8_t bfr[256];
        while (!stopReader) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            double secs = std::chrono::duration<double>(Clock::now() - started).count();
            uint64_t allowed = (uint64_t)(secs * kLineBytesPerSecond);
            if (allowed <= taken) {
                continue;
            }
            size_t want = std::min<uint64_t>(allowed - taken, sizeof(bfr));
            ssize_t n = read(master, bfr, want);
            // A line that ran out of bytes was idle: it does not save up for later.
            taken = n < (ssize_t)want ? allowed : taken + (uint64_t)n;
            if (n <= 0) {
                continue;
            }
            lineBytes += (uint64_t)n;
            std::lock_guard<std::mutex> lock(mtx);
            for (ssize_t i = 0; i < n; i++) {
                if (packetPos > 0) {
                    packet[2 - packetPos] = (int8_t)bfr[i];
                    if (--packetPos == 0) {
                        lineDx += packet[0];
                        lineDy += packet[1];
                    }
                } else if (bfr[i] >= 0xF8 && bfr[i] <= 0xFB) {
                    packetPos = 2;
                } else {
                    lastKeyTime = Clock::now();
                    (bfr[i] & 0x80) ? releases++ : presses++;
                }
            }
            cv.notify_all();
        }
    }

    std::string root;
    int master = -1;
    int mouseFd = -1;
    int keyboardFd = -1;
    pthread_t ikbdThread {};
    bool threadRunning = false;
    std::thread reader;
    std::thread mouse;
    std::atomic<bool> stopReader{false};
    std::atomic<bool> stopMoving{false};
    std::atomic<int64_t> sentDx{0}, sentDy{0};
    std::atomic<uint64_t> lineBytes{0};
    Clock::time_point started;
    std::mutex mtx;
    std::condition_variable cv;
    Clock::time_point lastKeyTime;   // under mtx
    uint64_t presses = 0;            // under mtx
    uint64_t releases = 0;           // under mtx
    int64_t lineDx = 0, lineDy = 0;  // under mtx
};

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Argument: mouse reports per second (0: the mouse stays still).
void BM_IkbdKeyLatencyOnPacedLine(benchmark::State& state)
{
    PacedIkbdRig rig;
    if (!rig.ok) {
        state.SkipWithError("could not set up the pseudo-terminal and the virtual devices");
        return;
    }
    int hz = (int)state.range(0);
    if (hz > 0) {
        rig.startMouse(hz);
        std::this_thread::sleep_for(std::chrono::seconds(2));   // let the line fall behind first
    }
    std::mt19937 rnd(12345);
    std::vector<double> latencies;
    uint64_t sent = 0;
    for (auto _ : state) {
        double pair = 0;
        for (int32_t value : {1, 0}) {
            double t = rig.keyLatency(kKeyA, value, 60);
            sent++;
            if (t < 0) {
                state.SkipWithError("a key press or release did not arrive");
                return;
            }
            latencies.push_back(t);
            pair += t;
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + rnd() % 40));
        }
        state.SetIterationTime(pair);
    }
    double bps = rig.lineBytesPerSecond();
    uint64_t moves = rig.mouseEvents.load();
    rig.stopMouse();
    bool motionArrived = rig.waitForMotion(60);

    state.counters["key_median_ms"] = median(latencies) * 1e3;
    state.counters["key_max_ms"] = *std::max_element(latencies.begin(), latencies.end()) * 1e3;
    state.counters["keys_lost"] = (double)(sent - rig.keysSeen());
    state.counters["motion_lost"] = motionArrived ? 0 : (double)rig.motionDifference();
    state.counters["mouse_reports"] = (double)moves;
    state.counters["line_bytes_per_s"] = bps;
}

BENCHMARK(BM_IkbdKeyLatencyOnPacedLine)->Arg(0)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
