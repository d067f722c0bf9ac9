/*
 * Plays the chip's side of the link as a state machine around one transaction and the packet
 * queue. submit() only stores a command; tick() queues its packet once the link is idle, and
 * packetDone() then drives each following step from the host's reply, until finish() or an error
 * marks the transaction done. The result stays until takeResult() or abort() clears it, and no new
 * firmware packet is queued before that. Values the host sets in a firmware reply go out again in
 * the next firmware packet.
 */
#include "sim/RuvoModel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "sim/ProtocolChecker.h"

namespace {
const uint32_t kCmdBytes = 14;
const uint32_t kXferBytes = 10;
const uint32_t kFwBytes = 12;
const uint32_t kMaxBlock = 512;
const uint8_t kAtnFw = 1, kAtnCmd = 2, kAtnDataIn = 3, kAtnDataOut = 4, kAtnStatus = 5;
const uint16_t kCmdSetIdBits = 0x0010;
const uint16_t kCmdSetFloppyLed = 0x0080;

std::string hex(const uint8_t* p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}
}

RuvoModel::RuvoModel(ProtocolChecker& chk) : SimChip("ruvo", 1024, chk) {}

void RuvoModel::start(uint32_t now, const FwValues& values)
{
    // Must precede rebooted(), which copies these values into fw. abort() also runs before it, so
    // a leftover command is discarded here instead of being reported as timed out.
    startValues = values;
    clearEngine();
    lastFwFromHost.assign(kFwBytes, 0);
    fwHistory.clear();
    ignoreIdConfig = false;
    fwExchanges = 0;
    fwIntervalMs = 1000;
    abort();
    rebooted(now);
}

// Words that are absent leave their field as the caller set it. On a bad word, the fields of the
// words before it are already changed: "led=7 foo" sets led to 7 and returns false.
bool RuvoModel::parseFwWords(const std::string& words, FwValues& values, std::string& error)
{
    std::istringstream in(words);
    std::string w;
    while (in >> w) {
        size_t eq = w.find('=');
        std::string key = w.substr(0, eq);
        std::string val = eq == std::string::npos ? "" : w.substr(eq + 1);
        char* end = nullptr;
        if (key == "xilinx" && val.size() >= 1 && val.size() <= 2) {
            long v = strtol(val.c_str(), &end, 16);
            if (*end) break;
            values.xilinx = (uint8_t)v;
        } else if (key == "led" && !val.empty()) {
            long v = strtol(val.c_str(), &end, 10);
            if (*end || v < 0 || v > 255) break;
            values.led = (uint8_t)v;
        } else if (key == "recovery" && val.size() == 1) {
            values.recovery = (uint8_t)val[0];
        } else {
            break;
        }
        // An empty w after the loop means every word was accepted; each break leaves the offending
        // word in it for the error text.
        w.clear();
    }
    if (!w.empty()) {
        error = "bad word '" + w + "'";
        return false;
    }
    return true;
}

void RuvoModel::rebooted(uint32_t now)
{
    fw = startValues;
    usedIdWord = 0;
    usedSlotBitmap = 0;
    nextFwAt = now + kBootMs;
    queue.clear();
    if (txn.active && !txn.done) {
        // The transaction stays active, so finished() turns true and the caller can collect the
        // timeout.
        txn.done = true;   // the ST's command is lost with the reset
        txn.result.timedOut = true;
    }
}

void RuvoModel::tick(uint32_t now)
{
    // The queued flag keeps later ticks from sending the same command twice.
    if (txn.active && !txn.done && !txn.queued && idle()) {
        SimPacket p;
        p.atnCode = kAtnCmd;
        p.kind = KIND_CMD;
        p.payload.assign(txn.command, txn.command + kCmdBytes);
        // The host's transfer command comes back behind the command bytes, at offsets 14 to 23,
        // where packetDone() picks it up.
        p.payload.resize(kCmdBytes + kXferBytes, 0);
        p.txWords = wordsFor(kCmdBytes);
        p.rxWords = wordsFor(kCmdBytes + kXferBytes);
        p.readyAt = now;
        queuePacket(p);
        txn.queued = true;
        return;
    }
    // The signed difference survives the wrap of the millisecond counter: with nextFwAt 0xFFFFFFFB
    // and now 5 it is 10, so the packet is due, where a plain comparison would say no.
    if (!txn.active && idle() && (int32_t)(now - nextFwAt) >= 0) {
        queueFw(now);
    }
}

void RuvoModel::queueFw(uint32_t now)
{
    SimPacket p;
    p.atnCode = kAtnFw;
    p.kind = KIND_FW;
    p.payload.assign(kFwBytes, 0);
    p.payload[1] = fwDate[0];
    p.payload[2] = fwDate[1];
    p.payload[3] = fwDate[2];
    p.payload[4] = fw.led;
    p.payload[5] = fw.xilinx;
    p.payload[6] = (uint8_t)(usedIdWord >> 8);
    p.payload[7] = (uint8_t)usedIdWord;
    p.payload[8] = usedSlotBitmap;
    p.payload[9] = fw.recovery;
    // Cleared as soon as it is copied, so the next packet reports 0.
    fw.recovery = 0;
    p.txWords = wordsFor(kFwBytes);
    p.rxWords = wordsFor(kFwBytes);
    p.readyAt = now;
    queuePacket(p);
    nextFwAt = now + fwIntervalMs;
}

// Walks the reply as a list of commands, each a big-endian word with its operands, up to a zero
// word. For example, 00 10 00 05 03 00 00 80 03 01 00 00 sets ID word 5 and bitmap 3, moves on 6
// bytes, sets bitmap 3 and LED 1, moves on 4 and stops. A known word without room for its operands
// is reported like an unknown one.
void RuvoModel::handleFwReply(const std::vector<uint8_t>& in)
{
    lastFwFromHost.assign(in.begin(), in.begin() + kFwBytes);
    if (fwHistory.size() >= kHistory) fwHistory.erase(fwHistory.begin());
    fwHistory.push_back(lastFwFromHost);
    fwExchanges++;
    size_t i = 0;
    while (i + 1 < kFwBytes) {
        uint16_t word = (uint16_t)((in[i] << 8) | in[i + 1]);
        if (word == 0) {
            break;
        }
        if (word == kCmdSetIdBits && i + 5 < kFwBytes) {
            // The command is still stepped over when ignored, so those behind it take effect.
            if (!ignoreIdConfig) {
                usedIdWord = (uint16_t)((in[i + 2] << 8) | in[i + 3]);
                usedSlotBitmap = in[i + 4];
            }
            i += 6;
        } else if (word == kCmdSetFloppyLed && i + 3 < kFwBytes) {
            usedSlotBitmap = in[i + 2];
            fw.led = in[i + 3];
            i += 4;
        } else {
            char b[80];
            snprintf(b, sizeof(b), "unknown firmware command word %04x from the host", word);
            finding(b);
            break;
        }
    }
}

// Call only while busy() is false: the previous transaction is overwritten, and its queued packets
// are not withdrawn here.
void RuvoModel::submit(const uint8_t* command14, const std::vector<uint8_t>& dataOut, uint32_t now)
{
    (void)now;
    txn = Transaction();
    txn.active = true;
    txn.id = nextId++;
    memcpy(txn.command, command14, kCmdBytes);
    txn.dataOut = dataOut;
}

// Frees the slot for the next command. A result that never went through finish() still has
// timedOut set, its default.
StResult RuvoModel::takeResult()
{
    StResult r = std::move(txn.result);
    txn = Transaction();
    return r;
}

void RuvoModel::abort()
{
    // Whatever of it is still queued is withdrawn, as the ST has given up.
    if (txn.active) {
        std::deque<SimPacket> keep;
        bool open = packetInProgress();
        for (size_t i = 0; i < queue.size(); i++) {
            // Firmware packets do not belong to the command, and a packet already under way has to
            // run to its end; packetDone() ignores it while no command is active.
            if (queue[i].kind == KIND_FW || (i == 0 && open)) {
                keep.push_back(queue[i]);
            }
        }
        queue.swap(keep);
    }
    txn = Transaction();
}

void RuvoModel::finish(uint8_t status)
{
    txn.result.status = status;
    txn.result.timedOut = false;
    txn.done = true;
}

// Bytes 4 to 6 hold a 24-bit count, high byte first, and byte 7 the status. 0x20 takes data from
// the ST, 0x30 and 0x50 send data to it; 0x30 ends with the status in byte 7, the other two with a
// status packet.
void RuvoModel::handleTransferCommand(const uint8_t* x, uint32_t now)
{
    // Saved first because queueNextBlock() reads the direction from this copy.
    memcpy(txn.result.xfer, x, kXferBytes);
    uint8_t cmd = x[3];
    uint32_t count = ((uint32_t)x[4] << 16) | ((uint32_t)x[5] << 8) | x[6];
    bool framed = x[0] == 0 && x[1] == 0 && x[2] == 0 && x[8] == 0 && x[9] == 0;
    bool known = cmd == 0x30 || cmd == 0x50 || (cmd == 0x20 && x[7] == 0xFF);
    if (!framed || !known) {
        finding("malformed transfer command " + hex(x, kXferBytes));
        txn.done = true;   // the ST sees no answer
        txn.result.timedOut = true;
        return;
    }
    txn.payload = count;
    txn.moved = 0;
    if (cmd == 0x20) {
        txn.total = count;
        txn.statusPacket = true;
        // Fits the ST's data to the count, zero-filled or cut, so the block copies stay within the
        // buffer.
        txn.dataOut.resize(count, 0);
        if (count == 0) {
            queueStatusRequest(now);
        } else {
            queueNextBlock(now);
        }
        return;
    }
    // An odd count gains a pad byte on the wire: 513 becomes 514, sent as blocks of 512 and 2.
    txn.total = count + (count & 1);
    txn.statusPacket = cmd == 0x50;
    if (count == 0) {
        if (txn.statusPacket) {
            queueStatusRequest(now);
        } else {
            finish(x[7]);
        }
        return;
    }
    // Kept for packetDone(), which finishes a 0x30 with it after the last block; for 0x50 the
    // status packet replaces it.
    txn.result.status = x[7];
    queueNextBlock(now);
}

void RuvoModel::queueNextBlock(uint32_t now)
{
    // With nothing queued the command stays open until abort() or a reset ends it.
    if (faults.neverAnswer) {
        return;
    }
    bool toSt = txn.result.xfer[3] != 0x20;
    uint32_t n = txn.total - txn.moved;
    if (n > kMaxBlock) {
        n = kMaxBlock;
    }
    SimPacket p;
    p.readyAt = now + faults.answerDelayMs;
    if (toSt) {
        p.atnCode = kAtnDataIn;
        p.kind = KIND_DATA_IN;
        p.txWords = 4;
        p.rxWords = wordsFor(n + 4);
    } else {
        p.atnCode = kAtnDataOut;
        p.kind = KIND_DATA_OUT;
        // Two bytes precede the data and at least two follow; an odd block gets one more, so 5
        // data bytes make a 10-byte payload.
        p.payload.assign(n + 4 + (n & 1), 0);
        memcpy(p.payload.data() + 2, txn.dataOut.data() + txn.moved, n);
        p.txWords = wordsFor(n + 4);
        p.rxWords = 4;
    }
    queuePacket(p);
}

void RuvoModel::queueStatusRequest(uint32_t now)
{
    if (faults.neverAnswer) {
        return;
    }
    SimPacket p;
    p.atnCode = kAtnStatus;
    p.kind = KIND_STATUS;
    p.txWords = 4;
    p.rxWords = wordsFor(8);
    p.readyAt = now + faults.answerDelayMs;
    queuePacket(p);
}

// Advances the transaction by one packet. Progress counts here, on completion, not when a block is
// queued. The active and done checks drop packets that outlive their command. A wrong mark is
// recorded as a finding, yet the exchange goes on.
void RuvoModel::packetDone(const SimPacket& packet, const std::vector<uint8_t>& in, uint32_t now)
{
    switch (packet.kind) {
    case KIND_FW:
        handleFwReply(in);
        break;
    case KIND_CMD:
        if (txn.active && !txn.done) {
            handleTransferCommand(in.data() + kCmdBytes, now);
        }
        break;
    case KIND_DATA_IN: {
        if (!txn.active || txn.done) break;
        uint32_t n = (uint32_t)in.size() - 4;
        if (in[0] != 0x00 || in[1] != 0xDA) {
            finding("wrong block mark " + hex(in.data(), 2) + " in a data block to the ST");
        }
        // Drops the pad byte: for a count of 513 the second block brings 2 bytes but only 1 is
        // kept, while blocks still records 2.
        uint32_t keep = txn.payload > txn.moved ? txn.payload - txn.moved : 0;
        if (keep > n) keep = n;
        txn.result.dataIn.insert(txn.result.dataIn.end(), in.begin() + 2, in.begin() + 2 + keep);
        txn.result.blocks.push_back(n);
        txn.moved += n;
        if (txn.moved < txn.total) {
            queueNextBlock(now);
        } else if (txn.statusPacket) {
            queueStatusRequest(now);
        } else {
            finish(txn.result.status);
        }
        break;
    }
    case KIND_DATA_OUT: {
        if (!txn.active || txn.done) break;
        // Gives the size queueNextBlock() chose, since moved has not changed since then.
        uint32_t n = txn.total - txn.moved;
        if (n > kMaxBlock) n = kMaxBlock;
        txn.moved += n;
        txn.result.blocks.push_back(n);
        if (txn.moved < txn.total) {
            queueNextBlock(now);
        } else {
            queueStatusRequest(now);
        }
        break;
    }
    case KIND_STATUS:
        if (!txn.active || txn.done) break;
        if (in[0] != 0x00 || in[1] != 0x40) {
            finding("malformed status packet " + hex(in.data(), 8));
        }
        txn.result.statusPacket = true;
        finish(in[2]);
        break;
    default:
        break;
    }
}
