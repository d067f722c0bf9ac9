/*
 * Runs the background work for the floppy slots: loading images, encoding their tracks to MFM,
 * applying sectors the ST wrote and saving changed images. Other threads leave requests under the
 * mutex and signal cond; the encoder thread picks them up in runPass and signals trackCond when a
 * track or slot changes state. The images themselves are used without the mutex, because only the
 * encoder thread works on them while it runs. A generation number per slot ties each written
 * sector to the image it was meant for. The free functions at the end forward to one global
 * encoder.
 */
#include "floppy/FloppyEncoder.h"

#include <chrono>
#include <cstring>
#include <new>

#include "core/Debug.h"
#include "core/Utils.h"
#include "floppy/FloppyImage.h"
#include "floppy/FloppyImageFactory.h"

namespace {
const int kIdleWaitMs = 2000;   // saves are looked at least this often
const int kBusyRunMs = 50;      // a busy thread rests kBusyRestMs after this long
const int kBusyRestMs = 5;
}

FloppyEncoder::FloppyEncoder()
{
    for (int i = 0; i < kSlots; i++) {
        slots[i] = new FloppyEncoderSlot(&mtx);
        slots[i]->slotNo = i;
    }
}

// Cleans up even if run() never ran. After a finished run the repeated cleanup finds null pointers
// and does nothing more. The thread must have ended by now, as it uses the slots.
FloppyEncoder::~FloppyEncoder()
{
    cleanup();
    for (FloppyEncoderSlot* s : slots) {
        delete s;
    }
}

FloppyEncoder& FloppyEncoder::global()
{
    static FloppyEncoder encoder;
    return encoder;
}

void FloppyEncoder::setSaveTiming(uint32_t quietMs, uint32_t latestMs, uint32_t retryMs)
{
    std::lock_guard<std::mutex> lock(mtx);
    saveQuietMs = quietMs;
    saveLatestMs = latestMs;
    saveRetryMs = retryMs;
}

void FloppyEncoder::addEncodeWholeImageRequest(int slotNo, const char* path)
{
    Debug::out(LOG_DEBUG, "floppyEncoder_addEncodeWholeImageRequest -- slotNo: %d, image: %s", slotNo,
               path ? path : "");
    if (slotNo < 0 || slotNo >= kSlots) {
        return;
    }
    std::lock_guard<std::mutex> lock(mtx);
    FloppyEncoderSlot& s = *slots[slotNo];
    s.encodeRequested = true;
    s.requestTime = Utils::getCurrentMs();
    // handleLoadFiles compares this count before and after a load to notice a newer request, which
    // the flag alone could not show.
    s.requestCount++;
    s.encodePath = path ? path : "";
    cond.notify_all();
}

void FloppyEncoder::addReencodeTrackRequest(int track, int side)
{
    Debug::out(LOG_DEBUG, "floppyEncoder_addReencodeTrackRequest - track: %d, side: %d", track, side);
    std::lock_guard<std::mutex> lock(mtx);
    slots[currentSlot]->encImage.askToReencodeTrack(track, side);
    cond.notify_all();
}

// Queues a raw record for the encoder thread; decoding happens there. The record is copied, so the
// caller may reuse its buffer after the return.
void FloppyEncoder::decodeMfmWrittenSector(int track, int side, int sector, const uint8_t* record, int size)
{
    // Read once, so that the check, the slot number and the generation all refer to the same slot
    // even if the current slot changes meanwhile.
    int cur = currentSlot;
    if (cur == EMPTY_IMAGE_SLOT) {
        Debug::out(LOG_DEBUG, "floppyEncoder_decodeMfmWrittenSector - NOT writing to empty image slot");
        return;
    }
    if (size > kMaxWrittenSize) {
        Debug::out(LOG_ERROR, "floppyEncoder_decodeMfmWrittenSector - size: %d > %d !!! sector not stored", size,
                   kMaxWrittenSize);
        return;
    }
    if (!record || size < 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(mtx);
    int index = getFreeWrittenSectorEntry();
    Debug::out(LOG_DEBUG,
               "floppyEncoder_decodeMfmWrittenSector - track: %d, side: %d, sector: %d, size: %d -> writtenSector "
               "index: %d",
               track, side, sector, size, index);
    if (index >= 0) {
        WrittenSector& e = writtenSector[index];
        e.used = true;
        e.slot = cur;
        e.track = track;
        e.side = side;
        e.sector = sector;
        memcpy(e.data, record, size);
        e.size = size;
        e.order = nextOrder++;
        // Marks which image the sector belongs to. A load raises the slot's generation, and a
        // sector with an older number no longer reaches the new image.
        e.generation = slots[cur]->generation;
    }
    cond.notify_all();
}

void FloppyEncoder::stop()
{
    std::lock_guard<std::mutex> lock(mtx);
    stopFlag = true;
    cond.notify_all();
}

void FloppyEncoder::setCurrentSlot(int slot)
{
    // Any number outside the real slots selects the empty one, so currentSlot is a valid index
    // into slots.
    currentSlot = (slot >= 0 && slot < EMPTY_IMAGE_SLOT) ? slot : EMPTY_IMAGE_SLOT;
}

// Needs the mutex. Buffers are allocated on first use and kept for later sectors. The entry is not
// marked used here; the caller does that before it releases the mutex. Returns -1 when all entries
// are taken or memory runs out.
int FloppyEncoder::getFreeWrittenSectorEntry()
{
    for (int i = 0; i < kWrittenSectors; i++) {
        WrittenSector& e = writtenSector[i];
        if (e.used) {
            continue;
        }
        if (!e.data) {
            e.data = new (std::nothrow) uint8_t[kMaxWrittenSize];
            if (!e.data) {
                return -1;
            }
        }
        memset(e.data, 0, kMaxWrittenSize);
        return i;
    }
    return -1;
}

// Needs the mutex. onlySlot -1 means all slots, and anyGeneration also lets sectors of replaced
// images through. The entry stays marked used until the caller has dealt with it.
int FloppyEncoder::getFirstWrittenSectorEntry(int onlySlot, bool anyGeneration)
{
    // Oldest first: sectors are applied in the order the ST wrote them.
    int best = -1;
    for (int i = 0; i < kWrittenSectors; i++) {
        const WrittenSector& e = writtenSector[i];
        if (!e.used || (onlySlot >= 0 && e.slot != onlySlot)) {
            continue;
        }
        if (!anyGeneration && e.generation != slots[e.slot]->generation) {
            continue;
        }
        if (best < 0 || e.order < writtenSector[best].order) {
            best = i;
        }
    }
    return best;
}

void FloppyEncoder::freeWrittenSectorBuffers()
{
    for (WrittenSector& e : writtenSector) {
        delete[] e.data;
        e.data = nullptr;
        e.used = false;
    }
}

bool FloppyEncoder::workPending() const
{
    for (const FloppyEncoderSlot* s : slots) {
        if (s->encodeRequested || s->encImage.gotTracksToEncode()) {
            return true;
        }
    }
    for (const WrittenSector& e : writtenSector) {
        if (e.used) {
            return true;
        }
    }
    return false;
}

// Tells a waiting reader whether a track can still turn up. Loading and requested slots count
// because their tracks are not known yet; without a running thread nothing will come.
bool FloppyEncoder::canProduce(FloppyEncoderSlot& s, int track, int side) const
{
    return running && (s.loading || s.encodeRequested || s.encImage.canEncodeTrack(track, side));
}

void FloppyEncoder::run()
{
    begin();
    while (runPass()) {
    }
    finish();
}

// Leaves stopFlag alone, so a stop() that came before the thread started still ends it in its
// first pass.
void FloppyEncoder::begin()
{
    Debug::out(LOG_DEBUG, "Floppy encode thread starting...");
    std::lock_guard<std::mutex> lock(mtx);
    for (int i = 0; i < kSlots; i++) {
        slots[i]->slotNo = i;
    }
    running = true;
    pauseDeadline = Utils::getEndTime(kBusyRunMs);
}

// One round of the thread; false means stop. Saving and loading run before the wait, so the
// timeout of kIdleWaitMs also sets how often an idle thread checks for due saves.
bool FloppyEncoder::runPass()
{
    handleSaveFiles();
    handleLoadFiles();
    {
        std::unique_lock<std::mutex> lock(mtx);
        if (!workPending() && !stopFlag) {
            // Steady clock: a changed wall clock neither stretches nor skips the wait.
            cond.wait_for(lock, std::chrono::milliseconds(kIdleWaitMs), [this] { return stopFlag || workPending(); });
            // Time spent waiting was rest already, so the busy period starts afresh.
            pauseDeadline = Utils::getEndTime(kBusyRunMs);
        }
        if (stopFlag) {
            // Waiting readers are woken with running false, so canProduce fails and they return
            // instead of sitting out their timeout.
            running = false;
            trackCond.notify_all();
            return false;
        }
    }
    if (Utils::isPast(pauseDeadline)) {
        Utils::sleepMs(kBusyRestMs);
        pauseDeadline = Utils::getEndTime(kBusyRunMs);
    }

    // One track side and at most one written sector per pass.
    FloppyEncoderSlot* s = findSlotToEncode();
    if (s) {
        if (!s->image) {
            std::lock_guard<std::mutex> lock(mtx);
            // Without an image these requests can't be met; left in place they would keep
            // workPending true and the thread would spin.
            s->encImage.clearTracksToEncode();
        } else {
            int track, side;
            // Encoding runs without the mutex held here, so other threads can queue sectors and
            // copy finished tracks meanwhile.
            if (s->encImage.encodeSingleTrack(s->image, track, side)) {
                std::lock_guard<std::mutex> lock(mtx);
                trackCond.notify_all();
            }
        }
    }
    handleOneWrittenSector();
    return true;
}

void FloppyEncoder::finish()
{
    {
        std::lock_guard<std::mutex> lock(mtx);
        running = false;
        trackCond.notify_all();
    }
    cleanup();
    std::lock_guard<std::mutex> lock(mtx);
    // Cleared last, so that run() can be started again after a stop.
    stopFlag = false;
}

bool FloppyEncoder::isIdle()
{
    std::lock_guard<std::mutex> lock(mtx);
    bool busy = workPending();
    for (const FloppyEncoderSlot* s : slots) {
        busy = busy || s->loading;
    }
    return !busy;
}

// The current slot goes first because copyCurrentTrack waits for its tracks; the others follow in
// index order.
FloppyEncoderSlot* FloppyEncoder::findSlotToEncode()
{
    std::lock_guard<std::mutex> lock(mtx);
    FloppyEncoderSlot* cur = slots[currentSlot];
    if (cur->encImage.gotTracksToEncode()) {
        return cur;
    }
    for (FloppyEncoderSlot* s : slots) {
        if (s->encImage.gotTracksToEncode()) {
            return s;
        }
    }
    return nullptr;
}

// Decodes one record and writes it to the image. The caller must not hold the mutex, as it is
// taken here when reencode is set. Draining passes false, since the image is about to go and new
// tracks would be wasted.
void FloppyEncoder::applyWrittenSector(WrittenSector& e, FloppyImage* image, bool reencode)
{
    FloppyEncoderSlot& s = *slots[e.slot];
    uint8_t decoded[FloppyImage::kSectorSize];
    bool good = s.encImage.decodeMfmBuffer(e.data, e.size, decoded);
    int index = (int)(&e - writtenSector);
    Debug::out(LOG_DEBUG, "Written sector at index: %d decoded, good: %d, got image: %d", index, good ? 1 : 0,
               image ? 1 : 0);
    if (!good || !image) {
        return;
    }
    // Refers to the buffer just decoded, so it has to be asked after decodeMfmBuffer.
    if (s.encImage.idMarkFound()) {
        Debug::out(LOG_DEBUG, "Detected FORMAT TRACK");
        int tracks = 0, sides = 0, spt = 0;
        image->getParams(tracks, sides, spt);
        uint8_t zeros[FloppyImage::kSectorSize] = {0};
        // A format blanks the whole track: with 9 sectors per track, sectors 1 to 9 are written
        // with zeros.
        for (int n = 1; n <= spt; n++) {
            image->writeSector(e.track, e.side, n, zeros);
        }
    } else {
        Debug::out(LOG_DEBUG, "Detected WRITE SECTOR");
        image->writeSector(e.track, e.side, e.sector, decoded);
    }
    if (reencode) {
        std::lock_guard<std::mutex> lock(mtx);
        s.encImage.askToReencodeTrack(e.track, e.side);
    }
}

void FloppyEncoder::handleOneWrittenSector()
{
    int index;
    bool current;
    {
        std::lock_guard<std::mutex> lock(mtx);
        // Outdated sectors are fetched too. Skipped, they would hold their entries and keep
        // workPending true.
        index = getFirstWrittenSectorEntry(-1, true);
        if (index < 0) {
            return;
        }
        WrittenSector& e = writtenSector[index];
        current = (e.generation == slots[e.slot]->generation);
    }
    // Read without the mutex: while used is true, getFreeWrittenSectorEntry passes the entry over
    // and nobody else writes to it.
    WrittenSector& e = writtenSector[index];
    if (current) {
        applyWrittenSector(e, slots[e.slot]->image, true);
    } else {
        // The ST wrote it to an image that has since been replaced in this slot.
        Debug::out(LOG_ERROR, "FloppyEncoder::handleOneWrittenSector -- sector %d of track %d, side %d dropped, slot %d "
                   "has another image now", e.sector, e.track, e.side, e.slot);
    }
    std::lock_guard<std::mutex> lock(mtx);
    e.used = false;
}

// Applies queued sectors until none of the current generation is left, for one slot or, with -1,
// for all, each with its own image. A null image just empties the queue.
void FloppyEncoder::drainWrittenSectors(int slotIndex, FloppyImage* image)
{
    while (true) {
        int index;
        {
            std::lock_guard<std::mutex> lock(mtx);
            index = slotIndex >= 0 ? getFirstWrittenSectorEntry(slotIndex, false) : getFirstWrittenSectorEntry(-1, false);
            if (index < 0) {
                return;
            }
        }
        WrittenSector& e = writtenSector[index];
        applyWrittenSector(e, slotIndex >= 0 ? image : slots[e.slot]->image, false);
        std::lock_guard<std::mutex> lock(mtx);
        e.used = false;
    }
}

void FloppyEncoder::handleLoadFiles()
{
    for (int i = 0; i < kSlots; i++) {
        FloppyEncoderSlot& s = *slots[i];
        std::string path;
        uint32_t requestsSeen;
        {
            std::lock_guard<std::mutex> lock(mtx);
            if (!s.encodeRequested) {
                continue;
            }
            s.encImage.clearWholeCachedImage();
            s.loadTime = Utils::getCurrentMs();
            path = s.encodePath;
            requestsSeen = s.requestCount;
            // Keeps copyCurrentTrack waiting for the new image, as canProduce counts a loading
            // slot.
            s.loading = true;
            trackCond.notify_all();
        }

        // Sectors the ST wrote to the old image go into it before it is saved and dropped.
        drainWrittenSectors(i, s.image);
        if (s.image) {
            Debug::out(LOG_DEBUG, "floppyEncoder_handleLoadFiles -- deleting old image from memory");
            delete s.image;   // saves unsaved sectors
            s.image = nullptr;
        }

        FloppyImage* image = FloppyImageFactory::getImage(path.c_str());
        if (!image || !image->isLoaded()) {
            Debug::out(LOG_DEBUG, "floppyEncoder_handleLoadFiles - failed to load image %s", path.c_str());
            delete image;
            image = nullptr;
        } else {
            Debug::out(LOG_DEBUG, "floppyEncoder_handleLoadFiles - image %s loaded", path.c_str());
        }
        s.image = image;
        s.saveRetryPending = false;

        std::lock_guard<std::mutex> lock(mtx);
        if (image) {
            s.encImage.encodeAndCacheImage(image);
        }
        // Raised even after a failed load. Sectors queued since the drain carry the old number and
        // are dropped by handleOneWrittenSector.
        s.generation++;
        s.loading = false;
        // A request that came in during the load loads the slot again.
        if (s.requestCount == requestsSeen) {
            s.encodeRequested = false;
        }
        trackCond.notify_all();
    }
}

void FloppyEncoder::handleSaveFiles()
{
    uint32_t quietMs, latestMs, retryMs;
    {
        std::lock_guard<std::mutex> lock(mtx);
        quietMs = saveQuietMs;
        latestMs = saveLatestMs;
        retryMs = saveRetryMs;
    }
    for (int i = 0; i < kSlots; i++) {
        FloppyEncoderSlot& s = *slots[i];
        if (!s.image || !s.image->gotUnsavedChanges()) {
            continue;
        }
        uint32_t now = Utils::getCurrentMs();
        // Quiet for a while, or unsaved for too long while the ST keeps writing.
        bool quiet = (uint32_t)(now - s.image->getLastWriteTime()) >= quietMs;
        // With setSaveTiming(1000, 5000, 2000), an image written every 500 ms is never quiet, yet
        // is saved once its first unsaved write is 5000 ms old.
        bool overdue = (uint32_t)(now - s.image->getFirstUnsavedWriteTime()) >= latestMs;
        if (!quiet && !overdue) {
            continue;
        }
        if (s.saveRetryPending && !Utils::isPast(s.saveRetryAt)) {
            continue;
        }
        Debug::out(LOG_DEBUG, "floppyEncoder_handleSaveFiles -- saving slot %d", i);
        if (s.image->save()) {
            s.saveRetryPending = false;
        } else {
            s.saveRetryPending = true;
            // A failed save leaves the changes unsaved, so without this delay each pass would try
            // again at once.
            s.saveRetryAt = now + retryMs;
        }
    }
}

void FloppyEncoder::cleanup()
{
    // Sectors still queued belong to the images about to be saved.
    drainWrittenSectors(-1, nullptr);
    for (FloppyEncoderSlot* s : slots) {
        if (s->image) {
            s->image->clear();
            delete s->image;
            s->image = nullptr;
        }
    }
    std::lock_guard<std::mutex> lock(mtx);
    freeWrittenSectorBuffers();
    Debug::out(LOG_DEBUG, "Floppy encode thread terminated.");
}

// Copies an encoded track of the current slot, waiting up to waitMs for it. out must hold
// mfm::kTrackBufferSize bytes, as the whole buffer is copied while bytes tells the encoded length.
// The slot is chosen once, so a change of the current slot during the wait has no effect on this
// call.
bool FloppyEncoder::copyCurrentTrack(int track, int side, uint8_t* out, int& bytes, int waitMs)
{
    std::unique_lock<std::mutex> lock(mtx);
    FloppyEncoderSlot& s = *slots[currentSlot];
    auto tryCopy = [&]() {
        if (!s.encImage.isTrackReady(track, side)) {
            return false;
        }
        int size = 0;
        const uint8_t* data = s.encImage.getEncodedTrack(track, side, size);
        if (!data) {
            return false;
        }
        memcpy(out, data, mfm::kTrackBufferSize);
        bytes = size;
        return true;
    };
    if (tryCopy()) {
        return true;
    }
    // A slot without an image (or a track past it) will not get one by waiting.
    if (!canProduce(s, track, side)) {
        return false;
    }
    Debug::out(LOG_DEBUG, "floppyEncoder_addReencodeTrackRequest - track: %d, side: %d", track, side);
    s.encImage.askToReencodeTrack(track, side);
    cond.notify_all();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // Wakes for the finished track or once it can't come any more. The wait releases the mutex,
    // which the encoder needs to get on; the last tryCopy runs with it held again.
    trackCond.wait_until(lock, deadline, [&] {
        return s.encImage.isTrackReady(track, side) || !canProduce(s, track, side);
    });
    return tryCopy();
}

void FloppyEncoder::getCurrentTrackParams(int& tracks, int& sides, int& sectorsPerTrack)
{
    std::lock_guard<std::mutex> lock(mtx);
    slots[currentSlot]->encImage.getParams(tracks, sides, sectorsPerTrack);
}

bool FloppyEncoder::takeCurrentNewContent()
{
    return slots[currentSlot]->encImage.takeNewContent();
}

// Polls every 2 ms until no work is left. It needs the encoder running in another thread, or
// pending work stays and the call ends with false at the timeout.
bool FloppyEncoder::waitUntilIdle(int timeoutMs)
{
    uint32_t deadline = Utils::getEndTime((uint32_t)timeoutMs);
    while (!isIdle()) {
        if (Utils::isPast(deadline)) {
            return false;
        }
        Utils::sleepMs(2);
    }
    return true;
}

void* floppyEncodeThreadCode(void*)
{
    FloppyEncoder::global().run();
    return nullptr;
}

void floppyEncoder_stop()
{
    FloppyEncoder::global().stop();
}

void floppyEncoder_addEncodeWholeImageRequest(int slotNo, const char* path)
{
    FloppyEncoder::global().addEncodeWholeImageRequest(slotNo, path);
}

void floppyEncoder_addReencodeTrackRequest(int track, int side)
{
    FloppyEncoder::global().addReencodeTrackRequest(track, side);
}

void floppyEncoder_decodeMfmWrittenSector(int track, int side, int sector, const uint8_t* record, int size)
{
    FloppyEncoder::global().decodeMfmWrittenSector(track, side, sector, record, size);
}
