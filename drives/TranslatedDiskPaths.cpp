// Path translation of the translated drive: an ST path (drive letter,
// backslashes, 8.3 names) to the host path below its drive's root, and the path
// preamble of every handler that takes a path from the ST.
#include "drives/TranslatedDisk.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "core/AcsiDataTrans.h"
#include "core/Debug.h"
#include "core/Utils.h"

namespace {
// Upper bound for the scans of ST-supplied C strings below, so a text without a terminating zero
// cannot run them on without end.
const int kMaxCleanedChars = 2048;
}   // namespace

// Rewrites the path in place by splitting it at '/', blanking the parts that cancel out and
// joining the rest. "/A/./B/../C" splits into A, ".", B, ".." and C, and comes back as "/A/C". A
// non-empty result starts with '/' and has no trailing or doubled slash; a path that cancels out
// completely comes back empty.
void removeDoubleDots(std::string& path)
{
    const int kMaxParts = DirTranslator::kMaxPathComponents;
    std::string parts[kMaxParts + 1];
    int count = 0;
    size_t start = 0;
    // A leading '/' does not use up one of the components.
    if (!path.empty() && path[0] == '/') {
        start = 1;
    }
    while (true) {
        size_t slash = path.find('/', start);
        // Tested before the store, so a path of exactly kMaxParts parts is kept whole and only a
        // further part ends the loop.
        if (count == kMaxParts) {
            Debug::out(LOG_ERROR, "removeDoubleDots - path has more than %d parts, rest dropped: %s", kMaxParts,
                       path.c_str());
            break;
        }
        parts[count++] = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }

    for (int i = 0; i < count; i++) {
        if (parts[i] == ".") {
            parts[i].clear();
        } else if (parts[i] == "..") {
            parts[i].clear();
            // Blanked parts are skipped on the way back, so each ".." takes the nearest part still
            // standing: in "A/B/../.." the second one finds B empty and removes A. With nothing
            // left to remove, ".." simply vanishes, so the path cannot climb above its start.
            for (int j = i - 1; j >= 0; j--) {
                if (!parts[j].empty()) {
                    parts[j].clear();
                    break;
                }
            }
        }
    }

    std::string result;
    for (int i = 0; i < count; i++) {
        if (!parts[i].empty()) {
            result += '/';
            result += parts[i];
        }
    }
    path = result;
}

void TranslatedDisk::pathSeparatorAtariToHost(std::string& path)
{
    for (char& ch : path) {
        if (ch == '\\') ch = '/';
    }
}

void TranslatedDisk::pathSeparatorHostToAtari(std::string& path)
{
    for (char& ch : path) {
        if (ch == '/') ch = '\\';
    }
}

bool TranslatedDisk::startsWith(const std::string& text, const std::string& prefix)
{
    // A text shorter than the prefix compares unequal and gives false; an empty prefix matches
    // everything.
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool TranslatedDisk::containsWildcards(const char* text)
{
    for (int i = 0; i < kMaxCleanedChars && text[i]; i++) {
        if (text[i] == '*' || text[i] == '?') {
            return true;
        }
    }
    return false;
}

// Cleans the name in the caller's buffer, one byte for one byte, so its length does not change.
// Path characters such as '\\', ':' and '.' and the wildcards '*' and '?' lie in the accepted
// ranges and pass, so whole paths can be given, not just single names.
void TranslatedDisk::replaceNonAllowedCharacters(char* name) const
{
    static const char* allowed = "!#$%&'()~^@-_{}";
    for (int i = 0; i < kMaxCleanedChars && name[i]; i++) {
        // Unsigned, because the value indexes the translation table and bytes from 0x80 up would
        // be negative as a signed char.
        unsigned char c = (unsigned char)name[i];
        if ((c >= 0x21 && c <= 0x3A) || c == '?' || (c >= 0x40 && c <= 0x7A) || strchr(allowed, c)) {
            continue;
        }
        // A zero in the table means there is no replacement. Storing it would cut the name short,
        // so '_' is used instead.
        name[i] = asciiTranslationTable[c] ? (char)asciiTranslationTable[c] : '_';
    }
}

bool TranslatedDisk::hostPathExists(const std::string& hostPath)
{
    // stat() follows symbolic links, so a link whose target is missing counts as not existing.
    struct stat st;
    bool exists = stat(hostPath.c_str(), &st) == 0;
    Debug::out(LOG_DEBUG,
               exists ? "TranslatedDisk::hostPathExists( %s ) == TRUE (file / dir exists)"
                      : "TranslatedDisk::hostPathExists( %s ) == FALSE (file / dir does not exist)",
               hostPath.c_str());
    return exists;
}

bool TranslatedDisk::isRootDir(std::string& hostPath) const
{
    // The slash is removed from the caller's string too, since hostPath is a non-const reference.
    // The comparison below is an exact text match with no resolving of links.
    if (!hostPath.empty() && hostPath.back() == '/') {
        hostPath.pop_back();
    }
    for (int i = 2; i < kDriveCount; i++) {
        if (drives[i].enabled && drives[i].hostRootPath == hostPath) {
            Debug::out(LOG_DEBUG, "TranslatedDisk::isRootDir - hostPath: %s -- yes, it's a root dir", hostPath.c_str());
            return true;
        }
    }
    Debug::out(LOG_DEBUG, "TranslatedDisk::isRootDir - hostPath: %s -- no, it's NOT a root dir", hostPath.c_str());
    return false;
}

// Returns the index into drives, not a path: 'C' and 'c' both give 2, 'P' gives 15. Letters
// outside A to P, the floppy letters A and B and disabled drives give -1, so a result of 0 or more
// is an enabled drive.
int TranslatedDisk::createHostPath(char letter) const
{
    bool upper = letter >= 'A' && letter <= 'P';
    bool lower = letter >= 'a' && letter <= 'p';
    if (!upper && !lower) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::createHostPath - invalid drive letter");
        return -1;
    }
    int index = (upper ? letter - 'A' : letter - 'a');
    if (index < 2) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::createHostPath - drive A & B not handled");
        return -1;
    }
    if (!drives[index].enabled) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::createHostPath - drive not enabled");
        return -1;
    }
    return index;
}

// Splits off the drive and yields a path from that drive's root with '/' separators:
// "C:\\AUTO\\X.PRG" gives index 2 and "/AUTO/X.PRG". The separators in atariPath itself are
// changed as well, so a caller that needs the original must pass a copy. No host file is looked at
// here.
bool TranslatedDisk::createFullAtariPath(std::string& atariPath, std::string& fullAtariPath, int& driveIndex)
{
    driveIndex = -1;
    pathSeparatorAtariToHost(atariPath);
    if (atariPath.size() >= 2 && atariPath[1] == ':') {
        driveIndex = createHostPath(atariPath[0]);
        if (driveIndex < 0) {
            Debug::out(LOG_DEBUG, "TranslatedDisk::createFullAtariPath - invalid drive letter '%c' -- %s", atariPath[0],
                       atariPath.c_str());
            return false;
        }
        fullAtariPath = atariPath.substr(2);
        removeDoubleDots(fullAtariPath);
        Debug::out(LOG_DEBUG, "TranslatedDisk::createFullAtariPath - path with drive letter: %s -> %s",
                   atariPath.c_str(), fullAtariPath.c_str());
        return true;
    }

    // Set before the enabled test, so driveIndex can be 0 or more although the method fails;
    // callers must go by the return value.
    driveIndex = currentDriveIndex;
    if (!drives[currentDriveIndex].enabled) {
        Debug::out(LOG_DEBUG,
                   "TranslatedDisk::createFullAtariPath - the current drive %d is not enabled (not translated drive)",
                   currentDriveIndex);
        return false;
    }
    if (!atariPath.empty() && atariPath[0] == '/') {
        // Dropping the leading '/' loses nothing, as removeDoubleDots puts one in front of every
        // part.
        fullAtariPath = atariPath.substr(1);
    } else {
        fullAtariPath = drives[currentDriveIndex].currentAtariPath;
        Utils::mergeHostPaths(fullAtariPath, atariPath);
    }
    removeDoubleDots(fullAtariPath);
    Debug::out(LOG_DEBUG, "TranslatedDisk::createFullAtariPath - path on current drive: %s -> %s", atariPath.c_str(),
               fullAtariPath.c_str());
    return true;
}

// Turns the path inside the drive into a host path: clean up, expand the short names, check
// against the root, then swap in a ZIP folder if that is enabled. hostPath stays empty unless the
// method succeeds, and lastPathEscaped tells a path leading out of the drive from one that is not
// handled.
bool TranslatedDisk::createFullHostPath(const std::string& fullAtariPath, int driveIndex, std::string& hostPath,
                                        bool& waitingForMount, int& zipDirNestingLevel)
{
    waitingForMount = false;
    zipDirNestingLevel = 0;
    hostPath.clear();
    lastPathEscaped = false;
    if (driveIndex < 0 || driveIndex >= kDriveCount || !drives[driveIndex].enabled) {
        return false;
    }
    TranslatedDrive& d = drives[driveIndex];
    std::string atariPath = fullAtariPath;
    pathSeparatorAtariToHost(atariPath);
    // Must come before the name translation, so that the host path is built from real names and
    // not from ".." steps.
    removeDoubleDots(atariPath);

    std::string partialLongHostPath;
    d.dirTranslator.shortToLongPath(d.hostRootPath, atariPath, partialLongHostPath);
    Debug::out(LOG_DEBUG,
               "TranslatedDisk::createFullHostPath - dirTranslator.shortToLongPath -- root: %s, inFullAtariPath: %s -> "
               "partialLongHostPath: %s",
               d.hostRootPath.c_str(), atariPath.c_str(), partialLongHostPath.c_str());
    std::string result = d.hostRootPath;
    Utils::mergeHostPaths(result, partialLongHostPath);

    // Tested after the names are translated, as only the host names show which links the path goes
    // through, and before the ZIP step, which therefore starts from a path that passed.
    if (!pathStaysInsideRoot(d.hostRootPath, result)) {
        Debug::out(LOG_ERROR, "TranslatedDisk::createFullHostPath - %s leads outside of the drive root %s, refused",
                   result.c_str(), d.hostRootPath.c_str());
        lastPathEscaped = true;
        return false;
    }
    if (useZipDir) {
        replaceHostPathWithZipDirPath(driveIndex, result, waitingForMount, zipDirNestingLevel);
        Debug::out(LOG_DEBUG,
                   "TranslatedDisk::createFullHostPath - replaceHostPathWithZipDirPath -- new outFullHostPath: %s , "
                   "waitingForMount: %d, zipDirNestingLevel: %d",
                   result.c_str(), waitingForMount, zipDirNestingLevel);
        // The flag was cleared at the top, so if it is set here the ZIP replacement raised it.
        if (lastPathEscaped) {
            return false;
        }
    }
    hostPath = result;
    return true;
}

// A symbolic link inside a drive may point anywhere on the host: resolve the
// deepest existing part of the path and require it to lie below the root.
bool TranslatedDisk::pathStaysInsideRoot(const std::string& hostRoot, const std::string& hostPath) const
{
    char resolved[PATH_MAX];
    char resolvedRoot[PATH_MAX];
    std::string p = hostPath;
    while (!p.empty() && p.back() == '/' && p.size() > 1) {
        p.pop_back();
    }
    // Shortens the path by one component until something resolves, which lets files not yet
    // created through. With root "/mnt/c" and no folder NEW, "/mnt/c/NEW/A.TXT" is cut to
    // "/mnt/c/NEW", then to "/mnt/c"; that is no longer than the root, so the loop ends and the
    // answer is true.
    while (p.size() > hostRoot.size()) {
        if (realpath(p.c_str(), resolved)) {
            if (!realpath(hostRoot.c_str(), resolvedRoot)) {
                return false;
            }
            std::string r = resolved;
            std::string root = resolvedRoot;
            // The '/' test below would fail for this root: in "/tmp" the character at index 1 is
            // 't'.
            if (root == "/") {
                return true;
            }
            // The character after the root must be '/', otherwise "/mnt/cd/X" would pass as lying
            // below "/mnt/c".
            return r == root || (r.size() > root.size() && r.compare(0, root.size(), root) == 0 && r[root.size()] == '/');
        }
        // Only a missing component justifies trying the parent. Other errors, such as denied
        // access or a loop of links, leave the target unknown, so the path is refused. errno has
        // to be read before lstat() can change it.
        if (errno != ENOENT && errno != ENOTDIR) {
            return false;
        }
        struct stat st;
        if (lstat(p.c_str(), &st) == 0) {
            return false;   // exists, but does not resolve: a dangling link
        }
        size_t slash = p.rfind('/');
        if (slash == std::string::npos) {
            break;
        }
        p.resize(slash);
    }
    return true;
}

bool TranslatedDisk::createFullAtariPathAndFullHostPath(const std::string& atariPath, std::string& fullAtariPath,
                                                        int& driveIndex, std::string& hostPath, bool& waitingForMount,
                                                        int& zipDirNestingLevel)
{
    fullAtariPath.clear();
    hostPath.clear();
    driveIndex = -1;
    waitingForMount = false;
    zipDirNestingLevel = 0;
    // Cleared here too, because a failure in createFullAtariPath returns before createFullHostPath
    // clears it, and translateFromSt would then report an earlier call's escape as EACCDN.
    lastPathEscaped = false;
    std::string copy = atariPath;
    if (!createFullAtariPath(copy, fullAtariPath, driveIndex)) {
        return false;
    }
    return createFullHostPath(fullAtariPath, driveIndex, hostPath, waitingForMount, zipDirNestingLevel);
}

// The path preamble of every handler that takes a path from the ST.
uint8_t TranslatedDisk::translateFromSt(char* atariPath, std::string& fullAtariPath, int& driveIndex,
                                        std::string& hostPath, int& zipDirNestingLevel)
{
    // Changes the caller's buffer, so later log lines show the cleaned path.
    replaceNonAllowedCharacters(atariPath);
    bool waitingForMount = false;
    if (!createFullAtariPathAndFullHostPath(atariPath, fullAtariPath, driveIndex, hostPath, waitingForMount,
                                            zipDirNestingLevel)) {
        return lastPathEscaped ? EACCDN : TRAN_STATUS_NOT_HANDLED;
    }
    // While a mount is pending the output arguments are already filled in; onPexec_createImage
    // uses the drive index in that case.
    return waitingForMount ? TRAN_STATUS_WAIT_FOR_MOUNT : E_OK;
}

// Receives the 512-byte parameter block into dataBuffer, zero-terminated.
bool TranslatedDisk::receiveParamBlock(const char* failLog)
{
    if (!dataTrans->recvData(dataBuffer, kParamBlockSize)) {
        Debug::out(LOG_DEBUG, "%s", failLog);
        dataTrans->setStatus(EINTRN);
        return false;
    }
    // dataBuffer needs at least one byte more than the block. The zero lets handlers treat a path
    // inside the block as a C string even if the ST sent no terminator.
    dataBuffer[kParamBlockSize] = 0;
    return true;
}

// Translates the path; answers the ST itself and returns false when the
// handler must not go on (not ours, waiting for a ZIP folder, read-only).
bool TranslatedDisk::translateOrAnswer(char* atariPath, StPath& path, const PreambleLogs& logs)
{
    uint8_t res = translateFromSt(atariPath, path.fullAtariPath, path.driveIndex, path.hostPath,
                                  path.zipDirNestingLevel);
    if (res == TRAN_STATUS_NOT_HANDLED && logs.notHandled) {
        Debug::out(LOG_DEBUG, logs.notHandled, atariPath);
    }
    if (res == TRAN_STATUS_WAIT_FOR_MOUNT && logs.waitForMount) {
        Debug::out(LOG_DEBUG, "%s", logs.waitForMount);
    }
    if (res != E_OK) {
        dataTrans->setStatus(res);
        return false;
    }
    // logs.readOnly is more than a log text: when it is null the write check is skipped, so a
    // handler that modifies the drive has to supply it. Paths inside a ZIP folder count as
    // read-only whatever the drive's own setting.
    if (logs.readOnly && (isDriveIndexReadOnly(path.driveIndex) || path.zipDirNestingLevel > 0)) {
        Debug::out(LOG_DEBUG, logs.readOnly, atariPath);
        dataTrans->setStatus(EACCDN);
        return false;
    }
    return true;
}
