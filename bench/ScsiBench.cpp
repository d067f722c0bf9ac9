// READ(10) and WRITE(10) through the whole host stack (simulated Ruvo on a
// zero-latency link, core loop, dispatch, data transfer, disk target, image
// file), beside plain pread/pwrite of the same bytes from the same image.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "bench/SimDiskRig.h"

namespace {

// 20480000 bytes, enough for the longest transfer below, 32767 sectors from sector 0.
const uint32_t kImageSectors = 40000;

// Setup and teardown functions receive only the state, so the rig reaches the benchmark body
// through this pointer. It is valid from setup to teardown.
SimDiskRig* g_rig = nullptr;

void setUpStack(const benchmark::State&)
{
    g_rig = new SimDiskRig(SimDiskRig::DISK, kImageSectors);
}

void setUpImageOnly(const benchmark::State&)
{
    // No core loop runs in this mode, so no second thread adds to the CPU time of the plain file
    // calls.
    g_rig = new SimDiskRig(SimDiskRig::IMAGE_ONLY, kImageSectors);
}

void tearDown(const benchmark::State&)
{
    delete g_rig;
    g_rig = nullptr;
}

void report(benchmark::State& state, uint64_t bytes, double cpuSeconds)
{
    state.SetBytesProcessed((int64_t)bytes);
    double mb = (double)bytes / 1048576.0;
    // Example: 2048 sectors are 1048576 bytes, one MB, so 0.004 s of CPU time gives 4. Zero bytes
    // give 0 instead of a division by zero.
    state.counters["cpu_ms_per_MB"] = mb > 0 ? cpuSeconds * 1000.0 / mb : 0;
}

void BM_StackRead10(benchmark::State& state)
{
    SimDiskRig& s = *g_rig;
    if (!s.ok) {
        state.SkipWithError("simulated stack did not start");
        return;
    }
    uint16_t n = (uint16_t)state.range(0);
    StClient st(60000);
    // The same command is sent in each iteration, so the same sectors from 0 on are read again and
    // again.
    std::vector<uint8_t> cmd = SimDiskRig::rw10(ScsiOp::READ10, 0, n);
    // Done before the CPU time is sampled and the loop starts, so this wait of up to 2.5 s is not
    // measured.
    SimDiskRig::letRuvoReport();
    uint64_t bytes = 0;
    double cpu0 = SimDiskRig::processCpuSeconds();
    for (auto _ : state) {
        StResult r = st.send(cmd);
        // A short reply counts as a failure too; otherwise bytes that never came would raise the
        // throughput.
        if (r.timedOut || r.status != 0 || r.dataIn.size() != (size_t)n * 512) {
            state.SkipWithError("READ(10) failed");
            return;
        }
        bytes += (uint64_t)n * 512;
    }
    // The CPU time is that of the whole process, so it includes the core loop's thread as well as
    // this client.
    report(state, bytes, SimDiskRig::processCpuSeconds() - cpu0);
}

void BM_StackWrite10(benchmark::State& state)
{
    SimDiskRig& s = *g_rig;
    if (!s.ok) {
        state.SkipWithError("simulated stack did not start");
        return;
    }
    uint16_t n = (uint16_t)state.range(0);
    StClient st(60000);
    std::vector<uint8_t> cmd = SimDiskRig::rw10(ScsiOp::WRITE10, 0, n);
    std::vector<uint8_t> data((size_t)n * 512, 0x5A);
    SimDiskRig::letRuvoReport();
    uint64_t bytes = 0;
    double cpu0 = SimDiskRig::processCpuSeconds();
    for (auto _ : state) {
        StResult r = st.send(cmd, data);
        // A write returns no data to measure, so the status alone tells whether it succeeded.
        if (r.timedOut || r.status != 0) {
            state.SkipWithError("WRITE(10) failed");
            return;
        }
        bytes += data.size();
    }
    report(state, bytes, SimDiskRig::processCpuSeconds() - cpu0);
}

void BM_FileRead(benchmark::State& state)
{
    SimDiskRig& s = *g_rig;
    size_t len = (size_t)state.range(0) * 512;
    std::vector<uint8_t> buf(len);
    // A rig that failed to start takes the same path as a failed open, and no descriptor is left
    // to close.
    int fd = s.ok ? ::open(s.image.c_str(), O_RDONLY) : -1;
    if (fd < 0) {
        state.SkipWithError("no image");
        return;
    }
    uint64_t bytes = 0;
    double cpu0 = SimDiskRig::processCpuSeconds();
    for (auto _ : state) {
        if (pread(fd, buf.data(), len, 0) != (ssize_t)len) {
            state.SkipWithError("pread failed");
            // Leaves the loop instead of returning, so that the descriptor is still closed below.
            break;
        }
        bytes += len;
    }
    report(state, bytes, SimDiskRig::processCpuSeconds() - cpu0);
    ::close(fd);
}

void BM_FileWrite(benchmark::State& state)
{
    SimDiskRig& s = *g_rig;
    size_t len = (size_t)state.range(0) * 512;
    std::vector<uint8_t> buf(len, 0x5A);
    // Opened without O_TRUNC, so the image keeps its size and pwrite replaces bytes at its start.
    // Without a sync, the time is that of handing the data to the kernel.
    int fd = s.ok ? ::open(s.image.c_str(), O_WRONLY) : -1;
    if (fd < 0) {
        state.SkipWithError("no image");
        return;
    }
    uint64_t bytes = 0;
    double cpu0 = SimDiskRig::processCpuSeconds();
    for (auto _ : state) {
        if (pwrite(fd, buf.data(), len, 0) != (ssize_t)len) {
            state.SkipWithError("pwrite failed");
            break;
        }
        bytes += len;
    }
    report(state, bytes, SimDiskRig::processCpuSeconds() - cpu0);
    ::close(fd);
}

// Sizes are in sectors: 1 is 512 bytes, 2048 is 1 MB. Real time is needed because the stack does
// its work on another thread, which the CPU time of the benchmark's own thread would miss.
#define SCSI_BENCH_SIZES Arg(1)->Arg(256)->Arg(2047)->Arg(2048)->Arg(32767)->UseRealTime()->Unit(benchmark::kMillisecond)

// Each stack benchmark is followed by its plain file counterpart with the same sizes, so the
// results can be compared pair by pair.
BENCHMARK(BM_StackRead10)->SCSI_BENCH_SIZES->Setup(setUpStack)->Teardown(tearDown);
BENCHMARK(BM_FileRead)->SCSI_BENCH_SIZES->Setup(setUpImageOnly)->Teardown(tearDown);
BENCHMARK(BM_StackWrite10)->SCSI_BENCH_SIZES->Setup(setUpStack)->Teardown(tearDown);
BENCHMARK(BM_FileWrite)->SCSI_BENCH_SIZES->Setup(setUpImageOnly)->Teardown(tearDown);

}  // namespace
