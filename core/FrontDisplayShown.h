#pragma once
#include <mutex>
#include <string>
#include <vector>

// What the front display shows as text: the screen the display thread drew last
// and its rows, for reports of the device's state (the simulator's control socket).
// Written by the display thread, read by any thread.
class FrontDisplayShown {
public:
    struct Picture {
        int screen = -1;                 // -1 until the first screen is drawn
        std::vector<std::string> rows;   // top to bottom
    };

    void set(int screen, const std::vector<std::string>& rows);
    Picture get();

private:
    std::mutex mtx;
    Picture shown;   // under mtx
};

extern FrontDisplayShown frontDisplayShown;
