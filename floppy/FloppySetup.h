#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/AcsiModule.h"

class AcsiDataTrans;
class SettingsReloadRegistry;
class ImageSilo;
class ImageList;
class ImageStorage;

// Function codes of the floppy setup module (CDB byte 4).
enum FloppySetupCommand : uint8_t {
    FDD_CMD_IDENTIFY = 0,
    FDD_CMD_GETSILOCONTENT = 1,
    FDD_CMD_UPLOADIMGBLOCK_START = 10,
    FDD_CMD_UPLOADIMGBLOCK_FULL = 11,
    FDD_CMD_UPLOADIMGBLOCK_PART = 12,
    FDD_CMD_UPLOADIMGBLOCK_DONE_OK = 13,
    FDD_CMD_UPLOADIMGBLOCK_DONE_FAIL = 14,
    FDD_CMD_SWAPSLOTS = 20,
    FDD_CMD_REMOVESLOT = 21,
    FDD_CMD_NEW_EMPTYIMAGE = 22,
    FDD_CMD_GET_CURRENT_SLOT = 25,
    FDD_CMD_SET_CURRENT_SLOT = 26,
    FDD_CMD_GET_IMAGE_ENCODING_RUNNING = 28,
    FDD_CMD_DOWNLOADIMG_START = 30,
    FDD_CMD_DOWNLOADIMG_GETBLOCK = 31,
    FDD_CMD_DOWNLOADIMG_DONE = 32,
    FDD_CMD_DOWNLOADIMG_ONDEVICE = 35,
    FDD_CMD_SEARCH_INIT = 40,
    FDD_CMD_SEARCH_STRING = 41,
    FDD_CMD_SEARCH_RESULTS = 42,
    FDD_CMD_SEARCH_MARK = 43,
    FDD_CMD_SEARCH_DOWNLOAD = 45,
    FDD_CMD_SEARCH_REFRESHLIST = 48,
    FDD_CMD_SEARCH_DOWNLOAD2STORAGE = 50,
    FDD_CMD_SEARCH_INSERT2SLOT = 51,
    FDD_CMD_SEARCH_DELETEFROMSTORAGE = 52,
};

// Status bytes of the floppy setup module.
enum FloppySetupStatus : uint8_t {
    FDD_OK = 0,
    FDD_ERROR = 2,
    FDD_DN_LIST = 4,                 // the image list is being downloaded
    FDD_RES_ONDEVICECOPY = 0xDC,     // done on the device, no data moved
};

// Module 5: the ST's floppy tool manages the image slots, uploads and downloads
// images and searches the downloadable image list. Called with shared.mtxFloppy held.
class FloppySetup : public IAcsiModule {
public:
    static const int kCdbFunction = 4;
    static const int kCdbParam = 5;
    static const int kCdbWord = 6;
    static const uint32_t kBlockSize = 65536;       // one upload block from the ST
    static const uint32_t kDownloadBlock = 65534;   // image bytes per download block
    static const uint32_t kPathBlock = 512;
    static const int kMaxDownloadParam = 192;
    static const int kStatusLineChars = 40;

    FloppySetup();
    ~FloppySetup() override;
    FloppySetup(const FloppySetup&) = delete;
    FloppySetup& operator=(const FloppySetup&) = delete;

    void setAcsiDataTrans(AcsiDataTrans* dt) { dataTrans = dt; }
    void setSettingsReloadRegistry(SettingsReloadRegistry* registry) { reloadRegistry = registry; }

    void processCommand(uint8_t* cdb) override;
    void setNextCommandIsRetry(bool isRetry) override { nextIsRetry = isRetry; }

    // Writes a blank 720 KB FAT12 image (9 sectors, 2 sides, 80 tracks) to path.
    static bool newImage(const std::string& path);

    struct CommandRow {
        uint8_t code;
        const char* name;
        void (FloppySetup::*handler)();
    };

private:
    static const CommandRow* findCommand(uint8_t code);
    void logCommand(uint8_t code);

    void identify();
    void getSiloContent();
    void uploadStart();
    void uploadBlock();
    void uploadDoneOk() { uploadEnd(false); }
    void uploadDoneFail() { uploadEnd(false); }
    void uploadEnd(bool onDevice);
    void swapSlots();
    void removeSlot();
    void newEmptyImage();
    void getCurrentSlot();
    void setCurrentSlot();
    void getImageEncodingRunning();
    void downloadStart();
    void downloadGetBlock();
    void downloadDone();
    void searchDownloadOnDevice();
    void searchInit();
    void searchString();
    void searchResults();
    void searchRefreshList();
    void searchDownload2Storage();
    void searchInsert2Slot();
    void searchDeleteFromStorage();

    void findNewImageName(char* out);
    bool mapAtariPath(const std::string& atariPath, std::string& hostPath, bool& readOnly);
    bool receivePathBlock();
    int resultIndexFromReference() const;
    void closeUploadFile();
    void closeDownloadFile();
    ImageSilo* silo() const;
    ImageList* imageList() const;
    ImageStorage* imageStorage() const;

    static const CommandRow commands[];

    uint32_t searchLayout = 0;
    AcsiDataTrans* dataTrans = nullptr;
    SettingsReloadRegistry* reloadRegistry = nullptr;
    uint8_t* cmd = nullptr;
    uint8_t* bfr;

    int uploadSlot = -1;
    std::string uploadAtariPath;
    std::string uploadHostPath;
    std::string uploadImageFile;
    FILE* uploadFile = nullptr;
    bool uploadOnDevice = false;
    // A repeated block command must overwrite the block it already wrote.
    bool nextIsRetry = false;
    uint8_t lastBlockCode = 0;
    off_t lastBlockOffset = -1;

    FILE* downloadFile = nullptr;
    std::string downloadName;
};
