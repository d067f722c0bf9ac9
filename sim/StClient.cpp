/*
 * Builds command bytes as an ST would send them and passes them to the simulated chips. The
 * builders are static and only lay out bytes, with tagged resting on cmd6 or icd; send and
 * sendAsync then deliver the result with the client's timeout.
 */
#include "sim/StClient.h"

#include "sim/SimChips.h"

namespace {
const uint8_t kIcdMarker = 0x1F;
const uint8_t kRetryFlag = 0x80;
}

// Missing bytes stay zero and bytes after the fifth are dropped. Device 1 with opcode 0x08 gives a
// first byte of 0x28.
std::vector<uint8_t> StClient::cmd6(int id, uint8_t opcode, std::vector<uint8_t> rest)
{
    std::vector<uint8_t> c(6, 0);
    c[0] = (uint8_t)(((id & 7) << 5) | (opcode & 0x1F));
    for (size_t i = 0; i < rest.size() && i < 5; i++) {
        c[1 + i] = rest[i];
    }
    return c;
}

std::vector<uint8_t> StClient::icd(int id, std::vector<uint8_t> cdb)
{
    std::vector<uint8_t> c(14, 0);
    c[0] = (uint8_t)(((id & 7) << 5) | kIcdMarker);
    for (size_t i = 0; i < cdb.size() && i < 13; i++) {
        c[1 + i] = cdb[i];
    }
    return c;
}

std::vector<uint8_t> StClient::tagged(int id, uint8_t module, uint8_t function, std::vector<uint8_t> params,
                                      bool retry, bool icdForm)
{
    // The list starts with the opcode 0. The ICD form keeps it as byte 1, putting 'Q' in byte 2;
    // the short form already has it in byte 0 and skips it, putting 'Q' in byte 1. That leaves
    // room for eight parameters in the ICD form and nine in the short one; further ones are cut.
    std::vector<uint8_t> cdb = {0x00, 'Q', 'V', (uint8_t)(module | (retry ? kRetryFlag : 0)), function};
    cdb.insert(cdb.end(), params.begin(), params.end());
    if (icdForm) {
        return icd(id, cdb);
    }
    std::vector<uint8_t> c = cmd6(id, 0, std::vector<uint8_t>(cdb.begin() + 1, cdb.end()));
    // Parameters beyond the 6-byte form still travel in the 14 bytes Ruvo delivers.
    for (size_t i = 6; i < cdb.size() && i < 14; i++) {
        c.push_back(cdb[i]);
    }
    return c;
}

StResult StClient::send(const std::vector<uint8_t>& command, const std::vector<uint8_t>& dataOut) const
{
    return SimChips::get().stCommand(command, dataOut, timeout);
}

std::future<StResult> StClient::sendAsync(const std::vector<uint8_t>& command,
                                          const std::vector<uint8_t>& dataOut) const
{
    uint32_t t = timeout;
    // The task captures copies, so it may outlive both this client and the caller's vectors. The
    // future's destructor waits for the task, so dropping the result makes the call block.
    return std::async(std::launch::async, [command, dataOut, t] { return SimChips::get().stCommand(command, dataOut, t); });
}
