/*
 * Fills the buffer with 0 to 255 repeating, whatever sector is asked for.
 */
#include "drives/TestMedia.h"

bool TestMedia::readSectors(int64_t, uint32_t count, uint8_t* data)
{
    uint32_t bytes = count * kSectorSize;
    for (uint32_t i = 0; i < bytes; i++) {
        data[i] = (uint8_t)(i & 0xFF);
    }
    return true;
}
