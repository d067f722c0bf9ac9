#include "floppy/MfmPulseAnalyser.h"

#include "core/Debug.h"
#include "floppy/MfmCachedImage.h"

namespace {
// Pulse history, 4 bits per entry (the time of each pulse code: 4, 6 or 8).
const uint32_t kA1History = 0x8686;    // last four
const uint32_t kA1Mask = 0xFFFF;
const uint32_t kC2History = 0x46866;   // last five
const uint32_t kC2Mask = 0xFFFFF;
// After the pulses of an A1 mark its first seven bits are in; its last cell follows.
const uint8_t kA1FirstBits = 0xA1 >> 1;
const int kA1BitsDone = 7;

uint32_t history = 0;
int a1Marks = 0;
int c2Marks = 0;
int cellInPair = 0;   // 0: the next cell is a clock cell
int clockCell = 0;
int bitCount = 0;
uint8_t currentByte = 0;
uint8_t* output = nullptr;
int outputCount = 0;
int outputMax = 0;

void appendCell(int cell)
{
    if (cellInPair == 0) {
        clockCell = cell;
        cellInPair = 1;
        return;
    }
    cellInPair = 0;
    int bit = (clockCell == 0 && cell == 1) ? 1 : 0;
    currentByte = (uint8_t)((currentByte << 1) | bit);
    if (++bitCount == 8) {
        if (output && outputCount < outputMax) {
            output[outputCount++] = currentByte;
        }
        bitCount = 0;
        currentByte = 0;
    }
}

void appendTime(int time)
{
    history = (history << 4) | (uint32_t)time;
    if ((history & kC2Mask) == kC2History) {
        c2Marks++;
    }
    if ((history & kA1Mask) == kA1History) {
        a1Marks++;
        history = 0;
        currentByte = kA1FirstBits;
        bitCount = kA1BitsDone;
        cellInPair = 1;   // the clock cell before the last one is in
        clockCell = 0;
    }
}
}

void appendEncodedByte(uint8_t byte)
{
    for (int shift = 6; shift >= 0; shift -= 2) {
        int code = (byte >> shift) & 3;
        if (code == 0) {
            Debug::out(LOG_ERROR, "appendEncodedByte -- something is wrong...");
            continue;
        }
        // code 1: 1 0, code 2: 1 0 0, code 3: 1 0 0 0
        appendCell(1);
        for (int i = 0; i < code; i++) {
            appendCell(0);
        }
        appendTime(2 * (code + 1));
    }
}

void analyseTrack(const uint8_t* buffer, int length, uint8_t* out, int& outLength)
{
    history = 0;
    a1Marks = 0;
    c2Marks = 0;
    cellInPair = 0;
    clockCell = 0;
    bitCount = 0;
    currentByte = 0;
    output = out;
    outputCount = 0;
    outputMax = length;

    for (int i = 0; i < length; i++) {
        uint8_t b = buffer[i];
        if (b == 0) {
            continue;
        }
        if (b == mfm::kPositionMarker) {
            i += 3;   // side, track, sector
            continue;
        }
        appendEncodedByte(b);
    }
    Debug::out(LOG_DEBUG, "A1 marks found: %d", a1Marks);
    Debug::out(LOG_DEBUG, "C2 marks found: %d", c2Marks);
    outLength = outputCount;
    output = nullptr;
}

int analysedA1Marks() { return a1Marks; }
int analysedC2Marks() { return c2Marks; }
