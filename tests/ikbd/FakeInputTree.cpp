/*
 * Imitates input devices with FIFOs in a temporary root and captures display lines for the tests.
 * plug creates a node and its link, the event calls write raw records into the descriptor kept in
 * writers, and unplug closes it and leaves -1 there. The captured lines are guarded by a mutex,
 * since they are written from the thread under test and read by the test.
 */
#include "tests/ikbd/FakeInputTree.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Utils.h"
#include "ikbd/IkbdCoreLinks.h"
#include "ikbd/InputDevice.h"

FakeInputTree::FakeInputTree(TempRoot& r) : root(r)
{
    root.mkdirs("/dev/input");
}

FakeInputTree::~FakeInputTree()
{
    for (auto& w : writers) {
        if (w.second != -1) {
            close(w.second);
        }
    }
}

void FakeInputTree::makeByPathDir()
{
    root.mkdirs("/dev/input/by-path");
}

std::string FakeInputTree::nodePath(const std::string& node) const
{
    return root.at("/dev/input/" + node);
}

void FakeInputTree::plug(const std::string& linkName, const std::string& node)
{
    // A node that is still open only gets another link. After unplug the old FIFO is still on
    // disk, and mkfifo would fail on it, so it is removed first.
    if (writers.find(node) == writers.end() || writers[node] == -1) {
        std::string path = nodePath(node);
        unlink(path.c_str());
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << strerror(errno);
        // Opening for reading and writing works on Linux before a reader exists; a non-blocking
        // open for writing alone would fail.
        int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd, 0) << strerror(errno);
        writers[node] = fd;
    }
    makeByPathDir();
    std::string link = root.at("/dev/input/by-path/" + linkName);
    // The link comes last, so whoever sees it appear can already open the node.
    ASSERT_EQ(symlink(("../" + node).c_str(), link.c_str()), 0) << strerror(errno);
}

void FakeInputTree::unplug(const std::string& node)
{
    auto it = writers.find(node);
    ASSERT_TRUE(it != writers.end() && it->second != -1);
    close(it->second);
    it->second = -1;
}

void FakeInputTree::event(const std::string& node, uint16_t type, uint16_t code, int32_t value)
{
    InputEventRecord ev {0, 0, type, code, value};
    ASSERT_EQ(write(writers.at(node), &ev, sizeof(ev)), (ssize_t)sizeof(ev));
}

void FakeInputTree::joystick(const std::string& node, uint8_t type, uint8_t number, int16_t value)
{
    JoystickEventRecord ev {0, value, type, number};
    ASSERT_EQ(write(writers.at(node), &ev, sizeof(ev)), (ssize_t)sizeof(ev));
}

namespace displayCapture {
namespace {
std::mutex g_mutex;
std::string g_lines[13];

void sink(int n, const char* text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (n >= 0 && n < 13) {
        g_lines[n] = text;
    }
}
}  // namespace

void install()
{
    {
        // Old text is cleared before the sink is set, or a line from an earlier test could satisfy
        // waitFor.
        std::lock_guard<std::mutex> lock(g_mutex);
        for (std::string& l : g_lines) {
            l.clear();
        }
    }
    ikbdSetDisplayLineSink(sink);
}

void uninstall()
{
    ikbdSetDisplayLineSink(nullptr);
}

std::string line(int n)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines[n];
}

bool waitFor(int n, const std::string& text)
{
    uint32_t deadline = Utils::getEndTime(5000);
    while (line(n) != text && !Utils::isPast(deadline)) {
        Utils::sleepMs(5);
    }
    return line(n) == text;
}
}  // namespace displayCapture
