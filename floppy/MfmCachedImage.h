#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

class FloppyImage;

// Encoded track buffer sent to Tilka: 20 header words, then the pulse stream,
// zero-padded; finally byte-swapped in pairs.
namespace mfm {
const int kTrackBufferSize = 13800;
const int kTrackBytesSent = 13790;
const int kHeaderWords = 20;
const int kHeaderBytes = kHeaderWords * 2;
const uint16_t kHeaderFiller = 50;
const int kHeaderSizeExtra = 10;   // word 0 = stream end + this
const int kMaxTracks = 85;
const int kTrackSides = kMaxTracks * 2;
const int kMaxSectorsInHeader = kHeaderWords - 1;

const uint8_t kPositionMarker = 'P';   // raw, then side, track, sector
const uint8_t kEndMarker0 = 0xF0;      // raw, then kEndMarker1
const uint8_t kEndMarker1 = 0x00;

const uint8_t kGapByte = 0x4E;
const int kGapStart = 60;
const int kSyncZeros = 12;
const int kGapAfterId = 22;
const int kGapAfterData = 40;
const uint8_t kIdMark = 0xFE;
const uint8_t kDataMark = 0xFB;
const uint8_t kSizeCode512 = 0x02;
const uint8_t kSyncByte = 0xA1;

const uint16_t kCrcPreset = 0xFFFF;
const uint16_t kCrcAfterSync = 0xCDB4;     // the preset after three A1 marks
const uint32_t kSyncWindow = 0x0EE7B9EE;   // last 14 pulse codes of three A1 marks
const uint32_t kSyncWindowMask = 0x0FFFFFFF;
}

// The encoded form of one image (one buffer per track side) and the decoder of
// sectors that the ST wrote. Encoding and decoding run on the encoder thread; the
// track records' flags are guarded by the encoder mutex given at construction.
class MfmCachedImage {
public:
    explicit MfmCachedImage(std::mutex* encoderMutex = nullptr);
    virtual ~MfmCachedImage();
    MfmCachedImage(const MfmCachedImage&) = delete;
    MfmCachedImage& operator=(const MfmCachedImage&) = delete;

    // The caller holds the encoder mutex for these four.
    void clearWholeCachedImage();
    void encodeAndCacheImage(FloppyImage* image);
    void askToReencodeTrack(int track, int side);
    bool gotTracksToEncode() const { return tracksToEncode > 0; }
    void clearTracksToEncode() { tracksToEncode = 0; }

    int findNextTrackToEncode();   // caller holds the encoder mutex
    // Encodes one track side; takes the encoder mutex itself around the record flags.
    bool encodeSingleTrack(FloppyImage* image, int& track, int& side);

    static int trackSideToIndex(int track, int side);
    static void indexToTrackSide(int index, int& track, int& side);

    // These read the records; callers hold the encoder mutex.
    bool isTrackReady(int track, int side) const;
    // Whether a request for this track can ever be served from the current image.
    bool canEncodeTrack(int track, int side) const;
    uint8_t* getEncodedTrack(int track, int side, int& bytes);
    bool getParams(int& tracks, int& sides, int& sectorsPerTrack) const;
    bool hasImage() const { return gotImage; }

    // Set by the encoder when a new image's geometry is taken, taken by the core.
    bool takeNewContent() { return newContent.exchange(false); }
    void clearNewContent() { newContent = false; }
    bool peekNewContent() const { return newContent; }

    // Decodes one written sector (pulse codes) into out512; true when it is good.
    bool decodeMfmBuffer(const uint8_t* data, int count, uint8_t* out512);
    bool idMarkFound() const { return decIdMarkFound; }

    static uint16_t crcUpdate(uint16_t crc, uint8_t byte);

private:
    struct TrackRecord {
        bool ready = false;
        bool requestedWhileEncoding = false;
        uint32_t requestTime = 0;
        uint32_t encodeStartTime = 0;
        uint8_t* data = nullptr;
        int size = 0;
    };

    void createMfmStream(FloppyImage* image, int side, int track, int sectorsPerTrack);
    void encodeSector(FloppyImage* image, int side, int track, int sector);
    void appendByteToStream(uint8_t byte, bool updateCrc = true);
    void appendPulseCode(uint8_t code);
    void appendA1MarkToStream();
    void appendSectorPositionMarker(int side, int track, int sector);
    void storeHeaderWord(int index, uint16_t value);
    void appendRawByte(uint8_t byte);
    void updateCrcFast(uint8_t byte) { crc = crcUpdate(crc, byte); }

    int getNextPulseCode();
    void appendDecodedBit(int bit);
    void appendDecodedBits(int first, int second);
    void handleDecodedByte(uint8_t byte);

    std::mutex ownMutex;
    std::mutex* lock;

    std::atomic<bool> newContent{false};
    int nextIndex = 0;
    bool gotImage = false;
    int tracks = 0;
    int sides = 0;
    int sectorsPerTrack = 0;
    int tracksToEncode = 0;

    // encoder state, kept between track sides
    uint8_t bitHistory = 1;
    uint8_t pulseAcc = 0;
    uint8_t pulseCount = 0;

    // decoder state
    const uint8_t* decInput = nullptr;
    int decBytesLeft = 0;
    int decCodesTaken = 0;
    int decByteIndex = 0;
    int decBits = 0;
    bool decLastWasClock = false;
    uint8_t decByte = 0;
    uint8_t* decOutput = nullptr;
    uint16_t decCalculatedCrc = 0;
    uint16_t decReceivedCrc = 0;
    bool decDone = false;
    bool decGood = false;
    bool decIdMarkFound = false;

    TrackRecord trackBuffers[mfm::kTrackSides];
    uint16_t crc = 0;

    // stream cursor of the track being encoded
    uint8_t* streamBase = nullptr;
    int count = 0;
};
