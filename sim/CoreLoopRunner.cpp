/*
 * Runs the core loop on a thread of its own: start launches it and can wait for both chips'
 * firmware flags, and stop sets quitRequested and joins. After a wait that timed out the loop is
 * still running until stop or the destructor ends it.
 */
#include "sim/CoreLoopRunner.h"

#include <chrono>

#include "core/CCoreThread.h"
#include "core/CommandLineFlags.h"
#include "core/Gpio.h"
#include "core/Utils.h"

CoreLoopRunner::CoreLoopRunner()
{
    quitRequested = 0;
    gpioOpen = gpio_open();
    coreThread = new CCoreThread(nullptr, nullptr, nullptr);
}

CoreLoopRunner::~CoreLoopRunner()
{
    // The running loop uses coreThread, so it is joined before the delete.
    stop();
    delete coreThread;
    if (gpioOpen) {
        gpio_close();
    }
    quitRequested = 0;
}

bool CoreLoopRunner::start(bool waitForChips, unsigned timeoutMs)
{
    if (thread.joinable()) {
        return true;
    }
    // Cleared before the launch, so that flags left by an earlier run cannot end the wait below.
    flags.gotRuvoFwVersion = false;
    flags.gotTilkaFwVersion = false;
    exited = false;
    thread = std::thread([this] {
        coreThread->run();
        exited = true;
    });
    if (!waitForChips) {
        return true;
    }
    uint32_t deadline = Utils::getEndTime(timeoutMs);
    while (!(flags.gotRuvoFwVersion && flags.gotTilkaFwVersion)) {
        if (Utils::isPast(deadline) || exited) {
            return false;
        }
        Utils::sleepMs(2);
    }
    return true;
}

bool CoreLoopRunner::waitForExit(unsigned timeoutMs)
{
    uint32_t deadline = Utils::getEndTime(timeoutMs);
    while (!exited) {
        if (Utils::isPast(deadline)) {
            return false;
        }
        Utils::sleepMs(5);
    }
    return true;
}

void CoreLoopRunner::stop()
{
    if (!thread.joinable()) {
        return;
    }
    quitRequested = 1;
    thread.join();
    quitRequested = 0;
}
