#pragma once
#include <atomic>
#include <thread>

class CCoreThread;

// Runs a real CCoreThread's core loop on its own thread against the simulated
// chips, for tests. The constructor opens GPIO (which starts the simulator) and
// builds the core; plug modules into core() before start(). start() returns once
// both chips have had their first firmware exchange; stop() ends the loop and
// closes GPIO. Needs a path root (TempRoot) for the settings.
class CoreLoopRunner {
public:
    CoreLoopRunner();
    ~CoreLoopRunner();
    CoreLoopRunner(const CoreLoopRunner&) = delete;
    CoreLoopRunner& operator=(const CoreLoopRunner&) = delete;

    CCoreThread& core() { return *coreThread; }
    // waitForChips false: return at once (for tests of start-up behaviour).
    bool start(bool waitForChips = true, unsigned timeoutMs = 5000);
    void stop();
    bool running() const { return thread.joinable(); }
    // The loop ended by itself (quitRequested set from inside).
    bool waitForExit(unsigned timeoutMs);

private:
    CCoreThread* coreThread = nullptr;
    std::thread thread;
    bool gpioOpen = false;
    std::atomic<bool> exited{false};
};
