#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "config/ConfigDefs.h"
#include "config/ConfigWidgetOwner.h"
#include "core/AcsiModule.h"
#include "core/PointerList.h"

class AcsiDataTrans;
class Version;
class ConfigWidget;
class SettingsReloadRegistry;

// The configuration tool seen from one audience (the ST over ACSI module 1, the
// terminal tool or the web terminal over their FIFOs): the widgets of the screen
// shown and of an optional message box, key handling, the actions buttons queue,
// and the VT52 screen stream that answers every command.
class ConfigStream : public IAcsiModule, public IConfigWidgetOwner {
public:
    static constexpr int kStreamBufferSize = 5120;
    static constexpr int kConsoleStreamSize = 1536;
    static constexpr int kScreenColumns = 40;
    static constexpr int kScreenRows = 25;
    static constexpr int kCfgValueBlockSize = 512;
    static constexpr int kDumpCanvasSize = 24 * 81;

    explicit ConfigStream(int whereShown);
    ~ConfigStream() override;
    ConfigStream(const ConfigStream&) = delete;
    ConfigStream& operator=(const ConfigStream&) = delete;

    // Module 1 of the core dispatch: the answer goes to the ST.
    void processCommand(uint8_t* cdb) override { handleConfigStream(cdb, -1); }

    void setAcsiDataTrans(AcsiDataTrans* dt) { dataTrans = dt; }
    void setSettingsReloadRegistry(SettingsReloadRegistry* registry) { reloadRegistry = registry; }
    uint32_t getLastCmdTimestamp() const { return lastCmdTime.load(); }
    int getWhereShown() const { return whereShown; }
    int getScreenColumns() const { return screenColumns; }
    int getGotoOffset() const { return gotoOffset; }
    bool isShowingMessage() const { return showingMessage; }
    bool isMainMenuShown() const { return mainMenuShown; }

    // One command. fd -1 answers the ST through the data transfer; any other
    // value is the reply FIFO, which gets the counted reply.
    void handleConfigStream(const uint8_t* cmd, int fd);
    void onKeyDown(uint8_t key);
    int getStream(bool homeScreen, char* out, int maxLen);
    void runEnterAction(int action);
    void queueEnterAction(int action) override { enterAction = action; }
    void onSetCfgValue();

    // Shell console behind CFG_CMD_LINUXCONSOLE_GETSTREAM.
    void linuxConsole_KeyDown(uint8_t key);
    int linuxConsole_getStream(char* buffer, int maxLen);
    // out holds at least 5 bytes.
    static void keyToVt100(uint8_t key, char* out, int& outLen);
    static int filterAnsiEscapes(char* data, int len);

    // For the screen builders and savers.
    void addHeaderFooter(PointerList& list, const char* screenName);
    void showMessageScreen(const char* title, const char* message);
    void hideMessageScreen();
    void destroyCurrentScreen();
    void destroyScreen(PointerList& list);
    void focusFirstFocusable();
    // Adds a widget to the screen list with this stream's column offset.
    ConfigWidget* addWidget(int type, const std::string& text, unsigned maxLen, int x, int y, int widgetId = -1);

    ConfigWidget* findWidgetById(int id) const;
    bool getTextById(int id, std::string& out) const;
    bool setTextById(int id, const std::string& text);
    void setIntById(int id, int value);
    bool getIntById(int id, int& out) const;
    void setFloatById(int id, float value);
    bool getFloatById(int id, float& out) const;
    bool getBoolById(int id, bool& out) const;
    void setBoolById(int id, bool value);
    int getCheckedInGroup(int group) const;
    void setCheckedInGroup(int group, int idInGroup);
    void onCheckboxGroupSelect(int group, int idInGroup) override { setCheckedInGroup(group, idInGroup); }

    static bool checkIp(const std::string& in, std::string& out, bool emptyAllowed);
    static void expandLineBreaks(std::string& text, int column, int firstRow);
    bool isUpdateScreenShown() const;

    bool dumpAllScreens();
    void dumpScreenToFile(FILE* f);
    static void renderStreamToText(const char* stream, int len, char* canvas, int canvasLen);

    // Network, other-settings, IKBD and floppy screens.
    void buildNetworkScreen();
    void saveNetwork();
    void buildOtherScreen();
    void saveOther();
    void buildIkbdScreen();
    void saveIkbd();
    void buildFloppyScreen();
    void saveFloppy();
    // Update screen, settings reset, config upload, update download progress.
    void buildUpdateScreen();
    void fillVersions();
    static void versionToString(const Version& version, std::string& out);
    void onOnlineUpdate();
    void onUsbUpdate();
    void startUpdate();
    void resetAllSettings();
    void sendConfig();
    void buildUpdateDownloadScreen();
    void refreshUpdateDownload();
    void showUpdateDownloaded();
    void onUpdateDownloadFailed();
    void onUpdateFailed();
    bool isUpdateDownloadScreenShown() const;
    static int getLine(int index, const std::string& text, std::string& out);

    // Screens.
    void buildMainMenu();
    // " ACSI IDs config " or " SCSI IDs config ", by the bus of the device.
    static const char* idsScreenName();
    void buildIdsScreen();
    void saveIds();
    void buildTranslatedScreen();
    void saveTranslated();
    void buildDiskImageScreen();
    void saveDiskImage();
    void clearDiskImagePath();
    void buildSharedScreen();
    void saveShared();

    const PointerList& getScreenList() const { return screenList; }
    const PointerList& getMsgList() const { return msgList; }

private:
    struct CommandHandler {
        uint8_t code;
        void (ConfigStream::*handle)(uint8_t param);
    };
    static const CommandHandler commandTable[];
    struct EnterActionHandler {
        int action;
        void (ConfigStream::*run)();
    };
    static const EnterActionHandler enterActionTable[];
    static const int dumpedScreens[];

    void cmdIdentify(uint8_t param);
    void cmdKeyDown(uint8_t param);
    void cmdSetResolution(uint8_t param);
    void cmdUpdatingQuery(uint8_t param);
    void cmdSetCfgValue(uint8_t param);
    void cmdConsoleStream(uint8_t param);
    void cmdRefresh(uint8_t param);
    void cmdGoHome(uint8_t param);
    void addStreamToAnswer(bool homeScreen, const char* logName);
    void applyPathSetting(const std::string& key, const std::string& atariPath);

    bool moveInCheckboxGrid(uint8_t key, int group, int idInGroup);
    void beginScreen(const char* screenName, bool isMainMenu);
    static ConfigWidget* widgetAt(const PointerList& list, int index);

    int whereShown;
    PointerList screenList;
    PointerList msgList;
    int screenColumns = kScreenColumns;
    int gotoOffset = 0;
    int enterAction = 0;
    AcsiDataTrans* dataTrans = nullptr;
    SettingsReloadRegistry* reloadRegistry = nullptr;
    bool mainMenuShown = false;
    bool showingMessage = false;
    bool screenChanged = true;
    std::atomic<uint32_t> lastCmdTime{0};   // read by the IKBD thread without the lock
};

// The one stream buffer of all audiences; used only under mtxConfigStreams.
extern char configStreamBuffer[ConfigStream::kStreamBufferSize];
