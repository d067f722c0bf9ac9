#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/FloppySlots.h"
#include "floppy/MfmCachedImage.h"

class FloppyImage;

const int EMPTY_IMAGE_SLOT = 3;

// One image slot as the encoder sees it. The four strings belong to ImageSilo
// (guarded by mtxFloppy); the rest is the encoder's, its request fields guarded
// by the encoder mutex.
struct FloppyEncoderSlot {
    explicit FloppyEncoderSlot(std::mutex* encoderMutex) : encImage(encoderMutex) {}

    int slotNo = 0;
    std::string imageFile;
    std::string imageFileNoExt;
    std::string atariSourcePath;
    std::string hostPath;

    bool encodeRequested = false;
    uint32_t requestTime = 0;
    uint32_t loadTime = 0;
    std::string encodePath;
    FloppyImage* image = nullptr;   // encoder thread only
    MfmCachedImage encImage;

    // Requests are counted, not timed: two within one millisecond stay two.
    uint32_t requestCount = 0;
    bool loading = false;
    // Bumped when a new image is installed; a written sector belongs to the
    // image of the generation it arrived in.
    uint32_t generation = 0;
    bool saveRetryPending = false;
    uint32_t saveRetryAt = 0;
};

// Sector record from Tilka: byte 0 track (bits 0-6) and side (bit 7), byte 1 the
// sector number, then the sector as pulse codes.
namespace writtensector {
const int kOffTrackSide = 0;
const int kOffSector = 1;
const uint8_t kSideBit = 0x80;
const uint8_t kTrackMask = 0x7F;
}

// The "qv floppy encode" thread: loads slot images, encodes their tracks (the
// current slot first), applies sectors that the ST wrote and saves changed images.
class FloppyEncoder : public IWrittenSectorSink {
public:
    static const int kSlots = 4;
    static const int kWrittenSectors = 128;
    static const int kMaxWrittenSize = 2048;

    FloppyEncoder();
    ~FloppyEncoder() override;
    FloppyEncoder(const FloppyEncoder&) = delete;
    FloppyEncoder& operator=(const FloppyEncoder&) = delete;

    // The process-wide encoder that the assembly starts as a thread.
    static FloppyEncoder& global();

    void addEncodeWholeImageRequest(int slotNo, const char* path);
    void addReencodeTrackRequest(int track, int side);
    void decodeMfmWrittenSector(int track, int side, int sector, const uint8_t* record, int size) override;
    void stop();
    void run();   // the thread body: begin, passes until stop(), finish

    // The thread body in steps, so a test can drive the passes itself.
    void begin();
    bool runPass();   // false once stop() was called
    void finish();    // applies queued sectors, saves and frees every image

    // For ImageSilo.
    FloppyEncoderSlot& slot(int index) { return *slots[index]; }
    int getCurrentSlot() const { return currentSlot; }
    void setCurrentSlot(int slot);
    // Copies the current slot's track into out once it is ready, waiting up to
    // waitMs, but not at all when the slot cannot produce it. False: not ready.
    bool copyCurrentTrack(int track, int side, uint8_t* out, int& bytes, int waitMs);
    void getCurrentTrackParams(int& tracks, int& sides, int& sectorsPerTrack);
    bool takeCurrentNewContent();

    // Save timing: after quietMs without writes, at the latest latestMs after the
    // first unsaved write, a failed save again after retryMs.
    void setSaveTiming(uint32_t quietMs, uint32_t latestMs, uint32_t retryMs);
    // True once nothing is requested, encoding or queued (tests, benchmarks).
    bool isIdle();
    bool waitUntilIdle(int timeoutMs);

private:
    struct WrittenSector {
        bool used = false;
        int slot = 0;
        int track = 0;
        int side = 0;
        int sector = 0;
        uint8_t* data = nullptr;
        int size = 0;
        uint64_t order = 0;
        uint32_t generation = 0;
    };

    void handleLoadFiles();
    void handleSaveFiles();
    FloppyEncoderSlot* findSlotToEncode();
    int getFreeWrittenSectorEntry();
    int getFirstWrittenSectorEntry(int onlySlot, bool anyGeneration);
    void handleOneWrittenSector();
    void drainWrittenSectors(int slotIndex, FloppyImage* image);
    void applyWrittenSector(WrittenSector& entry, FloppyImage* image, bool reencode);
    void freeWrittenSectorBuffers();
    void cleanup();
    bool workPending() const;
    bool canProduce(FloppyEncoderSlot& s, int track, int side) const;

    std::mutex mtx;
    std::condition_variable cond;        // work for the thread
    std::condition_variable trackCond;   // a track became ready or a load changed state
    bool stopFlag = false;
    bool running = false;
    std::atomic<int> currentSlot{EMPTY_IMAGE_SLOT};
    FloppyEncoderSlot* slots[kSlots];
    WrittenSector writtenSector[kWrittenSectors];
    uint64_t nextOrder = 1;
    uint32_t pauseDeadline = 0;

    uint32_t saveQuietMs = 5000;
    uint32_t saveLatestMs = 15000;
    uint32_t saveRetryMs = 5000;
};

// The thread entry and the request functions on the process-wide encoder.
void* floppyEncodeThreadCode(void* arg);
void floppyEncoder_stop();
void floppyEncoder_addEncodeWholeImageRequest(int slotNo, const char* path);
void floppyEncoder_addReencodeTrackRequest(int track, int side);
void floppyEncoder_decodeMfmWrittenSector(int track, int side, int sector, const uint8_t* record, int size);
