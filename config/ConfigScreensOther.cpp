// The other-settings, IKBD and floppy screens of the configuration tool.
#include <string>

#include "config/ConfigDefs.h"
#include "config/ConfigScreenLayout.h"
#include "config/ConfigScreenLinks.h"
#include "config/ConfigStream.h"
#include "config/ConfigWidget.h"
#include "core/Settings.h"
#include "core/SettingsReloadRegistry.h"
#include "core/Utils.h"
#include "ikbd/IkbdThread.h"
#include "ikbd/KeyTranslator.h"
#include "ikbd/KeybJoyKeys.h"

namespace {
// Used for the key name fields of the IKBD screen, which hold names such as those KeybJoyKeys
// keeps for each direction and fire.
const int kUpperLetters = TEXT_OPTION_ALLOW_LETTERS | TEXT_OPTION_LETTERS_ONLY_UPPERCASE;

// Other-settings screen
const int kIdTimeSet = 42;
const int kIdNtpServer = 43;
const int kIdUtcOffset = 44;
const int kIdFrameSkip = 45;
// A group number, not a widget id. The checkboxes of a group have id -1 and are reached through
// setCheckedInGroup() and getCheckedInGroup().
const int kGroupResolution = 46;
// The label in kOtherRows spells out the same range, 10-255, so a change to either limit has to be
// made there too.
const int kFrameSkipMin = 10;
const int kFrameSkipMax = 255;

// In the two resolution rows the number after kGroupResolution is the value the box stands for: 1
// for Low, 2 for mid. That number is what is stored as SCREEN_RESOLUTION.
const ScreenRow kOtherRows[] = {
    {5, 7, WIDGET_LABEL, "Update time from internet", 40, -1, 0, 0, -1, -1, 0, false},
    {6, 9, WIDGET_LABEL, "Enable", 40, -1, 0, 0, -1, -1, 0, false},
    {6, 20, WIDGET_CHECKBOX, "   ", 3, kIdTimeSet, 0, 0, -1, -1, 0, false},
    {7, 9, WIDGET_LABEL, "NTP server", 40, -1, 0, 0, -1, -1, 0, false},
    {7, 20, WIDGET_EDITLINE, " ", 15, kIdNtpServer, 0, 0, -1, -1, 0, false},
    {8, 9, WIDGET_LABEL, "UTC offset", 40, -1, 0, 0, -1, -1, 0, false},
    {8, 20, WIDGET_EDITLINE, " ", 4, kIdUtcOffset, 0, 0, -1, -1, 0, false},
    {10, 7, WIDGET_LABEL, "Screencast Frameskip (10-255)", 40, -1, 0, 0, -1, -1, 0, false},
    {11, 20, WIDGET_EDITLINE, " ", 3, kIdFrameSkip, 0, 0, -1, -1, 0, false},
    {13, 7, WIDGET_LABEL, "Screen res in DESKTOP.INF", 40, -1, 0, 0, -1, -1, 0, false},
    {14, 9, WIDGET_LABEL, "Low", 40, -1, 0, 0, -1, -1, 0, false},
    {14, 20, WIDGET_CHECKBOX, "   ", 3, -1, 0, 0, kGroupResolution, 1, 0, false},
    {15, 9, WIDGET_LABEL, "mid", 40, -1, 0, 0, -1, -1, 0, false},
    {15, 20, WIDGET_CHECKBOX, "   ", 3, -1, 0, 0, kGroupResolution, 2, 0, false},
    {17, 10, WIDGET_BUTTON, " Reset all settings ", 19, -1, 0, 0, -1, -1, CS_RESET_SETTINGS, false},
    {19, 6, WIDGET_BUTTON, "   Save   ", 10, 5, 0, 0, -1, -1, CS_SAVE_OTHER, false},
    {19, 22, WIDGET_BUTTON, "  Cancel  ", 10, 6, 0, 0, -1, -1, CS_GO_HOME, false},
};

// IKBD screen
const int kIdJoyFirstIs0 = 47;
const int kIdWheelAsKeys = 48;
const int kIdKeybJoy0 = 49;
const int kIdKeybJoy1 = 50;
const char kKeyField[] = "          ";

const ScreenRow kIkbdRows[] = {
    {3, 2, WIDGET_LABEL, "Attach 1st joy as JOY 0", 40, -1, 0, 0, -1, -1, 0, false},
    {3, 33, WIDGET_CHECKBOX, "   ", 3, kIdJoyFirstIs0, 0, 0, -1, -1, 0, false},
    {4, 2, WIDGET_LABEL, "(hotkey: CTRL+any SHIFT+HELP/F11)", 40, -1, 0, 0, -1, -1, 0, false},
    {6, 2, WIDGET_LABEL, "Mouse wheel as arrow UP / DOWN", 40, -1, 0, 0, -1, -1, 0, false},
    {6, 33, WIDGET_CHECKBOX, "   ", 3, kIdWheelAsKeys, 0, 0, -1, -1, 0, false},
    {9, 2, WIDGET_LABEL, "Keyboard Joy 0 enabled", 40, -1, 0, 0, -1, -1, 0, false},
    {9, 33, WIDGET_CHECKBOX, "   ", 3, kIdKeybJoy0, 0, 0, -1, -1, 0, false},
    {10, 2, WIDGET_LABEL, "(hotkey: CTRL+LSHIFT+UNDO/F12)", 40, -1, 0, 0, -1, -1, 0, false},
    {12, 2, WIDGET_EDITLINE, kKeyField, 10, 51, kUpperLetters, 0, -1, -1, 0, false},
    {12, 14, WIDGET_EDITLINE, kKeyField, 10, 55, kUpperLetters, 0, -1, -1, 0, false},
    {13, 2, WIDGET_EDITLINE, kKeyField, 10, 52, kUpperLetters, 0, -1, -1, 0, false},
    {13, 14, WIDGET_EDITLINE, kKeyField, 10, 53, kUpperLetters, 0, -1, -1, 0, false},
    {13, 26, WIDGET_EDITLINE, kKeyField, 10, 54, kUpperLetters, 0, -1, -1, 0, false},
    {16, 2, WIDGET_LABEL, "Keyboard Joy 1 enabled", 40, -1, 0, 0, -1, -1, 0, false},
    {16, 33, WIDGET_CHECKBOX, "   ", 3, kIdKeybJoy1, 0, 0, -1, -1, 0, false},
    {17, 2, WIDGET_LABEL, "(hotkey: CTRL+RSHIFT+UNDO/F12)", 40, -1, 0, 0, -1, -1, 0, false},
    {19, 2, WIDGET_EDITLINE, kKeyField, 10, 56, kUpperLetters, 0, -1, -1, 0, false},
    {19, 14, WIDGET_EDITLINE, kKeyField, 10, 60, kUpperLetters, 0, -1, -1, 0, false},
    {20, 2, WIDGET_EDITLINE, kKeyField, 10, 57, kUpperLetters, 0, -1, -1, 0, false},
    {20, 14, WIDGET_EDITLINE, kKeyField, 10, 58, kUpperLetters, 0, -1, -1, 0, false},
    {20, 26, WIDGET_EDITLINE, kKeyField, 10, 59, kUpperLetters, 0, -1, -1, 0, false},
    {22, 6, WIDGET_BUTTON, "   Save   ", 10, 5, 0, 0, -1, -1, CS_SAVE_IKBD, false},
    {22, 22, WIDGET_BUTTON, "  Cancel  ", 10, 6, 0, 0, -1, -1, CS_GO_HOME, false},
};

// Key field ids per joystick, in the key set order up, down, left, right, fire.
const int kKeyFieldIds[KeybJoyKeys::SET_COUNT][KeybJoyKeys::KEY_COUNT] = {
    {55, 53, 52, 54, 51},
    {60, 58, 57, 59, 56},
};

// Floppy screen
const int kIdFloppyEnabled = 36;
// Group of the two Drive ID boxes. Their values, 0 and 1, are stored as the drive id itself.
const int kGroupDriveId = 37;
const int kIdWriteProtected = 38;
const int kIdSeekSound = 39;

const ScreenRow kFloppyRows[] = {
    {6, 5, WIDGET_LABEL, "Floppy enabled", 15, -1, 0, 0, -1, -1, 0, false},
    {6, 22, WIDGET_CHECKBOX, "   ", 3, kIdFloppyEnabled, 0, 0, -1, -1, 0, false},
    {8, 24, WIDGET_LABEL, "0", 3, -1, 0, 0, -1, -1, 0, false},
    {8, 32, WIDGET_LABEL, "1", 3, -1, 0, 0, -1, -1, 0, false},
    {9, 5, WIDGET_LABEL, "Drive ID", 15, -1, 0, 0, -1, -1, 0, false},
    {9, 22, WIDGET_CHECKBOX, "   ", 3, -1, 0, 0, kGroupDriveId, 0, 0, false},
    {9, 30, WIDGET_CHECKBOX, "   ", 3, -1, 0, 0, kGroupDriveId, 1, 0, false},
    {12, 5, WIDGET_LABEL, "Write protected", 15, -1, 0, 0, -1, -1, 0, false},
    {12, 22, WIDGET_CHECKBOX, "   ", 3, kIdWriteProtected, 0, 0, -1, -1, 0, false},
    {15, 5, WIDGET_LABEL, "Make seek sound", 15, -1, 0, 0, -1, -1, 0, false},
    {15, 22, WIDGET_CHECKBOX, "   ", 3, kIdSeekSound, 0, 0, -1, -1, 0, false},
    {20, 9, WIDGET_BUTTON, " Save ", 6, 5, 0, 0, -1, -1, CS_SAVE_FLOPPY, false},
    {20, 20, WIDGET_BUTTON, " Cancel ", 8, 6, 0, 0, -1, -1, CS_GO_HOME, false},
};

const char kWarning[] = "Warning";

// Forces a value into the allowed range: 5 becomes 10, 300 becomes 255, and 20 stays as it is. It
// is applied on loading as well as on saving.
int clampFrameSkip(int value)
{
    if (value < kFrameSkipMin) {
        return kFrameSkipMin;
    }
    return value > kFrameSkipMax ? kFrameSkipMax : value;
}
}  // namespace

//------------------------------------------------------------------------------
// Other settings

void ConfigStream::buildOtherScreen()
{
    beginScreen("Other settings", false);
    addScreenRows(*this, kOtherRows);

    Settings s;
    setBoolById(kIdTimeSet, s.getBool("TIME_SET", true));
    setFloatById(kIdUtcOffset, s.getFloat("TIME_UTC_OFFSET", 0.0f));
    setTextById(kIdNtpServer, s.getString("TIME_NTP_SERVER", kDefaultNtpServer));
    // Clamped here too, so a stored value outside the range is shown as the nearest one allowed.
    setIntById(kIdFrameSkip, clampFrameSkip(s.getInt("SCREENCAST_FRAMESKIP", 20)));
    setCheckedInGroup(kGroupResolution, s.getInt("SCREEN_RESOLUTION", 1));
    focusFirstFocusable();
}

// Has no error message and no early return: number fields that cannot be read are replaced by a
// fallback, and the rest is stored as entered.
void ConfigStream::saveOther()
{
    bool enabled = false;
    getBoolById(kIdTimeSet, enabled);
    float offset = 0.0f;
    if (!getFloatById(kIdUtcOffset, offset)) {
        offset = 0.0f;
    }
    std::string ntpServer;
    getTextById(kIdNtpServer, ntpServer);
    int frameSkip = 0;
    // The fallback 0 is below the minimum, so clampFrameSkip() turns it into 10 further down. An
    // unreadable field is therefore saved as 10, not as the default 20 that buildOtherScreen()
    // uses.
    if (!getIntById(kIdFrameSkip, frameSkip)) {
        frameSkip = 0;
    }
    int resolution = getCheckedInGroup(kGroupResolution);

    Settings s;
    s.setBool("TIME_SET", enabled);
    s.setFloat("TIME_UTC_OFFSET", offset);
    s.setString("TIME_NTP_SERVER", ntpServer.c_str());
    s.setInt("SCREENCAST_FRAMESKIP", clampFrameSkip(frameSkip));
    s.setInt("SCREEN_RESOLUTION", resolution);

    Utils::forceSync();
    // Neither timezone call is given the offset, so both have to come after TIME_UTC_OFFSET has
    // been stored. Two calls are needed because a change to a profile script does not alter the
    // environment of a process that is already running.
    Utils::setTimezoneVariable_inProfileScript();
    Utils::setTimezoneVariable_inThisContext();
    buildMainMenu();
}

//------------------------------------------------------------------------------
// IKBD

void ConfigStream::buildIkbdScreen()
{
    beginScreen("IKBD settings", false);
    addScreenRows(*this, kIkbdRows);

    Settings s;
    setBoolById(kIdJoyFirstIs0, s.getBool("JOY_FIRST_IS_0", false));
    setBoolById(kIdWheelAsKeys, s.getBool("MOUSE_WHEEL_AS_KEYS", true));
    setBoolById(kIdKeybJoy0, s.getBool("KEYBORD_JOY0", false));
    setBoolById(kIdKeybJoy1, s.getBool("KEYBORD_JOY1", false));

    // keys is given a pointer to translator, so translator is declared first: locals are destroyed
    // in reverse order and it outlives keys. The pointer is set before loadAll() is called.
    KeyTranslator translator;
    KeybJoyKeys keys;
    keys.setKeyTranslator(&translator);
    keys.loadAll();
    for (int set = 0; set < KeybJoyKeys::SET_COUNT; set++) {
        for (int k = 0; k < KeybJoyKeys::KEY_COUNT; k++) {
            // The same pair of indexes picks the field and the key. Set 0 with k = 4 is the fire
            // key of joystick 0, shown in field 51.
            setTextById(kKeyFieldIds[set][k], keys.joyKeys[set].names[k]);
        }
    }
    focusFirstFocusable();
}

// All key names are checked before anything is stored. If a check fails, the method returns before
// the checkboxes are even read, so a refused save leaves those settings as they were too.
void ConfigStream::saveIkbd()
{
    KeyTranslator translator;
    KeybJoyKeys keys;
    keys.setKeyTranslator(&translator);
    keys.loadAll();
    for (int set = 0; set < KeybJoyKeys::SET_COUNT; set++) {
        for (int k = 0; k < KeybJoyKeys::KEY_COUNT; k++) {
            // Declared inside the loop so that each field starts with an empty string and cannot
            // inherit the name of the key before it.
            std::string name;
            getTextById(kKeyFieldIds[set][k], name);
            keys.joyKeys[set].names[k] = name;
        }
    }
    // Each set is checked by itself first, so the message can name the joystick at fault; only
    // then are the two checked together. This happens whether or not the keyboard joysticks are
    // enabled.
    if (!keys.validateSet(0)) {
        showMessageScreen(kWarning, "Keyboard Joy 0 settings are invalid!\n\rPlease fix this and try again.");
        return;
    }
    if (!keys.validateSet(1)) {
        showMessageScreen(kWarning, "Keyboard Joy 1 settings are invalid!\n\rPlease fix this and try again.");
        return;
    }
    if (!keys.validateBothSets()) {
        showMessageScreen(kWarning, "Keyboard Joy 0 and Joy 1 settings invalid!\n\rPlease fix this and try again.");
        return;
    }
    keys.saveAll();

    bool joyFirstIs0 = false, wheelAsKeys = false, keybJoy0 = false, keybJoy1 = false;
    getBoolById(kIdJoyFirstIs0, joyFirstIs0);
    getBoolById(kIdWheelAsKeys, wheelAsKeys);
    getBoolById(kIdKeybJoy0, keybJoy0);
    getBoolById(kIdKeybJoy1, keybJoy1);
    Settings s;
    s.setBool("JOY_FIRST_IS_0", joyFirstIs0);
    s.setBool("MOUSE_WHEEL_AS_KEYS", wheelAsKeys);
    s.setBool("KEYBORD_JOY0", keybJoy0);
    s.setBool("KEYBORD_JOY1", keybJoy1);

    // Set last, after both the keys and the checkboxes are stored, so that a reload prompted by
    // this flag finds the new values.
    ikbdReloadRequested = true;
    buildMainMenu();
}

//------------------------------------------------------------------------------
// Floppy

void ConfigStream::buildFloppyScreen()
{
    beginScreen("Floppy configuration", false);
    addScreenRows(*this, kFloppyRows);

    Settings s;
    FloppyConfig config;
    s.loadFloppyConfig(config);
    setBoolById(kIdFloppyEnabled, config.enabled);
    setCheckedInGroup(kGroupDriveId, config.id);
    setBoolById(kIdWriteProtected, config.writeProtected);
    setBoolById(kIdSeekSound, config.soundEnabled);
    focusFirstFocusable();
}

// Stores the four values without any checks, then tells the users of the floppy settings about the
// change. The save has to come first, because the reload calls below carry no values with them.
void ConfigStream::saveFloppy()
{
    FloppyConfig config;
    getBoolById(kIdFloppyEnabled, config.enabled);
    getBoolById(kIdWriteProtected, config.writeProtected);
    config.id = getCheckedInGroup(kGroupDriveId);
    getBoolById(kIdSeekSound, config.soundEnabled);

    Settings s;
    s.saveFloppyConfig(config);
    // The registry is optional. Without one, the settings are still saved and only the
    // notification is left out.
    if (reloadRegistry) {
        reloadRegistry->reloadSettings(SETTINGSUSER_FLOPPY_CONFIG);
    }
    ConfigScreenLinks& links = ConfigScreenLinks::get();
    // This link may be unset, and calling an empty one would fail, so it is tested first. It is
    // separate from the registry and runs even when there is none.
    if (links.beeperReloadSettings) {
        links.beeperReloadSettings();
    }
    buildMainMenu();
}
