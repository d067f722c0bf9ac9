/*
 * Picks the image class by file extension, ignoring case, and opens the file with it. A ZIP file
 * is unpacked first, and the image found inside then goes through the same choice by extension.
 */
#include "floppy/FloppyImageFactory.h"

#include <mutex>
#include <strings.h>
#include <string>

#include "core/Debug.h"
#include "core/Utils.h"
#include "floppy/FloppyImageMsa.h"
#include "floppy/FloppyImageSt.h"

namespace {

FloppyImage* createByExtension(const std::string& path)
{
    const char* ext = Utils::getExtension(path.c_str());
    if (!ext) {
        return nullptr;
    }
    FloppyImage* image = nullptr;
    if (strcasecmp(ext, "msa") == 0) {
        Debug::out(LOG_DEBUG, "FloppyImageFactory -- using MSA image on %s", path.c_str());
        image = new FloppyImageMsa();
    } else if (strcasecmp(ext, "st") == 0) {
        Debug::out(LOG_DEBUG, "FloppyImageFactory -- using ST image on %s", path.c_str());
        image = new FloppyImageSt();
    } else {
        Debug::out(LOG_DEBUG, "FloppyImageFactory -- Image file %s type %s not supported", path.c_str(), ext);
        return nullptr;
    }
    // The result is not checked, so a non-null return says only that the extension was known, not
    // that the file could be read.
    image->open(path.c_str());
    return image;
}

}  // namespace

FloppyImage* FloppyImageFactory::getImage(const char* path)
{
    // A path without an extension is refused before the ZIP test, so a ZIP file needs one too.
    if (!path || !Utils::getExtension(path)) {
        return nullptr;
    }
    if (!Utils::isZIPfile(path)) {
        return createByExtension(path);
    }

    Debug::out(LOG_DEBUG, "FloppyImageFactory -- file %s is a ZIP file, will search for supported image inside", path);
    // The unpack folder is shared: hold its lock until the image is in memory.
    std::lock_guard<std::mutex> lock(Utils::floppyUnzipMutex());
    std::string imagePath;
    if (!Utils::unZIPfloppyImageAndReturnFirstImage(path, imagePath)) {
        Debug::out(LOG_DEBUG, "FloppyImageFactory -- ZIP file %s doesn't contain supported image inside", path);
        return nullptr;
    }
    Debug::out(LOG_DEBUG, "FloppyImageFactory -- ZIP file %s contains image: %s", path, imagePath.c_str());
    // The unpacked file must itself be an MSA or ST image, since this step does not unpack again.
    return createByExtension(imagePath);
}
