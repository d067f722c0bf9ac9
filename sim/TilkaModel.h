#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/SimChip.h"

// The floppy-side chip. Its side, where the link leaves it open:
// - a firmware-version packet (8 bytes each way) every fwIntervalMs; the command
//   bytes the host sends are applied (enable/disable, drive ID, write protect,
//   disk change begin/end) and kept for inspection;
// - a track request: ATN_SEND_TRACK with side and track in the first two bytes,
//   then 13790 bytes from the host (13800 bytes after the header in all);
// - a written sector: ATN_SECTOR_WRITTEN with {side << 7 | track, sector, the
//   sector in pulse codes}, the host sending zeros;
// - a reset drops what is in progress and boots with the firmware packet after kBootMs.
class TilkaModel : public SimChip {
public:
    static constexpr uint32_t kBootMs = 20;
    static constexpr uint32_t kTrackBytes = 13790;

    explicit TilkaModel(ProtocolChecker& checker);
    void start(uint32_t now);

    // Returns a request id; the result appears in trackResult / writeDone.
    uint64_t requestTrack(int side, int track, uint32_t now);
    uint64_t writeSector(int side, int track, int sector, const uint8_t* data512, uint32_t now);
    bool requestDone(uint64_t id) const;
    bool takeTrack(uint64_t id, std::vector<uint8_t>& track);
    void forget(uint64_t id);

    std::vector<uint8_t> lastFwFromHost;     // the 8 bytes of the last firmware exchange
    std::vector<std::vector<uint8_t>> fwHistory;   // the last 64 exchanges, oldest first
    std::vector<std::vector<uint8_t>> commandHistory;   // non-empty command sets, in order
    bool driveEnabled = false;
    int driveId = -1;
    bool writeProtected = false;
    bool diskChangeActive = false;
    int diskChanges = 0;
    int fwExchanges = 0;
    uint32_t fwIntervalMs = 1000;
    uint8_t fwDate[3] = {0x25, 0x10, 0x05};

protected:
    void tick(uint32_t now) override;
    void packetDone(const SimPacket& packet, const std::vector<uint8_t>& fromHost, uint32_t now) override;
    void rebooted(uint32_t now) override;

private:
    enum Kind { KIND_FW = 1, KIND_TRACK, KIND_SECTOR };
    struct Request {
        uint64_t id;
        bool queued = false;
        bool done = false;
        SimPacket packet;
        std::vector<uint8_t> track;
    };
    void handleFwReply(const std::vector<uint8_t>& fromHost);

    std::deque<Request> requests;
    uint32_t nextFwAt = 0;
    uint64_t nextId = 1;
};
