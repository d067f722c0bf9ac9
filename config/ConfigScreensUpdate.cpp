// The update screen, the settings reset and config upload actions, and the
// update download progress screen of the configuration tool.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "config/ConfigDefs.h"
#include "config/ConfigScreenLayout.h"
#include "config/ConfigStream.h"
#include "config/ConfigWidget.h"
#include "config/UpdateState.h"
#include "core/Debug.h"
#include "core/DownloadQueue.h"
#include "core/Flavour.h"
#include "core/HostSystem.h"
#include "core/HwInfo.h"
#include "core/PathRoot.h"
#include "core/Utils.h"
#include "core/Version.h"
#include "services/Update.h"

namespace {
const char* const kUpdateStatusFile = UpdateFiles::kUpdateStatus;
const char* const kPendingYesFile = UpdateFiles::kUpdatePendingYes;
const char* const kPendingNoFile = UpdateFiles::kUpdatePendingNo;
const char* const kFromUsbFile = UpdateFiles::kUpdateFromUsb;
const char* const kCheckScript = "/qv/update/check_for_update.sh";
const char* const kSettingsDir = "/qv/settings";
const char* const kDumpFile = "/tmp/qv_config.txt";
const char* const kSendConfigPath = "/quorvane/sendconfig/sendconfig.php";

// The check script runs at most once in this many ms.
const uint32_t kUpdateCheckIntervalMs = 299999;
// Gives a client three seconds in which cmdUpdatingQuery can still report that the update is
// starting.
const uint32_t kUpdateTerminateDelayMs = 3000;
// The date text takes 10 characters, and versionToString pads it with four blanks to reach this
// length.
const size_t kVersionTextLen = 14;

// fillVersions finds its labels by these ids. This first one is also listed by number in
// kUpdateScreenIds of ConfigStream.cpp, where it marks the update screen, so both places must
// change together.
const int kIdVersionApp = 22;
const int kIdVersionTilka = 23;
const int kIdVersionRuvo = 24;
const int kIdVersionXilinx = 25;
const int kIdDownloadTitle = 40;
// Also repeated by number in kUpdateScreenIds of ConfigStream.cpp.
const int kIdDownloadLine = 41;

// Rows of the update screen below the Raspberry Pi rows; the Yocto flavour has
// no model row, so they sit one higher there.
const int kRowShift = flavour::updateScreenHasModelRow ? 0 : -1;

// Captions only: each is 22 wide from column 5, so buildUpdateScreen puts the matching values at
// column 27 in rows 4 to 6.
const ScreenRow kUpdateTopRows[] = {
    {4, 5, WIDGET_LABEL, "Hardware version  : ", 22, -1, 0, 0, -1, -1, 0, false},
    {5, 5, WIDGET_LABEL, "HDD interface type: ", 22, -1, 0, 0, -1, -1, 0, false},
    {6, 5, WIDGET_LABEL, "Linux distribution: ", 22, -1, 0, 0, -1, -1, 0, false},
};

// The version fields start blank and get their text from fillVersions. With kRowShift at -1 the
// header moves from row 11 to 10 and the buttons from 20 to 19.
const ScreenRow kUpdateVersionRows[] = {
    {11 + kRowShift, 5, WIDGET_LABEL, "   part         your version ", 29, -1, 0, 0, -1, -1, 0, true},
    {13 + kRowShift, 8, WIDGET_LABEL, "Main App", 12, -1, 0, 0, -1, -1, 0, false},
    {13 + kRowShift, 21, WIDGET_LABEL, " ", 26, kIdVersionApp, 0, 0, -1, -1, 0, false},
    {14 + kRowShift, 8, WIDGET_LABEL, "Tilka", 12, -1, 0, 0, -1, -1, 0, false},
    {14 + kRowShift, 21, WIDGET_LABEL, " ", 26, kIdVersionTilka, 0, 0, -1, -1, 0, false},
    {15 + kRowShift, 8, WIDGET_LABEL, "Ruvo", 12, -1, 0, 0, -1, -1, 0, false},
    {15 + kRowShift, 21, WIDGET_LABEL, " ", 26, kIdVersionRuvo, 0, 0, -1, -1, 0, false},
    {16 + kRowShift, 8, WIDGET_LABEL, "Xilinx", 12, -1, 0, 0, -1, -1, 0, false},
    {16 + kRowShift, 21, WIDGET_LABEL, " ", 26, kIdVersionXilinx, 0, 0, -1, -1, 0, false},
    {18 + kRowShift, 5, WIDGET_UPDATESTATUS, " ", 30, -1, 0, 0, -1, -1, 0, true},
    {20 + kRowShift, 0, WIDGET_BUTTON, " OnlineUp ", 10, 26, 0, 0, -1, -1, CS_UPDATE_ONLINE, false},
    {20 + kRowShift, 14, WIDGET_BUTTON, "   USB   ", 10, 27, 0, 0, -1, -1, CS_UPDATE_USB, false},
    {20 + kRowShift, 28, WIDGET_BUTTON, "  Cancel  ", 10, 6, 0, 0, -1, -1, CS_GO_HOME, false},
};

// The title and the progress line carry ids because showUpdateDownloaded rewrites them in place,
// without building the screen again.
const ScreenRow kDownloadRows[] = {
    {9, 7, WIDGET_LABEL, "Downloading", 40, kIdDownloadTitle, 0, 0, -1, -1, 0, false},
    {11, 7, WIDGET_LABEL, "qv_update.zip          0 %", 30, kIdDownloadLine, 0, 0, -1, -1, 0, false},
    {13, 7, WIDGET_BUTTON, " Cancel ", 8, 6, 0, 0, -1, -1, CS_GO_HOME, false},
};

// expandLineBreaks turns each \n into a cursor move to the next row and drops the \r, so two pairs
// in a row leave one blank row.
const char* const kStopTerminal =
    "Don't update the firmware using\n\rlinux console config tool!\n\r\n\r"
    "Instead run /qv/qv_update.sh or\n\rdo it using QV_CONF.TOS on Atari.";
const char* const kStopWeb =
    "Don't update the firmware using\n\rweb interface config tool!\n\r\n\r"
    "Instead run /qv/qv_update.sh or\n\rdo it using QV_CONF.TOS on Atari.";

void deleteFile(const char* path)
{
    Update::deleteSimpleTextFile(path);
}

bool exists(const char* path)
{
    return Utils::fileExists(PathRoot::apply(path));
}
}  // namespace

//------------------------------------------------------------------------------
// Update screen

void ConfigStream::buildUpdateScreen()
{
    // Building this screen can start the check script. That also holds for the text dump and the
    // two failure handlers below, which come through here as well.
    uint32_t now = Utils::getCurrentMs();
    // Unsigned subtraction stays right when the millisecond counter wraps: a last check at
    // 4294967290 and a current time of 10 give 16 ms.
    if ((uint32_t)(now - lastUpdateCheckTime.load()) > kUpdateCheckIntervalMs) {
        // onOnlineUpdate measures from this time how long the check has been running.
        lastUpdateCheckTime = now;
        // Goes first, so that an earlier result is not taken for the answer of the run started
        // next.
        deleteFile(kUpdateStatusFile);
        // Fixed command line; the script runs on in the background.
        HostSystem::get().shell(PathRoot::applyAsShellWord(kCheckScript) + " &");
    }

    beginScreen("Software & Firmware updates", false);
    addScreenRows(*this, kUpdateTopRows);
    addWidget(WIDGET_LABEL, hwInfo.hwVersion == 2 ? "v. 2" : "v. 1", 10, 27, 4);
    addWidget(WIDGET_LABEL, hwInfo.hddIface == HDD_IFACE_SCSI ? "SCSI" : "ACSI", 10, 27, 5);
    addWidget(WIDGET_LABEL, flavour::distroName, 10, 27, 6);
    if (flavour::updateScreenHasModelRow) {
        addWidget(WIDGET_LABEL, "RPi revision: ", 22, 5, 8);
        addWidget(WIDGET_LABEL, rpiInfo.revision, 20, 20, 8);
        addWidget(WIDGET_LABEL, rpiInfo.model, 40, 5, 9);
    } else {
        addWidget(WIDGET_LABEL, "RPi revision      : ", 22, 5, 7);
        addWidget(WIDGET_LABEL, rpiInfo.revision, 20, 27, 7);
    }
    addScreenRows(*this, kUpdateVersionRows);
    // Must follow addScreenRows: the texts are set through widget ids, and setTextById changes
    // nothing while the labels do not exist.
    fillVersions();
    focusFirstFocusable();
}

void ConfigStream::fillVersions()
{
    Version app = updateVersions.get(UPDATE_COMPONENT_APP);
    Version tilka = updateVersions.get(UPDATE_COMPONENT_TILKA);
    Version ruvo = updateVersions.get(UPDATE_COMPONENT_RUVO);
    Version xilinx = updateVersions.get(UPDATE_COMPONENT_XILINX);
    std::string text;
    versionToString(app, text);
    setTextById(kIdVersionApp, text);
    versionToString(tilka, text);
    setTextById(kIdVersionTilka, text);
    versionToString(ruvo, text);
    setTextById(kIdVersionRuvo, text);
    versionToString(xilinx, text);
    setTextById(kIdVersionXilinx, text);
}

void ConfigStream::versionToString(const Version& version, std::string& out)
{
    char text[48];
    // The remainders limit the digits: a month of 123 prints as 23. A version of zeros gives
    // 0000-00-00.
    snprintf(text, sizeof(text), "%04d-%02d-%02d", version.year % 10000, version.month % 100, version.day % 100);
    out = text;
    out.resize(kVersionTextLen, ' ');
}

void ConfigStream::onOnlineUpdate()
{
    // Done before the other steps, so no USB marker from an earlier attempt is left when
    // startUpdate creates its script.
    deleteFile(kFromUsbFile);
    // Tested before the yes marker, so "no update" wins if both files exist.
    if (exists(kPendingNoFile)) {
        showMessageScreen("Online Update", "Everything seems to be up-to-date.\n\rNot doing update.\n\r");
        return;
    }
    if (exists(kPendingYesFile)) {
        startUpdate();
        return;
    }
    // With neither marker present the check may still be running. Within kUpdateCheckSilentMs of
    // its start the user is asked to wait; after that the missing answer no longer blocks and the
    // update starts.
    if ((uint32_t)(Utils::getCurrentMs() - lastUpdateCheckTime.load()) <= kUpdateCheckSilentMs) {
        showMessageScreen("Online Update", "Still checking for update.\n\rPlease try again in a while.\n\r");
        return;
    }
    startUpdate();
}

void ConfigStream::onUsbUpdate()
{
    std::string archive;
    if (Update::checkForUpdateListOnUsb(archive)) {
        startUpdate();
        return;
    }
    char message[256];
    snprintf(message, sizeof(message), "File %s not found.\n\rCan't update from USB.\n\r",
             Update::getUsbArchiveName());
    showMessageScreen("Update from USB", message);
}

void ConfigStream::startUpdate()
{
    // The online and the USB path both end here, so this one refusal covers them for the Linux
    // console and the web page.
    if (whereShown == CFG_STREAM_TERMINAL) {
        showMessageScreen("STOP!", kStopTerminal);
        return;
    }
    if (whereShown == CFG_STREAM_WEB) {
        showMessageScreen("STOP!", kStopWeb);
        return;
    }
    Update::createUpdateScript(false, false);   // a failure is logged there; the app ends regardless
    // From here on cmdUpdatingQuery answers 1. This method does not stop the app itself: it
    // records the end time and returns, so the current key press can still be answered.
    isUpdateStartingFlag = true;
    updateTerminateTime = Utils::getEndTime(kUpdateTerminateDelayMs);
    Debug::out(LOG_INFO, ">>> User requests update, the app will be terminated in a 3 seconds. <<<\n");
}

//------------------------------------------------------------------------------
// Actions without a screen

void ConfigStream::resetAllSettings()
{
    // The menu is built first so that it lies under the message box; pressing OK closes the box
    // and reveals it.
    buildMainMenu();
    showMessageScreen("Reset all settings",
                      "All settings have been reset to default.\n\rReseting your ST might be a good idea...");
    // Fixed command line: nothing typed by the user goes into it.
    HostSystem::get().shell("rm -f " + PathRoot::applyAsShellWord(kSettingsDir) + "/*");
    Utils::forceSync();
}

void ConfigStream::sendConfig()
{
    // A separate object walks through the screens, because dumpAllScreens switches to 80 columns
    // and replaces the screen list. The user's own screen and focus stay as they are.
    ConfigStream* dump = new ConfigStream(CFG_STREAM_WEB);
    dump->dumpAllScreens();

    DownloadRequest request;
    // The roles are the reverse of a download: the local dump is the source and the server address
    // goes into dstDir. kDumpFile must match the constant of the same name in ConfigStream.cpp.
    request.srcUrl = PathRoot::apply(kDumpFile);
    request.dstDir = std::string(kMakerServiceUrl) + kSendConfigPath;
    request.downloadType = DOWNLOAD_TYPE_SEND_CONFIG;
    request.checksum = 0;
    request.statusMirror = nullptr;
    DownloadQueue::add(request);

    showMessageScreen("Send config",
                      "Sending your configuration to Tavrik.\n\rThis will take a while.\n\rInternet connection needed.");
    delete dump;
}

//------------------------------------------------------------------------------
// Update download progress

void ConfigStream::buildUpdateDownloadScreen()
{
    beginScreen("Download of update", false);
    addScreenRows(*this, kDownloadRows);
    focusFirstFocusable();
}

void ConfigStream::refreshUpdateDownload()
{
    // No download type carries an update, so there is never a status line to show.
    std::string status;
    std::string line;
    getLine(0, status, line);
    setTextById(kIdDownloadLine, line);
}

void ConfigStream::showUpdateDownloaded()
{
    setTextById(kIdDownloadTitle, "Update downloaded.");
    setTextById(kIdDownloadLine, "Starting install...");
}

bool ConfigStream::isUpdateDownloadScreenShown() const
{
    // The lookup covers the screen list alone, so the progress screen still counts as shown while
    // a message box lies over it.
    return findWidgetById(kIdDownloadLine) != nullptr;
}

void ConfigStream::onUpdateDownloadFailed()
{
    // The user may have moved on already; a late failure must not replace the screen now in use.
    if (!isUpdateDownloadScreenShown()) {
        return;
    }
    buildUpdateScreen();
    showMessageScreen("Update download fail", "Failed to download the update,\nplease try again later.");
}

void ConfigStream::onUpdateFailed()
{
    if (!isUpdateDownloadScreenShown()) {
        return;
    }
    buildUpdateScreen();
    showMessageScreen("Update fail", "Failed to do the update.\n");
}

// Copies the line numbered index, counted from 0, into out without its \n. For "a\nb" index 1
// gives "b" and returns 0; index 2 returns -1 and leaves out empty.
int ConfigStream::getLine(int index, const std::string& text, std::string& out)
{
    out.clear();
    size_t start = 0;
    for (int i = 0; i < index; i++) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            return -1;
        }
        start = nl + 1;
    }
    // A trailing \n opens no further line: for "a\n" index 1 puts start at 2, the text size, and
    // fails. Index 0 is exempt, so an empty text counts as one empty line.
    if (start >= text.size() && index > 0) {
        return -1;
    }
    size_t end = text.find('\n', start);
    out = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return 0;
}
