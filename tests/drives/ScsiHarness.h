#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Settings.h"
#include "core/SharedObjects.h"
#include "drives/Scsi.h"
#include "sim/CoreLoopRunner.h"
#include "sim/StClient.h"
#include "tests/drives/DrivesTestSupport.h"

namespace drivestest {

// What the ST saw for one command.
struct StReply {
    bool timedOut = true;
    std::vector<uint8_t> data;   // bytes sent to the ST
    int status = -1;
    bool streamed = false;       // data announced with 0x50, status in its own packet
    uint8_t xferCode = 0;        // byte 3 of the transfer command
    uint32_t announced = 0;      // byte count of the transfer command
};

// Command bytes as the ST sends them: byte 0 carries the ID in its top 3 bits.
inline std::vector<uint8_t> acsi6(int id, uint8_t op, uint8_t b1 = 0, uint8_t b2 = 0, uint8_t b3 = 0, uint8_t b4 = 0,
                                  uint8_t b5 = 0)
{
    return StClient::cmd6(id, op, {b1, b2, b3, b4, b5});
}
inline std::vector<uint8_t> icd(int id, std::vector<uint8_t> cdb)
{
    cdb.resize(10, 0);
    return StClient::icd(id, cdb);
}
inline std::vector<uint8_t> rw6(int id, bool read, uint32_t lba, uint8_t count)
{
    return acsi6(id, read ? ScsiOp::READ6 : ScsiOp::WRITE6, (uint8_t)((lba >> 16) & 0x1F), (uint8_t)(lba >> 8),
                 (uint8_t)lba, count);
}
inline std::vector<uint8_t> rw10(int id, uint8_t op, uint32_t lba, uint16_t count, uint8_t flags = 0)
{
    return icd(id, {op, flags, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8), (uint8_t)lba, 0,
                    (uint8_t)(count >> 8), (uint8_t)count});
}
inline std::vector<uint8_t> read10(int id, uint32_t lba, uint16_t count) { return rw10(id, ScsiOp::READ10, lba, count); }
inline std::vector<uint8_t> write10(int id, uint32_t lba, uint16_t count)
{
    return rw10(id, ScsiOp::WRITE10, lba, count);
}

// A disk target inside a scratch root, plugged into a real core loop that serves
// the simulated Ruvo; commands come from the ST side of the simulator.
class ScsiHarness {
public:
    TempRoot root;
    LogCapture log{root};
    Settings settings;
    std::unique_ptr<CoreLoopRunner> runner;
    std::unique_ptr<Scsi> scsi;
    int timeouts = 0;   // commands the ST got no answer to

    ScsiHarness();
    ~ScsiHarness();

    // Device types per ID, then the target is built from the settings.
    void setDevTypes(const std::vector<int>& types);
    void setHddImage(const std::string& value) { settings.setString("HDDIMAGE", value.c_str()); }
    void writeBootFiles(size_t driverSize = 1000);
    // Builds the core and the target, plugs the target in and starts the loop
    // (withCore false: the target alone, for tests that send no commands).
    bool start(bool withCore = true);
    void stop();

    StReply exec(const std::vector<uint8_t>& command, const std::vector<uint8_t>& dataOut = {});
    // REQUEST SENSE (18 bytes) on LUN 0: {key, asc, ascq}.
    std::vector<uint8_t> sense(int id);
    // Raises reload type 1 the way a settings writer does.
    void reloadMediaSettings();

    // Runs f on the target under the SCSI mutex, as the other threads do.
    template <typename F>
    auto locked(F f)
    {
        struct Guard {
            Guard() { pthread_mutex_lock(&shared.mtxScsi); }
            ~Guard() { pthread_mutex_unlock(&shared.mtxScsi); }
        } g;
        return f(*scsi);
    }

    std::string image(const std::string& name, const std::vector<uint8_t>& content);
    std::vector<std::string> findings();

private:
    StClient st{20000};
};

}  // namespace drivestest
