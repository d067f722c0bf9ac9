#pragma once
#include <functional>
#include <string>

#include "core/Version.h"

// What the settings screens need from subsystems outside config/: the update
// helpers, the display thread's beeper and the current component versions.
// The assembly (core/main.cpp) installs them; a link left empty does the
// harmless thing named next to it.
struct ConfigScreenLinks {
    // Writes the update script without markers; false (nothing written) when unset.
    std::function<bool()> createUpdateScript;
    // Looks for the flavour's update archive on the USB drives; false when unset.
    std::function<bool(std::string& archivePath)> checkForUpdateListOnUsb;
    // Tells the display thread to reread the floppy sound setting; nothing when unset.
    std::function<void()> beeperReloadSettings;
    // Versions of the application, Tilka, Ruvo and Xilinx; when unset only the
    // application's (from its build date) is known.
    std::function<void(Version& app, Version& tilka, Version& ruvo, Version& xilinx)> currentVersions;

    static ConfigScreenLinks& get();
};
