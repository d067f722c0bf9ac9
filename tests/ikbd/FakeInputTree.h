#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "tests/support/TempRoot.h"

// USB input devices as the kernel and udev lay them out, inside the temp root:
// /dev/input/<node> is a FIFO carrying event records, /dev/input/by-path/<name>
// links to ../<node>. The write end stays open, so the reader sees no hang-up
// until unplug().
class FakeInputTree {
public:
    explicit FakeInputTree(TempRoot& root);
    ~FakeInputTree();

    void makeByPathDir();
    // Creates the node (once) and the by-path link to it.
    void plug(const std::string& linkName, const std::string& node);
    // Closes the write end: the reader gets end of file.
    void unplug(const std::string& node);

    void event(const std::string& node, uint16_t type, uint16_t code, int32_t value);
    void joystick(const std::string& node, uint8_t type, uint8_t number, int16_t value);

    std::string nodePath(const std::string& node) const;

private:
    TempRoot& root;
    std::map<std::string, int> writers;
};

// Captures the front display line the IKBD thread writes.
namespace displayCapture {
void install();
void uninstall();
std::string line(int n);
// Waits until line n equals text; false on timeout.
bool waitFor(int n, const std::string& text);
}  // namespace displayCapture
