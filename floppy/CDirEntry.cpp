/*
 * Turns one host file or folder into the data a FAT directory entry needs: an upper-case name cut
 * to 8 and 3 characters, Atari time and date, and the file contents in memory. A folder entry
 * carries its already read CDirectory instead of contents. The destructor frees both, which takes
 * down the whole tree below an entry.
 */
#include "floppy/CDirEntry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "core/Debug.h"
#include "core/Utils.h"
#include "drives/FilenameShortener.h"
#include "floppy/CDirectory.h"

namespace {
// Characters below 32 become blanks, a..z become A..Z.
void toFatName(const std::string& from, char* to, size_t max)
{
    size_t n = std::min(from.size(), max);
    for (size_t i = 0; i < n; i++) {
        char c = from[i];
        if ((unsigned char)c < 32) {
            c = ' ';
        } else if (c >= 'a' && c <= 'z') {
            c = (char)(c - 'a' + 'A');
        }
        to[i] = c;
    }
    to[n] = 0;
}
}

CDirEntry::~CDirEntry()
{
    delete[] data;
    delete subdir;
}

// Call it once per entry, as a second call would overwrite the owned pointers without freeing
// them.
void CDirEntry::Create(const struct dirent* entry, CDirectory* subdirectory, const char* path)
{
    hostPath = std::string(path).substr(0, 255);
    subdir = subdirectory;
    isDir = subdirectory != nullptr;

    std::string base, extension;
    FilenameShortener::splitFilenameFromExt(std::string(entry->d_name), base, extension);
    toFatName(base, name, 8);
    toFatName(extension, ext, 3);

    struct stat st;
    if (stat(path, &st) != 0) {
        Debug::out(LOG_ERROR, "CDirEntry::Create() -- stat() failed for %s, errno %d", path, errno);
        return;   // kept as an empty entry
    }
    struct tm t;
    localtime_r(&st.st_mtime, &t);
    atariTime = Utils::fileTimeToAtariTime(&t);
    atariDate = Utils::fileTimeToAtariDate(&t);
    if (isDir) {
        return;
    }
    uint32_t wanted = st.st_size > (off_t)kMaxSize ? kMaxSize : (uint32_t)st.st_size;

    FILE* f = fopen(path, "rbe");
    if (!f) {
        Debug::out(LOG_ERROR, "CDirEntry::Create() -- could not load %s", path);
        return;
    }
    // The extra byte keeps the allocation from being empty for a file of length 0.
    data = new uint8_t[wanted + 1];
    size = (uint32_t)fread(data, 1, wanted, f);   // what could be read, no more
    fclose(f);
}
