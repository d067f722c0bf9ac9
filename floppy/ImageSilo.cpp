/*
 * Assigns image files to the floppy slots and hands them to the encoder, which turns them into
 * track data. The slot strings live in the encoder's slots; this code changes them, asks for a new
 * encoding where the image changed and writes the host paths to the settings. A track request is
 * answered from the current slot through sendBuffer, or with the prepared empty track when no data
 * can be had. An invalid slot choice selects the empty-image slot.
 */
#include "floppy/ImageSilo.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/PathRoot.h"
#include "core/Settings.h"
#include "core/SettingsReloadRegistry.h"
#include "core/Utils.h"
#include "floppy/FloppySetup.h"

namespace {
// Pulse codes 2 2 2 1 1 2 repeating: an endless 0x4E gap, a track without sectors.
const uint8_t kEmptyTrackPattern[3] = {0xA9, 0x6A, 0x96};

void slotKey(int slot, char* key, size_t size)
{
    snprintf(key, size, "FLOPPY_IMAGE_%d", slot);
}
}

// Slots are cleared and the empty one is made current before loadSettings() fills the user slots.
// reloadRegistry is still null here, so this first load notifies nobody.
ImageSilo::ImageSilo(FloppyEncoder& enc) : encoder(enc)
{
    for (int i = 0; i < mfm::kTrackBufferSize; i++) {
        emptyTrack[i] = kEmptyTrackPattern[i % 3];
    }
    memset(sendBuffer, 0, sizeof(sendBuffer));
    // The bound is inclusive so that the empty-image slot is cleared too.
    for (int i = 0; i <= EMPTY_IMAGE_SLOT; i++) {
        clearSlot(i);
    }
    encoder.setCurrentSlot(EMPTY_IMAGE_SLOT);
    statusSlot = -1;

    std::string emptyImage = PathRoot::apply("/tmp/emptyimage.st");
    if (FloppySetup::newImage(emptyImage)) {
        Debug::out(LOG_DEBUG, "ImageSilo created empty image (for no selected image)");
        encoder.addEncodeWholeImageRequest(EMPTY_IMAGE_SLOT, emptyImage.c_str());
    } else {
        Debug::out(LOG_DEBUG, "ImageSilo failed to create empty image! (for no selected image)");
    }
    loadSettings();
}

ImageSilo::~ImageSilo() {}

std::string ImageSilo::withoutExtension(const std::string& name)
{
    std::string base, ext;
    Utils::splitFilenameFromExt(name, base, ext);
    return base;
}

void ImageSilo::loadSettings()
{
    Settings s;
    for (int slot = 0; slot < kUserSlots; slot++) {
        char key[32];
        slotKey(slot, key, sizeof(key));
        std::string path = s.getString(key, "");
        // In test mode every user slot gets the same configuration image, whatever the settings
        // hold.
        if (flags.test) {
            path = PathRoot::apply("/qv/app/qv_conf.st");
        }
        // A slot without a stored path is left as it is, not cleared.
        if (path.empty()) {
            continue;
        }
        std::string dir, file;
        Utils::splitFilenameFromPath(path, dir, file);
        // Passes false because the path has just come from the settings; saving it again would be
        // pointless work.
        add(slot, file, path, "", false);
    }
    if (reloadRegistry) {
        reloadRegistry->reloadSettings(SETTINGSUSER_FLOPPY_IMAGES);
    }
}

// Stores just the host path of each slot, so the Atari source path does not survive a restart. An
// emptied slot is stored as an empty string, which loadSettings() skips.
void ImageSilo::saveSettings()
{
    Settings s;
    for (int slot = 0; slot < kUserSlots; slot++) {
        char key[32];
        slotKey(slot, key, sizeof(key));
        const std::string& hostPath = encoder.slot(slot).hostPath;
        if (s.getString(key, "") != hostPath) {
            s.setString(key, hostPath.c_str());
        }
    }
    if (reloadRegistry) {
        reloadRegistry->reloadSettings(SETTINGSUSER_FLOPPY_IMAGES);
    }
}

void ImageSilo::add(int slot, const std::string& imageFile, const std::string& hostPath,
                    const std::string& atariSourcePath, bool saveToSettings)
{
    // The empty-image slot is refused as well, so its image cannot be replaced through here.
    if (slot < 0 || slot >= kUserSlots) {
        return;
    }
    FloppyEncoderSlot& s = encoder.slot(slot);
    s.imageFile = imageFile;
    s.imageFileNoExt = withoutExtension(imageFile);
    s.atariSourcePath = atariSourcePath;
    s.hostPath = hostPath;
    // displayNames repeats imageFile for getSlotImageName(); code that changes one must change the
    // other.
    displayNames[slot] = imageFile;
    encoder.addEncodeWholeImageRequest(slot, hostPath.c_str());
    if (saveToSettings) {
        saveSettings();
    }
}

void ImageSilo::add(int slot, const char* hostPath, const char* imageName, bool saveToSettings)
{
    add(slot, imageName ? imageName : "", hostPath ? hostPath : "", "", saveToSettings);
}

// Code 0 swaps slots 0 and 1, code 1 swaps 1 and 2, code 2 swaps 2 and 0; other codes do nothing.
void ImageSilo::swap(int pairCode)
{
    static const int pairs[3][2] = {{0, 1}, {1, 2}, {2, 0}};
    if (pairCode < 0 || pairCode > 2) {
        return;
    }
    FloppyEncoderSlot& a = encoder.slot(pairs[pairCode][0]);
    FloppyEncoderSlot& b = encoder.slot(pairs[pairCode][1]);
    std::swap(a.imageFile, b.imageFile);
    std::swap(a.imageFileNoExt, b.imageFileNoExt);
    std::swap(a.atariSourcePath, b.atariSourcePath);
    std::swap(a.hostPath, b.hostPath);
    for (int i = 0; i < kUserSlots; i++) {
        displayNames[i] = encoder.slot(i).imageFile;
    }
    // Just the strings were exchanged, not the encoded data, so both slots are encoded again from
    // their new paths.
    encoder.addEncodeWholeImageRequest(a.slotNo, a.hostPath.c_str());
    encoder.addEncodeWholeImageRequest(b.slotNo, b.hostPath.c_str());
    saveSettings();
}

void ImageSilo::remove(int slot)
{
    if (slot < 0 || slot >= kUserSlots) {
        return;
    }
    displayNames[slot].clear();
    FloppyEncoderSlot& s = encoder.slot(slot);
    if (s.imageFile.empty()) {
        return;
    }
    // Only our own uploads and blanks in /tmp are deleted; a ".." could lead elsewhere.
    std::string tmp = PathRoot::apply("/tmp/");
    // Example: under the root, /tmp/a.st is deleted, while /tmp/../a.st passes the prefix test but
    // is kept because of its "/..".
    if (s.hostPath.compare(0, tmp.size(), tmp) == 0 && s.hostPath.find("/..") == std::string::npos) {
        unlink(s.hostPath.c_str());
    }
    // Must follow the unlink, since it wipes hostPath. Saving afterwards keeps the removed image
    // from returning at the next load.
    clearSlot(slot);
    saveSettings();
}

// Unlike remove(), this accepts the empty-image slot and touches neither files nor settings.
void ImageSilo::clearSlot(int slot)
{
    if (slot < 0 || slot > EMPTY_IMAGE_SLOT) {
        return;
    }
    FloppyEncoderSlot& s = encoder.slot(slot);
    s.imageFile.clear();
    s.imageFileNoExt.clear();
    s.atariSourcePath.clear();
    s.hostPath.clear();
    if (slot < kUserSlots) {
        displayNames[slot].clear();
    }
}

// Names start at offsets 0, 160 and 320. Each is cut to 79 bytes, and the zero fill terminates it.
void ImageSilo::dumpStringsToBuffer(uint8_t* out512)
{
    memset(out512, 0, 512);
    for (int i = 0; i < kUserSlots; i++) {
        const std::string& name = encoder.slot(i).imageFile;
        size_t n = name.size() < (size_t)kNameMax ? name.size() : (size_t)kNameMax;
        memcpy(out512 + i * kNameStride, name.data(), n);
    }
}

// Bit n stands for slot n: images in slots 0 and 2 give 1 + 4 = 5.
uint8_t ImageSilo::getSlotBitmaps()
{
    uint8_t bits = 0;
    for (int i = 0; i < kUserSlots; i++) {
        if (!encoder.slot(i).imageFile.empty()) {
            bits |= (uint8_t)(1 << i);
        }
    }
    return bits;
}

void ImageSilo::setCurrentSlot(int slot)
{
    if (slot < 0 || slot >= kUserSlots) {
        encoder.setCurrentSlot(EMPTY_IMAGE_SLOT);
        statusSlot = -1;
    } else {
        encoder.setCurrentSlot(slot);
        statusSlot = slot;
    }
    // Comes after the selection because it reads the current slot back from the encoder, which may
    // be the empty-image slot.
    encoder.slot(encoder.getCurrentSlot()).encImage.clearNewContent();

    char line[kDisplayLineMax + 1];
    if (statusSlot < 0) {
        snprintf(line, sizeof(line), "FDD : empty");
    } else {
        // snprintf cuts the line at 31 characters; "FDD0: " takes 6 of them, leaving 25 for the
        // name.
        snprintf(line, sizeof(line), "FDD%d: %s", statusSlot, encoder.slot(statusSlot).imageFile.c_str());
    }
    // Hooks are optional, and calling an empty std::function would throw.
    if (hooks.displaySetLine) {
        hooks.displaySetLine(kDisplayLine, line);
    }
    if (hooks.displayShowScreen) {
        hooks.displayShowScreen(0);
    }
    if (hooks.beeperBeep) {
        hooks.beeperBeep(0);
    }
}

int ImageSilo::getCurrentSlot()
{
    return encoder.getCurrentSlot();
}

bool ImageSilo::currentSlotHasNewContent()
{
    return encoder.takeCurrentNewContent();
}

// The returned pointer refers to a buffer of this object, and the next successful call overwrites
// sendBuffer. The encoder may take up to kTrackWaitMs to deliver before the empty track is
// returned instead.
const uint8_t* ImageSilo::getEncodedTrack(int track, int side, int& bytes)
{
    if (encoder.copyCurrentTrack(track, side, sendBuffer, bytes, kTrackWaitMs)) {
        return sendBuffer;
    }
    return emptyTrack;
}

const uint8_t* ImageSilo::getEncodedTrack(int track, int side)
{
    int bytes = 0;
    return getEncodedTrack(track, side, bytes);
}

void ImageSilo::getTrackParams(int& tracks, int& sides, int& sectorsPerTrack)
{
    encoder.getCurrentTrackParams(tracks, sides, sectorsPerTrack);
}

// Compares the full name with its extension, unlike the two methods below.
bool ImageSilo::containsImage(const char* name)
{
    if (!name) {
        return false;
    }
    for (int i = 0; i < kUserSlots; i++) {
        if (encoder.slot(i).imageFile == name) {
            return true;
        }
    }
    return false;
}

// Ignores the extension, so GAME.ZIP is found in a slot that holds GAME.ST. Writes exactly three
// bytes, 2 for a match and 1 otherwise.
void ImageSilo::containsImageInSlots(const std::string& name, uint8_t* out3)
{
    std::string base = withoutExtension(name);
    for (int i = 0; i < kUserSlots; i++) {
        out3[i] = (encoder.slot(i).imageFileNoExt == base) ? 2 : 1;
    }
}

void ImageSilo::removeByFileName(const std::string& name)
{
    std::string base = withoutExtension(name);
    // Goes on after a match, as the same image may sit in several slots.
    for (int i = 0; i < kUserSlots; i++) {
        if (encoder.slot(i).imageFileNoExt == base) {
            remove(i);
        }
    }
}

// Hands out the encoder's own slot, not a copy; the empty-image slot gives nullptr.
FloppyEncoderSlot* ImageSilo::getSiloSlot(int slot)
{
    return (slot >= 0 && slot < kUserSlots) ? &encoder.slot(slot) : nullptr;
}

const std::string* ImageSilo::getSlotImageName(int slot) const
{
    return (slot >= 0 && slot < kUserSlots) ? &displayNames[slot] : nullptr;
}
