/*
 * Starts every slot free; a zeroed fd would be a valid descriptor.
 */
#include "ikbd/InputDevice.h"

InputDevice inputDevices[INPUTDEV_COUNT] = {
    {"", -1}, {"", -1}, {"", -1}, {"", -1}, {"", -1}, {"", -1},
};
