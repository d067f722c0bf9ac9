#pragma once
#include <atomic>

enum HddIface { HDD_IFACE_ACSI = 1, HDD_IFACE_SCSI = 2 };
enum ScsiMachine { SCSI_MACHINE_UNKNOWN = 0, SCSI_MACHINE_TT = 1, SCSI_MACHINE_FALCON = 2 };

// Loaded from the settings at start, updated by Ruvo's firmware replies (core
// thread) and by the translated drive; read by the web and the status report.
struct HwInfo {
    std::atomic<int> hwVersion{1};
    std::atomic<int> hddIface{HDD_IFACE_ACSI};
    std::atomic<int> scsiMachine{SCSI_MACHINE_UNKNOWN};
    std::atomic<bool> xilinxHwFwMismatch{false};
};

extern HwInfo hwInfo;
