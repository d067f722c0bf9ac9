/*
 * Runs the real ikbdThreadCode against an IkbdPeer and checks the bytes it sends to the ST in
 * answer to commands, keyboard traffic and input events, also when a line or device goes away. The
 * fixture starts the thread with both virtual devices open. Table cases within a test share that
 * one thread, so modes, held buttons and limits carry over from one row to the next and the row
 * order matters. The IkbdThreadStartTest cases build their own peer, because they need other
 * conditions before the thread starts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/CommandLineFlags.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "ikbd/IkbdCoreLinks.h"
#include "ikbd/IkbdThread.h"
#include "tests/ikbd/IkbdPeer.h"

namespace {

// Answer to inquiry 0x88, which is command 0x08 with bit 7 set: header 0xF6, the current mouse
// mode, and zeros up to eight bytes.
const Bytes STATUS_REL_MOUSE = {0xF6, 0x08, 0, 0, 0, 0, 0, 0};

class IkbdThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The FIFOs exist before the thread starts, and both slots are awaited, so a test's first
        // event cannot come before its device is open.
        peer.openVirtualDevices();
        peer.start();
        peer.waitForSlot(INPUTDEV_VIRTUAL_MOUSE, true);
        peer.waitForSlot(INPUTDEV_VIRTUAL_KEYBOARD, true);
    }
    void TearDown() override { peer.stop(); }

    void mouse(uint16_t type, uint16_t code, int32_t value) { peer.event(INPUTDEV_VIRTUAL_MOUSE, type, code, value); }
    void key(uint16_t code, int32_t value) { peer.event(INPUTDEV_VIRTUAL_KEYBOARD, EVT_KEY, code, value); }

    // Declared before peer, which keeps a reference to it; members are destroyed in reverse order,
    // so the directory outlives the thread.
    TempRoot root;
    IkbdPeer peer{root};
};

struct StreamCase {
    const char* name;
    Bytes raw;        // as the device chip forwards it
    Bytes expected;   // what the thread sends to the ST
};

TEST_F(IkbdThreadTest, StreamSplitIntoStAndKeyboardBytes)
{
    // Bytes are taken in pairs, so a marker value can also be data. The last row reads as 0x0F
    // from the ST, 0xAA from the keyboard, then 0x8F and 0x10 from the ST: the keyboard byte
    // passes and 0x8F is answered with 0x0F.
    const StreamCase cases[] = {
        {"inquiry", {0xAA, 0x88}, STATUS_REL_MOUSE},
        {"keyboard byte passes", {0xBB, 0x39}, {0x39}},
        {"command then key", {0xAA, 0x08, 0xBB, 0x39}, {0x39}},
        {"stray byte skipped", {0xAA, 0x08, 0x00, 0xBB, 0x39}, {0x39}},
        {"stray bytes before a pair", {0x12, 0x00, 0xAA, 0x88}, STATUS_REL_MOUSE},
        {"marker as data", {0xAA, 0x0F, 0xBB, 0xAA, 0xAA, 0x8F, 0xAA, 0x10}, {0xAA, 0xF6, 0x0F, 0, 0, 0, 0, 0, 0}},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        peer.raw(c.raw);
        Bytes got = peer.read(c.expected.size());
        // ST commands of one read are answered before its keyboard bytes pass on,
        // so only compare as sets of packets where both kinds occur.
        std::sort(got.begin(), got.end());
        Bytes want = c.expected;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        EXPECT_EQ(peer.drain(), Bytes{});
    }
}

TEST_F(IkbdThreadTest, PairSplitAcrossReads)
{
    peer.raw({0xAA});
    Utils::sleepMs(100);   // lets the thread read the lone half
    peer.raw({0x88});
    peer.expect(STATUS_REL_MOUSE);

    // Breaks both a pair and a command: the first write ends in a lone 0xAA with 0x09 still short
    // of three parameters. The answer shows all four, 0x027F and 0x018F, so neither half was lost.
    peer.raw({0xAA, 0x09, 0xAA, 0x02, 0xAA});
    Utils::sleepMs(100);
    peer.raw({0x7F, 0xAA, 0x01, 0xAA, 0x8F, 0xAA, 0x89});
    peer.expect({0xF6, 0x09, 0x02, 0x7F, 0x01, 0x8F, 0, 0});
}

struct CommandCase {
    const char* name;
    Bytes fromSt;
    Bytes expected;
};

TEST_F(IkbdThreadTest, CommandsAndInquiriesInSoloMode)
{
    // The rows build on each other. "absolute maximum" sets 639 by 399, and the next row loads
    // 0x0300, 0x0200 (768, 512), which is cut to those limits. "relative mode: no interrogation"
    // counts on the 0x08 of the row before it. The row with 0x1B shows that its six parameter
    // bytes are swallowed although they look like inquiries: just the last 0x88 is answered.
    const CommandCase cases[] = {
        {"mouse mode after start", {0x88}, STATUS_REL_MOUSE},
        {"button action", {0x07, 0x05, 0x87}, {0xF6, 0x05, 0, 0, 0, 0, 0, 0}},
        {"absolute maximum", {0x09, 0x02, 0x7F, 0x01, 0x8F, 0x89}, {0xF6, 0x09, 0x02, 0x7F, 0x01, 0x8F, 0, 0}},
        {"load position is clamped", {0x0E, 0x00, 0x03, 0x00, 0x02, 0x00, 0x0D},
         {0xF7, 0x00, 0x02, 0x7F, 0x01, 0x8F}},
        {"keycode mode", {0x0A, 0x01, 0x01, 0x8A}, {0xF6, 0x0A, 0, 0, 0, 0, 0, 0}},
        {"threshold", {0x0B, 0x05, 0x06, 0x8B}, {0xF6, 0x05, 0x06, 0, 0, 0, 0, 0}},
        {"scale", {0x0C, 0x03, 0x04, 0x8C}, {0xF6, 0x03, 0x04, 0, 0, 0, 0, 0}},
        {"Y at bottom", {0x0F, 0x8F}, {0xF6, 0x0F, 0, 0, 0, 0, 0, 0}},
        {"Y at top", {0x10, 0x90}, {0xF6, 0x10, 0, 0, 0, 0, 0, 0}},
        {"mouse disabled", {0x12, 0x92}, {0xF6, 0x12, 0, 0, 0, 0, 0, 0}},
        {"mouse mode enables it", {0x08, 0x92, 0x88}, {0xF6, 0, 0, 0, 0, 0, 0, 0, 0xF6, 0x08, 0, 0, 0, 0, 0, 0}},
        {"relative mode: no interrogation", {0x0D}, {}},
        {"joystick interrogation mode", {0x15, 0x95, 0x16}, {0xF6, 0x15, 0, 0, 0, 0, 0, 0, 0xFD, 0x00, 0x00}},
        {"interrogation needs that mode", {0x14, 0x16, 0x94}, {0xF6, 0x14, 0, 0, 0, 0, 0, 0}},
        {"joystick monitoring", {0x17, 0x02, 0x99}, {0xF6, 0x17, 0, 0, 0, 0, 0, 0}},
        {"joysticks disabled", {0x1A, 0x9A}, {0xF6, 0x1A, 0, 0, 0, 0, 0, 0}},
        {"joystick mode: not disabled", {0x18, 0x9A}, {0xF6, 0x00, 0, 0, 0, 0, 0, 0}},
        {"reset without 0x01 changes nothing", {0x09, 0, 10, 0, 10, 0x80, 0x02, 0x88}, {0xF6, 0x09, 0, 0, 0, 0, 0, 0}},
        {"reset restores power-on values", {0x80, 0x01, 0x88, 0x89},
         {0xF6, 0x08, 0, 0, 0, 0, 0, 0, 0xF6, 0x08, 0x02, 0x80, 0x01, 0x90, 0, 0}},
        {"memory load consumed whole", {0x20, 0x00, 0x00, 0x02, 0xAB, 0xCD, 0x88}, STATUS_REL_MOUSE},
        {"time of day ignored", {0x1B, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x1C, 0x88}, STATUS_REL_MOUSE},
        {"unknown bytes skipped", {0x55, 0x00, 0x7F, 0x88}, STATUS_REL_MOUSE},
        {"inquiry of an unknown command", {0x81, 0x88}, STATUS_REL_MOUSE},
        {"inquiry without an answer", {0x96, 0x88}, STATUS_REL_MOUSE},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        peer.fromSt(c.fromSt);
        peer.expect(c.expected);
    }
}

TEST_F(IkbdThreadTest, PauseSilencesReportsUntilTheNextCommand)
{
    // Leaves the marker key as the last traffic recorded, so waitStCommandHandled() can tell when
    // 0x13 has been handled.
    EXPECT_EQ(peer.drain(), Bytes{});
    peer.fromSt({0x13});
    // The mouse event travels through a FIFO, not the line, so without this wait it could reach
    // the thread before the pause does.
    peer.waitStCommandHandled();
    peer.fromKeyboard({0x1E});
    mouse(EVT_REL, CODE_REL_X, 5);
    peer.waitFifoDrained(INPUTDEV_VIRTUAL_MOUSE);
    // Nothing while paused; the marker itself would be dropped too, so resume first.
    peer.fromSt({0x11});
    EXPECT_EQ(peer.drain(), Bytes{});

    // Any command ends the pause, so the 0x88 right behind 0x13 both resumes output and gets its
    // answer.
    peer.fromSt({0x13, 0x88});   // the resuming command is carried out
    peer.expect(STATUS_REL_MOUSE);
}

TEST_F(IkbdThreadTest, MemoryLoadTooLongForTheRingDoesNotJamTheParser)
{
    // With the four command bytes these loads are 256, 257 and 259 bytes long.
    for (uint8_t n : {0xFC, 0xFD, 0xFF}) {
        SCOPED_TRACE(n);
        Bytes load = {0x20, 0x00, 0x00, n};
        load.insert(load.end(), n, 0x88);   // payload that would be inquiries if parsed
        peer.fromSt(load);
        peer.fromSt({0x88});
        // Exactly one answer may come. A payload byte parsed as a command would add another, and a
        // stuck parser would send none.
        peer.expect(STATUS_REL_MOUSE);
    }
}

struct MotionCase {
    const char* name;
    Bytes setup;   // ST commands first
    uint16_t type;
    uint16_t code;
    int32_t value;
    Bytes expected;
};

TEST_F(IkbdThreadTest, MouseReports)
{
    // State carries over here too: the left button pressed in one row gives the next row its 0xFA
    // header, and 0x10 undoes the 0x0F before it. With Y at bottom the sign flips, so 128 down
    // becomes -128 and is split into -127 (0x81) and -1 (0xFF). In absolute mode the limit is 256
    // and the position starts at 0, so a move of 700 stops at 0x0100, as the press report shows.
    const MotionCase cases[] = {
        {"right", {0x08}, EVT_REL, CODE_REL_X, 5, {0xF8, 0x05, 0x00}},
        {"up", {}, EVT_REL, CODE_REL_Y, -3, {0xF8, 0x00, 0xFD}},
        {"up with Y at bottom", {0x0F}, EVT_REL, CODE_REL_Y, -3, {0xF8, 0x00, 0x03}},
        {"largest single step", {0x10}, EVT_REL, CODE_REL_X, 127, {0xF8, 0x7F, 0x00}},
        {"split right", {}, EVT_REL, CODE_REL_X, 300, {0xF8, 0x7F, 0x00, 0xF8, 0x7F, 0x00, 0xF8, 0x2E, 0x00}},
        {"split left", {}, EVT_REL, CODE_REL_X, -300, {0xF8, 0x81, 0x00, 0xF8, 0x81, 0x00, 0xF8, 0xD2, 0x00}},
        {"split down, Y at bottom", {0x0F}, EVT_REL, CODE_REL_Y, 128, {0xF8, 0x00, 0x81, 0xF8, 0x00, 0xFF}},
        {"left button", {0x10}, EVT_KEY, CODE_BTN_LEFT, 1, {0xFA, 0x00, 0x00}},
        {"moves with the button held", {}, EVT_REL, CODE_REL_X, 1, {0xFA, 0x01, 0x00}},
        {"left released", {}, EVT_KEY, CODE_BTN_LEFT, 0, {0xF8, 0x00, 0x00}},
        {"right button", {}, EVT_KEY, CODE_BTN_RIGHT, 1, {0xF9, 0x00, 0x00}},
        {"right released", {}, EVT_KEY, CODE_BTN_RIGHT, 0, {0xF8, 0x00, 0x00}},
        {"wheel up as keys", {}, EVT_REL, CODE_REL_WHEEL, 1, {0x48, 0xC8}},
        {"wheel down as keys", {}, EVT_REL, CODE_REL_WHEEL, -1, {0x50, 0xD0}},
        {"disabled mouse", {0x12}, EVT_REL, CODE_REL_X, 5, {}},
        {"keycode mode: no motion", {0x0A, 0, 0}, EVT_REL, CODE_REL_X, 5, {}},
        {"keycode mode: buttons as keys", {0x07, 0x04}, EVT_KEY, CODE_BTN_LEFT, 1, {0x74}},
        {"keycode mode: released as key", {}, EVT_KEY, CODE_BTN_LEFT, 0, {0xF4}},
        {"absolute mode: no motion report", {0x09, 0x01, 0x00, 0x01, 0x00, 0x0E, 0, 0, 0, 0, 0}, EVT_REL, CODE_REL_X,
         700, {}},
        {"absolute mode: press report", {0x07, 0x01}, EVT_KEY, CODE_BTN_LEFT, 1, {0xF7, 0x04, 0x01, 0x00, 0x00, 0x00}},
        {"absolute mode: no release report", {}, EVT_KEY, CODE_BTN_LEFT, 0, {}},
    };
    for (const MotionCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.setup.empty()) {
            peer.fromSt(c.setup);
            // Commands and events use separate channels; draining first makes sure the mode is set
            // before the event is written.
            EXPECT_EQ(peer.drain(), Bytes{});
        }
        mouse(c.type, c.code, c.value);
        peer.expect(c.expected);
    }
    // Button events gather in every mode until an interrogation takes them.
    peer.fromSt({0x0D});
    // 0x0F has four bits set, for the press and the release of both buttons in the rows above. The
    // press report in absolute mode showed just its own 0x04 and did not use the bits up; this
    // answer does, so the next one has 0x00.
    peer.expect({0xF7, 0x0F, 0x01, 0x00, 0x00, 0x00});
    peer.fromSt({0x0D});
    peer.expect({0xF7, 0x00, 0x01, 0x00, 0x00, 0x00});
}

struct KeyCase {
    const char* name;
    uint16_t code;
    int32_t value;
    Bytes expected;
};

TEST_F(IkbdThreadTest, KeyboardEvents)
{
    // A release is the press code with bit 7 set, as 0x1E and 0x9E. Value 2 is an auto-repeat and
    // sends nothing, as do codes without a mapping or past the end of the table.
    const KeyCase cases[] = {
        {"A pressed", 30, 1, {0x1E}},
        {"auto-repeat", 30, 2, {}},
        {"A released", 30, 0, {0x9E}},
        {"F11 is Help", 87, 1, {0x62}},
        {"Help released", 87, 0, {0xE2}},
        {"right control", 97, 1, {0x1D}},
        {"unmapped key", 104, 1, {}},
        {"code beyond the table", 300, 1, {}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        key(c.code, c.value);
        peer.expect(c.expected);
    }
    // Other event types are ignored; key events through the mouse reach the keyboard path.
    peer.event(INPUTDEV_VIRTUAL_KEYBOARD, EVT_SYN, 0, 0);
    peer.event(INPUTDEV_VIRTUAL_KEYBOARD, EVT_REL, 0, 5);
    mouse(EVT_KEY, 31, 1);
    // The 0x1F comes from the mouse's event alone, so the two events before it produced no byte.
    peer.expect({0x1F});
}

TEST_F(IkbdThreadTest, KeyReleaseIsNotLostWhileOutputIsPaused)
{
    key(30, 1);
    peer.expect({0x1E});
    peer.fromSt({0x13});
    // expect() has just left the marker key as the last traffic, which this wait depends on. The
    // pause must be in force before the release goes into the FIFO.
    peer.waitStCommandHandled();
    key(30, 0);
    key(31, 1);   // pressed while paused: dropped, like every report then
    key(31, 0);
    peer.waitFifoDrained(INPUTDEV_VIRTUAL_KEYBOARD);
    peer.fromSt({0x11});
    // The ST saw key 30 go down, so its release is kept for later. Key 31 was pressed and released
    // unseen, and neither byte may appear.
    peer.expect({0x9E});
}

TEST_F(IkbdThreadTest, KeyboardThatGoesAwayReleasesItsKeys)
{
    key(30, 1);
    key(42, 1);
    peer.expect({0x1E, 0x2A});
    peer.closeWriter(INPUTDEV_VIRTUAL_KEYBOARD);
    peer.waitForSlot(INPUTDEV_VIRTUAL_KEYBOARD, false);
    // The slot can show as closed before the releases reach the line, so read() waits for them.
    // Their order is left open, hence the sort; 0x9E and 0xAA are 0x1E and 0x2A with bit 7 set.
    Bytes got = peer.read(2);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Bytes{0x9E, 0xAA}));
    EXPECT_EQ(peer.drain(), Bytes{});
}

TEST_F(IkbdThreadTest, InjectModeForwardsTheStKeyboardPackets)
{
    // The mouse packet is what switches the mode: the marker keys that drain() sends in other
    // tests leave the thread answering inquiries itself.
    peer.fromKeyboard({0xF8, 0x01});
    Utils::sleepMs(50);   // half a packet waits in its ring
    peer.fromKeyboard({0x02, 0x1E});
    peer.expect({0xF8, 0x01, 0x02, 0x1E});

    // Now the real IKBD answers inquiries.
    peer.fromSt({0x88});
    peer.expect({});

    // The header byte decides the packet's length: seven bytes for 0xFC, two for 0xFE, three for
    // 0xFD and eight for 0xF6.
    peer.fromKeyboard({0xFC, 0x26, 0x12, 0x21, 0x07, 0x30, 0x00});
    peer.expect({0xFC, 0x26, 0x12, 0x21, 0x07, 0x30, 0x00});
    peer.fromKeyboard({0xFE, 0x01, 0xFD, 0x04, 0x80});
    peer.expect({0xFE, 0x01, 0xFD, 0x04, 0x80});
    peer.fromKeyboard({0xF6, 1, 2, 3, 4, 5, 6, 7});
    peer.expect({0xF6, 1, 2, 3, 4, 5, 6, 7});

    // A recently used virtual mouse owns the pointer.
    peer.fromKeyboard({0xF7, 0x00, 0x00, 0x10, 0x00, 0x20});
    peer.expect({0xF7, 0x00, 0x00, 0x10, 0x00, 0x20});
    mouse(EVT_REL, CODE_REL_X, 1);
    peer.expect({0xF8, 0x01, 0x00});
    // The same packet passed before the virtual mouse moved and is now held back, so two pointers
    // do not compete.
    peer.fromKeyboard({0xF7, 0x00, 0x00, 0x10, 0x00, 0x20});
    peer.expect({});
    // ... and so answers the position interrogation itself.
    peer.fromSt({0x09, 0x00, 0x64, 0x00, 0x64, 0x0D});
    // X is 1 because the single step above also moved the absolute position, although it was
    // reported as relative motion.
    peer.expect({0xF7, 0x00, 0x00, 0x01, 0x00, 0x00});
}

TEST_F(IkbdThreadTest, LiveStatusFollowsTheTraffic)
{
    peer.fromSt({0x88});
    peer.expect(STATUS_REL_MOUSE);
    EXPECT_EQ(liveStatus.ikbdFromSt.code.load(), ALIVE_KEY);   // the marker key came last
    peer.fromSt({0x08});
    EXPECT_EQ(peer.drain(), Bytes{});
    peer.fromKeyboard({0xF8, 0, 0});
    peer.expect({0xF8, 0, 0});
    EXPECT_EQ(liveStatus.ikbdFromSt.code.load(), ALIVE_KEY);
    key(30, 1);
    peer.expect({0x1E});
    EXPECT_EQ(liveStatus.ikbdFromUsb.code.load(), ALIVE_KEY);
    mouse(EVT_REL, CODE_REL_X, 1);
    peer.expect({0xF8, 0x01, 0x00});
    EXPECT_EQ(liveStatus.ikbdFromUsb.code.load(), ALIVE_MOUSE);
    // Unsigned subtraction gives the right age even if the millisecond counter wraps around
    // between the two times.
    uint32_t age = Utils::getCurrentMs() - liveStatus.ikbdFromUsb.time.load();
    EXPECT_LT(age, 5000u);
}

TEST_F(IkbdThreadTest, IkbdLogRecordsWhatGoesToTheSt)
{
    flags.ikbdLogs = true;
    peer.fromSt({0x08, 0x88});
    peer.expect(STATUS_REL_MOUSE);
    // The flag is global, so it is switched off again before later tests in the same process run.
    flags.ikbdLogs = false;
    std::string log = root.readFile("/var/log/ikbdlog.txt");
    EXPECT_NE(log.find("Ikbd::processStCommands -- ST says: STCMD_SET_REL_MOUSE_POS_REPORTING\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("sending to ST: f6 08 00 00 00 00 00 00 \n"), std::string::npos) << log;
}

// What reaches the ST, with consecutive relative packets of the same buttons
// added up: {header, dx, dy} per run, or {key byte}.
std::vector<std::vector<int>> motionRunsAndKeys(const Bytes& line, int* packets)
{
    std::vector<std::vector<int>> out;
    for (size_t i = 0; i < line.size();) {
        // Fewer than three bytes left cannot be a packet, so a cut-off one shows up as single
        // bytes and makes the comparison fail.
        if (line[i] >= 0xF8 && line[i] <= 0xFB && i + 3 <= line.size()) {
            (*packets)++;
            int dx = (int8_t)line[i + 1], dy = (int8_t)line[i + 2];
            // Size 3 marks a motion run and size 1 a key, so a key between two packets keeps them
            // apart. 0xF8 1 0 followed by 0xF8 2 -2 becomes one run {0xF8, 3, -2} and counts as
            // two packets.
            if (!out.empty() && out.back().size() == 3 && out.back()[0] == line[i]) {
                out.back()[1] += dx;
                out.back()[2] += dy;
            } else {
                out.push_back({line[i], dx, dy});
            }
            i += 3;
        } else {
            out.push_back({line[i]});
            i++;
        }
    }
    return out;
}

TEST_F(IkbdThreadTest, BackedUpLineMergesMotionInOrderAndLosesNothing)
{
    // A flood far beyond the 1920 bytes/s of the line: the motion that waits is
    // merged, but never across a key or a button change, and none of it is lost.
    const int events = 3000;
    // Built with the same merging rule as motionRunsAndKeys(), so the comparison does not depend
    // on how the thread cuts the motion into packets.
    std::vector<std::vector<int>> expected;
    auto expectMotion = [&](uint8_t header, int dx, int dy) {
        if (!expected.empty() && expected.back().size() == 3 && expected.back()[0] == header) {
            expected.back()[1] += dx;
            expected.back()[2] += dy;
        } else {
            expected.push_back({header, dx, dy});
        }
    };
    uint8_t header = 0xF8;
    for (int i = 0; i < events; i++) {
        // In all 3000 X steps, 750 Y steps, 12 key events and 2 button events are written, 3764
        // records. event() does not wait for space, so raising these numbers can make it fail on a
        // full FIFO.
        mouse(EVT_REL, CODE_REL_X, 1);
        expectMotion(header, 1, 0);
        if (i % 4 == 0) {   // all of it fits the FIFO even before the thread reads any
            mouse(EVT_REL, CODE_REL_Y, -2);
            expectMotion(header, 0, -2);
        }
        if (i % 500 == 0) {
            mouse(EVT_KEY, 30, 1);   // through the mouse's own events, so the order is the device's
            mouse(EVT_KEY, 30, 0);
            expected.push_back({0x1E});
            expected.push_back({0x9E});
        }
        if (i == 1200 || i == 1800) {
            mouse(EVT_KEY, CODE_BTN_LEFT, i == 1200);
            header = i == 1200 ? 0xFA : 0xF8;
            // A button change sends a report even without motion. The new header opens a new run
            // here, and the motion that follows is added to it.
            expectMotion(header, 0, 0);
        }
    }
    // The thread takes all of it while nobody reads the line; only then does the
    // marker of drain() come after every packet (it arrives on the line, not the FIFO).
    peer.waitFifoDrained(INPUTDEV_VIRTUAL_MOUSE);
    Bytes got = peer.drain();
    int packets = 0;
    EXPECT_EQ(motionRunsAndKeys(got, &packets), expected);
    // Sent one by one, the 3750 motion events would need 3750 packets; fewer than 1500 may arrive.
    EXPECT_LT(packets, events / 2) << "waiting motion was merged";
}

TEST_F(IkbdThreadTest, HungUpLineDoesNotSpinAndComesBack)
{
    peer.fromSt({0x88});
    peer.expect(STATUS_REL_MOUSE);

    peer.hangUp();
    // Measured once the thread has seen the hang-up.
    bool seen = false;
    // Waits up to 500 times 10 ms for the log line, since the thread notices the hang-up in its
    // own time.
    for (int i = 0; i < 500 && !seen; i++) {
        seen = root.readFile("/var/log/qv.log").find("UART hung up, closing it") != std::string::npos;
        if (!seen) {
            Utils::sleepMs(10);
        }
    }
    ASSERT_TRUE(seen);
    double before = peer.threadCpuMs();
    Utils::sleepMs(1000);
    double used = peer.threadCpuMs() - before;
    // A loop that never sleeps would use close to 1000 ms of processor time in this second.
    EXPECT_LT(used, 200.0) << "the thread spins on the dead line";

    peer.reconnect();
    uint32_t deadline = Utils::getEndTime(10000);
    Bytes got;
    while (got.empty() && !Utils::isPast(deadline)) {
        // Asked again in each round, because the thread may not have opened the new line yet.
        // Reading stops at 8 bytes, so the answer to a repeated inquiry is not mixed in.
        peer.fromSt({0x88});
        got = peer.tryRead(8, 1500);
    }
    EXPECT_EQ(got, STATUS_REL_MOUSE);
}

TEST_F(IkbdThreadTest, ReleaseWaitingForALineThatHangsUpIsSentWhenItComesBack)
{
    key(30, 1);
    EXPECT_EQ(peer.read(1), Bytes{0x1E});
    // 30000 needs 237 packets of at most 127, so 711 bytes; at 1920 bytes/s that keeps the line
    // busy long enough for the release to be still waiting at the hang-up.
    mouse(EVT_REL, CODE_REL_X, 30000);   // about 0.4 s of line time
    peer.waitFifoDrained(INPUTDEV_VIRTUAL_MOUSE);
    key(30, 0);   // waits behind the motion
    // The ST has not seen this press when the line goes, so neither its press nor its release may
    // be sent afterwards.
    key(31, 1);
    key(31, 0);
    peer.waitFifoDrained(INPUTDEV_VIRTUAL_KEYBOARD);
    peer.hangUp();
    peer.reconnect();
    // What waited is lost with the line, but the ST must not be left holding the key.
    peer.expect({0x9E});
}

TEST_F(IkbdThreadTest, InputDeviceThatHangsUpIsClosed)
{
    peer.closeWriter(INPUTDEV_VIRTUAL_MOUSE);
    peer.waitForSlot(INPUTDEV_VIRTUAL_MOUSE, false);
    double before = peer.threadCpuMs();
    Utils::sleepMs(500);
    // A closed device left in the thread's wait set would wake it without end and use most of
    // these 500 ms.
    EXPECT_LT(peer.threadCpuMs() - before, 100.0);
    // Losing the mouse must not disturb the keyboard, which is still open.
    key(30, 1);
    peer.expect({0x1E});
}

TEST(IkbdThreadStartTest, JoystickPacketsSwapWithFirstJoy0)
{
    TempRoot root;
    Settings s;
    // Stored before start(), so the thread has the setting from the beginning and needs no reload
    // request.
    s.setBool("JOY_FIRST_IS_0", true);
    IkbdPeer peer(root);
    peer.openVirtualDevices();
    peer.start();
    peer.waitForSlot(INPUTDEV_VIRTUAL_KEYBOARD, true);

    peer.fromKeyboard({0xFE, 0x01, 0xFF, 0x02, 0xFD, 0x01, 0x02});
    peer.expect({0xFE, 0x01, 0xFF, 0x02, 0xFD, 0x01, 0x02});   // mouse mode: unchanged
    peer.fromSt({0x14});
    // No drain is needed after 0x14: both travel on the same line, and ST commands are handled
    // ahead of the keyboard bytes of the same read.
    peer.fromKeyboard({0xFE, 0x01, 0xFF, 0x02, 0xFD, 0x01, 0x02});
    // The two single-stick headers change places, while the 0xFD packet keeps its header and has
    // its two data bytes exchanged.
    peer.expect({0xFF, 0x01, 0xFE, 0x02, 0xFD, 0x02, 0x01});
    peer.stop();
}

TEST_F(IkbdThreadTest, SavedSettingsAreReloadedAfterTheNextWakeUp)
{
    // Joystick mode is needed for the swap to show at all, since in mouse mode the packets pass
    // unchanged.
    peer.fromSt({0x14});
    peer.fromKeyboard({0xFE, 0x01});
    peer.expect({0xFE, 0x01});

    Settings s;
    s.setBool("JOY_FIRST_IS_0", true);
    // Set after the settings are stored, so the thread cannot reload the old values. The request
    // alone does not wake it; the marker sent by drain() does.
    ikbdReloadRequested = true;
    EXPECT_EQ(peer.drain(), Bytes{});   // wakes the thread; the reload follows this pass
    peer.fromKeyboard({0xFE, 0x01});
    peer.expect({0xFF, 0x01});
    // The thread clears the request itself once it has reloaded.
    EXPECT_FALSE(ikbdReloadRequested);
}

TEST(IkbdThreadStartTest, VirtualDevicesCreatedLaterAreFound)
{
    TempRoot root;
    IkbdPeer peer(root);
    peer.start();
    Utils::sleepMs(50);   // most likely after the first scan: inotify has to find them
    // The directory exists since the constructor; just the FIFOs appear while the thread is
    // already running.
    peer.openVirtualDevices();
    peer.waitForSlot(INPUTDEV_VIRTUAL_MOUSE, true);
    peer.waitForSlot(INPUTDEV_VIRTUAL_KEYBOARD, true);
    peer.event(INPUTDEV_VIRTUAL_KEYBOARD, EVT_KEY, 30, 1);
    peer.expect({0x1E});
    peer.stop();
}

TEST(IkbdThreadStartTest, RunsWithoutUartAndStopsOnSigint)
{
    TempRoot root;
    IkbdPeer peer(root);
    // Removed before start(), so the thread does not find this device when it first looks for it.
    unlink(root.at("/dev/serial0").c_str());
    peer.start();
    Utils::sleepMs(50);
    // stop() joins the thread without a timeout, so a thread that ignored the signal would hang
    // the test here; getting past this call is the check.
    peer.stop();   // returns: SIGINT ends the wait
    SUCCEED();
}

}  // namespace
