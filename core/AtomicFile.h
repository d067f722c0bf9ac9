#pragma once
#include <string>
#include <cstddef>
#include <sys/types.h>

// Replaces a whole file so that a crash at any moment leaves the old or the new
// version, never a truncated one: the text goes into a temporary file beside it
// (".<name>.qvsave", one fixed name per file), which is synced and renamed over it,
// and the folder is synced. Paths are host paths (PathRoot already applied).
namespace AtomicFile {

// mode is given to a new file; an existing one keeps its own unless forceMode.
// False when it failed (errno tells why); the old file is then untouched.
bool replace(const std::string& path, const std::string& text, mode_t mode, bool forceMode);
bool replace(const std::string& path, const void* data, size_t length, mode_t mode, bool forceMode);

// The temporary file a replace of path uses.
std::string temporaryOf(const std::string& path);

// Syncs the folder holding path, so a rename into it survives a power cut.
void syncFolderOf(const std::string& path);

// Removes what a replace of path that was cut short left; true when there was one.
bool removeLeftover(const std::string& path);

}  // namespace AtomicFile
