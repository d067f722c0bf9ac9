#pragma once
#include <cstdint>

// Layout of one GEMDOS search entry: the part of a DTA from the attribute byte on.
namespace findentry {
const int kAttributes = 0;
const int kTime = 1;       // GEMDOS time word, big-endian
const int kDate = 3;       // GEMDOS date word, big-endian
const int kSize = 5;       // big-endian, 0x7FFFFFFF for anything larger
const int kName = 9;       // 8.3 name, plain form, zero-filled
const int kNameSize = 14;
const int kSizeOf = 23;
}   // namespace findentry

// GEMDOS attribute bits.
enum GemdosAttribute : uint8_t {
    FA_READONLY = 0x01,
    FA_HIDDEN = 0x02,
    FA_SYSTEM = 0x04,
    FA_VOLUME = 0x08,
    FA_DIR = 0x10,
    FA_ARCHIVE = 0x20,
};

// The result of one directory search: entries of 23 bytes back to back in 1 MB.
class FindStorage {
public:
    static constexpr uint32_t kBufferSize = 1048576;
    static constexpr uint16_t kMaxCount = kBufferSize / findentry::kSizeOf;   // 45590

    FindStorage();
    ~FindStorage();
    FindStorage(const FindStorage&) = delete;
    FindStorage& operator=(const FindStorage&) = delete;

    void clear();
    void copyDataFromOther(const FindStorage& other);

    uint8_t* entry(int index) { return buffer + index * findentry::kSizeOf; }
    const uint8_t* entry(int index) const { return buffer + index * findentry::kSizeOf; }

    uint32_t dta = 0;
    uint8_t* buffer;
    uint16_t count = 0;
    uint16_t maxCount = kMaxCount;
};
