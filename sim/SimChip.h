#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class ProtocolChecker;

// One packet a simulated chip presents once its attention line is up.
struct SimPacket {
    uint8_t atnCode = 0;
    uint16_t txWords = 4;             // announced in the header, 8 header bytes included
    uint16_t rxWords = 4;
    std::vector<uint8_t> payload;     // chip -> host bytes after the header
    uint32_t readyAt = 0;             // ms; the attention line rises then
    int kind = 0;                     // what the model does when the packet is through
};

// What a test can make a chip do wrong.
struct SimFaults {
    int junkBeforeSync = 0;           // junk bytes in front of every header
    uint16_t oversizeRxWords = 0;     // announce this RX length in the next packet (once)
    uint8_t unknownAtnCode = 0;       // present one packet with this code (once)
    uint32_t answerDelayMs = 0;       // data block and status requests rise this late
    bool neverAnswer = false;         // data block and status requests never come
    bool silent = false;              // the attention line never rises
};

// The packet engine of a simulated chip on the link. The host polls the attention
// line, clocks the header (after optional junk) and then exactly the bytes the
// header announces; each spi transfer is one chip-select frame. The engine hands
// a finished packet with the bytes the host sent to the model.
//
// Framing: the chip restarts its 16-bit word framing on chip-select, so after an
// odd amount of junk the sync 0xCA 0xFE starts with the host's next transfer.
class SimChip {
public:
    SimChip(const char* name, uint16_t capWords, ProtocolChecker& checker);
    virtual ~SimChip() = default;

    // The attention line as the host reads it.
    bool atn(uint32_t now);
    // One chip-select frame; true when a packet finished.
    bool transfer(const uint8_t* tx, uint8_t* rx, uint32_t count, uint32_t now);
    void setReset(bool held, uint32_t now);
    bool inReset() const { return resetHeld; }
    // Presents a packet the model knows nothing of (tests of the link itself).
    void inject(SimPacket packet);
    // Bytes of the current packet the host still owes, 0 when none is open.
    uint32_t openPacketRemaining() const;
    int junkRemaining() const { return junkLeft; }
    // The front packet is on the wire (header or body under way): it must stay queued.
    bool packetInProgress() const { return phase != PHASE_NONE; }

    SimFaults faults;
    const std::string name;

protected:
    // The packet in front is fully exchanged: hand it to the model.
    void finishPacket(uint32_t now);
    virtual void tick(uint32_t now) = 0;
    virtual void packetDone(const SimPacket& packet, const std::vector<uint8_t>& fromHost, uint32_t now) = 0;
    virtual void rebooted(uint32_t now) = 0;

    void queuePacket(SimPacket packet);
    // Back to power-on: nothing presented, no faults.
    void clearEngine();
    bool idle() const { return queue.empty() && phase == PHASE_NONE; }
    static uint16_t wordsFor(uint32_t payloadBytes) { return (uint16_t)((8 + payloadBytes + 1) / 2); }
    void finding(const std::string& text);

    ProtocolChecker& checker;
    std::deque<SimPacket> queue;

private:
    enum Phase { PHASE_NONE, PHASE_PRESENT, PHASE_BODY };
    uint32_t packetLength(const SimPacket& p) const;
    void startPresenting();

    const uint16_t capWords;
    Phase phase = PHASE_NONE;
    bool atnSeen = false;
    bool resetHeld = false;
    int junkLeft = 0;
    bool syncAtNextFrame = false;
    uint8_t header[8] = {0};
    int headerPos = 0;
    uint32_t bodyPos = 0;
    uint32_t bodyLength = 0;
    std::vector<uint8_t> fromHost;
};
