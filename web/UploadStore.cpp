/*
 * Takes uploaded files into a private folder so that a file shows up under its final name only
 * once it is complete. The form parser calls onFieldFound at each field and onFieldGet for each
 * piece of data, and both work on one Reception that lives for a single request. Finished files
 * wait under temporary names until receive has seen the whole request, then the single good one is
 * renamed or all are deleted. File operations go through the folder's descriptor, so they stay in
 * the folder that was checked.
 */
#include "web/UploadStore.h"

#include <cerrno>
#include <civetweb.h>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/Debug.h"

namespace UploadStore {

namespace {
const mode_t kFolderMode = 0700;
const mode_t kFileMode = 0600;
const size_t kMaxNameLength = 255;
const int kTempNameTries = 16;

// The folder, when it is a real folder of this user; -1 otherwise.
int openOwnFolder(const std::string& dir)
{
    if (mkdir(dir.c_str(), kFolderMode) != 0 && errno != EEXIST) {
        Debug::out(LOG_ERROR, "UploadStore - cannot make %s: %s", dir.c_str(), strerror(errno));
        return -1;
    }
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and
    // O_DIRECTORY when it is not a folder.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        Debug::out(LOG_ERROR, "UploadStore - %s is no folder of its own: %s", dir.c_str(), strerror(errno));
        return -1;
    }
    struct stat st;
    // The checks use the open descriptor, so they hold for the very folder used later, even if the
    // path is changed meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        Debug::out(LOG_ERROR, "UploadStore - %s belongs to someone else, uploads refused", dir.c_str());
        close(fd);
        return -1;
    }
    // An existing folder may be too open: one with mode 0755 is set to 0700 here.
    if ((st.st_mode & 07777) != kFolderMode && fchmod(fd, kFolderMode) != 0) {
        Debug::out(LOG_ERROR, "UploadStore - cannot close %s to others: %s", dir.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

struct Staged {
    std::string temp;
    std::string name;
};

// State of one request. At most one file is open at a time; fd is -1 between files.
struct Reception {
    mg_connection* conn = nullptr;
    int dirFd = -1;
    long long maxBytes = 0;
    int files = 0;
    bool tooLarge = false;
    bool failed = false;
    int fd = -1;                 // the file being received
    long long size = 0;
    Staged current;
    std::vector<Staged> staged;  // complete files, still under their temporary names

    void discard(const std::string& temp) { unlinkat(dirFd, temp.c_str(), 0); }
    // Closes the open file and stages or deletes it; does nothing when none is open. A failed
    // close counts as a bad file, since write errors can surface that late. Callers set failed or
    // tooLarge first, otherwise a partial file would be staged.
    void finishCurrent()
    {
        if (fd < 0) {
            return;
        }
        bool ok = close(fd) == 0;
        fd = -1;
        if (ok && !failed && !tooLarge) {
            staged.push_back(current);
        } else {
            discard(current.temp);
        }
    }
    void discardAll()
    {
        finishCurrent();
        for (const Staged& s : staged) {
            discard(s.temp);
        }
        staged.clear();
    }
};

int openTemp(int dirFd, std::string& name)
{
    std::random_device random;
    for (int i = 0; i < kTempNameTries; i++) {
        char suffix[16];
        snprintf(suffix, sizeof(suffix), "%08x", (unsigned)random());
        name = std::string(kTempPrefix) + suffix;
        // O_EXCL refuses a name that already exists, link or file. Only that case is worth another
        // random name; other errors return at once with errno kept for the caller's log.
        int fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

int onFieldFound(const char* key, const char* fileName, char* path, size_t pathLen, void* userData)
{
    (void)key;
    (void)path;
    (void)pathLen;
    Reception* r = static_cast<Reception*>(userData);
    // A new field means that the previous file is complete.
    r->finishCurrent();
    if (!fileName || !fileName[0]) {
        return MG_FORM_FIELD_STORAGE_SKIP;   // a plain form field
    }
    // Counted before the name is checked, so a refused file beside a good one makes 2 and neither
    // is kept.
    r->files++;
    std::string name = plainBaseName(fileName);
    if (name.empty()) {
        Debug::out(LOG_ERROR, "UploadStore - refused file name: %s", fileName);
        return MG_FORM_FIELD_STORAGE_SKIP;
    }
    std::string temp;
    r->fd = openTemp(r->dirFd, temp);
    if (r->fd < 0) {
        Debug::out(LOG_ERROR, "UploadStore - no temporary file: %s", strerror(errno));
        r->failed = true;
        return MG_FORM_FIELD_STORAGE_ABORT;
    }
    r->current = {temp, name};
    r->size = 0;
    return MG_FORM_FIELD_STORAGE_GET;
}

int onFieldGet(const char* key, const char* value, size_t length, void* userData)
{
    (void)key;
    Reception* r = static_cast<Reception*>(userData);
    if (r->fd < 0) {
        return MG_FORM_FIELD_HANDLE_GET;
    }
    // Checked before writing: with a limit of 1000, pieces of 600 and 500 bytes reach 1100 and the
    // second is never written.
    r->size += (long long)length;
    if (r->size > r->maxBytes) {
        r->tooLarge = true;
        r->finishCurrent();
        return MG_FORM_FIELD_HANDLE_ABORT;
    }
    // write may take only part of the data, so the loop goes on with the rest.
    while (length > 0) {
        ssize_t n = write(r->fd, value, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            Debug::out(LOG_ERROR, "UploadStore - write failed: %s", strerror(errno));
            r->failed = true;
            r->finishCurrent();
            return MG_FORM_FIELD_HANDLE_ABORT;
        }
        value += n;
        length -= (size_t)n;
    }
    return MG_FORM_FIELD_HANDLE_GET;
}

}   // namespace

std::string plainBaseName(const char* clientName)
{
    std::string name = clientName ? clientName : "";
    // Both separators count, whatever system the client runs: "C:\disks\a.st" gives "a.st", and
    // "disks/" gives an empty name.
    size_t cut = name.find_last_of("/\\");
    if (cut != std::string::npos) {
        name = name.substr(cut + 1);
    }
    if (name == "." || name == ".." || name.size() > kMaxNameLength) {
        return "";
    }
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            return "";
        }
    }
    return name;
}

bool prepareFolder(const std::string& dir)
{
    int fd = openOwnFolder(dir);
    if (fd < 0) {
        return false;
    }
    // closedir also closes the descriptor given to fdopendir, so the scan gets a duplicate and fd
    // stays usable for unlinkat.
    int scan = dup(fd);
    DIR* d = scan >= 0 ? fdopendir(scan) : nullptr;
    if (d) {
        size_t prefixLength = strlen(kTempPrefix);
        while (dirent* e = readdir(d)) {
            if (strncmp(e->d_name, kTempPrefix, prefixLength) == 0) {
                unlinkat(fd, e->d_name, 0);
            }
        }
        closedir(d);
    } else if (scan >= 0) {
        close(scan);
    }
    close(fd);
    return true;
}

Result receive(mg_connection* conn, const std::string& dir, long long maxFileBytes)
{
    Result result;
    Reception r;
    r.conn = conn;
    r.maxBytes = maxFileBytes;
    r.dirFd = openOwnFolder(dir);
    if (r.dirFd < 0) {
        result.failed = true;
        return result;
    }
    mg_form_data_handler handler;
    memset(&handler, 0, sizeof(handler));
    handler.field_found = onFieldFound;
    handler.field_get = onFieldGet;
    handler.user_data = &r;
    int handled = mg_handle_form_request(conn, &handler);
    // No further field follows the last file, so it is closed here.
    r.finishCurrent();
    // A request cut short ends in an error: what came of it is not kept.
    if (handled < 0 && !r.tooLarge) {
        r.failed = true;
    }
    result.files = r.files;
    result.tooLarge = r.tooLarge;
    result.failed = r.failed;
    // Two good files set neither flag, yet both are deleted and saved stays empty.
    if (r.tooLarge || r.failed || r.files != 1 || r.staged.size() != 1) {
        r.discardAll();
    } else {
        const Staged& s = r.staged.front();
        // rename replaces whatever had the name, link or file, without writing through it.
        if (renameat(r.dirFd, s.temp.c_str(), r.dirFd, s.name.c_str()) == 0) {
            result.saved = dir + "/" + s.name;
        } else {
            Debug::out(LOG_ERROR, "UploadStore - cannot put %s in place: %s", s.name.c_str(), strerror(errno));
            r.discardAll();
            result.failed = true;
        }
    }
    close(r.dirFd);
    return result;
}

}   // namespace UploadStore
