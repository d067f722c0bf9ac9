#pragma once
#include <cstdint>
#include <string>

// What the translated drive knows when the ST driver initialises: the input of
// the desktop file writer.
struct DesktopConfig {
    DesktopConfig();

    uint16_t tosVersion;        // major in the high byte: 0x0104 is TOS 1.04
    uint16_t secondWord;        // second word of the initialise block, kept as it came
    uint16_t screenResolution;  // 1 low, 2 medium
    uint32_t drives;            // bit n: drive 'A' + n exists
    uint32_t translatedDrives;  // bit n: floppy A/B or a translated drive
    uint8_t configDrive;
    uint8_t sharedDrive;
    std::string driveLabels[16];
    bool sdNoobEnabled;
    uint32_t sdNoobSize;        // 512-byte sectors
    int sdNoobDrive;
};
