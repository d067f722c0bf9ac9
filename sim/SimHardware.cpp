#include "platform/Hardware.h"

#include <unistd.h>

#include "core/HostSystem.h"
#include "core/PathRoot.h"
#include "sim/ControlSocket.h"
#include "sim/SimChips.h"

namespace {

// With simulated chips the program runs on a developer's or a CI machine: its
// commands run, but it never sets that machine's clock (time sync).
class SimHostSystem : public RealHostSystem {
public:
    int setClock(const struct timeval&) override { return 0; }
    int run(const std::vector<std::string>& argv, bool quiet) override
    {
        return isDateTool(argv) ? -1 : RealHostSystem::run(argv, quiet);
    }
    int runWithOutput(const std::vector<std::string>& argv, const std::string& stdoutPath,
                      const std::string& stderrPath) override
    {
        return isDateTool(argv) ? -1 : RealHostSystem::runWithOutput(argv, stdoutPath, stderrPath);
    }

private:
    static bool isDateTool(const std::vector<std::string>& argv) { return !argv.empty() && argv[0] == "date"; }
};

SimHostSystem simHost;

}  // namespace

// The simulated chips behind the hardware seam (quorvane-sim and the tests).
namespace hw {

bool init()
{
    // Only in place of the real host: a test's recorder stays.
    IHostSystem* current = &HostSystem::get();
    if (current != &simHost && dynamic_cast<RealHostSystem*>(current)) {
        HostSystem::set(&simHost);
    }
    SimChips::get().start();
    ControlSocket::get().start(PathRoot::apply("/tmp/qv_sim.sock"));
    return true;
}

void close()
{
    SimChips::get().stop();   // wakes requests still waiting for the host
    ControlSocket::get().stop();
}

void pinMode(int pin, PinMode mode) { SimChips::get().pinMode(pin, mode == PIN_OUTPUT); }
void pinWrite(int pin, bool high) { SimChips::get().pinWrite(pin, high); }
bool pinRead(int pin) { return SimChips::get().pinRead(pin); }
void spiBegin() { SimChips::get().spiBegin(); }
void spiEnd() { SimChips::get().spiEnd(); }
void spiChipSelect(int chipSelect) { SimChips::get().chipSelect(chipSelect); }
void spiTransfer(const uint8_t* tx, uint8_t* rx, uint32_t count) { SimChips::get().spiTransfer(tx, rx, count); }
void delayMs(unsigned ms) { usleep(ms * 1000); }
// The simulated bus devices react to edges, not to time.
void delayUs(unsigned) {}

}  // namespace hw
