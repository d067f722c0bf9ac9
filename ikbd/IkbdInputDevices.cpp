// The emulated IKBD seen from the input devices: finding the Linux mice,
// keyboards and joysticks (real and virtual), reading their event records, and
// translating them into the IKBD's reports; the hotkeys and the keyboard
// joysticks on the way.
#include "ikbd/Ikbd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Debug.h"
#include "core/PathRoot.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "ikbd/IkbdCoreLinks.h"
#include "ikbd/IkbdLog.h"

namespace {

// The comparison is strict: an axis at 16000 still counts as centred, 16001 is a direction.
constexpr int JOY_AXIS_THRESHOLD = 16000;
constexpr int LINUX_KEY_UP = 103;
constexpr int LINUX_KEY_DOWN = 108;
constexpr uint32_t VIRTUAL_MOUSE_RECENT_MS = 9999;
constexpr int KEYB_JOY_AXIS_VALUE = 20000;   // beyond the direction threshold either way

// Linux key codes of the hotkeys and of the grab toggle.
constexpr int LINUX_KEY_LCTRL = 29;
constexpr int LINUX_KEY_RCTRL = 97;
constexpr int LINUX_KEY_LALT = 56;
constexpr int LINUX_KEY_RALT = 100;
constexpr int LINUX_KEY_LSHIFT = 42;
constexpr int LINUX_KEY_RSHIFT = 54;
constexpr int LINUX_KEY_F11 = 87;
constexpr int LINUX_KEY_F12 = 88;

const char* onOff(bool on)
{
    return on ? "ON" : "OFF";
}

// Mouse buttons as key bytes, by absolute button event bit.
uint8_t mouseButtonKey(uint8_t event)
{
    // A release byte is the press byte with bit 7 set: 0x74 and 0xF4 for the left button, 0x75 and
    // 0xF5 for the right.
    switch (event) {
    case 4: return 0x74;
    case 8: return 0xF4;
    case 1: return 0x75;
    case 2: return 0xF5;
    default: return 0;
    }
}

}  // namespace

void Ikbd::initDevs()
{
    virtualMouseLastUse = 0;
    for (int i = 0; i < INPUTDEV_COUNT; i++) {
        // deinitDev closes any descriptor other than -1, so the slot is marked empty first and the
        // call only resets its state.
        inputDevices[i].fd = -1;
        recordFill[i] = 0;
        deinitDev(i);
    }
}

// Empties a slot so that a later scan can fill it again, as processFoundDev only opens into slots
// whose descriptor is -1. On an empty slot it still resets the state and redraws the display line.
void Ikbd::deinitDev(int slot)
{
    if (slot < 0 || slot >= INPUTDEV_COUNT) {
        return;
    }
    if (inputDevices[slot].fd != -1) {
        close(inputDevices[slot].fd);
    }
    inputDevices[slot].fd = -1;
    inputDevices[slot].devPath[0] = 0;
    recordFill[slot] = 0;

    if (slot == INPUTDEV_JOY1 || slot == INPUTDEV_JOY2) {
        // A vanished device sends no more events to centre the stick or release its buttons. The
        // subtraction turns the slot into joystick index 0 or 1.
        initJoystickState(slot - INPUTDEV_JOY1);
    }
    if (slot == INPUTDEV_KEYBOARD || slot == INPUTDEV_VIRTUAL_KEYBOARD) {
        // The lost keyboard can no longer report its releases. The real and the virtual keyboard
        // share one set of held keys.
        releaseHeldKeys();
    }
    showDevicesOnDisplay();
}

// Closes the descriptors only; the joystick, key and display resets of deinitDev are not done
// here.
void Ikbd::closeDevs()
{
    for (int i = 0; i < INPUTDEV_COUNT; i++) {
        if (inputDevices[i].fd != -1) {
            close(inputDevices[i].fd);
            inputDevices[i].fd = -1;
        }
    }
}

int Ikbd::getFdByIndex(int slot) const
{
    if (slot < 0 || slot >= INPUTDEV_COUNT) {
        return -1;
    }
    return inputDevices[slot].fd;
}

// A real mouse counts while its node is open. An open FIFO does not show that anyone uses it, so
// the virtual mouse counts only up to 9999 ms after its last record.
bool Ikbd::gotUsbMouse() const
{
    if (inputDevices[INPUTDEV_MOUSE].fd != -1) {
        return true;
    }
    return inputDevices[INPUTDEV_VIRTUAL_MOUSE].fd != -1 &&
           (uint32_t)(Utils::getCurrentMs() - virtualMouseLastUse) <= VIRTUAL_MOUSE_RECENT_MS;
}

bool Ikbd::gotUsbKeyb() const
{
    return inputDevices[INPUTDEV_KEYBOARD].fd != -1;
}

bool Ikbd::gotUsbJoy1() const
{
    return inputDevices[INPUTDEV_JOY1].fd != -1;
}

bool Ikbd::gotUsbJoy2() const
{
    return inputDevices[INPUTDEV_JOY2].fd != -1;
}

void Ikbd::markVirtualMouseUsed()
{
    virtualMouseLastUse = Utils::getCurrentMs();
}

// The link's name tells the kind of device, its target the node to open. Repeated scans leave open
// devices alone, because processFoundDev turns down slots that are filled and joystick paths
// already in use.
void Ikbd::findDevices()
{
    std::string dirPath = PathRoot::apply("/dev/input/by-path");
    DIR* dir = opendir(dirPath.c_str());
    if (!dir) {
        return;
    }
    while (struct dirent* de = readdir(dir)) {
        bool joystick = strstr(de->d_name, "joystick") != nullptr;
        bool event = strstr(de->d_name, "event") != nullptr;
        // Equal flags mean that both words are in the name or neither is. A name ending in
        // -event-kbd passes on "event" alone, one ending in -joystick on "joystick" alone.
        if (joystick == event) {
            continue;   // -event-joystick and plain -mouse nodes are not ours
        }
        std::string linkPath = dirPath + "/" + de->d_name;
        struct stat st {};
        if (lstat(linkPath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            continue;
        }
        char target[1024];
        // readlink does not terminate its result, so one byte of the buffer is kept back for the
        // zero added below.
        ssize_t len = readlink(linkPath.c_str(), target, sizeof(target) - 1);
        if (len < 0) {
            continue;
        }
        target[len] = 0;
        // Only the last part of the target is kept: ../event3 becomes event3 and is opened as
        // /dev/input/event3 under the path root.
        const char* slash = strrchr(target, '/');
        std::string node = slash ? slash + 1 : target;
        if (node.empty() || node == "." || node == "..") {
            continue;
        }
        std::string devicePath = PathRoot::apply("/dev/input/" + node);
        processFoundDev(de->d_name, devicePath.c_str());
    }
    closedir(dir);
    showDevicesOnDisplay();
}

void Ikbd::findVirtualDevices()
{
    std::string dirPath = PathRoot::apply("/tmp/vdev/");
    DIR* dir = opendir(dirPath.c_str());
    if (!dir) {
        return;
    }
    while (struct dirent* de = readdir(dir)) {
        std::string path = dirPath + de->d_name;
        struct stat st {};
        // stat follows links, unlike the lstat in findDevices, so a link to a FIFO is accepted
        // here as well.
        if (stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
            continue;
        }
        if (!strstr(de->d_name, "mouse") && !strstr(de->d_name, "kbd")) {
            continue;
        }
        if (path.size() > 1023) {
            continue;
        }
        // The full path serves as the name too, since the virtual entries of deviceKinds match on
        // /tmp/vdev/. A bare "mouse" would be taken for the real mouse.
        processFoundDev(path.c_str(), path.c_str());
    }
    closedir(dir);
    showDevicesOnDisplay();
}

namespace {

// Device kinds by what their name contains; the first match wins.
struct DeviceKind {
    const char* nameHas;
    int slot;   // -1: a joystick, which takes the first free joystick slot
    const char* label;
    bool grabbed;
};
// The order matters: /tmp/vdev/mouse also contains "mouse", so the virtual entries must come
// before the general ones. The virtual devices are FIFOs, which have no input grab.
const DeviceKind deviceKinds[] = {
    {"/tmp/vdev/mouse", INPUTDEV_VIRTUAL_MOUSE, "/tmp/vdev/mouse", false},
    {"/tmp/vdev/kbd", INPUTDEV_VIRTUAL_KEYBOARD, "/tmp/vdev/keyboard", false},
    {"mouse", INPUTDEV_MOUSE, "mouse", true},
    {"kbd", INPUTDEV_KEYBOARD, "keyboard", true},
    {"joystick", -1, nullptr, true},
};

}  // namespace

// Chooses the slot first and opens the device last. The slot is written only after a successful
// open, so a device that is refused or fails to open leaves it free for the next scan.
void Ikbd::processFoundDev(const char* name, const char* devicePath)
{
    Debug::out(LOG_DEBUG, "Ikbd::processFoundDev(%s, %s)", name, devicePath);

    const DeviceKind* kind = nullptr;
    for (const DeviceKind& k : deviceKinds) {
        if (strstr(name, k.nameHas)) {
            kind = &k;
            break;
        }
    }
    if (!kind) {
        return;
    }

    int slot = kind->slot;
    const char* label = kind->label;
    if (slot == -1) {
        if (inputDevices[firstJoySlot].fd == -1) {
            // When only the second joystick is open, a scan meets its node again while the first
            // slot is free. Without this test the same stick would fill both slots. deinitDev
            // clears devPath, so an emptied slot matches no device.
            if (strcmp(devicePath, inputDevices[secondJoySlot].devPath) == 0) {
                Debug::out(LOG_DEBUG, "%s: already connected as joystick 2", devicePath);
                return;
            }
            slot = firstJoySlot;
            label = "joystick1";
        } else if (inputDevices[secondJoySlot].fd == -1) {
            if (strcmp(devicePath, inputDevices[firstJoySlot].devPath) == 0) {
                Debug::out(LOG_DEBUG, "%s: already cannected as joystick 1", devicePath);
                return;
            }
            slot = secondJoySlot;
            label = "joystick2";
        } else {
            Debug::out(LOG_DEBUG, "%s: already have both joysticks", devicePath);
            return;
        }
    } else if (inputDevices[slot].fd != -1) {
        bool mouse = slot == INPUTDEV_MOUSE || slot == INPUTDEV_VIRTUAL_MOUSE;
        Debug::out(LOG_DEBUG, mouse ? "%s: already have a mouse" : "%s: already have a keyboard", devicePath);
        return;
    }

    // Checked before the open because snprintf would cut a longer path short, and the joystick
    // tests above compare whole paths.
    if (strlen(devicePath) >= sizeof(inputDevices[slot].devPath)) {
        Debug::out(LOG_ERROR, "Ikbd::processFoundDev - device path too long, skipping: %s", devicePath);
        return;
    }

    // Without O_NONBLOCK, opening a FIFO would wait for a writer, and a read with no data would
    // stall the thread. O_CLOEXEC keeps the descriptor out of programs started later.
    int fd = open(devicePath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Debug::out(LOG_ERROR, "Failed to open input device %s (%s) : %s ", devicePath, label, strerror(errno));
        return;
    }
    inputDevices[slot].fd = fd;
    snprintf(inputDevices[slot].devPath, sizeof(inputDevices[slot].devPath), "%s", devicePath);
    // Bytes of a half-read record from the slot's former device must not be joined to the new
    // device's data.
    recordFill[slot] = 0;
    Debug::out(LOG_DEBUG, "Got device (%s): %s", label, devicePath);

    if (kind->grabbed) {
        grabExclusiveAccess(fd);   // a device that cannot be grabbed is still used
        if (slot == INPUTDEV_KEYBOARD) {
            keyboardExclusiveAccess = 1;   // the toggle follows the keyboard alone
        }
    }
}

void Ikbd::showDevicesOnDisplay()
{
    // The line is a snapshot. A virtual mouse that goes idle stays on it until the next redraw,
    // and the virtual keyboard is not listed.
    std::string line = "IKBD: ";
    if (gotUsbKeyb()) {
        line += "Keyb ";
    }
    if (gotUsbMouse()) {
        line += "Mou ";
    }
    if (inputDevices[INPUTDEV_JOY1].fd != -1) {
        line += "J1 ";
    }
    if (inputDevices[INPUTDEV_JOY2].fd != -1) {
        line += "J2 ";
    }
    ikbdDisplaySetLine(IKBD_DISPLAY_LINE, line.c_str());
}

// Does one read per call and asks for no more than the current record still lacks, so bytes of the
// following record stay in the descriptor for the next call.
void Ikbd::readInputDevice(int slot)
{
    int fd = getFdByIndex(slot);
    if (fd == -1) {
        return;
    }
    bool joystickSlot = slot == INPUTDEV_JOY1 || slot == INPUTDEV_JOY2;
    int recordSize = joystickSlot ? (int)sizeof(JoystickEventRecord) : (int)sizeof(InputEventRecord);

    // The read continues where the last one stopped: if a record had 8 bytes and 3 were already
    // here, this would ask for 5 and store them from offset 3.
    ssize_t res = read(fd, recordBuffer[slot] + recordFill[slot], (size_t)(recordSize - recordFill[slot]));
    if (res < 0) {
        // No data yet or an interrupted call is not a failure; the slot and its partial record
        // stay as they are.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return;
        }
        // ENODEV is what an unplugged device gives, an ordinary event that needs no error in the
        // log.
        if (errno != ENODEV) {
            Debug::out(LOG_ERROR, "ikbdThreadCode() read(%d) : %s", slot, strerror(errno));
            ikbdLog("ikbdThreadCode() read(%d) : %s", slot, strerror(errno));
        }
        deinitDev(slot);   // a failing device would keep select busy for ever
        return;
    }
    // A FIFO reads as end of file once its last writer has closed it. The slot is emptied, and a
    // later scan can open the FIFO again.
    if (res == 0) {
        Debug::out(LOG_DEBUG, "ikbdThreadCode() read(%d) returned 0 (EOF) closing %d", slot, slot);
        deinitDev(slot);
        return;
    }

    recordFill[slot] += (int)res;
    if (recordFill[slot] < recordSize) {
        return;   // the rest of the record comes with the next read
    }
    recordFill[slot] = 0;

    if (joystickSlot) {
        JoystickEventRecord js;
        // The byte buffer need not be aligned for the record type, hence the copy instead of a
        // cast.
        memcpy(&js, recordBuffer[slot], sizeof(js));
        processJoystick(js, slot - INPUTDEV_JOY1);
        return;
    }

    InputEventRecord ev;
    memcpy(&ev, recordBuffer[slot], sizeof(ev));
    switch (slot) {
    case INPUTDEV_MOUSE: processMouse(ev); break;
    case INPUTDEV_KEYBOARD:
    case INPUTDEV_VIRTUAL_KEYBOARD: processKeyboard(ev, ikbdHotkeysPaused()); break;
    case INPUTDEV_VIRTUAL_MOUSE:
        markVirtualMouseUsed();
        processMouse(ev);
        break;
    default: break;
    }
}

// ---------------------------------------------------------------- input events

void Ikbd::processMouse(const InputEventRecord& ev)
{
    if (ev.type == EVT_KEY) {
        // Linux numbers mouse buttons from 0x110 up, and processKeyboard drops codes above 255, so
        // further buttons end there. A real key code reported by a mouse device is handled as a
        // key.
        if (ev.code != CODE_BTN_LEFT && ev.code != CODE_BTN_RIGHT) {
            processKeyboard(ev, ikbdHotkeysPaused());
            return;
        }
        ikbdAlive_fromUsb(ALIVE_MOUSE);

        uint32_t buttons = mouseBtnsPressed;
        // Two encodings run side by side. In buttons, 2 is left and 1 is right, set while held. In
        // event, 4 and 8 are left press and release, 1 and 2 right press and release.
        uint8_t event;
        if (ev.code == CODE_BTN_LEFT) {
            buttons = ev.value ? (buttons | 2) : (buttons & ~2u);
            event = ev.value ? 4 : 8;
        } else {
            buttons = ev.value ? (buttons | 1) : (buttons & ~1u);
            event = ev.value ? 1 : 2;
        }
        // Button events are gathered in every mouse mode, whether or not a report goes out below.
        absButtonEvents |= event;

        if (buttons != mouseBtnsPressed) {
            mouseBtnsPressed = buttons;
            // Bit 4 makes the buttons act as keys, in addition to the mouse report below. Being
            // inside the change test, it sends no second key byte for a repeated press record.
            if (mouseBtnAction & 4) {
                sendKeyByte(mouseButtonKey(event), "processMouse - sending to ST failed, errno: %d");
            }
        }

        if (mouseMode == MOUSEMODE_ABS) {
            bool releaseEvent = event == 8 || event == 2;
            // Bit 1 asks for a report on press, bit 2 on release. With mouseBtnAction 1, a left
            // press (event 4) is reported and its release (event 8) is not.
            if ((releaseEvent && (mouseBtnAction & 2)) || (!releaseEvent && (mouseBtnAction & 1))) {
                sendMousePosAbsolute(fdUart, event);
            }
        } else {
            // Relative packets carry the buttons, so a packet with zero motion reports the change.
            sendMousePosRelative(fdUart, (uint8_t)mouseBtnsPressed, 0, 0);
        }
        return;
    }

    if (ev.type != EVT_REL) {
        return;
    }
    ikbdAlive_fromUsb(ALIVE_MOUSE);

    // Beyond any screen; also keeps a wild value from flooding the line.
    int value = ev.value > MAX_MOUSE_MOTION ? MAX_MOUSE_MOTION : (ev.value < -MAX_MOUSE_MOTION ? -MAX_MOUSE_MOTION : ev.value);

    switch (ev.code) {
    case CODE_REL_X:
        absX += value;
        fixAbsMousePos();
        sendMouseMotion(value, 0);
        break;
    case CODE_REL_Y:
        // With Y counted from the bottom, moving down lowers absY: a value of 5 takes 100 to 95
        // instead of 105. sendMouseMotion below gets the value unflipped in both cases.
        absY += mouseAtTop ? value : -value;
        fixAbsMousePos();
        sendMouseMotion(0, value);
        break;
    case CODE_REL_WHEEL:
        if (wheelAsKeys) {
            // One wheel record gives one key stroke whatever its size: a value of 3 sends a single
            // cursor up, a value of -3 a single cursor down.
            int stKey = keyTranslator.pcKeyToSt(value > 0 ? LINUX_KEY_UP : LINUX_KEY_DOWN);
            if (stKey != 0 && fdUart != -1) {
                ikbdLog("\nEV_REL -> REL_WHEEL: ev->value: %d, stKey: %d", ev.value, stKey);
                // Press and release go out in one write, because the wheel has no release event
                // that could end the key later.
                uint8_t bfr[2] = {(uint8_t)stKey, (uint8_t)(stKey | 0x80)};
                if (fdWrite(fdUart, bfr, 2) < 0) {
                    logWriteFailure("processMouse - sending to ST failed, errno: %d");
                }
            }
        }
        break;
    default: break;
    }
}

void Ikbd::processKeyboard(const InputEventRecord& ev, bool hotkeysPaused)
{
    if (ev.type == EVT_SYN || ev.type == EVT_MSC) {
        return;
    }
    if (ev.type != EVT_KEY) {
        Debug::out(LOG_DEBUG, "Ikbd::processKeyboard() ***UNKNOWN*** ev->type=%d ev->code=0x%04x ev->value=0x%08x\n",
                   ev.type, ev.code, (unsigned)ev.value);
        return;
    }
    ikbdAlive_fromUsb(ALIVE_KEY);
    // The bitsets indexed by Linux code hold 256 bits, and std::bitset throws on a position beyond
    // its size.
    if (ev.code > 255) {
        return;
    }

    if (ev.value == 0) {
        pressedKeys.reset(ev.code);
    } else if (ev.value == 1) {
        pressedKeys.set(ev.code);
        // Tested after the new key is recorded, so any of the four may be pressed last. The press
        // still goes on to handleKeyEvent.
        if (pressedKeys.test(LINUX_KEY_LCTRL) && pressedKeys.test(LINUX_KEY_RCTRL) && pressedKeys.test(LINUX_KEY_LALT) &&
            pressedKeys.test(LINUX_KEY_RALT)) {
            toggleKeyboardExclusiveAccess();
        }
    } else {
        return;   // auto-repeat: the ST repeats keys itself
    }
    handleKeyEvent(ev.code, ev.value == 1, hotkeysPaused);
}

// Decides where a key goes: to a keyboard joystick or as a scan code to the ST. Hotkeys are
// handled on the way, but a hotkey only skips the joystick translation; its byte is still sent to
// the ST.
void Ikbd::handleKeyEvent(int linuxCode, bool down, bool hotkeysPaused)
{
    int stKey = keyTranslator.pcKeyToSt(linuxCode);
    if (stKey == 0) {
        return;   // no ST key
    }
    // This comes before the early returns below, so the hotkey counters also see the releases of
    // keys that end at a joystick.
    bool hotkey = handleHotkeys(linuxCode, down, hotkeysPaused);

    // A release goes where its press went, also when the settings changed in between.
    if (!down) {
        // If set 0 is switched off while its fire key is held, the bit in pcKeysOnJoy is still set
        // and the release lets go of fire. Judged by the current settings, the release would go to
        // the ST and fire would stay held.
        for (int set = 0; set < KeybJoyKeys::SET_COUNT; set++) {
            if (pcKeysOnJoy[set].test((size_t)linuxCode)) {
                handlePcKeyAsKeybJoy(set, linuxCode, 0);
                return;
            }
        }
    }
    // The opposite case: a key pressed before its set was switched on. Its release must reach the
    // ST, or the ST would take the key as still held. stKeysDown is indexed by the scan code
    // without the release bit.
    bool pressWentAsKey = !down && stKeysDown.test((size_t)(stKey & 0x7F));
    if (!hotkey && !pressWentAsKey) {
        // Set 0 is tried first, so a key that is in both enabled sets moves joystick 0 alone.
        if (keybJoy0 && keybJoyKeys.isKeybJoyKeyPc(0, linuxCode)) {
            handlePcKeyAsKeybJoy(0, linuxCode, down ? 1 : 0);
            return;
        }
        if (keybJoy1 && keybJoyKeys.isKeybJoyKeyPc(1, linuxCode)) {
            handlePcKeyAsKeybJoy(1, linuxCode, down ? 1 : 0);
            return;
        }
    }

    if (!down) {
        // An ST release is the scan code with bit 7 set: 0x1E down becomes 0x9E up.
        stKey |= 0x80;
    }
    ikbdLog("\nEV_KEY: code %d, value %d, stKey: %02x", linuxCode, down ? 1 : 0, stKey);
    sendKeyByte((uint8_t)stKey, "processKeyboard - sending to ST failed, errno: %d");
}

// ---------------------------------------------------------------- hotkeys

void Ikbd::flipSetting(const char* key, uint8_t& value, const char* logFormat)
{
    uint8_t before = value;
    value = value ? 0 : 1;
    Settings s;
    s.setBool(key, value != 0);
    ikbdLog(logFormat, onOff(before), onOff(value));
    Debug::out(LOG_DEBUG, logFormat, onOff(before), onOff(value));
}

bool Ikbd::handleHotkeys(int linuxCode, bool down, bool hotkeysPaused)
{
    // Both Ctrl keys share one counter: with both held it is 2, and letting go of one leaves 1, so
    // Ctrl still counts as held.
    int* counter = nullptr;
    switch (linuxCode) {
    case LINUX_KEY_LCTRL:
    case LINUX_KEY_RCTRL: counter = &hotkeyCtrl; break;
    case LINUX_KEY_LSHIFT: counter = &hotkeyLShift; break;
    case LINUX_KEY_RSHIFT: counter = &hotkeyRShift; break;
    case LINUX_KEY_F11: counter = &hotkeyF11; break;
    case LINUX_KEY_F12: counter = &hotkeyF12; break;
    default: break;
    }
    if (counter) {
        // A release whose press came before this thread saw the keyboard must not
        // leave the key counted as less than up.
        *counter = down ? *counter + 1 : (*counter > 0 ? *counter - 1 : 0);
    }
    ikbdLog("Ikbd::handleHotkeys - %d, %d, %d", linuxCode, down ? 1 : 0, hotkeysPaused ? 1 : 0);

    // The counters above are kept up during a pause too, so a modifier released meanwhile does not
    // count as held afterwards. True sends the keys to the ST without joystick translation.
    if (hotkeysPaused) {
        return true;
    }

    if ((hotkeyLShift > 0 || hotkeyRShift > 0) && hotkeyCtrl > 0 && down) {
        if (hotkeyF11 > 0) {
            flipSetting("JOY_FIRST_IS_0", firstJoy0, "Ikbd::handleHotkeys - joy0 <-> joy1 [before: %s, now: %s]");
            setJoystickSlots();   // devices already open keep their slots
        } else if (hotkeyF12 > 0) {
            // The left Shift stands for set 0 and the right one for set 1; with both held, both
            // settings flip.
            if (hotkeyLShift > 0) {
                flipSetting("KEYBORD_JOY0", keybJoy0, "Ikbd::handleHotkeys - toggle joy0 translation [before: %s, now: %s]");
                hotkeyReleasePending = 1;
            }
            if (hotkeyRShift > 0) {
                flipSetting("KEYBORD_JOY1", keybJoy1, "Ikbd::handleHotkeys - toggle joy1 translation [before: %s, now: %s]");
                hotkeyReleasePending = 1;
            }
        }
    }

    // After a translation toggle, joystick translation stays off until all five counters are back
    // at 0, so keys of the combination are not caught by a set just switched on. The release that
    // brings the last counter to 0 still returns true.
    if (hotkeyReleasePending) {
        if (hotkeyLShift > 0 || hotkeyRShift > 0 || hotkeyCtrl > 0 || hotkeyF11 > 0 || hotkeyF12 > 0) {
            ikbdLog("Ikbd::handleHotkeys - hotkey release pending...");
        } else {
            hotkeyReleasePending = 0;
            ikbdLog("Ikbd::handleHotkeys - hotkey release not pending anymore");
        }
        return true;
    }
    return false;
}

void Ikbd::grabExclusiveAccess(int fd)
{
    // While the grab lasts, the kernel delivers the device's events to this descriptor alone, so
    // the keys do not also reach the Linux console. Closing the descriptor ends the grab.
    if (ioctl(fd, EVIOCGRAB, 1) != 0) {
        Debug::out(LOG_ERROR, "Ikbd::grabExclusiveAccess() ioctl failed : %s", strerror(errno));
    }
}

void Ikbd::releaseExclusiveAccess(int fd)
{
    if (ioctl(fd, EVIOCGRAB, 0) != 0) {
        Debug::out(LOG_ERROR, "Ikbd::releaseExclusiveAccess() ioctl failed : %s", strerror(errno));
    }
}

void Ikbd::toggleKeyboardExclusiveAccess()
{
    int fd = inputDevices[INPUTDEV_KEYBOARD].fd;
    Debug::out(LOG_DEBUG, "Ikbd::toggleKeyboardExclusiveAccess() fd=%d keyboardExclusiveAccess=%d\n", fd,
               keyboardExclusiveAccess);
    ikbdLog("Ikbd::toggleKeyboardExclusiveAccess() fd=%d keyboardExclusiveAccess=%d\n", fd, keyboardExclusiveAccess);
    if (fd == -1) {
        return;
    }
    if (keyboardExclusiveAccess) {
        releaseExclusiveAccess(fd);
    } else {
        grabExclusiveAccess(fd);
    }
    keyboardExclusiveAccess = keyboardExclusiveAccess ? 0 : 1;
}

// ---------------------------------------------------------------- keyboard joysticks

void Ikbd::handlePcKeyAsKeybJoy(int set, int linuxCode, int value)
{
    handleKeyAsKeybJoy(true, set, linuxCode, value != 0);
}

// Takes a byte from the ST's own keyboard, with bit 7 set for a release. True means that a
// keyboard joystick took it, false that it remains a key.
bool Ikbd::handleStKeyAsKeybJoy(uint8_t stByte)
{
    int code = stByte & 0x7F;
    bool down = (stByte & 0x80) == 0;

    if (!down) {
        // As in handleKeyEvent, a release follows its press, even if the set has been switched off
        // since.
        for (int set = 0; set < KeybJoyKeys::SET_COUNT; set++) {
            if (stKeysOnJoy[set].test((size_t)code)) {
                handleKeyAsKeybJoy(false, set, code, false);
                return true;
            }
        }
        if (stKeysDown.test((size_t)code)) {
            return false;   // its press reached the ST as a key
        }
    }

    bool inSet0 = keybJoyKeys.isKeybJoyKeySt(0, code);
    bool inSet1 = keybJoyKeys.isKeybJoyKeySt(1, code);
    // A key stays a key if a set that contains it is switched off, even when the other set has it
    // too and is on. Past this test, set 0 wins for a key in both.
    if ((inSet0 && !keybJoy0) || (inSet1 && !keybJoy1) || (!inSet0 && !inSet1)) {
        return false;
    }
    handleKeyAsKeybJoy(false, inSet0 ? 0 : 1, code, down);
    return true;
}

// Turns a key into a made-up joystick event and feeds it to processJoystick, so it shares the
// state and the reports of the real joystick with the same index. The first matching role wins.
void Ikbd::handleKeyAsKeybJoy(bool useLinux, int set, int code, bool down)
{
    if (set < 0 || set >= KeybJoyKeys::SET_COUNT) {
        return;
    }
    JoystickEventRecord js {0, 0, JSE_AXIS, 0};
    if (keybJoyKeys.isKeyUp(useLinux, set, code)) {
        js.number = 1;
        // Up is negative on axis 1. For set 0, a press stores -20000, which is beyond -16000 and
        // gives direction 1; a release stores 0 and centres the axis.
        js.value = down ? -KEYB_JOY_AXIS_VALUE : 0;
    } else if (keybJoyKeys.isKeyDown(useLinux, set, code)) {
        js.number = 1;
        js.value = down ? KEYB_JOY_AXIS_VALUE : 0;
    } else if (keybJoyKeys.isKeyLeft(useLinux, set, code)) {
        js.number = 0;
        js.value = down ? -KEYB_JOY_AXIS_VALUE : 0;
    } else if (keybJoyKeys.isKeyRight(useLinux, set, code)) {
        js.number = 0;
        js.value = down ? KEYB_JOY_AXIS_VALUE : 0;
    } else if (keybJoyKeys.isKeyFire(useLinux, set, code)) {
        js.type = JSE_BUTTON;
        js.number = 0;
        js.value = down ? 1 : 0;
    } else {
        return;
    }

    // Records which joystick holds the key, for the release handling in handleKeyEvent and
    // handleStKeyAsKeybJoy. Linux codes and ST scan codes are different numberings, so each has
    // its own bitset.
    if (useLinux && code >= 0 && code < 256) {
        pcKeysOnJoy[set].set((size_t)code, down);
    } else if (!useLinux && code >= 0 && code < 128) {
        stKeysOnJoy[set].set((size_t)code, down);
    }
    processJoystick(js, set);
}

void Ikbd::processJoystick(const JoystickEventRecord& ev, int joy)
{
    if (joy < 0 || joy > 1) {
        return;
    }
    JoystickState& js = joystick[joy];
    // The kernel adds 0x80 to the type of the events that describe the initial state, so an axis
    // arrives as 0x81 and fails these exact comparisons.
    if (ev.type == JSE_AXIS && ev.number < 8) {
        js.axis[ev.number] = ev.value;
    } else if (ev.type == JSE_BUTTON && ev.number < 12) {
        js.button[ev.number] = ev.value;
    } else {
        return;   // the initial-state events among them
    }
    ikbdAlive_fromUsb(ALIVE_JOY);

    // The two axes are judged separately, so diagonals combine: -20000 on both gives 4 and 1,
    // together 5 for up and left.
    int dir = 0;
    if (js.axis[0] < -JOY_AXIS_THRESHOLD) {
        dir |= 4;
    } else if (js.axis[0] > JOY_AXIS_THRESHOLD) {
        dir |= 8;
    }
    if (js.axis[1] < -JOY_AXIS_THRESHOLD) {
        dir |= 1;
    } else if (js.axis[1] > JOY_AXIS_THRESHOLD) {
        dir |= 2;
    }
    // Any held button is fire, so releasing one of two held buttons changes nothing for the ST.
    int fire = 0;
    for (int b : js.button) {
        if (b != 0) {
            fire = 0x80;
        }
    }

    // Axis jitter that crosses no threshold sends nothing. While the UART is closed, lastDir and
    // lastFire stay as they were, so a difference is still noticed at the first event after it
    // opens.
    if (fdUart == -1 || (dir == js.lastDir && fire == js.lastFire)) {
        return;
    }
    bool fireChanged = fire != js.lastFire;
    // The new state is stored before the report goes out, as the call in mouse mode passes no
    // state along.
    js.lastDir = dir;
    js.lastFire = fire;
    if (joystickReporting == JOYREPORT_MOUSE && fireChanged) {
        sendJoyButtonsInMouseMode();
    } else {
        // Direction and fire share one byte: up with fire held is 0x81.
        sendJoyState(joy, (uint8_t)(dir | fire));
    }
}
