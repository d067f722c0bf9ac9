/*
 * Keeps the state of a single screen item: text, position, focus, cursor and the changed flag that
 * links input to output. Keys enter through onKey and the drawn bytes leave through getStream,
 * while group picks and button actions go to the owner interface. The fields have no lock, so
 * calls on the same widget must not overlap between threads.
 */
#pragma once
#include <cstdint>
#include <string>

#include "config/ConfigWidgetOwner.h"

enum ConfigWidgetType {
    WIDGET_LABEL = 0,
    WIDGET_BUTTON = 1,
    WIDGET_CHECKBOX = 2,
    WIDGET_EDITLINE = 3,
    WIDGET_EDITLINE_PASS = 4,
    WIDGET_HEARTBEAT = 5,
    WIDGET_UPDATESTATUS = 6,
};

// Which typed characters an edit line takes (bit mask).
enum ConfigTextOption {
    TEXT_OPTION_ALLOW_LETTERS = 1,
    TEXT_OPTION_ALLOW_NUMBERS = 2,
    TEXT_OPTION_ALLOW_OTHER = 4,
    TEXT_OPTION_ALLOW_DOT = 8,
    TEXT_OPTION_LETTERS_ONLY_UPPERCASE = 16,
    // 7 is 1 + 2 + 4, so the dot bit (8) and the uppercase bit (16) are not in it.
    TEXT_OPTION_ALLOW_ALL = 7,
};

// One item of a configuration screen, placed on a 40-column screen and drawn as
// VT52 text. It keeps a changed flag so a stream only re-sends what changed.
class ConfigWidget {
public:
    static const char heartbeatChars[4];

    ConfigWidget(IConfigWidgetOwner* owner, int type, const std::string& text, unsigned maxLen, int x, int y,
                 int gotoOffset);

    // Writes nothing (len 0) unless fullRedraw or changed. out must hold streamSizeLimit() bytes.
    void getStream(bool fullRedraw, char* out, int& len);
    // Upper bound of what getStream and putTerminalCursor write.
    int streamSizeLimit() const;
    void putTerminalCursor(char* out, int& len) const;

    void onKey(uint8_t key);
    uint8_t filterChar(uint8_t key) const;

    void setText(const std::string& newText);
    void getText(std::string& out) const { out = text; }
    const std::string& getText() const { return text; }

    void setFocus(bool focus);
    bool hasFocus() const { return focused; }
    bool canFocus() const;
    void setReverse(bool on);
    void setChecked(bool on);
    // False for other widget types, whatever the flag holds.
    bool isChecked() const { return type == WIDGET_CHECKBOX && checked; }
    void setOnEnterAction(int action) { onEnterAction = action; }
    void setCheckboxGroup(int group, int idInGroupValue);
    void getCheckboxGroup(int& group, int& idInGroupValue) const;
    bool isInCheckboxGroup() const { return checkboxGroup != -1; }
    void setWidgetId(int id) { widgetId = id; }
    int getWidgetId() const { return widgetId; }
    int getType() const { return type; }
    // Replaces the whole mask: digits plus a dot need 2 | 8 = 10 in one call.
    void setTextOptions(int mask) { textOptions = mask; }
    void setVisibleWidth(unsigned width);
    bool isChanged() const { return changed; }
    unsigned getCursorPos() const { return cursorPos; }
    int getX() const { return x; }
    int getY() const { return y; }

    char* putGotoXY(char* out, int col, int row) const;
    static char* putReverse(char* out, bool on);
    static char* putCursorVisible(char* out, bool on);

private:
    void editLineKey(uint8_t key);
    void updateScrollOffset();
    void rebuildCheckboxMarker();
    char* putField(char* out) const;
    char* putUpdateStatus(char* out) const;
    // Needs every bit of mask: with textOptions 7, hasOption(8) is false.
    bool hasOption(int mask) const { return (textOptions & mask) == mask; }

    // A plain pointer that the widget does not delete; the owner has to outlive it.
    IConfigWidgetOwner* owner;
    // Starts true so that the first getStream writes the widget even without fullRedraw.
    bool changed = true;
    bool focused = false;
    bool reverse = false;
    bool checked = false;
    int type;
    int x;
    int y;
    int gotoOffset;
    unsigned maxLen;
    std::string text;
    int widgetId = -1;
    unsigned cursorPos = 0;
    int textOptions = TEXT_OPTION_ALLOW_ALL;
    bool limitedWidth = false;
    unsigned visibleWidth;
    unsigned scrollOffset = 0;
    // -1 stands for no group, so it cannot serve as a group number.
    int checkboxGroup = -1;
    int idInGroup = -1;
    int heartbeatPhase = 0;
    int onEnterAction = 0;
    std::string statusFile;
};
