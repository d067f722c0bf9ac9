#pragma once
#include <string>

// The control socket's picture of the front display: the text rows the display
// thread drew last and what the simulated OLED holds, as one JSON object:
//   {"screen":0,"lines":["..."],"bitmap":["<32 hex digits>", ... 32 rows]}
// A bitmap row is 128 pixels left to right, the most significant bit of each byte
// the leftmost pixel, a set bit lit. Before the first screen "screen" is -1 and
// "lines" empty.
class FrontDisplayReport {
public:
    static std::string json();
};
