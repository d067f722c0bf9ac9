#pragma once
#include <cstdint>

// Turns an encoded track stream (logical byte order, not pair-swapped, without
// the header words) back into bytes and counts its sync marks, for checking the
// encoder. out holds at least length bytes. Keeps its state in process-wide
// variables: one caller at a time.
void analyseTrack(const uint8_t* buffer, int length, uint8_t* out, int& outLength);
// One byte of four pulse codes, highest bits first.
void appendEncodedByte(uint8_t byte);

// Marks counted by the last analyseTrack.
int analysedA1Marks();
int analysedC2Marks();
