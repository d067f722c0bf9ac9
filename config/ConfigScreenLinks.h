#pragma once
#include <functional>

// What the settings screens need from a thread that is not always there: the
// display thread's beeper. The assembly (app/) installs it; left
// empty, it does nothing.
struct ConfigScreenLinks {
    // Tells the display thread to reread the floppy sound setting.
    std::function<void()> beeperReloadSettings;

    static ConfigScreenLinks& get();
};
