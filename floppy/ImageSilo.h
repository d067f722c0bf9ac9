/*
 * Declares the slot manager that stands between the floppy commands, the settings and the encoder.
 * Slot contents belong to the encoder, while this class holds the display names, the slot shown as
 * status and the track buffers it hands out. The registry and the hooks are set after construction
 * and may stay unset.
 */
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/FloppySlots.h"
#include "floppy/FloppyEncoder.h"
#include "floppy/MfmCachedImage.h"

class SettingsReloadRegistry;

// The three user image slots and the empty-image slot: which image is where, the
// current slot, and the encoded track for the core's track service. Every call
// runs with shared.mtxFloppy held by the caller.
class ImageSilo : public IFloppySlots {
public:
    static const int kUserSlots = 3;
    // Upper limit, in milliseconds, given to the encoder for delivering one track.
    static const int kTrackWaitMs = 500;
    // Three strides make 480 bytes, which fits the 512-byte dump; a larger stride or more slots
    // must still fit.
    static const int kNameStride = 160;   // per slot in the ST's name dump
    static const int kNameMax = 79;

    // The front display and beeper, when the assembly has them.
    struct Hooks {
        std::function<void(int line, const char* text)> displaySetLine;
        std::function<void(int screen)> displayShowScreen;
        std::function<void(int sound)> beeperBeep;
    };
    static const int kDisplayLine = 3;
    static const int kDisplayLineMax = 31;

    // Keeps a reference, so an encoder passed in must outlive this object.
    explicit ImageSilo(FloppyEncoder& encoder = FloppyEncoder::global());
    ~ImageSilo() override;
    ImageSilo(const ImageSilo&) = delete;
    ImageSilo& operator=(const ImageSilo&) = delete;

    void setSettingsReloadRegistry(SettingsReloadRegistry* registry) { reloadRegistry = registry; }
    void setHooks(const Hooks& h) { hooks = h; }
    void loadSettings();
    void saveSettings();

    void add(int slot, const std::string& imageFile, const std::string& hostPath, const std::string& atariSourcePath,
             bool saveToSettings);
    void add(int slot, const char* hostPath, const char* imageName, bool saveToSettings) override;
    // Takes a code for a pair of slots, not a slot number.
    void swap(int pairCode);
    void remove(int slot);
    void clearSlot(int slot);

    void dumpStringsToBuffer(uint8_t* out512);
    uint8_t getSlotBitmaps();
    uint8_t getSlotBitmap() override { return getSlotBitmaps(); }

    void setCurrentSlot(int slot) override;
    int getCurrentSlot() override;
    bool currentSlotHasNewContent() override;

    const uint8_t* getEmptyTrack() override { return emptyTrack; }
    const uint8_t* getEncodedTrack(int track, int side, int& bytes);
    const uint8_t* getEncodedTrack(int track, int side) override;
    void getTrackParams(int& tracks, int& sides, int& sectorsPerTrack) override;

    bool containsImage(const char* name);
    void containsImageInSlots(const std::string& name, uint8_t* out3);
    void removeByFileName(const std::string& name);
    FloppyEncoderSlot* getSiloSlot(int slot);
    // Gives -1 while the empty-image slot is selected, where getCurrentSlot() gives
    // EMPTY_IMAGE_SLOT.
    int getSlotForStatus() const { return statusSlot; }
    // The pointer refers to a member string, whose text changes with later add, swap and remove
    // calls.
    const std::string* getSlotImageName(int slot) const;

private:
    static std::string withoutExtension(const std::string& name);

    FloppyEncoder& encoder;
    SettingsReloadRegistry* reloadRegistry = nullptr;
    Hooks hooks;
    uint8_t emptyTrack[mfm::kTrackBufferSize];
    // Holds a copy of the last delivered track, so the caller does not read the encoder's own
    // data.
    uint8_t sendBuffer[mfm::kTrackBufferSize];
    std::string displayNames[kUserSlots];
    int statusSlot = -1;
};
