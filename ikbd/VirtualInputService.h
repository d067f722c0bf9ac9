#pragma once

// Owns one FIFO under /tmp/vdev that carries Linux input events to the IKBD
// thread, which opens it as its virtual keyboard or mouse.
class VirtualInputService {
public:
    VirtualInputService(const char* fifoPath, const char* name);
    virtual ~VirtualInputService();
    VirtualInputService(const VirtualInputService&) = delete;
    VirtualInputService& operator=(const VirtualInputService&) = delete;

    void start();
    void stop();

protected:
    void openFifo();
    void closeFifo();

    int fd = -1;
    bool started = false;
    const char* fifoPath;   // absolute, placed under the path root when used
    const char* name;       // for the log
};
