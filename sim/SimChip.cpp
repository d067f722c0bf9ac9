/*
 * Plays the chip's side of the link, one packet at a time. Packets wait in a queue, atn() raises
 * the attention line when the front one is due, and transfer() then clocks out its header and
 * exchanges its body with the host. A finished packet leaves the queue and, unless its kind is
 * negative, goes to the model with the host's bytes. A packet starts only after atn() has returned
 * true, so the host has to poll before each one.
 */
#include "sim/SimChip.h"

#include <cstring>

#include "sim/ProtocolChecker.h"

namespace {
const uint8_t kJunk = 0x5A;
const uint8_t kFrameFill = 0xFF;
}

SimChip::SimChip(const char* chipName, uint16_t cap, ProtocolChecker& chk)
    : name(chipName), checker(chk), capWords(cap)
{
}

void SimChip::finding(const std::string& text)
{
    checker.add(name + ": " + text);
}

void SimChip::queuePacket(SimPacket packet)
{
    if (faults.oversizeRxWords) {
        packet.rxWords = faults.oversizeRxWords;
        faults.oversizeRxWords = 0;
    }
    queue.push_back(std::move(packet));
}

// The chip expects the host to cap the announced lengths as the link defines it.
uint32_t SimChip::packetLength(const SimPacket& p) const
{
    uint32_t words = p.txWords > p.rxWords ? p.txWords : p.rxWords;
    if (words > capWords) {
        words = capWords;
    }
    // For txWords 4 and rxWords 12 the longer counts: 24 bytes less the 8 of the header leave 16.
    // The test keeps word counts under 4 from wrapping below zero.
    return words * 2 < 7 ? 0 : words * 2 - 8;
}

uint32_t SimChip::openPacketRemaining() const
{
    return phase == PHASE_BODY ? bodyLength - bodyPos : 0;
}

bool SimChip::atn(uint32_t now)
{
    if (resetHeld) {
        return false;
    }
    tick(now);
    if (faults.unknownAtnCode && phase == PHASE_NONE) {
        SimPacket p;
        p.atnCode = faults.unknownAtnCode;
        p.txWords = wordsFor(16);
        p.rxWords = wordsFor(16);
        p.payload.assign(16, 0x77);
        p.kind = -1;
        p.readyAt = now;
        queue.push_front(p);
        faults.unknownAtnCode = 0;
    }
    if (faults.silent || phase != PHASE_NONE || queue.empty()) {
        return false;
    }
    // The signed difference survives the wrap of the millisecond counter: with now 0xFFFFFFFE and
    // readyAt 5 it is -7, so the packet waits.
    if ((int32_t)(now - queue.front().readyAt) < 0) {
        return false;
    }
    atnSeen = true;
    return true;
}

void SimChip::startPresenting()
{
    const SimPacket& p = queue.front();
    header[0] = 0xCA;
    header[1] = 0xFE;
    header[2] = 0;
    header[3] = p.atnCode;
    header[4] = (uint8_t)(p.txWords >> 8);
    header[5] = (uint8_t)p.txWords;
    header[6] = (uint8_t)(p.rxWords >> 8);
    header[7] = (uint8_t)p.rxWords;
    headerPos = 0;
    junkLeft = faults.junkBeforeSync;
    syncAtNextFrame = false;
    bodyPos = 0;
    bodyLength = packetLength(p);
    fromHost.assign(bodyLength, 0);
    phase = PHASE_PRESENT;
}

bool SimChip::transfer(const uint8_t* tx, uint8_t* rx, uint32_t count, uint32_t now)
{
    bool finished = false;
    uint32_t strayBytes = 0;
    bool frameStart = true;
    for (uint32_t i = 0; i < count; i++, frameStart = false) {
        uint8_t out = 0;
        if (phase != PHASE_NONE && queue.empty()) {
            phase = PHASE_NONE;   // withdrawn under way; cannot happen while the models keep it
            atnSeen = false;
        }
        if (phase == PHASE_NONE) {
            if (!resetHeld && atnSeen && !queue.empty()) {
                startPresenting();
            } else {
                strayBytes++;
                rx[i] = 0;
                continue;
            }
        }
        if (phase == PHASE_PRESENT) {
            // Three junk bytes in a 16-byte frame are followed by 13 fill bytes; the header then
            // begins with the first byte of the next transfer.
            if (frameStart) {
                syncAtNextFrame = false;
            }
            if (junkLeft > 0) {
                out = kJunk;
                if (--junkLeft == 0) {
                    syncAtNextFrame = true;   // the rest of this frame is fill
                }
            } else if (syncAtNextFrame) {
                out = kFrameFill;
            } else {
                out = header[headerPos++];
                if (headerPos == 8) {
                    phase = PHASE_BODY;
                }
            }
            rx[i] = out;
            // A packet without a body is over with its eighth header byte. The body code below
            // relies on at least one byte being left.
            if (phase == PHASE_BODY && bodyLength == 0) {
                finishPacket(now);
                finished = true;
            }
            continue;
        }
        // PHASE_BODY: as much of the packet as this frame carries, at once.
        const SimPacket& p = queue.front();
        // With 24 bytes clocked, the header in the first 8 and a 16-byte body, n is 16; i moves on
        // by 15 and the loop adds the last one. Bytes after the end of the body count as stray,
        // even within the same frame.
        uint32_t n = count - i;
        if (n > bodyLength - bodyPos) {
            n = bodyLength - bodyPos;
        }
        // A payload shorter than the announced body is filled up with zeros, a longer one is cut.
        uint32_t fromPayload = 0;
        if (bodyPos < p.payload.size()) {
            fromPayload = (uint32_t)p.payload.size() - bodyPos;
            if (fromPayload > n) fromPayload = n;
            memcpy(rx + i, p.payload.data() + bodyPos, fromPayload);
        }
        memset(rx + i + fromPayload, 0, n - fromPayload);
        memcpy(fromHost.data() + bodyPos, tx + i, n);
        bodyPos += n;
        i += n - 1;
        if (bodyPos == bodyLength) {
            finishPacket(now);
            finished = true;
        }
    }
    if (strayBytes) {
        finding(std::to_string(strayBytes) + " bytes clocked while the chip presents no packet");
    }
    return finished;
}

void SimChip::clearEngine()
{
    faults = SimFaults();
    queue.clear();
    phase = PHASE_NONE;
    atnSeen = false;
    resetHeld = false;
    junkLeft = 0;
    headerPos = 0;
    bodyPos = bodyLength = 0;
}

void SimChip::inject(SimPacket packet)
{
    packet.kind = -1;
    if (phase == PHASE_NONE) {
        queue.push_front(std::move(packet));
    } else {
        // The front packet is on the wire and is read from the queue until it ends, so the new one
        // goes second.
        queue.insert(queue.begin() + 1, std::move(packet));
    }
}

void SimChip::setReset(bool held, uint32_t now)
{
    if (held == resetHeld) {
        return;
    }
    resetHeld = held;
    if (held) {
        queue.clear();
        phase = PHASE_NONE;
        atnSeen = false;
    } else {
        rebooted(now);
    }
}

void SimChip::finishPacket(uint32_t now)
{
    // Copied and taken off the queue, with the phase reset, before the model is called, so
    // packetDone can queue the next packet at once.
    SimPacket done = queue.front();
    queue.pop_front();
    phase = PHASE_NONE;
    atnSeen = false;
    if (done.kind >= 0) {
        packetDone(done, fromHost, now);
    }
}
