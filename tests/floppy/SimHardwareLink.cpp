// The core library calls the hardware seam; naming it here makes the linker take
// the simulated implementation, which it would otherwise have passed by already.
#include "platform/Hardware.h"

extern void (*const floppyTestsPinWrite)(int, bool);
void (*const floppyTestsPinWrite)(int, bool) = &hw::pinWrite;
