/*
 * Provides in-memory doubles for the image slots and for the receiver of written sectors, so that
 * code driving either interface can run without real images and have its calls checked afterwards.
 * Both record their calls in vectors. The slot overrides take no lock and rely on the caller
 * holding mtxFloppy, while the sink guards its records with a mutex of its own.
 */
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/FloppySlots.h"
#include "core/SharedObjects.h"

// Image slots as the core loop sees them; the core calls them under mtxFloppy,
// so tests read them under the same lock (locked()).
struct StubSlots : IFloppySlots {
    int tracks = 80, sides = 2, spt = 9;
    uint8_t bitmap = 0x03;
    int current = 0;
    bool newContent = false;
    std::vector<int> setSlotCalls;
    std::vector<std::string> added;
    std::vector<uint8_t> track = std::vector<uint8_t>(13800, 0);
    std::vector<uint8_t> empty = std::vector<uint8_t>(13800, 0x4E);

    // The sum is cut to its low 8 bits: track 79, side 1, byte 0 gives 237 + 101 = 338, stored as
    // 82.
    static uint8_t patternByte(int t, int s, int i) { return (uint8_t)(t * 3 + s * 101 + i * 7); }

    void getTrackParams(int& t, int& s, int& n) override
    {
        t = tracks;
        s = sides;
        n = spt;
    }
    const uint8_t* getEncodedTrack(int t, int s) override
    {
        // One buffer serves all tracks, so a pointer from an earlier call shows the bytes of the
        // latest request.
        for (int i = 0; i < 13800; i++) track[(size_t)i] = patternByte(t, s, i);
        return track.data();
    }
    const uint8_t* getEmptyTrack() override { return empty.data(); }
    int getCurrentSlot() override { return current; }
    void setCurrentSlot(int slot) override
    {
        current = slot;
        setSlotCalls.push_back(slot);
    }
    uint8_t getSlotBitmap() override { return bitmap; }
    bool currentSlotHasNewContent() override
    {
        // Reading clears the flag, so new content is reported once for each time a test sets it.
        bool b = newContent;
        newContent = false;
        return b;
    }
    void add(int slot, const char* hostPath, const char* imageName, bool save) override
    {
        added.push_back(std::to_string(slot) + " " + hostPath + " " + imageName + (save ? " saved" : " unsaved"));
        // The call is already recorded when the callback runs; an unset callback is skipped
        // because calling an empty std::function throws.
        if (onAdd) onAdd();
    }
    std::function<void()> onAdd;   // runs inside add, on the caller's thread

    // The result is stored before the unlock, so f has to return a value; a void f does not
    // compile.
    template <typename F>
    auto locked(F f)
    {
        pthread_mutex_lock(&shared.mtxFloppy);
        auto r = f(*this);
        pthread_mutex_unlock(&shared.mtxFloppy);
        return r;
    }
};

struct StubSink : IWrittenSectorSink {
    std::mutex mtx;
    struct Record {
        int track, side, sector;
        std::vector<uint8_t> bytes;
    };
    std::vector<Record> records;
    void decodeMfmWrittenSector(int track, int side, int sector, const uint8_t* data, int count) override
    {
        std::lock_guard<std::mutex> lock(mtx);
        // The bytes are copied, so the caller may reuse its buffer after the call.
        records.push_back({track, side, sector, std::vector<uint8_t>(data, data + count)});
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mtx);
        return records.size();
    }
};
