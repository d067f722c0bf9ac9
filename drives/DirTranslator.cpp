/*
 * Translates between the ST's short names and the host's long names, and builds the result table
 * of a directory search. Each host folder has its own FilenameShortener in the shorteners map,
 * filled by listing the folder on first use. Later listings happen only when a name is unknown and
 * the folder's modification time leaves room for a change. beforeEntryChange() and
 * afterEntryChange() go around a change made by the program itself, so that it doesn't force a new
 * listing. A search gathers directories and files in two tables and joins them at the end.
 */
#include "drives/DirTranslator.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "core/Debug.h"
#include "core/Utils.h"

namespace {

const long kMsdosSuperMagic = 0x4d44;
const long kExfatSuperMagic = 0x2011BAB0;

// Other covers links, sockets, devices and failed lookups; listings and wildcard searches leave
// these out.
enum class EntryKind { Other, Dir, File };

// The type of a listed entry; file systems that do not fill d_type are asked with lstat.
EntryKind entryKind(const std::string& folder, const struct dirent* de)
{
    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN) {
        struct stat st;
        std::string path = folder;
        Utils::mergeHostPaths(path, de->d_name);
        // lstat() does not follow links, so a link comes out as Other here just as it does through
        // d_type.
        if (lstat(path.c_str(), &st) != 0) {
            return EntryKind::Other;
        }
        if (S_ISDIR(st.st_mode)) return EntryKind::Dir;
        if (S_ISREG(st.st_mode)) return EntryKind::File;
        return EntryKind::Other;
    }
    if (type == DT_DIR) return EntryKind::Dir;
    if (type == DT_REG) return EntryKind::File;
    return EntryKind::Other;
}

struct timespec folderModificationTime(const std::string& folder)
{
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) {
        // A missing folder gets time zero, which counts as long past. It is not listed again until
        // it appears and has a real time.
        return timespec{0, 0};
    }
    return st.st_mtim;
}

bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// File times are coarse (2 s on FAT): a change within this many seconds of a
// folder's time may have left that time as it was.
const time_t kTimeTickSeconds = 2;

bool tickIsOver(const struct timespec& folderTime)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Strictly more than two seconds: for folder time 100 the tick is still open at 102 and over
    // at 103. A folder time in the future keeps it open.
    return now.tv_sec - folderTime.tv_sec > kTimeTickSeconds;
}

bool isDotOrDotDot(const char* name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

bool hasWildcard(const std::string& text)
{
    return text.find_first_of("*?") != std::string::npos;
}

bool endsWithZip(const char* name)
{
    size_t len = strlen(name);
    // The name needs something before the extension: "A.zip" counts, ".zip" alone does not.
    return len > 4 && strcasecmp(name + len - 4, ".ZIP") == 0;
}

void writeEntry(uint8_t* entry, uint8_t attributes, const struct stat& st, uint32_t size, const std::string& name)
{
    struct tm local;
    time_t mtime = st.st_mtime;
    localtime_r(&mtime, &local);
    entry[findentry::kAttributes] = attributes;
    Utils::storeWord(entry + findentry::kTime, Utils::fileTimeToAtariTime(&local));
    Utils::storeWord(entry + findentry::kDate, Utils::fileTimeToAtariDate(&local));
    Utils::storeDword(entry + findentry::kSize, size);
    memset(entry + findentry::kName, 0, findentry::kNameSize);
    // At most kNameSize - 1 bytes are copied, so the zero fill above always leaves a terminator.
    memcpy(entry + findentry::kName, name.c_str(), std::min(name.size(), (size_t)findentry::kNameSize - 1));
}

}   // namespace

DirTranslator::DirTranslator() {}

DirTranslator::~DirTranslator() {}

// Destroys the shorteners, so a pointer from getShortenerForPath() must not be used after this.
// Folders are listed afresh when next needed.
void DirTranslator::clear()
{
    shorteners.clear();
}

void DirTranslator::toUpperCase(std::string& text)
{
    for (char& ch : text) {
        // Only ASCII letters change; the bytes of UTF-8 characters stay as they are.
        if (ch >= 'a' && ch <= 'z') {
            ch = (char)(ch - 'a' + 'A');
        }
    }
}

// Makes "/mnt/a/" and "/mnt/a" share one map entry. Without it a folder could have two shorteners
// with differing names.
std::string DirTranslator::folderKey(const std::string& hostFolder)
{
    std::string key = hostFolder;
    if (!key.empty() && key.back() == '/') {
        key.pop_back();
    }
    return key;
}

FilenameShortener* DirTranslator::getShortenerForPath(const std::string& hostFolder)
{
    std::string key = folderKey(hostFolder);
    auto found = shorteners.find(key);
    if (found != shorteners.end()) {
        // Returned without a look at the folder's time; checking for changes is left to
        // refreshIfFolderChanged().
        return found->second.names.get();
    }
    Debug::out(LOG_DEBUG, "DirTranslator::getShortenerForPath - shortener for %s NOT found, creating", key.c_str());
    return createShortener(key);
}

// Expects a path that has been through folderKey(). The map entry owns the new shortener, and
// callers only borrow it.
FilenameShortener* DirTranslator::createShortener(const std::string& hostFolder)
{
    FilenameShortener* shortener = new FilenameShortener();
    Shortener& entry = shorteners[hostFolder];
    entry.names.reset(shortener);
    markListed(entry, hostFolder);
    addFolderEntries(hostFolder, shortener);
    return shortener;
}

// Notes the folder time that the known names belong to. settled means the tick was already over,
// so a later change must show as a different time. ownChange is reset here, so a caller that needs
// it sets it afterwards.
void DirTranslator::markListed(Shortener& entry, const std::string& hostFolder)
{
    entry.listedAt = folderModificationTime(hostFolder);
    entry.settled = tickIsOver(entry.listedAt);
    entry.ownChange = false;
}

// Returns true only if the folder was listed again, which tells the caller that a second lookup is
// worthwhile.
bool DirTranslator::refreshIfFolderChanged(const std::string& hostFolder)
{
    std::string key = folderKey(hostFolder);
    auto found = shorteners.find(key);
    if (found == shorteners.end()) {
        return false;
    }
    Shortener& entry = found->second;
    // An equal time is proof only once settled. For folder time 100 listed at 101, a call at 102
    // lists again; one at 103 lists and settles it, and then only a new time counts. After a
    // change of our own, the listing waits until the tick is over.
    if (sameTime(folderModificationTime(key), entry.listedAt) &&
        (entry.settled || (entry.ownChange && !tickIsOver(entry.listedAt)))) {
        return false;
    }
    markListed(entry, key);   // before listing: a name added meanwhile is seen next time
    // The names go into the existing shortener, so pointers to it stay valid.
    addFolderEntries(key, entry.names.get());
    return true;
}

// Call this before creating, renaming or deleting an entry, and pass the result to
// afterEntryChange().
DirTranslator::EntryChange DirTranslator::beforeEntryChange(const std::string& hostPath)
{
    EntryChange change;
    std::string path = folderKey(hostPath);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
        return change;
    }
    // "/mnt/a/new/" is split into folder "/mnt/a" and name "new".
    change.folder = path.substr(0, slash);
    change.name = path.substr(slash + 1);
    auto found = shorteners.find(change.folder);
    // Must be compared before the change: afterwards the folder has a new time anyway, and changes
    // by others could not be told apart.
    change.folderWasCurrent =
        found != shorteners.end() && sameTime(folderModificationTime(change.folder), found->second.listedAt);
    return change;
}

void DirTranslator::afterEntryChange(const EntryChange& change, bool entryExists)
{
    auto found = shorteners.find(change.folder);
    if (found == shorteners.end() || !change.folderWasCurrent) {
        return;   // others changed it too: it is listed again on the next unknown name
    }
    Shortener& entry = found->second;
    // Only a new name has to be learned; after a removal the old name simply stays in the
    // shortener.
    if (entryExists) {
        std::string shortName;
        entry.names->longToShortFileName(change.name, shortName);
    }
    // Accepts the new folder time as if the folder had been listed, which holds because the names
    // were current before.
    markListed(entry, change.folder);
    // Has to follow markListed(), which resets it.
    entry.ownChange = true;
}

void DirTranslator::addFolderEntries(const std::string& hostFolder, FilenameShortener* shortener)
{
    listings++;
    DIR* dir = opendir(hostFolder.c_str());
    if (!dir) {
        return;   // names are added as they are met
    }
    std::string shortName;
    while (struct dirent* de = readdir(dir)) {
        if (isDotOrDotDot(de->d_name)) {
            continue;
        }
        if (entryKind(hostFolder, de) == EntryKind::Other) {
            Debug::out(LOG_DEBUG, "TranslatedDisk::createShortener -- skipped %s because the type %d is not supported!",
                       de->d_name, de->d_type);
            continue;
        }
        // Called for its side effect of registering the name; the short name itself is not used
        // here.
        shortener->longToShortFileName(de->d_name, shortName);
    }
    closedir(dir);
}

// On failure shortName is left empty, so no partial name reaches the caller.
bool DirTranslator::longToShortName(const std::string& hostFolder, const std::string& longName,
                                    std::string& shortName)
{
    shortName.clear();
    FilenameShortener* shortener = getShortenerForPath(hostFolder);
    if (!shortener->longToShortFileName(longName, shortName)) {
        shortName.clear();
        return false;
    }
    return true;
}

// Translates from the root downwards, since each component can be looked up only in the host
// folder that the previous ones led to. The result is relative to hostRoot and has no leading
// slash.
void DirTranslator::shortToLongPath(const std::string& hostRoot, const std::string& atariPath,
                                    std::string& longPath)
{
    std::string components[kMaxPathComponents];
    int count = 0;
    std::string current;
    for (size_t i = 0; i <= atariPath.size() && count < kMaxPathComponents; i++) {
        // A separator is imagined after the last character, so the final component is stored by
        // the same branch: "A\B" gives "A" and "B".
        char ch = i < atariPath.size() ? atariPath[i] : '/';
        if (ch == '/' || ch == '\\') {
            components[count++] = current;
            current.clear();
        } else {
            current += ch;
        }
    }

    longPath.clear();
    std::string hostFolder = hostRoot;
    std::string longName;
    for (int i = 0; i < count; i++) {
        std::string& comp = components[i];
        // Leading, trailing and doubled separators produce empty components, which are dropped
        // here.
        if (comp.empty()) {
            continue;
        }
        FilenameShortener* shortener = getShortenerForPath(hostFolder);
        bool found = shortener->shortToLongFileName(comp, longName);
        // Components with wildcards are search patterns and pass through unchanged.
        if (!found && !hasWildcard(comp)) {
            // Not a known name: either the ST's own name, or one that appeared
            // after the folder was listed (also a lower-case spelling of it).
            std::string asGiven = hostFolder;
            Utils::mergeHostPaths(asGiven, comp);
            struct stat st;
            // The folder is listed again only if the name doesn't exist as given, so existing host
            // names cost one lstat() and no listing.
            if (lstat(asGiven.c_str(), &st) != 0 && refreshIfFolderChanged(hostFolder)) {
                found = shortener->shortToLongFileName(comp, longName);
            }
        }
        if (found) {
            comp = longName;
        } else {
            Debug::out(LOG_DEBUG, "DirTranslator::shortToLongPath - shortToLongFileName() failed for short name: %s path=%s",
                       comp.c_str(), atariPath.c_str());
        }
        // An unknown component is used as given, which lets the path of a file still to be created
        // come through.
        Utils::mergeHostPaths(hostFolder, comp);
        if (!longPath.empty()) {
            longPath += '/';
        }
        longPath += comp;
    }
}

// Returns 0 for a match and -1 otherwise, in the manner of strcmp(). Base and extension are
// matched separately, so the "*" extension of "*.*" also accepts an empty one.
int DirTranslator::compareSearchStringAndFilename(const std::string& pattern, const std::string& name)
{
    std::string patBase, patExt, nameBase, nameExt;
    FilenameShortener::splitFilenameFromExt(pattern, patBase, patExt);
    FilenameShortener::splitFilenameFromExt(name, nameBase, nameExt);
    if (fnmatch(patBase.c_str(), nameBase.c_str(), FNM_PATHNAME) != 0) {
        return -1;
    }
    if (fnmatch(patExt.c_str(), nameExt.c_str(), FNM_PATHNAME) != 0) {
        return -1;
    }
    return 0;
}

// Returns false only if the folder can't be opened; a search that finds nothing returns true with
// a count of 0.
bool DirTranslator::buildGemdosFindstorageData(FindStorage& result, const std::string& hostSearchPath,
                                               uint8_t findAttributes, bool isRootDir, bool useZipDirs)
{
    // The two tables are created at the first search and reused by later ones, hence the clearing
    // below.
    if (!dirsTable) {
        dirsTable.reset(new FindStorage());
        filesTable.reset(new FindStorage());
    }
    FindStorage& dirs = *dirsTable;
    FindStorage& files = *filesTable;
    dirs.clear();
    files.clear();
    std::string folder, pattern;
    Utils::splitFilenameFromPath(hostSearchPath, folder, pattern);

    struct statfs fs;
    // Determined once per search; appendFoundToFindStorage() uses it to decide whether to ask for
    // FAT attributes.
    folderIsFat = statfs(folder.empty() ? "." : folder.c_str(), &fs) == 0 && (fs.f_type == kMsdosSuperMagic || fs.f_type == kExfatSuperMagic);

    if (!hasWildcard(pattern)) {
        Debug::out(LOG_DEBUG, "DirTranslator::buildGemdosFindstorageData - no wildcard in %s, checking %s",
                   pattern.c_str(), hostSearchPath.c_str());
        struct stat st;
        if (stat(hostSearchPath.c_str(), &st) == 0) {
            // The name is already known to exist, so "*.*" stands in for the pattern, and the
            // entry is stored under its short name.
            appendFoundToFindStorage(folder, "*.*", result, pattern, S_ISDIR(st.st_mode));
        }
    } else {
        // fnmatch() is case sensitive, so a lower-case pattern would miss upper-case short names.
        toUpperCase(pattern);
        DIR* dir = opendir(folder.c_str());
        if (!dir) {
            Debug::out(LOG_DEBUG, "DirTranslator::buildGemdosFindstorageData - opendir(\"%s\") FAILED", folder.c_str());
            return false;
        }
        result.clear();
        // The append methods raise result.count for both tables together, so the joined list can't
        // exceed maxCount.
        while (result.count < result.maxCount) {
            struct dirent* de = readdir(dir);
            if (!de) {
                break;
            }
            EntryKind kind = entryKind(folder, de);
            if (kind == EntryKind::Other) {
                Debug::out(LOG_DEBUG, "TranslatedDisk::onFsfirst -- skipped %s because the type %d is not supported!",
                           de->d_name, de->d_type);
                continue;
            }
            if (isDotOrDotDot(de->d_name)) {
                // The root has no parent to show, and elsewhere the dot entries appear only if
                // directories were asked for.
                if (!isRootDir && (findAttributes & FA_DIR)) {
                    appendFoundToFindStorage_dirUpDirCurr(folder, pattern, result, de->d_name);
                }
                continue;
            }
            bool isDir = kind == EntryKind::Dir;
            if (!isDir && useZipDirs && endsWithZip(de->d_name)) {
                struct stat st;
                std::string path = folder + de->d_name;
                // A larger archive, or one that can't be examined, stays an ordinary file.
                if (stat(path.c_str(), &st) == 0 && st.st_size <= (off_t)kMaxZipDirSize) {
                    isDir = true;
                }
            }
            // Tested after the ZIP check, so archives shown as directories are filtered in the
            // same way.
            if (isDir && !(findAttributes & FA_DIR)) {
                continue;
            }
            appendFoundToFindStorage(folder, pattern, result, de->d_name, isDir);
        }
        closedir(dir);
    }

    // Directories come first: with 2 directories and 3 files, the files start at entry 2 and the
    // count becomes 5.
    memcpy(result.entry(0), dirs.buffer, (size_t)dirs.count * findentry::kSizeOf);
    memcpy(result.entry(dirs.count), files.buffer, (size_t)files.count * findentry::kSizeOf);
    result.count = (uint16_t)(dirs.count + files.count);
    return true;
}

void DirTranslator::appendFoundToFindStorage(const std::string& folder, const std::string& pattern,
                                             FindStorage& result, const std::string& name, bool isDir)
{
    FindStorage& table = isDir ? *dirsTable : *filesTable;
    uint8_t attributes = isDir ? FA_DIR : 0;
    if (!name.empty() && name[0] == '.') {
        attributes |= FA_HIDDEN;
    }

    std::string shortName;
    // A name that gets no short form is left out, as the ST could not address it.
    if (!longToShortName(folder, name, shortName)) {
        return;
    }
    std::string hostPath = folder;
    Utils::mergeHostPaths(hostPath, name);
    // The pattern is held against the short name, because that is the name the ST sees.
    if (compareSearchStringAndFilename(pattern, shortName) != 0) {
        // A normal outcome of every search with a pattern, not an error.
        Debug::out(LOG_DEBUG, "TranslatedDisk::appendFoundToFindStorage -- %s - %s does not match pattern %s",
                   hostPath.c_str(), shortName.c_str(), pattern.c_str());
        return;
    }
    struct stat st;
    if (stat(hostPath.c_str(), &st) != 0) {
        Debug::out(LOG_ERROR, "TranslatedDisk::appendFoundToFindStorage -- stat(%s) failed, errno %d",
                   hostPath.c_str(), errno);
        return;
    }

    if (folderIsFat) {
        // The attribute ioctl needs an open descriptor. If opening fails, the entry is still
        // listed, just without the FAT attributes.
        int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            Debug::out(LOG_ERROR, "TranslatedDisk::appendFoundToFindStorage -- open(%s) failed, errno %d",
                       hostPath.c_str(), errno);
        } else {
            uint32_t fatAttributes = 0;
            if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &fatAttributes) == 0) {
                // Only these three bits are taken over; the directory bit was settled by isDir.
                attributes |= (uint8_t)(fatAttributes & (FA_READONLY | FA_HIDDEN | FA_SYSTEM));
            }
            close(fd);
        }
    }

    // Larger files are reported as 2147483647 bytes, so the size stays positive if read as a
    // signed 32-bit value.
    uint32_t size = st.st_size > 0x7FFFFFFF ? 0x7FFFFFFFu : (uint32_t)st.st_size;
    writeEntry(table.entry(table.count), attributes, st, size, shortName);
    table.count++;
    result.count++;
}

// Adds "." or ".." under its own name, without asking the shortener, and with size 0. The pattern
// still has to match.
void DirTranslator::appendFoundToFindStorage_dirUpDirCurr(const std::string& folder, const std::string& pattern,
                                                          FindStorage& result, const std::string& name)
{
    std::string path = folder;
    Utils::mergeHostPaths(path, name);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        Debug::out(LOG_ERROR, "TranslatedDisk::appendFoundToFindStorage -- stat() failed, errno %d", errno);
        return;
    }
    if (compareSearchStringAndFilename(pattern, name) != 0) {
        return;
    }
    FindStorage& dirs = *dirsTable;
    writeEntry(dirs.entry(dirs.count), FA_DIR, st, 0, name);
    dirs.count++;
    result.count++;
}
