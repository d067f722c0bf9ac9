/*
 * Gathers stateless helpers for time, reset pins, Atari file attributes and dates, paths, file
 * copying, network addresses, the time zone, volume labels and zipped floppy images. Most work on
 * their arguments alone. The ones touching the system place their fixed paths under PathRoot, read
 * the time zone offset from Settings and pass sync requests on to the handler the mount thread
 * installed. Unzipping uses one shared folder, so its callers have to coordinate through
 * floppyUnzipMutex.
 */
#include "core/Utils.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <ifaddrs.h>
#include <libgen.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/AtomicFile.h"
#include "core/Debug.h"
#include "core/HostSystem.h"
#include "core/PathRoot.h"
#include "core/Settings.h"
#include "core/SyncRequest.h"
#include "platform/Hardware.h"

namespace {
const int kRuvoResetPin = 27;
const int kTilkaResetPin = 22;

// Holds the chosen pins low for 10 ms, then high, and waits 50 ms more before returning. Both pins
// change within the same pulse, so resetting the two together takes no longer than one. The caller
// is blocked for at least 60 ms.
void pulseReset(bool ruvo, bool tilka)
{
    if (ruvo) hw::pinWrite(kRuvoResetPin, false);
    if (tilka) hw::pinWrite(kTilkaResetPin, false);
    Utils::sleepMs(10);
    if (ruvo) hw::pinWrite(kRuvoResetPin, true);
    if (tilka) hw::pinWrite(kTilkaResetPin, true);
    Utils::sleepMs(50);
}
}

uint32_t Utils::getCurrentMs()
{
    // The monotonic clock does not jump when the date is set, so intervals stay right. The 32-bit
    // result wraps to 0 after about 49.7 days.
    struct timespec tp;
    if (clock_gettime(CLOCK_MONOTONIC, &tp) != 0) {
        return 0;
    }
    return (uint32_t)((uint64_t)tp.tv_sec * 1000 + (uint64_t)tp.tv_nsec / 1000000);
}

uint32_t Utils::getEndTime(uint32_t offsetMs)
{
    // The sum wraps like the clock does, so shortly before the wrap an end time is a smaller
    // number than the current time.
    return getCurrentMs() + offsetMs;
}

void Utils::sleepMs(int ms)
{
    if (ms > 0) {
        usleep((useconds_t)ms * 1000);
    }
}

void Utils::resetRuvoAndTilka() { pulseReset(true, true); }
void Utils::resetRuvo() { pulseReset(true, false); }
void Utils::resetTilka() { pulseReset(false, true); }

void Utils::attributesHostToAtari(bool readOnly, bool isDirectory, uint8_t& attributes)
{
    // Earlier content is discarded, not merged. A read-only directory gives 0x11.
    attributes = 0;
    if (readOnly) attributes |= 0x01;
    if (isDirectory) attributes |= 0x10;
}

uint16_t Utils::fileTimeToAtariDate(const struct tm* t)
{
    if (!t) return 0;
    // Packs the years since 1980 from bit 9, the month from bit 5 and the day below. tm_year
    // counts from 1900 and tm_mon from 0, hence the corrections: 15 March 2024 is 44, 3 and 15,
    // giving 0x586F.
    return (uint16_t)(((t->tm_year - 80) << 9) | ((t->tm_mon + 1) << 5) | t->tm_mday);
}

uint16_t Utils::fileTimeToAtariTime(const struct tm* t)
{
    if (!t) return 0;
    // Five bits for the seconds only reach 31, so they are stored in steps of two and an odd
    // second is lost. 13:45:30 gives 13, 45 and 15, which is 0x6DAF.
    return (uint16_t)((t->tm_hour << 11) | (t->tm_min << 5) | (t->tm_sec / 2));
}

// Reverses the two packings above: 0x586F becomes tm_year 124, tm_mon 2 and tm_mday 15. Fields
// without a source, such as tm_wday and tm_isdst, stay 0.
void Utils::fileTimeFromAtari(uint16_t date, uint16_t time, struct tm& out)
{
    memset(&out, 0, sizeof(out));
    out.tm_year = (date >> 9) + 80;
    out.tm_mon = ((date >> 5) & 0x0F) - 1;
    out.tm_mday = date & 0x1F;
    out.tm_hour = (time >> 11) & 0x1F;
    out.tm_min = (time >> 5) & 0x3F;
    out.tm_sec = (time & 0x1F) * 2;
}

// Joins with exactly one slash at the seam: /a/ and /b, /a and /b, or /a and b all give /a/b. If
// either part is empty, the other is kept as it is and no slash is added.
void Utils::mergeHostPaths(std::string& dest, const std::string& tail)
{
    if (dest.empty()) {
        dest = tail;
        return;
    }
    if (tail.empty()) {
        return;
    }
    bool destSlash = dest.back() == '/';
    bool tailSlash = tail.front() == '/';
    if (destSlash && tailSlash) {
        dest.pop_back();
        dest += tail;
    } else if (destSlash || tailSlash) {
        dest += tail;
    } else {
        dest += "/" + tail;
    }
}

void Utils::splitFilenameFromPath(const std::string& path, std::string& dir, std::string& file)
{
    size_t pos = path.rfind('/');
    if (pos == std::string::npos) {
        dir.clear();
        file = path;
        return;
    }
    // The slash stays with the directory, so dir + file is always the original path again.
    dir = path.substr(0, pos + 1);
    file = path.substr(pos + 1);
}

void Utils::splitFilenameFromExt(const std::string& name, std::string& base, std::string& ext)
{
    // The last dot decides: disk.tar.gz gives disk.tar and gz. Pass a bare file name, as a dot in
    // a folder name would count too.
    size_t pos = name.rfind('.');
    if (pos == std::string::npos) {
        base = name;
        ext.clear();
        return;
    }
    base = name.substr(0, pos);
    ext = name.substr(pos + 1);
}

// The result points into path and lives only as long as it does. A name ending in a dot gives an
// empty text, a name without one gives null.
const char* Utils::getExtension(const char* path)
{
    if (!path) return nullptr;
    const char* dot = strrchr(path, '.');
    return dot ? dot + 1 : nullptr;
}

bool Utils::isZIPfile(const char* path)
{
    const char* ext = getExtension(path);
    return ext && strcasecmp(ext, "zip") == 0;
}

std::string Utils::jsonEscape(const std::string& text)
{
    std::string out;
    // The bytes must be unsigned: as signed values, those of UTF-8 characters would be negative
    // and fall under the control character test. This way they pass through unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char hex[8];
                snprintf(hex, sizeof(hex), "\\u%04x", c);
                out += hex;
            } else {
                out += (char)c;
            }
        }
    }
    return out;
}

std::string Utils::toHex(const uint8_t* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out(count * 2, '0');
    for (size_t i = 0; i < count; i++) {
        // The high half comes first, so 0x3F gives 3f.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

void Utils::replaceExtension(const std::string& path, const char* newExt, std::string& out)
{
    // Without a dot the path is returned unchanged and newExt is not appended. newExt comes
    // without a dot, as the old one is kept.
    out = path;
    size_t pos = path.rfind('.');
    if (pos == std::string::npos) {
        return;
    }
    out = path.substr(0, pos + 1) + newExt;
}

bool Utils::fileExists(const std::string& path)
{
    return fileExists(path.c_str());
}

bool Utils::fileExists(const char* path)
{
    struct stat st;
    // stat follows links, so a link to a missing target counts as absent, while a directory counts
    // as existing.
    return path && stat(path, &st) == 0;
}

int Utils::mkpath(const char* path, mode_t mode)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (stat(path, &st) == 0) {
        return 0;
    }
    // dirname may modify its argument, so it gets a copy.
    std::string copy = path;
    std::string parent = dirname(&copy[0]);
    if (parent != path && parent != "/" && parent != ".") {
        // The result is ignored on purpose: if a parent could not be made, the mkdir below fails
        // as well and reports it. The recursion ends at an existing folder, at / or at the current
        // directory.
        mkpath(parent.c_str(), mode);
    }
    return mkdir(path, mode);
}

bool Utils::copyFile(const std::string& src, const std::string& dst)
{
    FILE* f = fopen(src.c_str(), "rbe");
    if (!f) {
        Debug::out(LOG_ERROR, "Utils::copyFile - failed to open source file %s", src.c_str());
        return false;
    }
    bool ok = copyFile(f, dst);
    fclose(f);
    return ok;
}

// Copies from the current position of src, which stays open for the caller. The destination is
// truncated first, and after a failure it keeps whatever was written.
bool Utils::copyFile(FILE* src, const std::string& dst)
{
    FILE* out = fopen(dst.c_str(), "wbe");
    if (!out) {
        Debug::out(LOG_ERROR, "Utils::copyFile - failed to open destination file %s", dst.c_str());
        return false;
    }
    std::vector<char> buffer(65536);
    bool ok = true;
    while (true) {
        size_t got = fread(buffer.data(), 1, buffer.size(), src);
        // fread returns 0 both at the end and on an error; only ferror tells them apart.
        if (got == 0) {
            if (ferror(src)) {
                Debug::out(LOG_ERROR, "Utils::copyFile - failed to read source for %s", dst.c_str());
                ok = false;
            }
            break;
        }
        if (fwrite(buffer.data(), 1, got, out) != got) {
            ok = false;
            break;
        }
    }
    // A full disk shows up at fwrite or only when the buffers are flushed.
    if (fflush(out) != 0) {
        ok = false;
    }
    if (fclose(out) != 0) {
        ok = false;
    }
    if (!ok) {
        Debug::out(LOG_ERROR, "Utils::copyFile - failed to write destination file %s: %s", dst.c_str(), strerror(errno));
    }
    return ok;
}

// Appends to out without clearing it. Empty parts in the middle are kept, but a trailing delimiter
// adds none: a,,b gives three parts, a, gives one and an empty text gives none.
void Utils::splitString(const std::string& text, char delimiter, std::vector<std::string>& out)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t pos = text.find(delimiter, start);
        if (pos == std::string::npos) {
            out.push_back(text.substr(start));
            return;
        }
        out.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

int Utils::getIpAdds(IfaceAddresses& addresses, IfaceAddresses* netmasks)
{
    addresses = IfaceAddresses();
    if (netmasks) {
        *netmasks = IfaceAddresses();
    }
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return -1;
    }
    for (struct ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name) {
            continue;
        }
        int offset;
        if (strcmp(it->ifa_name, "eth0") == 0) {
            offset = 0;
        } else if (strcmp(it->ifa_name, "wlan0") == 0) {
            offset = 5;
        } else {
            continue;
        }
        // Each interface takes five bytes: a 1 as present mark, then the four address bytes in
        // network order. So eth0 uses bytes 0 to 4 and wlan0 bytes 5 to 9. A further address on
        // the same interface overwrites the earlier one.
        auto fill = [offset](IfaceAddresses& rec, const struct sockaddr* sa) {
            const uint8_t* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
            rec.bytes[offset] = 1;
            memcpy(&rec.bytes[offset + 1], b, 4);
        };
        fill(addresses, it->ifa_addr);
        if (netmasks && it->ifa_netmask) {
            fill(*netmasks, it->ifa_netmask);
        }
    }
    freeifaddrs(list);
    return 0;
}

void Utils::forceSync()
{
    requestSyncFromMountThread();
}

// out must hold at least 64 bytes.
void Utils::timezoneStringFromSettings(char* out)
{
    Settings s;
    float offset = s.getFloat("TIME_UTC_OFFSET", 0.0f);
    // A POSIX TZ text counts hours west of UTC as positive, so the sign is reversed: an offset of
    // 5.5 gives UTC-05:30 and -3.5 gives UTC+03:30.
    char sign = (offset >= 0) ? '-' : '+';
    float truncated = truncf(offset);
    int hours = (int)fabsf(truncated);
    int minutes = (int)fabsf((offset - truncated) * 60.0f);
    if (hours != 0 && minutes != 0) {
        snprintf(out, 64, "UTC%c%02d:%02d", sign, hours, minutes);
    } else if (hours != 0) {
        snprintf(out, 64, "UTC%c%02d", sign, hours);
    } else {
        snprintf(out, 64, "UTC");
    }
}

void Utils::setTimezoneVariable_inThisContext()
{
    char tz[64];
    timezoneStringFromSettings(tz);
    setenv("TZ", tz, 1);
    // Makes the C library take over the changed variable for its local time conversions.
    tzset();
    Debug::out(LOG_DEBUG, "Utils::setTimezoneVariable_inThisContext() -- setting TZ variable to: %s\n", tz);
}

void Utils::setTimezoneVariable_inProfileScript()
{
    char tz[64];
    timezoneStringFromSettings(tz);

    std::string dir = PathRoot::apply("/etc/profile.d");
    mkpath(dir.c_str(), 0755);
    std::string script = dir + "/set_timezone.sh";
    std::string line = std::string("export TZ=\"") + tz + "\"";

    // Written with file operations (no shell), so nothing in the text is interpreted.
    if (!AtomicFile::replace(script, line + "\n", 0755, true)) {
        Debug::out(LOG_ERROR, "Utils::setTimezoneVariable_inProfileScript() -- failed to write %s", script.c_str());
    }
    // The shell command is only log text describing the result; it is not run.
    Debug::out(LOG_DEBUG, "Utils::setTimezoneVariable_inProfileScript() -- creating timezone setting script like this: %s\n",
               ("echo '" + line + "' > " + script).c_str());
    forceSync();
}

std::string Utils::getDeviceLabel(const std::string& devicePath)
{
    std::string result;
    if (devicePath.compare(0, 5, "/dev/") != 0) {
        return result;
    }
    std::string name = devicePath.substr(5);
    std::string byLabel = PathRoot::apply("/dev/disk/by-label/");
    DIR* dir = opendir(byLabel.c_str());
    if (!dir) {
        return result;
    }
    while (struct dirent* de = readdir(dir)) {
        // Each entry is a link named after a label, with a target like ../../sda1. Only the last
        // part of the target is compared with the device name, so the depth of the link does not
        // matter.
        std::string linkPath = byLabel + de->d_name;
        struct stat st;
        if (lstat(linkPath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            continue;
        }
        char target[256];
        // readlink adds no terminator, so one byte of the buffer is kept free for it.
        ssize_t n = readlink(linkPath.c_str(), target, 255);
        if (n <= 0) {
            continue;
        }
        target[n] = 0;
        const char* slash = strrchr(target, '/');
        const char* last = slash ? slash + 1 : target;
        if (name == last) {
            result = de->d_name;
        }
    }
    closedir(dir);

    // udev writes blanks and other bytes as \xNN
    size_t pos;
    // Each round replaces four characters by one, so My\x20Disk becomes My Disk. A sequence that
    // is cut short or not hexadecimal ends the decoding and leaves the rest as it is.
    while ((pos = result.find("\\x")) != std::string::npos) {
        if (pos + 4 > result.size()) {
            break;
        }
        char hex[3] = {result[pos + 2], result[pos + 3], 0};
        char* end = nullptr;
        long value = strtol(hex, &end, 16);
        if (end != hex + 2) {
            break;
        }
        result.replace(pos, 4, 1, (char)value);
    }
    return result;
}

// The unzip function below does not lock this itself. Its callers should hold it until they are
// done with the image, because the next unzip empties the folder.
std::mutex& Utils::floppyUnzipMutex()
{
    static std::mutex mtx;
    return mtx;
}

bool Utils::unZIPfloppyImageAndReturnFirstImage(const char* zipPath, std::string& imagePath)
{
    imagePath.clear();
    std::string dir = PathRoot::apply("/tmp/zipedfloppy");
    IHostSystem& sys = HostSystem::get();
    // Clears the images of the previous call, which could otherwise be found instead of the new
    // one.
    sys.run({"rm", "-rf", dir}, true);
    sys.run({"mkdir", "-p", dir}, true);
    // The result is not checked here; an archive that unpacks nothing ends in the empty result
    // below.
    sys.run({"unzip", "-o", zipPath ? zipPath : "", "-d", dir}, true);

    DIR* d = opendir(dir.c_str());
    if (!d) {
        Debug::out(LOG_DEBUG, "Utils::unZIPfloppyImageAndReturnFirstImage -- opendir() failed");
        return false;
    }
    std::string found;
    // First means the first match in directory order, which need not be alphabetical. Subfolders
    // are not searched.
    while (struct dirent* de = readdir(d)) {
        std::string path = dir + "/" + de->d_name;
        // lstat: a link member would serve or move whatever host file it names.
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        if (strlen(de->d_name) < 3) {
            continue;
        }
        const char* ext = getExtension(de->d_name);
        if (ext && (strcasecmp(ext, "st") == 0 || strcasecmp(ext, "msa") == 0)) {
            found = de->d_name;
            break;
        }
    }
    closedir(d);

    if (found.empty()) {
        Debug::out(LOG_DEBUG, "Utils::unZIPfloppyImageAndReturnFirstImage -- couldn't find an image inside of %s", zipPath);
        return false;
    }
    imagePath = dir + "/" + found;
    Debug::out(LOG_DEBUG,
               "Utils::unZIPfloppyImageAndReturnFirstImage -- this ZIP file: %s contains this floppy image file: %s",
               zipPath, imagePath.c_str());
    return true;
}
