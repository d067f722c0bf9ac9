/*
 * Answers the floppy setup commands of the ST. processCommand() finds the handler for the function
 * code in a table; the handler takes its parameters from the command bytes or a received block,
 * adds reply data and sets a status, and both go out together at the end. Uploads and downloads
 * span several commands, so their open files and names are kept in members, and a start command
 * has to come before its blocks. Handlers share the one buffer bfr, so its contents are good only
 * within the current command.
 */
#include "floppy/FloppySetup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/types.h>

#include "core/AcsiDataTrans.h"
#include "core/Debug.h"
#include "core/DownloadQueue.h"
#include "core/ISettingsUser.h"
#include "core/PathRoot.h"
#include "core/SettingsReloadRegistry.h"
#include "core/SharedObjects.h"
#include "core/Utils.h"
#include "drives/TranslatedDisk.h"
#include "floppy/ImageList.h"
#include "floppy/ImageSilo.h"
#include "floppy/ImageStorage.h"

// A row with a null handler only gives the log a name; the ST gets the same error as for an
// unknown code. Full and partial upload blocks share one handler, which tells them apart by the
// code.
const FloppySetup::CommandRow FloppySetup::commands[] = {
    {FDD_CMD_IDENTIFY, "FDD_CMD_IDENTIFY", &FloppySetup::identify},
    {FDD_CMD_GETSILOCONTENT, "FDD_CMD_GETSILOCONTENT", &FloppySetup::getSiloContent},
    {FDD_CMD_UPLOADIMGBLOCK_START, "FDD_CMD_UPLOADIMGBLOCK_START", &FloppySetup::uploadStart},
    {FDD_CMD_UPLOADIMGBLOCK_FULL, "FDD_CMD_UPLOADIMGBLOCK_FULL", &FloppySetup::uploadBlock},
    {FDD_CMD_UPLOADIMGBLOCK_PART, "FDD_CMD_UPLOADIMGBLOCK_PART", &FloppySetup::uploadBlock},
    {FDD_CMD_UPLOADIMGBLOCK_DONE_OK, "FDD_CMD_UPLOADIMGBLOCK_DONE_OK", &FloppySetup::uploadDoneOk},
    {FDD_CMD_UPLOADIMGBLOCK_DONE_FAIL, "FDD_CMD_UPLOADIMGBLOCK_DONE_FAIL", &FloppySetup::uploadDoneFail},
    {FDD_CMD_SWAPSLOTS, "FDD_CMD_SWAPSLOTS", &FloppySetup::swapSlots},
    {FDD_CMD_REMOVESLOT, "FDD_CMD_REMOVESLOT", &FloppySetup::removeSlot},
    {FDD_CMD_NEW_EMPTYIMAGE, "FDD_CMD_NEW_EMPTYIMAGE", &FloppySetup::newEmptyImage},
    {FDD_CMD_GET_CURRENT_SLOT, "FDD_CMD_GET_CURRENT_SLOT", &FloppySetup::getCurrentSlot},
    {FDD_CMD_SET_CURRENT_SLOT, "FDD_CMD_SET_CURRENT_SLOT", &FloppySetup::setCurrentSlot},
    {FDD_CMD_GET_IMAGE_ENCODING_RUNNING, "FDD_CMD_GET_IMAGE_ENCODING_RUNNING", &FloppySetup::getImageEncodingRunning},
    {FDD_CMD_DOWNLOADIMG_START, "FDD_CMD_DOWNLOADIMG_START", &FloppySetup::downloadStart},
    {FDD_CMD_DOWNLOADIMG_GETBLOCK, "FDD_CMD_DOWNLOADIMG_GETBLOCK", &FloppySetup::downloadGetBlock},
    {FDD_CMD_DOWNLOADIMG_DONE, "FDD_CMD_DOWNLOADIMG_DONE", &FloppySetup::downloadDone},
    {FDD_CMD_DOWNLOADIMG_ONDEVICE, "FDD_CMD_DOWNLOADIMG_ONDEVICE", &FloppySetup::searchDownloadOnDevice},
    {FDD_CMD_SEARCH_INIT, "FDD_CMD_SEARCH_INIT", &FloppySetup::searchInit},
    {FDD_CMD_SEARCH_STRING, "FDD_CMD_SEARCH_STRING", &FloppySetup::searchString},
    {FDD_CMD_SEARCH_RESULTS, "FDD_CMD_SEARCH_RESULTS", &FloppySetup::searchResults},
    {FDD_CMD_SEARCH_MARK, "FDD_CMD_SEARCH_MARK", nullptr},
    {FDD_CMD_SEARCH_DOWNLOAD, "FDD_CMD_SEARCH_DOWNLOAD", nullptr},
    {FDD_CMD_SEARCH_REFRESHLIST, "FDD_CMD_SEARCH_REFRESHLIST", &FloppySetup::searchRefreshList},
    {FDD_CMD_SEARCH_DOWNLOAD2STORAGE, "FDD_CMD_SEARCH_DOWNLOAD2STORAGE", &FloppySetup::searchDownload2Storage},
    {FDD_CMD_SEARCH_INSERT2SLOT, "FDD_CMD_SEARCH_INSERT2SLOT", &FloppySetup::searchInsert2Slot},
    {FDD_CMD_SEARCH_DELETEFROMSTORAGE, "FDD_CMD_SEARCH_DELETEFROMSTORAGE", &FloppySetup::searchDeleteFromStorage},
};

namespace {
const char kIdentity[] = "Quorvane floppy setup";
const int kSlots = 3;
const int kTempImageParam = 10;   // a device-prepared image; nothing prepares one
// Has to hold the largest single use: a path block with its terminator, a download block with its
// count word, or a full page of search results.
const uint32_t kBufferSize = 65540;
const int kNewImageNames = 100;

// Search result reference inside the 512 bytes from the ST.
const int kRefPerPage = 0;
// The page is a word in bytes 1 and 2, which is why the position follows at 3.
const int kRefPage = 1;
const int kRefPosition = 3;
const int kRefSlot = 4;

// Status record of FDD_CMD_GET_IMAGE_ENCODING_RUNNING.
const int kEncHaveStore = 1;
const int kEncDownloads = 2;
const int kEncProgress = 3;
const int kEncHeader = 4;
}

FloppySetup::FloppySetup() : bfr(new uint8_t[kBufferSize]) { memset(bfr, 0, kBufferSize); }

FloppySetup::~FloppySetup()
{
    closeUploadFile();
    closeDownloadFile();
    delete[] bfr;
}

const FloppySetup::CommandRow* FloppySetup::findCommand(uint8_t code)
{
    for (const CommandRow& row : commands) {
        if (row.code == code) {
            return &row;
        }
    }
    return nullptr;
}

void FloppySetup::logCommand(uint8_t code)
{
    const CommandRow* row = findCommand(code);
    Debug::out(LOG_DEBUG, "floppySetup command: %s", row ? row->name : "???");
}

void FloppySetup::processCommand(uint8_t* cdb)
{
    if (!dataTrans) {
        Debug::out(LOG_ERROR,
                   "FloppySetup::processCommand was called without valid dataTrans, can't tell ST that his went "
                   "wrong...");
        return;
    }
    // This is the caller's pointer, not a copy, so handlers may read cmd only while this call
    // runs.
    cmd = cdb;
    dataTrans->clear();
    uint8_t code = cdb[kCdbFunction];
    logCommand(code);
    const CommandRow* row = findCommand(code);
    if (row && row->handler) {
        (this->*(row->handler))();
    } else {
        // Answered with an error: left unanswered, the ST and Ruvo would wait on a
        // command the host has already dropped.
        Debug::out(LOG_ERROR, "FloppySetup::processCommand - no handler for function %d", code);
        dataTrans->setStatus(FDD_ERROR);
    }
    // The retry mark covers a single command, whichever handler ran, so it has to be set again
    // before each repeated one. uploadBlock() depends on this to tell a repeat from the next
    // block.
    nextIsRetry = false;
    dataTrans->sendDataAndStatus();
}

// Gives null when no silo is set or when the shared object is of another type, so handlers test
// the result before using it.
ImageSilo* FloppySetup::silo() const { return dynamic_cast<ImageSilo*>(shared.imageSilo); }
ImageList* FloppySetup::imageList() const { return shared.imageList; }
ImageStorage* FloppySetup::imageStorage() const { return shared.imageStorage; }

void FloppySetup::closeUploadFile()
{
    if (uploadFile) {
        fclose(uploadFile);
        uploadFile = nullptr;
    }
    // Forgetting the offset keeps a retry from seeking to a position that belonged to the previous
    // file.
    lastBlockOffset = -1;
}

void FloppySetup::closeDownloadFile()
{
    if (downloadFile) {
        fclose(downloadFile);
        downloadFile = nullptr;
    }
}

void FloppySetup::identify()
{
    dataTrans->addDataBfr(kIdentity, (int)strlen(kIdentity), true);
    dataTrans->setStatus(FDD_OK);
}

void FloppySetup::getSiloContent()
{
    ImageSilo* s = silo();
    memset(bfr, 0, kPathBlock);
    // Without a silo the zeroed block still goes out with FDD_OK, so the ST sees empty slots
    // instead of an error.
    if (s) {
        s->dumpStringsToBuffer(bfr);
    }
    dataTrans->addDataBfr(bfr, (int)kPathBlock, false);
    dataTrans->setStatus(FDD_OK);
}

// Maps an Atari path of the ST to a host path through the translated drive.
bool FloppySetup::mapAtariPath(const std::string& atariPath, std::string& hostPath, bool& readOnly)
{
    hostPath.clear();
    readOnly = false;
    TranslatedDisk* td = TranslatedDisk::getInstance();
    if (!td) {
        return false;
    }
    std::string fullAtariPath;
    int driveIndex = -1;
    bool waitingForMount = false;
    int zipDirNestingLevel = 0;
    // The lookup and the read-only query share one lock, so both answers describe the same state
    // of the drives. It is released before the result is judged, which leaves a single unlock for
    // all outcomes.
    pthread_mutex_lock(TranslatedDisk::mutex());
    bool ok = td->createFullAtariPathAndFullHostPath(atariPath, fullAtariPath, driveIndex, hostPath, waitingForMount,
                                                     zipDirNestingLevel);
    if (ok && driveIndex >= 0) {
        readOnly = td->isDriveIndexReadOnly(driveIndex);
    }
    pthread_mutex_unlock(TranslatedDisk::mutex());
    // A path that still waits for a mount counts as a failure, like one without a drive. The host
    // path is emptied again, so a caller can't pick up a half-resolved one.
    if (!ok || waitingForMount || driveIndex < 0) {
        hostPath.clear();
        return false;
    }
    return true;
}

// Sets the error status itself when the transfer fails, so callers just return on false. On
// success bfr holds the block as a terminated string or as a search reference.
bool FloppySetup::receivePathBlock()
{
    memset(bfr, 0, kPathBlock + 1);
    if (!dataTrans->recvData(bfr, kPathBlock)) {
        Debug::out(LOG_ERROR, "FloppySetup::receivePathBlock - failed to receive data from ST");
        dataTrans->setStatus(FDD_ERROR);
        return false;
    }
    bfr[kPathBlock] = 0;   // the ST's text ends inside the block
    return true;
}

// Picks one of two ways. If the ST's path maps to a file that exists on the host, the slot is
// filled from that file at once and no blocks follow. Otherwise a file of the same name is created
// in the temp directory, and uploadBlock() fills it.
void FloppySetup::uploadStart()
{
    int slot = cmd[kCdbParam];
    if (slot >= kSlots) {
        dataTrans->setStatus(FDD_ERROR);
        return;
    }
    // Ends an earlier upload that never got its done command. If this start then fails, later
    // blocks find no open file and are refused.
    closeUploadFile();
    if (!receivePathBlock()) {
        return;
    }
    std::string atariPath((const char*)bfr);

    std::string hostPath;
    bool readOnly = false;
    bool onDevice = mapAtariPath(atariPath, hostPath, readOnly) && TranslatedDisk::hostPathExists(hostPath);

    std::string unixPath = atariPath;
    TranslatedDisk::pathSeparatorAtariToHost(unixPath);
    std::string dir, fileName;
    Utils::splitFilenameFromPath(unixPath, dir, fileName);

    FILE* f = nullptr;
    if (!onDevice) {
        hostPath = PathRoot::apply("/tmp/") + fileName;
        // The name comes from the ST, so only a plain file name may be joined to the temp
        // directory. Any other leaves f null and takes the same error path as a failed open.
        f = ImageStorage::isPlainFileName(fileName.c_str()) ? fopen(hostPath.c_str(), "wbe") : nullptr;
        if (!f) {
            Debug::out(LOG_ERROR, "FloppySetup::uploadStart - failed to open file %s", hostPath.c_str());
            dataTrans->setStatus(FDD_ERROR);
            return;
        }
    }
    // These members change only once nothing can fail any more, so a refused start leaves the old
    // slot and names in place.
    uploadSlot = slot;
    uploadFile = f;
    uploadOnDevice = onDevice;
    uploadAtariPath = atariPath;
    uploadHostPath = hostPath;
    uploadImageFile = fileName;
    lastBlockOffset = -1;

    if (onDevice) {
        // cmd still holds the start code here, so uploadEnd() doesn't take its branch for failed
        // uploads.
        uploadEnd(true);   // the ST sends no blocks
        return;
    }
    dataTrans->setStatus(FDD_OK);
}

void FloppySetup::uploadBlock()
{
    uint8_t code = cmd[kCdbFunction];
    // Only a repeat of a block that reached the file goes back over it.
    off_t repeatAt = (nextIsRetry && lastBlockCode == code) ? lastBlockOffset : -1;
    // Cleared before anything can fail. Say block A was written at offset 0 and receiving block B
    // fails: the retry of B then finds -1 and is written after A. With the old offset kept, B
    // would overwrite A.
    lastBlockOffset = -1;
    if (!dataTrans->recvData(bfr, kBlockSize)) {
        Debug::out(LOG_ERROR, "FloppySetup::uploadBlock - failed to receive data from ST");
        dataTrans->setStatus(FDD_ERROR);
        return;
    }
    // The slot sits in the top two bits, so a parameter of 0x85 means slot 2; the low six bits
    // play no part here. A block for another slot than the one started is refused.
    int slot = cmd[kCdbParam] >> 6;
    if (slot != uploadSlot || !uploadFile) {
        dataTrans->setStatus(FDD_ERROR);
        return;
    }
    const uint8_t* data = bfr;
    uint32_t count = kBlockSize;
    // A partial block starts with a word giving the number of valid bytes, which leaves kBlockSize
    // - 2 bytes for data.
    if (code == FDD_CMD_UPLOADIMGBLOCK_PART) {
        count = Utils::getWord(bfr);
        data = bfr + 2;
        if (count > kBlockSize - 2) {   // more than the block carries
            Debug::out(LOG_ERROR, "FloppySetup::uploadBlock - block count %u too big", count);
            dataTrans->setStatus(FDD_ERROR);
            return;
        }
    }
    // Going back makes the repeated block replace its first copy; without this the file would hold
    // it twice and everything after it would be shifted.
    if (repeatAt >= 0) {
        fseeko(uploadFile, repeatAt, SEEK_SET);
    }
    // Taken after the seek, so it is again the start of this block and a further retry lands on
    // the same place.
    lastBlockOffset = ftello(uploadFile);
    lastBlockCode = code;
    // An empty partial block writes nothing and is still answered with FDD_OK. After a short write
    // the offset stays recorded, so a retry goes over the incomplete data.
    size_t written = count ? fwrite(data, 1, count, uploadFile) : 0;
    dataTrans->setStatus(written == count ? FDD_OK : FDD_ERROR);
}

void FloppySetup::uploadEnd(bool onDevice)
{
    // Has to be read before the file is closed, since closing clears the pointer. With both marks
    // cleared afterwards, a second done command gets an error instead of filling the slot again.
    bool hadUpload = uploadFile != nullptr || uploadOnDevice;
    // Closing also writes out what stdio still buffers, so the data has left the buffer before the
    // silo is given the path.
    closeUploadFile();
    uploadOnDevice = false;
    // A cancelled upload is answered with FDD_OK even if none was running. The slot keeps its
    // image, as add() is not reached.
    if (cmd[kCdbFunction] == FDD_CMD_UPLOADIMGBLOCK_DONE_FAIL) {
        uploadHostPath.clear();
        dataTrans->setStatus(FDD_OK);
        return;
    }
    ImageSilo* s = silo();
    if (!hadUpload || !s) {
        dataTrans->setStatus(FDD_ERROR);
        return;
    }
    s->add(uploadSlot, uploadImageFile, uploadHostPath, uploadAtariPath, true);
    dataTrans->setStatus(onDevice ? FDD_RES_ONDEVICECOPY : FDD_OK);
}

// Like removeSlot(), this hands the parameter to the silo as it came and answers FDD_OK even when
// there is no silo.
void FloppySetup::swapSlots()
{
    if (ImageSilo* s = silo()) {
        s->swap(cmd[kCdbParam]);
    }
    dataTrans->setStatus(FDD_OK);
}

void FloppySetup::removeSlot()
{
    if (ImageSilo* s = silo()) {
        s->remove(cmd[kCdbParam]);
    }
    dataTrans->setStatus(FDD_OK);
}

// Takes the lowest number whose name is not in the silo: with newimg0.st and newimg1.st inserted,
// the result is newimg2.st. A file left under the chosen name is deleted first. The caller's
// buffer must hold 16 bytes; the longest name, newimg99.st, needs 12 with its terminator.
void FloppySetup::findNewImageName(char* out)
{
    ImageSilo* s = silo();
    for (int n = 0; n < kNewImageNames; n++) {
        snprintf(out, 16, "newimg%d.st", n);
        if (!s || !s->containsImage(out)) {
            std::string leftover = PathRoot::apply("/tmp/") + out;
            remove(leftover.c_str());
            return;
        }
    }
}

void FloppySetup::newEmptyImage()
{
    int slot = cmd[kCdbParam];
    ImageSilo* s = silo();
    if (slot >= kSlots || !s) {
        dataTrans->setStatus(FDD_ERROR);
        return;
    }
    // A new image ends a running upload. Late blocks and a late done command are then refused, so
    // they can't replace the image put in here.
    closeUploadFile();
    uploadOnDevice = false;
    char name[16];
    findNewImageName(name);
    std::string path = PathRoot::apply("/tmp/") + name;
    // The file is complete and closed before the silo learns its path; if writing fails, the slot
    // is left alone.
    if (!newImage(path)) {
        dataTrans->setStatus(FDD_ERROR);
        return;
    }
    s->add(slot, name, path, "", true);
    dataTrans->setStatus(FDD_OK);
}

void FloppySetup::getCurrentSlot()
{
    ImageSilo* s = silo();
    // Without a silo the answer is 3, one past the last slot, so it can't be mistaken for a real
    // one.
    dataTrans->addDataByte((uint8_t)(s ? s->getCurrentSlot() : kSlots));
    // ACSI DMA moves data in units of 16 bytes, so the single byte needs filling up.
    dataTrans->padDataToMul16();
    dataTrans->setStatus(FDD_OK);
}

void FloppySetup::setCurrentSlot()
{
    if (ImageSilo* s = silo()) {
        s->setCurrentSlot(cmd[kCdbParam]);
    }
    dataTrans->setStatus(FDD_OK);
    // Comes after the change, so whoever reacts to the notice finds the new slot already set.
    if (reloadRegistry) {
        reloadRegistry->reloadSettings(SETTINGSUSER_FLOPPY_SLOT);
    }
}

void FloppySetup::getImageEncodingRunning()
{
    ImageStorage* store = imageStorage();
    bool haveStore = store && store->doWeHaveStorate();
    int count = DownloadQueue::count(DOWNLOAD_TYPE_FLOPPY_IMAGE);
    int progress = DownloadQueue::progressOfCurrentDownload();

    // Byte 0 of the record stays zero; the three values follow it.
    uint8_t header[kEncHeader] = {0};
    header[kEncHaveStore] = haveStore ? 1 : 0;
    header[kEncDownloads] = (uint8_t)count;
    header[kEncProgress] = (uint8_t)progress;

    char line[128];
    line[0] = 0;
    // Missing storage takes precedence over download progress. With storage present and no
    // download, the line stays empty and goes out as spaces.
    if (!haveStore) {
        snprintf(line, sizeof(line), "No USB or shared storage, ops limited!");
    } else if (count > 1) {
        snprintf(line, sizeof(line), "Downloading %d files, current: %d %%", count, progress);
    } else if (count == 1) {
        snprintf(line, sizeof(line), "Downloading file: %d %%", progress);
    }
    char fixed[kStatusLineChars + 1];
    memset(fixed, ' ', kStatusLineChars);
    // Longer text is cut and shorter text keeps its trailing spaces, so the reply has the same
    // length each time.
    memcpy(fixed, line, std::min(strlen(line), (size_t)kStatusLineChars));
    fixed[kStatusLineChars] = 0;

    dataTrans->addDataBfr(header, kEncHeader, false);
    dataTrans->addDataBfr(fixed, kStatusLineChars + 1, true);
    dataTrans->setStatus(FDD_OK);
}

void FloppySetup::downloadStart()
{
    // Closed even if this request is then refused, so a following block request fails instead of
    // reading the previous image.
    closeDownloadFile();
    int param = cmd[kCdbParam];
    ImageSilo* s = silo();
    FloppyEncoderSlot* slot = (s && param < kSlots) ? s->getSiloSlot(param) : nullptr;
    if (!slot || slot->hostPath.empty()) {
        dataTrans->setStatus(FDD_ERROR);
        return;
    }
    // The e in the mode sets close-on-exec, so child processes don't inherit the open file.
    downloadFile = fopen(slot->hostPath.c_str(), "rbe");
    if (!downloadFile) {
        Debug::out(LOG_ERROR, "FloppySetup::downloadStart - failed to open file %s", slot->hostPath.c_str());
        dataTrans->setStatus(FDD_ERROR);
        return;
    }
    downloadName = slot->imageFile;
    dataTrans->addDataCString(downloadName.c_str(), true);
    dataTrans->setStatus(FDD_OK);
}

void FloppySetup::downloadGetBlock()
{
    int param = cmd[kCdbParam];
    if (param >= kMaxDownloadParam || !downloadFile) {
        dataTrans->setStatus(FDD_ERROR);
        return;
    }
    // The low six bits are the block number: 0x42 gives block 2, at offset 2 * kDownloadBlock. The
    // top two bits are not compared with the slot; the data comes from whichever file
    // downloadStart() opened.
    off_t offset = (off_t)(param & 0x3F) * kDownloadBlock;
    size_t got = 0;
    memset(bfr, 0, kDownloadBlock + 2);
    if (fseeko(downloadFile, offset, SEEK_SET) == 0) {
        got = fread(bfr + 2, 1, kDownloadBlock, downloadFile);
    }
    // The count in front tells the ST how much of the block is real. Past the end of the file, or
    // after a failed seek, it is 0 and the status is still FDD_OK.
    Utils::storeWord(bfr, (uint16_t)got);
    dataTrans->addDataBfr(bfr, (int)(kDownloadBlock + 2), false);
    dataTrans->setStatus(FDD_OK);
}

void FloppySetup::downloadDone()
{
    int param = cmd[kCdbParam];
    if (param >= kSlots && param != kTempImageParam) {
        dataTrans->setStatus(FDD_ERROR);
        return;
    }
    closeDownloadFile();
    dataTrans->setStatus(FDD_OK);
}

// Copies the image opened by downloadStart() straight to the path the ST chose, when that path
// lies on a writable translated drive. The errors leave the download open, so the ST can still
// fetch it by blocks, which seek for themselves.
void FloppySetup::searchDownloadOnDevice()
{
    if (!receivePathBlock()) {
        return;
    }
    std::string atariPath((const char*)bfr);
    std::string hostPath;
    bool readOnly = false;
    if (!mapAtariPath(atariPath, hostPath, readOnly) || readOnly || !downloadFile) {
        Debug::out(LOG_DEBUG, "FloppySetup::searchDownloadOnDevice -- can't do on device copy");
        dataTrans->setStatus(FDD_ERROR);
        return;
    }
    if (!Utils::copyFile(downloadFile, hostPath)) {
        Debug::out(LOG_DEBUG, "FloppySetup::searchDownloadOnDevice -- on device copy fail!");
        dataTrans->setStatus(FDD_ERROR);
        return;
    }
    Debug::out(LOG_DEBUG, "FloppySetup::searchDownloadOnDevice -- on device copy success!");
    closeDownloadFile();
    dataTrans->setStatus(FDD_RES_ONDEVICECOPY);
}

void FloppySetup::searchInit()
{
    // Kept for searchResults(), which hands it to the list with each record.
    searchLayout = cmd[kCdbParam];
    ImageList* list = imageList();
    if (!list) {
        dataTrans->setStatus(FDD_ERROR);
        return;
    }
    // A missing list has a status of its own, so the ST can tell it from one that exists but fails
    // to load. A list already loaded is not read again.
    if (!list->exists()) {
        dataTrans->setStatus(FDD_DN_LIST);
        return;
    }
    if (!list->isLoaded() && !list->loadList()) {
        dataTrans->setStatus(FDD_ERROR);
        return;
    }
    dataTrans->setStatus(FDD_OK);
}

void FloppySetup::searchString()
{
    if (!receivePathBlock()) {
        return;
    }
    if (ImageList* list = imageList()) {
        list->search((const char*)bfr);
    }
    dataTrans->setStatus(FDD_OK);
}

// Replies with the page number, the page count and a full page of records. With 25 results, 10 per
// page and page 2, first is 20 and end is 25: the words are 2 and 3, followed by 5 records and 5
// zeroed ones.
void FloppySetup::searchResults()
{
    int per = cmd[kCdbParam];
    int page = Utils::getWord(cmd + kCdbWord);
    ImageList* list = imageList();
    // A page size of 0 has to be refused, as it is a divisor below.
    if (per == 0 || !list) {
        dataTrans->setStatus(FDD_ERROR);
        return;
    }
    int n = list->getSearchResultsCount();
    // A page past the end is pulled back to n, so no record is copied. With 25 results and 10 per
    // page, page 7 gives first = 25 and is reported as page 2.
    int first = std::min(per * page, n);
    dataTrans->addDataWord((uint16_t)(first / per));
    dataTrans->addDataWord((uint16_t)(n / per + 1));

    // The whole page is zeroed: a short page must not carry old buffer contents.
    uint32_t pageBytes = (uint32_t)per * ImageList::kRecordSize;
    memset(bfr, 0, pageBytes);
    int end = std::min((page + 1) * per, n);
    for (int i = first; i < end; i++) {
        list->getResultByIndex(i, bfr + (i - first) * ImageList::kRecordSize, (int)searchLayout);
    }
    dataTrans->addDataBfr(bfr, (int)pageBytes, true);
    dataTrans->setStatus(FDD_OK);
}

void FloppySetup::searchRefreshList()
{
    if (ImageList* list = imageList()) {
        list->refreshList();
    }
    dataTrans->setStatus(FDD_OK);
}

// Works on the block just received into bfr. 10 per page, page 2 and position 3 give index 23. The
// page size comes with the reference and isn't remembered from searchResults(), so the ST must
// send the one it listed with.
int FloppySetup::resultIndexFromReference() const
{
    int per = bfr[kRefPerPage];
    int page = Utils::getWord(bfr + kRefPage);
    int position = bfr[kRefPosition];
    return page * per + position;
}

void FloppySetup::searchDownload2Storage()
{
    if (!receivePathBlock()) {
        return;
    }
    ImageList* list = imageList();
    ImageStorage* store = imageStorage();
    std::string name, url, storePath;
    // The name lookup comes last, so it runs only with a list and usable storage, and name is
    // filled once this test is passed.
    if (!list || !store || !store->doWeHaveStorate() ||
        !list->getImageNameFromResultsIndex(resultIndexFromReference(), name)) {
        dataTrans->setStatus(FDD_ERROR);
        return;
    }
    // An image already in storage counts as success and isn't queued again.
    if (store->doWeHaveImage(name.c_str())) {
        dataTrans->setStatus(FDD_OK);
        return;
    }
    if (!list->getUrlForImageName(name.c_str(), url) || !store->getStoragePath(storePath)) {
        dataTrans->setStatus(FDD_ERROR);
        return;
    }
    DownloadRequest request;
    request.srcUrl = url;
    request.dstDir = storePath;
    request.downloadType = DOWNLOAD_TYPE_FLOPPY_IMAGE;
    request.checksum = 0;
    request.statusMirror = nullptr;
    // FDD_OK means that the download is queued, not that it is finished. getImageEncodingRunning()
    // reports how many are waiting and how far the current one is.
    DownloadQueue::add(request);
    dataTrans->setStatus(FDD_OK);
}

void FloppySetup::searchInsert2Slot()
{
    if (!receivePathBlock()) {
        return;
    }
    int slot = bfr[kRefSlot];
    ImageList* list = imageList();
    ImageStorage* store = imageStorage();
    ImageSilo* s = silo();
    std::string name, localPath;
    // The order matters: the name must be looked up before storage is asked for it, and the path
    // comes last. An image not yet in storage gives an error here; no download is started.
    if (slot >= kSlots || !list || !store || !s || !store->doWeHaveStorate() ||
        !list->getImageNameFromResultsIndex(resultIndexFromReference(), name) || !store->doWeHaveImage(name.c_str()) ||
        !store->getImageLocalPath(name.c_str(), localPath)) {
        dataTrans->setStatus(FDD_ERROR);
        return;
    }
    std::string dir, fileName;
    Utils::splitFilenameFromPath(localPath, dir, fileName);
    // The Atari path is left empty, since the image comes from storage and not from a path the ST
    // sent.
    s->add(slot, fileName, localPath, "", true);
    dataTrans->setStatus(FDD_OK);
}

void FloppySetup::searchDeleteFromStorage()
{
    if (!receivePathBlock()) {
        return;
    }
    ImageList* list = imageList();
    ImageStorage* store = imageStorage();
    std::string name, localPath;
    if (!list || !store || !store->doWeHaveStorate() ||
        !list->getImageNameFromResultsIndex(resultIndexFromReference(), name) || !store->doWeHaveImage(name.c_str()) ||
        !store->getImageLocalPath(name.c_str(), localPath)) {
        dataTrans->setStatus(FDD_ERROR);
        return;
    }
    // The file goes first and the slots after it, so a failed delete leaves the slots as they
    // were.
    if (remove(localPath.c_str()) != 0) {
        Debug::out(LOG_ERROR, "FloppySetup::searchDeleteFromStorage - failed to delete %s", localPath.c_str());
        dataTrans->setStatus(FDD_ERROR);
        return;
    }
    if (ImageSilo* s = silo()) {
        s->removeByFileName(name);
    }
    dataTrans->setStatus(FDD_OK);
}

namespace {
// Boot sector of a blank 720 KB disk: branch, serial, 512 bytes per sector, 2 sectors
// per cluster, 1 reserved sector, 2 FATs, 112 root entries, 1440 sectors, media
// 0xF9, 5 sectors per FAT, 9 sectors per track, 2 sides.
const unsigned char kBootStart[32] = {0xEB, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC8, 0x82, 0x75,
                                      0x00, 0x02, 0x02, 0x01, 0x00, 0x02, 0x70, 0x00, 0xA0, 0x05, 0xF9,
                                      0x05, 0x00, 0x09, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
const unsigned char kBootEnd[3] = {0x00, 0x97, 0xC7};   // bytes 509..511
const int kBlankSectors = 1440;
// The two FATs (5 sectors each, after the boot sector) start with the reserved
// entries 0 and 1: the media byte and 0xFFFF. Without them the FATs are invalid.
const int kFatSectors[2] = {1, 6};
const unsigned char kFatStart[3] = {0xF9, 0xFF, 0xFF};
}

// Writes 1440 sectors of 512 bytes, 737280 bytes in all: the boot sector, then zeros apart from
// the starts of the two FATs. After a failure the incomplete file stays on disk, and the caller
// must not use it.
bool FloppySetup::newImage(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "wbe");
    if (!f) {
        Debug::out(LOG_ERROR, "FloppySetup::newImage - failed to open file %s", path.c_str());
        return false;
    }
    unsigned char sector[512];
    memset(sector, 0, sizeof(sector));
    memcpy(sector, kBootStart, sizeof(kBootStart));
    memcpy(sector + 509, kBootEnd, sizeof(kBootEnd));
    bool ok = fwrite(sector, 1, sizeof(sector), f) == sizeof(sector);
    // Wipes the boot sector from the buffer; from here on only its first three bytes change.
    memset(sector, 0, sizeof(sector));
    for (int i = 1; ok && i < kBlankSectors; i++) {
        bool fatStart = i == kFatSectors[0] || i == kFatSectors[1];
        // The three bytes are set in each round because the buffer is reused: after sector 1 they
        // must return to zero, or sector 2 would begin like a FAT as well.
        memcpy(sector, fatStart ? kFatStart : (const unsigned char*)"\0\0\0", sizeof(kFatStart));
        ok = fwrite(sector, 1, sizeof(sector), f) == sizeof(sector);
    }
    // Buffered data may reach the disk only on closing, so a full disk can show up here first and
    // has to count as a failed write.
    if (fclose(f) != 0) {
        ok = false;
    }
    if (!ok) {
        Debug::out(LOG_ERROR, "FloppySetup::newImage - failed to write file %s", path.c_str());
    }
    return ok;
}
