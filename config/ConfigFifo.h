#pragma once
#include <cstdint>

// The config FIFO pairs of the terminal tool and the web terminal: requests go
// into the first FIFO of a pair, counted replies (u16 count in host order, then
// the bytes) come out of the second.
namespace ConfigFifo {
const char* const kWebRequest = "/tmp/qv_conf_fifo_web_1";
const char* const kWebReply = "/tmp/qv_conf_fifo_web_2";
const char* const kTermRequest = "/tmp/qv_conf_fifo_term_1";
const char* const kTermReply = "/tmp/qv_conf_fifo_term_2";
const int kRequestSize = 3;   // module (1), command code, parameter
const int kRequestModule = 0, kRequestCommand = 1, kRequestParam = 2;
const int kTerminalBufferSize = 10240;
const uint32_t kReplyTimeoutMs = 1000;
}

// Application side: creates and opens both pairs into shared.fifoWeb and shared.fifoTerminal.
void qv_conf_createFifoPairs();
// Creates both FIFOs (an existing one is fine) and opens them read-write, non-blocking.
void qv_conf_createFifos(int fds[2], const char* path1, const char* path2);

// Client side. One request and its reply; on success data holds the reply turned
// into VT100 text and outLen its length. data and work hold bufferSize bytes.
bool sendCmd(uint8_t cmd, uint8_t param, int fdOut, int fdIn, uint8_t* data, uint8_t* work, int& outLen,
             int bufferSize = ConfigFifo::kTerminalBufferSize);
// Reads exactly count bytes within one second.
bool receiveStream(int count, uint8_t* buffer, int fd);
// Discards every byte waiting on fd.
void emptyFd(int fd);
// VT52 stream to VT100/ANSI text, in place through work; returns the new length.
// The output never exceeds bufferSize bytes: what would not fit is dropped.
int translateVT52toVT100(uint8_t* data, uint8_t* work, int length, int bufferSize = ConfigFifo::kTerminalBufferSize);
