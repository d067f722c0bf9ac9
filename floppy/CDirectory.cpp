/*
 * Reads a host folder tree into linked entries and turns it into a floppy image file. Reading
 * recurses, each folder filling its own CDirectory, which its entry in the parent then owns.
 * dir2fdd reads the tree first, lets CFloppy lay it out and writes the result. Any failed step
 * ends the build before an image is reported as made.
 */
#include "floppy/CDirectory.h"

#include <dirent.h>
#include <string>
#include <sys/stat.h>

#include "core/Debug.h"
#include "floppy/CDirEntry.h"
#include "floppy/CFloppy.h"

namespace {
// Deeper trees cannot fit a 720 KB disk anyway (each level takes a cluster).
const int kMaxDepth = 64;
}

CDirectory::~CDirectory()
{
    // The next pointer has to be fetched before the entry holding it is deleted.
    while (first) {
        CDirEntry* next = first->next;
        delete first;
        first = next;
    }
}

void CDirectory::add(CDirEntry* entry)
{
    entry->next = first;
    first = entry;
    // CFloppy sizes directory areas from this count, so it must match the list length.
    entries++;
}

// The root is read at depth 0, and a folder found at depth kMaxDepth stops the whole read with
// false.
bool CDirectory::read(const char* path, int depth)
{
    DIR* dir = opendir(path);
    if (!dir) {
        Debug::out(LOG_ERROR, "CDirectory::read() -- could not open %s", path);
        return false;
    }
    bool ok = true;
    while (struct dirent* de = readdir(dir)) {
        std::string full = std::string(path) + "/" + de->d_name;
        struct stat st;
        // Links are not followed: a link back up the tree would never end.
        if (lstat(full.c_str(), &st) != 0) {
            continue;
        }
        // A name starting with '.' would give an 8.3 entry with a blank name.
        if (S_ISREG(st.st_mode) && de->d_name[0] != '.') {
            CDirEntry* e = new CDirEntry();
            e->Create(de, nullptr, full.c_str());
            add(e);
        } else if (S_ISDIR(st.st_mode) && de->d_name[0] != '.') {
            if (depth >= kMaxDepth) {
                Debug::out(LOG_ERROR, "CDirectory::read() -- too deep: %s", full.c_str());
                ok = false;
                break;
            }
            CDirectory* sub = new CDirectory();
            bool subOk = sub->read(full.c_str(), depth + 1);
            CDirEntry* e = new CDirEntry();
            e->Create(de, sub, full.c_str());
            // Added even after a failed read, so that the partial subtree has an owner and is
            // freed with this directory.
            add(e);
            if (!subOk) {
                ok = false;
                break;
            }
        }
    }
    closedir(dir);
    return ok;
}

bool CDirectory::dir2fdd(const char* sourceDir, const char* msaPath)
{
    Debug::out(LOG_INFO, "CDirectory::dir2fdd() -- will try to create %s from %s", msaPath, sourceDir);
    CDirectory root;
    if (!root.read(sourceDir)) {
        return false;
    }
    CFloppy floppy;
    if (!floppy.Create(2, 9, 80) || !floppy.Fill(&root, "CONF_FDD")) {
        return false;
    }
    Debug::out(LOG_INFO, "CDirectory::dir2fdd() -- Writing file %s", msaPath);
    return floppy.WriteMsa(msaPath);
}
