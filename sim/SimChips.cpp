/*
 * Connects the simulated chips to two sides that run at the same time. The host side sets pins,
 * polls attention lines and clocks SPI frames, which drives the models forward; the ST side hands
 * in commands or disk requests and waits for the host to serve them. One mutex guards the models
 * and the pin state, and the waits release it so that host calls can get in. New commands and disk
 * requests are refused while isRunning is false, and stop() ends the waits for an answer.
 */
#include "sim/SimChips.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/Debug.h"
#include "core/Utils.h"
#include "sim/SimFrontPanel.h"

namespace {
const int kAtnRuvo = 23;
const int kAtnTilka = 24;
const int kResetRuvo = 27;
const int kResetTilka = 22;
// Bounds the list when nobody fetches it: once it is full, pin changes still take effect but are
// not listed until eventsJson() empties it.
const size_t kMaxPinEvents = 1000;

}

SimChips& SimChips::get()
{
    static SimChips instance;
    return instance;
}

SimChips::SimChips() : ruvo(checker), tilka(checker) {}

bool SimChips::start()
{
    RuvoModel::FwValues values;
    const char* env = getenv("QV_SIM_RUVO");
    if (env) {
        std::string error;
        if (!RuvoModel::parseFwWords(env, values, error)) {
            Debug::out(LOG_ERROR, "SimChips::start - QV_SIM_RUVO: %s, using the defaults", error.c_str());
            values = RuvoModel::FwValues();
        }
    }
    std::lock_guard<std::mutex> lock(mtx);
    checker.clear();
    uint32_t now = Utils::getCurrentMs();
    ruvo.start(now, values);
    tilka.start(now);
    for (int i = 0; i < 64; i++) {
        pinOutput[i] = false;
        pinLevel[i] = false;
    }
    // Both reset lines have pull-ups: the chips run until the host drives them low.
    pinLevel[kResetRuvo] = pinLevel[kResetTilka] = true;
    pinEvents.clear();
    resets[0] = resets[1] = 0;
    resetAt[0].clear();
    resetAt[1].clear();
    spiOn = false;
    selected = 0;
    isRunning = true;
    return true;
}

void SimChips::stop()
{
    std::lock_guard<std::mutex> lock(mtx);
    // Changed under the lock and then notified, so that waiting ST calls see it at once and return
    // instead of sitting out their time limit.
    isRunning = false;
    ruvo.abort();
    cv.notify_all();
}

void SimChips::pinMode(int pin, bool output)
{
    if (pin < 0 || pin >= 64) return;
    // The I2C lines change thousands of times a frame: the front panel decodes them instead of the event list.
    if (pin == SimFrontPanel::kPinScl || pin == SimFrontPanel::kPinSda) {
        SimFrontPanel::get().pinMode(pin, output);
        return;
    }
    std::lock_guard<std::mutex> lock(mtx);
    if (pinOutput[pin] != output) {
        pinOutput[pin] = output;
        if (pinEvents.size() < kMaxPinEvents) {
            pinEvents.push_back("{\"pin\":" + std::to_string(pin) + ",\"mode\":\"" + (output ? "output" : "input") +
                                "\"}");
        }
    }
    // A reset line turned input is released (pull-up).
    if (!output && (pin == kResetRuvo || pin == kResetTilka) && !pinLevel[pin]) {
        // The level is set as well, so that a later pinWrite(high) is no change and does not
        // release the chip twice.
        pinLevel[pin] = true;
        uint32_t now = Utils::getCurrentMs();
        (pin == kResetRuvo ? (SimChip&)ruvo : (SimChip&)tilka).setReset(false, now);
    }
}

void SimChips::pinWrite(int pin, bool high)
{
    if (pin < 0 || pin >= 64) return;
    if (pin == SimFrontPanel::kPinScl || pin == SimFrontPanel::kPinSda) {
        SimFrontPanel::get().pinWrite(pin, high);
        return;
    }
    if (pin == SimFrontPanel::kPinBeeper) {
        SimFrontPanel::get().beeperEdge(high);
    }
    std::lock_guard<std::mutex> lock(mtx);
    // A repeated level is not an edge, so writing low twice to a reset pin counts as one pulse.
    if (pinLevel[pin] == high) {
        return;
    }
    pinLevel[pin] = high;
    if (pinEvents.size() < kMaxPinEvents) {
        pinEvents.push_back("{\"pin\":" + std::to_string(pin) + ",\"level\":" + (high ? "1" : "0") + "}");
    }
    uint32_t now = Utils::getCurrentMs();
    if (pin == kResetRuvo) {
        // The reset lines are active low: low holds the chip, high lets it start again. Pulses are
        // counted and timed when the line falls.
        ruvo.setReset(!high, now);
        if (!high) {
            resets[0]++;
            resetAt[0].push_back(now);
        }
    } else if (pin == kResetTilka) {
        tilka.setReset(!high, now);
        if (!high) {
            resets[1]++;
            resetAt[1].push_back(now);
        }
    }
    cv.notify_all();
}

bool SimChips::pinRead(int pin)
{
    if (SimFrontPanel::handles(pin)) {
        return SimFrontPanel::get().pinRead(pin);
    }
    std::lock_guard<std::mutex> lock(mtx);
    if (pin != kAtnRuvo && pin != kAtnTilka) {
        return pin >= 0 && pin < 64 ? pinLevel[pin] : false;
    }
    // A correct host pads every packet out before it looks at an attention line again.
    SimChip* chips[2] = {&ruvo, &tilka};
    // Both chips are checked whichever line is polled, so a Ruvo packet left short also shows when
    // Tilka's line is read.
    for (SimChip* c : chips) {
        uint32_t left = c->openPacketRemaining();
        if (left) {
            checker.add(c->name + ": attention line polled while its packet still has " + std::to_string(left) +
                        " bytes to go (packet left short)");
        }
    }
    uint32_t now = Utils::getCurrentMs();
    // The casts give both arms of ?: one type, as the models are separate classes.
    bool level = (pin == kAtnRuvo ? (SimChip&)ruvo : (SimChip&)tilka).atn(now);
    cv.notify_all();
    return level;
}

void SimChips::spiBegin()
{
    std::lock_guard<std::mutex> lock(mtx);
    spiOn = true;
}

void SimChips::spiEnd()
{
    std::lock_guard<std::mutex> lock(mtx);
    spiOn = false;
}

void SimChips::chipSelect(int cs)
{
    std::lock_guard<std::mutex> lock(mtx);
    selected = cs;
}

void SimChips::spiTransfer(const uint8_t* tx, uint8_t* rx, uint32_t count)
{
    std::lock_guard<std::mutex> lock(mtx);
    if (!spiOn) {
        checker.add("spi transfer of " + std::to_string(count) + " bytes before the SPI was set up");
        memset(rx, 0, count);
        return;
    }
    // Any value other than 0 selects Tilka.
    SimChip& chip = selected == 0 ? (SimChip&)ruvo : (SimChip&)tilka;
    // Waiters are woken when a packet is through, not for each frame. Progress within a packet is
    // noticed by stCommand when its deadline runs out.
    if (chip.transfer(tx, rx, count, Utils::getCurrentMs())) {
        cv.notify_all();
    }
}

StResult SimChips::stCommand(const std::vector<uint8_t>& command, const std::vector<uint8_t>& dataOut,
                             uint32_t timeoutMs)
{
    uint8_t cmd[14] = {0};
    // A 6-byte command is followed by 8 zeros; anything beyond 14 bytes is cut off.
    memcpy(cmd, command.data(), command.size() < 14 ? command.size() : 14);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(mtx);
    // The ST sends one command at a time.
    if (!cv.wait_until(lock, deadline, [&] { return !isRunning || !ruvo.busy(); }) || !isRunning) {
        return StResult();
    }
    ruvo.submit(cmd, dataOut, Utils::getCurrentMs());
    // The id marks this command: the lock is released while waiting, so another caller may submit
    // one of its own in the meantime.
    uint64_t id = ruvo.transactionId();
    // The time limit is for an answer that stopped: a big transfer may take longer while data keeps moving.
    uint32_t progressSeen = ruvo.progress();
    bool done = false;
    while (true) {
        done = cv.wait_until(lock, deadline, [&] { return !isRunning || ruvo.transactionId() != id || ruvo.finished(); });
        // With a limit of 5000 ms and the last progress at 3000, the check at 5000 sees a new
        // value and waits until 10000, then gives up. A stalled command can therefore take nearly
        // twice the limit after its last movement.
        if (done || ruvo.transactionId() != id || ruvo.progress() == progressSeen) {
            break;
        }
        progressSeen = ruvo.progress();
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    if (!done || !isRunning || ruvo.transactionId() != id) {
        // Only this call's own command may be aborted; with a different id the current one belongs
        // to another caller.
        if (ruvo.transactionId() == id) {
            ruvo.abort();
        }
        cv.notify_all();
        return StResult();
    }
    StResult r = ruvo.takeResult();
    cv.notify_all();
    return r;
}

bool SimChips::tilkaTrack(int side, int track, std::vector<uint8_t>& trackBytes, uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(mtx);
    if (!isRunning) return false;
    uint64_t id = tilka.requestTrack(side, track, Utils::getCurrentMs());
    bool done = cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !isRunning || tilka.requestDone(id); });
    // wait_for also returns true when stop() ended the wait, hence the second look at isRunning.
    // The track is fetched before forget() is called for the id, which happens after a timeout as
    // well.
    bool ok = done && isRunning && tilka.takeTrack(id, trackBytes);
    tilka.forget(id);
    return ok;
}

bool SimChips::tilkaWrite(int side, int track, int sector, const uint8_t* data512, uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(mtx);
    if (!isRunning) return false;
    uint64_t id = tilka.writeSector(side, track, sector, data512, Utils::getCurrentMs());
    bool done = cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !isRunning || tilka.requestDone(id); });
    bool ok = done && isRunning && tilka.requestDone(id);
    tilka.forget(id);
    return ok;
}

void SimChips::setRuvoFw(const RuvoModel::FwValues& values)
{
    std::lock_guard<std::mutex> lock(mtx);
    ruvo.setFwValues(values);
}

RuvoModel::FwValues SimChips::ruvoFw()
{
    std::lock_guard<std::mutex> lock(mtx);
    return ruvo.fwValues();
}

std::vector<uint8_t> SimChips::lastFw(int chip)
{
    std::lock_guard<std::mutex> lock(mtx);
    return chip == 0 ? ruvo.lastFwFromHost : tilka.lastFwFromHost;
}

void SimChips::setFaults(int chip, const SimFaults& faults)
{
    // Replaces the whole set, so one-shot faults not yet used are gone too, and fields left at
    // their defaults switch their faults off.
    std::lock_guard<std::mutex> lock(mtx);
    (chip == 0 ? (SimChip&)ruvo : (SimChip&)tilka).faults = faults;
}

void SimChips::setFwInterval(int chip, uint32_t ms)
{
    std::lock_guard<std::mutex> lock(mtx);
    if (chip == 0) {
        ruvo.fwIntervalMs = ms;
    } else {
        tilka.fwIntervalMs = ms;
    }
}

int SimChips::resetPulses(int chip)
{
    std::lock_guard<std::mutex> lock(mtx);
    return resets[chip == 0 ? 0 : 1];
}

std::vector<uint32_t> SimChips::resetTimes(int chip)
{
    std::lock_guard<std::mutex> lock(mtx);
    return resetAt[chip == 0 ? 0 : 1];
}

bool SimChips::stSubmit(const std::vector<uint8_t>& command, const std::vector<uint8_t>& dataOut)
{
    uint8_t cmd[14] = {0};
    memcpy(cmd, command.data(), command.size() < 14 ? command.size() : 14);
    std::lock_guard<std::mutex> lock(mtx);
    // Unlike stCommand this does not wait for a busy Ruvo: false means nothing was submitted and
    // the caller may try again.
    if (!isRunning || ruvo.busy()) {
        return false;
    }
    ruvo.submit(cmd, dataOut, Utils::getCurrentMs());
    return true;
}

bool SimChips::stTake(StResult& result)
{
    std::lock_guard<std::mutex> lock(mtx);
    if (!ruvo.finished()) {
        return false;
    }
    result = ruvo.takeResult();
    cv.notify_all();
    return true;
}

void SimChips::injectPacket(int chip, const SimPacket& packet)
{
    std::lock_guard<std::mutex> lock(mtx);
    (chip == 0 ? (SimChip&)ruvo : (SimChip&)tilka).inject(packet);
}

std::string SimChips::eventsJson()
{
    std::vector<std::string> f = checker.findings();
    std::vector<std::string> pins;
    {
        std::lock_guard<std::mutex> lock(mtx);
        // The swap empties the list, so each listed pin change is reported once, and the string is
        // built after the lock is released.
        pins.swap(pinEvents);
    }
    std::string out = "{\"findings\":[";
    for (size_t i = 0; i < f.size(); i++) {
        out += std::string(i ? "," : "") + "\"" + Utils::jsonEscape(f[i]) + "\"";
    }
    out += "],\"pins\":[";
    for (size_t i = 0; i < pins.size(); i++) {
        // These entries are JSON objects already, made from numbers and fixed words, so they need
        // no escaping.
        out += (i ? "," : "") + pins[i];
    }
    return out + "]}";
}
