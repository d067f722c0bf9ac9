/*
 * Tests ConfigStream directly, without the core loop. The fixture hands it six-byte commands and
 * reads the replies back from a pipe, where a 16-bit count precedes the data; helpers turn a reply
 * into text or into rendered screen rows. Many tests replace the main menu with a few widgets of
 * their own, focus the first one, send keys and then look at the focus, the widget values or the
 * escape sequences. Hardware type and update check time are globals, so tests that change them set
 * them back at the end.
 */
#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/ConfigKeyCode.h"
#include "config/ConfigStream.h"
#include "config/ConfigWidget.h"
#include "core/AcsiDataTrans.h"
#include "config/UpdateState.h"
#include "core/HwInfo.h"
#include "core/Utils.h"
#include "tests/support/TempRoot.h"

namespace {

// A stream that answers into a pipe with the counted reply of the FIFO side.
class ConfigStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, pipe(fds));
        // With a non-blocking read end, a command that gets no answer makes read return -1 instead
        // of hanging the test.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        cs.setAcsiDataTrans(&trans);
    }
    void TearDown() override
    {
        close(fds[0]);
        close(fds[1]);
    }

    // One command; false when nothing was answered.
    bool command(uint8_t code, uint8_t param, std::vector<uint8_t>& reply, uint8_t module = 1)
    {
        uint8_t cdb[6] = {0, 'Q', 'V', module, code, param};
        // The reply is written completely before anything is read, in the same thread, so it has
        // to fit into the pipe's buffer.
        cs.handleConfigStream(cdb, fds[1]);
        uint16_t count = 0;
        if (read(fds[0], &count, sizeof(count)) != (ssize_t)sizeof(count)) {
            return false;
        }
        // The 0xEE fill makes bytes that were not delivered differ from the zeros that many
        // replies contain.
        reply.assign(count, 0xEE);
        EXPECT_EQ((ssize_t)count, read(fds[0], reply.data(), count));
        return true;
    }
    std::vector<uint8_t> command(uint8_t code, uint8_t param = 0)
    {
        std::vector<uint8_t> r;
        EXPECT_TRUE(command(code, param, r)) << "no reply to " << (int)code;
        return r;
    }
    static std::string text(const std::vector<uint8_t>& stream)
    {
        std::string s(stream.begin(), stream.end());
        // Cutting at the terminator drops the bytes after it and the padding.
        return s.substr(0, s.find('\0'));
    }
    // The screen as the dump renders it: 24 rows of 80 columns.
    std::vector<std::string> screen()
    {
        // Each call sends a real refresh, so it counts as one more stream and moves the heartbeat
        // on.
        std::string s = text(command(CFG_CMD_REFRESH));
        char canvas[ConfigStream::kDumpCanvasSize];
        ConfigStream::renderStreamToText(s.data(), (int)s.size(), canvas, sizeof(canvas));
        std::vector<std::string> rows;
        std::istringstream in(canvas);
        for (std::string line; std::getline(in, line);) {
            rows.push_back(line);
        }
        return rows;
    }
    int focusedIndex() const
    {
        // While a message box is open its own widgets hold the focus, so that list is searched
        // instead of the screen's.
        const PointerList& list = cs.isShowingMessage() ? cs.getMsgList() : cs.getScreenList();
        for (int i = 0; i < list.size(); i++) {
            if (static_cast<ConfigWidget*>(list.get(i))->hasFocus()) {
                return i;
            }
        }
        return -1;
    }
    int focusedId() const
    {
        int i = focusedIndex();
        // -100 reports that nothing has the focus; no widget in these tests uses it as an id.
        return i < 0 ? -100 : static_cast<ConfigWidget*>(cs.getScreenList().get(i))->getWidgetId();
    }
    bool mainMenuOnScreen()
    {
        // The count is compared first, so with any other number of widgets no refresh is sent.
        return cs.getScreenList().size() == 13 && screen()[1].find("Main menu") != std::string::npos;
    }

    TempRoot root;
    AcsiDataTrans trans;
    ConfigStream cs{CFG_STREAM_TERMINAL};
    int fds[2] = {-1, -1};
};

// Takes the column first, while the sequence carries the row first. gotoXY(39, 1) gives ESC Y
// followed by '!' (1 + 32) and 'G' (39 + 32).
std::string gotoXY(int col, int row)
{
    return std::string("\033Y") + (char)(row + 32) + (char)(col + 32);
}

}   // namespace

TEST_F(ConfigStreamTest, FixedAnswers)
{
    std::vector<uint8_t> id = command(CFG_CMD_IDENTIFY);
    std::vector<uint8_t> expected(32, 0);
    memcpy(expected.data(), "Quorvane config console", 23);
    EXPECT_EQ(expected, id);

    std::vector<uint8_t> query = command(CFG_CMD_UPDATING_QUERY);
    expected.assign(16, 0);
    expected[1] = 0xCF;
    EXPECT_EQ(expected, query);

    EXPECT_EQ(std::vector<uint8_t>{0}, command(77)) << "unknown code: no data, one zero byte on a FIFO";

    std::vector<uint8_t> r;
    EXPECT_FALSE(command(CFG_CMD_IDENTIFY, 0, r, 3)) << "another module is not answered";
    // The third byte is 'X' where the fixture's commands have 'V', so the tag does not match.
    uint8_t untagged[6] = {0, 'Q', 'X', 1, CFG_CMD_IDENTIFY, 0};
    cs.handleConfigStream(untagged, fds[1]);
    uint8_t b;
    // The write end is still open, so -1 means an empty pipe: not even a count was written.
    EXPECT_EQ(-1, read(fds[0], &b, 1));
}

TEST_F(ConfigStreamTest, SetValueHasNoDataPhaseOnAFifo)
{
    // No sender supplies the 512-byte block here. The reader of the pipe still gets its one zero
    // byte, and the error shows only in the transfer's status.
    EXPECT_EQ(std::vector<uint8_t>{0}, command(CFG_CMD_SET_CFG_VALUE));
    EXPECT_EQ(2, trans.getStatus());
}

TEST_F(ConfigStreamTest, FullStreamLayout)
{
    std::vector<uint8_t> s = command(CFG_CMD_REFRESH);
    // Fatal, because the checks below index into the reply.
    ASSERT_GE(s.size(), 16u);
    EXPECT_EQ(0u, s.size() % 16);
    EXPECT_EQ("\033f\033E", std::string(s.begin(), s.begin() + 4));
    std::string t = text(s);
    size_t end = t.size();
    EXPECT_EQ(0, s[end]);
    // After the terminator come two bytes that are 1 and 0xCF on the update screen and zero on
    // others.
    EXPECT_EQ(0, s[end + 1]) << "not the update screen";
    EXPECT_EQ(0, s[end + 2]);
    for (size_t i = end + 3; i < s.size(); i++) {
        EXPECT_EQ(0, s[i]) << "padding at " << i;
    }
    // The focused first menu button is last in the stream: no edit cursor.
    EXPECT_EQ("\033f", t.substr(t.size() - 2));

    std::vector<std::string> rows = screen();
    // The title fills 40 columns (10 + 20 + 10), and the canvas is 80 wide, so 40 blanks follow.
    EXPECT_EQ("          Quorvane config tool          " + std::string(40, ' '), rows[0]);
    EXPECT_NE(std::string::npos, rows[1].find("Main menu"));
    EXPECT_EQ('/', rows[1][39]) << "heartbeat, second stream";
    EXPECT_EQ("          [ ACSI IDs config  ]", rows[4].substr(0, 30));
    EXPECT_EQ("          [ Update software  ]", rows[20].substr(0, 30));
}

TEST_F(ConfigStreamTest, IncrementalStreamAfterAKeyThatChangesNothing)
{
    // The first stream draws everything; after it, a key only brings out what changed.
    command(CFG_CMD_REFRESH);
    std::vector<uint8_t> s = command(CFG_CMD_KEYDOWN, 'x');
    std::string t = text(s);
    // ESC f, the heartbeat (reverse, second phase), the focused button's cursor sequence.
    EXPECT_EQ("\033f" + gotoXY(39, 1) + "\033p/\033q" + "\033f", t);
    EXPECT_EQ(0, s[t.size() + 1]);
}

TEST_F(ConfigStreamTest, FocusNavigation)
{
    cs.destroyCurrentScreen();
    // The arguments after the text are the field length, column, row and id. The label cannot take
    // the focus, so the first focusable widget is id 2.
    cs.addWidget(WIDGET_LABEL, "label", 10, 0, 2, 1);
    cs.addWidget(WIDGET_BUTTON, "A", 1, 0, 3, 2);
    cs.addWidget(WIDGET_EDITLINE, "", 5, 0, 4, 3);
    cs.addWidget(WIDGET_CHECKBOX, "   ", 3, 0, 5, 4);
    cs.addWidget(WIDGET_BUTTON, "B", 1, 0, 6, 5);
    cs.addWidget(WIDGET_EDITLINE_PASS, "", 5, 0, 7, 6);
    cs.focusFirstFocusable();
    ASSERT_EQ(2, focusedId());

    struct Step {
        uint8_t key;
        int expectedId;
    };
    const std::vector<Step> steps = {
        {KEY_DOWN, 3},  {KEY_ENTER, 4},     {KEY_DOWN, 5},  {KEY_DOWN, 6},  {KEY_DOWN, 2} /* wrap */,
        {KEY_UP, 6} /* wrap */, {KEY_TAB, 2} /* no button after: first button */, {KEY_TAB, 5},
        {KEY_SHIFT_TAB, 2}, {KEY_SHIFT_TAB, 5} /* none before: last button */, {KEY_LEFT, 4} /* button: up */,
        {KEY_UP, 3},    {KEY_TAB, 5},       {KEY_RIGHT, 6} /* button: down */,
    };
    for (size_t i = 0; i < steps.size(); i++) {
        cs.onKeyDown(steps[i].key);
        // Each step starts from the focus the previous one left, so the loop stops at the first
        // mismatch.
        ASSERT_EQ(steps[i].expectedId, focusedId()) << "step " << i;
    }
}

TEST_F(ConfigStreamTest, EnterInAnEditLineMovesOnAndQueuesNothing)
{
    cs.destroyCurrentScreen();
    cs.addWidget(WIDGET_EDITLINE, "abc", 5, 0, 4, 3);
    cs.addWidget(WIDGET_EDITLINE, "", 5, 0, 5, 4);
    cs.focusFirstFocusable();
    command(CFG_CMD_KEYDOWN, KEY_ENTER);
    EXPECT_EQ(4, focusedId());
    EXPECT_FALSE(cs.isMainMenuShown() && cs.getScreenList().size() == 13);

    // Without buttons TAB stays; the stream ends with the edit cursor.
    std::string t = text(command(CFG_CMD_KEYDOWN, KEY_TAB));
    EXPECT_EQ(4, focusedId());
    // The last 6 characters are ESC e, which shows the cursor, and the 4-byte position. The field
    // starts at column 0 with a bracket, so an empty text puts the cursor in column 1 of row 5.
    EXPECT_EQ("\033e" + gotoXY(1, 5), t.substr(t.size() - 6));
}

TEST_F(ConfigStreamTest, EscReturnsToTheMainMenu)
{
    cs.destroyCurrentScreen();
    cs.addWidget(WIDGET_EDITLINE, "abc", 5, 0, 4, 3);
    cs.focusFirstFocusable();
    command(CFG_CMD_KEYDOWN, KEY_ESC);
    EXPECT_TRUE(mainMenuOnScreen());

    cs.destroyCurrentScreen();
    cs.addWidget(WIDGET_BUTTON, "x", 1, 0, 4, 3);
    // Key code 148 leads back to the main menu too, here on a screen where focusFirstFocusable was
    // not called.
    command(CFG_CMD_KEYDOWN, 148);
    EXPECT_TRUE(mainMenuOnScreen());
}

TEST_F(ConfigStreamTest, ButtonActionRunsAfterTheKey)
{
    cs.destroyCurrentScreen();
    ConfigWidget* w = cs.addWidget(WIDGET_BUTTON, "home", 4, 0, 4, 3);
    w->setOnEnterAction(CS_GO_HOME);
    cs.focusFirstFocusable();
    // Space triggers a button just like Enter. The action replaces the whole screen, including the
    // button that started it.
    command(CFG_CMD_KEYDOWN, ' ');
    EXPECT_TRUE(mainMenuOnScreen());

    // Ids without a handler do nothing.
    cs.destroyCurrentScreen();
    // The previous pointer belonged to the screen that was just destroyed, so w must be assigned
    // again.
    w = cs.addWidget(WIDGET_BUTTON, "x", 1, 0, 4, 3);
    w->setOnEnterAction(19);
    cs.focusFirstFocusable();
    command(CFG_CMD_KEYDOWN, KEY_ENTER);
    EXPECT_EQ(1, cs.getScreenList().size());
}

TEST_F(ConfigStreamTest, MessageBoxLayer)
{
    cs.destroyCurrentScreen();
    cs.addWidget(WIDGET_EDITLINE, "typed", 8, 0, 4, 3);
    cs.focusFirstFocusable();
    // The \n\r pair starts a new row at the left edge, so the two parts end up in rows 10 and 11.
    cs.showMessageScreen("Warning", "Line one\n\rline two");

    std::vector<std::string> rows = screen();
    EXPECT_NE(std::string::npos, rows[1].find("Warning"));
    EXPECT_EQ("Line one", rows[10].substr(0, 8));
    EXPECT_EQ("line two", rows[11].substr(0, 8));
    // The button is 6 characters wide and centred in 40 columns: (40 - 6) / 2 = 17.
    EXPECT_EQ("[ OK ]", rows[20].substr(17, 6));
    EXPECT_EQ(std::string::npos, rows[4].find("typed")) << "the box covers the screen";

    // ESC builds the main menu beneath; the box stays until OK.
    command(CFG_CMD_KEYDOWN, KEY_ESC);
    EXPECT_TRUE(cs.isShowingMessage());
    // The new menu is already complete under the box, and the Enter that follows goes to the box's
    // OK button, not to the menu.
    EXPECT_EQ(13, cs.getScreenList().size());
    command(CFG_CMD_KEYDOWN, KEY_ENTER);
    EXPECT_FALSE(cs.isShowingMessage());
    EXPECT_TRUE(mainMenuOnScreen());

    cs.showMessageScreen("Info", "x");
    command(CFG_CMD_GO_HOME);
    EXPECT_FALSE(cs.isShowingMessage()) << "GO_HOME closes the box";
}

TEST_F(ConfigStreamTest, LongMessagesAreCut)
{
    cs.showMessageScreen("Info", std::string(300, 'm').c_str());
    // The text label is the fifth entry in the box's widget list, so a change to the box's layout
    // moves this index.
    const ConfigWidget* label = static_cast<ConfigWidget*>(cs.getMsgList().get(4));
    EXPECT_EQ(240u, label->getText().size());
}

TEST_F(ConfigStreamTest, ResolutionRebuildsTheMainMenu)
{
    struct Case {
        uint8_t param;
        int columns;
    };
    // Parameter 0 selects 40 columns, 1 and 2 select 80, and 3 keeps the width of the case before
    // it. The order therefore matters: 3 is tried once after 80 and once after 40.
    const std::vector<Case> cases = {{1, 80}, {3, 80}, {0, 40}, {3, 40}, {2, 80}, {0, 40}};
    for (const Case& c : cases) {
        // Replacing the menu first proves that the command builds a new one, even when the width
        // stays the same.
        cs.destroyCurrentScreen();
        cs.addWidget(WIDGET_BUTTON, "x", 1, 0, 4, 3);
        EXPECT_EQ(std::vector<uint8_t>{0}, command(CFG_CMD_SET_RESOLUTION, c.param)) << (int)c.param;
        EXPECT_EQ(c.columns, cs.getScreenColumns());
        // The menu is laid out for 40 columns and shifted to the middle: an offset of 20 at 80
        // columns and 0 at 40.
        EXPECT_EQ((c.columns - 40) / 2, cs.getGotoOffset());
        std::vector<std::string> rows = screen();
        EXPECT_EQ("[ ACSI IDs config  ]", rows[4].substr(10 + (size_t)cs.getGotoOffset(), 20)) << (int)c.param;
    }
}

TEST_F(ConfigStreamTest, ScsiBusNamesTheFirstEntry)
{
    hwInfo.hddIface = HDD_IFACE_SCSI;
    // The interface is changed first and the resolution command then rebuilds the menu, which is
    // how the new entry name gets on the screen.
    command(CFG_CMD_SET_RESOLUTION, 0);
    EXPECT_EQ("[ SCSI IDs config  ]", screen()[4].substr(10, 20));
    hwInfo.hddIface = HDD_IFACE_ACSI;
}

TEST_F(ConfigStreamTest, CheckboxGridAndGroups)
{
    cs.destroyCurrentScreen();
    for (int g = 0; g < 2; g++) {
        for (int i = 0; i < 3; i++) {
            // Two rows of three boxes: ids 0 to 2 in row 4 and 10 to 12 in row 5, at columns 10,
            // 16 and 22. The group is the row and the index within it is the column.
            ConfigWidget* w = cs.addWidget(WIDGET_CHECKBOX, "   ", 3, 10 + 6 * i, 4 + g, g * 10 + i);
            w->setCheckboxGroup(g, i);
        }
    }
    cs.addWidget(WIDGET_BUTTON, "Save", 4, 9, 13, 99);
    cs.focusFirstFocusable();

    struct Step {
        uint8_t key;
        int expectedId;
    };
    // Up and down keep the column when there is a neighbouring row, as from 2 to 12. At the edge
    // they fall back to the list order, so up from 1 gives 0 and down from 10 gives 11.
    const std::vector<Step> steps = {
        {KEY_RIGHT, 1}, {KEY_RIGHT, 2}, {KEY_DOWN, 12}, {KEY_LEFT, 11}, {KEY_UP, 1},
        {KEY_UP, 0} /* no row above: plain up */, {KEY_LEFT, 0} /* no column left: nothing */,
        {KEY_DOWN, 10}, {KEY_DOWN, 11} /* no row below: plain down */,
    };
    for (size_t i = 0; i < steps.size(); i++) {
        cs.onKeyDown(steps[i].key);
        ASSERT_EQ(steps[i].expectedId, focusedId()) << "step " << i;
    }

    // -1 means that no box in the group is checked; otherwise the result is the index given to
    // setCheckboxGroup, not the widget id.
    EXPECT_EQ(-1, cs.getCheckedInGroup(1));
    cs.onKeyDown(' ');   // on 1/1
    EXPECT_EQ(1, cs.getCheckedInGroup(1));
    cs.onKeyDown(KEY_RIGHT);
    cs.onKeyDown(KEY_ENTER);
    EXPECT_EQ(2, cs.getCheckedInGroup(1)) << "selecting one unchecks the others";
    // Starts as true so that the false below must have been written by the lookup.
    bool checked = true;
    EXPECT_TRUE(cs.getBoolById(11, checked));
    EXPECT_FALSE(checked);
    EXPECT_EQ(-1, cs.getCheckedInGroup(0));
    // Setting group 0 must leave the choice in group 1 alone, as the last check confirms.
    cs.setCheckedInGroup(0, 1);
    EXPECT_EQ(1, cs.getCheckedInGroup(0));
    EXPECT_EQ(2, cs.getCheckedInGroup(1));
}

TEST_F(ConfigStreamTest, LookupsById)
{
    cs.destroyCurrentScreen();
    cs.addWidget(WIDGET_EDITLINE, "", 4, 0, 3, 44);
    cs.addWidget(WIDGET_EDITLINE, "", 3, 0, 4, 45);
    cs.addWidget(WIDGET_CHECKBOX, "   ", 3, 0, 5, 42);
    cs.addWidget(WIDGET_EDITLINE, "first", 8, 0, 6, 7);
    cs.addWidget(WIDGET_EDITLINE, "second", 8, 0, 7, 7);
    // The 12-character field holds all 11 digits, and later also "-99999999999" with its sign, so
    // the out-of-range values are not shortened before they are read.
    cs.addWidget(WIDGET_EDITLINE, "99999999999", 12, 0, 8, 46);

    std::string s;
    EXPECT_TRUE(cs.getTextById(7, s));
    EXPECT_EQ("first", s) << "the first widget with the id";
    EXPECT_FALSE(cs.getTextById(8, s));
    EXPECT_FALSE(cs.setTextById(8, "x"));

    cs.setFloatById(44, 1.5f);
    EXPECT_TRUE(cs.getTextById(44, s));
    EXPECT_EQ("1.50", s) << "cut to the field";
    float f = 0;
    EXPECT_TRUE(cs.getFloatById(44, f));
    EXPECT_FLOAT_EQ(1.5f, f);
    // The same four-character cut leaves the bare decimal point of -10.00 at the end.
    cs.setFloatById(44, -10.0f);
    EXPECT_TRUE(cs.getTextById(44, s));
    EXPECT_EQ("-10.", s);

    cs.setIntById(45, 255);
    int n = 0;
    EXPECT_TRUE(cs.getIntById(45, n));
    EXPECT_EQ(255, n);
    cs.setTextById(44, "123456789");
    // The text was cut to "1234" when it was set, so the number is read from the shortened text.
    EXPECT_TRUE(cs.getIntById(44, n));
    EXPECT_EQ(1234, n) << "a four-character field";
    EXPECT_TRUE(cs.getIntById(46, n));
    EXPECT_EQ(INT_MAX, n);
    cs.setTextById(46, "-99999999999");
    EXPECT_TRUE(cs.getIntById(46, n));
    EXPECT_EQ(INT_MIN, n);
    // The largest int itself must be read exactly, next to the clamped values above.
    cs.setTextById(46, "2147483647");
    EXPECT_TRUE(cs.getIntById(46, n));
    EXPECT_EQ(INT_MAX, n);
    // Reading stops at the first character that is no digit, so the rest is ignored.
    cs.setTextById(46, "-42 rest");
    EXPECT_TRUE(cs.getIntById(46, n));
    EXPECT_EQ(-42, n);
    cs.setTextById(45, "ab");
    EXPECT_FALSE(cs.getIntById(45, n)) << "nothing to read";
    EXPECT_FALSE(cs.getIntById(99, n));
    EXPECT_FALSE(cs.getFloatById(99, f));

    // Preset to the opposite of the unchecked box, so the lookup has to overwrite it.
    bool b = true;
    EXPECT_TRUE(cs.getBoolById(42, b));
    EXPECT_FALSE(b);
    cs.setBoolById(42, true);
    EXPECT_TRUE(cs.getBoolById(42, b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(cs.getBoolById(99, b));
    cs.setBoolById(99, true);   // nothing there: no effect, no crash
}

TEST_F(ConfigStreamTest, CheckIp)
{
    struct Case {
        const char* in;
        bool emptyAllowed;
        bool result;
        const char* out;
    };
    // Each of the four numbers must be 0 to 255 and have digits. They are read as decimal and
    // written back without leading zeros, so 010 becomes 10, and text after the fourth number is
    // dropped.
    const std::vector<Case> cases = {
        {"", true, true, "unchanged"},       {"", false, false, "unchanged"},
        {"192.168.1.1", false, true, "192.168.1.1"}, {"1.2.3", false, false, "unchanged"},
        {"1.2.3.256", false, false, "unchanged"},     {"1.2.3.4xyz", false, true, "1.2.3.4"},
        {"010.001.2.3", false, true, "10.1.2.3"},     {"-1.2.3.4", false, false, "unchanged"},
        {"1..2.3", false, false, "unchanged"},        {"99999999999.1.1.1", false, false, "unchanged"},
        {"a.b.c.d", false, false, "unchanged"},
    };
    for (const Case& c : cases) {
        // A marker value shows that the output is left alone on failure, and also when an empty
        // address is allowed.
        std::string out = "unchanged";
        EXPECT_EQ(c.result, ConfigStream::checkIp(c.in, out, c.emptyAllowed)) << c.in;
        EXPECT_EQ(c.out, out) << c.in;
    }
}

TEST_F(ConfigStreamTest, ExpandLineBreaks)
{
    std::string t = "a\n\rb\r\nc";
    ConfigStream::expandLineBreaks(t, 20, 10);
    // Either order of \r and \n counts as one break. Only the text after a break is positioned: b
    // goes to row 11 and c to row 12, both at column 20, while a stays where the caller put it.
    EXPECT_EQ("a" + gotoXY(20, 11) + "b" + gotoXY(20, 12) + "c", t);
}

TEST_F(ConfigStreamTest, RenderStreamToText)
{
    // From column 78, a lands in 78 and b, c and d all in 79, where d remains. The control byte
    // between x and y takes one blank cell, while the ESC p and ESC q sequences take none.
    std::string s = "junk\033E" + gotoXY(78, 2) + "abcd" + gotoXY(0, 3) + "x\x01y\033pz\033q" + gotoXY(0, 24) +
                    "footer" + gotoXY(-5 + 32, 0) ;
    char canvas[ConfigStream::kDumpCanvasSize];
    ConfigStream::renderStreamToText(s.data(), (int)s.size(), canvas, sizeof(canvas));
    std::vector<std::string> rows;
    std::istringstream in(canvas);
    for (std::string line; std::getline(in, line);) {
        rows.push_back(line);
    }
    ASSERT_EQ(24u, rows.size());
    EXPECT_EQ(std::string(80, ' '), rows[0]) << "ESC E cleared the junk";
    EXPECT_EQ(std::string(78, ' ') + "ad", rows[2]) << "columns past 79 overwrite 79";
    EXPECT_EQ("x yz", rows[3].substr(0, 4));
    for (const std::string& r : rows) {
        EXPECT_EQ(80u, r.size());
        // Row 24 lies below the 24 rows of the canvas, so its text must not show up anywhere.
        EXPECT_EQ(std::string::npos, r.find("footer"));
    }
}

TEST_F(ConfigStreamTest, PasswordsAreStarsInTheText)
{
    cs.destroyCurrentScreen();
    cs.addWidget(WIDGET_EDITLINE_PASS, "secret", 20, 19, 15, 20);
    std::vector<std::string> rows = screen();
    // The field covers columns 19 to 40: two brackets around 20 places, of which 6 hold stars and
    // 14 are blank.
    EXPECT_EQ("[******" + std::string(14, ' ') + "]", rows[15].substr(19, 22));
    EXPECT_EQ(std::string::npos, rows[15].find("secret"));
}

TEST_F(ConfigStreamTest, DumpHoldsTenFramedScreens)
{
    ConfigStream dump(CFG_STREAM_WEB);
    ASSERT_TRUE(dump.dumpAllScreens());
    std::string content = root.readFile("/tmp/qv_config.txt");
    std::string frame = "\n" + std::string(80, '-') + "\n";

    size_t pos = 0;
    for (int screenNo = 0; screenNo < 10; screenNo++) {
        // Finding the frame exactly at pos shows that nothing stands between the closing frame of
        // one screen and the opening frame of the next.
        ASSERT_EQ(pos, content.find(frame, pos)) << "screen " << screenNo;
        pos += frame.size();
        size_t end = content.find(frame, pos);
        ASSERT_NE(std::string::npos, end);
        std::string body = content.substr(pos, end - pos);
        // A row is 80 characters plus a line break. The last break already belongs to the closing
        // frame, hence 24 * 81 - 1 = 1943.
        EXPECT_EQ(24u * 81u - 1u, body.size()) << "24 rows of 80, no footer row";
        EXPECT_EQ(std::string::npos, body.find("F5 - refresh"));
        if (screenNo == 0) {
            // Row 4 starts at 4 * 81 = 324, and column 30 is the menu's column 10 plus the offset
            // of 20.
            EXPECT_EQ("[ ACSI IDs config  ]", body.substr(4 * 81 + 30, 20)) << "40 columns shown at 20-59";
            EXPECT_NE(std::string::npos, body.find("Main menu"));
        }
        pos = end + frame.size();
    }
    EXPECT_EQ(content.size(), pos);
    EXPECT_EQ(80, dump.getScreenColumns());
}

TEST_F(ConfigStreamTest, DumpFailsWithoutItsFolder)
{
    ConfigStream dump(CFG_STREAM_WEB);
    std::string tmp = root.at("/tmp");
    // rmdir removes only an empty folder, so this also requires that nothing has been left in it.
    ASSERT_EQ(0, rmdir(tmp.c_str()));
    EXPECT_FALSE(dump.dumpAllScreens());
    // Puts the folder back before the temporary tree is taken down.
    root.mkdirs("/tmp");
}

TEST_F(ConfigStreamTest, FooterByAudience)
{
    struct Case {
        int where;
        const char* footer;
    };
    const std::vector<Case> cases = {
        {CFG_STREAM_ST, " F5 - refresh, F8 - console, F10 - quit "},
        {CFG_STREAM_TERMINAL, "   F5 - refresh, Ctrl+C or F10 - quit   "},
        {CFG_STREAM_WEB, "              F5 - refresh              "},
    };
    for (const Case& c : cases) {
        ConfigStream s(c.where);
        char buf[ConfigStream::kStreamBufferSize];
        // The raw stream is searched because the footer is in row 24, which the rendered text
        // leaves out. Each footer is padded to 40 characters.
        int len = s.getStream(false, buf, sizeof(buf));
        std::string t(buf, (size_t)len);
        EXPECT_NE(std::string::npos, t.find(gotoXY(0, 24) + "\033p" + c.footer + "\033q")) << c.where;
    }
}

TEST_F(ConfigStreamTest, StreamNeverOverrunsItsBuffer)
{
    cs.destroyCurrentScreen();
    for (int i = 0; i < 60; i++) {
        // 60 labels of 100 characters are 6000 characters before any positioning, spread over rows
        // 2 to 21.
        cs.addWidget(WIDGET_LABEL, std::string(100, 'a' + i % 26), 100, 0, 2 + i % 20);
    }
    // The 64 extra bytes behind the announced size are a guard: a write past the limit would
    // change a 'G'.
    std::vector<char> buf(ConfigStream::kStreamBufferSize + 64, 'G');
    int len = cs.getStream(false, buf.data(), ConfigStream::kStreamBufferSize);
    ASSERT_LE(len, ConfigStream::kStreamBufferSize);
    // The stream ends with the terminator and two marker bytes, so the terminator is expected at
    // len - 3 even when widgets had to be left out.
    EXPECT_EQ(0, buf[(size_t)len - 3]) << "trailer still there";
    for (size_t i = ConfigStream::kStreamBufferSize; i < buf.size(); i++) {
        ASSERT_EQ('G', buf[i]);
    }
    // What did not fit goes out with the next stream.
    int next = cs.getStream(false, buf.data(), ConfigStream::kStreamBufferSize);
    // With nothing changed in between, this much output can only come from widgets still waiting
    // to be sent.
    EXPECT_GT(next, 1000);
}

TEST_F(ConfigStreamTest, UpdateScreenTrailerAndStatusInEveryStream)
{
    lastUpdateCheckTime = Utils::getCurrentMs();   // a check just started
    // A widget with either id is enough to make the screen count as the update screen.
    for (int markerId : {22, 41}) {
        cs.destroyCurrentScreen();
        cs.addWidget(WIDGET_LABEL, " ", 26, 21, 13, markerId);
        cs.addWidget(WIDGET_UPDATESTATUS, " ", 30, 5, 18);
        cs.addWidget(WIDGET_BUTTON, " OnlineUp ", 10, 0, 20, 26);
        cs.focusFirstFocusable();
        command(CFG_CMD_REFRESH);
        std::vector<uint8_t> s = command(CFG_CMD_KEYDOWN, 'x');
        std::string t = text(s);
        // The status did not change after the refresh and is sent all the same. Its text has 15
        // characters and is padded with 15 blanks to the field's 30. There is no heartbeat, as
        // this screen has no title line.
        EXPECT_EQ("\033f" + gotoXY(5, 18) + "Status: unknown" + std::string(15, ' ') + "\033f", t) << markerId;
        EXPECT_EQ(1, s[t.size() + 1]);
        EXPECT_EQ(0xCF, s[t.size() + 2]);
        EXPECT_TRUE(cs.isUpdateScreenShown());
    }
    // The check time is a global, so later tests must not find a check in progress.
    lastUpdateCheckTime = 0;
}
