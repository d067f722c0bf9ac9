/*
 * Owns the entry buffer; clear resets only the counters, and a copy moves just the used entries,
 * leaving the target's maxCount alone.
 */
#include "drives/FindStorage.h"

#include <cstring>

FindStorage::FindStorage() : buffer(new uint8_t[kBufferSize]) {}

FindStorage::~FindStorage()
{
    delete[] buffer;
}

void FindStorage::clear()
{
    dta = 0;
    count = 0;
    maxCount = kMaxCount;
}

void FindStorage::copyDataFromOther(const FindStorage& other)
{
    dta = other.dta;
    count = other.count;
    memcpy(buffer, other.buffer, (size_t)count * findentry::kSizeOf);
}
