/*
 * Keeps the pointers packed from slot 0 up to count, with the unused slots null.
 */
#include "core/PointerList.h"

#include <cstring>

PointerList::PointerList()
{
    clear();
}

void* PointerList::front() const
{
    return count > 0 ? slots[0] : nullptr;
}

void PointerList::pop_front()
{
    if (count == 0) {
        return;
    }
    // The remaining pointers move down one slot, so popping the front costs time in proportion to
    // the length; with one entry, zero bytes move.
    memmove(&slots[0], &slots[1], sizeof(void*) * (size_t)(count - 1));
    count--;
    slots[count] = nullptr;
}

void* PointerList::back() const
{
    return count > 0 ? slots[count - 1] : nullptr;
}

void PointerList::pop_back()
{
    if (count == 0) {
        return;
    }
    count--;
    slots[count] = nullptr;
}

void PointerList::push_back(void* pointer)
{
    if (count >= kCapacity) {
        return;
    }
    slots[count++] = pointer;
}

void* PointerList::get(int index) const
{
    if (index < 0 || index >= kCapacity) {
        return nullptr;
    }
    // Needs no check against count, because clear and both pops leave unused slots null.
    return slots[index];
}

void PointerList::clear()
{
    for (void*& s : slots) {
        s = nullptr;
    }
    count = 0;
}
