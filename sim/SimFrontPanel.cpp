/*
 * Decodes the bit-banged bus one pin change at a time. pinMode, pinWrite and pinRead note both
 * line levels, change the state and pass the old levels to onEdges, which finds starts, stops and
 * clock edges and gathers bits. A full byte goes to onByte, which decides the acknowledge and
 * routes payload to the command or data handler. A single mutex guards all state: the public
 * methods take it, while lineLevel and the on... handlers rely on the caller holding it. Waiting
 * tests sleep on the condition variable and recheck their counts when woken.
 */
#include "sim/SimFrontPanel.h"

#include <cstring>

namespace {
// Argument bytes that follow each multi-byte controller command.
int argumentCount(uint8_t command)
{
    // The count keeps argument bytes from being read as new commands; a command not listed here is
    // taken to have none.
    switch (command) {
        case 0x20: case 0x81: case 0x8D: case 0xA8: case 0xD3: case 0xD5: case 0xD9: case 0xDA: case 0xDB:
            return 1;
        case 0x21: case 0x22: case 0xA3:
            return 2;
        case 0x29: case 0x2A:
            return 5;
        case 0x26: case 0x27:
            return 6;
        default:
            return 0;
    }
}
const int kScl = 0;
const int kSda = 1;
}  // namespace

SimFrontPanel& SimFrontPanel::get()
{
    static SimFrontPanel instance;
    return instance;
}

SimFrontPanel::SimFrontPanel() { reset(); }

// Leaves pendingCommand and beeperSince alone, since both are written before they are next read:
// the first together with argsLeft, the second at each rising beeper edge.
void SimFrontPanel::reset()
{
    std::lock_guard<std::mutex> lock(mtx);
    hostOutput[0] = hostOutput[1] = false;
    hostLatch[0] = hostLatch[1] = false;
    devicePullsSda = false;
    stretchLeft = stretchReads = stretchCount = 0;
    present = true;
    buttonPressed = false;
    phase = IDLE;
    bitCount = 0;
    shift = 0;
    ackPending = false;
    dataStream = false;
    commandLog.clear();
    argsLeft = 0;
    args.clear();
    memset(gddram, 0, sizeof(gddram));
    // The address window starts as the whole display, so data sent without a window command fills
    // the RAM from byte 0.
    colStart = 0;
    colEnd = kWidth - 1;
    pageStart = 0;
    pageEnd = kPages - 1;
    column = page = 0;
    acked = nacked = data = 0;
    beeperHigh = false;
    beepLengths.clear();
}

// Both lines are pulled up, so a line is low only while somebody pulls it down: the host with an
// output pin latched low, or the device by stretching SCL or acknowledging on SDA. A pin set to
// input therefore reads high even if its latch is low.
bool SimFrontPanel::lineLevel(int pin) const
{
    if (pin == kPinScl) {
        return !(hostOutput[kScl] && !hostLatch[kScl]) && stretchLeft == 0;
    }
    return !(hostOutput[kSda] && !hostLatch[kSda]) && !devicePullsSda;
}

void SimFrontPanel::pinMode(int pin, bool output)
{
    if (pin != kPinScl && pin != kPinSda) {
        return;
    }
    std::lock_guard<std::mutex> lock(mtx);
    bool oldScl = lineLevel(kPinScl), oldSda = lineLevel(kPinSda);
    int i = pin == kPinScl ? kScl : kSda;
    bool wasHeldLow = hostOutput[i] && !hostLatch[i];
    hostOutput[i] = output;
    // Stretching starts only when the host lets go of a low SCL by switching the pin to input. It
    // is set before onEdges runs, so SCL still counts as low there and the rising edge is put off
    // until the reads are used up.
    if (pin == kPinScl && wasHeldLow && !output && stretchReads > 0) {
        stretchLeft = stretchReads;
    }
    onEdges(oldScl, oldSda);
    cv.notify_all();
}

void SimFrontPanel::pinWrite(int pin, bool high)
{
    if (pin != kPinScl && pin != kPinSda) {
        return;
    }
    std::lock_guard<std::mutex> lock(mtx);
    bool oldScl = lineLevel(kPinScl), oldSda = lineLevel(kPinSda);
    hostLatch[pin == kPinScl ? kScl : kSda] = high;
    onEdges(oldScl, oldSda);
}

bool SimFrontPanel::pinRead(int pin)
{
    std::lock_guard<std::mutex> lock(mtx);
    if (pin == kPinButton) {
        return !buttonPressed;
    }
    // Each read uses up one step of the stretch. With stretchReads at 2, the first two reads
    // return low and the third returns high; the rising edge is decoded inside the second read,
    // when stretchLeft reaches 0, so the bit is sampled at that point.
    if (pin == kPinScl && stretchLeft > 0) {
        bool oldScl = lineLevel(kPinScl), oldSda = lineLevel(kPinSda);
        stretchLeft--;
        stretchCount++;
        onEdges(oldScl, oldSda);
        return oldScl;
    }
    return lineLevel(pin);
}

void SimFrontPanel::onEdges(bool oldScl, bool oldSda)
{
    bool scl = lineLevel(kPinScl), sda = lineLevel(kPinSda);
    // SDA may change only while SCL is low during a transfer, so a change with SCL high on both
    // sides is a start (falling) or a stop (rising), never a data bit.
    if (oldScl && scl && oldSda != sda) {
        if (!sda) {   // start or repeated start
            phase = ADDRESS;
            bitCount = 0;
            shift = 0;
            ackPending = false;
        } else {      // stop
            phase = IDLE;
            bitCount = 0;
            ackPending = false;
        }
        return;
    }
    if (!oldScl && scl) {
        // The rising edge of the ninth clock belongs to the acknowledge and must not be shifted in
        // as data. Bits arrive highest first.
        if (phase != IDLE && !ackPending) {
            shift = (uint8_t)((shift << 1) | (sda ? 1 : 0));
            bitCount++;
        }
        return;
    }
    if (oldScl && !scl) {
        // The ninth clock has ended: SDA is released and the counters are cleared for the next
        // byte.
        if (ackPending) {
            ackPending = false;
            devicePullsSda = false;
            bitCount = 0;
            shift = 0;
        } else if (phase != IDLE && bitCount == 8) {
            // The byte is handled on the falling edge after its eighth bit. SCL is low by then, so
            // pulling SDA for the acknowledge can't look like a start, and the level is in place
            // before the ninth clock rises.
            onByte(shift);
            ackPending = true;
        }
    }
}

void SimFrontPanel::onByte(uint8_t byte)
{
    bool ack = false;
    switch (phase) {
        case ADDRESS:
            // Only the write address matches: 0x3C << 1 is 0x78. A read address (0x79) or an
            // absent device counts as not acknowledged, and IGNORE then leaves every byte
            // unacknowledged until the next start or stop.
            if (present && byte == (uint8_t)(kAddress << 1)) {
                ack = true;
                acked++;
                phase = CONTROL;
            } else {
                nacked++;
                phase = IGNORE;
            }
            break;
        case CONTROL:
            // Bit 6 of the control byte settles whether the rest of the transaction is display
            // data or commands; it isn't looked at again until another start and address.
            dataStream = (byte & 0x40) != 0;
            phase = PAYLOAD;
            ack = true;
            break;
        case PAYLOAD:
            if (dataStream) {
                onDataByte(byte);
            } else {
                onCommandByte(byte);
            }
            ack = true;
            break;
        default:
            break;
    }
    devicePullsSda = ack;
}

void SimFrontPanel::onCommandByte(uint8_t byte)
{
    commandLog.push_back(byte);
    // argsLeft survives a stop, so a command and its arguments may come in separate transactions.
    // Arguments of commands other than 0x21 and 0x22 are collected and logged but change nothing.
    if (argsLeft > 0) {
        args.push_back(byte);
        if (--argsLeft > 0) {
            return;
        }
        if (pendingCommand == 0x21) {
            // The masks keep columns within 0 to 127 and pages within 0 to 3, which keeps the
            // index in onDataByte inside gddram. The bytes 0x21, 0x00, 0x7F select all columns and
            // move the cursor to column 0.
            colStart = args[0] & 0x7F;
            colEnd = args[1] & 0x7F;
            column = colStart;
        } else if (pendingCommand == 0x22) {
            pageStart = args[0] & 0x03;
            pageEnd = args[1] & 0x03;
            page = pageStart;
        }
        return;
    }
    pendingCommand = byte;
    argsLeft = argumentCount(byte);
    args.clear();
}

void SimFrontPanel::onDataByte(uint8_t byte)
{
    gddram[column + page * kWidth] = byte;
    data++;
    // The cursor runs along a page, then drops to the next one, and wraps to the window's start
    // after the last. With the full window, byte 129 lands in column 0 of page 1 and byte 513
    // overwrites byte 1.
    if (++column > colEnd) {
        column = colStart;
        if (++page > pageEnd) {
            page = pageStart;
        }
    }
    cv.notify_all();
}

void SimFrontPanel::setDevicePresent(bool on)
{
    std::lock_guard<std::mutex> lock(mtx);
    present = on;
}

void SimFrontPanel::setClockStretch(int reads)
{
    std::lock_guard<std::mutex> lock(mtx);
    // Takes effect at the next release of SCL; a stretch already running keeps its count.
    stretchReads = reads;
}

void SimFrontPanel::setButtonPressed(bool pressed)
{
    std::lock_guard<std::mutex> lock(mtx);
    buttonPressed = pressed;
}

std::vector<uint8_t> SimFrontPanel::commands()
{
    std::lock_guard<std::mutex> lock(mtx);
    return commandLog;
}

std::vector<uint8_t> SimFrontPanel::ram()
{
    std::lock_guard<std::mutex> lock(mtx);
    return std::vector<uint8_t>(gddram, gddram + kRamSize);
}

bool SimFrontPanel::pixel(int x, int y)
{
    if (x < 0 || x >= kWidth || y < 0 || y >= kPages * 8) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mtx);
    // Each RAM byte holds eight pixels of one column, the lowest bit on top. For y = 10 that is
    // page 1, bit 2, so the byte at x + 128 is shifted right by 2.
    return (gddram[x + (y / 8) * kWidth] >> (y % 8)) & 1;
}

int SimFrontPanel::transactions()
{
    std::lock_guard<std::mutex> lock(mtx);
    return acked;
}

int SimFrontPanel::nackedAddresses()
{
    std::lock_guard<std::mutex> lock(mtx);
    return nacked;
}

int SimFrontPanel::dataBytes()
{
    std::lock_guard<std::mutex> lock(mtx);
    return data;
}

int SimFrontPanel::stretchedReads()
{
    std::lock_guard<std::mutex> lock(mtx);
    return stretchCount;
}

bool SimFrontPanel::waitForFrames(int count, uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(mtx);
    // Counts data bytes since the last reset, whatever the window: 1023 bytes are still one frame.
    // Returns false if the time runs out first.
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return data / kRamSize >= count; });
}

void SimFrontPanel::beeperEdge(bool high)
{
    std::lock_guard<std::mutex> lock(mtx);
    // Writing the same level again is no edge. Without this check a repeated high would restart
    // the pulse, and a repeated low would record a second one.
    if (high == beeperHigh) {
        return;
    }
    beeperHigh = high;
    auto now = std::chrono::steady_clock::now();
    if (high) {
        beeperSince = now;
    } else {
        beepLengths.push_back(
            (uint32_t)std::chrono::duration_cast<std::chrono::milliseconds>(now - beeperSince).count());
        cv.notify_all();
    }
}

std::vector<uint32_t> SimFrontPanel::beeps()
{
    std::lock_guard<std::mutex> lock(mtx);
    return beepLengths;
}

bool SimFrontPanel::waitForBeeps(size_t count, uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(mtx);
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return beepLengths.size() >= count; });
}
