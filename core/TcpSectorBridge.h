#pragma once
#include <cstdint>

// A small TCP link that carries ACSI commands and 512-byte sector data between
// two machines: a server side that accepts one client and reads command
// headers with their data and checksum, and a client side that connects to an
// IPv4 address. Free functions over process-wide state; not thread-safe.

namespace tcpbridge {
const int kHeaderSize = 16;
const int kHeaderCommandBytes = 6;    // 0-5: the ACSI command (logged only)
const int kHeaderReadNotWrite = 14;   // non-zero: no data follows the header
const int kHeaderSectorCount = 15;    // data length = count * 512
const int kSectorSize = 512;
const int kMaxDataSize = 255 * kSectorSize;
const int kChecksumSize = 2;
const int kMaxAddressLength = 127;
const int kListenBacklog = 3;
}   // namespace tcpbridge

void clientSocket_setParams(const char* address, int port);
void serverSocket_setParams(int port);   // 0: any free port (see serverSocket_boundPort)

bool clientSocket_createConnection();
// Blocks until a client has connected.
bool serverSocket_createConnection();

int clientSocket_write(const void* data, int length);
int clientSocket_read(void* buffer, int size);
int serverSocket_write(const void* data, int length);
int serverSocket_read(void* buffer, int size);

// The whole length or size, or what was moved before the link failed (-1: nothing).
int sockWrite(int fd, const void* data, int length);
int sockRead(int fd, void* buffer, int size);

// True when a complete command (header, and for a write its data with a good
// checksum) has been received; see the accessors below.
bool gotCmd();
uint16_t sockCalcChecksum(const void* data, int length);

// What gotCmd received last.
const uint8_t* sockLastHeader();
int sockByteCount();
bool sockReadNotWrite();
const uint8_t* sockData();

// The port the listening socket is bound to; 0 while there is none.
int serverSocket_boundPort();
// Closes every socket of both sides.
void sockCloseAll();
