// The drive screens of the configuration tool: ACSI/SCSI IDs, translated-drive
// letters and options, the hard-disk image path and the network shared drive.
// Each builder lays out its widgets from a table and loads the settings; each
// saver checks the fields, stores them, raises the reload of their users and
// returns to the main menu.

#include <cstdio>
#include <glob.h>
#include <string>
#include <sys/stat.h>

#include "config/ConfigStream.h"
#include "config/ConfigWidget.h"
#include "core/Flavour.h"
#include "core/HwInfo.h"
#include "core/PathRoot.h"
#include "core/Settings.h"
#include "core/SettingsReloadRegistry.h"
#include "core/Utils.h"
#include "drives/TranslatedDisk.h"

namespace {

// One widget of a layout table.
struct LayoutItem {
    int row;
    int col;
    int type;
    const char* text;
    unsigned maxLen;
    int id;
    // 0 leaves the widget without an action.
    int action;
    // A negative group means no radio group, and idInGroup is then ignored.
    int group;
    int idInGroup;
    unsigned visibleWidth;   // 0: the whole field
    bool reverse;
    // Applied to the two edit line types; addLayout() ignores it for the others.
    int textOptions;
};

LayoutItem label(int row, int col, const char* text, unsigned maxLen = 40, bool reverse = false)
{
    return {row, col, WIDGET_LABEL, text, maxLen, -1, 0, -1, -1, 0, reverse, TEXT_OPTION_ALLOW_ALL};
}
LayoutItem button(int row, int col, const char* text, int id, int action)
{
    return {row, col, WIDGET_BUTTON, text, 8, id, action, -1, -1, 0, false, TEXT_OPTION_ALLOW_ALL};
}
// Radio checkboxes are reached through group and idInGroup, so the tables give them id -1. A lone
// checkbox such as the one with kEnabledId has an id and no group.
LayoutItem checkbox(int row, int col, int id, int group = -1, int idInGroup = -1)
{
    return {row, col, WIDGET_CHECKBOX, "   ", 3, id, 0, group, idInGroup, 0, false, TEXT_OPTION_ALLOW_ALL};
}
LayoutItem edit(int row, int col, unsigned maxLen, int id, int options = TEXT_OPTION_ALLOW_ALL, unsigned visible = 0,
                int type = WIDGET_EDITLINE)
{
    return {row, col, type, " ", maxLen, id, 0, -1, -1, visible, false, options};
}

template <size_t N>
void addLayout(ConfigStream& cs, const LayoutItem (&items)[N])
{
    // Widgets are added in table order. One that could not be added is skipped with its settings,
    // and the rest of the screen is still built.
    for (const LayoutItem& it : items) {
        ConfigWidget* w = cs.addWidget(it.type, it.text, it.maxLen, it.col, it.row, it.id);
        if (!w) {
            continue;
        }
        if (it.action) {
            w->setOnEnterAction(it.action);
        }
        if (it.group >= 0) {
            w->setCheckboxGroup(it.group, it.idInGroup);
        }
        if (it.visibleWidth) {
            w->setVisibleWidth(it.visibleWidth);
        }
        if (it.reverse) {
            w->setReverse(true);
        }
        if (it.type == WIDGET_EDITLINE || it.type == WIDGET_EDITLINE_PASS) {
            w->setTextOptions(it.textOptions);
        }
    }
}

const int kSaveId = 5;
const int kCancelId = 6;
const int kAcsiIds = 8;
// What saveTranslated() reads from an empty letter field.
const char kNoLetter = (char)0xFF;

//------------------------------------------------------------------------------
// IDs screen: group k holds ID k, idInGroup is the device type.

const LayoutItem kIdsTop[] = {
    label(3, 0, "ID         off   sd    raw  qv_dd", 40, true),
};
const LayoutItem kIdsBottom[] = {
    label(17, 0, "off   - turned off, not responding here"),
    label(18, 0, "sd    - SD card               (only one)"),
    label(19, 0, "raw   - raw sector access (use HDDr/ICD)"),
    label(20, 0, "qv_dd - for booting QV_DD driver"),
    button(13, 9, "  Save  ", kSaveId, CS_SAVE_IDS),
    button(13, 20, " Cancel ", kCancelId, CS_GO_HOME),
};
// The column number doubles as the device type: it is the idInGroup of the checkbox and the value
// that saveIds() stores.
const int kDevTypeColumns = 4;
const char kMsgIdWithoutType[] = "Some ACSI/SCSI ID has no selected type.\n\rGo and select something!";
const char kMsgAllOff[] =
    "All ACSI/SCSI IDs are set to 'OFF',\n\rit is invalid and would brick the device.\n\r"
    "Select at least one active ACSI/SCSI ID.";
const char kMsgTwoDriverIds[] = "You have more than 1 QV_DD selected.\n\rUnselect some to leave only\n\r1 active.";
const char kMsgTwoSdIds[] = "You have more than 1 SD cards\n\rselected. Unselect some to leave only\n\r1 active.";
const char kMsgScsiEdgeIds[] =
    "You assigned something to ID 0 or ID 7.\n\rThey might not work as they might be\n\r"
    "used by SCSI controller.\n\r";

// Builder and saver both take their keys from here, so they agree on the names: id 3 gives
// ACSI_DEVTYPE_3.
void devTypeKey(char* key, size_t size, int id)
{
    snprintf(key, size, "ACSI_DEVTYPE_%d", id);
}

//------------------------------------------------------------------------------
// Translated-disks screen.

const int kFirstLetterId = 1;
const int kSharedLetterId = 2;
const int kConfigLetterId = 3;
const int kMountRawGroup = 4;   // 0 translated, 1 RAW
const int kZipDirGroup = 8;     // 0 files, 1 dirs
const int kLetterOptions = TEXT_OPTION_ALLOW_LETTERS | TEXT_OPTION_LETTERS_ONLY_UPPERCASE;

const LayoutItem kTranslatedScreen[] = {
    label(3, 0, "        Drive letters assignment", 40, true),
    label(5, 4, "First translated drive", 23),
    edit(5, 33, 1, kFirstLetterId, kLetterOptions),
    label(7, 4, "Shared drive", 23),
    edit(7, 33, 1, kSharedLetterId, kLetterOptions),
    label(8, 4, "Config drive", 23),
    edit(8, 33, 1, kConfigLetterId, kLetterOptions),
    label(10, 0, "                 Options", 40, true),
    label(12, 4, "Mount USB media as"),
    checkbox(12, 24, -1, kMountRawGroup, 0),
    label(12, 30, "translated"),
    checkbox(13, 24, -1, kMountRawGroup, 1),
    label(13, 30, "RAW"),
    label(15, 4, "Access ZIP files as"),
    checkbox(15, 24, -1, kZipDirGroup, 0),
    label(15, 30, "files"),
    checkbox(16, 24, -1, kZipDirGroup, 1),
    label(16, 30, "dirs"),
    button(18, 9, "  Save  ", kSaveId, CS_SAVE_TRANSLATED),
    button(18, 20, " Cancel ", kCancelId, CS_GO_HOME),
    label(20, 0, "If you use also raw disks (Atari native "),
    label(21, 0, "disks), you should avoid using few"),
    label(22, 0, "letters from C: to leave some space for"),
    label(23, 0, "them."),
};
const char kMsgLettersEqual[] = "Drive letters must be different!\n\rPlease fix this and try again.";
const char kMsgFloppyLetters[] = "Drive letters A and B are for floppies.\n\rPlease fix this and try again.";
const char kMsgLetterAfterP[] = "Last allowed drive letter is 'P'.\n\rPlease fix this and try again.";

//------------------------------------------------------------------------------
// Hard-disk-image screen.

const int kImagePathId = 29;
const int kClearId = 7;
// The path field accepts 255 characters but shows a window of 38.
const LayoutItem kDiskImageScreen[] = {
    label(3, 0, "HDD Image path on RPi"),
    edit(4, 0, 255, kImagePathId, TEXT_OPTION_ALLOW_ALL, 38),
    button(6, 3, "  Save  ", kSaveId, CS_SAVE_HDDIMAGE),
    button(6, 15, " Cancel ", kCancelId, CS_GO_HOME),
    button(6, 27, "  Clear ", kClearId, CS_CLEAR_HDDIMAGE),
    label(8, 0, "Enter here full path to .IMG file. Path"),
    label(9, 0, "beginning with shared or usb will be"),
    label(10, 0, "autocompleted. * wildcards are supported"),
    label(11, 0, "HDD Image will be mounted as RAW disk.  "),
    label(12, 0, "Ensure you have at least one ACSI ID"),
    label(13, 0, "configured as raw."),
    label(15, 0, "  Mounting is even easier from Atari :  "),
    label(16, 0, "Double-click on .IMG on translated drive"),
    label(17, 0, "to mount image using QV_HDIMG.TTP tool."),
};
const char kUsbPrefix[] = "usb";
const char kSharedPrefix[] = "shared";
// The search for a USB drive ends here, which leaves out indexes 0 and 1, the floppy letters A:
// and B:.
const int kFirstHardDriveIndex = 2;   // C:
const int kMaxMessage = 512;
const char kMsgCannotAccess[] = "Cannot access file.\n\rPlease fix this and try again.";
const char kMsgNotRegular[] = "File is not regular file.\n\rPlease fix this and try again.";
const char kMsgImageOnNetwork[] = "It is not safe to mount HDD Image from\r\nnetwork.";

//------------------------------------------------------------------------------
// Shared-drive screen.

const int kAddressId = 30;
const int kSharePathId = 31;
const int kEnabledId = 32;
const int kProtocolGroup = 33;   // 1 NFS, 0 CIFS
const int kUserNameId = 34;
const int kPasswordId = 35;
const LayoutItem kSharedScreen[] = {
    label(3, 0, "Define what folder on which machine will"),
    label(4, 0, "be used as drive mounted through network"),
    label(5, 0, "on Quorvane. Works in translated mode."),
    label(7, 0, "Enabled"),
    checkbox(7, 10, kEnabledId),
    label(9, 0, "Sharing protocol"),
    checkbox(10, 10, -1, kProtocolGroup, 1),
    label(10, 16, "NFS"),
    checkbox(11, 10, -1, kProtocolGroup, 0),
    label(11, 16, "Samba / cifs / windows"),
    label(13, 0, "IP address of server"),
    edit(14, 10, 15, kAddressId, TEXT_OPTION_ALLOW_NUMBERS | TEXT_OPTION_ALLOW_DOT),
    label(16, 0, "Shared folder path on server"),
    edit(17, 2, 35, kSharePathId),
    label(19, 0, "Username"),
    edit(19, 10, 40, kUserNameId, TEXT_OPTION_ALLOW_ALL, 20),
    label(20, 0, "Password"),
    edit(20, 10, 40, kPasswordId, TEXT_OPTION_ALLOW_ALL, 20, WIDGET_EDITLINE_PASS),
    button(22, 9, "  Save  ", kSaveId, CS_SAVE_SHARED),
    button(22, 21, " Cancel ", kCancelId, CS_GO_HOME),
};
const char kMsgBadAddress[] = "Server address seems to be invalid.\n\rPlease fix this and try again.";
const char kMsgEmptySharePath[] = "Path for server is empty.\n\rPlease fix this and try again.";
const char kMsgNfsOnRaspbian[] =
    "You are using NFS on Raspbian, which\n\ris currently not working well on\n\rRaspbian and causes system to "
    "hang when\n\rnetwork connection is bad or slow.\n\rPlease consider using CIFS instead.";

const char kWarning[] = "Warning";

}   // namespace

const char* ConfigStream::idsScreenName()
{
    return hwInfo.hddIface == HDD_IFACE_SCSI ? " SCSI IDs config " : " ACSI IDs config ";
}

//------------------------------------------------------------------------------
// IDs

void ConfigStream::buildIdsScreen()
{
    beginScreen(idsScreenName(), false);
    addLayout(*this, kIdsTop);
    // Each ID takes one row from row 4 on, with its checkboxes 6 columns apart. Type 3 of ID 2
    // sits at row 6, column 28. The last ID ends at row 11, above the buttons in row 13.
    for (int id = 0; id < kAcsiIds; id++) {
        char number[4];
        snprintf(number, sizeof(number), "%d", id);
        addWidget(WIDGET_LABEL, number, 2, 1, 4 + id);
        for (int t = 0; t < kDevTypeColumns; t++) {
            ConfigWidget* w = addWidget(WIDGET_CHECKBOX, "   ", 3, 10 + 6 * t, 4 + id);
            if (w) {
                w->setCheckboxGroup(id, t);
            }
        }
    }
    addLayout(*this, kIdsBottom);

    Settings s;
    for (int id = 0; id < kAcsiIds; id++) {
        char key[32];
        devTypeKey(key, sizeof(key), id);
        int type = s.getInt(key, DEVTYPE_OFF);
        // A negative stored value matches no column and would leave the row without a mark, so it
        // is shown as off.
        setCheckedInGroup(id, type < 0 ? DEVTYPE_OFF : type);
    }
    focusFirstFocusable();
}

void ConfigStream::saveIds()
{
    int types[kAcsiIds];
    int sdCount = 0, driverCount = 0;
    bool anyActive = false, anyWithoutType = false;
    // All types are collected before anything is stored. Each check that ends in a return leaves
    // the settings as they were and the main menu unbuilt, so the user can correct the choice.
    for (int id = 0; id < kAcsiIds; id++) {
        types[id] = getCheckedInGroup(id);
        sdCount += types[id] == DEVTYPE_SD;
        driverCount += types[id] == DEVTYPE_TRANSLATED;
        // An ID without a type also counts as active here, since its negative value differs from
        // DEVTYPE_OFF. The test for missing types therefore comes first and gives that case its
        // own message.
        anyActive |= types[id] != DEVTYPE_OFF;
        anyWithoutType |= types[id] < 0;
    }
    if (anyWithoutType) {
        showMessageScreen(kWarning, kMsgIdWithoutType);
        return;
    }
    if (!anyActive) {
        showMessageScreen(kWarning, kMsgAllOff);
        return;
    }
    if (driverCount > 1) {
        showMessageScreen(kWarning, kMsgTwoDriverIds);
        return;
    }
    if (sdCount > 1) {
        showMessageScreen(kWarning, kMsgTwoSdIds);
        return;
    }
    // This one is a warning without a return: on a SCSI interface the use of ID 0 or 7 is pointed
    // out and the settings are stored all the same.
    if (hwInfo.hddIface == HDD_IFACE_SCSI && (types[0] != DEVTYPE_OFF || types[7] != DEVTYPE_OFF)) {
        showMessageScreen(kWarning, kMsgScsiEdgeIds);
    }

    Settings s;
    for (int id = 0; id < kAcsiIds; id++) {
        char key[32];
        devTypeKey(key, sizeof(key), id);
        s.setInt(key, types[id]);
    }
    // The reload follows the writes, so that users rereading their settings find the new values.
    // Without a registry the settings are stored but nobody is told.
    if (reloadRegistry) {
        reloadRegistry->reloadSettings(SETTINGSUSER_ACSI_MEDIA);
    }
    Utils::forceSync();
    buildMainMenu();
}

//------------------------------------------------------------------------------
// Translated disks

void ConfigStream::buildTranslatedScreen()
{
    beginScreen("Translated disk", false);
    addLayout(*this, kTranslatedScreen);

    Settings s;
    struct {
        const char* key;
        int id;
    } letters[] = {
        {"DRIVELETTER_FIRST", kFirstLetterId},
        {"DRIVELETTER_SHARED", kSharedLetterId},
        {"DRIVELETTER_CONFDRIVE", kConfigLetterId},
    };
    // A letter that is not stored reads as 0 and leaves its field empty, instead of putting a zero
    // byte into the text.
    for (const auto& l : letters) {
        char c = s.getChar(l.key, 0);
        setTextById(l.id, c ? std::string(1, c) : std::string());
    }
    // In both groups idInGroup 1 stands for true. With nothing stored, USB media are mounted as
    // translated and ZIP files are shown as dirs.
    setCheckedInGroup(kMountRawGroup, s.getBool("MOUNT_RAW_NOT_TRANS", false) ? 1 : 0);
    setCheckedInGroup(kZipDirGroup, s.getBool("USE_ZIP_DIR", true) ? 1 : 0);
    focusFirstFocusable();
}

void ConfigStream::saveTranslated()
{
    auto letterOf = [this](int id) {
        std::string text;
        getTextById(id, text);
        return text.empty() ? kNoLetter : text[0];
    };
    const char first = letterOf(kFirstLetterId);
    const char sharedLetter = letterOf(kSharedLetterId);
    const char config = letterOf(kConfigLetterId);
    // Compared as uint8_t because plain char may be signed. kNoLetter would then be -1 and draw
    // the floppy message; as 255 it lies beyond 'P' and draws the message about the last allowed
    // letter.
    const uint8_t letters[] = {(uint8_t)first, (uint8_t)sharedLetter, (uint8_t)config};

    // Two empty fields both read as kNoLetter, so they are reported here as equal letters.
    if (first == sharedLetter || config == first || config == sharedLetter) {
        showMessageScreen(kWarning, kMsgLettersEqual);
        return;
    }
    for (uint8_t l : letters) {
        // Covers everything up to 'B', digits and blanks included, not just the two floppy
        // letters.
        if (l <= 'B') {
            showMessageScreen(kWarning, kMsgFloppyLetters);
            return;
        }
    }
    for (uint8_t l : letters) {
        if (l > 'P') {
            showMessageScreen(kWarning, kMsgLetterAfterP);
            return;
        }
    }

    // From here on the three letters are different and lie between 'C' and 'P', so no field is
    // empty.
    Settings s;
    s.setChar("DRIVELETTER_FIRST", first);
    s.setChar("DRIVELETTER_SHARED", sharedLetter);
    s.setChar("DRIVELETTER_CONFDRIVE", config);
    s.setBool("MOUNT_RAW_NOT_TRANS", getCheckedInGroup(kMountRawGroup) != 0);
    s.setBool("USE_ZIP_DIR", getCheckedInGroup(kZipDirGroup) != 0);
    if (reloadRegistry) {
        reloadRegistry->reloadSettings(SETTINGSUSER_TRANSLATED_DISK);
    }
    Utils::forceSync();
    buildMainMenu();
}

//------------------------------------------------------------------------------
// Hard-disk image

void ConfigStream::buildDiskImageScreen()
{
    beginScreen("Disk Image settings", false);
    addLayout(*this, kDiskImageScreen);
    Settings s;
    setTextById(kImagePathId, s.getString("HDDIMAGE", ""));
    focusFirstFocusable();
}

void ConfigStream::clearDiskImagePath()
{
    // Changes the field on the screen and not the stored path. The setting is emptied when
    // saveDiskImage() runs afterwards, which accepts an empty path.
    setTextById(kImagePathId, "");
}

void ConfigStream::saveDiskImage()
{
    // The typed path is resolved in a fixed order: first the usb or shared prefix, then the
    // wildcards, then the file checks. Each step works on the result of the one before, and the
    // resolved path is what gets stored, not the typed one.
    std::string path;
    getTextById(kImagePathId, path);

    const size_t usbLen = sizeof(kUsbPrefix) - 1;
    const size_t sharedLen = sizeof(kSharedPrefix) - 1;
    // A path shorter than the prefix simply does not match. What follows the prefix keeps its
    // slash: "usb/a.img" leaves "/a.img" to be put behind a drive's root.
    if (path.compare(0, usbLen, kUsbPrefix) == 0) {
        // The drives come and go on the periodic thread: read their table under its lock.
        const std::string rest = path.substr(usbLen);
        TranslatedDisk* td = TranslatedDisk::getInstance();
        // Without a TranslatedDisk instance the path stays as typed and goes on to the checks
        // below.
        if (td) {
            TranslatedDisk::mutexLock();
            // Drives are tried from the highest index down to C:, passing over those that are
            // disabled or have no host path. If several hold the file, the highest one wins.
            for (int index = TranslatedDisk::kDriveCount - 1; index >= kFirstHardDriveIndex; index--) {
                const char* root = td->driveIsEnabled(index) ? td->hostRootPathIfEnabled(index) : nullptr;
                if (!root || !*root) {
                    continue;
                }
                // path is overwritten for each candidate, which is why the remainder was saved in
                // rest. If no drive has the file, the last candidate stays in path for the steps
                // below.
                path = std::string(root) + rest;
                struct stat st;
                if (stat(path.c_str(), &st) == 0) {
                    break;
                }
            }
            TranslatedDisk::mutexUnlock();
        }
    } else if (path.compare(0, sharedLen, kSharedPrefix) == 0) {
        // The typed word is itself the directory name, so it is kept: "shared/a.img" becomes
        // "/mnt/shared/a.img" under the root that PathRoot applies.
        path = PathRoot::apply("/mnt/") + path;
    }

    if (!path.empty() && path.find('*') != std::string::npos) {
        glob_t found;
        // GLOB_NOSORT leaves the matches unsorted, so with several of them the one taken need not
        // be the first by name. Without a match the path keeps its '*' and the file check below
        // decides.
        if (glob(path.c_str(), GLOB_NOSORT, nullptr, &found) == 0 && found.gl_pathc > 0) {
            char message[kMaxMessage];
            // A long pair of paths is cut to fit the message; the path that gets stored is not
            // affected.
            snprintf(message, sizeof(message), "Resolved path %s\r\nto %s", path.c_str(), found.gl_pathv[0]);
            showMessageScreen("Info", message);
            path = found.gl_pathv[0];
        }
        // Frees the strings behind gl_pathv, so the match has to be copied into path before this
        // call.
        globfree(&found);
    }

    // An empty path skips the file checks, which is how a cleared image setting can be saved.
    if (!path.empty()) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            showMessageScreen(kWarning, kMsgCannotAccess);
            return;
        }
        // Directories and device nodes are turned away. stat() follows symbolic links, so a link
        // to a regular file is accepted.
        if (!S_ISREG(st.st_mode)) {
            showMessageScreen(kWarning, kMsgNotRegular);
            return;
        }
    }
    // rfind() with position 0 tests whether the path begins with the prefix. The user is warned
    // about an image on the network drive, but the path is still stored.
    if (path.rfind(PathRoot::apply("/mnt/shared/"), 0) == 0) {
        showMessageScreen(kWarning, kMsgImageOnNetwork);
    }

    Settings s;
    s.setString("HDDIMAGE", path.c_str());
    if (reloadRegistry) {
        reloadRegistry->reloadSettings(SETTINGSUSER_ACSI_MEDIA);
    }
    Utils::forceSync();
    buildMainMenu();
}

//------------------------------------------------------------------------------
// Shared drive

void ConfigStream::buildSharedScreen()
{
    beginScreen("Shared drive settings", false);
    addLayout(*this, kSharedScreen);

    Settings s;
    setTextById(kAddressId, s.getString("SHARED_ADDRESS", ""));
    setTextById(kSharePathId, s.getString("SHARED_PATH", ""));
    setTextById(kUserNameId, s.getString("SHARED_USERNAME", ""));
    setTextById(kPasswordId, s.getString("SHARED_PASSWORD", ""));
    // With nothing stored, the drive is shown as disabled and the protocol as NFS.
    setBoolById(kEnabledId, s.getBool("SHARED_ENABLED", false));
    setCheckedInGroup(kProtocolGroup, s.getBool("SHARED_NFS_NOT_SAMBA", true) ? 1 : 0);
    focusFirstFocusable();
}

void ConfigStream::saveShared()
{
    std::string address, path, userName, password;
    bool enabled = false;
    getTextById(kAddressId, address);
    getTextById(kSharePathId, path);
    getBoolById(kEnabledId, enabled);
    const bool nfs = getCheckedInGroup(kProtocolGroup) != 0;
    getTextById(kUserNameId, userName);
    getTextById(kPasswordId, password);

    // Address and path have to be valid just for an enabled drive. A disabled one can be saved
    // with the fields empty or half filled, so switching it off does not demand correct data
    // first.
    if (enabled) {
        if (!checkIp(address, address, false)) {
            showMessageScreen(kWarning, kMsgBadAddress);
            return;
        }
        if (path.empty()) {
            showMessageScreen(kWarning, kMsgEmptySharePath);
            return;
        }
    }
    // Depends on the flavour flag and does not stop the save; NFS stays selected.
    if (nfs && flavour::warnAboutNfs) {
        showMessageScreen(kWarning, kMsgNfsOnRaspbian);
    }
    // Windows-style separators are turned round before storing: "\games\st" is saved as
    // "/games/st". This applies to NFS and CIFS alike.
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }

    // The store keeps the password's file readable by its owner only.
    Settings s;
    s.setBool("SHARED_ENABLED", enabled);
    s.setBool("SHARED_NFS_NOT_SAMBA", nfs);
    s.setString("SHARED_ADDRESS", address.c_str());
    s.setString("SHARED_PATH", path.c_str());
    s.setString("SHARED_USERNAME", userName.c_str());
    s.setString("SHARED_PASSWORD", password.c_str());
    // As in the other savers, the values are written before their users are told to reread them,
    // and the main menu is built last.
    if (reloadRegistry) {
        reloadRegistry->reloadSettings(SETTINGSUSER_SHARED_DRIVE);
    }
    Utils::forceSync();
    buildMainMenu();
}
