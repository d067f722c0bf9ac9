/*
 * Starts with no drives; 0xFF matches none of the indexes 0 to 15.
 */
#include "drives/DesktopConfig.h"

DesktopConfig::DesktopConfig()
    : tosVersion(0), secondWord(0), screenResolution(1), drives(0), translatedDrives(0), configDrive(0xFF),
      sharedDrive(0xFF), sdNoobEnabled(false), sdNoobSize(0), sdNoobDrive(2)
{
}
