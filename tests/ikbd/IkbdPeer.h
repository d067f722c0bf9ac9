#pragma once
#include <cstdint>
#include <pthread.h>
#include <string>
#include <vector>

#include "ikbd/InputDevice.h"
#include "tests/support/TempRoot.h"

using Bytes = std::vector<uint8_t>;

// Plays the device chip on the other end of the IKBD UART: a pseudo-terminal
// whose slave stands in for the serial device, with the ST's bytes sent after
// 0xAA and its own keyboard's after 0xBB. Also writes input events into the
// virtual device FIFOs the thread reads.
class IkbdPeer {
public:
    explicit IkbdPeer(TempRoot& root);
    ~IkbdPeer();

    void start();   // runs ikbdThreadCode
    void stop();

    void raw(const Bytes& bytes);
    void fromSt(const Bytes& bytes);
    void fromKeyboard(const Bytes& bytes);

    // Reads exactly count bytes (fails the test on timeout).
    Bytes read(size_t count, int timeoutMs = 5000);
    Bytes tryRead(size_t count, int timeoutMs);   // what came, no expectation
    // Reads what comes up to a marker key sent through the ST's keyboard: all
    // output of earlier input arrives first.
    Bytes drain();
    // The exact bytes, then nothing more.
    void expect(const Bytes& expected);

    // Virtual device FIFOs, opened by the thread from /tmp/vdev.
    void openVirtualDevices();
    void waitForSlot(int slot, bool open);
    void event(int slot, uint16_t type, uint16_t code, int32_t value);
    void closeWriter(int slot);
    // Waits until the thread has taken every record out of the slot's FIFO.
    void waitFifoDrained(int slot);
    // Waits until the thread has handled a command from the ST (after drain(),
    // which leaves a keyboard byte as the last thing seen).
    void waitStCommandHandled();

    // Hangs the line up; a new line replaces it with reconnect().
    void hangUp();
    void reconnect();

    double threadCpuMs() const;

    int master = -1;
    pthread_t thread {};
    bool running = false;

private:
    TempRoot& root;
    int writerFd[INPUTDEV_COUNT];
    // Keeps a hung-up line's number taken, so another test process cannot get it
    // while this thread still tries the old path.
    int heldSlave = -1;
    void openPty();
};
