#pragma once
#include <cstdint>

// Config stream commands: CDB byte 4; byte 5 is the parameter.
enum ConfigStreamCommand : uint8_t {
    CFG_CMD_IDENTIFY = 0,
    CFG_CMD_KEYDOWN = 1,
    CFG_CMD_SET_RESOLUTION = 2,
    CFG_CMD_UPDATING_QUERY = 3,
    CFG_CMD_SET_CFG_VALUE = 5,
    CFG_CMD_LINUXCONSOLE_GETSTREAM = 10,
    CFG_CMD_REFRESH = 254,
    CFG_CMD_GO_HOME = 255,
};

// Byte offsets of a config stream command (the CDB of a tagged ACSI command).
namespace ConfigCommandBytes {
const int kTag1 = 1;
const int kTag2 = 2;
const int kModule = 3;
const int kCommand = 4;
const int kParam = 5;
const int kSize = 6;
}

// The audience of one ConfigStream instance.
enum ConfigStreamLocation { CFG_STREAM_ST = 0, CFG_STREAM_TERMINAL = 1, CFG_STREAM_WEB = 2 };

// Actions that buttons and checkboxes queue; ConfigStream::runEnterAction runs them.
enum ConfigEnterAction {
    CS_NONE = 0,
    CS_SHOW_IDS = 1,
    CS_SHOW_TRANSLATED = 2,
    CS_SHOW_SHARED = 3,
    CS_SHOW_FLOPPY = 4,
    CS_SHOW_IKBD = 5,
    CS_SHOW_HDDIMAGE = 6,
    CS_SHOW_NETWORK = 7,
    CS_SHOW_UPDATE = 8,
    CS_SHOW_OTHER = 9,
    CS_SAVE_IDS = 10,
    CS_SAVE_TRANSLATED = 11,
    CS_SAVE_NETWORK = 12,
    CS_SAVE_HDDIMAGE = 13,
    CS_CLEAR_HDDIMAGE = 14,
    CS_HIDE_MSG_SCREEN = 15,
    CS_GO_HOME = 16,
    CS_UPDATE_ONLINE = 17,
    CS_UPDATE_USB = 18,
    CS_SAVE_SHARED = 21,
    CS_SAVE_FLOPPY = 23,
    CS_SAVE_OTHER = 24,
    CS_RESET_SETTINGS = 25,
    CS_SEND_SETTINGS = 26,
    CS_SAVE_IKBD = 27,
};

// VT52 codes of the screen stream (each after ESC).
namespace Vt52 {
const char kEsc = 0x1B;
const char kClearHome = 'E';
const char kGoto = 'Y';   // then row + 32, column + 32
const char kReverseOn = 'p';
const char kReverseOff = 'q';
const char kCursorOn = 'e';
const char kCursorOff = 'f';
const int kPosBias = 32;
}
