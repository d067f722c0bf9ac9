/*
 * Runs the configuration console: a command is looked up in a table, its handler changes the
 * screen, and the reply goes back through dataTrans, mostly as a VT52 stream. Screens are lists of
 * widgets that this class owns. A message box has a list of its own and, while shown, takes the
 * keys and the output, whereas lookups by id keep working on the screen beneath. Screen builders
 * set screenChanged, which makes the next stream a full redraw. The same builders feed a text
 * dump, and one command stores path settings sent by the ST.
 */
#include "config/ConfigStream.h"

#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "config/ConfigKeyCode.h"
#include "config/ConfigWidget.h"
#include "config/UpdateState.h"
#include "core/AcsiDataTrans.h"
#include "core/Debug.h"
#include "core/HwInfo.h"
#include "core/PathRoot.h"
#include "core/Settings.h"
#include "core/SettingsReloadRegistry.h"
#include "core/Utils.h"
#include "drives/TranslatedDisk.h"

// Command code -> handler (CDB byte 4; byte 5 is the parameter).
const ConfigStream::CommandHandler ConfigStream::commandTable[] = {
    {CFG_CMD_IDENTIFY, &ConfigStream::cmdIdentify},
    {CFG_CMD_KEYDOWN, &ConfigStream::cmdKeyDown},
    {CFG_CMD_SET_RESOLUTION, &ConfigStream::cmdSetResolution},
    {CFG_CMD_UPDATING_QUERY, &ConfigStream::cmdUpdatingQuery},
    {CFG_CMD_SET_CFG_VALUE, &ConfigStream::cmdSetCfgValue},
    {CFG_CMD_LINUXCONSOLE_GETSTREAM, &ConfigStream::cmdConsoleStream},
    {CFG_CMD_REFRESH, &ConfigStream::cmdRefresh},
    {CFG_CMD_GO_HOME, &ConfigStream::cmdGoHome},
};

// Enter action -> what runs it. An action without a row does nothing; the
// setting screens join this table as they are built.
const ConfigStream::EnterActionHandler ConfigStream::enterActionTable[] = {
    {CS_SHOW_IDS, &ConfigStream::buildIdsScreen},
    {CS_SAVE_IDS, &ConfigStream::saveIds},
    {CS_SHOW_TRANSLATED, &ConfigStream::buildTranslatedScreen},
    {CS_SAVE_TRANSLATED, &ConfigStream::saveTranslated},
    {CS_SHOW_HDDIMAGE, &ConfigStream::buildDiskImageScreen},
    {CS_SAVE_HDDIMAGE, &ConfigStream::saveDiskImage},
    {CS_CLEAR_HDDIMAGE, &ConfigStream::clearDiskImagePath},
    {CS_SHOW_SHARED, &ConfigStream::buildSharedScreen},
    {CS_SAVE_SHARED, &ConfigStream::saveShared},
    {CS_HIDE_MSG_SCREEN, &ConfigStream::hideMessageScreen},
    {CS_GO_HOME, &ConfigStream::buildMainMenu},
    {CS_SHOW_FLOPPY, &ConfigStream::buildFloppyScreen},
    {CS_SHOW_IKBD, &ConfigStream::buildIkbdScreen},
    {CS_SHOW_NETWORK, &ConfigStream::buildNetworkScreen},
    {CS_SHOW_UPDATE, &ConfigStream::buildUpdateScreen},
    {CS_SHOW_OTHER, &ConfigStream::buildOtherScreen},
    {CS_SAVE_NETWORK, &ConfigStream::saveNetwork},
    {CS_UPDATE_ONLINE, &ConfigStream::onOnlineUpdate},
    {CS_UPDATE_USB, &ConfigStream::onUsbUpdate},
    {CS_SAVE_FLOPPY, &ConfigStream::saveFloppy},
    {CS_SAVE_OTHER, &ConfigStream::saveOther},
    {CS_RESET_SETTINGS, &ConfigStream::resetAllSettings},
    {CS_SEND_SETTINGS, &ConfigStream::sendConfig},
    {CS_SAVE_IKBD, &ConfigStream::saveIkbd},
};

// The screens of the text dump, in order; the update screen is dumped twice.
const int ConfigStream::dumpedScreens[] = {
    CS_GO_HOME,    CS_SHOW_IDS,    CS_SHOW_TRANSLATED, CS_SHOW_NETWORK, CS_SHOW_UPDATE,
    CS_SHOW_SHARED, CS_SHOW_FLOPPY, CS_SHOW_IKBD,       CS_SHOW_OTHER,   CS_SHOW_UPDATE,
};

// One buffer for all ConfigStream objects: its content holds only until the next command that
// builds a stream, whichever object runs it.
char configStreamBuffer[ConfigStream::kStreamBufferSize];

namespace {
const char kIdentifyText[] = "Quorvane config console";
// The number of characters in the text without its terminating zero, which is not sent.
const int kIdentifyLen = 23;
// getStream writes the same value as a literal in the last trailer byte while an update screen is
// shown, so the two must be changed together.
const uint8_t kUpdateComponentsWithValidityNibble = 0xCF;
const uint8_t kStatusOk = 0;
const uint8_t kStatusError = 2;

const char kCfgValueMagic[] = "QVCFG1";
const int kCfgValueMagicLen = 6;
const uint8_t kCfgRecordEnd = 0;
const uint8_t kCfgRecordAtariPath = 4;

// These are kIdVersionApp and kIdDownloadLine of ConfigScreensUpdate.cpp, repeated by number. If
// they drift apart, the trailer of getStream no longer reports the update screens.
const int kUpdateScreenIds[] = {22, 41};
// sendConfig uploads the file of this name, through its own constant, after dumpAllScreens has
// written it.
const char* const kDumpFile = "/tmp/qv_config.txt";
const int kDumpColumns = 80;

// Cursor sequence and trailer, kept free at the end of every stream.
const int kStreamTailRoom = 6 + 3;

const char kTitle[] = "          Quorvane config tool          ";
const char* footerFor(int whereShown)
{
    switch (whereShown) {
    case CFG_STREAM_TERMINAL: return "   F5 - refresh, Ctrl+C or F10 - quit   ";
    case CFG_STREAM_WEB: return "              F5 - refresh              ";
    default: return " F5 - refresh, F8 - console, F10 - quit ";
    }
}

struct MenuEntry {
    int row;
    const char* text;
    int action;
};
const MenuEntry kMainMenu[] = {
    {4, nullptr, CS_SHOW_IDS},   // text by bus type
    {6, " Translated disks ", CS_SHOW_TRANSLATED},
    {8, " Hard Disk Image ", CS_SHOW_HDDIMAGE},
    {10, " Shared drive ", CS_SHOW_SHARED},
    {12, " Floppy config ", CS_SHOW_FLOPPY},
    {14, " Network settings ", CS_SHOW_NETWORK},
    {16, " IKBD ", CS_SHOW_IKBD},
    {18, " Other ", CS_SHOW_OTHER},
    {20, " Update software ", CS_SHOW_UPDATE},
};
const int kMenuColumn = 10;
// Fits " Translated disks " and " Network settings ", the longest captions of the table at 18
// characters.
const unsigned kMenuButtonLen = 18;

// One decimal number the way "%d" reads it: blanks, an optional sign, digits.
bool readNumber(const char*& p, int64_t& value)
{
    // The pointer moves past blanks and a sign even if no digit follows and the call fails; value
    // is written on success alone.
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') {
        p++;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    // Stops long digit runs from overflowing: 99999999999 ends as 2147483648, which getIntById
    // clamps to INT_MAX and checkIp refuses as above 255. Multiplying this limit by 10 still fits
    // into 64 bits.
    const int64_t kSaturation = (int64_t)INT_MAX + 1;   // beyond every int: callers clamp or refuse
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        if (v > kSaturation) {
            v = kSaturation;
        }
        p++;
    }
    value = negative ? -v : v;
    return true;
}
}

ConfigStream::ConfigStream(int where) : whereShown(where)
{
    // whereShown is already set by the initializer list, which matters because the footer text
    // depends on it.
    buildMainMenu();
}

ConfigStream::~ConfigStream()
{
    // Both lists own their widgets, and the screen under an open message box is still allocated,
    // so both are freed.
    destroyScreen(screenList);
    destroyScreen(msgList);
}

ConfigWidget* ConfigStream::widgetAt(const PointerList& list, int index)
{
    return static_cast<ConfigWidget*>(list.get(index));
}

//------------------------------------------------------------------------------
// Commands

void ConfigStream::handleConfigStream(const uint8_t* cmd, int fd)
{
    // A command with another tag or module is dropped before the transfer object is touched, so it
    // gets neither data nor a status from here.
    if (cmd[ConfigCommandBytes::kTag1] != 'Q' || cmd[ConfigCommandBytes::kTag2] != 'V' ||
        cmd[ConfigCommandBytes::kModule] != MODULE_CONFIG_STREAM) {
        return;
    }
    if (!dataTrans) {
        Debug::out(LOG_ERROR, "ConfigStream::handleConfigStream - no data transfer to answer through");
        return;
    }
    // Drops what an earlier command left behind, since the handlers append their bytes to the
    // answer.
    dataTrans->clear();
    lastCmdTime = Utils::getCurrentMs();

    uint8_t code = cmd[ConfigCommandBytes::kCommand];
    uint8_t param = cmd[ConfigCommandBytes::kParam];
    bool known = false;
    for (const CommandHandler& h : commandTable) {
        if (h.code == code) {
            (this->*h.handle)(param);
            known = true;
            break;
        }
    }
    // An unknown code still goes through the sending step below, so the caller gets an error
    // status instead of waiting.
    if (!known) {
        dataTrans->setStatus(kStatusError);
    }

    // A descriptor of -1 means there is no file to write to, and data and status go out over the
    // transfer object itself.
    if (fd == -1) {
        dataTrans->sendDataAndStatus();
    } else {
        dataTrans->sendDataToFd(fd);
    }
}

void ConfigStream::cmdIdentify(uint8_t)
{
    dataTrans->addDataBfr(kIdentifyText, kIdentifyLen, true);
    dataTrans->setStatus(kStatusOk);
}

void ConfigStream::addStreamToAnswer(bool homeScreen, const char* logName)
{
    int len = getStream(homeScreen, configStreamBuffer, kStreamBufferSize);
    dataTrans->addDataBfr(configStreamBuffer, len, true);
    dataTrans->setStatus(kStatusOk);
    Debug::out(LOG_DEBUG, "handleConfigStream -- %s -- %d bytes", logName, len);
}

void ConfigStream::cmdKeyDown(uint8_t key)
{
    onKeyDown(key);
    // The action runs after onKeyDown has returned, because building a screen deletes the widgets
    // that the key handling still uses. The field is cleared first so that the same action does
    // not run again with the next key.
    if (enterAction != 0) {
        int action = enterAction;
        enterAction = 0;
        runEnterAction(action);
    }
    addStreamToAnswer(false, "CFG_CMD_KEYDOWN");
}

void ConfigStream::cmdSetResolution(uint8_t param)
{
    if (param == 0) {
        screenColumns = 40;
    } else if (param == 1 || param == 2) {
        screenColumns = 80;
    }
    // Centres the screen: with kScreenColumns at 40, a width of 80 gives an offset of 20 and a
    // width of 40 gives 0. A param above 2 keeps the previous width.
    gotoOffset = (screenColumns - kScreenColumns) / 2;
    // Every web page load starts here and shows the main menu, also when a message
    // box was left open on the page before.
    if (whereShown == CFG_STREAM_WEB && showingMessage) {
        hideMessageScreen();
    }
    // Widgets get gotoOffset when they are constructed, so existing ones would keep the old
    // position; the menu has to be built anew.
    destroyCurrentScreen();
    buildMainMenu();
    dataTrans->setStatus(kStatusOk);
    Debug::out(LOG_DEBUG, "handleConfigStream -- CFG_CMD_SET_RESOLUTION -- %d", param);
}

void ConfigStream::cmdUpdatingQuery(uint8_t)
{
    uint8_t starting = isUpdateStartingFlag ? 1 : 0;
    dataTrans->addDataByte(starting);
    dataTrans->addDataByte(kUpdateComponentsWithValidityNibble);
    // The two bytes above are filled up to a multiple of 16 before the answer is sent.
    dataTrans->padDataToMul16();
    dataTrans->setStatus(kStatusOk);
    Debug::out(LOG_DEBUG,
               "handleConfigStream -- CFG_CMD_UPDATING_QUERY -- isUpdateStartingFlag: %d, "
               "updateComponentsWithValidityNibble: %x",
               starting, kUpdateComponentsWithValidityNibble);
}

void ConfigStream::cmdSetCfgValue(uint8_t)
{
    onSetCfgValue();
}

void ConfigStream::cmdConsoleStream(uint8_t key)
{
    // A key of 0 means that nothing was typed and the caller just fetches new console output.
    if (key != 0) {
        linuxConsole_KeyDown(key);
    }
    int len = linuxConsole_getStream(configStreamBuffer, kConsoleStreamSize);
    dataTrans->addDataBfr(configStreamBuffer, len, true);
    dataTrans->setStatus(kStatusOk);
}

void ConfigStream::cmdRefresh(uint8_t)
{
    // Makes getStream clear the terminal and send the whole screen instead of the changes.
    screenChanged = true;
    addStreamToAnswer(false, "CFG_CMD_REFRESH");
}

void ConfigStream::cmdGoHome(uint8_t)
{
    addStreamToAnswer(true, "CFG_CMD_GO_HOME");
}

//------------------------------------------------------------------------------
// Keys and focus

void ConfigStream::onKeyDown(uint8_t key)
{
    // Works in two passes over the visible list: the first finds the focus and the outer ends for
    // wrapping, the second finds the neighbours of the focused widget. Keys that do not move the
    // focus go to the widget itself.
    PointerList& list = showingMessage ? msgList : screenList;
    int firstFocusable = -1, lastFocusable = -1, firstButton = -1, lastButton = -1, focusedIndex = -1;
    for (int i = 0; i < list.size(); i++) {
        ConfigWidget* w = widgetAt(list, i);
        if (!w || !w->canFocus()) {
            continue;
        }
        if (firstFocusable < 0) {
            firstFocusable = i;
        }
        lastFocusable = i;
        if (w->hasFocus()) {
            focusedIndex = i;
        }
        if (w->getType() == WIDGET_BUTTON) {
            if (firstButton < 0) {
                firstButton = i;
            }
            lastButton = i;
        }
    }
    // Without a focusable widget no key has an effect, and that includes Esc.
    if (firstFocusable < 0) {
        return;
    }

    // If no widget has the focus, the first focusable one gets it and handles this key.
    int cur = focusedIndex >= 0 ? focusedIndex : firstFocusable;
    ConfigWidget* current = widgetAt(list, cur);
    current->setFocus(true);

    int prevFocusable = -1, lastButtonBefore = -1, nextFocusable = -1, firstButtonAfter = -1;
    for (int i = 0; i < list.size(); i++) {
        ConfigWidget* w = widgetAt(list, i);
        if (!w || !w->canFocus() || i == cur) {
            continue;
        }
        bool isButton = w->getType() == WIDGET_BUTTON;
        if (i < cur) {
            prevFocusable = i;
            if (isButton) {
                lastButtonBefore = i;
            }
        } else {
            if (nextFocusable < 0) {
                nextFocusable = i;
            }
            if (isButton && firstButtonAfter < 0) {
                firstButtonAfter = i;
            }
        }
    }

    // Checkbox groups form a grid with the group as row and the id as column. If there is no
    // neighbour in the wanted direction, the key falls through to the ordinary handling below.
    if (current->isInCheckboxGroup()) {
        int group, idInGroup;
        current->getCheckboxGroup(group, idInGroup);
        if (moveInCheckboxGrid(key, group, idInGroup)) {
            // moveInCheckboxGrid has already focused the new widget, so just the old one is left
            // to clear.
            current->setFocus(false);
            return;
        }
    }

    int type = current->getType();
    // Enter in an edit line confirms nothing; it moves on to the next field as the down key does.
    if (key == KEY_ENTER && (type == WIDGET_EDITLINE || type == WIDGET_EDITLINE_PASS)) {
        key = KEY_DOWN;
    }
    // Buttons have no text cursor to move, so left and right step through the widgets like up and
    // down.
    if (type == WIDGET_BUTTON) {
        if (key == KEY_LEFT) {
            key = KEY_UP;
        } else if (key == KEY_RIGHT) {
            key = KEY_DOWN;
        }
    }

    int target = -1;
    switch (key) {
    // Tab visits buttons alone and wraps. With buttons at 5, 7 and 9 and the focus on 9,
    // firstButtonAfter stays -1 and the focus goes to 5.
    case KEY_TAB: target = firstButtonAfter >= 0 ? firstButtonAfter : firstButton; break;
    case KEY_SHIFT_TAB: target = lastButtonBefore >= 0 ? lastButtonBefore : lastButton; break;
    case KEY_UP: target = prevFocusable >= 0 ? prevFocusable : lastFocusable; break;
    case KEY_DOWN: target = nextFocusable >= 0 ? nextFocusable : firstFocusable; break;
    case KEY_ESC:
    case KEY_GO_HOME_148: queueEnterAction(CS_GO_HOME); return;
    default: current->onKey(key); return;
    }
    // The target is -1 when Tab finds no button, and equals cur when the focused widget is the
    // only candidate; in both cases the focus stays.
    if (target >= 0 && target != cur) {
        current->setFocus(false);
        widgetAt(list, target)->setFocus(true);
    }
}

bool ConfigStream::moveInCheckboxGrid(uint8_t key, int group, int idInGroup)
{
    int wantGroup = group, wantId = idInGroup;
    switch (key) {
    case KEY_UP: wantGroup = group - 1; break;
    case KEY_DOWN: wantGroup = group + 1; break;
    case KEY_LEFT: wantId = idInGroup - 1; break;
    case KEY_RIGHT: wantId = idInGroup + 1; break;
    default: return false;
    }
    // Searching the screen list is enough, since showMessageScreen puts no checkbox into a message
    // box.
    for (int i = 0; i < screenList.size(); i++) {
        ConfigWidget* w = widgetAt(screenList, i);
        if (!w || !w->isInCheckboxGroup() || !w->canFocus()) {
            continue;
        }
        int g, id;
        w->getCheckboxGroup(g, id);
        if (g == wantGroup && id == wantId) {
            w->setFocus(true);
            return true;
        }
    }
    return false;
}

void ConfigStream::runEnterAction(int action)
{
    for (const EnterActionHandler& h : enterActionTable) {
        if (h.action == action) {
            (this->*h.run)();
            return;
        }
    }
}

//------------------------------------------------------------------------------
// Stream

int ConfigStream::getStream(bool homeScreen, char* out, int maxLen)
{
    // Going home drops an open message box too, as its list would otherwise be streamed instead of
    // the menu.
    if (homeScreen && showingMessage) {
        hideMessageScreen();
    }
    if (homeScreen) {
        // A menu that is already shown is kept, and with it the focused button; it is just sent
        // again in full.
        if (!mainMenuShown) {
            buildMainMenu();
        }
        screenChanged = true;
    }
    if (screenList.isEmpty()) {
        buildMainMenu();
    }
    // Needs room for two bytes that hide the cursor, two that clear the screen, and the tail. A
    // smaller buffer gets 0 bytes, and screenChanged stays set for the next call.
    if (!out || maxLen < 4 + kStreamTailRoom) {
        return 0;
    }
    memset(out, 0, (size_t)maxLen);

    char* p = ConfigWidget::putCursorVisible(out, false);
    if (screenChanged) {
        *p++ = Vt52::kEsc;
        *p++ = Vt52::kClearHome;
    }
    const char* end = out + maxLen - kStreamTailRoom;
    const PointerList& list = showingMessage ? msgList : screenList;
    ConfigWidget* focused = nullptr;
    bool full = false;
    for (int i = 0; i < list.size(); i++) {
        ConfigWidget* w = widgetAt(list, i);
        if (!w) {
            continue;
        }
        // A widget that does not fit stays changed and goes out with a later stream.
        if (!full && end - p >= w->streamSizeLimit()) {
            int len = 0;
            w->getStream(screenChanged, p, len);
            p += len;
        } else {
            // Once one widget is held back, those after it are too, so a smaller one does not
            // overtake it.
            full = true;
        }
        if (w->hasFocus()) {
            focused = w;
        }
    }
    // Comes after the widgets because drawing them moves the cursor; this puts it back at the
    // focused one.
    if (focused) {
        int len = 0;
        focused->putTerminalCursor(p, len);
        p += len;
    }
    // The trailer is three bytes: a zero that ends the text, the update screen flag and a value
    // byte. The returned length includes them, which is why dumpScreenToFile subtracts 3.
    bool update = isUpdateScreenShown();
    *p++ = 0;
    *p++ = update ? 1 : 0;
    *p++ = (char)(update ? 0xCF : 0x00);
    screenChanged = false;
    return (int)(p - out);
}

// Looks at the screen list, so the answer stays true while a message box covers an update screen.
bool ConfigStream::isUpdateScreenShown() const
{
    for (int id : kUpdateScreenIds) {
        if (findWidgetById(id)) {
            return true;
        }
    }
    return false;
}

//------------------------------------------------------------------------------
// Screens, header, message box

ConfigWidget* ConfigStream::addWidget(int type, const std::string& text, unsigned maxLen, int x, int y, int widgetId)
{
    ConfigWidget* w = new ConfigWidget(this, type, text, maxLen, x, y, gotoOffset);
    w->setWidgetId(widgetId);
    // The new widget is freed and null returned, so a caller that goes on to use the result must
    // test it, as buildMainMenu does.
    if (screenList.size() >= PointerList::kCapacity) {
        delete w;   // a full list shows no more widgets
        return nullptr;
    }
    screenList.push_back(w);
    return w;
}

void ConfigStream::addHeaderFooter(PointerList& list, const char* screenName)
{
    // Takes the list as a parameter because screens and message boxes share this frame; addWidget
    // can fill just the screen list.
    auto add = [&](int type, const std::string& text, unsigned maxLen, int x, int y) {
        if (list.size() >= PointerList::kCapacity) {
            return;
        }
        ConfigWidget* w = new ConfigWidget(this, type, text, maxLen, x, y, gotoOffset);
        w->setReverse(true);
        list.push_back(w);
    };
    add(WIDGET_LABEL, kTitle, 40, 0, 0);
    add(WIDGET_LABEL, footerFor(whereShown), 40, 0, 24);

    std::string name = screenName ? screenName : "";
    std::string line(kScreenColumns, ' ');
    // Centres the name: with 40 columns, "Main menu" has 9 characters and starts at 20 - 4 = 16. A
    // name longer than the line starts at 0 and is cut at its end.
    int start = kScreenColumns / 2 - (int)name.size() / 2;
    if (start < 0) {
        start = 0;
    }
    for (size_t i = 0; i < name.size() && (size_t)start + i < line.size(); i++) {
        line[(size_t)start + i] = name[i];
    }
    // The label is limited to 39 characters to leave column 39 free for the heartbeat widget.
    add(WIDGET_LABEL, line, 39, 0, 1);
    add(WIDGET_HEARTBEAT, " ", 1, 39, 1);
}

// Lays a box over the current screen without touching screenList, so hideMessageScreen can bring
// that screen back with its focus and entered values. A box that is already open is replaced.
void ConfigStream::showMessageScreen(const char* title, const char* message)
{
    screenChanged = true;
    showingMessage = true;
    destroyScreen(msgList);
    addHeaderFooter(msgList, title);

    std::string text = message ? message : "";
    // The column and row must match the label created next: the first line starts at row 10 and
    // the following ones at the same offset below it.
    expandLineBreaks(text, gotoOffset, 10);
    msgList.push_back(new ConfigWidget(this, WIDGET_LABEL, text, 240, 0, 10, gotoOffset));

    ConfigWidget* ok = new ConfigWidget(this, WIDGET_BUTTON, " OK ", 4, 17, 20, gotoOffset);
    ok->setOnEnterAction(CS_HIDE_MSG_SCREEN);
    ok->setFocus(true);
    msgList.push_back(ok);
}

void ConfigStream::hideMessageScreen()
{
    screenChanged = true;
    showingMessage = false;
    destroyScreen(msgList);
}

// Replaces each \n with a VT52 cursor move to the given column of the next row. With firstRow 10,
// the first break leads to row 11 and the second to row 12.
void ConfigStream::expandLineBreaks(std::string& text, int column, int firstRow)
{
    int row = firstRow;
    size_t pos;
    while ((pos = text.find('\n')) != std::string::npos) {
        row++;
        char gotoSeq[4] = {Vt52::kEsc, Vt52::kGoto, (char)(row + Vt52::kPosBias), (char)(column + Vt52::kPosBias)};
        text.replace(pos, 1, gotoSeq, 4);
    }
    // The \r characters are dropped because the cursor move already sets the column.
    size_t cr;
    while ((cr = text.find('\r')) != std::string::npos) {
        text.erase(cr, 1);
    }
}

void ConfigStream::destroyScreen(PointerList& list)
{
    for (int i = 0; i < list.size(); i++) {
        delete widgetAt(list, i);
    }
    // The list must not keep the freed pointers, as the next pass over it would use them.
    list.clear();
}

void ConfigStream::destroyCurrentScreen()
{
    destroyScreen(screenList);
}

void ConfigStream::focusFirstFocusable()
{
    for (int i = 0; i < screenList.size(); i++) {
        ConfigWidget* w = widgetAt(screenList, i);
        if (w && w->canFocus()) {
            w->setFocus(true);
            return;
        }
    }
}

// Starts a new screen; builders call it before adding widgets. It frees the old widgets, so
// pointers to them are invalid afterwards.
void ConfigStream::beginScreen(const char* screenName, bool isMainMenu)
{
    destroyCurrentScreen();
    screenChanged = true;
    // getStream uses this flag to decide whether going home needs a new menu.
    mainMenuShown = isMainMenu;
    addHeaderFooter(screenList, screenName);
}

void ConfigStream::buildMainMenu()
{
    beginScreen("Main menu", true);
    for (const MenuEntry& e : kMainMenu) {
        const char* text = e.text ? e.text : idsScreenName();
        ConfigWidget* w = addWidget(WIDGET_BUTTON, text, kMenuButtonLen, kMenuColumn, e.row);
        if (w) {
            w->setOnEnterAction(e.action);
        }
    }
    // Comes last, as it can pick a widget only from those already in the list.
    focusFirstFocusable();
}

//------------------------------------------------------------------------------
// Lookups by widget id (screen list only)

ConfigWidget* ConfigStream::findWidgetById(int id) const
{
    for (int i = 0; i < screenList.size(); i++) {
        ConfigWidget* w = widgetAt(screenList, i);
        if (w && w->getWidgetId() == id) {
            return w;
        }
    }
    return nullptr;
}

bool ConfigStream::getTextById(int id, std::string& out) const
{
    ConfigWidget* w = findWidgetById(id);
    if (!w) {
        return false;
    }
    w->getText(out);
    return true;
}

bool ConfigStream::setTextById(int id, const std::string& text)
{
    ConfigWidget* w = findWidgetById(id);
    if (!w) {
        return false;
    }
    w->setText(text);
    return true;
}

void ConfigStream::setIntById(int id, int value)
{
    // Wide enough for the longest value, -2147483648, with its 11 characters and the terminating
    // zero.
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    setTextById(id, text);
}

bool ConfigStream::getIntById(int id, int& out) const
{
    std::string text;
    if (!getTextById(id, text)) {
        return false;
    }
    const char* p = text.c_str();
    int64_t v;
    // Text after the number is ignored, so "12ab" reads as 12. On failure out keeps its old value.
    if (!readNumber(p, v)) {
        return false;
    }
    // Runs on the 64-bit value, before the cast to int could lose bits.
    out = v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : (int)v);
    return true;
}

void ConfigStream::setFloatById(int id, float value)
{
    char text[64];
    snprintf(text, sizeof(text), "%f", value);
    setTextById(id, text);
}

bool ConfigStream::getFloatById(int id, float& out) const
{
    std::string text;
    if (!getTextById(id, text)) {
        return false;
    }
    char* end = nullptr;
    float v = strtof(text.c_str(), &end);
    // strtof leaves end at the start when it finds no number, so empty text fails here instead of
    // reading as 0.
    if (end == text.c_str()) {
        return false;
    }
    out = v;
    return true;
}

bool ConfigStream::getBoolById(int id, bool& out) const
{
    ConfigWidget* w = findWidgetById(id);
    if (!w) {
        return false;
    }
    out = w->isChecked();
    return true;
}

void ConfigStream::setBoolById(int id, bool value)
{
    ConfigWidget* w = findWidgetById(id);
    if (w) {
        w->setChecked(value);
    }
}

// Returns the id of the first checked box in the group, or -1 if none is checked or the group is
// not on the screen.
int ConfigStream::getCheckedInGroup(int group) const
{
    for (int i = 0; i < screenList.size(); i++) {
        ConfigWidget* w = widgetAt(screenList, i);
        if (!w || w->getType() != WIDGET_CHECKBOX || !w->isInCheckboxGroup()) {
            continue;
        }
        int g, id;
        w->getCheckboxGroup(g, id);
        if (g == group && w->isChecked()) {
            return id;
        }
    }
    return -1;
}

void ConfigStream::setCheckedInGroup(int group, int idInGroup)
{
    for (int i = 0; i < screenList.size(); i++) {
        ConfigWidget* w = widgetAt(screenList, i);
        if (!w || w->getType() != WIDGET_CHECKBOX || !w->isInCheckboxGroup()) {
            continue;
        }
        int g, id;
        w->getCheckboxGroup(g, id);
        if (g == group) {
            // Sets one box and clears the others of the group in the same pass. An id that no box
            // has leaves the whole group unchecked.
            w->setChecked(id == idInGroup);
        }
    }
}

bool ConfigStream::checkIp(const std::string& in, std::string& out, bool emptyAllowed)
{
    // Empty input leaves out untouched, even when it is allowed and the result is true.
    if (in.empty()) {
        return emptyAllowed;
    }
    const char* p = in.c_str();
    int64_t parts[4];
    for (int i = 0; i < 4; i++) {
        if (i > 0) {
            if (*p != '.') {
                return false;
            }
            p++;
        }
        if (!readNumber(p, parts[i])) {
            return false;
        }
    }
    // Negative numbers and saturated ones are refused here, so the casts below are exact and each
    // part has at most three digits.
    for (int64_t v : parts) {
        if (v < 0 || v > 255) {
            return false;
        }
    }
    char text[16];
    snprintf(text, sizeof(text), "%d.%d.%d.%d", (int)parts[0], (int)parts[1], (int)parts[2], (int)parts[3]);
    out = text;
    return true;
}

//------------------------------------------------------------------------------
// Text dump

bool ConfigStream::dumpAllScreens()
{
    screenColumns = kDumpColumns;
    gotoOffset = (kDumpColumns - kScreenColumns) / 2;
    // The e in the mode closes the file in started programs, so the check script that
    // buildUpdateScreen may launch during the dump does not inherit it.
    FILE* f = fopen(PathRoot::apply(kDumpFile).c_str(), "we");
    if (!f) {
        return false;
    }
    for (int action : dumpedScreens) {
        destroyCurrentScreen();   // a screen without a builder yet dumps blank
        // Runs the same handlers as a key press would, so dumpedScreens may hold actions that
        // build a screen but none that save or reset.
        runEnterAction(action);
        dumpScreenToFile(f);
    }
    fclose(f);
    return true;
}

void ConfigStream::dumpScreenToFile(FILE* f)
{
    char canvas[kDumpCanvasSize];
    if (screenList.isEmpty()) {
        renderStreamToText(nullptr, 0, canvas, kDumpCanvasSize);
    } else {
        // A local buffer, because the shared configStreamBuffer belongs to the command answers.
        char stream[kStreamBufferSize];
        int len = getStream(false, stream, kStreamBufferSize);
        // The trailer is not screen content: readers stop at its first zero byte.
        renderStreamToText(stream, len >= 3 ? len - 3 : 0, canvas, kDumpCanvasSize);
    }
    std::string frame = "\n" + std::string(80, '-') + "\n";
    fputs(frame.c_str(), f);
    fputs(canvas, f);
    fputs(frame.c_str(), f);
}

// Replays the VT52 stream on a text grid of 81 bytes per row, 80 columns and a newline, and ends
// it with a zero for fputs.
void ConfigStream::renderStreamToText(const char* stream, int len, char* canvas, int canvasLen)
{
    if (!canvas || canvasLen <= 0) {
        return;
    }
    memset(canvas, ' ', (size_t)canvasLen);
    int row = 0, col = 0;
    for (int i = 0; stream && i < len;) {
        uint8_t c = (uint8_t)stream[i];
        if (c == (uint8_t)Vt52::kEsc) {
            char code = i + 1 < len ? stream[i + 1] : 0;
            if (code == Vt52::kClearHome) {
                memset(canvas, ' ', (size_t)canvasLen);
                row = col = 0;
                i += 2;
            } else if (code == Vt52::kGoto) {
                // A cursor move cut off by the stream end leaves the position as it was; the jump
                // of 4 then ends the loop.
                if (i + 3 < len) {
                    row = (uint8_t)stream[i + 2] - Vt52::kPosBias;
                    col = (uint8_t)stream[i + 3] - Vt52::kPosBias;
                }
                i += 4;
            } else {
                // Other sequences are taken as two bytes long and skipped, since plain text has no
                // use for them.
                i += 2;
            }
            continue;
        }
        i++;
        if (c == 0) {
            continue;
        }
        if (row >= 0 && col >= 0) {
            // Row 2, column 5 lands at 2 * 81 + 5 = 167. Positions beyond the canvas are dropped.
            long index = (long)row * 81 + col;
            if (index < canvasLen) {
                canvas[index] = c < 32 ? ' ' : (char)c;
            }
        }
        // Stops at column 79 instead of wrapping, so surplus characters overwrite the last column
        // and leave the newline column alone.
        if (col < 79) {
            col++;
        }
    }
    // Written after the text, so a cursor move to column 80 cannot spoil the line ends. Row 24,
    // the footer row, gets no newline.
    for (int r = 0; r < 24; r++) {
        long index = (long)r * 81 + 80;
        if (index < canvasLen) {
            canvas[index] = '\n';
        }
    }
    canvas[canvasLen - 1] = 0;
}

//------------------------------------------------------------------------------
// QVCFG1 block: settings whose value is an Atari path

void ConfigStream::onSetCfgValue()
{
    uint8_t block[kCfgValueBlockSize];
    // Zero filling makes unwritten bytes read as the end record.
    memset(block, 0, sizeof(block));
    // Only the ST can send the block; the FIFO audiences have no data phase.
    if (whereShown != CFG_STREAM_ST || !dataTrans->recvData(block, kCfgValueBlockSize)) {
        Debug::out(LOG_ERROR, "ConfigStream::onSetCfgValue failed to receive data");
        dataTrans->setStatus(kStatusError);
        return;
    }
    // A block without the magic changes no setting, yet it is answered with OK.
    if (memcmp(block, kCfgValueMagic, kCfgValueMagicLen) != 0) {
        dataTrans->setStatus(kStatusOk);
        return;
    }

    // Each record is a type byte, a zero-terminated key, a length byte and the value. With type at
    // offset 6 and key "ABC" at 7 to 10, the length is at 11; a value of 5 bytes fills 12 to 16
    // and the next type is at 17.
    int off = kCfgValueMagicLen;
    while (off < kCfgValueBlockSize) {
        uint8_t type = block[off++];
        if (type == kCfgRecordEnd) {
            break;
        }
        const char* keyStart = (const char*)block + off;
        // The key must end inside the block before it is made into a string, which would otherwise
        // read on past the array.
        if (off >= kCfgValueBlockSize || !memchr(keyStart, 0, (size_t)(kCfgValueBlockSize - off))) {
            Debug::out(LOG_ERROR, "ConfigStream::onSetCfgValue() key not terminated inside the block");
            break;
        }
        std::string key(keyStart);
        off += (int)key.size() + 1;
        if (off >= kCfgValueBlockSize) {
            Debug::out(LOG_ERROR, "ConfigStream::onSetCfgValue() record of %s cut by the block end", key.c_str());
            break;
        }
        int valueLen = block[off++];
        // A value may end exactly at the block end, hence the comparison with > here.
        if (off + valueLen > kCfgValueBlockSize) {
            Debug::out(LOG_ERROR, "ConfigStream::onSetCfgValue() value of %s runs past the block end", key.c_str());
            break;
        }
        const char* valueStart = (const char*)block + off;
        // The value stops at its first zero byte, if there is one, while off moves on by the full
        // length, so padding inside the field does no harm.
        std::string value(valueStart, strnlen(valueStart, (size_t)valueLen));
        off += valueLen;

        if (type == kCfgRecordAtariPath) {
            applyPathSetting(key, value);
        } else {
            // The length byte lets the loop step over a record of unknown type and go on with the
            // next.
            Debug::out(LOG_ERROR, "ConfigStream::onSetCfgValue() unknown type %d", type);
        }
    }
    // A malformed record ends the loop but not the command: the records before it stay stored and
    // the status is OK.
    dataTrans->setStatus(kStatusOk);
}

void ConfigStream::applyPathSetting(const std::string& key, const std::string& atariPath)
{
    TranslatedDisk* td = TranslatedDisk::getInstance();
    if (!td) {
        Debug::out(LOG_ERROR, "ConfigStream::onSetCfgValue() no translator available");
        return;
    }
    // The key is tested before the translator is locked, and the message leaves out its text.
    if (!Settings::isValidKey(key.c_str())) {
        Debug::out(LOG_ERROR, "ConfigStream::onSetCfgValue() invalid settings key, not stored");
        return;
    }
    std::string hostPath;
    bool waitingForMount = false;
    int zipDirNestingLevel = 0;
    bool ok;
    // Held for the translation alone; both branches reach the single unlock below, and no return
    // may be added between them.
    TranslatedDisk::mutexLock();
    // A path with a drive is split: "C:\DIR" gives index 2 and "\DIR". The size test protects the
    // access to the second character.
    if (atariPath.size() >= 2 && atariPath[1] == ':') {
        int driveIndex = atariPath[0] - 'A';
        ok = td->createFullHostPath(atariPath.substr(2), driveIndex, hostPath, waitingForMount, zipDirNestingLevel);
    } else {
        // Without a drive letter the translator has to supply the drive and the full Atari path
        // itself.
        std::string fullAtariPath;
        int driveIndex = -1;
        ok = td->createFullAtariPathAndFullHostPath(atariPath, fullAtariPath, driveIndex, hostPath, waitingForMount,
                                                    zipDirNestingLevel);
    }
    TranslatedDisk::mutexUnlock();

    // A path that cannot be translated leaves the stored setting as it was.
    if (!ok) {
        Debug::out(LOG_ERROR, "ConfigStream::onSetCfgValue() cannot translate %s for %s, not stored", atariPath.c_str(),
                   key.c_str());
        return;
    }
    Settings s;
    s.setString(key.c_str(), hostPath.c_str());
    // Comes after the value is stored, so that a reload can read it. Without a registry the
    // setting is saved and no reload is triggered.
    if (reloadRegistry) {
        reloadRegistry->reloadSettings(SETTINGSUSER_ACSI_MEDIA);
    }
}
