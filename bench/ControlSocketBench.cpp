// READ(10) / WRITE(10) sent from outside through the simulator's control socket
// (one `st` request line with the data in hex, one reply line), beside the same
// commands handed to the simulated Ruvo in-process. The socket's share is the
// difference: parsing and writing the hex lines and moving them.
#include <benchmark/benchmark.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "bench/SimDiskRig.h"
#include "core/Utils.h"
#include "sim/ControlSocketClient.h"

namespace {

// Lives from setUpRig() to tearDownRig(); the benchmark functions only borrow it.
SimDiskRig* g_rig = nullptr;

// Runs as the benchmark's Setup, so starting the simulator stays out of the timed loop.
void setUpRig(const benchmark::State&)
{
    g_rig = new SimDiskRig();
}

void tearDownRig(const benchmark::State&)
{
    delete g_rig;
    g_rig = nullptr;
}

// Writes two digits per byte, so the hex text is twice as long as the data.
std::string hex(const std::vector<uint8_t>& bytes)
{
    return Utils::toHex(bytes.data(), bytes.size());
}

// The array's size includes the closing NUL, so the comparisons use sizeof - 1, which is 13
// characters.
const char kOkPrefix[] = "ok status 00 ";

// Times one request line and its reply per iteration. The hex request is built once before the
// loop, so only the simulator's side of the hex work is measured, along with the transport.
void BM_ControlSocketWrite10(benchmark::State& state)
{
    SimDiskRig& rig = *g_rig;
    uint16_t n = (uint16_t)state.range(0);
    ControlSocketClient client;
    // The rig is tested first, so no connection is tried when the simulator failed to start.
    if (!rig.ok || !client.connect(rig.root + "/tmp/qv_sim.sock")) {
        state.SkipWithError("simulator or its socket did not start");
        return;
    }
    std::vector<uint8_t> data((size_t)n * 512);
    // The pattern runs 3, 10, 17 and so on, wrapping at a byte: index 36 gives 255 and index 37
    // gives 6. It repeats after 256 bytes.
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7 + 3);
    std::string request = "st " + hex(SimDiskRig::rw10(ScsiOp::WRITE10, 0, n)) + " out " + hex(data) + "\n";
    std::string reply;
    SimDiskRig::letRuvoReport();
    for (auto _ : state) {
        if ((reply = client.requestRaw(request)).empty() || reply.compare(0, sizeof(kOkPrefix) - 1, kOkPrefix) != 0) {
            // The reply is cut to 60 characters to keep the error message readable.
            state.SkipWithError(("WRITE(10) through the socket failed: " + reply.substr(0, 60)).c_str());
            return;
        }
    }
    // Counts sector bytes, not hex characters, so the rate compares directly with the in-process
    // benchmark.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
}

// The reverse direction: the request is short and the reply carries the hex data.
void BM_ControlSocketRead10(benchmark::State& state)
{
    SimDiskRig& rig = *g_rig;
    uint16_t n = (uint16_t)state.range(0);
    ControlSocketClient client;
    if (!rig.ok || !client.connect(rig.root + "/tmp/qv_sim.sock")) {
        state.SkipWithError("simulator or its socket did not start");
        return;
    }
    std::string request = "st " + hex(SimDiskRig::rw10(ScsiOp::READ10, 0, n)) + "\n";
    // "ok status 00 xfer <20 hex digits> in <data>"
    size_t expected = sizeof(kOkPrefix) - 1 + 5 + 20 + 4 + (size_t)n * 1024;
    std::string reply;
    SimDiskRig::letRuvoReport();
    for (auto _ : state) {
        // The length must match exactly, so a short read cannot pass as a fast one. For 64 sectors
        // that is 13 + 5 + 20 + 4 + 65536 = 65578 characters.
        if ((reply = client.requestRaw(request)).empty() || reply.size() != expected ||
            reply.compare(0, sizeof(kOkPrefix) - 1, kOkPrefix) != 0) {
            state.SkipWithError(("READ(10) through the socket failed: " + reply.substr(0, 60)).c_str());
            return;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * n * 512);
}

// Sends the same command and data pattern as BM_ControlSocketWrite10, but as byte vectors in a
// direct call, which leaves out the hex and the socket.
void BM_InProcessWrite10(benchmark::State& state)
{
    SimDiskRig& rig = *g_rig;
    uint16_t n = (uint16_t)state.range(0);
    if (!rig.ok) {
        state.SkipWithError("simulator did not start");
        return;
    }
    std::vector<uint8_t> data((size_t)n * 512);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7 + 3);
    std::vector<uint8_t> cmd = SimDiskRig::rw10(ScsiOp::WRITE10, 0, n);
    SimDiskRig::letRuvoReport();
    for (auto _ : state) {
        StResult r = SimChips::get().stCommand(cmd, data, 60000);
        if (r.timedOut || r.status != 0) {
            state.SkipWithError("WRITE(10) failed");
            return;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
}

// The baseline for BM_ControlSocketRead10. The data arrives as bytes, so the size check expects n
// * 512 rather than twice that.
void BM_InProcessRead10(benchmark::State& state)
{
    SimDiskRig& rig = *g_rig;
    uint16_t n = (uint16_t)state.range(0);
    if (!rig.ok) {
        state.SkipWithError("simulator did not start");
        return;
    }
    std::vector<uint8_t> cmd = SimDiskRig::rw10(ScsiOp::READ10, 0, n);
    SimDiskRig::letRuvoReport();
    for (auto _ : state) {
        StResult r = SimChips::get().stCommand(cmd, {}, 60000);
        if (r.timedOut || r.status != 0 || r.dataIn.size() != (size_t)n * 512) {
            state.SkipWithError("READ(10) failed");
            return;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * n * 512);
}

// 64 sectors: 32 KB of data, 64 KB of hex; 2048: a streamed transfer; 32767: the largest the ST makes.
#define SOCKET_BENCH_SIZES \
    Arg(64)->Arg(2048)->Arg(32767)->UseRealTime()->Unit(benchmark::kMillisecond)->Setup(setUpRig)->Teardown(tearDownRig)

// Each socket benchmark is registered next to its in-process twin, so the socket's share can be
// read from neighbouring results. Real time is used because the work is not confined to the
// benchmark's own thread.
BENCHMARK(BM_ControlSocketWrite10)->SOCKET_BENCH_SIZES;
BENCHMARK(BM_InProcessWrite10)->SOCKET_BENCH_SIZES;
BENCHMARK(BM_ControlSocketRead10)->SOCKET_BENCH_SIZES;
BENCHMARK(BM_InProcessRead10)->SOCKET_BENCH_SIZES;

}  // namespace
