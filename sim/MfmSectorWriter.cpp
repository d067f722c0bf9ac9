/*
 * Turns 512 data bytes into flux distances: encode() drives a local writer whose appendByte() and
 * appendA1() share the bit history, while appendCode() packs their codes into bytes and flush()
 * fills up the last one.
 */
#include "sim/MfmSectorWriter.h"

namespace {
// Pulse code emitted for the last three data bits (newest in bit 0); 0 = none.
const uint8_t kCodeForHistory[8] = {1, 2, 0, 1, 2, 3, 0, 1};
}

uint16_t MfmSectorWriter::crc16(uint16_t crc, uint8_t byte)
{
    crc ^= (uint16_t)(byte << 8);
    for (int i = 0; i < 8; i++) {
        crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

void MfmSectorWriter::appendCode(uint8_t code)
{
    // Codes 2, 1, 1, 1 pack to 0x95.
    acc = (uint8_t)((acc << 2) | code);
    if (++codes == 4) {
        out.push_back(acc);
        acc = 0;
        codes = 0;
    }
}

void MfmSectorWriter::appendByte(uint8_t byte)
{
    for (int bit = 7; bit >= 0; bit--) {
        // A 0 after a 1 has no transition, so its time goes into the next code: bits 1, 0, 1 emit
        // nothing for the 0, then 3.
        history = (uint8_t)(((history << 1) | ((byte >> bit) & 1)) & 7);
        uint8_t code = kCodeForHistory[history];
        if (code) {
            appendCode(code);
        }
    }
}

// 0xA1 with its missing clock: a fixed code sequence.
void MfmSectorWriter::appendA1()
{
    // Only the first code depends on what came before: 2 after bits 00, 3 after 10, 1 after a 1.
    uint8_t first = (history == 0 || history == 4) ? 2 : ((history == 2 || history == 6) ? 3 : 1);
    appendCode(first);
    appendCode(3);
    appendCode(2);
    appendCode(3);
    appendCode(2);
    history = 1;
}

void MfmSectorWriter::flush()
{
    while (codes != 0) {
        appendCode(0);   // code 0: no transition, skipped by the reader
    }
}

std::vector<uint8_t> MfmSectorWriter::encode(const uint8_t* data512)
{
    MfmSectorWriter w;
    for (int i = 0; i < 12; i++) {
        w.appendByte(0x00);
    }
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < 3; i++) {
        w.appendA1();
        crc = crc16(crc, 0xA1);
    }
    w.appendByte(0xFB);
    crc = crc16(crc, 0xFB);
    for (int i = 0; i < 512; i++) {
        w.appendByte(data512[i]);
        crc = crc16(crc, data512[i]);
    }
    // High byte first, so crc16 run on over these two bytes ends at 0.
    w.appendByte((uint8_t)(crc >> 8));
    w.appendByte((uint8_t)crc);
    for (int i = 0; i < 8; i++) {
        w.appendByte(0x4E);
    }
    w.flush();
    return w.out;
}
