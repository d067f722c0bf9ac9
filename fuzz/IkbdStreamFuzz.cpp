// The byte stream on the IKBD UART: the ST's commands after 0xAA, its own
// keyboard's bytes after 0xBB, in reads of any length, with everything the
// emulated IKBD sends back taken off the line.
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

#include "core/CommandLineFlags.h"
#include "fuzz/support/FuzzEnvironment.h"
#include "ikbd/Ikbd.h"

namespace {

int line[2] = {-1, -1};   // [0] the UART as the IKBD sees it, [1] the chip's end

void drain()
{
    uint8_t buffer[4096];
    while (read(line[1], buffer, sizeof(buffer)) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzEnvironment::start(argc, argv);
    flags.ikbdLogs = true;   // their formatting runs too
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, line) != 0) {
        abort();
    }
    return 0;
}

// Byte 0 of each piece: its length (1 to 128), then the bytes as one read hands them over.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzEnvironment::get().host().clear();
    Ikbd* ikbd = new Ikbd();
    ikbd->fdUart = dup(line[0]);
    size_t pos = 0;
    while (pos < size && ikbd->fdUart != -1) {
        size_t length = (size_t)(data[pos] % Ikbd::UART_READ_SIZE) + 1;
        pos++;
        if (length > size - pos) {
            length = size - pos;
        }
        if (length > 0 && write(line[1], data + pos, length) != (ssize_t)length) {
            abort();
        }
        pos += length;
        ikbd->processReceivedCommands(pos % 3 == 0);
        drain();
    }
    delete ikbd;   // closes its descriptor of the line
    drain();
    uint8_t left[256];
    while (read(line[0], left, sizeof(left)) > 0) {   // what this IKBD did not read stays out of the next one
    }
    return 0;
}
