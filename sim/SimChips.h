#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/ProtocolChecker.h"
#include "sim/RuvoModel.h"
#include "sim/TilkaModel.h"

// The two simulated chips behind the hardware seam, with the pins, the protocol
// checker and the ST-side entry points. One instance per process; hw::init
// restarts it with fresh models and hw::close stops it.
class SimChips {
public:
    static SimChips& get();

    // hw::init / hw::close. Start values of Ruvo come from QV_SIM_RUVO.
    bool start();
    void stop();
    bool running() const { return isRunning; }

    // The hardware seam.
    void pinMode(int pin, bool output);
    void pinWrite(int pin, bool high);
    bool pinRead(int pin);
    void spiBegin();
    void spiEnd();
    void chipSelect(int cs);
    void spiTransfer(const uint8_t* tx, uint8_t* rx, uint32_t count);

    // ST side: one command (padded to 14 bytes); gives up when the host has moved
    // nothing for timeoutMs (a long transfer that keeps moving is waited for).
    StResult stCommand(const std::vector<uint8_t>& command, const std::vector<uint8_t>& dataOut,
                       uint32_t timeoutMs = 5000);
    // Tilka asks for a track; false on timeout.
    bool tilkaTrack(int side, int track, std::vector<uint8_t>& trackBytes, uint32_t timeoutMs = 5000);
    // Tilka reports a sector written by the ST; false on timeout.
    bool tilkaWrite(int side, int track, int sector, const uint8_t* data512, uint32_t timeoutMs = 5000);

    // Without waiting: submit a command, then collect the answer once the host has served it.
    bool stSubmit(const std::vector<uint8_t>& command, const std::vector<uint8_t>& dataOut);
    bool stTake(StResult& result);
    // Presents a raw packet on a chip (tests of the link itself).
    void injectPacket(int chip, const SimPacket& packet);

    // Model settings and inspection; all under the models' lock.
    void setRuvoFw(const RuvoModel::FwValues& values);
    RuvoModel::FwValues ruvoFw();
    std::vector<uint8_t> lastFw(int chip);
    void setFaults(int chip, const SimFaults& faults);
    void setFwInterval(int chip, uint32_t ms);
    // Runs f with the lock held, for tests that look at model state.
    template <typename F>
    auto inspect(F f)
    {
        std::lock_guard<std::mutex> lock(mtx);
        return f(ruvo, tilka);
    }
    // Waits until pred(ruvo, tilka) holds; false on timeout.
    template <typename P>
    bool waitFor(P pred, uint32_t timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(ruvo, tilka); });
    }

    std::vector<std::string> findings() { return checker.findings(); }
    void clearFindings() { checker.clear(); }
    // {"findings":[...],"pins":[...]}: pins are the changes since the last call.
    std::string eventsJson();
    int resetPulses(int chip);
    std::vector<uint32_t> resetTimes(int chip);   // ms of each reset pulse start

private:
    SimChips();
    void noteFinding(const std::string& text) { checker.add(text); }

    std::mutex mtx;
    std::condition_variable cv;
    ProtocolChecker checker;
    RuvoModel ruvo;
    TilkaModel tilka;
    bool isRunning = false;
    bool spiOn = false;
    int selected = 0;
    bool pinOutput[64] = {false};
    bool pinLevel[64] = {false};
    std::vector<std::string> pinEvents;
    int resets[2] = {0, 0};
    std::vector<uint32_t> resetAt[2];
};
