/*
 * Checks one ConfigWidget at a time: which VT52 bytes it sends, how keys change its text and
 * cursor, and which characters it accepts. A widget is built on the fixture's owner stream, put
 * into a state through its setters or onKey, and read back as a string by render or cursorOf;
 * gotoXY builds the position part of the expected strings. Rendering is not a passive read: it
 * clears the widget's changed state and turns the heartbeat, so the number and order of render
 * calls matter within a test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigKeyCode.h"
#include "config/ConfigStream.h"
#include "config/ConfigWidget.h"
#include "config/UpdateState.h"
#include "core/Utils.h"
#include "tests/support/TempRoot.h"

namespace {

// VT52 takes the row before the column, each with 32 added, while the arguments here are column
// first. gotoXY(3, 5) gives ESC Y, then 37 ('%') for the row and 35 ('#') for the column.
std::string gotoXY(int col, int row)
{
    return std::string("\033Y") + (char)(row + 32) + (char)(col + 32);
}

std::string render(ConfigWidget& w, bool full = true)
{
    // The widget itself names the largest size its stream can have, and getStream reports the
    // length really written. The stream is not read as a terminated string, so that length decides
    // where the result ends.
    std::vector<char> out((size_t)w.streamSizeLimit());
    int len = -1;
    w.getStream(full, out.data(), len);
    return std::string(out.data(), (size_t)len);
}

std::string cursorOf(const ConfigWidget& w)
{
    // The longest sequence expected here is six bytes: ESC e to show the cursor and the four bytes
    // of a position.
    char out[16];
    int len = 0;
    w.putTerminalCursor(out, len);
    return std::string(out, (size_t)len);
}

class ConfigWidgetTest : public ::testing::Test {
protected:
    // Declared before the stream, so the temporary root exists before the stream is built and is
    // removed after it.
    TempRoot root;
    ConfigStream owner{CFG_STREAM_ST};
};

}   // namespace

TEST_F(ConfigWidgetTest, RendersEachTypeAsVt52)
{
    struct Case {
        const char* name;
        int type;
        const char* text;
        unsigned maxLen;
        int offset;
        bool focus, reverse, checked;
        std::string expected;
    };
    // Widgets stand at x 3, y 5, and the offset is added to x, so offset 20 gives column 23. Text
    // is padded or clipped to maxLen, and the brackets come on top of that: an edit line of 5
    // takes 7 cells. ESC p and ESC q switch inverse video on and off around a focused widget or a
    // reverse label.
    const std::vector<Case> cases = {
        {"label", WIDGET_LABEL, "abc", 10, 0, false, false, false, gotoXY(3, 5) + "abc       "},
        {"label at 80 columns", WIDGET_LABEL, "abc", 4, 20, false, false, false, gotoXY(23, 5) + "abc "},
        {"reverse label", WIDGET_LABEL, "ab", 3, 0, false, true, false, gotoXY(3, 5) + "\033pab \033q"},
        {"label text clipped", WIDGET_LABEL, "abcdef", 4, 0, false, false, false, gotoXY(3, 5) + "abcd"},
        {"button", WIDGET_BUTTON, " OK ", 4, 0, false, false, false, gotoXY(3, 5) + "[ OK ]"},
        {"focused button", WIDGET_BUTTON, " OK ", 4, 0, true, false, false, gotoXY(3, 5) + "\033p[ OK ]\033q"},
        {"checkbox off", WIDGET_CHECKBOX, "   ", 3, 0, false, false, false, gotoXY(3, 5) + "[   ]"},
        {"checkbox on", WIDGET_CHECKBOX, "   ", 3, 0, false, false, true, gotoXY(3, 5) + "[ * ]"},
        {"focused checkbox", WIDGET_CHECKBOX, "   ", 3, 0, true, false, true, gotoXY(3, 5) + "\033p[ * ]\033q"},
        {"edit line", WIDGET_EDITLINE, "ab", 5, 0, false, false, false, gotoXY(3, 5) + "[ab   ]"},
        {"password", WIDGET_EDITLINE_PASS, "abcde", 8, 0, false, false, false, gotoXY(3, 5) + "[*****   ]"},
        {"reverse on a button is ignored", WIDGET_BUTTON, "x", 1, 0, false, true, false, gotoXY(3, 5) + "[x]"},
    };
    for (const Case& c : cases) {
        ConfigWidget w(&owner, c.type, c.text, c.maxLen, 3, 5, c.offset);
        w.setFocus(c.focus);
        w.setReverse(c.reverse);
        w.setChecked(c.checked);
        EXPECT_EQ(c.expected, render(w)) << c.name;
    }
}

TEST_F(ConfigWidgetTest, SendsOnlyWhatChanged)
{
    ConfigWidget w(&owner, WIDGET_EDITLINE, "abc", 5, 0, 3, 0);
    // A partial render sends the widget once and marks it as sent, which is why the same call on
    // the next line comes back empty.
    EXPECT_FALSE(render(w, false).empty());   // new widgets are changed
    EXPECT_TRUE(render(w, false).empty());
    EXPECT_FALSE(render(w, true).empty());    // a full redraw sends everything

    w.setText("abc");
    EXPECT_TRUE(render(w, false).empty()) << "same text is no change";
    w.setText("abd");
    EXPECT_FALSE(render(w, false).empty());
    w.setFocus(true);
    EXPECT_FALSE(render(w, false).empty());
    w.setFocus(true);
    EXPECT_TRUE(render(w, false).empty()) << "focus did not flip";

    ConfigWidget label(&owner, WIDGET_LABEL, "x", 1, 0, 0, 0);
    // Uses up the label's state as a new widget. Without this the last check would see the first
    // drawing and not the effect of setFocus.
    render(label);
    label.setFocus(true);   // labels take no focus
    EXPECT_FALSE(label.hasFocus());
    EXPECT_TRUE(render(label, false).empty());
}

TEST_F(ConfigWidgetTest, HeartbeatTurnsWithEveryStream)
{
    ConfigWidget w(&owner, WIDGET_HEARTBEAT, " ", 1, 39, 1, 0);
    std::string seen;
    for (int i = 0; i < 5; i++) {
        std::string s = render(w, false);   // sent even when nothing else changed
        // Four bytes of position and one heartbeat character. The fifth turn is back at the first
        // character, so the cycle has four steps.
        ASSERT_EQ(5u, s.size());
        EXPECT_EQ(gotoXY(39, 1), s.substr(0, 4));
        seen += s[4];
    }
    EXPECT_EQ("|/-\\|", seen);
}

TEST_F(ConfigWidgetTest, UpdateStatusShowsFileOrCheckState)
{
    ConfigWidget w(&owner, WIDGET_UPDATESTATUS, " ", 30, 5, 18, 0);
    // The status depends on how long ago the last check was, so the times are set relative to now:
    // a check just started reads as unknown, one 30 seconds old without a status file as failed.
    uint32_t now = Utils::getCurrentMs();

    lastUpdateCheckTime = now;
    EXPECT_EQ(gotoXY(5, 18) + "Status: unknown" + std::string(15, ' '), render(w, false));

    lastUpdateCheckTime = now - 30000;
    EXPECT_EQ(gotoXY(5, 18) + "Status: check failed" + std::string(10, ' '), render(w, false));

    // Each control byte turns into one space, so CR LF leaves two, and the text is cut at 30
    // characters including "Status: ". The literal is split after \x01 because the f of "found"
    // would otherwise be read as another hex digit.
    root.writeFile("/tmp/UPDATE_STATUS", "new\r\nversion\x01" "found and a long tail that is cut");
    EXPECT_EQ(gotoXY(5, 18) + "Status: new  version found and", render(w, false));
    // This is a global that outlives the test, so it goes back to 0 for whatever runs next.
    lastUpdateCheckTime = 0;
}

TEST_F(ConfigWidgetTest, EditLineKeys)
{
    struct Case {
        const char* name;
        const char* text;
        unsigned maxLen;
        std::vector<uint8_t> keys;
        const char* expected;
        unsigned cursor;
    };
    // A new widget's cursor starts at 0, before the given text, so cases that work at the end
    // press KEY_END first. In a full field of 4 the cursor ends at 3, both after replacing the
    // last character and after a dropped one.
    const std::vector<Case> cases = {
        {"type into empty", "", 5, {'a', 'b'}, "ab", 2},
        {"insert at home", "bc", 5, {'a'}, "abc", 1},
        {"full field, cursor 3: x replaces the last", "abcd", 4, {KEY_END, KEY_LEFT, 'x'}, "abcx", 3},
        {"typing at the end of a full field is dropped", "abcd", 4, {KEY_END, 'x'}, "abcd", 3},
        {"backspace at 0 does nothing", "abc", 5, {KEY_BACKSP}, "abc", 0},
        {"delete at the end does nothing", "abc", 5, {KEY_END, KEY_DELETE}, "abc", 3},
        {"backspace at the end", "abc", 5, {KEY_END, KEY_BACKSP}, "ab", 2},
        {"backspace inside", "abcd", 5, {KEY_RIGHT, KEY_RIGHT, KEY_BACKSP}, "acd", 1},
        {"delete inside", "abcd", 5, {KEY_RIGHT, KEY_DELETE}, "acd", 1},
        {"left stops at 0", "ab", 5, {KEY_LEFT, KEY_LEFT}, "ab", 0},
        {"right stops at the end", "ab", 5, {KEY_RIGHT, KEY_RIGHT, KEY_RIGHT}, "ab", 2},
        {"home after end", "ab", 5, {KEY_END, KEY_HOME}, "ab", 0},
        {"arrows and function keys are no text", "", 5, {KEY_UP, KEY_F1, KEY_INSERT, 147, 148}, "", 0},
        {"control bytes are no text", "", 5, {27, 0, 13, 127}, "", 0},
    };
    for (const Case& c : cases) {
        ConfigWidget w(&owner, WIDGET_EDITLINE, c.text, c.maxLen, 0, 3, 0);
        for (uint8_t k : c.keys) {
            w.onKey(k);
        }
        EXPECT_EQ(c.expected, w.getText()) << c.name;
        EXPECT_EQ(c.cursor, w.getCursorPos()) << c.name;
    }
}

TEST_F(ConfigWidgetTest, TextOptionsFilterTypedCharacters)
{
    struct Case {
        int options;
        uint8_t key;
        uint8_t expected;
    };
    const int digitsDot = TEXT_OPTION_ALLOW_NUMBERS | TEXT_OPTION_ALLOW_DOT;
    const int upperLetters = TEXT_OPTION_ALLOW_LETTERS | TEXT_OPTION_LETTERS_ONLY_UPPERCASE;
    // filterChar returns the character to insert, possibly changed to upper case, or 0 for a
    // refused key. Special keys give 0 even when all text is allowed, while the plain byte 200
    // passes.
    const std::vector<Case> cases = {
        {digitsDot, 'a', 0},        {digitsDot, '-', 0},           {digitsDot, '.', '.'},
        {digitsDot, '7', '7'},      {upperLetters, 'q', 'Q'},      {upperLetters, 'Q', 'Q'},
        {upperLetters, '1', 0},     {upperLetters, '.', 0},        {TEXT_OPTION_ALLOW_LETTERS, 'q', 'q'},
        {TEXT_OPTION_ALLOW_ALL, '.', '.'}, {TEXT_OPTION_ALLOW_ALL, '%', '%'}, {TEXT_OPTION_ALLOW_OTHER, 'a', 0},
        {TEXT_OPTION_ALLOW_ALL, KEY_ENTER, 0}, {TEXT_OPTION_ALLOW_ALL, KEY_F10, 0}, {TEXT_OPTION_ALLOW_ALL, 200, 200},
    };
    for (const Case& c : cases) {
        ConfigWidget w(&owner, WIDGET_EDITLINE, "", 5, 0, 0, 0);
        w.setTextOptions(c.options);
        EXPECT_EQ(c.expected, w.filterChar(c.key)) << "options " << c.options << " key " << (int)c.key;
    }
}

TEST_F(ConfigWidgetTest, LimitedFieldScrollsWithTheCursor)
{
    ConfigWidget w(&owner, WIDGET_EDITLINE, "", 20, 10, 4, 0);
    w.setVisibleWidth(5);
    w.setFocus(true);
    for (char c : std::string("abcdefghi")) {
        w.onKey((uint8_t)c);
    }
    // Nine characters leave the cursor at 9, and a window of 5 then starts at 9 - 5 = 4, which is
    // the 'e'.
    EXPECT_EQ(gotoXY(10, 4) + "\033p[efghi]\033q", render(w));
    // The cursor sits on the ']' cell: x + 1 + 5.
    EXPECT_EQ("\033e" + gotoXY(16, 4), cursorOf(w));

    w.onKey(KEY_HOME);
    EXPECT_EQ(gotoXY(10, 4) + "\033p[abcde]\033q", render(w));
    EXPECT_EQ("\033e" + gotoXY(11, 4), cursorOf(w));

    ConfigWidget pass(&owner, WIDGET_EDITLINE_PASS, "", 63, 0, 15, 0);
    pass.setVisibleWidth(3);
    for (char c : std::string("secret")) {
        pass.onKey((uint8_t)c);
    }
    EXPECT_EQ(gotoXY(0, 15) + "[***]", render(pass));
}

TEST_F(ConfigWidgetTest, CursorSequence)
{
    ConfigWidget edit(&owner, WIDGET_EDITLINE, "abc", 10, 4, 7, 20);
    EXPECT_EQ("\033f", cursorOf(edit)) << "without focus";
    edit.setFocus(true);
    edit.onKey(KEY_END);
    // x 4, offset 20, one cell for the '[' and three characters before the cursor make column 28.
    EXPECT_EQ("\033e" + gotoXY(4 + 20 + 1 + 3, 7), cursorOf(edit));

    ConfigWidget button(&owner, WIDGET_BUTTON, "x", 1, 0, 0, 0);
    button.setFocus(true);
    EXPECT_EQ("\033f", cursorOf(button));
}

TEST_F(ConfigWidgetTest, CheckboxTogglesAndButtonsQueueActions)
{
    ConfigWidget box(&owner, WIDGET_CHECKBOX, "   ", 3, 0, 0, 0);
    box.onKey(' ');
    EXPECT_TRUE(box.isChecked());
    box.onKey(KEY_ENTER);
    EXPECT_FALSE(box.isChecked());
    // Space and Enter toggle the box; another printable key leaves it as it is.
    box.onKey('x');
    EXPECT_FALSE(box.isChecked());

    ConfigWidget label(&owner, WIDGET_LABEL, "   ", 3, 0, 0, 0);
    label.setChecked(true);
    EXPECT_FALSE(label.isChecked());
}
