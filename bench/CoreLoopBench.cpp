// Back-to-back single-sector commands sent from the ST side of the simulated
// Ruvo (zero-latency link) through the core loop on its own thread: a READ(6)
// of one sector from a disk image and a 512-byte Fread of the translated
// drive. Beside them, what the idle loop costs: CPU time per second of wall
// time with no command coming. On the device one 512-byte block takes about
// 262 us on the wire. The time column is per command. The argument is the
// loop's busy-poll window in ms: 0 is the loop that sleeps 1 ms after every
// pass that found nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/SimDiskRig.h"

namespace {

const uint32_t kFileSize = 1048576;

SimDiskRig* g_rig = nullptr;

void setUpDisk(const benchmark::State& state)
{
    g_rig = new SimDiskRig(SimDiskRig::DISK_AND_TRANSLATED_DRIVE);
    if (g_rig->runner) {
        g_rig->runner->core().setBusyPollWindowMs((uint32_t)state.range(0));
    }
    if (g_rig->ok) {
        std::vector<char> data(kFileSize, 'x');
        int fd = open((g_rig->root + "/mnt/sda1/BIG.BIN").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ssize_t w = write(fd, data.data(), data.size());
        (void)w;
        close(fd);
    }
}

void tearDownDisk(const benchmark::State&)
{
    delete g_rig;
    g_rig = nullptr;
}

void BM_CoreLoopRead6OneSector(benchmark::State& state)
{
    if (!g_rig->ok) {
        state.SkipWithError("simulated stack did not start");
        return;
    }
    StClient st(10000);
    std::vector<uint8_t> cmd = StClient::cmd6(SimDiskRig::kId, ScsiOp::READ6, {0, 0, 0, 1, 0});
    SimDiskRig::letRuvoReport();
    for (auto _ : state) {
        StResult r = st.send(cmd);
        if (r.timedOut || r.status != 0 || r.dataIn.size() != 512) {
            state.SkipWithError("READ(6) failed");
            return;
        }
    }
}

std::vector<uint8_t> pathBlock(const std::string& path)
{
    std::vector<uint8_t> b(512, 0);
    for (size_t i = 0; i < path.size() && i + 1 < 511; i++) b[1 + i] = (uint8_t)path[i];
    return b;
}

void BM_CoreLoopFread512(benchmark::State& state)
{
    if (!g_rig->ok) {
        state.SkipWithError("simulated stack did not start");
        return;
    }
    StClient st(10000);
    auto call = [&](uint8_t function, std::vector<uint8_t> params, std::vector<uint8_t> out = {}) {
        return st.send(StClient::tagged(SimDiskRig::kTranslatedId, MODULE_TRANSLATED_DISK, function, params), out);
    };
    call(GEMDOS_Dsetdrv, {2});
    SimDiskRig::letRuvoReport();
    uint8_t handle = 0;
    uint32_t done = kFileSize;
    uint64_t reads = 0;
    for (auto _ : state) {
        if (done >= kFileSize) {
            state.PauseTiming();
            if (handle) call(GEMDOS_Fclose, {handle}, std::vector<uint8_t>(16, 0));
            handle = call(GEMDOS_Fopen, {}, pathBlock("\\BIG.BIN")).status;
            done = 0;
            state.ResumeTiming();
        }
        StResult r = call(GEMDOS_Fread, {handle, 0, 2, 0, 0});
        if (r.timedOut || r.status != E_OK || r.dataIn.size() < 512) {
            state.SkipWithError("Fread failed");
            return;
        }
        done += 512;
        reads++;
    }
    if (handle) call(GEMDOS_Fclose, {handle}, std::vector<uint8_t>(16, 0));
    state.SetBytesProcessed((int64_t)reads * 512);
}

// One iteration: a second with nothing from the ST (the chips still report
// their firmware every second).
void BM_CoreLoopIdle(benchmark::State& state)
{
    if (!g_rig->ok) {
        state.SkipWithError("simulated stack did not start");
        return;
    }
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        double c0 = SimDiskRig::processCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cpu += SimDiskRig::processCpuSeconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["cpu_percent_of_a_core"] = wall > 0 ? cpu * 100.0 / wall : 0;
}

#define WINDOWS Arg(0)->Arg(CCoreThread::kBusyPollWindowMs)

BENCHMARK(BM_CoreLoopRead6OneSector)->WINDOWS->UseRealTime()->Unit(benchmark::kMicrosecond)->Setup(setUpDisk)->Teardown(tearDownDisk);
BENCHMARK(BM_CoreLoopFread512)->WINDOWS->UseRealTime()->Unit(benchmark::kMicrosecond)->Setup(setUpDisk)->Teardown(tearDownDisk);
BENCHMARK(BM_CoreLoopIdle)->WINDOWS->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond)->Setup(setUpDisk)->Teardown(tearDownDisk);

}  // namespace
