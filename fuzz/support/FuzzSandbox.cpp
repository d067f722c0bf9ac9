/*
 * Moves the process into new namespaces and rebuilds its view of the file system so that only
 * chosen folders stay writable. The order in enter() matters: the given folders are opened first,
 * then every mount turns read-only, private memory file systems cover the scratch folders and
 * /dev, and the opened folders are bound back on top. A failed step ends in fail(), which aborts.
 * fuzzerDirs() works out the folder lists from the command line and environment, and enter()
 * resolves them to real paths.
 */
#include "fuzz/support/FuzzSandbox.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Prints errno, so a caller must come here straight after the failing call, or set errno itself
// when no call failed.
[[noreturn]] void fail(const std::string& what)
{
    fprintf(stderr, "FuzzSandbox: %s: %s -- refusing to fuzz outside the sandbox\n", what.c_str(), strerror(errno));
    abort();
}

void writeFile(const char* path, const std::string& text)
{
    // No O_CREAT: the targets are existing /proc files. The kernel takes an id map in a single
    // write, so a partial write counts as failure.
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
        fail(std::string("cannot write ") + path);
    }
    close(fd);
}

int threadCount()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return atoi(line.c_str() + 8);
        }
    }
    // Without a Threads line the result is -1, which enter() refuses just like a second thread.
    return -1;
}

// Mount points are written with octal escapes for blanks and backslashes.
std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // A blank arrives as \040: the three digits are read as octal 32, and i skips them. A
        // backslash with fewer than three characters after it is copied as it is.
        if (text[i] == '\\' && i + 3 < text.size()) {
            out += (char)strtol(text.substr(i + 1, 3).c_str(), nullptr, 8);
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct MountPoint {
    std::string path;
    unsigned long keptFlags;   // per-mount flags a remount must keep (locked in a user namespace)
};

std::vector<MountPoint> readMounts()
{
    std::vector<MountPoint> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string id, parent, dev, root, point, options;
        // The sixth word holds the per-mount options; those of the file system itself come later
        // in the line and are not read. A line with /mnt and rw,noatime gives the path /mnt and
        // MS_NOATIME.
        words >> id >> parent >> dev >> root >> point >> options;
        // The ro, nodev and nosuid options need no collecting, because enter() sets these flags on
        // every remount.
        unsigned long kept = 0;
        std::istringstream list(options);
        std::string option;
        while (std::getline(list, option, ',')) {
            if (option == "noexec") kept |= MS_NOEXEC;
            if (option == "noatime") kept |= MS_NOATIME;
            if (option == "nodiratime") kept |= MS_NODIRATIME;
            if (option == "relatime") kept |= MS_RELATIME;
        }
        mounts.push_back({unescape(point), kept});
    }
    if (mounts.empty()) {
        fail("no mounts in /proc/self/mountinfo");
    }
    return mounts;
}

void bringLoopbackUp()
{
    // The socket carries no traffic; it is only a handle for the interface ioctls. The loopback
    // device of a new network namespace starts out down.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("socket for lo");
    }
    ifreq req{};
    strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
        fail("reading lo flags");
    }
    req.ifr_flags |= IFF_UP;
    if (ioctl(fd, SIOCSIFFLAGS, &req) != 0) {
        fail("bringing lo up");
    }
    close(fd);
}

void mkdirs(const std::string& path)
{
    // For /tmp/a/b this tries /, /tmp and /tmp/a, and the call after the loop makes the last part.
    // Results are ignored because existing folders are normal; a folder that is really missing
    // makes the following mount fail.
    for (size_t pos = 1; pos != std::string::npos; pos = path.find('/', pos + 1)) {
        mkdir(path.substr(0, pos).c_str(), 0755);
    }
    mkdir(path.c_str(), 0755);
}

void mountTmpfs(const char* where, unsigned long flags, const char* mode)
{
    std::string data = std::string("size=512m,mode=") + mode;
    if (mount("tmpfs", where, "tmpfs", flags, data.c_str()) != 0) {
        fail(std::string("tmpfs on ") + where);
    }
}

bool isDirectory(const char* path)
{
    struct stat st;
    // lstat does not follow links, so a /run or /var/tmp that is a symbolic link is not mounted
    // over.
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A /dev with the harmless nodes only; device nodes anywhere else are dead (nodev).
void replaceDev()
{
    // Built aside because the nodes of the current /dev are still needed as bind sources. It is
    // moved into place once complete.
    const char* stage = "/tmp/.qv-fuzz-dev";
    mkdir(stage, 0755);
    mountTmpfs(stage, MS_NOSUID, "755");
    for (const char* node : {"null", "zero", "full", "random", "urandom"}) {
        std::string source = std::string("/dev/") + node;
        std::string target = std::string(stage) + "/" + node;
        // A bind onto a file needs an existing file as its target, so an empty one is made first.
        int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) {
            fail("creating " + target);
        }
        close(fd);
        // The bind copies the flags of the /dev mount, which enter() has already made nodev. The
        // second call sets the flags anew without nodev, or the nodes could not be opened.
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_NOSUID, nullptr) != 0) {
            fail("binding " + source);
        }
    }
    const char* const links[][2] = {
        {"fd", "/proc/self/fd"}, {"stdin", "/proc/self/fd/0"}, {"stdout", "/proc/self/fd/1"}, {"stderr", "/proc/self/fd/2"}};
    for (const auto& link : links) {
        if (symlink(link[1], (std::string(stage) + "/" + link[0]).c_str()) != 0) {
            fail(std::string("linking /dev/") + link[0]);
        }
    }
    std::string shm = std::string(stage) + "/shm";
    mkdir(shm.c_str(), 01777);
    mountTmpfs(shm.c_str(), MS_NOSUID | MS_NODEV, "1777");
    // Done after the nodes, links and shm exist, since nothing can be created here afterwards.
    // With MS_BIND it touches this one mount, so shm stays writable.
    if (mount(nullptr, stage, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID, nullptr) != 0) {
        fail("making the new /dev read-only");
    }
    if (mount(stage, "/dev", nullptr, MS_MOVE, nullptr) != 0) {
        fail("moving the new /dev into place");
    }
}

bool isSystemFolder(const std::string& path)
{
    // Only exact matches count: /home is refused as a writable folder, while /home/user/corpus is
    // accepted. The path has been through realpath, so links and trailing slashes are already
    // resolved.
    for (const char* p : {"/", "/tmp", "/var/tmp", "/run", "/dev", "/dev/shm", "/proc", "/sys", "/etc", "/usr", "/var",
                          "/home", "/root", "/boot", "/mnt", "/media", "/opt", "/srv", "/lib", "/bin", "/sbin"}) {
        if (path == p) {
            return true;
        }
    }
    return false;
}

}  // namespace

namespace FuzzSandbox {

void enter(const Dirs& dirs)
{
    // A new user namespace (needed without root) and a mount namespace are only
    // whole for a process with a single thread.
    if (threadCount() != 1) {
        errno = EBUSY;
        fail("the process already runs more than one thread");
    }

    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) {
        fail("getcwd");
    }

    // Read before unshare: inside a new user namespace without a map, these calls return the
    // overflow ids.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
            fail("unshare(mount, network)");
        }
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
            fail("unshare(user, mount, network)");
        }
        // Without privilege the kernel accepts a gid_map only after setgroups is denied. Each map
        // then covers one id, mapped to itself, so the process keeps its own user and group
        // numbers.
        writeFile("/proc/self/setgroups", "deny");
        writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    // Nothing done from here on travels back to the machine's own mount table.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail("making the mounts private");
    }
    bringLoopbackUp();

    // Opened inside the new namespace: a bind takes its source from there.
    struct Bound {
        std::string path;
        int fd;
        bool writable;
    };
    std::vector<Bound> bound;
    auto add = [&](const std::string& dir, bool writable) {
        char real[PATH_MAX];
        if (!realpath(dir.c_str(), real) || !isDirectory(real)) {
            return;
        }
        if (writable && isSystemFolder(real)) {
            fprintf(stderr, "FuzzSandbox: %s stays read-only\n", real);
            return;
        }
        // The first entry wins. Writable folders are added before readable ones, so a folder in
        // both lists stays writable.
        for (const Bound& b : bound) {
            if (b.path == real) {
                return;
            }
        }
        // The descriptor keeps hold of the folder after a new mount on /tmp or /run hides its
        // path.
        int fd = open(real, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            fail(std::string("opening ") + real);
        }
        bound.push_back({real, fd, writable});
    };
    for (const std::string& dir : dirs.writable) {
        add(dir, true);
    }
    for (const std::string& dir : dirs.readable) {
        add(dir, false);
    }
    // Outer folders first, so a folder inside another one is bound over it.
    std::stable_sort(bound.begin(), bound.end(),
                     [](const Bound& a, const Bound& b) { return a.path.size() < b.path.size(); });

    // MS_BIND: only this namespace's view of each mount changes, never the file system itself.
    for (const MountPoint& m : readMounts()) {
        // A remount replaces the whole set of per-mount flags, so the kept ones are passed again;
        // the kernel refuses to drop locked ones.
        unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NODEV | MS_NOSUID | m.keptFlags;
        if (mount(nullptr, m.path.c_str(), nullptr, flags, nullptr) != 0 && errno != ENOENT) {
            fail("remounting " + m.path + " read-only");
        }
    }

    // Private scratch where other programs keep their sockets, FIFOs and roots.
    mountTmpfs("/tmp", MS_NOSUID | MS_NODEV, "1777");
    for (const char* dir : {"/var/tmp", "/run"}) {
        if (isDirectory(dir)) {
            mountTmpfs(dir, MS_NOSUID | MS_NODEV, "1777");
        }
    }
    // Needs the private /tmp for its staging folder, and runs before the binds so that it cannot
    // cover a folder given below /dev/shm.
    replaceDev();

    for (const Bound& b : bound) {
        // Recreates the path where a fresh memory file system hides it; elsewhere the folder is
        // already there.
        mkdirs(b.path);
        std::string source = "/proc/self/fd/" + std::to_string(b.fd);
        unsigned long access = b.writable ? 0 : MS_RDONLY;
        // The source is reached through its descriptor, as its path may be covered by now. The
        // bind starts read-only like the mount it comes from, and the remount lifts that for
        // writable folders.
        if (mount(source.c_str(), b.path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, b.path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_NODEV | MS_NOSUID | access, nullptr) != 0) {
            fail("binding " + b.path);
        }
        close(b.fd);
    }
    // The working folder still refers to the old mount until it is entered again by path; relative
    // corpus paths would otherwise meet the read-only view.
    if (chdir(cwd) != 0) {
        fail(std::string("returning to ") + cwd);
    }

    // The walls hold: the machine's own folders refuse writes.
    int probe = open("/etc/.qv-fuzz-probe", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (probe >= 0) {
        close(probe);
        unlink("/etc/.qv-fuzz-probe");
        errno = EPERM;
        fail("/etc is still writable");
    }
}

Dirs fuzzerDirs(int argc, char** argv)
{
    Dirs dirs;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd))) {
        dirs.writable.push_back(cwd);
    }
    auto parentOf = [](const std::string& path) {
        size_t cut = path.rfind('/');
        // Gives out/ for out/crash-, and the working folder for a bare name such as crash-.
        return cut == std::string::npos ? std::string(".") : path.substr(0, cut + 1);
    };
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg.rfind("-artifact_prefix=", 0) == 0) {
            dirs.writable.push_back(parentOf(arg.substr(17)));
        } else if (arg.rfind("-exact_artifact_path=", 0) == 0) {
            dirs.writable.push_back(parentOf(arg.substr(21)));
        } else if (!arg.empty() && arg[0] != '-') {
            struct stat st;
            if (stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                dirs.writable.push_back(arg);   // a corpus folder
            } else {
                // A path that does not exist also lands here, and enter() skips its parent if that
                // is missing too.
                dirs.readable.push_back(parentOf(arg));   // an input to run
            }
        }
    }
    // libFuzzer's -fork and -merge keep their work in TMPDIR.
    if (const char* tmp = getenv("TMPDIR")) {
        dirs.writable.push_back(tmp);
    }
    return dirs;
}

}  // namespace FuzzSandbox
