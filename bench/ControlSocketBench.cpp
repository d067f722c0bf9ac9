// READ(10) / WRITE(10) sent from outside through the simulator's control socket
// (one `st` request line with the data in hex, one reply line), beside the same
// commands handed to the simulated Ruvo in-process. The socket's share is the
// difference: parsing and writing the hex lines and moving them.
#include <benchmark/benchmark.h>

#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "bench/SimDiskRig.h"

namespace {

SimDiskRig* g_rig = nullptr;

void setUpRig(const benchmark::State&)
{
    g_rig = new SimDiskRig();
}

void tearDownRig(const benchmark::State&)
{
    delete g_rig;
    g_rig = nullptr;
}

std::string hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

class SocketClient {
public:
    explicit SocketClient(const std::string& path)
    {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
        if (fd >= 0 && connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
            close(fd);
            fd = -1;
        }
        buf.resize(1 << 20);
    }
    ~SocketClient()
    {
        if (fd >= 0) close(fd);
    }
    bool ok() const { return fd >= 0; }

    // The request ends with its newline; the reply is kept without it.
    bool ask(const std::string& request, std::string& reply)
    {
        size_t sent = 0;
        while (sent < request.size()) {
            ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += (size_t)n;
        }
        reply.clear();
        while (reply.empty() || reply.back() != '\n') {
            ssize_t n = read(fd, &buf[0], buf.size());
            if (n <= 0) return false;
            reply.append(buf.data(), (size_t)n);
        }
        reply.pop_back();
        return true;
    }

private:
    int fd = -1;
    std::string buf;
};

const char kOkPrefix[] = "ok status 00 ";

void BM_ControlSocketWrite10(benchmark::State& state)
{
    SimDiskRig& rig = *g_rig;
    uint16_t n = (uint16_t)state.range(0);
    SocketClient client(rig.root + "/tmp/qv_sim.sock");
    if (!rig.ok || !client.ok()) {
        state.SkipWithError("simulator or its socket did not start");
        return;
    }
    std::vector<uint8_t> data((size_t)n * 512);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7 + 3);
    std::string request = "st " + hex(SimDiskRig::rw10(ScsiOp::WRITE10, 0, n)) + " out " + hex(data) + "\n";
    std::string reply;
    reply.reserve(1 << 20);
    SimDiskRig::letRuvoReport();
    for (auto _ : state) {
        if (!client.ask(request, reply) || reply.compare(0, sizeof(kOkPrefix) - 1, kOkPrefix) != 0) {
            state.SkipWithError(("WRITE(10) through the socket failed: " + reply.substr(0, 60)).c_str());
            return;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
}

void BM_ControlSocketRead10(benchmark::State& state)
{
    SimDiskRig& rig = *g_rig;
    uint16_t n = (uint16_t)state.range(0);
    SocketClient client(rig.root + "/tmp/qv_sim.sock");
    if (!rig.ok || !client.ok()) {
        state.SkipWithError("simulator or its socket did not start");
        return;
    }
    std::string request = "st " + hex(SimDiskRig::rw10(ScsiOp::READ10, 0, n)) + "\n";
    // "ok status 00 xfer <20 hex digits> in <data>"
    size_t expected = sizeof(kOkPrefix) - 1 + 5 + 20 + 4 + (size_t)n * 1024;
    std::string reply;
    reply.reserve(expected + 1);
    SimDiskRig::letRuvoReport();
    for (auto _ : state) {
        if (!client.ask(request, reply) || reply.size() != expected ||
            reply.compare(0, sizeof(kOkPrefix) - 1, kOkPrefix) != 0) {
            state.SkipWithError(("READ(10) through the socket failed: " + reply.substr(0, 60)).c_str());
            return;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * n * 512);
}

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

BENCHMARK(BM_ControlSocketWrite10)->SOCKET_BENCH_SIZES;
BENCHMARK(BM_InProcessWrite10)->SOCKET_BENCH_SIZES;
BENCHMARK(BM_ControlSocketRead10)->SOCKET_BENCH_SIZES;
BENCHMARK(BM_InProcessRead10)->SOCKET_BENCH_SIZES;

}  // namespace
