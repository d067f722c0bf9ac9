/*
 * Collects the commands, bytes and status of a fake transfer in public fields, all put back to
 * their defaults by reset().
 */
#pragma once
// TEMPORARY: what the stand-in data transfer recorded.
#include <cstdint>
#include <vector>

struct StubLink {
    struct Cmd {
        uint8_t code;
        uint32_t count;
    };
    std::vector<Cmd> commands;
    std::vector<uint8_t> dataIn;
    std::vector<uint8_t> dataOut;
    size_t outPos = 0;
    int status = -1;
    int statusCount = 0;
    void reset() { *this = StubLink(); }
};
extern StubLink stubLink;
