#pragma once
#include <map>
#include <string>
#include <vector>

// Finds USB block devices and hands them to the drive emulation: the whole
// device to the disk target (raw strategy), or each partition mounted under
// /mnt by the mount thread and attached as a translated drive. Used by the
// periodic thread only.
class DevFinder {
public:
    DevFinder() = default;

    void lookForDevChanges();
    // Forgets the known devices so the next scan attaches everything again.
    void clearMap();
    void getDevPartitions(const std::string& devicePath, std::vector<std::string>& partitions);

private:
    void onFoundDev(const std::string& devicePath);
    static std::string stripPartitionNumber(const std::string& name);
    void clearFoundFlags();
    void findAndSignalDetached();
    bool isAtariDrive(const std::string& devicePath);
    static bool isAtariPartitionType(const unsigned char* entry);
    void onDevAttached(const std::string& devicePath, bool isAtari);
    void onDevDetached(const std::string& devicePath);
    void attachDevAsTranslated(const std::string& devicePath);

    std::map<std::string, bool> knownDevices;                  // device path -> seen by this scan
    std::multimap<std::string, std::string> translatedMounts;  // device path -> mount dir of a partition
};
