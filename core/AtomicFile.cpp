/*
 * Replaces files by writing a hidden temporary in the same folder and renaming it over the target.
 * The order is fixed: set the mode, write, sync, close, rename, then sync the folder; a failure
 * before or at the rename removes the temporary. Cleanup after a crash works because the
 * temporary's name is derived from the path alone.
 */
#include "core/AtomicFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Written beside the real file (a link is followed), so the rename stays on one filesystem.
std::string realFileOf(const std::string& path)
{
    char resolved[PATH_MAX];
    // realpath fails for a file that does not exist yet; the path is then used as given.
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

bool writeAll(int fd, const char* data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

// target is already the real file.
std::string temporaryBeside(const std::string& target)
{
    // "/etc/hosts" gives "/etc/.hosts.qvsave", and plain "hosts" gives ".hosts.qvsave".
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    return dir + "." + name + ".qvsave";
}

}  // namespace

std::string AtomicFile::temporaryOf(const std::string& path)
{
    return temporaryBeside(realFileOf(path));
}

bool AtomicFile::replace(const std::string& path, const std::string& text, mode_t mode, bool forceMode)
{
    return replace(path, text.data(), text.size(), mode, forceMode);
}

bool AtomicFile::replace(const std::string& path, const void* data, size_t length, mode_t mode, bool forceMode)
{
    std::string target = realFileOf(path);
    std::string temporary = temporaryBeside(target);
    // A leftover from an interrupted save would make O_EXCL fail.
    unlink(temporary.c_str());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    mode_t finalMode = (!forceMode && stat(target.c_str(), &st) == 0) ? (st.st_mode & 07777) : mode;
    // fchmod is not subject to the umask, unlike the mode given to open. The sync comes before the
    // rename so the real name never points to unwritten data.
    bool ok = fchmod(fd, finalMode) == 0 && writeAll(fd, (const char*)data, length) && fsync(fd) == 0;
    int err = errno;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        err = errno ? errno : err;
        unlink(temporary.c_str());
        // Put back because unlink may have changed errno.
        errno = err;
        return false;
    }
    syncFolderOf(target);
    return true;
}

void AtomicFile::syncFolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

bool AtomicFile::removeLeftover(const std::string& path)
{
    std::string temporary = temporaryOf(path);
    struct stat st;
    // lstat does not follow links, so only a regular file of that name is removed.
    return lstat(temporary.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(temporary.c_str()) == 0;
}
