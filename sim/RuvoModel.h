#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/SimChip.h"

// What the ST got back for one command.
struct StResult {
    bool timedOut = true;
    uint8_t status = 0;
    uint8_t xfer[10] = {0};                 // the transfer command the host sent
    std::vector<uint8_t> dataIn;            // data the host sent to the ST
    std::vector<uint32_t> blocks;           // data bytes per block packet, as on the wire
    bool statusPacket = false;              // the status came in a status packet
};

// The hard-disk-side chip. Its side of the exchanges, where the link leaves it open:
// - a firmware-version packet (12 bytes each way) every fwIntervalMs while no ST
//   command is in progress; it adopts the ID word and slot bitmap of a 0x0010
//   command and the LED of a 0x0080 command, and reports them in later packets;
//   a recovery key is reported in one packet only;
// - an ST command: one ATN_ACSI_CMD packet with the 14 command bytes, in which the
//   host answers with the 10-byte transfer command; then one packet per data block
//   (the count rounded up to whole words for data to the ST) and, for 0x50 and
//   0x20, a status-request packet;
// - a reset (line low) drops what is in progress; on release the chip boots with
//   its start values and sends its first firmware packet after kBootMs.
class RuvoModel : public SimChip {
public:
    static constexpr uint32_t kBootMs = 20;
    static constexpr size_t kHistory = 64;

    struct FwValues {
        uint8_t xilinx = 0x21;
        uint8_t led = 0;
        uint8_t recovery = 0;
    };

    explicit RuvoModel(ProtocolChecker& checker);

    void start(uint32_t now, const FwValues& values);
    // Parses "xilinx=<hh> led=<n> recovery=<c>" words; false on a bad word.
    static bool parseFwWords(const std::string& words, FwValues& values, std::string& error);
    // Kept across resets, except the recovery key, which goes out once.
    void setFwValues(const FwValues& values)
    {
        fw = values;
        startValues = values;
        startValues.recovery = 0;
    }
    FwValues fwValues() const { return fw; }

    // ST side. A command is taken only while none is in progress.
    bool busy() const { return txn.active; }
    void submit(const uint8_t* command14, const std::vector<uint8_t>& dataOut, uint32_t now);
    bool finished() const { return txn.active && txn.done; }
    StResult takeResult();
    void abort();
    uint64_t transactionId() const { return txn.id; }
    // Grows while the host works on the command (bytes moved so far).
    uint32_t progress() const { return txn.moved; }

    std::vector<uint8_t> lastFwFromHost;    // the 12 bytes of the last firmware exchange
    std::vector<std::vector<uint8_t>> fwHistory;   // the last kHistory exchanges, oldest first
    bool ignoreIdConfig = false;            // keeps reporting its old ID word (tests)
    uint16_t usedIdWord = 0;                // what the chip uses, from the host's 0x0010
    uint8_t usedSlotBitmap = 0;
    int fwExchanges = 0;
    uint32_t fwIntervalMs = 1000;
    uint8_t fwDate[3] = {0x25, 0x11, 0x20};  // BCD year - 2000, month, day

protected:
    void tick(uint32_t now) override;
    void packetDone(const SimPacket& packet, const std::vector<uint8_t>& fromHost, uint32_t now) override;
    void rebooted(uint32_t now) override;

private:
    enum Kind { KIND_FW = 1, KIND_CMD, KIND_DATA_IN, KIND_DATA_OUT, KIND_STATUS };
    struct Transaction {
        bool active = false;
        bool queued = false;
        bool done = false;
        uint64_t id = 0;
        uint8_t command[14] = {0};
        std::vector<uint8_t> dataOut;
        uint32_t total = 0;        // bytes on the wire (data to the ST rounded up to words)
        uint32_t payload = 0;      // bytes the command named
        uint32_t moved = 0;
        bool statusPacket = false;
        StResult result;
    };

    void queueFw(uint32_t now);
    void queueNextBlock(uint32_t now);
    void queueStatusRequest(uint32_t now);
    void handleTransferCommand(const uint8_t* xfer, uint32_t now);
    void handleFwReply(const std::vector<uint8_t>& fromHost);
    void finish(uint8_t status);

    FwValues startValues;
    FwValues fw;
    uint32_t nextFwAt = 0;
    Transaction txn;
    uint64_t nextId = 1;
};
