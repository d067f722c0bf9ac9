/*
 * Turns the sectors of a floppy image into one buffer of 2-bit pulse codes per track side and
 * turns pulse codes of a written sector back into bytes. encodeAndCacheImage takes the geometry,
 * then repeated calls of encodeSingleTrack pick a side that is not ready, build its stream and
 * mark it ready. Requests and the encoder meet in the record flags and nextIndex, under the mutex.
 * A new image needs clearWholeCachedImage first, because taking the geometry leaves old ready
 * flags standing. Encoder and decoder share the crc member, so they must not run at the same time.
 */
#include "floppy/MfmCachedImage.h"

#include <cstring>
#include <new>

#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/Utils.h"
#include "floppy/FloppyImage.h"

namespace {

// CRC-16, polynomial 0x1021, MSB first, no reflection, no final XOR.
struct CrcTable {
    uint16_t v[256];
    CrcTable()
    {
        // Each entry is the CRC of one byte starting from zero: for i = 1 the bit reaches the top
        // after seven shifts, and the eighth turns it into 0x1021.
        for (int i = 0; i < 256; i++) {
            uint16_t c = (uint16_t)(i << 8);
            for (int b = 0; b < 8; b++) {
                c = (c & 0x8000) ? (uint16_t)((c << 1) ^ 0x1021) : (uint16_t)(c << 1);
            }
            v[i] = c;
        }
    }
};
const CrcTable crcTable;

// Pulse code for the last three data bits (newest in bit 0); 0 = no transition.
const uint8_t kCodeForHistory[8] = {1, 2, 0, 1, 2, 3, 0, 1};

// The codes of one byte for each history before it, worked out once.
struct ByteCodes {
    uint8_t count;
    // Eight is enough: a bit gives at most one code, and a run of zeros or of ones gives one for
    // each bit.
    uint8_t codes[8];
    uint8_t history;
};
struct ByteCodeTable {
    ByteCodes v[8][256];
    ByteCodeTable()
    {
        // Example: byte 0x4E after history 1 passes through histories 2, 5, 2, 4, 1, 3, 7, 6.
        // Those with a transition give the codes 3, 2, 2, 1, 1, and history 6 is kept for the next
        // byte.
        for (int h = 0; h < 8; h++) {
            for (int byte = 0; byte < 256; byte++) {
                ByteCodes& e = v[h][byte];
                e.count = 0;
                uint8_t history = (uint8_t)h;
                for (int b = 7; b >= 0; b--) {
                    history = (uint8_t)(((history << 1) | ((byte >> b) & 1)) & 7);
                    if (kCodeForHistory[history]) {
                        e.codes[e.count++] = kCodeForHistory[history];
                    }
                }
                e.history = history;
            }
        }
    }
};
const ByteCodeTable byteCodeTable;

}  // namespace

uint16_t MfmCachedImage::crcUpdate(uint16_t crc, uint8_t byte)
{
    return (uint16_t)((crc << 8) ^ crcTable.v[((crc >> 8) ^ byte) & 0xFF]);
}

MfmCachedImage::MfmCachedImage(std::mutex* encoderMutex) : lock(encoderMutex ? encoderMutex : &ownMutex)
{
    // One block serves all the records. If it can't be had, every data pointer stays null and
    // encodeAndCacheImage refuses images, so no track is ever encoded.
    uint8_t* block = new (std::nothrow) uint8_t[(size_t)mfm::kTrackSides * mfm::kTrackBufferSize];
    if (!block) {
        Debug::out(LOG_ERROR, "MfmCachedImage::MfmCachedImage -- no memory for the track buffers");
    }
    for (int i = 0; i < mfm::kTrackSides; i++) {
        trackBuffers[i].data = block ? block + (size_t)i * mfm::kTrackBufferSize : nullptr;
    }
    clearWholeCachedImage();
}

MfmCachedImage::~MfmCachedImage()
{
    // The first record points to the start of the block; the others point inside it and must not
    // be freed.
    delete[] trackBuffers[0].data;
}

// Keeps the geometry and tracksToEncode. With gotImage false, the next encodeSingleTrack for a
// loaded image finds no work and sets the counter to zero itself.
void MfmCachedImage::clearWholeCachedImage()
{
    nextIndex = 0;
    gotImage = false;
    for (TrackRecord& r : trackBuffers) {
        r.ready = false;
        r.requestedWhileEncoding = false;
        r.size = 0;
        if (r.data) {
            memset(r.data, 0, mfm::kTrackBufferSize);
        }
    }
}

void MfmCachedImage::encodeAndCacheImage(FloppyImage* image)
{
    tracks = sides = sectorsPerTrack = 0;
    if (!image || !image->isLoaded() || !trackBuffers[0].data) {
        return;
    }
    int t = 0, s = 0, spt = 0;
    image->getParams(t, s, spt);
    // Header word 0 holds the stream size, which leaves 19 words for sector offsets. More sectors
    // would write past the header into the stream.
    if (t > mfm::kMaxTracks || s < 1 || s > 2 || spt > mfm::kMaxSectorsInHeader) {
        Debug::out(LOG_ERROR, "MfmCachedImage::encodeAndCacheImage -- can't encode %d tracks, %d sides, %d sectors", t,
                   s, spt);
        return;
    }
    tracks = t;
    sides = s;
    sectorsPerTrack = spt;
    // Serves as a sign that work is waiting, not as an exact count: finished tracks don't lower
    // it, and it drops to zero once a search finds nothing left.
    tracksToEncode = tracks * sides;
    gotImage = true;
    newContent = true;
}

// Puts the track at the head of the queue through nextIndex. If that same track is being encoded
// right now, requestedWhileEncoding keeps the outdated result from being marked ready, and the
// next search picks it again.
void MfmCachedImage::askToReencodeTrack(int track, int side)
{
    int index = trackSideToIndex(track, side);
    if (index < 0) {
        return;
    }
    TrackRecord& r = trackBuffers[index];
    r.requestTime = Utils::getCurrentMs();
    r.ready = false;
    r.requestedWhileEncoding = true;
    nextIndex = index;
    tracksToEncode++;
}

int MfmCachedImage::findNextTrackToEncode()
{
    // The index steps by two per track even for one side, so 80 tracks with one side end at index
    // 158. Without tracks this is -1 and both searches below find nothing.
    int last = trackSideToIndex(tracks - 1, sides - 1);
    if (nextIndex != -1 && nextIndex >= 0 && nextIndex <= last && !trackBuffers[nextIndex].ready) {
        return nextIndex;
    }
    // The preferred index is ready or out of range, so start over from the front; this catches
    // tracks that were skipped when a request moved nextIndex ahead.
    for (int i = 0; i <= last; i++) {
        if (!trackBuffers[i].ready) {
            return i;
        }
    }
    return -1;
}

// Uses the same upper bound as findNextTrackToEncode, so a track accepted here is one that the
// search can reach.
bool MfmCachedImage::canEncodeTrack(int track, int side) const
{
    int index = trackSideToIndex(track, side);
    return gotImage && index >= 0 && index <= trackSideToIndex(tracks - 1, sides - 1);
}

// Returns false with track and side at -1 when there is nothing to do. True means that a track was
// worked on, not that it is ready: a request during the encoding leaves it waiting for another
// round.
bool MfmCachedImage::encodeSingleTrack(FloppyImage* image, int& track, int& side)
{
    track = side = -1;
    if (!image || !image->isLoaded()) {
        return false;
    }
    int index;
    {
        // The mutex covers just the choice and the flags. The slow encoding below runs without it,
        // so requests can come in meanwhile.
        std::lock_guard<std::mutex> guard(*lock);
        index = gotImage ? findNextTrackToEncode() : -1;
        if (index < 0) {
            tracksToEncode = 0;
            nextIndex = -1;
            return false;
        }
        nextIndex = index + 1;
        trackBuffers[index].encodeStartTime = Utils::getCurrentMs();
        trackBuffers[index].ready = false;
        // A request from here on means the sector data may change under us.
        trackBuffers[index].requestedWhileEncoding = false;
    }
    indexToTrackSide(index, track, side);

    TrackRecord& r = trackBuffers[index];
    // An earlier stream may have been longer; its tail must not show behind the new one.
    memset(r.data, 0, mfm::kTrackBufferSize);
    streamBase = r.data;
    count = mfm::kHeaderBytes;
    for (int w = 0; w < mfm::kHeaderWords; w++) {
        storeHeaderWord(w, mfm::kHeaderFiller);
    }

    createMfmStream(image, side, track, sectorsPerTrack);

    r.size = count;
    storeHeaderWord(0, (uint16_t)(count + mfm::kHeaderSizeExtra));
    // Swaps the whole buffer, not just the first count bytes: with an odd count such as 4001, the
    // last byte moves from position 4000 to 4001.
    for (int k = 0; k + 1 < mfm::kTrackBufferSize; k += 2) {
        uint8_t tmp = r.data[k];
        r.data[k] = r.data[k + 1];
        r.data[k + 1] = tmp;
    }

    std::lock_guard<std::mutex> guard(*lock);
    // Tested under the mutex, so a request comes either before this and keeps the track unready,
    // or after it and clears ready again.
    r.ready = !r.requestedWhileEncoding;
    return true;
}

int MfmCachedImage::trackSideToIndex(int track, int side)
{
    if (track < 0 || side < 0 || side > 1) {
        return -1;
    }
    // Both sides of a track are neighbours: track 3, side 1 is index 7. The highest is track 84,
    // side 1 at 169; track 85 gives -1.
    int index = track * 2 + side;
    return index < mfm::kTrackSides ? index : -1;
}

void MfmCachedImage::indexToTrackSide(int index, int& track, int& side)
{
    if (index < 0 || index >= mfm::kTrackSides) {
        track = side = -1;
        return;
    }
    track = index / 2;
    side = index & 1;
}

bool MfmCachedImage::isTrackReady(int track, int side) const
{
    if (!gotImage || track < 0 || track > mfm::kMaxTracks || side < 0 || side > 1) {
        return false;
    }
    int index = trackSideToIndex(track, side);
    return index >= 0 && trackBuffers[index].ready;
}

// The pointer leads into the cache and stays owned by it; a later encoding overwrites the same
// memory. Readiness is not checked here, so ask isTrackReady first.
uint8_t* MfmCachedImage::getEncodedTrack(int track, int side, int& bytes)
{
    int index = trackSideToIndex(track, side);
    if (!gotImage || index < 0) {
        bytes = 0;
        return nullptr;
    }
    bytes = trackBuffers[index].size;
    return trackBuffers[index].data;
}

// Returns true even without an image, and the values outlive clearWholeCachedImage; hasImage tells
// whether they are in use.
bool MfmCachedImage::getParams(int& outTracks, int& outSides, int& outSectorsPerTrack) const
{
    outTracks = tracks;
    outSides = sides;
    outSectorsPerTrack = sectorsPerTrack;
    return true;
}

void MfmCachedImage::createMfmStream(FloppyImage* image, int side, int track, int spt)
{
    for (int i = 0; i < mfm::kGapStart; i++) {
        appendByteToStream(mfm::kGapByte);
    }
    for (int n = 1; n <= spt; n++) {
        // The offset counts from the buffer start, header included, and must be taken before the
        // sector is written. On a new object the first gap gives 359 codes, which is 89 full
        // bytes, so word 1 becomes 40 + 89 = 129.
        storeHeaderWord(n, (uint16_t)count);
        encodeSector(image, side, track, n);
        if (quitRequested) {
            return;
        }
    }
    appendRawByte(mfm::kEndMarker0);
    appendRawByte(mfm::kEndMarker1);
}

void MfmCachedImage::encodeSector(FloppyImage* image, int side, int track, int sector)
{
    uint8_t data[FloppyImage::kSectorSize];
    // Read before anything is appended, so an unreadable sector leaves no half-written field in
    // the stream.
    if (!image->readSector(track, side, sector, data)) {
        return;
    }
    appendSectorPositionMarker(side, track, sector);

    for (int i = 0; i < mfm::kSyncZeros; i++) {
        appendByteToStream(0x00);
    }
    // The CRC covers the three A1 marks too, so the preset comes before them. The data field
    // starts again from the preset, independent of the ID field.
    crc = mfm::kCrcPreset;
    for (int i = 0; i < 3; i++) {
        appendA1MarkToStream();
    }
    appendByteToStream(mfm::kIdMark);
    appendByteToStream((uint8_t)track);
    appendByteToStream((uint8_t)side);
    appendByteToStream((uint8_t)sector);
    appendByteToStream(mfm::kSizeCode512);
    uint16_t idCrc = crc;
    // The CRC goes out high byte first and is not fed into itself; the decoder likewise stops its
    // own calculation before the received CRC.
    appendByteToStream((uint8_t)(idCrc >> 8), false);
    appendByteToStream((uint8_t)idCrc, false);

    for (int i = 0; i < mfm::kGapAfterId; i++) {
        appendByteToStream(mfm::kGapByte);
    }
    for (int i = 0; i < mfm::kSyncZeros; i++) {
        appendByteToStream(0x00);
    }
    crc = mfm::kCrcPreset;
    for (int i = 0; i < 3; i++) {
        appendA1MarkToStream();
    }
    appendByteToStream(mfm::kDataMark);
    for (int i = 0; i < FloppyImage::kSectorSize; i++) {
        appendByteToStream(data[i]);
    }
    uint16_t dataCrc = crc;
    appendByteToStream((uint8_t)(dataCrc >> 8), false);
    appendByteToStream((uint8_t)dataCrc, false);

    for (int i = 0; i < mfm::kGapAfterData; i++) {
        appendByteToStream(mfm::kGapByte);
    }
}

void MfmCachedImage::appendByteToStream(uint8_t byte, bool updateCrc)
{
    if (updateCrc) {
        updateCrcFast(byte);
    }
    const ByteCodes& e = byteCodeTable.v[bitHistory & 7][byte];
    for (int i = 0; i < e.count; i++) {
        appendPulseCode(e.codes[i]);
    }
    bitHistory = e.history;
}

void MfmCachedImage::appendPulseCode(uint8_t code)
{
    // The oldest code ends up in the top bits: 3, 2, 2, 1 gives 0xE9. Fewer than four codes wait
    // here and come out after whatever raw bytes are appended meanwhile, even in the next track
    // side.
    pulseAcc = (uint8_t)((pulseAcc << 2) | code);
    pulseCount++;
    if (pulseCount == 4) {
        pulseCount = 0;
        appendRawByte(pulseAcc);
    }
}

void MfmCachedImage::appendA1MarkToStream()
{
    // 0xA1 with its missing clock: the first distance depends on the bits before it.
    uint8_t first;
    // After the sync zeros the history is 0 and the first code is 2; the second and third mark
    // follow a 1 bit and start with 1. An ordinary 0xA1 would go on with 3, 2, 1, 1, 2; leaving
    // out one clock joins the two 1 codes into a 3.
    if (bitHistory == 0 || bitHistory == 4) {
        first = 2;
    } else if (bitHistory == 2 || bitHistory == 6) {
        first = 3;
    } else {
        first = 1;
    }
    appendPulseCode(first);
    appendPulseCode(3);
    appendPulseCode(2);
    appendPulseCode(3);
    appendPulseCode(2);
    // The codes bypass appendByteToStream, so CRC and history are kept up by hand; 0xA1 ends in
    // the bits 001.
    updateCrcFast(mfm::kSyncByte);
    bitHistory = 1;
}

void MfmCachedImage::appendSectorPositionMarker(int side, int track, int sector)
{
    // The marker can't be mistaken for pulses: 0x50 holds two zero codes, while packed pulse bytes
    // hold codes 1 to 3 only.
    appendRawByte(mfm::kPositionMarker);
    appendRawByte((uint8_t)side);
    appendRawByte((uint8_t)track);
    appendRawByte((uint8_t)sector);
}

void MfmCachedImage::storeHeaderWord(int index, uint16_t value)
{
    // Low byte first here; the final pair swap turns each word big-endian.
    streamBase[index * 2] = (uint8_t)value;
    streamBase[index * 2 + 1] = (uint8_t)(value >> 8);
}

void MfmCachedImage::appendRawByte(uint8_t byte)
{
    // A full buffer drops further bytes, and count stops at the buffer size.
    if (count <= mfm::kTrackBufferSize - 1) {
        streamBase[count] = byte;
        count++;
    }
}

int MfmCachedImage::getNextPulseCode()
{
    if (decBytesLeft <= 0) {
        return -1;
    }
    int code = (*decInput >> (6 - 2 * decCodesTaken)) & 3;
    if (++decCodesTaken == 4) {
        decCodesTaken = 0;
        decInput++;
        decBytesLeft--;
    }
    return code;
}

// An ID mark also returns true, but then out512 is left untouched; check idMarkFound before using
// the data. Input that ends before the CRC is complete returns false.
bool MfmCachedImage::decodeMfmBuffer(const uint8_t* data, int size, uint8_t* out512)
{
    decInput = data;
    decBytesLeft = (data && size > 0) ? size : 0;
    decCodesTaken = 0;
    decOutput = out512;
    decDone = false;
    decGood = true;
    decIdMarkFound = false;

    uint32_t window = 0;
    while (true) {
        int code = getNextPulseCode();
        if (code < 0) {
            Debug::out(LOG_ERROR, "MfmCachedImage::decodeMfmBuffer - sync not found");
            return false;
        }
        // Zero codes carry no pulse; skipping them keeps padding from breaking up the sync
        // pattern.
        if (code == 0) {
            continue;
        }
        // Three marks make 15 codes, but the first depends on the bits before them, so the window
        // compares just the last 14.
        window = ((window << 2) | (uint32_t)code) & mfm::kSyncWindowMask;
        if (window == mfm::kSyncWindow) {
            break;
        }
    }

    crc = mfm::kCrcAfterSync;
    decByteIndex = 0;
    decBits = 0;
    // The last sync pulse stands for the final 1 of 0xA1, so it lies on a data cell.
    decLastWasClock = false;
    decByte = 0;

    while (!decDone) {
        int code = getNextPulseCode();
        if (code < 0) {
            return false;
        }
        // Code n means a distance of n + 1 cells, and its meaning depends on whether the last
        // pulse was a data or a clock cell. From a data cell, code 2 ends on the clock between two
        // zeros, and just the first is output yet. The data mark 0xFB arrives as 1, 1, 1, 1, 1, 3,
        // 1.
        if (!decLastWasClock) {
            switch (code) {
            case 1: appendDecodedBit(1); break;
            case 2: appendDecodedBit(0); decLastWasClock = true; break;
            case 3: appendDecodedBits(0, 1); break;
            default: break;
            }
        } else {
            switch (code) {
            case 1: appendDecodedBit(0); break;
            case 2: appendDecodedBits(0, 1); decLastWasClock = false; break;
            case 3: appendDecodedBits(0, 0); break;
            default: break;
            }
        }
    }
    return decGood;
}

void MfmCachedImage::appendDecodedBit(int bit)
{
    // A two-bit code can complete the last byte with its first bit; the second is then dropped.
    if (decDone) {
        return;
    }
    decByte = (uint8_t)((decByte << 1) | (bit & 1));
    if (++decBits == 8) {
        uint8_t byte = decByte;
        decBits = 0;
        decByte = 0;
        handleDecodedByte(byte);
    }
}

void MfmCachedImage::appendDecodedBits(int first, int second)
{
    appendDecodedBit(first);
    appendDecodedBit(second);
}

void MfmCachedImage::handleDecodedByte(uint8_t byte)
{
    // Index 0 is the mark, 1 to 512 are data, 513 and 514 the CRC, high byte first. The mark
    // counts in the CRC, as in encodeSector.
    int i = decByteIndex++;
    if (i == 0) {
        if (byte == mfm::kIdMark) {
            decDone = true;
            decGood = true;
            decIdMarkFound = true;
            Debug::out(LOG_DEBUG, "MfmCachedImage::handleDecodedByte - found ID MARK, assuming track format");
            return;
        }
        if (byte != mfm::kDataMark) {
            decDone = true;
            decGood = false;
            Debug::out(LOG_DEBUG, "MfmCachedImage::handleDecodedByte - wrong DAM mark: %02X", byte);
            return;
        }
    }
    if (i >= 1 && i <= FloppyImage::kSectorSize) {
        decOutput[i - 1] = byte;
    }
    if (i <= FloppyImage::kSectorSize) {
        updateCrcFast(byte);
        return;
    }
    if (i == FloppyImage::kSectorSize + 1) {
        decReceivedCrc = (uint16_t)(byte << 8);
        decCalculatedCrc = crc;
        return;
    }
    decReceivedCrc |= byte;
    decDone = true;
    decGood = (decReceivedCrc == decCalculatedCrc);
    // Accepts a received CRC exactly one above the calculated one, such as 0x1235 for 0x1234, but
    // not one below.
    if ((int)decReceivedCrc - (int)decCalculatedCrc == 1) {
        Debug::out(LOG_DEBUG, "MfmCachedImage::handleDecodedByte - CRC is off by 1, faking good CRC");
        decGood = true;
    }
    Debug::out(decGood ? LOG_DEBUG : LOG_ERROR,
               "MfmCachedImage::handleDecodedByte - received CRC: %02x, calculated CRC: %02x, good: %d", decReceivedCrc,
               decCalculatedCrc, decGood ? 1 : 0);
}
