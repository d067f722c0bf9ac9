// The shell console behind CFG_CMD_LINUXCONSOLE_GETSTREAM: one key per command
// goes to the shell child's pseudo-terminal, and what the shell printed since the
// last command comes back without the ANSI sequences a VT52 screen cannot show.

#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

#include "config/ConfigKeyCode.h"
#include "config/ConfigStream.h"
#include "core/CommandLineFlags.h"
#include "core/Debug.h"

namespace {
const char kEsc = 0x1B;
// Last byte of a full reply: more output is waiting in the shell.
const uint8_t kMoreOutputMarker = 0xDA;
// The two zero bytes that end every reply with output.
const int kReplyEndBytes = 2;

struct KeySequence {
    uint8_t key;
    const char* bytes;   // written after ESC unless empty
    bool escFirst;
};
// Key code -> what a VT100/xterm keyboard sends. The function-key numbers skip 16.
const KeySequence kKeySequences[] = {
    {KEY_UP, "[A", true},      {KEY_DOWN, "[B", true},     {KEY_LEFT, "[D", true},    {KEY_RIGHT, "[C", true},
    {KEY_ENTER, "\n", false},  {KEY_ESC, "", true},        {KEY_DELETE, "[3~", true}, {KEY_BACKSP, "\x7f", false},
    {KEY_TAB, "\t", false},    {KEY_INSERT, "[2~", true},  {KEY_HOME, "[1~", true},   {KEY_NONE_147, "", false},
    {KEY_GO_HOME_148, "", false},
    {KEY_F1, "[11~", true},    {KEY_F2, "[12~", true},     {KEY_F3, "[13~", true},    {KEY_F4, "[14~", true},
    {KEY_F5, "[15~", true},    {KEY_F6, "[17~", true},     {KEY_F7, "[18~", true},    {KEY_F8, "[19~", true},
    {KEY_F9, "[20~", true},    {KEY_F10, "[21~", true},
};

uint8_t at(const char* data, int len, int pos)
{
    return pos < len ? (uint8_t)data[pos] : 0;
}

// Offset k (from..to) of the first 'm' after p, or -1.
int findM(const char* data, int len, int p, int from, int to)
{
    for (int k = from; k <= to; k++) {
        if (at(data, len, p + k) == 'm') {
            return k;
        }
    }
    return -1;
}
}   // namespace

void ConfigStream::keyToVt100(uint8_t key, char* out, int& outLen)
{
    outLen = 0;
    for (const KeySequence& s : kKeySequences) {
        if (s.key != key) {
            continue;
        }
        if (s.escFirst) {
            out[outLen++] = kEsc;
        }
        for (const char* b = s.bytes; *b; b++) {
            out[outLen++] = *b;
        }
        return;
    }
    out[outLen++] = (char)key;
}

// The output never gets ahead of the read position (no sequence is replaced by a
// longer one), so the filter works in place without a scratch copy.
int ConfigStream::filterAnsiEscapes(char* data, int len)
{
    int out = 0;
    int p = 0;
    while (p < len) {
        if ((uint8_t)data[p] != (uint8_t)kEsc || at(data, len, p + 1) != '[') {
            data[out++] = data[p++];
            continue;
        }
        int skip = 2;
        uint8_t d2 = at(data, len, p + 2);
        uint8_t d3 = at(data, len, p + 3);
        if (d3 == 'm') {
            skip = 4;
        } else if (at(data, len, p + 4) == 'm') {
            skip = 5;
        } else if (at(data, len, p + 5) == 'm') {
            skip = 6;
        } else if (d2 == 'K') {
            data[out++] = kEsc;
            data[out++] = 'K';
            skip = 3;
        } else if (d3 == 'K') {
            // Erase in line: to the end, from the line start, the whole line.
            // Another parameter character leaves nothing behind.
            const char erase = d2 == '0' ? 'K' : (d2 == '1' ? 'o' : (d2 == '2' ? 'l' : 0));
            if (erase) {
                data[out++] = kEsc;
                data[out++] = erase;
            }
            skip = 4;
        } else {
            char colour[6];
            for (int k = 0; k < 5; k++) {
                colour[k] = (char)at(data, len, p + 2 + k);
            }
            colour[5] = 0;
            if (strcmp(colour, "38;5;") == 0 || strcmp(colour, "48;5;") == 0) {
                int i = findM(data, len, p, 7, 13);
                skip = i >= 0 ? i + 1 : 2;
            } else {
                int j = findM(data, len, p, 2, 9);
                skip = j >= 0 ? j + 1 : 2;
            }
        }
        p += skip;
    }
    return out;
}

void ConfigStream::linuxConsole_KeyDown(uint8_t key)
{
    int fd = linuxConsole_fdMaster.load();
    if (fd <= 0) {
        return;
    }
    char bytes[8];
    int count = 0;
    keyToVt100(key, bytes, count);
    if (count == 0) {
        return;
    }
    if (write(fd, bytes, (size_t)count) < 0) {
        Debug::out(LOG_ERROR, "ConfigStream::linuxConsole_KeyDown: write(linuxConsole_fdMaster=%d) failed: %s", fd,
                   strerror(errno));
    }
}

int ConfigStream::linuxConsole_getStream(char* buffer, int maxLen)
{
    if (!buffer || maxLen <= kReplyEndBytes + 1) {
        return 0;
    }
    memset(buffer, 0, (size_t)maxLen);
    int fd = linuxConsole_fdMaster.load();
    if (fd <= 0) {
        return 0;
    }
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) < 0 || waiting <= 0) {
        return kReplyEndBytes;
    }
    const int room = maxLen - 3;
    bool more = waiting > room;
    int toRead = more ? room : waiting;
    if (more) {
        buffer[maxLen - 1] = (char)kMoreOutputMarker;
    }
    ssize_t got = read(fd, buffer, (size_t)toRead);
    int filtered = 0;
    if (got > 0) {
        filtered = filterAnsiEscapes(buffer, (int)got);
        memset(buffer + filtered, 0, (size_t)(got - filtered));
    }
    return more ? maxLen : filtered + kReplyEndBytes;
}
