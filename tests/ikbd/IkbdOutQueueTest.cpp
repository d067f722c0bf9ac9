/*
 * Plays steps into an IkbdOutQueue with no thread or serial line and compares the bytes it hands
 * out. run() turns a list of steps into queue calls, collects what take() delivers and then
 * empties the queue, so a table case checks a complete byte stream. The other tests call the queue
 * directly, to check the cap on waiting motion and what clear() gives back.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ikbd/IkbdOutQueue.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One step: 'M' motion (header, dx, dy), 'P' a report, 'K' a key byte, 'T' the line takes one packet.
struct Op {
    char kind;
    Bytes bytes;   // report or key; motion: the header
    int dx = 0;
    int dy = 0;
};

Op motion(int dx, int dy, uint8_t header = 0xF8) { return {'M', {header}, dx, dy}; }
Op report(Bytes b) { return {'P', std::move(b)}; }
Op key(uint8_t b) { return {'K', {b}}; }
Op take() { return {'T', {}}; }

// Runs the steps, then lets the line take everything; the bytes in the order they went.
Bytes run(IkbdOutQueue& q, const std::vector<Op>& ops)
{
    Bytes line;
    IkbdOutQueue::Packet p;
    for (const Op& op : ops) {
        switch (op.kind) {
        case 'M': q.addMotion(op.bytes[0], op.dx, op.dy); break;
        case 'P': q.addPacket(op.bytes.data(), (int)op.bytes.size()); break;
        case 'K': q.addPacket(op.bytes.data(), 1, IkbdOutQueue::KIND_KEY); break;
        case 'T':
            // take() returns false on an empty queue, so a 'T' step there adds nothing.
            if (q.take(p)) line.insert(line.end(), p.bytes, p.bytes + p.count);
            break;
        }
    }
    while (q.take(p)) {
        line.insert(line.end(), p.bytes, p.bytes + p.count);
    }
    return line;
}

struct QueueCase {
    const char* name;
    std::vector<Op> ops;
    Bytes line;
};

TEST(IkbdOutQueueTest, WaitingMotionMergesButPassesNothing)
{
    // A packet carries at most 127 per axis. 300, -200 leaves as 127, -127, then 127, -73 (0xB7),
    // then 46, 0. In the case with a take() in the middle, 300 - 127 leaves 173, the later 10
    // makes it 183, and that goes out as 127 and 56 (0x38).
    const QueueCase cases[] = {
        {"deltas summed", {motion(1, 0), motion(0, 2), motion(3, -1)}, {0xF8, 0x04, 0x01}},
        {"split at 127 either way", {motion(300, -200)}, {0xF8, 0x7F, 0x81, 0xF8, 0x7F, 0xB7, 0xF8, 0x2E, 0x00}},
        {"a key keeps its place", {motion(1, 0), key(0x1E), motion(2, 0), motion(1, 1)},
         {0xF8, 0x01, 0x00, 0x1E, 0xF8, 0x03, 0x01}},
        {"a button change keeps its place",
         {motion(1, 0), report({0xFA, 0, 0}), motion(2, 0, 0xFA), motion(2, 0, 0xFA), report({0xF8, 0, 0}), motion(1, 1)},
         {0xF8, 0x01, 0x00, 0xFA, 0x00, 0x00, 0xFA, 0x04, 0x00, 0xF8, 0x00, 0x00, 0xF8, 0x01, 0x01}},
        {"other buttons, other run", {motion(1, 0), motion(1, 0, 0xFA)}, {0xF8, 0x01, 0x00, 0xFA, 0x01, 0x00}},
        {"other reports keep their place", {motion(4, 4), report({0xFE, 0x04}), motion(4, 4), report({0xF6, 1, 2, 3, 4, 5, 6, 7})},
         {0xF8, 0x04, 0x04, 0xFE, 0x04, 0xF8, 0x04, 0x04, 0xF6, 1, 2, 3, 4, 5, 6, 7}},
        {"no motion is still a report", {motion(0, 0)}, {0xF8, 0x00, 0x00}},
        {"motion that cancels out", {motion(5, -3), motion(-5, 3)}, {0xF8, 0x00, 0x00}},
        {"motion joins what is left of a split", {motion(300, 0), take(), motion(10, 0)},
         {0xF8, 0x7F, 0x00, 0xF8, 0x7F, 0x00, 0xF8, 0x38, 0x00}},
        {"nothing joins motion already gone", {motion(3, 0), take(), motion(2, 0)}, {0xF8, 0x03, 0x00, 0xF8, 0x02, 0x00}},
        {"long data stays in order", {report({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), key(0x9E)}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x9E}},
    };
    for (const QueueCase& c : cases) {
        SCOPED_TRACE(c.name);
        IkbdOutQueue q;
        EXPECT_EQ(run(q, c.ops), c.line);
        EXPECT_TRUE(q.empty());
        EXPECT_EQ(q.reportBytesWaiting(), 0);
    }
}

TEST(IkbdOutQueueTest, WaitingMotionIsBoundedBeyondAnyScreen)
{
    IkbdOutQueue q;
    for (int i = 0; i < 1000; i++) {
        // The calls offer one million per axis, far more than the queue may keep, so the totals
        // taken out must equal the cap.
        q.addMotion(0xF8, 1000, -1000);
    }
    int packets = 0, dx = 0, dy = 0;
    IkbdOutQueue::Packet p;
    while (q.take(p)) {
        ASSERT_EQ(p.count, 3);
        packets++;
        // The deltas are signed bytes: without the cast 0x81 would count as 129 instead of -127.
        dx += (int8_t)p.bytes[1];
        dy += (int8_t)p.bytes[2];
    }
    EXPECT_EQ(dx, IkbdOutQueue::MAX_WAITING_MOTION);
    EXPECT_EQ(dy, -IkbdOutQueue::MAX_WAITING_MOTION);
    // Division rounded up: a cap of 300 would need (300 + 126) / 127 = 3 packets. Both axes reach
    // the same size, so they share the packets.
    EXPECT_EQ(packets, (IkbdOutQueue::MAX_WAITING_MOTION + 126) / 127);
}

TEST(IkbdOutQueueTest, ClearHandsBackTheKeysThatNeverWentOut)
{
    IkbdOutQueue q;
    uint8_t press = 0x1E, release = 0x9E;
    uint8_t joy[2] = {0xFF, 0x04};
    q.addPacket(&press, 1, IkbdOutQueue::KIND_KEY);
    q.addMotion(0xF8, 5, 5);
    q.addPacket(joy, 2);
    q.addPacket(&release, 1, IkbdOutQueue::KIND_KEY);
    // Two key bytes and two joystick bytes; the waiting motion is not part of this count.
    EXPECT_EQ(q.reportBytesWaiting(), 4);
    // Key bytes come back in the order they were added, while the motion and the joystick report
    // are dropped.
    EXPECT_EQ(q.clear(), (Bytes{0x1E, 0x9E}));
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.reportBytesWaiting(), 0);
    IkbdOutQueue::Packet p;
    EXPECT_FALSE(q.take(p));
}

}  // namespace
