/*
 * Plays the floppy chip's side of the link. requestTrack and writeSector only store a request;
 * tick turns the stored requests, and otherwise the periodic firmware packet, into queued packets,
 * one at a time while the link is idle. When the host has answered, packetDone either applies the
 * firmware reply or marks the matching request done. Finished requests stay until forget removes
 * them, and a reboot makes unfinished ones be asked again.
 */
#include "sim/TilkaModel.h"

#include <cstdio>
#include <cstring>

#include "sim/MfmSectorWriter.h"

namespace {
const uint32_t kFwBytes = 8;
const uint8_t kAtnFw = 1, kAtnSectorWritten = 3, kAtnSendTrack = 4;
const uint32_t kMaxSectorPacket = 2048;
}

TilkaModel::TilkaModel(ProtocolChecker& chk) : SimChip("tilka", 20480, chk) {}

// nextId isn't set back, so an id from before the restart never matches a newer request.
void TilkaModel::start(uint32_t now)
{
    clearEngine();
    lastFwFromHost.assign(kFwBytes, 0);
    fwHistory.clear();
    commandHistory.clear();
    fwExchanges = 0;
    diskChanges = 0;
    fwIntervalMs = 1000;
    requests.clear();
    rebooted(now);
}

void TilkaModel::rebooted(uint32_t now)
{
    driveEnabled = false;
    driveId = -1;
    writeProtected = false;
    diskChangeActive = false;
    nextFwAt = now + kBootMs;
    queue.clear();
    for (Request& r : requests) {
        r.queued = false;   // asked again after the boot
    }
}

// The reply is as long as the packet, because packetDone copies the track from byte 2 of it.
// Nothing is sent until a later tick.
uint64_t TilkaModel::requestTrack(int side, int track, uint32_t now)
{
    Request r;
    r.id = nextId++;
    r.packet.atnCode = kAtnSendTrack;
    r.packet.kind = KIND_TRACK;
    r.packet.payload.assign(2 + kTrackBytes, 0);
    r.packet.payload[0] = (uint8_t)side;
    r.packet.payload[1] = (uint8_t)track;
    r.packet.txWords = wordsFor(2 + kTrackBytes);
    r.packet.rxWords = wordsFor(2 + kTrackBytes);
    r.packet.readyAt = now;
    requests.push_back(r);
    return r.id;
}

uint64_t TilkaModel::writeSector(int side, int track, int sector, const uint8_t* data512, uint32_t now)
{
    Request r;
    r.id = nextId++;
    r.packet.atnCode = kAtnSectorWritten;
    r.packet.kind = KIND_SECTOR;
    std::vector<uint8_t> mfm = MfmSectorWriter::encode(data512);
    // Side and track share a byte: side 1, track 79 gives 0x80 | 0x4F = 0xCF.
    r.packet.payload.push_back((uint8_t)(((side & 1) << 7) | (track & 0x7F)));
    r.packet.payload.push_back((uint8_t)sector);
    r.packet.payload.insert(r.packet.payload.end(), mfm.begin(), mfm.end());
    // Pads an odd payload to an even length before it is counted in words.
    if (r.packet.payload.size() & 1) {
        r.packet.payload.push_back(0);
    }
    if (r.packet.payload.size() > kMaxSectorPacket) {
        r.packet.payload.resize(kMaxSectorPacket);
    }
    r.packet.txWords = wordsFor((uint32_t)r.packet.payload.size());
    // A short reply is enough, since packetDone ignores its content for sectors.
    r.packet.rxWords = 4;
    r.packet.readyAt = now;
    requests.push_back(r);
    return r.id;
}

// An unknown or forgotten id gives false, the same answer as a request still in progress.
bool TilkaModel::requestDone(uint64_t id) const
{
    for (const Request& r : requests) {
        if (r.id == id) return r.done;
    }
    return false;
}

bool TilkaModel::takeTrack(uint64_t id, std::vector<uint8_t>& track)
{
    for (Request& r : requests) {
        if (r.id == id && r.done) {
            // The swap hands the data over without a copy, so it can be fetched only once: a
            // second call still returns true but swaps back whatever the caller's vector held the
            // first time.
            track.swap(r.track);
            return true;
        }
    }
    return false;
}

void TilkaModel::forget(uint64_t id)
{
    for (auto it = requests.begin(); it != requests.end(); ++it) {
        if (it->id == id) {
            // A queued, unfinished request is kept while openPacketRemaining() is above zero, as
            // packetDone may still have to match it. In that case the call changes nothing.
            bool open = it->queued && !it->done && openPacketRemaining() > 0;
            if (!open && it->queued && !it->done) {
                // Withdraw the packet that has not been taken yet.
                for (auto q = queue.begin(); q != queue.end(); ++q) {
                    // Packets carry no request id, so kind and payload identify them. Two requests
                    // for the same track have equal packets, and removing either one has the same
                    // effect.
                    if (q->kind == it->packet.kind && q->payload == it->packet.payload) {
                        queue.erase(q);
                        break;
                    }
                }
            }
            if (!open) {
                requests.erase(it);
            }
            return;
        }
    }
}

void TilkaModel::tick(uint32_t now)
{
    if (!idle()) {
        return;
    }
    // Requests go before the firmware packet, oldest first, one per tick. The stored packet is
    // copied, since the original is needed for matching and for sending again after a reboot.
    for (Request& r : requests) {
        if (!r.queued && !r.done) {
            r.queued = true;
            SimPacket p = r.packet;
            p.readyAt = now;
            queuePacket(p);
            return;
        }
    }
    // The signed difference keeps the comparison right when the millisecond counter wraps: with
    // nextFwAt at 0xFFFFFFF0 and now at 5, it is 21 and the packet is due.
    if ((int32_t)(now - nextFwAt) >= 0) {
        SimPacket p;
        p.atnCode = kAtnFw;
        p.kind = KIND_FW;
        p.payload.assign(kFwBytes, 0);
        p.payload[1] = fwDate[0];
        p.payload[2] = fwDate[1];
        p.payload[3] = fwDate[2];
        p.txWords = wordsFor(kFwBytes);
        p.rxWords = wordsFor(kFwBytes);
        p.readyAt = now;
        queuePacket(p);
        // Counted from the actual sending, so a long transfer delays the firmware packets instead
        // of causing a burst of late ones.
        nextFwAt = now + fwIntervalMs;
    }
}

void TilkaModel::handleFwReply(const std::vector<uint8_t>& in)
{
    lastFwFromHost.assign(in.begin(), in.begin() + kFwBytes);
    if (fwHistory.size() >= 64) fwHistory.erase(fwHistory.begin());
    fwHistory.push_back(lastFwFromHost);
    fwExchanges++;
    std::vector<uint8_t> cmds;
    // The first zero ends the command list: A0 80 00 ... enables the drive and then sets its ID to
    // 1. Needs a reply of at least kFwBytes bytes.
    for (uint32_t i = 0; i < kFwBytes && in[i] != 0; i++) {
        uint8_t c = in[i];
        cmds.push_back(c);
        switch (c) {
        case 0xA0: driveEnabled = true; break;
        case 0xB0: driveEnabled = false; break;
        case 0x80: driveId = 1; break;
        case 0x70: driveId = 0; break;
        case 0x20: writeProtected = true; break;
        case 0x10: writeProtected = false; break;
        case 0x40:
            diskChangeActive = true;
            break;
        case 0x30:
            if (!diskChangeActive) {
                finding("disk change end without a begin");
            }
            diskChangeActive = false;
            // A change is counted at its end byte, even when the begin was missing and a finding
            // was reported.
            diskChanges++;
            break;
        default: {
            char b[64];
            snprintf(b, sizeof(b), "unknown floppy command byte %02x from the host", c);
            finding(b);
            break;
        }
        }
    }
    if (!cmds.empty()) {
        commandHistory.push_back(cmds);
    }
}

void TilkaModel::packetDone(const SimPacket& packet, const std::vector<uint8_t>& in, uint32_t now)
{
    (void)now;
    if (packet.kind == KIND_FW) {
        handleFwReply(in);
        return;
    }
    for (Request& r : requests) {
        // The first outstanding request with the same kind and payload gets the reply; if none
        // matches, the reply is dropped.
        if (r.queued && !r.done && r.packet.kind == packet.kind && r.packet.payload == packet.payload) {
            r.done = true;
            if (packet.kind == KIND_TRACK) {
                r.track.assign(in.begin() + 2, in.begin() + 2 + kTrackBytes);
            }
            return;
        }
    }
}
