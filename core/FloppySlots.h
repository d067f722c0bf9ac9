#pragma once
#include <cstdint>

// What the core loop needs of the floppy image slots (implemented by the floppy
// subsystem's ImageSilo). Callers hold shared.mtxFloppy around each call.
class IFloppySlots {
public:
    virtual ~IFloppySlots() = default;

    virtual void getTrackParams(int& tracks, int& sides, int& sectorsPerTrack) = 0;
    // The current slot's encoded track (13800-byte buffer, 13790 bytes sent); may wait for the encoder.
    virtual const uint8_t* getEncodedTrack(int track, int side) = 0;
    virtual const uint8_t* getEmptyTrack() = 0;

    virtual int getCurrentSlot() = 0;
    virtual void setCurrentSlot(int slot) = 0;
    virtual uint8_t getSlotBitmap() = 0;             // bit n: slot n holds an image
    virtual bool currentSlotHasNewContent() = 0;     // cleared by asking

    // Puts an image into a slot without storing it in the settings (special images).
    virtual void add(int slot, const char* hostPath, const char* imageName, bool saveToSettings) = 0;
};

// Receives a sector written by the ST as MFM (the floppy encoder thread).
class IWrittenSectorSink {
public:
    virtual ~IWrittenSectorSink() = default;
    virtual void decodeMfmWrittenSector(int track, int side, int sector, const uint8_t* data, int count) = 0;
};

// Lights the slot LED on Ruvo (the core's setFloppyImageLed: slot 0..2, 255 for none);
// the caller holds mtxFloppy.
class IFloppyLed {
public:
    virtual ~IFloppyLed() = default;
    virtual void setFloppyImageLed(int slot) = 0;
};
