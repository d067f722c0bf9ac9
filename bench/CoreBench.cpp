// Host time of the chip-link stack on a zero-latency simulated link: the real
// CConSpi, AcsiDataTrans, RetryModule and CCoreThread dispatch, with the
// simulated Ruvo answering at once on the same thread.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/AcsiDataTrans.h"
#include "core/AcsiModule.h"
#include "core/CConSpi.h"
#include "core/CCoreThread.h"
#include "core/Gpio.h"
#include "core/PathRoot.h"
#include "sim/SimChips.h"
#include "sim/StClient.h"

namespace {

// Function 1: status only. Function 2: CDB byte 5 blocks of 512 bytes to the ST.
// Function 3: the same from the ST.
struct BenchModule : IAcsiModule {
    // The receive buffer holds 128 blocks of 512 bytes, which is the upper limit for function 3;
    // the benchmark below uses 64.
    explicit BenchModule(AcsiDataTrans* d) : dt(d), in(65536) {}
    void processCommand(uint8_t* cdb) override
    {
        // Byte 4 holds the function and byte 5 its first parameter, as StClient::tagged() is given
        // them: 64 blocks make n = 32768.
        uint32_t n = (uint32_t)cdb[5] * 512;
        dt->clear();
        if (cdb[4] == 2) {
            dt->padDataToCount(n);
        } else if (cdb[4] == 3) {
            dt->recvData(in.data(), n);
        }
        // Every function ends here; one that is neither 2 nor 3 has moved no data and answers with
        // the status alone.
        dt->setStatus(0);
        dt->sendDataAndStatus();
    }
    // Borrowed from the core, which must outlive any command handled here.
    AcsiDataTrans* dt;
    std::vector<uint8_t> in;
};

// Holds the core and its test module without ever calling core->run(); command() does the loop's
// work by hand, which keeps everything on one thread.
struct Stack {
    CCoreThread* core = nullptr;
    BenchModule* module = nullptr;
    // Data bytes the ST side got from the latest command, kept for the length check in
    // BM_DataInBlock.
    size_t lastIn = 0;

    // The order matters: the temporary root and its folders must exist and PathRoot must have
    // reread QV_ROOT before GPIO, the settings and the core are used.
    Stack()
    {
        char tmpl[] = "/tmp/qvbench.XXXXXX";
        // mkdtemp writes the final name into the array, so it cannot be a string literal.
        if (!mkdtemp(tmpl)) abort();
        setenv("QV_ROOT", tmpl, 1);
        for (const char* d : {"/qv", "/tmp", "/var", "/var/log"}) {
            mkdir((std::string(tmpl) + d).c_str(), 0755);
        }
        PathRoot::reload();
        gpio_open();
        // Both chips get a very long report interval, so that firmware reports do not mix with the
        // timed commands.
        SimChips::get().setFwInterval(0, 100000000);
        SimChips::get().setFwInterval(1, 100000000);
        core = new CCoreThread(nullptr, nullptr, nullptr);
        core->loadSettings();
        module = new BenchModule(core->getDataTrans());
        core->plugModule(MODULE_NET_ADAPTER, module);
        uint8_t header[8], buf[64] = {0};
        core->getChipLink()->waitForATN(0, ATN_FW_INFO, 1000, header);   // the chip's first report
        core->getChipLink()->txRx(0, 0xFFFF, buf, buf);
    }

    ~Stack()
    {
        // The core goes first because its dispatch still points to the module; GPIO closes after
        // both.
        delete core;
        delete module;
        gpio_close();
    }

    // One command end to end, all on this thread.
    bool command(const std::vector<uint8_t>& cmd, const std::vector<uint8_t>& out)
    {
        uint8_t header[8];
        // Only queues the command. Waiting for the answer here would block the very thread that
        // has to handle it below.
        if (!SimChips::get().stSubmit(cmd, out)) return false;
        if (!core->getChipLink()->waitForATN(0, ATN_ACSI_CMD, 1000, header)) return false;
        core->handleAcsiCommand();
        StResult r;
        bool ok = SimChips::get().stTake(r) && !r.timedOut;
        lastIn = r.dataIn.size();
        return ok;
    }
};

// Built on the first call and then shared by all benchmarks here. Each one calls it before its
// loop, so the set-up is not timed.
Stack& stack()
{
    static Stack s;
    return s;
}

void BM_AcsiCommandStatusOnly(benchmark::State& state)
{
    Stack& s = stack();
    std::vector<uint8_t> cmd = StClient::tagged(1, MODULE_NET_ADAPTER, 1, {0});
    for (auto _ : state) {
        if (!s.command(cmd, {})) state.SkipWithError("command failed");
    }
    // An inverted rate is the time per item: 1000 commands in 0.5 s show as 0.0005 s each.
    state.counters["per_command"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AcsiCommandStatusOnly);

// Measures data going to the ST. The block count travels in one CDB byte, so an argument may be at
// most 255.
void BM_DataInBlock(benchmark::State& state)
{
    Stack& s = stack();
    uint8_t blocks = (uint8_t)state.range(0);
    std::vector<uint8_t> cmd = StClient::tagged(1, MODULE_NET_ADAPTER, 2, {blocks});
    for (auto _ : state) {
        if (!s.command(cmd, {})) state.SkipWithError("command failed");
    }
    state.counters["per_block"] = benchmark::Counter((double)state.iterations() * blocks,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Checks only the last reply, after the loop, to keep the check out of the timing.
    if (s.lastIn != (size_t)blocks * 512) state.SkipWithError("short reply");
    state.SetBytesProcessed((int64_t)state.iterations() * blocks * 512);
}
// One block bears the whole cost of a command, while 64 blocks spread it, so the two per_block
// values show the fixed share.
BENCHMARK(BM_DataInBlock)->Arg(1)->Arg(64);

void BM_DataOutBlock(benchmark::State& state)
{
    Stack& s = stack();
    uint8_t blocks = (uint8_t)state.range(0);
    std::vector<uint8_t> cmd = StClient::tagged(1, MODULE_NET_ADAPTER, 3, {blocks});
    // The length must equal what processCommand() works out from the CDB, here 64 * 512 = 32768
    // bytes.
    std::vector<uint8_t> out((size_t)blocks * 512, 0xA5);
    for (auto _ : state) {
        if (!s.command(cmd, out)) state.SkipWithError("command failed");
    }
    state.counters["per_block"] = benchmark::Counter((double)state.iterations() * blocks,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DataOutBlock)->Arg(64);

}  // namespace
