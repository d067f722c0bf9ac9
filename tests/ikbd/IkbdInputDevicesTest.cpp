/*
 * Checks how the IKBD code finds input devices by their link names, assigns them to slots and
 * turns their events into bytes for the ST. The first tests run the whole thread: they plug fake
 * devices, wait for a slot to fill or empty, write events and compare the bytes that come out. The
 * grab tests call an Ikbd object directly on the test's own thread and read its state and log.
 * Slots live in the global inputDevices table, so every test has to leave it closed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "core/Settings.h"
#include "core/Utils.h"
#include "ikbd/Ikbd.h"
#include "ikbd/IkbdCoreLinks.h"
#include "tests/ikbd/FakeInputTree.h"
#include "tests/ikbd/IkbdPeer.h"

namespace {

// The words in the name decide the kind: a keyboard or mouse needs "event" as well, a joystick
// must not have it.
const char* KBD_LINK = "platform-3f980000.usb-usb-0:1.2:1.0-event-kbd";
const char* MOUSE_LINK = "platform-3f980000.usb-usb-0:1.3:1.0-event-mouse";
const char* JOY_LINK = "platform-3f980000.usb-usb-0:1.4:1.0-joystick";

// The IKBD thread with fake USB devices under /dev/input.
class IkbdInputDevicesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log file is read back by a test, so its directory has to exist before the thread
        // starts.
        root.mkdirs("/var/log");
        displayCapture::install();
    }
    void TearDown() override
    {
        // The thread stops first, so it is no longer writing display lines when the sink is taken
        // away.
        peer.stop();
        displayCapture::uninstall();
    }

    TempRoot root;
    FakeInputTree tree{root};
    IkbdPeer peer{root};
};

TEST_F(IkbdInputDevicesTest, DevicesAreTakenByTheirByPathNames)
{
    tree.plug(KBD_LINK, "event2");
    tree.plug(MOUSE_LINK, "event3");
    tree.plug("platform-3f980000.usb-usb-0:1.3:1.0-mouse", "mouse0");              // no event device
    tree.plug("platform-3f980000.usb-usb-0:1.4:1.0-event-joystick", "event4");     // both words
    tree.plug(JOY_LINK, "js0");
    peer.start();

    peer.waitForSlot(INPUTDEV_KEYBOARD, true);
    peer.waitForSlot(INPUTDEV_MOUSE, true);
    peer.waitForSlot(INPUTDEV_JOY2, true);   // a single joystick is ST joystick 1 by default
    EXPECT_EQ(std::string(inputDevices[INPUTDEV_KEYBOARD].devPath), tree.nodePath("event2"));
    EXPECT_EQ(std::string(inputDevices[INPUTDEV_MOUSE].devPath), tree.nodePath("event3"));
    EXPECT_EQ(std::string(inputDevices[INPUTDEV_JOY2].devPath), tree.nodePath("js0"));
    EXPECT_EQ(inputDevices[INPUTDEV_JOY1].fd, -1);
    EXPECT_TRUE(displayCapture::waitFor(IKBD_DISPLAY_LINE, "IKBD: Keyb Mou J2 "));

    // The grab fails on these nodes; they are used all the same.
    tree.event("event2", EVT_KEY, 30, 1);
    // Key code 30 goes out as 0x1E, the same number in hexadecimal.
    peer.expect({0x1E});
    tree.event("event3", EVT_REL, CODE_REL_X, 5);
    // The bytes are a header without buttons, then x = 5 and y = 0.
    peer.expect({0xF8, 0x05, 0x00});
    tree.joystick("js0", JSE_AXIS, 0, -20000);
    // 0xFF is the header of joystick 1 and 0x04 means left. The stronger push that follows is
    // still left, so it sends nothing.
    peer.expect({0xFF, 0x04});
    tree.joystick("js0", JSE_AXIS, 0, -25000);
    peer.expect({});
    tree.joystick("js0", JSE_AXIS, 0, 0);
    peer.expect({0xFF, 0x00});
    // A FIFO does not support the grab request, which is why the log must hold the failure.
    EXPECT_NE(root.readFile("/var/log/qv.log").find("Ikbd::grabExclusiveAccess() ioctl failed"), std::string::npos);
}

TEST_F(IkbdInputDevicesTest, DevicesPluggedLaterAreFoundOnceEach)
{
    tree.makeByPathDir();
    tree.plug(KBD_LINK, "event2");
    peer.start();
    peer.waitForSlot(INPUTDEV_KEYBOARD, true);

    // A second keyboard is refused; the second joystick's scan shows both were seen.
    tree.plug("platform-3f980000.usb-usb-0:1.5:1.0-event-kbd", "event5");
    tree.plug(JOY_LINK, "js0");
    peer.waitForSlot(INPUTDEV_JOY2, true);
    // The first joystick already holds the JOY2 slot, so this one gets JOY1.
    tree.plug("platform-3f980000.usb-usb-0:1.6:1.0-joystick", "js1");
    peer.waitForSlot(INPUTDEV_JOY1, true);
    EXPECT_EQ(std::string(inputDevices[INPUTDEV_KEYBOARD].devPath), tree.nodePath("event2"));
    EXPECT_EQ(std::string(inputDevices[INPUTDEV_JOY2].devPath), tree.nodePath("js0"));
    EXPECT_EQ(std::string(inputDevices[INPUTDEV_JOY1].devPath), tree.nodePath("js1"));
    EXPECT_TRUE(displayCapture::waitFor(IKBD_DISPLAY_LINE, "IKBD: Keyb J1 J2 "));

    // Were this node read too, its 0x1E would come out ahead of the 0x1F expected below.
    tree.event("event5", EVT_KEY, 30, 1);   // nobody reads it
    tree.event("event2", EVT_KEY, 31, 1);
    peer.expect({0x1F});
    tree.joystick("js1", JSE_AXIS, 1, -20000);
    peer.expect({0xFE, 0x01});

    // Unplugged: the slot is free and the joystick lets go of its direction.
    tree.joystick("js0", JSE_AXIS, 0, 20000);
    peer.expect({0xFF, 0x08});
    tree.unplug("js0");
    peer.waitForSlot(INPUTDEV_JOY2, false);
    EXPECT_TRUE(displayCapture::waitFor(IKBD_DISPLAY_LINE, "IKBD: Keyb J1 "));
    // unplug leaves the FIFO on disk and this link still leads to it, so it is removed before a
    // new scan can take it for a device.
    unlink(root.at(std::string("/dev/input/by-path/") + JOY_LINK).c_str());
    tree.plug("platform-3f980000.usb-usb-0:1.7:1.0-joystick", "js2");
    peer.waitForSlot(INPUTDEV_JOY2, true);
    tree.joystick("js2", JSE_AXIS, 1, 20000);
    peer.expect({0xFF, 0x02});   // not 0x0A: the old right is gone
}

TEST_F(IkbdInputDevicesTest, ByPathDirectoryThatAppearsLaterIsWatched)
{
    peer.start();
    Utils::sleepMs(50);   // the watches are up: the directory comes through inotify
    tree.plug(KBD_LINK, "event2");   // directory and link at once, as udev makes them
    peer.waitForSlot(INPUTDEV_KEYBOARD, true);
    tree.event("event2", EVT_KEY, 30, 1);
    peer.expect({0x1E});

    // The directory goes with the last device and comes back with the next.
    tree.unplug("event2");
    peer.waitForSlot(INPUTDEV_KEYBOARD, false);
    // Key 30 was still down when its keyboard went away, so the thread releases it itself: 0x1E
    // with the top bit set is 0x9E.
    Bytes release = peer.read(1);
    EXPECT_EQ(release, Bytes{0x9E});
    unlink(root.at(std::string("/dev/input/by-path/") + KBD_LINK).c_str());
    // rmdir only works on an empty directory, so the link had to go first.
    ASSERT_EQ(rmdir(root.at("/dev/input/by-path").c_str()), 0);
    // Gives the thread time to notice the removal before the directory is made again.
    Utils::sleepMs(50);
    tree.plug(MOUSE_LINK, "event3");
    peer.waitForSlot(INPUTDEV_MOUSE, true);
}

struct JoySlotCase {
    bool firstJoy0;
    int slot;
    uint8_t header;
};

TEST(IkbdJoystickSlotTest, SingleJoystickFollowsFirstJoy0)
{
    const JoySlotCase cases[] = {{false, INPUTDEV_JOY2, 0xFF}, {true, INPUTDEV_JOY1, 0xFE}};
    for (const JoySlotCase& c : cases) {
        SCOPED_TRACE(c.firstJoy0);
        TempRoot root;
        FakeInputTree tree(root);
        Settings s;
        // Has to be stored before the thread starts, as the slot is chosen when the joystick is
        // found.
        s.setBool("JOY_FIRST_IS_0", c.firstJoy0);
        IkbdPeer peer(root);
        tree.plug(JOY_LINK, "js0");
        peer.start();
        peer.waitForSlot(c.slot, true);
        // Switches to joystick event reporting; in the default mouse mode fire would be sent as a
        // mouse button.
        peer.fromSt({0x14});
        tree.joystick("js0", JSE_BUTTON, 2, 1);
        peer.expect({c.header, 0x80});
        // The thread must end before the tree and the root it uses are destroyed at the end of
        // this round.
        peer.stop();
    }
}

// Grab bookkeeping, on an Ikbd without the thread.
class IkbdGrabTest : public ::testing::Test {
protected:
    // The device table outlives this object, so an open slot would carry over into the next test.
    void TearDown() override { ikbd.closeDevs(); }

    void press(uint16_t code) { ikbd.processKeyboard({0, 0, EVT_KEY, code, 1}, false); }
    void release(uint16_t code) { ikbd.processKeyboard({0, 0, EVT_KEY, code, 0}, false); }
    void toggleCombination()
    {
        // These are the Linux codes of both Control and both Alt keys. All four must be down
        // together, so none is released until the last is pressed.
        for (uint16_t c : {29, 97, 56, 100}) {
            press(c);
        }
        for (uint16_t c : {29, 97, 56, 100}) {
            release(c);
        }
    }
    size_t logCount(const std::string& text)
    {
        std::string log = root.readFile("/var/log/qv.log");
        size_t n = 0;
        for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) {
            n++;
        }
        return n;
    }

    TempRoot root;
    FakeInputTree tree{root};
    Ikbd ikbd;
};

TEST_F(IkbdGrabTest, FourModifiersToggleTheKeyboardGrab)
{
    root.mkdirs("/var/log");
    toggleCombination();   // no keyboard yet: nothing to toggle
    EXPECT_EQ(ikbd.keyboardExclusiveAccess, 0);

    tree.plug(KBD_LINK, "event2");
    tree.plug(JOY_LINK, "js0");
    ikbd.findDevices();
    ASSERT_NE(inputDevices[INPUTDEV_KEYBOARD].fd, -1);
    ASSERT_NE(inputDevices[INPUTDEV_JOY2].fd, -1);
    // The flag follows the state asked for, not the result: it is 1 although the grab failed on
    // both nodes.
    EXPECT_EQ(ikbd.keyboardExclusiveAccess, 1);
    EXPECT_EQ(logCount("Ikbd::grabExclusiveAccess() ioctl failed"), 2u);

    toggleCombination();
    EXPECT_EQ(ikbd.keyboardExclusiveAccess, 0);
    // Only the keyboard is released here, hence one failure although a joystick is open too.
    EXPECT_EQ(logCount("Ikbd::releaseExclusiveAccess() ioctl failed"), 1u);

    // Another joystick leaves the keyboard's state alone.
    tree.plug("platform-3f980000.usb-usb-0:1.6:1.0-joystick", "js1");
    ikbd.findDevices();
    ASSERT_NE(inputDevices[INPUTDEV_JOY1].fd, -1);
    EXPECT_EQ(ikbd.keyboardExclusiveAccess, 0);

    toggleCombination();
    EXPECT_EQ(ikbd.keyboardExclusiveAccess, 1);
    // Two failures from the first scan, one for the new joystick and one for this toggle make
    // four.
    EXPECT_EQ(logCount("Ikbd::grabExclusiveAccess() ioctl failed"), 4u);
}

TEST_F(IkbdGrabTest, OddDeviceNamesAndTargetsAreSkipped)
{
    tree.makeByPathDir();
    // Neither target yields a node name: this one has nothing after its slash, and the next has no
    // slash.
    ASSERT_EQ(symlink("../", root.at("/dev/input/by-path/x-event-kbd").c_str()), 0);
    ASSERT_EQ(symlink("..", root.at("/dev/input/by-path/y-event-kbd").c_str()), 0);
    root.writeFile("/dev/input/by-path/z-event-kbd", "");   // not a link
    ikbd.findDevices();
    EXPECT_EQ(inputDevices[INPUTDEV_KEYBOARD].fd, -1);

    ikbd.processFoundDev("usb-event-something", tree.nodePath("event9").c_str());   // no kind
    ikbd.processFoundDev("usb-event-kbd", tree.nodePath("missing").c_str());        // cannot open
    EXPECT_EQ(inputDevices[INPUTDEV_KEYBOARD].fd, -1);
    // Linux limits one file name to 255 bytes, so this path cannot be opened and the slot must
    // stay free.
    std::string longPath(300, 'a');
    ikbd.processFoundDev("usb-event-kbd", ("/" + longPath).c_str());
    EXPECT_EQ(inputDevices[INPUTDEV_KEYBOARD].fd, -1);
}

}  // namespace
