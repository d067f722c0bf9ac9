// READ(10) and WRITE(10) through the whole host stack (simulated Ruvo on a
// zero-latency link, core loop, dispatch, data transfer, disk target, image
// file), beside plain pread/pwrite of the same bytes from the same image.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "core/CCoreThread.h"
#include "core/PathRoot.h"
#include "core/Settings.h"
#include "core/SettingsReloadRegistry.h"
#include "drives/Scsi.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "sim/StClient.h"

namespace {

const uint32_t kImageSectors = 40000;
const int kId = 0;

double processCpuSeconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

// A scratch root with the image, and (for the stack runs) a core loop and target;
// built before and removed after each run, so no other benchmark meets it.
struct Stack {
    std::string root;
    std::string image;
    CoreLoopRunner* runner = nullptr;
    Scsi* scsi = nullptr;
    bool ok = false;

    explicit Stack(bool withCore)
    {
        char tmpl[] = "/tmp/qvbench.XXXXXX";
        if (!mkdtemp(tmpl)) {
            return;
        }
        root = tmpl;
        setenv("QV_ROOT", root.c_str(), 1);
        PathRoot::reload();
        std::filesystem::create_directories(root + "/qv");
        std::filesystem::create_directories(root + "/var/log");
        image = root + "/disk.img";
        int fd = ::open(image.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0 || ftruncate(fd, (off_t)kImageSectors * 512) != 0) {
            return;
        }
        ::close(fd);

        Settings s;
        for (int id = 0; id < 8; id++) {
            std::string key = "ACSI_DEVTYPE_" + std::to_string(id);
            s.setInt(key.c_str(), id == kId ? DEVTYPE_RAW : DEVTYPE_OFF);
        }
        s.setString("HDDIMAGE", image.c_str());
        if (!withCore) {
            ok = true;
            return;
        }

        runner = new CoreLoopRunner();
        scsi = new Scsi();
        scsi->setAcsiDataTrans(runner->core().getDataTrans());
        runner->core().plugScsiTarget(scsi);
        ok = runner->start() && scsi->getAttachedMediaForId(kId) != nullptr;
    }
    ~Stack()
    {
        if (runner) {
            runner->stop();
        }
        delete runner;
        delete scsi;
        if (!root.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
            unsetenv("QV_ROOT");
            PathRoot::reload();
        }
    }
};

Stack* g_stack = nullptr;

Stack& stack()
{
    return *g_stack;
}

void setUpStack(const benchmark::State&)
{
    g_stack = new Stack(true);
}

void setUpImageOnly(const benchmark::State&)
{
    g_stack = new Stack(false);
}

void tearDown(const benchmark::State&)
{
    delete g_stack;
    g_stack = nullptr;
}

std::vector<uint8_t> rw10(uint8_t op, uint32_t lba, uint16_t count)
{
    return StClient::icd(kId, {op, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8), (uint8_t)lba,
                               0, (uint8_t)(count >> 8), (uint8_t)count, 0});
}

// The simulated Ruvo reports its firmware only between commands, and the core
// resets a chip that has been silent for 3 s: let it report before each run.
void letRuvoReport()
{
    int before = SimChips::get().inspect([](RuvoModel& r, TilkaModel&) { return r.fwExchanges; });
    SimChips::get().waitFor([before](RuvoModel& r, TilkaModel&) { return r.fwExchanges > before; }, 2500);
}

void report(benchmark::State& state, uint64_t bytes, double cpuSeconds)
{
    state.SetBytesProcessed((int64_t)bytes);
    double mb = (double)bytes / 1048576.0;
    state.counters["cpu_ms_per_MB"] = mb > 0 ? cpuSeconds * 1000.0 / mb : 0;
}

void BM_StackRead10(benchmark::State& state)
{
    Stack& s = stack();
    if (!s.ok) {
        state.SkipWithError("simulated stack did not start");
        return;
    }
    uint16_t n = (uint16_t)state.range(0);
    StClient st(60000);
    std::vector<uint8_t> cmd = rw10(ScsiOp::READ10, 0, n);
    letRuvoReport();
    uint64_t bytes = 0;
    double cpu0 = processCpuSeconds();
    for (auto _ : state) {
        StResult r = st.send(cmd);
        if (r.timedOut || r.status != 0 || r.dataIn.size() != (size_t)n * 512) {
            state.SkipWithError("READ(10) failed");
            return;
        }
        bytes += (uint64_t)n * 512;
    }
    report(state, bytes, processCpuSeconds() - cpu0);
}

void BM_StackWrite10(benchmark::State& state)
{
    Stack& s = stack();
    if (!s.ok) {
        state.SkipWithError("simulated stack did not start");
        return;
    }
    uint16_t n = (uint16_t)state.range(0);
    StClient st(60000);
    std::vector<uint8_t> cmd = rw10(ScsiOp::WRITE10, 0, n);
    std::vector<uint8_t> data((size_t)n * 512, 0x5A);
    letRuvoReport();
    uint64_t bytes = 0;
    double cpu0 = processCpuSeconds();
    for (auto _ : state) {
        StResult r = st.send(cmd, data);
        if (r.timedOut || r.status != 0) {
            state.SkipWithError("WRITE(10) failed");
            return;
        }
        bytes += data.size();
    }
    report(state, bytes, processCpuSeconds() - cpu0);
}

void BM_FileRead(benchmark::State& state)
{
    Stack& s = stack();
    size_t len = (size_t)state.range(0) * 512;
    std::vector<uint8_t> buf(len);
    int fd = s.ok ? ::open(s.image.c_str(), O_RDONLY) : -1;
    if (fd < 0) {
        state.SkipWithError("no image");
        return;
    }
    uint64_t bytes = 0;
    double cpu0 = processCpuSeconds();
    for (auto _ : state) {
        if (pread(fd, buf.data(), len, 0) != (ssize_t)len) {
            state.SkipWithError("pread failed");
            break;
        }
        bytes += len;
    }
    report(state, bytes, processCpuSeconds() - cpu0);
    ::close(fd);
}

void BM_FileWrite(benchmark::State& state)
{
    Stack& s = stack();
    size_t len = (size_t)state.range(0) * 512;
    std::vector<uint8_t> buf(len, 0x5A);
    int fd = s.ok ? ::open(s.image.c_str(), O_WRONLY) : -1;
    if (fd < 0) {
        state.SkipWithError("no image");
        return;
    }
    uint64_t bytes = 0;
    double cpu0 = processCpuSeconds();
    for (auto _ : state) {
        if (pwrite(fd, buf.data(), len, 0) != (ssize_t)len) {
            state.SkipWithError("pwrite failed");
            break;
        }
        bytes += len;
    }
    report(state, bytes, processCpuSeconds() - cpu0);
    ::close(fd);
}

#define SCSI_BENCH_SIZES Arg(1)->Arg(256)->Arg(2047)->Arg(2048)->Arg(32767)->UseRealTime()->Unit(benchmark::kMillisecond)

BENCHMARK(BM_StackRead10)->SCSI_BENCH_SIZES->Setup(setUpStack)->Teardown(tearDown);
BENCHMARK(BM_FileRead)->SCSI_BENCH_SIZES->Setup(setUpImageOnly)->Teardown(tearDown);
BENCHMARK(BM_StackWrite10)->SCSI_BENCH_SIZES->Setup(setUpStack)->Teardown(tearDown);
BENCHMARK(BM_FileWrite)->SCSI_BENCH_SIZES->Setup(setUpImageOnly)->Teardown(tearDown);

}  // namespace
