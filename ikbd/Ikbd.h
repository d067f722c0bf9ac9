#pragma once
#include <bitset>
#include <cstdint>
#include <ctime>
#include <termios.h>
#include <vector>

#include "ikbd/CyclicBuffer.h"
#include "ikbd/IkbdOutQueue.h"
#include "ikbd/InputDevice.h"
#include "ikbd/KeybJoyKeys.h"
#include "ikbd/KeyTranslator.h"

// IKBD commands from the ST (first byte of each command).
enum StCommand : uint8_t {
    STCMD_SET_MOUSE_BTN_ACTION = 0x07,
    STCMD_SET_REL_MOUSE_POS_REPORTING = 0x08,
    STCMD_SET_ABS_MOUSE_POS_REPORTING = 0x09,
    STCMD_SET_MOUSE_KEYCODE_MODE = 0x0A,
    STCMD_SET_MOUSE_THRESHOLD = 0x0B,
    STCMD_SET_MOUSE_SCALE = 0x0C,
    STCMD_INTERROGATE_MOUSE_POS = 0x0D,
    STCMD_LOAD_MOUSE_POS = 0x0E,
    STCMD_SET_Y_AT_BOTTOM = 0x0F,
    STCMD_SET_Y_AT_TOP = 0x10,
    STCMD_RESUME = 0x11,
    STCMD_DISABLE_MOUSE = 0x12,
    STCMD_PAUSE_OUTPUT = 0x13,
    STCMD_SET_JOYSTICK_EVENT_REPORTING = 0x14,
    STCMD_SET_JOYSTICK_INTERROG_MODE = 0x15,
    STCMD_JOYSTICK_INTERROGATION = 0x16,
    STCMD_SET_JOYSTICK_MONITORING = 0x17,
    STCMD_SET_FIRE_BUTTON_MONITORING = 0x18,
    STCMD_SET_JOYSTICK_KEYCODE_MODE = 0x19,
    STCMD_DISABLE_JOYSTICKS = 0x1A,
    STCMD_TIME_OF_DAY_CLOCK_SET = 0x1B,
    STCMD_INTERROGATE_TIME_OF_DAY_CLOCK = 0x1C,
    STCMD_MEMORY_LOAD = 0x20,
    STCMD_MEMORY_READ = 0x21,
    STCMD_CONTROLLER_EXECUTE = 0x22,
    STCMD_RESET = 0x80,
};

// Packet headers (first byte of each packet to the ST and from the ST's own keyboard).
enum KeyboardData : uint8_t {
    KEYBDATA_SPECIAL_LOWEST = 0xF6,
    KEYBDATA_STATUS = 0xF6,
    KEYBDATA_MOUSE_ABS = 0xF7,
    KEYBDATA_MOUSE_REL8 = 0xF8,
    KEYBDATA_MOUSE_RELF = 0xFB,
    KEYBDATA_TIMEOFDAY = 0xFC,
    KEYBDATA_JOY_BOTH = 0xFD,
    KEYBDATA_JOY0 = 0xFE,
    KEYBDATA_JOY1 = 0xFF,
};

// The UART stream: each byte comes after one of these markers.
enum UartStreamMarker : uint8_t {
    UARTMARK_FROM_ST = 0xAA,
    UARTMARK_FROM_KEYBOARD = 0xBB,
};

enum MouseMode { MOUSEMODE_REL = 8, MOUSEMODE_ABS = 9, MOUSEMODE_KEYCODE = 10 };
enum JoystickReporting { JOYREPORT_OFF = 0, JOYREPORT_MOUSE = 1, JOYREPORT_JOYSTICK = 2 };

struct JoystickState {
    int axis[8];
    int button[12];
    int lastDir;    // 1 up, 2 down, 4 left, 8 right
    int lastFire;   // 0x80 while any button is held
};

// The emulated IKBD: what the ST sends over the UART and what goes back to it.
class Ikbd {
public:
    static constexpr int UART_READ_SIZE = 127;
    static constexpr int MAX_MOUSE_STEP = 127;           // per relative packet, either sign
    static constexpr int MAX_MOUSE_MOTION = 32767;       // per event; beyond any screen
    static constexpr uint32_t UART_RETRY_MS = 1000;      // a lost line is tried again this often
    static constexpr int LINE_BYTES_PER_SECOND = 1920;   // 19200 baud, 10 bits a byte
    static constexpr int LINE_AHEAD_BYTES = 6;           // what may sit in the UART ahead of the line
    static constexpr int MAX_WAITING_REPORT_BYTES = 4096;   // beyond that, writes wait for the UART

    Ikbd();
    ~Ikbd();
    Ikbd(const Ikbd&) = delete;
    Ikbd& operator=(const Ikbd&) = delete;

    // The ST side (Ikbd.cpp).
    void loadSettings();
    void resetInternalIkbdVars();

    int serialSetup(int& fd, termios& tio);
    // Opens the UART again after a hang-up, at most once per UART_RETRY_MS; true when it is back.
    bool serialReopen();
    bool uartLost() const { return uartWasLost; }

    void processReceivedCommands(bool hotkeysPaused);
    void processStCommands();
    void processGetCommand(uint8_t command);
    void processKeyboardData(bool hotkeysPaused);

    // Reports to the ST.
    void sendMousePosRelative(int fd, uint8_t buttons, int8_t xRel, int8_t yRel);
    void sendMousePosAbsolute(int fd, uint8_t buttonEvents);
    void sendJoyState(int joystick, uint8_t state);
    void sendBothJoyReport();
    void sendJoyButtonsInMouseMode();
    void fixAbsMousePos();
    int fdWrite(int fd, const uint8_t* data, int count);
    // Hands waiting reports to the UART as far as the line keeps up with them.
    void pumpLine();
    // How long until the line takes more of what waits; false when nothing waits.
    bool lineWait(struct timespec& wait);

    // Input side: the devices' records arrive here (IkbdInputDevices.cpp).
    void initDevs();
    void deinitDev(int slot);
    void closeDevs();
    int getFdByIndex(int slot) const;
    bool gotUsbMouse() const;
    bool gotUsbKeyb() const;
    bool gotUsbJoy1() const;
    bool gotUsbJoy2() const;
    void markVirtualMouseUsed();
    void findDevices();
    void findVirtualDevices();
    void processFoundDev(const char* name, const char* devicePath);
    void showDevicesOnDisplay();
    // Reads what the slot's descriptor holds and handles each whole record.
    void readInputDevice(int slot);

    void processMouse(const InputEventRecord& ev);
    void processKeyboard(const InputEventRecord& ev, bool hotkeysPaused);
    void processJoystick(const JoystickEventRecord& ev, int joystick);

    // Hotkeys: true when the keyboard-joystick translation must skip the key.
    bool handleHotkeys(int linuxCode, bool down, bool hotkeysPaused);
    void toggleKeyboardExclusiveAccess();
    void grabExclusiveAccess(int fd);
    void releaseExclusiveAccess(int fd);

    // Keys of an enabled key set as joystick events.
    void handlePcKeyAsKeybJoy(int set, int linuxCode, int value);
    bool handleStKeyAsKeybJoy(uint8_t stByte);
    void handleKeyAsKeybJoy(bool useLinux, int set, int code, bool down);

    void dumpBuffer(bool fromSt);   // Ikbd.cpp

    // The emulated state; power-on values in resetInternalIkbdVars.
    int fdUart = -1;
    int injectMode = 0;
    uint8_t outputEnabled = 1;
    uint32_t mouseBtnsPressed = 0;
    int mouseMode = MOUSEMODE_REL;
    uint8_t mouseEnabled = 1;
    uint8_t mouseAtTop = 1;
    uint32_t mouseBtnAction = 0;
    int firstJoySlot = INPUTDEV_JOY2;
    int secondJoySlot = INPUTDEV_JOY1;
    uint8_t firstJoy0 = 0;
    uint8_t wheelAsKeys = 1;
    uint8_t keybJoy0 = 0;
    uint8_t keybJoy1 = 0;
    int hotkeyLShift = 0, hotkeyRShift = 0, hotkeyCtrl = 0, hotkeyF11 = 0, hotkeyF12 = 0;
    uint8_t hotkeyReleasePending = 0;
    KeybJoyKeys keybJoyKeys;
    KeyTranslator keyTranslator;
    uint32_t mouseThresholdX = 1, mouseThresholdY = 1;
    int absX = 0, absY = 0;
    int absMaxX = 640, absMaxY = 400;
    uint32_t mouseScaleX = 1, mouseScaleY = 1;
    uint8_t absButtonEvents = 0;
    uint8_t keycodeDeltaX = 0, keycodeDeltaY = 0;
    uint32_t virtualMouseLastUse = 0;
    int joystickMode = STCMD_SET_JOYSTICK_EVENT_REPORTING;
    JoystickState joystick[2];
    int joystickReporting = JOYREPORT_MOUSE;
    CyclicBuffer cbStCommands;
    CyclicBuffer cbKeyboardData;
    std::bitset<256> pressedKeys;   // Linux key codes held down
    uint8_t keyboardExclusiveAccess = 0;

private:
    // The ST side (Ikbd.cpp).
    struct CommandEntry {
        uint8_t code;
        uint8_t length;
        const char* name;
        void (Ikbd::*handler)(const uint8_t* cmd);   // null: consumed and ignored
    };
    static const CommandEntry commandTable[];
    static const CommandEntry* findCommand(uint8_t code);

    void initKeyboardPacketLengths();
    void initStCommandLengths();
    void setJoystickSlots();
    void initJoystickState(int joystick);
    uint8_t joystickStateByte(int joystick) const;
    void addFromSt(uint8_t value);
    void addFromKeyboard(uint8_t value, bool hotkeysPaused);
    void uartHangup(const char* why);
    // Logs a write to the ST that failed; text has one %d for errno.
    static void logWriteFailure(const char* text);

    void sendMouseMotion(int dx, int dy);
    int writeReport(int fd, const uint8_t* data, int count, IkbdOutQueue::Kind kind);
    int writeUart(int fd, const uint8_t* data, int count);
    int lineBacklogBytes();
    void dropWaitingReports(const IkbdOutQueue::Packet* failed = nullptr);
    void forgetUnsentKeys(const std::vector<uint8_t>& keys);
    bool sendKeyByte(uint8_t stByte, const char* failText);
    void flushPendingReleases();
    void releaseHeldKeys();

    // Input side (IkbdInputDevices.cpp).
    void handleKeyEvent(int linuxCode, bool down, bool hotkeysPaused);
    void flipSetting(const char* key, uint8_t& value, const char* logFormat);

    // ST command handlers (Ikbd.cpp).
    void onSetMouseBtnAction(const uint8_t* cmd);
    void onSetRelMousePosReporting(const uint8_t* cmd);
    void onSetAbsMousePosReporting(const uint8_t* cmd);
    void onSetMouseKeycodeMode(const uint8_t* cmd);
    void onSetMouseThreshold(const uint8_t* cmd);
    void onSetMouseScale(const uint8_t* cmd);
    void onInterrogateMousePos(const uint8_t* cmd);
    void onLoadMousePos(const uint8_t* cmd);
    void onSetYAtBottom(const uint8_t* cmd);
    void onSetYAtTop(const uint8_t* cmd);
    void onDisableMouse(const uint8_t* cmd);
    void onPauseOutput(const uint8_t* cmd);
    void onSetJoystickEventReporting(const uint8_t* cmd);
    void onSetJoystickInterrogMode(const uint8_t* cmd);
    void onJoystickInterrogation(const uint8_t* cmd);
    void onSetJoystickMonitoring(const uint8_t* cmd);
    void onSetFireButtonMonitoring(const uint8_t* cmd);
    void onSetJoystickKeycodeMode(const uint8_t* cmd);
    void onDisableJoysticks(const uint8_t* cmd);
    void onReset(const uint8_t* cmd);

    uint8_t keyboardPacketLength[10];
    uint8_t stCommandLength[256];
    uint8_t gotHalfPair = 0;
    uint8_t halfPairData = 0;
    int memoryLoadSkip = 0;        // payload bytes of a too-long MEMORY LOAD still to drop
    bool uartWasLost = false;
    uint32_t nextUartRetry = 0;

    // What waits for the line, and when (monotonic us) the line has sent what went to the UART.
    IkbdOutQueue outQueue;
    uint64_t lineBusyUntilUs = 0;

    // ST scan codes whose press went out, and their releases still owed to the ST.
    std::bitset<128> stKeysDown;
    std::bitset<128> stReleasesPending;
    // Keys whose press went to a keyboard joystick (per set): their release follows it there.
    std::bitset<256> pcKeysOnJoy[KeybJoyKeys::SET_COUNT];
    std::bitset<128> stKeysOnJoy[KeybJoyKeys::SET_COUNT];

    // Partly read records per input slot.
    uint8_t recordBuffer[INPUTDEV_COUNT][sizeof(InputEventRecord)];
    int recordFill[INPUTDEV_COUNT];
};
