/*
 * Gives access to the image slots under a scoped lock, which early returns release too. Changing a
 * slot or reading its name needs both the silo and the core, while reading the active slot needs
 * the silo alone.
 */
#include "floppy/FloppyService.h"

#include <pthread.h>

#include "core/FloppySlots.h"
#include "core/SharedObjects.h"
#include "core/Utils.h"
#include "floppy/ImageSilo.h"

namespace {
class FloppyLock {
public:
    FloppyLock() { pthread_mutex_lock(&shared.mtxFloppy); }
    ~FloppyLock() { pthread_mutex_unlock(&shared.mtxFloppy); }
};
}

void FloppyService::setImageSilo(ImageSilo* silo)
{
    imageSilo = silo;
    // Worked out again in both setters, so they can come in either order, and passing null
    // switches the service off.
    initialized = imageSilo && coreThread;
}

void FloppyService::setCoreThread(IFloppyLed* core)
{
    coreThread = core;
    initialized = imageSilo && coreThread;
}

std::string FloppyService::getImageName(int slot)
{
    if (!initialized || slot < 0 || slot >= ImageSilo::kUserSlots) {
        return "";
    }
    FloppyLock lock;
    FloppyEncoderSlot* s = imageSilo->getSiloSlot(slot);
    // The returned string is built before the lock is released, so the slot may change right
    // afterwards.
    return s ? s->imageFile : "";
}

bool FloppyService::setImage(int slot, const std::string& path)
{
    if (!initialized || slot < 0 || slot >= ImageSilo::kUserSlots) {
        return false;
    }
    std::string dir, file;
    Utils::splitFilenameFromPath(path, dir, file);
    FloppyLock lock;
    imageSilo->add(slot, file, path, "", true);
    return true;
}

bool FloppyService::setActiveSlot(int slot)
{
    if (!initialized) {
        return false;
    }
    // The core reads the slot bitmap for the LED under the same lock.
    FloppyLock lock;
    imageSilo->setCurrentSlot(slot);
    coreThread->setFloppyImageLed(slot == EMPTY_IMAGE_SLOT ? 255 : slot);
    return true;
}

int FloppyService::getActiveSlot()
{
    if (!imageSilo) {
        return EMPTY_IMAGE_SLOT;
    }
    FloppyLock lock;
    return imageSilo->getCurrentSlot();
}
