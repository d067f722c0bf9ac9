#pragma once
#include <cstdint>
#include <future>
#include <vector>

#include "sim/RuvoModel.h"

// The ST side of the simulated ACSI bus, for tests: builds commands in the three
// forms and sends one through the simulated Ruvo, returning the transfer command
// the host answered with, the data it sent to the ST and the status.
//
//     StClient st;
//     StResult r = st.send(StClient::tagged(0, MODULE_FLOPPY_SETUP, 0x01, {0x00}));
//     ASSERT_FALSE(r.timedOut);
//     EXPECT_EQ(r.status, 0);  // r.dataIn holds the reply, r.xfer the 10-byte transfer command
//
// The host (a running CCoreThread, or code that calls CConSpi/AcsiDataTrans itself
// on another thread) must serve the chip meanwhile; see sim/README.md.
class StClient {
public:
    // 6-byte command: byte 0 = id << 5 | opcode, then five CDB bytes.
    static std::vector<uint8_t> cmd6(int id, uint8_t opcode, std::vector<uint8_t> rest = {});
    // ICD form: byte 0 = id << 5 | 0x1F, the CDB from byte 1 (up to 13 bytes).
    static std::vector<uint8_t> icd(int id, std::vector<uint8_t> cdb);
    // The device's own command: opcode 0, 'Q', 'V', module (bit 7 = retry), function, params.
    static std::vector<uint8_t> tagged(int id, uint8_t module, uint8_t function, std::vector<uint8_t> params = {},
                                       bool retry = false, bool icdForm = false);

    explicit StClient(uint32_t timeoutMs = 5000) : timeout(timeoutMs) {}

    // Sends the command (padded with zeros to 14 bytes); dataOut is what the ST
    // supplies when the host asks for data.
    StResult send(const std::vector<uint8_t>& command, const std::vector<uint8_t>& dataOut = {}) const;
    std::future<StResult> sendAsync(const std::vector<uint8_t>& command,
                                    const std::vector<uint8_t>& dataOut = {}) const;

private:
    uint32_t timeout;
};
