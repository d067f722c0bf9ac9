#include <gtest/gtest.h>

#include <atomic>

#include "core/Settings.h"
#include "core/Utils.h"
#include "ikbd/IkbdCoreLinks.h"
#include "ikbd/IkbdThread.h"
#include "tests/ikbd/IkbdPeer.h"

namespace {

// Linux key codes used below.
enum : uint16_t {
    K_W = 17, K_A = 30, K_S = 31, K_D = 32, K_LCTRL = 29, K_LSHIFT = 42, K_RSHIFT = 54, K_F11 = 87, K_F12 = 88,
    K_UP = 103,
};

std::atomic<uint32_t> g_configLastCmd{0};
uint32_t configLastCmd()
{
    return g_configLastCmd.load();
}

// The thread with the virtual keyboard; the keyboard-joystick settings are set before it starts.
class IkbdHotkeysTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        peer.stop();
        ikbdSetConfigStreamClock(nullptr);
    }

    void start(bool keybJoy0, bool keybJoy1)
    {
        Settings s;
        s.setBool("KEYBORD_JOY0", keybJoy0);
        s.setBool("KEYBORD_JOY1", keybJoy1);
        peer.openVirtualDevices();
        peer.start();
        peer.waitForSlot(INPUTDEV_VIRTUAL_KEYBOARD, true);
    }
    void key(uint16_t code, int32_t value) { peer.event(INPUTDEV_VIRTUAL_KEYBOARD, EVT_KEY, code, value); }
    void tap(uint16_t code)
    {
        key(code, 1);
        key(code, 0);
    }
    bool setting(const char* name) { return Settings().getBool(name, false); }

    TempRoot root;
    IkbdPeer peer{root};
};

struct KeyStep {
    uint16_t code;
    int32_t value;
    Bytes expected;
};

TEST_F(IkbdHotkeysTest, KeySetZeroActsAsJoystickZero)
{
    start(true, false);
    const KeyStep mouseMode[] = {
        {K_W, 1, {0xFE, 0x01}},
        {K_W, 0, {0xFE, 0x00}},
        {K_LSHIFT, 1, {0xFA, 0x00, 0x00}},   // fire is the left mouse button in mouse mode
        {K_LSHIFT, 0, {0xF8, 0x00, 0x00}},
        {K_A, 1, {0xFE, 0x04}},
        {K_D, 1, {0xFE, 0x08}},   // the later key overwrites the axis
        {K_D, 0, {0xFE, 0x00}},   // although A is still held
        {K_A, 0, {}},
        {K_UP, 1, {0x48}},        // a key of set 1, which is off
        {K_UP, 0, {0xC8}},
    };
    for (const KeyStep& s : mouseMode) {
        SCOPED_TRACE(s.code);
        key(s.code, s.value);
        peer.expect(s.expected);
    }
    peer.fromSt({0x14});
    key(K_LSHIFT, 1);
    peer.expect({0xFE, 0x80});
    key(K_S, 1);
    peer.expect({0xFE, 0x82});
    key(K_S, 0);
    key(K_LSHIFT, 0);
    peer.expect({0xFE, 0x80, 0xFE, 0x00});
}

TEST_F(IkbdHotkeysTest, CtrlShiftF12TogglesKeyboardJoysticks)
{
    start(false, false);
    peer.fromSt({0x14});
    key(K_W, 1);   // W held as a key across the toggle
    peer.expect({0x11});

    // Every key pressed while all three are held counts as the combination again.
    key(K_LCTRL, 1);
    key(K_LSHIFT, 1);
    tap(K_F12);
    peer.expect({0x1D, 0x2A, 0x61, 0xE1});
    EXPECT_TRUE(setting("KEYBORD_JOY0"));
    EXPECT_FALSE(setting("KEYBORD_JOY1"));

    // While the modifiers are held keys are keys; the held W is released as a key.
    tap(K_A);
    key(K_W, 0);
    peer.expect({0x1E, 0x9E, 0x91});
    key(K_LSHIFT, 0);
    key(K_LCTRL, 0);
    peer.expect({0xAA, 0x9D});

    tap(K_W);
    peer.expect({0xFE, 0x01, 0xFE, 0x00});

    // Right shift toggles set 1; left shift again turns set 0 off.
    key(K_LCTRL, 1);
    key(K_RSHIFT, 1);
    tap(K_F12);
    key(K_RSHIFT, 0);
    key(K_LSHIFT, 1);
    tap(K_F12);
    key(K_LSHIFT, 0);
    key(K_LCTRL, 0);
    peer.expect({0x1D, 0x36, 0x61, 0xE1, 0xB6, 0x2A, 0x61, 0xE1, 0xAA, 0x9D});
    EXPECT_FALSE(setting("KEYBORD_JOY0"));
    EXPECT_TRUE(setting("KEYBORD_JOY1"));
    tap(K_UP);
    tap(K_W);
    peer.expect({0xFF, 0x01, 0xFF, 0x00, 0x11, 0x91});
}

TEST_F(IkbdHotkeysTest, CtrlShiftF11SwapsTheJoysticks)
{
    start(false, false);
    peer.fromSt({0x14});
    peer.fromKeyboard({0xFE, 0x01});
    peer.expect({0xFE, 0x01});

    key(K_LCTRL, 1);
    key(K_RSHIFT, 1);
    tap(K_F11);
    key(K_RSHIFT, 0);
    key(K_LCTRL, 0);
    peer.expect({0x1D, 0x36, 0x62, 0xE2, 0xB6, 0x9D});
    EXPECT_TRUE(setting("JOY_FIRST_IS_0"));
    peer.fromKeyboard({0xFE, 0x01});
    peer.expect({0xFF, 0x01});
}

TEST_F(IkbdHotkeysTest, ConfigToolInUsePausesHotkeysAndKeyboardJoysticks)
{
    ikbdSetConfigStreamClock(configLastCmd);
    g_configLastCmd = Utils::getCurrentMs();
    start(true, false);
    key(K_LCTRL, 1);
    key(K_LSHIFT, 1);
    tap(K_F12);
    key(K_LSHIFT, 0);
    key(K_LCTRL, 0);
    tap(K_W);
    peer.expect({0x1D, 0x2A, 0x61, 0xE1, 0xAA, 0x9D, 0x11, 0x91});   // W: not the joystick while paused
    EXPECT_TRUE(setting("KEYBORD_JOY0"));

    g_configLastCmd = Utils::getCurrentMs() - 2001;
    tap(K_W);
    peer.expect({0xFE, 0x01, 0xFE, 0x00});
}

TEST_F(IkbdHotkeysTest, StKeyboardKeysAsJoystickAndHotkeys)
{
    start(false, true);
    peer.fromSt({0x14});
    // Cursor up of the ST's own keyboard is joystick 1 up, and the ST does not see the key.
    peer.fromKeyboard({0x48, 0xC8});
    peer.expect({0xFF, 0x01, 0xFF, 0x00});
    peer.fromKeyboard({0x1E, 0x9E});
    peer.expect({0x1E, 0x9E});

    // Control, right shift (set 1's fire) and Undo of the ST's keyboard: set 1 goes off; the
    // hotkey bytes still reach the ST, and fire is let go where it was pressed.
    peer.fromKeyboard({0x1D, 0x36, 0x61, 0xE1, 0x48, 0xC8, 0xB6, 0x9D});
    peer.expect({0x1D, 0xFF, 0x80, 0x61, 0xE1, 0x48, 0xC8, 0xFF, 0x00, 0x9D});
    EXPECT_FALSE(setting("KEYBORD_JOY1"));
    peer.fromKeyboard({0x48, 0xC8});
    peer.expect({0x48, 0xC8});
}

TEST_F(IkbdHotkeysTest, KeyboardThatGoesAwayLetsGoOfItsJoystick)
{
    start(true, false);
    peer.fromSt({0x14});
    key(K_D, 1);
    key(K_LSHIFT, 1);
    peer.expect({0xFE, 0x08, 0xFE, 0x88});
    peer.closeWriter(INPUTDEV_VIRTUAL_KEYBOARD);
    peer.waitForSlot(INPUTDEV_VIRTUAL_KEYBOARD, false);
    peer.expect({0xFE, 0x80, 0xFE, 0x00});
}

TEST_F(IkbdHotkeysTest, KeySetsReloadWithTheSettings)
{
    start(true, false);
    Settings s;
    s.setString("KEYBOARD_KEYS_JOY0", "LEFT%DOWN%RIGHT%UP%RCTRL");
    ikbdReloadRequested = true;
    EXPECT_EQ(peer.drain(), Bytes{});
    tap(K_UP);
    tap(K_W);
    peer.expect({0xFE, 0x01, 0xFE, 0x00, 0x11, 0x91});
}

}  // namespace
