#pragma once
#include <cstdint>

// The terminal tool (mode qv_conf): shows the configuration screens of the
// running application in a terminal, through the terminal pair of config FIFOs.
void qv_conf_mainLoop();

// Key decoder: pending is how many bytes the terminal has ready; every byte
// read takes one off. A sequence with bytes still pending after it gives 0.
uint8_t getKeyFromTerminal(int pending, int fd = 0);
uint8_t readCharIfAvailable(int& pending, int fd = 0);
