/*
 * Keeps the state of one screen element and turns it into VT52 bytes. Keys enter through onKey,
 * which edits the text or reports a selection or action to the owner. Visible changes raise the
 * changed flag, and getStream sends the element when that flag is up or a full redraw is asked
 * for. The text is held to at most maxLen characters throughout, and the output code relies on
 * this because it writes to the caller's buffer without checking its size; streamSizeLimit tells
 * how much room is needed. The text cursor is sent separately by putTerminalCursor.
 */
#include "config/ConfigWidget.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "config/ConfigDefs.h"
#include "config/ConfigKeyCode.h"
#include "config/UpdateState.h"
#include "core/PathRoot.h"
#include "core/Utils.h"

const char ConfigWidget::heartbeatChars[4] = {'|', '/', '-', '\\'};

namespace {
const char* const kUpdateStatusFile = "/tmp/UPDATE_STATUS";
const char kStatusPrefix[] = "Status: ";
// Leaves out the terminating zero, which must not get into the stream; the prefix is 8 bytes.
const unsigned kStatusPrefixLen = sizeof(kStatusPrefix) - 1;
// goto (4), reverse on and off (2 + 2), brackets (2), with room to spare
const int kStreamOverhead = 16;

// Plain ASCII, independent of the locale: bytes from 128 up are neither letters nor digits, so
// filterChar judges them by TEXT_OPTION_ALLOW_OTHER.
bool isLetter(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit(uint8_t c)
{
    return c >= '0' && c <= '9';
}
}

ConfigWidget::ConfigWidget(IConfigWidgetOwner* widgetOwner, int widgetType, const std::string& initialText,
                           unsigned maxLength, int col, int row, int offset)
    : owner(widgetOwner), type(widgetType), x(col), y(row), gotoOffset(offset), maxLen(maxLength),
      text(initialText.substr(0, maxLength)), visibleWidth(maxLength)
{
    if (type == WIDGET_UPDATESTATUS) {
        statusFile = PathRoot::apply(kUpdateStatusFile);   // resolved once: no allocation while streaming
    }
}

bool ConfigWidget::canFocus() const
{
    return type == WIDGET_BUTTON || type == WIDGET_CHECKBOX || type == WIDGET_EDITLINE ||
           type == WIDGET_EDITLINE_PASS;
}

// Upper bound for one getStream call. The larger width counts because setVisibleWidth may also
// exceed maxLen. The overhead also covers a status line with maxLen below 8, whose prefix is
// written whole: 4 goto + 4 reverse + 8 prefix = 16.
int ConfigWidget::streamSizeLimit() const
{
    unsigned cells = maxLen > visibleWidth ? maxLen : visibleWidth;
    return (int)cells + kStreamOverhead;
}

void ConfigWidget::setText(const std::string& newText)
{
    // Clipped before comparing, so setting a text that differs only beyond maxLen causes no
    // redraw.
    std::string clipped = newText.substr(0, maxLen);
    if (clipped != text) {
        changed = true;
    }
    text = clipped;
    // A shorter text may leave the cursor past its end; scrollOffset is not adjusted here, and
    // putField copes with that.
    if (cursorPos > text.size()) {
        cursorPos = (unsigned)text.size();
    }
}

void ConfigWidget::setFocus(bool focus)
{
    if (!canFocus()) {
        return;
    }
    if (focused != focus) {
        changed = true;
    }
    focused = focus;
}

void ConfigWidget::setReverse(bool on)
{
    // The focusable types are left out because getStream shows their focus in reverse video.
    if (type != WIDGET_LABEL && type != WIDGET_HEARTBEAT && type != WIDGET_UPDATESTATUS) {
        return;
    }
    if (reverse != on) {
        changed = true;
    }
    reverse = on;
}

void ConfigWidget::setChecked(bool on)
{
    if (type != WIDGET_CHECKBOX) {
        return;
    }
    if (checked != on) {
        changed = true;
    }
    checked = on;
    rebuildCheckboxMarker();
}

// The mark is ordinary text that putField prints between the brackets. With maxLen 3 a checked box
// holds " * ", since 3 / 2 = 1, and is shown as "[ * ]".
void ConfigWidget::rebuildCheckboxMarker()
{
    text.assign(maxLen, ' ');
    if (checked && maxLen > 0) {
        text[maxLen / 2] = '*';
    }
}

void ConfigWidget::setCheckboxGroup(int group, int idInGroupValue)
{
    checkboxGroup = group;
    idInGroup = idInGroupValue;
}

void ConfigWidget::getCheckboxGroup(int& group, int& idInGroupValue) const
{
    group = checkboxGroup;
    idInGroupValue = idInGroup;
}

// Limits what is shown, not what can be typed: with maxLen 30 and width 10 the field scrolls over
// up to 30 characters.
void ConfigWidget::setVisibleWidth(unsigned width)
{
    visibleWidth = width;
    scrollOffset = 0;
    limitedWidth = true;
    changed = true;
}

//------------------------------------------------------------------------------
// Output

char* ConfigWidget::putGotoXY(char* out, int col, int row) const
{
    *out++ = Vt52::kEsc;
    *out++ = Vt52::kGoto;
    *out++ = (char)(row + Vt52::kPosBias);
    *out++ = (char)(col + gotoOffset + Vt52::kPosBias);
    // The row byte goes before the column byte, and gotoOffset shifts the column alone.
    return out;
}

char* ConfigWidget::putReverse(char* out, bool on)
{
    *out++ = Vt52::kEsc;
    *out++ = on ? Vt52::kReverseOn : Vt52::kReverseOff;
    return out;
}

char* ConfigWidget::putCursorVisible(char* out, bool on)
{
    *out++ = Vt52::kEsc;
    *out++ = on ? Vt52::kCursorOn : Vt52::kCursorOff;
    return out;
}

void ConfigWidget::getStream(bool fullRedraw, char* out, int& len)
{
    len = 0;
    if (!fullRedraw && !changed) {
        return;
    }
    // Cleared before the switch, because the heartbeat and update status cases raise it again to
    // be sent next time too.
    changed = false;
    char* p = out;

    switch (type) {
    case WIDGET_LABEL:
        p = putGotoXY(p, x, y);
        if (reverse) {
            p = putReverse(p, true);
        }
        // Blanks the full width first, so a shorter text wipes out what a longer one left on the
        // screen.
        memset(p, ' ', maxLen);
        memcpy(p, text.data(), text.size());
        p += maxLen;
        if (reverse) {
            p = putReverse(p, false);
        }
        break;

    case WIDGET_BUTTON:
    case WIDGET_CHECKBOX:
    case WIDGET_EDITLINE:
    case WIDGET_EDITLINE_PASS:
        p = putGotoXY(p, x, y);
        if (focused) {
            p = putReverse(p, true);
        }
        p = putField(p);
        if (focused) {
            p = putReverse(p, false);
        }
        break;

    case WIDGET_HEARTBEAT:
        changed = true;   // sent with every stream
        p = putGotoXY(p, x, y);
        if (reverse) {
            p = putReverse(p, true);
        }
        *p++ = heartbeatChars[heartbeatPhase];
        heartbeatPhase = (heartbeatPhase + 1) % 4;
        if (reverse) {
            p = putReverse(p, false);
        }
        break;

    case WIDGET_UPDATESTATUS:
        // The status file can change without this widget being told, so the line is read and sent
        // again with each stream.
        changed = true;
        p = putGotoXY(p, x, y);
        if (reverse) {
            p = putReverse(p, true);
        }
        p = putUpdateStatus(p);
        if (reverse) {
            p = putReverse(p, false);
        }
        break;

    default:
        break;
    }
    len = (int)(p - out);
}

// '[' field ']' with the shown text over the field's spaces. No allocation:
// streams are built on every command.
char* ConfigWidget::putField(char* out) const
{
    size_t len = text.size();
    size_t from = 0;
    size_t count = len;
    unsigned width = maxLen;
    if (visibleWidth != maxLen) {
        width = visibleWidth;
        from = scrollOffset;
        // The offset can lie beyond a text that setText has shortened; without this test the
        // unsigned subtraction would wrap to a huge count.
        count = scrollOffset < len ? len - scrollOffset : 0;
        if (count > visibleWidth) {
            count = visibleWidth;
        }
    }
    if (count > width) {
        count = width;
    }
    *out++ = '[';
    memset(out, ' ', width);
    // Only the number of characters shows; the password itself never enters the stream.
    if (type == WIDGET_EDITLINE_PASS) {
        memset(out, '*', count);
    } else if (count > 0) {
        memcpy(out, text.data() + from, count);
    }
    out += width;
    *out++ = ']';
    return out;
}

char* ConfigWidget::putUpdateStatus(char* out) const
{
    memcpy(out, kStatusPrefix, kStatusPrefixLen);
    out += kStatusPrefixLen;
    // The file's content gets what the prefix leaves of maxLen: 30 gives 22 bytes. A longer file
    // is cut off, a shorter one leaves trailing spaces.
    unsigned room = maxLen > kStatusPrefixLen ? maxLen - kStatusPrefixLen : 0;
    memset(out, ' ', room);

    int fd = open(statusFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        unsigned done = 0;
        // A read may deliver less than asked for, so it repeats until the room is full, the file
        // ends or an error occurs.
        while (done < room) {
            ssize_t n = read(fd, out + done, room - done);
            if (n <= 0) {
                break;
            }
            done += (unsigned)n;
        }
        close(fd);
        // CR and LF become spaces; so does any other control byte, which would
        // end or garble the stream (a zero byte ends it for every reader).
        for (unsigned i = 0; i < done; i++) {
            if ((uint8_t)out[i] < 32) {
                out[i] = ' ';
            }
        }
    } else {
        // Unsigned subtraction keeps the elapsed time right even when the millisecond counter
        // wraps around.
        uint32_t sinceCheck = Utils::getCurrentMs() - lastUpdateCheckTime.load();
        const char* msg = sinceCheck > kUpdateCheckSilentMs ? "check failed" : "unknown";
        size_t n = strlen(msg);
        memcpy(out, msg, n < room ? n : room);
    }
    return out + room;
}

void ConfigWidget::putTerminalCursor(char* out, int& len) const
{
    char* p = out;
    if ((type == WIDGET_EDITLINE || type == WIDGET_EDITLINE_PASS) && focused) {
        p = putCursorVisible(p, true);
        // The column counts from the first visible character, and the extra 1 skips the '['. With
        // cursorPos 12 and scrollOffset 5 the shift is 7, which puts the cursor at x + 8.
        unsigned shift = cursorPos;
        if (limitedWidth) {
            shift = cursorPos > scrollOffset ? cursorPos - scrollOffset : 0;
        }
        p = putGotoXY(p, x + 1 + (int)shift, y);
    } else {
        p = putCursorVisible(p, false);
    }
    len = (int)(p - out);
}

//------------------------------------------------------------------------------
// Keys

void ConfigWidget::onKey(uint8_t key)
{
    switch (type) {
    case WIDGET_BUTTON:
    case WIDGET_CHECKBOX:
        if (key != KEY_ENTER && key != ' ') {
            return;
        }
        if (type == WIDGET_CHECKBOX) {
            // A grouped box does not toggle itself; the owner is told the group and the id and
            // applies the selection.
            if (!isInCheckboxGroup()) {
                setChecked(!checked);
            } else if (owner) {
                owner->onCheckboxGroupSelect(checkboxGroup, idInGroup);
            }
        }
        // Zero means no action. The owner is handed the number to run later: ConfigStream just
        // stores it, so this widget can still be written to below.
        if (onEnterAction != 0 && owner) {
            owner->queueEnterAction(onEnterAction);
        }
        changed = true;
        return;

    case WIDGET_EDITLINE:
    case WIDGET_EDITLINE_PASS:
        changed = true;
        editLineKey(key);
        // Must follow the edit, as it works from the new cursor position and text length.
        updateScrollOffset();
        return;

    default:
        return;
    }
}

void ConfigWidget::editLineKey(uint8_t key)
{
    unsigned len = (unsigned)text.size();
    switch (key) {
    case KEY_LEFT:
        if (cursorPos > 0) {
            cursorPos--;
        }
        return;
    case KEY_RIGHT:
        if (cursorPos < len) {
            cursorPos++;
        }
        return;
    case KEY_DELETE:
        if (len > 0 && cursorPos < len) {
            text.erase(cursorPos, 1);
        }
        return;
    case KEY_BACKSP:
        if (len == 0 || cursorPos == 0) {
            return;
        }
        // At the end of the text the last character goes and the cursor lands on the new end;
        // elsewhere the character left of the cursor goes.
        if (cursorPos >= len) {
            text.erase(len - 1, 1);
            cursorPos = len - 1;
        } else {
            text.erase(cursorPos - 1, 1);
            cursorPos--;
        }
        return;
    case KEY_HOME:
        cursorPos = 0;
        return;
    case KEY_END:
        cursorPos = len;
        return;
    default:
        break;
    }

    uint8_t c = filterChar(key);
    if (c == 0 || maxLen == 0) {
        return;
    }
    if (cursorPos > len) {
        cursorPos = len;
    }
    // In a full field with maxLen 4, "ABCD" and the cursor at 3, typing E gives "ABCED", is cut to
    // "ABCE", and the cursor goes to 4 and back to 3.
    text.insert(text.begin() + cursorPos, (char)c);
    cursorPos++;
    if (text.size() > maxLen) {
        text.resize(maxLen);   // typing into a full field drops its last character
    }
    if (cursorPos >= maxLen) {
        cursorPos = maxLen - 1;
    }
}

// Returns the character to insert, possibly changed to upper case, or 0 to reject the key.
// Navigation and function keys are sorted out first, so no option can let them into the text.
uint8_t ConfigWidget::filterChar(uint8_t key) const
{
    if ((key >= KEY_UP && key <= KEY_RIGHT) || (key >= KEY_ENTER && key <= KEY_GO_HOME_148) ||
        (key >= KEY_F1 && key <= KEY_F10)) {
        return 0;
    }
    // Control bytes would end or garble the stream once they are in a text.
    if (key < 32 || key == 127) {
        return 0;
    }
    // A dot without its own option is not rejected yet; it can still pass as an other character at
    // the end.
    if (key == '.' && hasOption(TEXT_OPTION_ALLOW_DOT)) {
        return key;
    }
    if (isLetter(key)) {
        if (!hasOption(TEXT_OPTION_ALLOW_LETTERS)) {
            return 0;
        }
        if (key >= 'a' && key <= 'z' && hasOption(TEXT_OPTION_LETTERS_ONLY_UPPERCASE)) {
            return (uint8_t)(key - 'a' + 'A');
        }
        return key;
    }
    if (isDigit(key)) {
        return hasOption(TEXT_OPTION_ALLOW_NUMBERS) ? key : 0;
    }
    return hasOption(TEXT_OPTION_ALLOW_OTHER) ? key : 0;
}

// Keeps the cursor within the visible part. One step is enough for arrows and typing, which move
// the cursor by at most one; jumps to either end are set outright below. With 15 characters and
// width 10, KEY_END gives offset 5, and moving left scrolls only once the cursor drops to 4.
void ConfigWidget::updateScrollOffset()
{
    unsigned len = (unsigned)text.size();
    if (cursorPos < scrollOffset) {
        scrollOffset--;
    }
    if (scrollOffset + visibleWidth < cursorPos) {
        scrollOffset++;
    }
    if (cursorPos == 0) {
        scrollOffset = 0;
    }
    if (cursorPos == len) {
        scrollOffset = len > visibleWidth ? len - visibleWidth : 0;
    }
}
