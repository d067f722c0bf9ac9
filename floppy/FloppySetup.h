#pragma once
#include <string>

// The floppy-setup ACSI module; so far only the writer of blank images.
class FloppySetup {
public:
    // Writes a blank 720 KB FAT12 image (9 sectors, 2 sides, 80 tracks) to path.
    static bool newImage(const std::string& path);
};
