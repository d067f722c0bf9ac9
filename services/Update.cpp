/*
 * Keeps the table of component versions and hands an update to the device's scripts through small
 * files. initialize fills in the application, Xilinx and image list versions, while the hooks
 * given to the core thread fill in the Ruvo and Tilka ones. The script creators all end in
 * writeSimpleTextFile, which removes a file it could not complete. File paths go through PathRoot
 * first, so a different root moves them all.
 */
#include "services/Update.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/Debug.h"
#include "core/Flavour.h"
#include "core/HostSystem.h"
#include "core/HwInfo.h"
#include "core/PathRoot.h"
#include "core/Utils.h"

std::atomic<uint32_t> updateTerminateTime{0};
UpdateVersions updateVersions;

namespace {

std::atomic<bool> newScriptsTried{false};

// The floppy test image: 80 tracks, 2 sides, 9 sectors of 512 bytes.
constexpr int kTestTracks = 80;
constexpr int kTestSides = 2;
constexpr int kTestSectors = 9;
constexpr int kSectorSize = 512;

// Component numbers arrive as plain int, so both ends are checked: 0 to 4 pass, while -1 or
// UPDATE_COMPONENT_COUNT itself, 5, would index outside the array. For those, get returns a
// default Version and set does nothing.
bool validComponent(int component)
{
    return component >= 0 && component < UPDATE_COMPONENT_COUNT;
}

}  // namespace

Version UpdateVersions::get(int component) const
{
    std::lock_guard<std::mutex> lock(mtx);
    return validComponent(component) ? current[component] : Version();
}

void UpdateVersions::set(int component, const Version& version)
{
    if (!validComponent(component)) {
        return;
    }
    std::lock_guard<std::mutex> lock(mtx);
    current[component] = version;
}

void UpdateVersions::clear()
{
    std::lock_guard<std::mutex> lock(mtx);
    for (Version& v : current) {
        v.clear();
    }
}

void Update::initialize()
{
    char appVersion[16];
    Version::getAppVersion(appVersion);
    Version app;
    app.fromString(appVersion);
    updateVersions.set(UPDATE_COMPONENT_APP, app);

    Version xilinx;
    xilinx.fromFile(PathRoot::apply(UpdateFiles::kXilinxCurrent).c_str());
    updateVersions.set(UPDATE_COMPONENT_XILINX, xilinx);

    Version imageList;
    imageList.fromFile(PathRoot::apply(UpdateFiles::kImageList).c_str());
    updateVersions.set(UPDATE_COMPONENT_IMAGELIST, imageList);
}

void Update::fillCoreHooks(CCoreThread::Hooks& hooks)
{
    hooks.createUpdateXilinxScript = [] { createUpdateXilinxScript(); };
    hooks.createUpdateScriptOnly = [](bool withReboot) { createUpdateScriptOnly(withReboot); };
    hooks.ruvoFwVersionSeen = [](const Version& fw) { updateVersions.set(UPDATE_COMPONENT_RUVO, fw); };
    hooks.tilkaFwVersionSeen = [](const Version& fw) { updateVersions.set(UPDATE_COMPONENT_TILKA, fw); };
}

// The Xilinx marker goes first, and a failure there returns before the script is touched; the
// reboot marker is written only once the script is complete. Both markers are empty files, so
// their existence alone carries the request.
bool Update::createUpdateScript(bool withReboot, bool withXilinx)
{
    if (withXilinx && !writeSimpleTextFile(UpdateFiles::kFlashXilinx, nullptr)) {
        return false;
    }
    bool good = writeSimpleTextFile(UpdateFiles::kUpdateScript, UpdateFiles::kUpdateScriptContent);
    if (good && withReboot) {
        return writeSimpleTextFile(UpdateFiles::kRebootAfterUpdate, nullptr);
    }
    return good;
}

bool Update::createUpdateXilinxScript()
{
    return createUpdateScript(false, true);
}

bool Update::createUpdateScriptOnly(bool withReboot)
{
    return createUpdateScript(withReboot, false);
}

// Looks one level deep: an entry named usb1 is tested as /mnt/usb1/ plus the archive name. The
// first match in directory order wins, and the output string stays empty when there is none.
bool Update::checkForUpdateListOnUsb(std::string& updateFilePath)
{
    updateFilePath.clear();
    std::string usbRoot = PathRoot::apply(UpdateFiles::kUsbRoot);
    DIR* dir = opendir(usbRoot.c_str());
    if (!dir) {
        Debug::out(LOG_DEBUG, "Update::checkForUpdateListOnUsb -- /mnt/ dir not found, fail");
        return false;
    }
    std::string found;
    while (struct dirent* de = readdir(dir)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) {
            continue;
        }
        bool dirOrFile = de->d_type == DT_DIR || de->d_type == DT_REG;
        // Some file systems leave d_type unknown, so the type is then read with lstat. It does not
        // follow links, so symbolic links are skipped here just as DT_LNK entries are above.
        if (de->d_type == DT_UNKNOWN) {
            struct stat st;
            std::string entry = usbRoot + de->d_name;
            dirOrFile = lstat(entry.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
        }
        if (!dirOrFile) {
            continue;
        }
        std::string candidate = usbRoot + de->d_name + "/" + getUsbArchiveName();
        if (Utils::fileExists(candidate)) {
            found = candidate;
            break;
        }
    }
    closedir(dir);

    if (found.empty()) {
        Debug::out(LOG_DEBUG, "Update::checkForUpdateListOnUsb -- update not found on usb");
        return false;
    }
    Debug::out(LOG_DEBUG, "Update::checkForUpdateListOnUsb -- update found: %s", found.c_str());
    updateFilePath = found;
    writeSimpleTextFile(UpdateFiles::kUpdateFromUsb, found.c_str());
    return true;
}

const char* Update::getUsbArchiveName()
{
    return flavour::usbUpdateArchiveName;
}

// A null text makes an empty file, used as a marker. True means that every byte was written and
// the close succeeded.
bool Update::writeSimpleTextFile(const char* path, const char* text)
{
    std::string hostPath = PathRoot::apply(path);
    FILE* f = fopen(hostPath.c_str(), "wte");
    if (!f) {
        Debug::out(LOG_ERROR, "Update::writeSimpleTextFile failed to create file: %s", path);
        return false;
    }
    bool good = true;
    if (text) {
        size_t len = strlen(text);
        good = fwrite(text, 1, len, f) == len;
    }
    // Buffered bytes may reach the disk only in fclose, so a full disk can show up here after
    // fwrite has reported success.
    if (fclose(f) != 0) {
        good = false;
    }
    if (!good) {
        // A half-written control file would hand the scripts a broken request.
        Debug::out(LOG_ERROR, "Update::writeSimpleTextFile failed to write file: %s", path);
        unlink(hostPath.c_str());
    }
    return good;
}

void Update::deleteSimpleTextFile(const char* path)
{
    unlink(PathRoot::apply(path).c_str());
}

void Update::createNewScripts()
{
    // exchange sets the flag and returns its old value in one step, so of two threads arriving
    // together only one goes on. The flag is set before the script runs, so a failed copy is not
    // tried again.
    if (newScriptsTried.exchange(true)) {
        Debug::out(LOG_DEBUG, "Update::createNewScripts() - won't try to update scripts, already tried that once during this app run");
        return;
    }
    printf("Will try to update scripts\n");
    Debug::out(LOG_DEBUG, "Update::createNewScripts() - will try to update scripts");
    std::string script = PathRoot::applyAsShellWord(UpdateFiles::kCopyScript);
    IHostSystem& sys = HostSystem::get();
    sys.shell("chmod 755 " + script);
    sys.shell(script + " ");
}

const char* Update::getXilinxTag()
{
    // Version 1 hardware has one tag whatever its interface; otherwise ACSI gives xlnx2a and every
    // other interface value xlnx2s.
    if (hwInfo.hwVersion == 1) {
        return "xilinx";
    }
    return hwInfo.hddIface == HDD_IFACE_ACSI ? "xlnx2a" : "xlnx2s";
}

void Update::createFloppyTestImage()
{
    std::string path = PathRoot::apply(UpdateFiles::kFloppyTestImage);
    FILE* f = fopen(path.c_str(), "wbe");
    if (!f) {
        Debug::out(LOG_ERROR, "Failed to create floppy test image!");
        printf("Failed to create floppy test image!\n");
        return;
    }
    std::vector<uint8_t> sector(kSectorSize);
    bool good = true;
    for (int track = 0; track < kTestTracks && good; track++) {
        for (int side = 0; side < kTestSides && good; side++) {
            for (int sec = 1; sec <= kTestSectors && good; sec++) {
                // Each sector is a repeating 0 to 255 ramp whose first three bytes are then
                // replaced by its place: track 5, side 1, sector 3 begins 05 01 03 03 04 and lies
                // at offset ((5 * 2 + 1) * 9 + 2) * 512 = 51712. The full image is 737280 bytes.
                for (int i = 0; i < kSectorSize; i++) {
                    sector[i] = (uint8_t)i;
                }
                sector[0] = (uint8_t)track;
                sector[1] = (uint8_t)side;
                sector[2] = (uint8_t)sec;
                good = fwrite(sector.data(), 1, sector.size(), f) == sector.size();
            }
        }
    }
    // fclose stands first so that it runs even when a write has failed; the other order would skip
    // it and leak the file.
    if (fclose(f) != 0 || !good) {
        Debug::out(LOG_ERROR, "Failed to create floppy test image!");
        printf("Failed to create floppy test image!\n");
        unlink(path.c_str());
    }
}

void Update::resetOnceFlag()
{
    newScriptsTried = false;
}
