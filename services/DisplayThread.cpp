/*
 * Runs the front panel from one thread: it draws four-line status screens in turn, sounds the
 * beeper and watches the button. Other threads change text through display_setLine under
 * displayMutex, and ask for a screen or a sound by one byte in a pipe. The loop waits on both
 * pipes for up to 100 ms; a wait that ends without a byte is used for the button and the screen
 * rotation. display_init must come before any drawing. display_print bypasses the line table and
 * shows a centred message beside the logo.
 */
#include "services/DisplayThread.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/select.h>
#include <unistd.h>
#include <vector>

#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/FrontDisplayShown.h"
#include "core/Gpio.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "platform/Hardware.h"
#include "services/GfxText.h"
#include "services/Ssd1306.h"

namespace {
const uint32_t kRotationMs = 5000;
const uint32_t kShortHoldRotationMs = 1000;
const int kSelectTimeoutMs = 100;
const int kRecoveryLevelSeconds = 5;
const int kRecoveryMaxSeconds = 15;
const int kRecoveryBarColumn = 3;
const int kSeekOverflowClicks = 80;
const unsigned kClickHighMs = 1;
const unsigned kClickLowMs = 5;
const unsigned kBeepMs[] = {50, 150, 500};

const int kLogoSize = 32;
const int kMessageColumns = 16;
const int kMessageRows = 4;
const int kMessageAreaWidth = 96;

const int kScreens[DISPLAY_SCREEN_COUNT][DISPLAY_ROWS] = {
    {DISP_LINE_HDD_IDS, DISP_LINE_FLOPPY, DISP_LINE_IKBD, DISP_LINE_LAN},
    {DISP_LINE_HDD_TYPES, DISP_LINE_FLOPPY, DISP_LINE_IKBD, DISP_LINE_WLAN},
    {DISP_LINE_TRAN_SETT, DISP_LINE_CONF_SHAR, DISP_LINE_TRAN_DRIVES, DISP_LINE_DATETIME},
    {DISP_LINE_EMPTY, DISP_LINE_RECOVERY, DISP_LINE_RECOVERY_BAR, DISP_LINE_EMPTY},
};
// Indexed by the screen just drawn: 0, 1 and 2 follow each other in a ring, and the recovery
// screen leads back to 0.
const int kNextScreen[DISPLAY_SCREEN_COUNT] = {1, 2, 0, 0};

// The device logo: 32x32, 4 bytes a row, MSB leftmost.
const uint8_t kLogo[kLogoSize * kLogoSize / 8] = {
    0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00,
    0x3F, 0x80, 0x01, 0x80,
    0x3F, 0x80, 0x01, 0xC0,
    0x3F, 0x80, 0x71, 0xE0,
    0x3F, 0x80, 0x71, 0xF0,
    0x3F, 0x80, 0x71, 0xF8,
    0x3F, 0x80, 0x71, 0xFC,
    0x3F, 0x80, 0x71, 0xFC,
    0x3F, 0x80, 0x71, 0xFC,
    0x3F, 0x80, 0x01, 0xFC,
    0x3F, 0x80, 0x01, 0xFC,
    0x3F, 0xFF, 0xFF, 0xFC,
    0x3F, 0xFF, 0xFF, 0xFC,
    0x3F, 0xFF, 0xFF, 0xFC,
    0x3F, 0xFF, 0xFF, 0xFC,
    0x3C, 0x00, 0x00, 0x3C,
    0x3C, 0x00, 0x00, 0x3C,
    0x3C, 0x00, 0x00, 0x3C,
    0x3C, 0x7F, 0xFE, 0x3C,
    0x3C, 0x00, 0x00, 0x3C,
    0x3C, 0x00, 0x00, 0x3C,
    0x3C, 0x7F, 0xFE, 0x3C,
    0x3C, 0x00, 0x00, 0x3C,
    0x3C, 0x00, 0x00, 0x3C,
    0x3C, 0x7F, 0xFE, 0x3C,
    0x3C, 0x00, 0x00, 0x3C,
    0x3C, 0x00, 0x00, 0x3C,
    0x3F, 0xFF, 0xFF, 0xFC,
    0x3F, 0xFF, 0xFF, 0xFC,
    0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00,
};

DisplayLineTable lineTable;
std::mutex displayMutex;

// Read ends belong to the display thread; the write ends are shared. The mutex
// keeps a sender from writing into a descriptor that the ending thread closes.
std::mutex pipeMutex;
int displayScreenPipe[2] = {-1, -1};
int beeperPipe[2] = {-1, -1};

Ssd1306* oled = nullptr;
GfxText* gfx = nullptr;

FloppyConfig floppyConfig;
int lastRecoveryLevel = 0;

void sendToPipe(const int* fds, uint8_t byte)
{
    std::lock_guard<std::mutex> lock(pipeMutex);
    if (fds[1] < 0) {
        return;
    }
    // Non-blocking: a full pipe drops the request.
    ssize_t res = write(fds[1], &byte, 1);
    (void)res;
}

// On failure both ends become -1 and the loop goes on without this pipe. Non-blocking applies to
// both ends, so a read does not stall the display thread.
bool createPipe(int* fds)
{
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        Debug::out(LOG_ERROR, "displayThreadCode - failed to create a pipe: %s", strerror(errno));
        fds[0] = fds[1] = -1;
        return false;
    }
    return true;
}

// The caller holds pipeMutex. Setting -1 makes later senders drop their byte instead of writing to
// a closed or reused descriptor.
void closePipe(int* fds)
{
    for (int i = 0; i < 2; i++) {
        if (fds[i] >= 0) {
            close(fds[i]);
        }
        fds[i] = -1;
    }
}

bool readByte(int fd, uint8_t& byte)
{
    return read(fd, &byte, 1) == 1;
}

void beeperPulse(unsigned highMs, unsigned lowMs)
{
    hw::pinWrite(PIN_BEEPER, true);
    hw::delayMs(highMs);
    hw::pinWrite(PIN_BEEPER, false);
    if (lowMs) {
        hw::delayMs(lowMs);
    }
}

bool buttonPressed()
{
    return !hw::pinRead(PIN_BUTTON);   // active low
}
}  // namespace

char* display_getLine(int n)
{
    if (n < 0 || n >= DISPLAY_LINE_COUNT) {
        return nullptr;
    }
    return lineTable.lines[n];
}

void display_setLine(int n, const char* text)
{
    if (n < 0 || n >= DISPLAY_LINE_COUNT) {
        return;
    }
    std::lock_guard<std::mutex> lock(displayMutex);
    char* line = lineTable.lines[n];
    if (!text) {
        line[0] = 0;
        return;
    }
    // strncpy leaves a text of 21 characters or more without a terminator, so the next line sets
    // it.
    strncpy(line, text, DISPLAY_LINE_LENGTH);
    line[DISPLAY_LINE_LENGTH] = 0;
}

void display_showScreen(int n)
{
    if (n < 0 || n >= DISPLAY_SCREEN_COUNT) {
        return;
    }
    sendToPipe(displayScreenPipe, (uint8_t)n);
}

void beeper_beep(int type)
{
    if (type < BEEP_SHORT || type > BEEP_LONG) {
        return;
    }
    sendToPipe(beeperPipe, (uint8_t)type);
}

void beeper_floppySeek(int n)
{
    if (n < 0 || n > BEEPER_SEEK_MAX) {
        return;
    }
    // Seek counts share the pipe with the beep codes by starting at 0x80: 5 becomes 0x85, and the
    // limit of 100 gives 0xE4.
    sendToPipe(beeperPipe, (uint8_t)(BEEPER_SEEK_BASE + n));
}

void beeper_reloadSettings()
{
    sendToPipe(beeperPipe, BEEPER_RELOAD_SETTINGS);
}

// Splits the byte into ranges: 0 to 2 beep, 0x80 and up click, 10 reloads the floppy settings, and
// other values do nothing. It drives the beeper itself, so the thread handles no other request
// meanwhile.
void beeper_command(uint8_t byte)
{
    if (byte <= BEEP_LONG) {
        beeperPulse(kBeepMs[byte], 0);   // beeps sound whatever the floppy sound setting says
        return;
    }
    if (byte >= BEEPER_SEEK_BASE) {
        int clicks = byte - BEEPER_SEEK_BASE;
        // A byte has room for up to 127 clicks; 101 to 127 are played as 80.
        if (clicks > BEEPER_SEEK_MAX) {
            clicks = kSeekOverflowClicks;
        }
        if (!floppyConfig.soundEnabled) {
            return;
        }
        for (int i = 0; i < clicks; i++) {
            beeperPulse(kClickHighMs, kClickLowMs);
        }
        return;
    }
    if (byte == BEEPER_RELOAD_SETTINGS) {
        Settings s;
        s.loadFloppyConfig(floppyConfig);
    }
}

void display_init()
{
    display_deinit();
    oled = new Ssd1306();
    bool ok = oled->init(Ssd1306::VCC_SWITCHCAP);
    oled->clear();
    oled->flush();
    Debug::out(LOG_INFO, "Front display init: %s", ok ? "OK" : "FAILED");
    gfx = new GfxText(Ssd1306::kWidth, Ssd1306::kHeight, oled);
}

void display_deinit()
{
    // gfx was given the oled pointer, so it goes first. The null pointers make the screen
    // functions return early and a second call harmless.
    delete gfx;
    gfx = nullptr;
    delete oled;
    oled = nullptr;
}

void display_updateDateLine()
{
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char line[64];
    snprintf(line, sizeof(line), "%04d-%02d-%02d    %02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min);
    display_setLine(DISP_LINE_DATETIME, line);
}

// Seconds are held between 0 and 15, and every full five make a level. For 7 the level is 1 and
// the bar reads ----1-- from column 3; for 15 it ends in column 17, inside the 21 characters.
void display_showRecoveryLevel(int seconds)
{
    int s = std::min(std::max(seconds, 0), kRecoveryMaxSeconds);
    int level = s / kRecoveryLevelSeconds;
    // Compared with the level shown before, so the beep marks a change of level and not each
    // second.
    if (level != lastRecoveryLevel) {
        beeper_beep(BEEP_SHORT);
        lastRecoveryLevel = level;
    }
    char line[64];
    snprintf(line, sizeof(line), "  Recovery Level %d  ", level);
    display_setLine(DISP_LINE_RECOVERY, line);

    char bar[DISPLAY_LINE_LENGTH + 1];
    memset(bar, ' ', DISPLAY_LINE_LENGTH);
    bar[DISPLAY_LINE_LENGTH] = 0;
    for (int i = 1; i <= s; i++) {
        bar[kRecoveryBarColumn + i - 1] = (i % kRecoveryLevelSeconds == 0) ? (char)('0' + i / kRecoveryLevelSeconds) : '-';
    }
    display_setLine(DISP_LINE_RECOVERY_BAR, bar);
}

void display_drawScreen(int n)
{
    if (n < 0 || n >= DISPLAY_SCREEN_COUNT || !oled || !gfx) {
        return;
    }
    oled->clear();
    std::vector<std::string> drawn;
    for (int row = 0; row < DISPLAY_ROWS; row++) {
        int lineNo = kScreens[n][row];
        if (lineNo == DISP_LINE_DATETIME) {
            // Done before the lock is taken, as display_setLine locks displayMutex itself and the
            // mutex is not recursive.
            display_updateDateLine();
        }
        // A copy under the lock: no line is drawn half-written, and the slow bus
        // transfer below does not hold up the writers.
        char text[DISPLAY_LINE_LENGTH + 1];
        {
            std::lock_guard<std::mutex> lock(displayMutex);
            memcpy(text, lineTable.lines[lineNo], sizeof(text));
        }
        gfx->drawString(0, GfxText::kGlyphHeight * row, text);
        drawn.push_back(text);
    }
    oled->flush();
    frontDisplayShown.set(n, drawn);
}

void display_drawLogo()
{
    if (!oled) {
        return;
    }
    for (int y = 0; y < kLogoSize; y++) {
        for (int x = 0; x < kLogoSize; x++) {
            uint8_t byte = kLogo[y * (kLogoSize / 8) + x / 8];
            bool on = (byte >> (7 - (x % 8))) & 1;
            oled->setPixel(x, y, on ? Ssd1306::COLOUR_WHITE : Ssd1306::COLOUR_BLACK);
        }
    }
}

// Returns how many characters the next row uses up. The search starts at index 16, since a space
// there still leaves 16 characters in front; without a space the word is cut at 16. "Insert a
// floppy disk now" breaks at 15, leaving " disk now" for the next row.
int display_findLineBreak(const char* text)
{
    int len = (int)strlen(text);
    if (len <= kMessageColumns) {
        return len;
    }
    // A space at the very start is the one left over from the previous row, not a break:
    // counting it would end the message before a long word.
    for (int i = kMessageColumns; i > 0; i--) {
        if (text[i] == ' ') {
            return i;
        }
    }
    return kMessageColumns;
}

// With -1 it only counts rows, with a count it draws them centred; both passes use the same
// breaks, so the count fits. Text beyond four rows is left out.
int display_drawMessageLines(const char* text, int rowCount)
{
    bool drawing = (rowCount != -1);
    int y = drawing ? (kMessageRows - std::min(rowCount, kMessageRows)) * GfxText::kGlyphHeight / 2 : 0;
    int rows = 0;
    const char* p = text ? text : "";
    while (rows < kMessageRows) {
        int len = display_findLineBreak(p);
        if (len <= 0) {
            break;
        }
        if (drawing && gfx) {
            const char* start = p;
            int drawLen = len;
            // The space at which the previous row was broken is not drawn, but len still counts it
            // so that p moves past it.
            if (*start == ' ') {
                start++;
                drawLen--;
            }
            char row[kMessageColumns + 1];
            drawLen = std::min(drawLen, kMessageColumns);
            memcpy(row, start, (size_t)drawLen);
            row[drawLen] = 0;
            int x = (kMessageAreaWidth - GfxText::kCellWidth * drawLen) / 2 + kLogoSize;
            gfx->drawString(x, y, row);
            y += GfxText::kGlyphHeight;
        }
        p += len;
        rows++;
    }
    return rows;
}

void display_print(const char* text)
{
    if (!oled) {
        return;
    }
    oled->clear();
    display_drawLogo();
    int rows = display_drawMessageLines(text, -1);
    display_drawMessageLines(text, rows);
    oled->flush();
}

void* displayThreadCode(void*)
{
    beeper_command(BEEPER_RELOAD_SETTINGS);
    {
        std::lock_guard<std::mutex> lock(pipeMutex);
        createPipe(displayScreenPipe);
        createPipe(beeperPipe);
    }
    // Names the screen to draw next, not the one on show; it moves on after each drawing.
    int currentScreen = DISP_SCREEN_HDD1;
    Debug::out(LOG_DEBUG, "Display thread starting...");
    display_init();

    uint32_t rotationTime = Utils::getEndTime(kRotationMs);
    bool wasPressed = false;
    uint32_t pressTime = 0;
    int held = 0;
    int lastShownHeld = 0;

    while (!quitRequested) {
        // select changes both the set and the timeout, so they are built anew each time. With no
        // pipe open it just sleeps 100 ms, which keeps the button and the rotation going.
        fd_set readable;
        FD_ZERO(&readable);
        int maxFd = -1;
        for (int fd : {displayScreenPipe[0], beeperPipe[0]}) {
            if (fd >= 0) {
                FD_SET(fd, &readable);
                maxFd = std::max(maxFd, fd);
            }
        }
        struct timeval timeout = {0, kSelectTimeoutMs * 1000};
        int res = select(maxFd + 1, &readable, nullptr, nullptr, &timeout);
        if (res < 0) {
            continue;
        }
        uint32_t now = Utils::getCurrentMs();
        bool redraw = false;

        if (res == 0) {
            // The signed difference stays right when the millisecond counter wraps: with now at 5
            // and rotationTime at 0xFFFFFFF0 it is 21, so the rotation is due.
            if ((int32_t)(now - rotationTime) < 0) {
                bool pressed = buttonPressed();
                if (pressed) {
                    if (!wasPressed) {
                        pressTime = now;
                    }
                    held = (int)((now - pressTime) / 1000);
                    // Changes first after a full second, so a short tap does not bring up the
                    // recovery screen.
                    if (held != lastShownHeld) {
                        lastShownHeld = held;
                        display_showRecoveryLevel(held);
                        display_showScreen(DISP_SCREEN_RECOVERY);
                    }
                } else if (wasPressed) {
                    if (held > 0) {
                        // After a hold of 1 to 4 seconds the rotation resumes in 1 second, after a
                        // longer one in 5. A shorter tap leaves the time as it was.
                        rotationTime = now + (held > 4 ? kRotationMs : kShortHoldRotationMs);
                    }
                    held = 0;
                    lastShownHeld = 0;
                    beeper_beep(BEEP_SHORT);
                }
                wasPressed = pressed;
                continue;
            }
            rotationTime = now + kRotationMs;
            // Once the button has been held for a second, a due rotation draws nothing, so the
            // recovery screen stays.
            if (held == 0) {
                redraw = true;
            }
        }

        uint8_t byte;
        if (res > 0 && displayScreenPipe[0] >= 0 && FD_ISSET(displayScreenPipe[0], &readable)) {
            // Takes one byte per pass; further bytes keep the pipe readable, so select returns at
            // once. The range check protects the table lookups below.
            if (readByte(displayScreenPipe[0], byte) && byte < DISPLAY_SCREEN_COUNT) {
                currentScreen = byte;
                redraw = true;
            }
        }
        if (res > 0 && beeperPipe[0] >= 0 && FD_ISSET(beeperPipe[0], &readable)) {
            if (readByte(beeperPipe[0], byte)) {
                beeper_command(byte);
            }
        }
        if (redraw) {
            display_drawScreen(currentScreen);
            currentScreen = kNextScreen[currentScreen];
        }
    }

    display_deinit();
    {
        std::lock_guard<std::mutex> lock(pipeMutex);
        closePipe(displayScreenPipe);
        closePipe(beeperPipe);
    }
    Debug::out(LOG_DEBUG, "Display thread terminated.");
    return nullptr;
}
