/*
 * Holds reports for a slower line in one deque, filled at the tail and drained from the head by
 * take. Fixed packets keep their bytes, while motion is stored as sums and cut into packets only
 * when taken. reportBytes follows the fixed packets alone, so code that adds or removes one must
 * adjust it too.
 */
#include "ikbd/IkbdOutQueue.h"

#include <cstring>

namespace {
int clampTo(int value, int limit)
{
    return value > limit ? limit : (value < -limit ? -limit : value);
}
}  // namespace

void IkbdOutQueue::addPacket(const uint8_t* data, int count, Kind kind)
{
    // 20 bytes become items of 8, 8 and 4; a count of 0 or less queues nothing.
    while (count > 0) {
        Item item;
        item.packet.kind = kind;
        item.packet.count = count > MAX_PACKET ? MAX_PACKET : count;
        memcpy(item.packet.bytes, data, (size_t)item.packet.count);
        items.push_back(item);
        reportBytes += item.packet.count;
        data += item.packet.count;
        count -= item.packet.count;
    }
}

void IkbdOutQueue::addMotion(uint8_t header, int dx, int dy)
{
    if (!items.empty()) {
        Item& tail = items.back();
        if (tail.packet.kind == KIND_MOTION && tail.header == header) {
            // Clamping the new delta before adding keeps the sum within 65534 either way, so int
            // can't overflow.
            tail.dx = clampTo(tail.dx + clampTo(dx, MAX_WAITING_MOTION), MAX_WAITING_MOTION);
            tail.dy = clampTo(tail.dy + clampTo(dy, MAX_WAITING_MOTION), MAX_WAITING_MOTION);
            return;
        }
    }
    Item item;
    item.packet.kind = KIND_MOTION;
    item.header = header;
    item.dx = clampTo(dx, MAX_WAITING_MOTION);
    item.dy = clampTo(dy, MAX_WAITING_MOTION);
    items.push_back(item);
}

bool IkbdOutQueue::take(Packet& out)
{
    if (items.empty()) {
        return false;
    }
    Item& head = items.front();
    if (head.packet.kind != KIND_MOTION) {
        out = head.packet;
        reportBytes -= head.packet.count;
        items.pop_front();
        return true;
    }
    // Every motion report gives at least one packet, as a single one of 0, 0 did.
    int stepX = clampTo(head.dx, MAX_STEP);
    int stepY = clampTo(head.dy, MAX_STEP);
    out.kind = KIND_MOTION;
    out.bytes[0] = head.header;
    out.bytes[1] = (uint8_t)(int8_t)stepX;
    out.bytes[2] = (uint8_t)(int8_t)stepY;
    out.count = 3;
    // What is left stays at the head: 300, -10 leaves as 127, -10, then 127, 0, then 46, 0.
    head.dx -= stepX;
    head.dy -= stepY;
    if (head.dx == 0 && head.dy == 0) {
        items.pop_front();
    }
    return true;
}

std::vector<uint8_t> IkbdOutQueue::clear()
{
    std::vector<uint8_t> keys;
    for (const Item& item : items) {
        if (item.packet.kind == KIND_KEY) {
            keys.push_back(item.packet.bytes[0]);
        }
    }
    items.clear();
    reportBytes = 0;
    return keys;
}
