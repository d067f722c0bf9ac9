/*
 * Keeps a floppy disk as one flat block of sectors in memory and leaves the file format to
 * subclasses, which supply save() and raise loadedFlag themselves. open() gets a file handle,
 * loadImageIntoMemory() reads the file through it, and sector access then touches memory alone.
 * Each write raises the unsaved count and moves the timestamps by which a caller can time a save;
 * clear() tries to save pending changes before it drops the data.
 */
#include "floppy/FloppyImage.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "core/AtomicFile.h"
#include "core/Debug.h"
#include "core/Utils.h"

FloppyImage::FloppyImage()
{
    lastWriteTime = Utils::getCurrentMs();
    firstUnsavedWriteTime = lastWriteTime;
}

FloppyImage::~FloppyImage()
{
    // clear() can't be used here: it may call save(), which has no implementation left once the
    // subclass part is destroyed.
    close();
    freeImageData();
}

void FloppyImage::freeImageData()
{
    delete[] imageData;
    imageData = nullptr;
    imageSize = 0;
}

bool FloppyImage::open(const char* path)
{
    close();
    clear();
    fileName = path ? path : "";
    // A save cut short by a crash left its temporary file; the image itself is whole.
    removeInterruptedSave(fileName);
    file = fopen(fileName.c_str(), "rbe");
    if (!file) {
        Debug::out(LOG_ERROR, "Failed to open image file: %s", fileName.c_str());
        return false;
    }
    return true;
}

void FloppyImage::close()
{
    if (file) {
        fclose(file);
        file = nullptr;
    }
}

void FloppyImage::clear()
{
    // The save must come first: a subclass may refuse it once loadedFlag is down, and it needs the
    // data that is freed below.
    if (sectorsWritten > 0) {
        save();
    }
    loadedFlag = false;
    sectorsWritten = 0;
    freeImageData();
    lastWriteTime = Utils::getCurrentMs();
}

bool FloppyImage::getParams(int& outTracks, int& outSides, int& outSectorsPerTrack)
{
    if (!loadedFlag) {
        outTracks = outSides = outSectorsPerTrack = 0;
        return false;
    }
    outTracks = tracks;
    outSides = sides;
    outSectorsPerTrack = sectorsPerTrack;
    return true;
}

bool FloppyImage::readSector(int track, int side, int sector, uint8_t* buffer)
{
    return readNotWriteSector(true, track, side, sector, buffer);
}

bool FloppyImage::writeSector(int track, int side, int sector, const uint8_t* buffer)
{
    return readNotWriteSector(false, track, side, sector, const_cast<uint8_t*>(buffer));
}

bool FloppyImage::readNotWriteSector(bool read, int track, int side, int sector, uint8_t* buffer)
{
    if (!loadedFlag) {
        Debug::out(LOG_DEBUG, "FloppyImage::readNotWriteSector -- not loadedFlag");
        return false;
    }
    // A side the image does not have is refused too: by the flat layout it would
    // land on the next track's sectors, and a write there would overwrite them.
    if (sector < 1 || sector > sectorsPerTrack || track < 0 || track >= tracks || side < 0 || side >= sides) {
        Debug::out(LOG_DEBUG, "FloppyImage::readNotWriteSector -- sector # out of range");
        return false;
    }
    // Sides of a track lie next to each other. With 2 sides and 9 sectors per track, track 1, side
    // 1, sector 3 is flat sector (1 * 2 + 1) * 9 + 2 = 29, at byte 14848.
    long long offset = (((long long)track * sides + side) * sectorsPerTrack + sector - 1) * kSectorSize;
    if (!imageData || offset + kSectorSize > imageSize) {
        Debug::out(LOG_DEBUG, "FloppyImage::readNotWriteSector -- sector # out of range");
        return false;
    }
    if (read) {
        memcpy(buffer, imageData + offset, kSectorSize);
    } else {
        uint32_t now = Utils::getCurrentMs();
        // Only the first write after a save sets this time; later ones move lastWriteTime alone,
        // so steady writing can't hide how old the oldest change is.
        if (sectorsWritten == 0) {
            firstUnsavedWriteTime = now;
        }
        sectorsWritten++;
        lastWriteTime = now;
        memcpy(imageData + offset, buffer, kSectorSize);
        Debug::out(LOG_DEBUG, "FloppyImage::readNotWriteSector -- sectorsWritten: %d, lastWriteTime: %08x", sectorsWritten,
                   lastWriteTime);
    }
    return true;
}

bool FloppyImage::loadImageIntoMemory()
{
    // This lowers loadedFlag but leaves the geometry fields alone, so a subclass may set those
    // before the call and must raise the flag after it.
    clear();
    if (!file) {
        return false;
    }
    if (fseeko(file, 0, SEEK_END) != 0) {
        close();
        return false;
    }
    off_t size = ftello(file);
    if (size < 0 || size > kMaxFileBytes) {
        Debug::out(LOG_ERROR, "FloppyImage::loadImageIntoMemory -- file %s has a size the floppy cannot hold: %lld",
                   fileName.c_str(), (long long)size);
        close();
        clear();
        return false;
    }
    fseeko(file, 0, SEEK_SET);
    // An empty file still gets one byte, so a null pointer means only that memory ran out. It
    // loads with size 0, and the subclass has to judge that.
    imageData = new (std::nothrow) uint8_t[size > 0 ? size : 1];
    if (!imageData) {
        close();
        return false;
    }
    imageSize = (int)size;
    size_t got = size > 0 ? fread(imageData, 1, (size_t)size, file) : 0;
    if (got != (size_t)size) {
        close();
        clear();
        return false;
    }
    // On success the file stays open and the caller closes it; the failure paths above have
    // already done so.
    return true;
}

void FloppyImage::removeInterruptedSave(const std::string& path)
{
    if (AtomicFile::removeLeftover(path)) {
        Debug::out(LOG_INFO, "FloppyImage -- removed %s, left by an interrupted save", AtomicFile::temporaryOf(path).c_str());
    }
}

// A crash leaves the old image or the new one, and the next open or save removes its temporary file.
bool FloppyImage::writeFileSafely(const std::string& path, const uint8_t* data, size_t length)
{
    if (!AtomicFile::replace(path, data, length, 0644, false)) {
        Debug::out(LOG_ERROR, "FloppyImage::writeFileSafely -- failed to save %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}
