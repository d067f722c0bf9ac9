// The config FIFO pairs of the terminal tool and the web terminal. The program's
// side: whatever lands in a request FIFO is taken three bytes at a time and
// answered by that audience's configuration stream. The client's side: a reply
// (u16 count in host order, then VT52 text) read and turned into VT100 text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "config/ConfigFifo.h"
#include "config/ConfigStreams.h"
#include "core/AcsiDataTrans.h"
#include "core/SettingsReloadRegistry.h"
#include "core/SharedObjects.h"
#include "fuzz/support/FuzzEnvironment.h"
#include "services/PeriodicThread.h"

namespace {

AcsiDataTrans* coreTrans = nullptr;
SettingsReloadRegistry* registry = nullptr;

void drain(int fd)
{
    uint8_t buffer[4096];
    while (read(fd, buffer, sizeof(buffer)) > 0) {
    }
}

// The program's side, as the periodic thread serves a readable request FIFO.
void serveRequests(const uint8_t* data, size_t size, bool web)
{
    int* fifo = web ? shared.fifoWeb : shared.fifoTerminal;
    ConfigStream* const& stream = web ? shared.configStreamWeb : shared.configStreamTerminal;
    if (fifo[0] < 0 || fifo[1] < 0) {
        abort();
    }
    size_t pos = 0;
    while (pos < size) {
        size_t chunk = std::min<size_t>(size - pos, 1 + data[pos] % 7);   // requests may arrive torn
        pos++;
        if (write(fifo[0], data + pos, std::min(chunk, size - pos)) < 0) {
            abort();
        }
        pos += chunk;
        while (confStream(stream, fifo)) {
            drain(fifo[1]);
        }
        drain(fifo[1]);
    }
    drain(fifo[0]);   // a torn request ends with the input
}

// The client's side, as the terminal tool and the web resource read a reply.
void readReply(const uint8_t* data, size_t size, int bufferSize)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        abort();
    }
    if (size > 0 && write(pipeFds[1], data, size) != (ssize_t)size) {
        abort();
    }
    close(pipeFds[1]);   // the end of the input is the end of the stream: no waiting
    std::vector<uint8_t> reply((size_t)bufferSize), work((size_t)bufferSize);
    uint16_t count = 0;
    if (receiveStream((int)sizeof(count), (uint8_t*)&count, pipeFds[0]) && count > 0 && count < bufferSize &&
        receiveStream(count, reply.data(), pipeFds[0])) {
        int length = translateVT52toVT100(reply.data(), work.data(), count, bufferSize - 1);
        if (length < 0 || length >= bufferSize) {
            abort();
        }
        reply[(size_t)length] = 0;
    }
    close(pipeFds[0]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzEnvironment::start(argc, argv);
    coreTrans = new AcsiDataTrans();
    registry = new SettingsReloadRegistry();
    ConfigStreams::create(coreTrans, registry);
    qv_conf_createFifoPairs();
    return 0;
}

// Byte 0: bit 0 picks the audience (terminal or web), bit 1 the reader's buffer
// (the terminal tool's or a small one). Bytes 1-2: how many of the following
// bytes go into the request FIFO; the rest is a reply for the client to read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    FuzzEnvironment::get().host().clear();
    bool web = data[0] & 1;
    int bufferSize = (data[0] & 2) ? 64 : ConfigFifo::kTerminalBufferSize;
    size_t requests = std::min<size_t>((size_t)(data[1] << 8 | data[2]), size - 3);
    serveRequests(data + 3, requests, web);
    readReply(data + 3 + requests, size - 3 - requests, bufferSize);
    return 0;
}
