#pragma once
#include <cstdint>

// The front panel: the OLED line screens, the beeper on GPIO 12 and the button
// on GPIO 13. Other threads reach the display thread through the line table and
// two one-byte pipes; requests are dropped while the thread does not run.

const int DISPLAY_LINE_COUNT = 13;
const int DISPLAY_LINE_LENGTH = 21;
const int DISPLAY_SCREEN_COUNT = 4;
const int DISPLAY_ROWS = 4;

enum DisplayLineNumber {
    DISP_LINE_EMPTY = 0,
    DISP_LINE_HDD_IDS = 1,
    DISP_LINE_HDD_TYPES = 2,
    DISP_LINE_FLOPPY = 3,
    DISP_LINE_IKBD = 4,
    DISP_LINE_LAN = 5,
    DISP_LINE_WLAN = 6,
    DISP_LINE_TRAN_SETT = 7,
    DISP_LINE_CONF_SHAR = 8,
    DISP_LINE_TRAN_DRIVES = 9,
    DISP_LINE_DATETIME = 10,
    DISP_LINE_RECOVERY = 11,
    DISP_LINE_RECOVERY_BAR = 12,
};

enum DisplayScreen { DISP_SCREEN_HDD1 = 0, DISP_SCREEN_HDD2 = 1, DISP_SCREEN_TRANS = 2, DISP_SCREEN_RECOVERY = 3 };

enum BeeperCode : uint8_t {
    BEEP_SHORT = 0,
    BEEP_MEDIUM = 1,
    BEEP_LONG = 2,
    BEEPER_RELOAD_SETTINGS = 10,
    BEEPER_SEEK_BASE = 0x80,
};
const int BEEPER_SEEK_MAX = 100;

// The table of status lines, each DISPLAY_LINE_LENGTH characters and a NUL; under displayMutex.
struct DisplayLineTable {
    char lines[DISPLAY_LINE_COUNT][DISPLAY_LINE_LENGTH + 1];
};

void* displayThreadCode(void* arg);

void display_init();
void display_print(const char* text);
void display_deinit();

// Line n's buffer (null outside 0-12); read it with care, display_setLine may write it at any time.
char* display_getLine(int n);
void display_setLine(int n, const char* text);
void display_showScreen(int n);

void beeper_beep(int type);
void beeper_floppySeek(int n);
void beeper_reloadSettings();

// The display thread's own steps.
void beeper_command(uint8_t byte);
void display_updateDateLine();
void display_showRecoveryLevel(int seconds);
void display_drawScreen(int n);
void display_drawLogo();
int display_findLineBreak(const char* text);
int display_drawMessageLines(const char* text, int rowCount);
