#pragma once
#include "floppy/FloppyImage.h"

class FloppyImageFactory {
public:
    // A new image opened from path (owned by the caller; test isLoaded), or null
    // for an unknown type or a ZIP file without an image inside.
    static FloppyImage* getImage(const char* path);
};
