/*
 * Finds the folder where downloaded floppy images are kept and maps image names to paths in it.
 * getStoragePath() asks the translated disk for a USB or shared drive, creates the folder when
 * needed and remembers the answer for a while. The other lookups build on it, so without a drive
 * they all report failure.
 */
#include "floppy/ImageStorage.h"

#include <cctype>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>

#include "core/Debug.h"
#include "core/Utils.h"
#include "drives/TranslatedDisk.h"

namespace {
const char* kStoreFolder = "floppy_images";
const mode_t kStoreMode = 0775;

bool endsWithZip(const std::string& name)
{
    if (name.size() < 3) {
        return false;
    }
    const char* e = name.c_str() + name.size() - 3;
    return tolower((unsigned char)e[0]) == 'z' && tolower((unsigned char)e[1]) == 'i' &&
           tolower((unsigned char)e[2]) == 'p';
}
}

// Refuses null, empty, "." and ".." names and names with a slash, so a joined path stays directly
// inside the store folder.
bool ImageStorage::isPlainFileName(const char* name)
{
    return name && name[0] != 0 && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

bool ImageStorage::getStoragePath(std::string& path)
{
    uint32_t now = Utils::getCurrentMs();
    // Failures are remembered too, so a newly attached drive may go unnoticed until kCacheMs has
    // passed.
    if (checked && now - lastCheck < kCacheMs) {
        path = cachedPath;
        return cachedAnswer;
    }
    checked = true;
    lastCheck = now;
    path.clear();
    cachedPath.clear();
    // Set to failure up front, so that each early return below leaves a valid negative answer in
    // the cache.
    cachedAnswer = false;

    TranslatedDisk* td = TranslatedDisk::getInstance();
    if (!td) {
        return false;
    }
    // The lock covers just the drive query; the folder work below runs without it.
    pthread_mutex_lock(TranslatedDisk::mutex());
    bool haveDrive = td->getPathToUsbDriveOrSharedDrive(path);
    pthread_mutex_unlock(TranslatedDisk::mutex());
    if (!haveDrive) {
        path.clear();
        return false;
    }
    Utils::mergeHostPaths(path, kStoreFolder);
    struct stat st;
    // mkpath runs just when stat fails, that is, when the folder cannot be found.
    if (stat(path.c_str(), &st) != 0 && Utils::mkpath(path.c_str(), kStoreMode) != 0) {
        path.clear();
        return false;
    }
    cachedPath = path;
    cachedAnswer = true;
    Debug::out(LOG_DEBUG, "ImageStorage::getStoragePath() -> %s", path.c_str());
    return true;
}

bool ImageStorage::doWeHaveStorate()
{
    std::string scratch;
    bool answer = getStoragePath(scratch);
    Debug::out(LOG_DEBUG, "ImageStorage::doWeHaveStorate() -> %d", answer ? 1 : 0);
    return answer;
}

// True means that a path could be built, not that the file exists; doWeHaveImage() adds that
// check.
bool ImageStorage::getImageLocalPath(const char* name, std::string& path)
{
    path.clear();
    if (!isPlainFileName(name)) {
        Debug::out(LOG_ERROR, "ImageStorage::getImageLocalPath() - fail, not a plain file name");
        return false;
    }
    std::string store;
    if (!getStoragePath(store)) {
        Debug::out(LOG_DEBUG, "ImageStorage::getImageLocalPath() - fail, no storage path");
        return false;
    }
    path = store;
    Utils::mergeHostPaths(path, name);

    if (endsWithZip(name)) {
        // The download thread replaces a downloaded archive by the image inside it.
        std::string other;
        // For GAME.ZIP, an existing GAME.msa wins over GAME.st; with neither present, the path of
        // the archive itself is returned.
        Utils::replaceExtension(path, "msa", other);
        if (Utils::fileExists(other)) {
            Debug::out(LOG_DEBUG, "ImageStorage::getImageLocalPath() - found MSA: %s -> %s", name, other.c_str());
            path = other;
            return true;
        }
        Utils::replaceExtension(path, "st", other);
        if (Utils::fileExists(other)) {
            Debug::out(LOG_DEBUG, "ImageStorage::getImageLocalPath() - found ST: %s -> %s", name, other.c_str());
            path = other;
            return true;
        }
    }
    Debug::out(LOG_DEBUG, "ImageStorage::getImageLocalPath() - %s -> %s", name, path.c_str());
    return true;
}

bool ImageStorage::doWeHaveImage(const char* name)
{
    std::string path;
    return getImageLocalPath(name, path) && Utils::fileExists(path);
}
