#pragma once
#include <cstdint>
#include <deque>
#include <vector>

// Reports waiting for the IKBD line while it is behind (it carries 1920 bytes/s,
// a fast mouse makes more), oldest first. Relative motion that waits is merged:
// a motion report joins the motion waiting at the tail, its deltas summed, and
// leaves as packets of at most 127 either way. Nothing passes anything else:
// motion never joins across a key, a button change or any other report, so the
// ST sees them in the order they happened, and a key waits behind at most the
// motion gathered just before it instead of behind every report of it.
class IkbdOutQueue {
public:
    static constexpr int MAX_PACKET = 8;
    static constexpr int MAX_STEP = 127;              // per relative packet, either sign
    static constexpr int MAX_WAITING_MOTION = 32767;  // per axis of one waiting run; beyond any screen

    enum Kind : uint8_t {
        KIND_PACKET,   // sent whole, as made
        KIND_KEY,      // one key byte: a release that never goes out is owed to the ST
        KIND_MOTION,   // a relative mouse packet cut from waiting motion
    };

    struct Packet {
        Kind kind = KIND_PACKET;
        uint8_t bytes[MAX_PACKET] = {0};
        int count = 0;
    };

    // Longer data is kept as consecutive packets of MAX_PACKET bytes.
    void addPacket(const uint8_t* data, int count, Kind kind = KIND_PACKET);
    // header: the relative packet's first byte (0xF8 with the buttons); dx, dy as the ST counts them.
    void addMotion(uint8_t header, int dx, int dy);

    bool empty() const { return items.empty(); }
    // Bytes of the waiting reports other than motion (motion is bounded by merging).
    int reportBytesWaiting() const { return reportBytes; }
    // Takes the next packet for the line: a whole report, or the next piece of waiting motion.
    bool take(Packet& out);
    // Empties the queue; returns the key bytes that never went out.
    std::vector<uint8_t> clear();

private:
    struct Item {
        Packet packet;            // reports
        uint8_t header = 0;       // motion
        int dx = 0, dy = 0;       // motion still to go
    };
    std::deque<Item> items;
    int reportBytes = 0;
};
