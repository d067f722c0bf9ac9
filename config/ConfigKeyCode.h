#pragma once
#include <cstdint>

// Kept apart from the other definitions: <linux/input.h> has macros of the same names,
// so only code that handles these keys includes this header.
// Key codes of the configuration tool, shared by the ST tool, the terminal tool,
// the web terminal and the shell console. Other byte values are plain characters.
enum ConfigKeyCode : uint8_t {
    KEY_UP = 130,
    KEY_DOWN = 131,
    KEY_LEFT = 132,
    KEY_RIGHT = 133,
    KEY_ENTER = 140,
    KEY_ESC = 141,
    KEY_DELETE = 142,
    KEY_BACKSP = 143,
    KEY_TAB = 144,
    KEY_INSERT = 145,
    KEY_HOME = 146,
    KEY_NONE_147 = 147,     // no function anywhere
    KEY_GO_HOME_148 = 148,  // back to the main menu like KEY_ESC
    KEY_END = 149,
    KEY_F1 = 150,
    KEY_F2 = 151,
    KEY_F3 = 152,
    KEY_F4 = 153,
    KEY_F5 = 154,
    KEY_F6 = 155,
    KEY_F7 = 156,
    KEY_F8 = 157,
    KEY_F9 = 158,
    KEY_F10 = 159,
    KEY_SHIFT_TAB = 160,
};
