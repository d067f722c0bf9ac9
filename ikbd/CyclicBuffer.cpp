/*
 * Hands bytes back in arrival order; count alone tells full from empty, as the indexes are equal
 * in both.
 */
#include "ikbd/CyclicBuffer.h"

void CyclicBuffer::init()
{
    count = 0;
    addPos = 0;
    getPos = 0;
}

void CyclicBuffer::add(uint8_t value)
{
    if (count >= CAPACITY) {
        return;
    }
    buffer[addPos++] = value;
    count++;
}

uint8_t CyclicBuffer::get()
{
    if (count <= 0) {
        return 0;
    }
    count--;
    return buffer[getPos++];
}

uint8_t CyclicBuffer::peek() const
{
    return count > 0 ? buffer[getPos] : 0;
}

uint8_t CyclicBuffer::peekWithOffset(int offset) const
{
    if (offset < 0 || offset >= count) {
        return 0;
    }
    // The sum is an int, so the cast must wrap it: 250 + 10 reads index 4.
    return buffer[(uint8_t)(getPos + offset)];
}
