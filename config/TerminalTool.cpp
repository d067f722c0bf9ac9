/*
 * Runs a key and screen loop between a terminal and a pair of FIFOs. The loop waits for a key or
 * the refresh time, decodes the waiting bytes into one key code, sends it with a command through
 * sendCmd and prints the answer up to its first zero byte. F8 switches between two views by
 * changing which command is sent; F10, a signal or the end of input ends the loop. Terminal
 * settings saved before the loop are restored after it, so code added in between must not return
 * early.
 */
#include "config/TerminalTool.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "config/ConfigDefs.h"
#include "config/ConfigFifo.h"
#include "config/ConfigKeyCode.h"
#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/HostSystem.h"
#include "core/PathRoot.h"
#include "core/Utils.h"

namespace {
// Longest time without an exchange; it also bounds the wait for a key.
const uint32_t kRefreshMs = 1000;
const char kClearScreen[] = "\033[37m\033[40m\033[2J\033[H";

// Terminal bytes after ESC -> key.
struct EscapeKey {
    const char* sequence;   // the bytes after ESC
    uint8_t key;
};
// Matched as whole strings, so the order does not matter; getKeyFromTerminal collects at most four
// bytes after ESC, which limits the length of an entry.
const EscapeKey kEscapeKeys[] = {
    {"[A", KEY_UP},    {"[B", KEY_DOWN},   {"[C", KEY_RIGHT},  {"[D", KEY_LEFT},   {"[Z", KEY_SHIFT_TAB},
    {"[1~", KEY_HOME}, {"[2~", KEY_INSERT}, {"[3~", KEY_DELETE}, {"[4~", KEY_END},
    {"OP", KEY_F1},    {"OQ", KEY_F2},     {"OR", KEY_F3},     {"OS", KEY_F4},
    {"[15~", KEY_F5},  {"[17~", KEY_F6},   {"[18~", KEY_F7},   {"[19~", KEY_F8},
    {"[20~", KEY_F9},  {"[21~", KEY_F10},
};

// 0 stands for an unknown sequence, which the main loop ignores.
uint8_t lookUpEscape(const std::string& seq)
{
    for (const EscapeKey& e : kEscapeKeys) {
        if (seq == e.sequence) {
            return e.key;
        }
    }
    return 0;
}

bool sameTerminal(int a, int b)
{
    // Device and inode together identify the terminal; a failed fstat counts as different.
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void onQuitSignal(int)
{
    // Only sets a flag, because little else is allowed inside a signal handler; the loop tests it
    // on each pass.
    quitRequested = 1;
}

// While the tool runs, the signals that would end it only end its loop. No
// SA_RESTART: the wait for a key returns at once.
class QuitSignals {
public:
    QuitSignals()
    {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = onQuitSignal;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < kCount; i++) {
            // The previous action is kept so the destructor can put it back.
            sigaction(kSignals[i], &action, &saved[i]);
        }
    }
    ~QuitSignals()
    {
        for (size_t i = 0; i < kCount; i++) {
            sigaction(kSignals[i], &saved[i], nullptr);
        }
    }
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

private:
    static constexpr size_t kCount = 3;
    const int kSignals[kCount] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction saved[kCount];
};

void writeUpToZero(const uint8_t* text, int len)
{
    // The length bounds the search, so an answer without a zero byte is printed whole.
    int n = 0;
    while (n < len && text[n] != 0) {
        n++;
    }
    if (n > 0) {
        fwrite(text, 1, (size_t)n, stdout);
        fflush(stdout);
    }
}
}

// Gives 0 both when nothing is pending and when the read fails; checking pending first keeps read
// from blocking on an empty terminal.
uint8_t readCharIfAvailable(int& pending, int fd)
{
    if (pending <= 0) {
        return 0;
    }
    uint8_t c = 0;
    ssize_t n = read(fd, &c, 1);
    pending--;
    return n == 1 ? c : 0;
}

uint8_t getKeyFromTerminal(int pending, int fd)
{
    uint8_t c = readCharIfAvailable(pending, fd);
    switch (c) {
    case 9: return KEY_TAB;
    case 10: return KEY_ENTER;
    case 127: return KEY_BACKSP;
    case 27: break;
    default: return c;
    }
    if (pending <= 0) {
        return KEY_ESC;
    }
    // F5 comes as ESC [ 1 5 ~: the digit after [ asks for a third byte and the digit 5 for a
    // fourth, giving "[15~". Insert, ESC [ 2 ~, stops after three.
    std::string seq;
    seq += (char)readCharIfAvailable(pending, fd);
    seq += (char)readCharIfAvailable(pending, fd);
    if (seq[0] == '[' && seq[1] >= '0' && seq[1] <= '9') {
        char third = (char)readCharIfAvailable(pending, fd);
        seq += third;
        if (third >= '0' && third <= '9') {
            seq += (char)readCharIfAvailable(pending, fd);
        }
    }
    uint8_t key = lookUpEscape(seq);
    if (pending > 0) {
        return 0;   // the rest is decoded on the next pass
    }
    return key;
}

void qv_conf_mainLoop()
{
    std::vector<uint8_t> data(ConfigFifo::kTerminalBufferSize);
    std::vector<uint8_t> work(ConfigFifo::kTerminalBufferSize);

    // O_RDWR lets the open of a FIFO return on Linux without waiting for the other side.
    int fdOut = open(PathRoot::apply(ConfigFifo::kTermRequest).c_str(), O_RDWR | O_CLOEXEC);
    if (fdOut < 0) {
        printf("qv_conf_mainLoop -- open() failed: %s\n", strerror(errno));
        return;
    }
    int fdIn = open(PathRoot::apply(ConfigFifo::kTermReply).c_str(), O_RDWR | O_CLOEXEC);
    if (fdIn < 0) {
        printf("qv_conf_mainLoop -- open() failed: %s\n", strerror(errno));
        close(fdOut);
        return;
    }

    int len = 0;
    sendCmd(CFG_CMD_SET_RESOLUTION, 2, fdOut, fdIn, data.data(), work.data(), len);

    // Keys are read one by one and never echoed: the screen shows what they did,
    // and a password stays hidden. Usually both ends are one terminal, whose
    // settings are changed once, so the output side cannot switch echo back on.
    struct termios oldIn, oldOut, t;
    bool haveIn = tcgetattr(STDIN_FILENO, &oldIn) == 0;
    bool haveOut = !sameTerminal(STDIN_FILENO, STDOUT_FILENO) && tcgetattr(STDOUT_FILENO, &oldOut) == 0;
    if (haveOut) {
        t = oldOut;
        t.c_lflag &= ~(tcflag_t)ICANON;
        tcsetattr(STDOUT_FILENO, TCSANOW, &t);
    }
    if (haveIn) {
        t = oldIn;
        t.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
    // Ctrl+C, a closed terminal or a kill end the loop, so the settings are put back.
    QuitSignals quitSignals;

    bool consoleMode = false;
    uint32_t lastSend = 0;
    while (!quitRequested) {
        uint32_t now = Utils::getCurrentMs();
        // Signed, so an overdue refresh turns negative and becomes no wait; with the last exchange
        // at 5000 and now at 5300 it waits 700 ms.
        int32_t waitMs = (int32_t)(lastSend + kRefreshMs - now);
        if (waitMs < 0) {
            waitMs = 0;
        }
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(STDIN_FILENO, &readSet);
        struct timeval tv;
        tv.tv_sec = waitMs / 1000;
        tv.tv_usec = (waitMs % 1000) * 1000;
        int res = select(STDIN_FILENO + 1, &readSet, nullptr, nullptr, &tv);
        if (res < 0 && errno != EINTR) {
            Debug::out(LOG_ERROR, "qv_conf_mainLoop - select() %s", strerror(errno));
        }

        int pending = 0;
        if (res > 0 && FD_ISSET(STDIN_FILENO, &readSet) && ioctl(STDIN_FILENO, FIONREAD, &pending) == 0 &&
            pending > 0) {
            uint8_t key = getKeyFromTerminal(pending, STDIN_FILENO);
            if (key == KEY_F10) {
                break;
            }
            // F8 is handled here and not sent; the new view is drawn by the next key or refresh.
            if (key == KEY_F8) {
                fputs(kClearScreen, stdout);
                fflush(stdout);
                consoleMode = !consoleMode;
            } else if (key != 0) {
                uint8_t cmd = consoleMode ? CFG_CMD_LINUXCONSOLE_GETSTREAM : CFG_CMD_KEYDOWN;
                if (sendCmd(cmd, key, fdOut, fdIn, data.data(), work.data(), len)) {
                    writeUpToZero(data.data(), len);
                }
                // Set even when sendCmd failed, so the next refresh still waits a full period.
                lastSend = Utils::getCurrentMs();
            }
        } else if (res > 0 && FD_ISSET(STDIN_FILENO, &readSet) && pending == 0) {
            // Readable with nothing to read: standard input has ended.
            break;
        }

        if ((uint32_t)(Utils::getCurrentMs() - lastSend) >= kRefreshMs && !quitRequested) {
            uint8_t cmd = consoleMode ? CFG_CMD_LINUXCONSOLE_GETSTREAM : CFG_CMD_REFRESH;
            if (sendCmd(cmd, 0, fdOut, fdIn, data.data(), work.data(), len)) {
                writeUpToZero(data.data(), len);
            }
            lastSend = Utils::getCurrentMs();
        }
    }

    // quitSignals lives until the return, so a signal arriving here cannot end the process before
    // the settings are back.
    if (haveOut) {
        tcsetattr(STDOUT_FILENO, TCSANOW, &oldOut);
    }
    if (haveIn) {
        tcsetattr(STDIN_FILENO, TCSANOW, &oldIn);
    }
    close(fdOut);
    close(fdIn);
    HostSystem::get().shell("reset");
}
