// The emulated IKBD seen from the ST: the one table of the commands it sends,
// their handlers and answers, the bytes of its own keyboard, and the reports that
// go back to it over the UART at the line's pace. How the Linux input devices
// become those reports is in IkbdInputDevices.cpp.
#include "ikbd/Ikbd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/Flavour.h"
#include "core/PathRoot.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "ikbd/IkbdCoreLinks.h"
#include "ikbd/IkbdLog.h"

// IKBD commands: code, total length with the command byte, name, handler.
// A null handler means the command is consumed and ignored.
const Ikbd::CommandEntry Ikbd::commandTable[] = {
    {STCMD_SET_MOUSE_BTN_ACTION, 2, "STCMD_SET_MOUSE_BTN_ACTION", &Ikbd::onSetMouseBtnAction},
    {STCMD_SET_REL_MOUSE_POS_REPORTING, 1, "STCMD_SET_REL_MOUSE_POS_REPORTING", &Ikbd::onSetRelMousePosReporting},
    {STCMD_SET_ABS_MOUSE_POS_REPORTING, 5, "STCMD_SET_ABS_MOUSE_POS_REPORTING", &Ikbd::onSetAbsMousePosReporting},
    {STCMD_SET_MOUSE_KEYCODE_MODE, 3, "STCMD_SET_MOUSE_KEYCODE_MODE", &Ikbd::onSetMouseKeycodeMode},
    {STCMD_SET_MOUSE_THRESHOLD, 3, "STCMD_SET_MOUSE_THRESHOLD", &Ikbd::onSetMouseThreshold},
    {STCMD_SET_MOUSE_SCALE, 3, "STCMD_SET_MOUSE_SCALE", &Ikbd::onSetMouseScale},
    {STCMD_INTERROGATE_MOUSE_POS, 1, "STCMD_INTERROGATE_MOUSE_POS", &Ikbd::onInterrogateMousePos},
    {STCMD_LOAD_MOUSE_POS, 6, "STCMD_LOAD_MOUSE_POS", &Ikbd::onLoadMousePos},
    {STCMD_SET_Y_AT_BOTTOM, 1, "STCMD_SET_Y_AT_BOTTOM", &Ikbd::onSetYAtBottom},
    {STCMD_SET_Y_AT_TOP, 1, "STCMD_SET_Y_AT_TOP", &Ikbd::onSetYAtTop},
    {STCMD_RESUME, 1, "STCMD_RESUME", nullptr},
    {STCMD_DISABLE_MOUSE, 1, "STCMD_DISABLE_MOUSE", &Ikbd::onDisableMouse},
    {STCMD_PAUSE_OUTPUT, 1, "STCMD_PAUSE_OUTPUT", &Ikbd::onPauseOutput},
    {STCMD_SET_JOYSTICK_EVENT_REPORTING, 1, "STCMD_SET_JOYSTICK_EVENT_REPORTING", &Ikbd::onSetJoystickEventReporting},
    {STCMD_SET_JOYSTICK_INTERROG_MODE, 1, "STCMD_SET_JOYSTICK_INTERROG_MODE", &Ikbd::onSetJoystickInterrogMode},
    {STCMD_JOYSTICK_INTERROGATION, 1, "STCMD_JOYSTICK_INTERROGATION", &Ikbd::onJoystickInterrogation},
    {STCMD_SET_JOYSTICK_MONITORING, 2, "STCMD_SET_JOYSTICK_MONITORING", &Ikbd::onSetJoystickMonitoring},
    {STCMD_SET_FIRE_BUTTON_MONITORING, 1, "STCMD_SET_FIRE_BUTTON_MONITORING", &Ikbd::onSetFireButtonMonitoring},
    {STCMD_SET_JOYSTICK_KEYCODE_MODE, 7, "STCMD_SET_JOYSTICK_KEYCODE_MODE", &Ikbd::onSetJoystickKeycodeMode},
    {STCMD_DISABLE_JOYSTICKS, 1, "STCMD_DISABLE_JOYSTICKS", &Ikbd::onDisableJoysticks},
    {STCMD_TIME_OF_DAY_CLOCK_SET, 7, "STCMD_TIME_OF_DAY_CLOCK_SET", nullptr},
    {STCMD_INTERROGATE_TIME_OF_DAY_CLOCK, 1, "STCMD_INTERROGATE_TIME_OF_DAY_CLOCK", nullptr},
    {STCMD_MEMORY_LOAD, 4, "STCMD_MEMORY_LOAD", nullptr},   // header only; the payload length is its 4th byte
    {STCMD_MEMORY_READ, 3, "STCMD_MEMORY_READ", nullptr},
    {STCMD_CONTROLLER_EXECUTE, 3, "STCMD_CONTROLLER_EXECUTE", nullptr},
    {STCMD_RESET, 2, "STCMD_RESET", &Ikbd::onReset},
};

namespace {

// Lengths of the packets from the ST's own keyboard, headers 0xF6..0xFF.
const uint8_t keyboardPacketLengths[10] = {8, 6, 3, 3, 3, 3, 7, 3, 2, 2};

constexpr int STATUS_PACKET_SIZE = 8;
constexpr int UART_WRITE_STALL_MS = 1000;   // the line drains 1920 bytes/s; a longer stall is a dead line

// Writes all of it: a packet cut short desynchronises the ST.
int writeAll(int fd, const uint8_t* data, int count)
{
    int done = 0;
    while (done < count) {
        ssize_t n = write(fd, data + done, (size_t)(count - done));
        if (n > 0) {
            done += (int)n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        struct pollfd pfd {fd, POLLOUT, 0};
        int res = poll(&pfd, 1, UART_WRITE_STALL_MS);
        if (res == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (res < 0 && errno != EINTR) {
            return -1;
        }
        if (res > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            errno = EIO;
            return -1;
        }
    }
    return done;
}

uint64_t monotonicUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

}  // namespace

void Ikbd::logWriteFailure(const char* text)
{
    int err = errno;
    Debug::out(LOG_ERROR, text, err);
    ikbdLog(text, err);
}

Ikbd::Ikbd()
{
    pressedKeys.reset();
    loadSettings();
    initDevs();
    keybJoyKeys.setKeyTranslator(&keyTranslator);
    keybJoyKeys.loadAll();
    injectMode = 0;
    fdUart = -1;
    mouseBtnsPressed = 0;
    cbStCommands.init();
    cbKeyboardData.init();
    gotHalfPair = 0;
    halfPairData = 0;
    initKeyboardPacketLengths();
    initStCommandLengths();
    initJoystickState(0);
    initJoystickState(1);
    resetInternalIkbdVars();
}

Ikbd::~Ikbd()
{
    if (fdUart != -1) {
        close(fdUart);
        fdUart = -1;
    }
}

void Ikbd::loadSettings()
{
    Settings s;
    firstJoy0 = s.getBool("JOY_FIRST_IS_0", false) ? 1 : 0;
    wheelAsKeys = s.getBool("MOUSE_WHEEL_AS_KEYS", true) ? 1 : 0;
    keybJoy0 = s.getBool("KEYBORD_JOY0", false) ? 1 : 0;
    keybJoy1 = s.getBool("KEYBORD_JOY1", false) ? 1 : 0;
    setJoystickSlots();
    keybJoyKeys.setKeyTranslator(&keyTranslator);
    keybJoyKeys.loadAll();
}

void Ikbd::setJoystickSlots()
{
    firstJoySlot = firstJoy0 ? INPUTDEV_JOY1 : INPUTDEV_JOY2;
    secondJoySlot = firstJoy0 ? INPUTDEV_JOY2 : INPUTDEV_JOY1;
}

void Ikbd::resetInternalIkbdVars()
{
    outputEnabled = 1;
    mouseMode = MOUSEMODE_REL;
    mouseEnabled = 1;
    mouseAtTop = 1;
    mouseBtnAction = 0;
    absMaxX = 640;
    absMaxY = 400;
    absX = 0;
    absY = 0;
    absButtonEvents = 0;
    mouseScaleX = 1;
    mouseScaleY = 1;
    mouseThresholdX = 1;
    mouseThresholdY = 1;
    keycodeDeltaX = 0;
    keycodeDeltaY = 0;
    joystickMode = STCMD_SET_JOYSTICK_EVENT_REPORTING;
    joystickReporting = JOYREPORT_MOUSE;
    hotkeyLShift = 0;
    hotkeyRShift = 0;
    hotkeyCtrl = 0;
    hotkeyF11 = 0;
    hotkeyF12 = 0;
    hotkeyReleasePending = 0;
}

void Ikbd::initKeyboardPacketLengths()
{
    memcpy(keyboardPacketLength, keyboardPacketLengths, sizeof(keyboardPacketLength));
}

void Ikbd::initStCommandLengths()
{
    memset(stCommandLength, 0, sizeof(stCommandLength));
    for (const CommandEntry& e : commandTable) {
        stCommandLength[e.code] = e.length;
    }
}

const Ikbd::CommandEntry* Ikbd::findCommand(uint8_t code)
{
    for (const CommandEntry& e : commandTable) {
        if (e.code == code) {
            return &e;
        }
    }
    return nullptr;
}

void Ikbd::initJoystickState(int joy)
{
    if (joy < 0 || joy > 1) {
        return;
    }
    memset(&joystick[joy], 0, sizeof(JoystickState));
}

uint8_t Ikbd::joystickStateByte(int joy) const
{
    return (uint8_t)(joystick[joy].lastDir | joystick[joy].lastFire);
}

// ---------------------------------------------------------------- UART

int Ikbd::serialSetup(int& fd, termios& tio)
{
    fd = -1;
    std::string path = PathRoot::apply(flavour::ikbdSerialDevice);

    int dev = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (dev == -1) {
        if (!uartWasLost) {   // while a lost line is retried, once is enough
            Debug::out(LOG_ERROR, "Failed to open %s", path.c_str());
            ikbdLog("Failed to open %s", path.c_str());
        }
        return -1;
    }

    fcntl(dev, F_SETFL, 0);   // blocking while it is configured
    if (tcgetattr(dev, &tio) != 0) {
        Debug::out(LOG_ERROR, "Ikbd::serialSetup - %s is not a terminal", path.c_str());
        close(dev);
        return -1;
    }
    cfmakeraw(&tio);
    tio.c_cflag &= ~(tcflag_t)(CSIZE | CRTSCTS);
    tio.c_iflag &= ~(tcflag_t)(IXON | IXANY | IXOFF | IGNPAR);
    tio.c_lflag &= ~(tcflag_t)(ECHOK | ECHOCTL | ECHOKE);
    tio.c_oflag &= ~(tcflag_t)(OPOST | ONLCR);
    cfsetispeed(&tio, B19200);
    cfsetospeed(&tio, B19200);
    tio.c_cflag |= CLOCAL | CREAD | CS8;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;

    tcflush(dev, TCIFLUSH);
    termios readBack {};
    if (tcsetattr(dev, TCSANOW, &tio) != 0 || tcgetattr(dev, &readBack) != 0 || readBack.c_iflag != tio.c_iflag ||
        readBack.c_oflag != tio.c_oflag || readBack.c_cflag != tio.c_cflag || readBack.c_lflag != tio.c_lflag) {
        Debug::out(LOG_ERROR, "Ikbd::serialSetup - could not configure %s", path.c_str());
        close(dev);
        return -1;
    }

    fcntl(dev, F_SETFL, O_NONBLOCK);
    fd = dev;
    fdUart = dev;
    return dev;
}

bool Ikbd::serialReopen()
{
    if (!Utils::isPast(nextUartRetry)) {
        return false;
    }
    nextUartRetry = Utils::getEndTime(UART_RETRY_MS);
    termios tio {};
    int fd = -1;
    if (serialSetup(fd, tio) < 0) {
        return false;
    }
    uartWasLost = false;
    Debug::out(LOG_INFO, "Ikbd::serialReopen - UART is back");
    ikbdLog("Ikbd::serialReopen - UART is back");
    flushPendingReleases();
    return true;
}

void Ikbd::uartHangup(const char* why)
{
    Debug::out(LOG_ERROR, "Ikbd::processReceivedCommands - UART %s, closing it", why);
    ikbdLog("Ikbd::processReceivedCommands - UART %s, closing it", why);
    close(fdUart);
    fdUart = -1;
    gotHalfPair = 0;
    dropWaitingReports();
    uartWasLost = true;
    nextUartRetry = Utils::getEndTime(UART_RETRY_MS);
}

// ---------------------------------------------------------------- from the ST

void Ikbd::processReceivedCommands(bool hotkeysPaused)
{
    if (fdUart == -1) {
        return;
    }

    uint8_t bfr[UART_READ_SIZE + 1];
    uint8_t* readPos = bfr;
    int prefix = 0;
    if (gotHalfPair) {
        bfr[0] = halfPairData;
        readPos = bfr + 1;
        prefix = 1;
        gotHalfPair = 0;
    }

    ssize_t res = read(fdUart, readPos, UART_READ_SIZE);
    if (res < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (prefix) {
            gotHalfPair = 1;   // keep it for the next read
        }
        return;
    }
    if (res <= 0) {
        // A hang-up keeps the descriptor readable for ever; close it instead of spinning.
        uartHangup(res == 0 ? "hung up" : strerror(errno));
        return;
    }

    int count = (int)res + prefix;
    int i = 0;
    while (i < count) {
        if (i + 1 >= count) {
            gotHalfPair = 1;
            halfPairData = bfr[i];
            break;
        }
        if (bfr[i] == UARTMARK_FROM_ST) {
            addFromSt(bfr[i + 1]);
            i += 2;
        } else if (bfr[i] == UARTMARK_FROM_KEYBOARD) {
            addFromKeyboard(bfr[i + 1], hotkeysPaused);
            i += 2;
        } else {
            i++;   // a stray byte: step over it alone to find the pairs again
        }
    }

    if (cbStCommands.count > 0) {
        processStCommands();
    }
    if (cbKeyboardData.count > 0) {
        processKeyboardData(hotkeysPaused);
    }
}

// A full ring always holds a whole command or packet at its head, so handling it
// before adding more means no byte is dropped.
void Ikbd::addFromSt(uint8_t value)
{
    if (cbStCommands.count >= CyclicBuffer::CAPACITY) {
        processStCommands();
    }
    cbStCommands.add(value);
}

void Ikbd::addFromKeyboard(uint8_t value, bool hotkeysPaused)
{
    if (cbKeyboardData.count >= CyclicBuffer::CAPACITY) {
        processKeyboardData(hotkeysPaused);
    }
    cbKeyboardData.add(value);
}

void Ikbd::processStCommands()
{
    ikbdAlive_fromSt(ALIVE_IKBD_CMD);

    while (cbStCommands.count > 0) {
        if (memoryLoadSkip > 0) {
            while (memoryLoadSkip > 0 && cbStCommands.count > 0) {
                cbStCommands.get();
                memoryLoadSkip--;
            }
            continue;
        }

        uint8_t c = cbStCommands.peek();
        bool isGet = c > STCMD_RESET;
        int len = isGet ? (stCommandLength[c & 0x7F] != 0 ? 1 : 0) : stCommandLength[c];

        if (len == 0) {
            ikbdLog("Ikbd::processStCommands -- not GET cmd, and we don't know what to do");
            cbStCommands.get();
            continue;
        }

        if (c == STCMD_MEMORY_LOAD) {
            if (cbStCommands.count < 4) {
                return;
            }
            len = 4 + cbStCommands.peekWithOffset(3);
            if (len > CyclicBuffer::CAPACITY) {
                // Can never sit whole in the ring: drop its payload as it streams in.
                ikbdLog("Ikbd::processStCommands -- ignoring STCMD_MEMORY_LOAD of %d bytes", len - 4);
                for (int k = 0; k < 4; k++) {
                    cbStCommands.get();
                }
                memoryLoadSkip = len - 4;
                outputEnabled = 1;
                continue;
            }
        }

        if (cbStCommands.count < len) {
            return;
        }

        uint8_t cmd[CyclicBuffer::CAPACITY];
        for (int k = 0; k < len; k++) {
            cmd[k] = cbStCommands.get();
        }

        if (cmd[0] != STCMD_PAUSE_OUTPUT) {
            outputEnabled = 1;   // every command but PAUSE resumes output
        }

        if (isGet) {
            processGetCommand(c);
        } else {
            const CommandEntry* entry = findCommand(c);
            if (entry && entry->handler) {
                ikbdLog("Ikbd::processStCommands -- ST says: %s", entry->name);
                (this->*entry->handler)(cmd);
            } else {
                std::string text;
                char hex[8];
                for (int k = 0; k < len; k++) {
                    snprintf(hex, sizeof(hex), "%02x ", cmd[k]);
                    text += hex;
                }
                ikbdLog("Ikbd::processStCommands -- ignoring %s", text.c_str());
            }
        }

        if (outputEnabled) {
            flushPendingReleases();
        }
    }
}

void Ikbd::onSetMouseBtnAction(const uint8_t* cmd)
{
    mouseBtnAction = cmd[1];
}

void Ikbd::onSetRelMousePosReporting(const uint8_t*)
{
    mouseMode = MOUSEMODE_REL;
    mouseEnabled = 1;
    joystickReporting = JOYREPORT_MOUSE;
}

void Ikbd::onSetAbsMousePosReporting(const uint8_t* cmd)
{
    mouseMode = MOUSEMODE_ABS;
    absMaxX = Utils::getWord(cmd + 1);
    absMaxY = Utils::getWord(cmd + 3);
    ikbdLog("new mouse max: [%04x, %04x]", absMaxX, absMaxY);
    fixAbsMousePos();
    mouseEnabled = 1;
    joystickReporting = JOYREPORT_MOUSE;
}

void Ikbd::onSetMouseKeycodeMode(const uint8_t*)
{
    mouseMode = MOUSEMODE_KEYCODE;
    mouseEnabled = 1;
    joystickReporting = JOYREPORT_MOUSE;
}

void Ikbd::onSetMouseThreshold(const uint8_t* cmd)
{
    mouseThresholdX = cmd[1];
    mouseThresholdY = cmd[2];
}

void Ikbd::onSetMouseScale(const uint8_t* cmd)
{
    mouseScaleX = cmd[1];
    mouseScaleY = cmd[2];
}

void Ikbd::onInterrogateMousePos(const uint8_t*)
{
    if (mouseMode != MOUSEMODE_ABS) {
        ikbdLog("Ikbd::processStCommands -- not in ABS mouse mode, ignoring");
        return;
    }
    if (injectMode && !gotUsbMouse()) {
        ikbdLog("Ikbd::processStCommands -- in INJECT mode without USB mouse, ignoring");
        return;
    }
    sendMousePosAbsolute(fdUart, absButtonEvents);
    absButtonEvents = 0;
}

void Ikbd::onLoadMousePos(const uint8_t* cmd)
{
    absX = Utils::getWord(cmd + 2);
    absY = Utils::getWord(cmd + 4);
    ikbdLog("new mouse pos  : [%04x, %04x]", absX, absY);
    fixAbsMousePos();
}

void Ikbd::onSetYAtBottom(const uint8_t*)
{
    mouseAtTop = 0;
}

void Ikbd::onSetYAtTop(const uint8_t*)
{
    mouseAtTop = 1;
}

void Ikbd::onDisableMouse(const uint8_t*)
{
    mouseEnabled = 0;
}

void Ikbd::onPauseOutput(const uint8_t*)
{
    outputEnabled = 0;
}

void Ikbd::onSetJoystickEventReporting(const uint8_t*)
{
    joystickMode = STCMD_SET_JOYSTICK_EVENT_REPORTING;
    joystickReporting = JOYREPORT_JOYSTICK;
}

void Ikbd::onSetJoystickInterrogMode(const uint8_t*)
{
    joystickMode = STCMD_SET_JOYSTICK_INTERROG_MODE;
    joystickReporting = JOYREPORT_JOYSTICK;
}

void Ikbd::onJoystickInterrogation(const uint8_t*)
{
    if (!injectMode && joystickMode == STCMD_SET_JOYSTICK_INTERROG_MODE) {
        sendBothJoyReport();
    }
}

void Ikbd::onSetJoystickMonitoring(const uint8_t*)
{
    joystickMode = STCMD_SET_JOYSTICK_MONITORING;
    joystickReporting = JOYREPORT_JOYSTICK;
}

void Ikbd::onSetFireButtonMonitoring(const uint8_t*)
{
    joystickMode = STCMD_SET_FIRE_BUTTON_MONITORING;
    joystickReporting = JOYREPORT_JOYSTICK;
}

void Ikbd::onSetJoystickKeycodeMode(const uint8_t*)
{
    joystickMode = STCMD_SET_JOYSTICK_KEYCODE_MODE;
    joystickReporting = JOYREPORT_JOYSTICK;
}

void Ikbd::onDisableJoysticks(const uint8_t*)
{
    joystickReporting = JOYREPORT_OFF;
}

void Ikbd::onReset(const uint8_t* cmd)
{
    if (cmd[1] == 0x01) {
        resetInternalIkbdVars();
    } else {
        ikbdLog("Ikbd::processStCommands -- ST says: STCMD_RESET but not followed by 0x01, skipping");
    }
}

void Ikbd::processGetCommand(uint8_t command)
{
    if (injectMode) {
        return;   // the ST's own IKBD answers
    }

    uint8_t bfr[STATUS_PACKET_SIZE] = {KEYBDATA_STATUS, 0, 0, 0, 0, 0, 0, 0};
    switch (command) {
    case 0x87: bfr[1] = (uint8_t)mouseBtnAction; break;
    case 0x88: bfr[1] = (uint8_t)mouseMode; break;
    case 0x89:
        bfr[1] = (uint8_t)mouseMode;
        Utils::storeWord(bfr + 2, (uint16_t)absMaxX);
        Utils::storeWord(bfr + 4, (uint16_t)absMaxY);
        break;
    case 0x8A:
        bfr[1] = (uint8_t)mouseMode;
        bfr[2] = keycodeDeltaX;
        bfr[3] = keycodeDeltaY;
        break;
    case 0x8B:
        bfr[1] = (uint8_t)mouseThresholdX;
        bfr[2] = (uint8_t)mouseThresholdY;
        break;
    case 0x8C:
        bfr[1] = (uint8_t)mouseScaleX;
        bfr[2] = (uint8_t)mouseScaleY;
        break;
    case 0x8F:
    case 0x90: bfr[1] = mouseAtTop ? 0x10 : 0x0F; break;
    case 0x92: bfr[1] = mouseEnabled ? 0 : 0x12; break;
    case 0x94:
    case 0x95:
    case 0x99: bfr[1] = (uint8_t)joystickMode; break;
    case 0x9A: bfr[1] = joystickReporting == JOYREPORT_OFF ? 0x1A : 0; break;
    default: return;
    }

    if (fdWrite(fdUart, bfr, STATUS_PACKET_SIZE) < 0) {
        logWriteFailure("processGetCommand - sending to ST failed, errno: %d");
    }
}

// ---------------------------------------------------------------- from the ST's own keyboard

void Ikbd::processKeyboardData(bool hotkeysPaused)
{
    ikbdAlive_fromSt(ALIVE_KEY);

    while (cbKeyboardData.count > 0) {
        uint8_t b = cbKeyboardData.peek();

        if (b < KEYBDATA_SPECIAL_LOWEST) {
            cbKeyboardData.get();
            // A key the hotkey check takes still reaches the ST, as from a USB keyboard;
            // only the keyboard joysticks keep keys from it.
            bool down = (b & 0x80) == 0;
            bool hotkey = handleHotkeys(keyTranslator.stKeyToPc(b & 0x7F), down, hotkeysPaused);
            bool onJoy = !down && (stKeysOnJoy[0].test(b & 0x7F) || stKeysOnJoy[1].test(b & 0x7F));
            if (!((!hotkey || onJoy) && handleStKeyAsKeybJoy(b))) {
                sendKeyByte(b, "processKeyboardData - sending to ST failed, errno: %d");
            }
            continue;
        }

        int len = keyboardPacketLength[(uint8_t)(b + 10)];
        if (cbKeyboardData.count < len) {
            return;   // the rest of the packet is still on the way
        }

        uint8_t bfr[8];
        for (int k = 0; k < len; k++) {
            bfr[k] = cbKeyboardData.get();
        }
        injectMode = 1;

        if (b >= KEYBDATA_MOUSE_ABS && b <= KEYBDATA_MOUSE_RELF) {
            ikbdAlive_fromStCode(ALIVE_MOUSE);
        } else if (b >= KEYBDATA_JOY_BOTH) {
            ikbdAlive_fromStCode(ALIVE_JOY);
        }

        switch (b) {
        case KEYBDATA_MOUSE_ABS:
            if (gotUsbMouse()) {
                continue;   // the USB mouse owns the pointer
            }
            break;
        case KEYBDATA_JOY0:
            if (firstJoy0 && joystickReporting == JOYREPORT_JOYSTICK) {
                bfr[0] = KEYBDATA_JOY1;
            } else if (firstJoy0) {
                ikbdLog("Ikbd::processKeyboardData - joy0->joy1 but not joystick mode is off, leaving as joy0");
            }
            break;
        case KEYBDATA_JOY1:
            if (firstJoy0 && joystickReporting == JOYREPORT_JOYSTICK) {
                bfr[0] = KEYBDATA_JOY0;
            } else if (firstJoy0) {
                ikbdLog("Ikbd::processKeyboardData - joy1->joy0 but not joystick mode is off, leaving as joy1");
            }
            break;
        case KEYBDATA_JOY_BOTH:
            // Swapped like the single-joystick packets, then the USB joysticks fill their places.
            if (firstJoy0 && joystickReporting == JOYREPORT_JOYSTICK) {
                uint8_t t = bfr[1];
                bfr[1] = bfr[2];
                bfr[2] = t;
            }
            if (inputDevices[INPUTDEV_JOY1].fd != -1) {
                bfr[1] = joystickStateByte(0);
            }
            if (inputDevices[INPUTDEV_JOY2].fd != -1) {
                bfr[2] = joystickStateByte(1);
            }
            break;
        default: break;
        }

        if (fdWrite(fdUart, bfr, len) < 0) {
            logWriteFailure("processKeyboardData - sending to ST failed, errno: %d");
        }
    }
}

void Ikbd::dumpBuffer(bool fromSt)
{
    CyclicBuffer& cb = fromSt ? cbStCommands : cbKeyboardData;
    std::string text = fromSt ? "ST says      : " : "Keyboard says: ";
    char hex[8];
    while (cb.count > 0) {
        uint8_t v = cb.get();
        snprintf(hex, sizeof(hex), "%02x ", v);
        text += hex;
        if (!fromSt) {
            fdWrite(fdUart, &v, 1);
        }
    }
    ikbdLog("%s", text.c_str());
}

// ---------------------------------------------------------------- to the ST

int Ikbd::fdWrite(int fd, const uint8_t* data, int count)
{
    return writeReport(fd, data, count, IkbdOutQueue::KIND_PACKET);
}

namespace {
void logSent(const uint8_t* data, int count)
{
    if (!flags.ikbdLogs.load()) {
        return;
    }
    std::string text = "sending to ST: ";
    char hex[8];
    for (int i = 0; i < count; i++) {
        snprintf(hex, sizeof(hex), "%02x ", data[i]);
        text += hex;
    }
    ikbdLog("%s", text.c_str());
}
}  // namespace

// A report goes straight to the UART while the line keeps up and nothing waits;
// otherwise it waits its turn. The result is that of the write when there was
// one, else the count (a later failure is logged when it happens).
int Ikbd::writeReport(int fd, const uint8_t* data, int count, IkbdOutQueue::Kind kind)
{
    if (fd == -1 || !outputEnabled) {
        logSent(data, count);   // also when the bytes are dropped
        return fd == -1 ? 0 : count;   // paused by the ST: dropped as if sent
    }
    if (outQueue.empty() && lineBacklogBytes() < LINE_AHEAD_BYTES) {
        return writeUart(fd, data, count);
    }
    outQueue.addPacket(data, count, kind);
    pumpLine();
    return count;
}

// What the UART still holds for the line: the larger of what the line cannot have
// sent yet at its rate and what the driver reports (a pseudo-terminal reports 0).
int Ikbd::lineBacklogBytes()
{
    uint64_t now = monotonicUs();
    int backlog = 0;
    if (lineBusyUntilUs > now) {
        backlog = (int)(((lineBusyUntilUs - now) * LINE_BYTES_PER_SECOND + 999999u) / 1000000u);
    }
    int queued = 0;
    if (fdUart != -1 && ioctl(fdUart, TIOCOUTQ, &queued) == 0 && queued > backlog) {
        backlog = queued;
    }
    return backlog;
}

int Ikbd::writeUart(int fd, const uint8_t* data, int count)
{
    logSent(data, count);
    int res = writeAll(fd, data, count);
    if (res > 0) {
        lineBusyUntilUs = std::max(lineBusyUntilUs, monotonicUs()) + (uint64_t)res * 1000000u / LINE_BYTES_PER_SECOND;
    }
    return res;
}

void Ikbd::pumpLine()
{
    if (fdUart == -1) {
        dropWaitingReports();
        return;
    }
    // Reports a flood made faster than merging can take go to the UART to wait there.
    bool flood = outQueue.reportBytesWaiting() > MAX_WAITING_REPORT_BYTES;
    IkbdOutQueue::Packet packet;
    while (!outQueue.empty() && (flood || lineBacklogBytes() < LINE_AHEAD_BYTES)) {
        outQueue.take(packet);
        if (writeUart(fdUart, packet.bytes, packet.count) < 0) {
            logWriteFailure("write to uart failed, errno: %d");
            dropWaitingReports(&packet);
            return;
        }
        flood = outQueue.reportBytesWaiting() > MAX_WAITING_REPORT_BYTES / 2 && flood;
    }
}

bool Ikbd::lineWait(struct timespec& wait)
{
    if (outQueue.empty() || fdUart == -1) {
        return false;
    }
    // The line has room again once fewer than LINE_AHEAD_BYTES are left to send.
    int over = lineBacklogBytes() - LINE_AHEAD_BYTES + 1;
    uint64_t us = over > 0 ? (uint64_t)over * 1000000u / LINE_BYTES_PER_SECOND : 0;
    if (us < 100) {
        us = 100;   // never spin on a line that is about to have room
    }
    wait.tv_sec = (time_t)(us / 1000000u);
    wait.tv_nsec = (long)(us % 1000000u) * 1000L;
    return true;
}

// Keys that never reached the line, oldest first. The first of them for a key
// tells what the ST holds: a release whose press went out leaves the key down
// there, so that release is owed; a press that did not go out leaves it up.
void Ikbd::forgetUnsentKeys(const std::vector<uint8_t>& keys)
{
    std::bitset<128> seen;
    for (uint8_t key : keys) {
        int code = key & 0x7F;
        if (seen.test(code)) {
            continue;
        }
        seen.set(code);
        if (key & 0x80) {
            stKeysDown.set(code);
            stReleasesPending.set(code);
        } else {
            stKeysDown.reset(code);
            stReleasesPending.reset(code);
        }
    }
}

// The line failed or went away: what waited for it is lost, as a failed report is.
void Ikbd::dropWaitingReports(const IkbdOutQueue::Packet* failed)
{
    std::vector<uint8_t> keys;
    if (failed && failed->kind == IkbdOutQueue::KIND_KEY) {
        keys.push_back(failed->bytes[0]);
    }
    std::vector<uint8_t> waiting = outQueue.clear();
    keys.insert(keys.end(), waiting.begin(), waiting.end());
    forgetUnsentKeys(keys);
    lineBusyUntilUs = 0;
}

void Ikbd::sendMousePosRelative(int fd, uint8_t buttons, int8_t xRel, int8_t yRel)
{
    if (fd == -1 || !mouseEnabled || mouseMode != MOUSEMODE_REL) {
        return;
    }
    if (!mouseAtTop) {
        yRel = (int8_t)-yRel;
    }
    uint8_t bfr[3] = {(uint8_t)(KEYBDATA_MOUSE_REL8 | (buttons & 7)), (uint8_t)xRel, (uint8_t)yRel};
    if (fdWrite(fd, bfr, 3) < 0) {
        logWriteFailure("sendMousePosRelative failed, errno: %d");
    }
}

// A packet carries at most 127 either way; more would wrap and move the other way.
// Motion that has to wait for the line is merged with the motion after it.
void Ikbd::sendMouseMotion(int dx, int dy)
{
    if (fdUart == -1 || !mouseEnabled || mouseMode != MOUSEMODE_REL) {
        return;
    }
    if (!outputEnabled) {
        // Dropped, but logged as every report.
        do {
            int stepX = dx > MAX_MOUSE_STEP ? MAX_MOUSE_STEP : (dx < -MAX_MOUSE_STEP ? -MAX_MOUSE_STEP : dx);
            int stepY = dy > MAX_MOUSE_STEP ? MAX_MOUSE_STEP : (dy < -MAX_MOUSE_STEP ? -MAX_MOUSE_STEP : dy);
            sendMousePosRelative(fdUart, (uint8_t)mouseBtnsPressed, (int8_t)stepX, (int8_t)stepY);
            dx -= stepX;
            dy -= stepY;
        } while (dx != 0 || dy != 0);
        return;
    }
    outQueue.addMotion((uint8_t)(KEYBDATA_MOUSE_REL8 | (mouseBtnsPressed & 7)), dx, mouseAtTop ? dy : -dy);
    pumpLine();
}

void Ikbd::sendMousePosAbsolute(int fd, uint8_t buttonEvents)
{
    if (fd == -1 || !mouseEnabled || mouseMode != MOUSEMODE_ABS) {
        return;
    }
    uint8_t bfr[6] = {KEYBDATA_MOUSE_ABS, buttonEvents, 0, 0, 0, 0};
    Utils::storeWord(bfr + 2, (uint16_t)absX);
    Utils::storeWord(bfr + 4, (uint16_t)absY);
    if (fdWrite(fd, bfr, 6) < 0) {
        logWriteFailure("sendMousePosAbsolute failed, errno: %d");
    }
}

void Ikbd::sendJoyState(int joy, uint8_t state)
{
    uint8_t bfr[2] = {(uint8_t)(joy == 0 ? KEYBDATA_JOY0 : KEYBDATA_JOY1), state};
    if (fdWrite(fdUart, bfr, 2) < 0) {
        logWriteFailure("write to uart (0) failed, errno: %d");
    }
}

void Ikbd::sendBothJoyReport()
{
    uint8_t j0 = joystickStateByte(0);
    uint8_t j1 = joystickStateByte(1);
    uint8_t bfr[3] = {KEYBDATA_JOY_BOTH, firstJoy0 ? j1 : j0, firstJoy0 ? j0 : j1};
    if (fdWrite(fdUart, bfr, 3) < 0) {
        logWriteFailure("write to uart failed, errno: %d");
    }
}

void Ikbd::sendJoyButtonsInMouseMode()
{
    uint8_t buttons = KEYBDATA_MOUSE_REL8;
    if (joystick[0].lastFire) {
        buttons |= 2;
    }
    if (joystick[1].lastFire) {
        buttons |= 1;
    }
    uint8_t bfr[3] = {buttons, 0, 0};
    if (fdWrite(fdUart, bfr, 3) < 0) {
        logWriteFailure("write to uart (1) failed, errno: %d");
    }
}

void Ikbd::fixAbsMousePos()
{
    if (absX < 0) {
        absX = 0;
    }
    if (absX > absMaxX) {
        absX = absMaxX;
    }
    if (absY < 0) {
        absY = 0;
    }
    if (absY > absMaxY) {
        absY = absMaxY;
    }
}

// One key byte. A release whose press reached the ST is owed until it is
// delivered (output paused, line down or a failed write), so no key stays held.
bool Ikbd::sendKeyByte(uint8_t stByte, const char* failText)
{
    int code = stByte & 0x7F;
    bool release = (stByte & 0x80) != 0;
    bool deliverable = fdUart != -1 && outputEnabled;

    if (release && stKeysDown.test(code) && !deliverable) {
        stReleasesPending.set(code);
        return false;
    }

    int res = writeReport(fdUart, &stByte, 1, IkbdOutQueue::KIND_KEY);
    if (res < 0) {
        logWriteFailure(failText);
        if (release && stKeysDown.test(code)) {
            stReleasesPending.set(code);
        }
        return false;
    }
    if (!deliverable || res != 1) {
        return false;
    }
    if (release) {
        stKeysDown.reset(code);
        stReleasesPending.reset(code);
    } else {
        stKeysDown.set(code);
        stReleasesPending.reset(code);   // pressed again: its old release is moot
    }
    return true;
}

void Ikbd::flushPendingReleases()
{
    if (stReleasesPending.none() || fdUart == -1 || !outputEnabled) {
        return;
    }
    for (int code = 0; code < 128; code++) {
        if (stReleasesPending.test(code)) {
            stReleasesPending.reset(code);
            sendKeyByte((uint8_t)(code | 0x80), "flushPendingReleases - sending to ST failed, errno: %d");
        }
    }
}

// A keyboard that goes away sends no more releases: let go of what it held.
void Ikbd::releaseHeldKeys()
{
    for (int code = 0; code < 256; code++) {
        if (!pressedKeys.test(code)) {
            continue;
        }
        pressedKeys.reset(code);
        handleKeyEvent(code, false, false);   // also lets go of keyboard-joystick directions and hotkeys
    }
}
