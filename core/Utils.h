#pragma once
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

// Two records of 5 bytes, eth0 then wlan0: {present, a, b, c, d}.
struct IfaceAddresses {
    uint8_t bytes[10] = {0};
};

class Utils {
public:
    // Clock and timing. Times are u32 monotonic milliseconds and wrap after ~49 days.
    static uint32_t getCurrentMs();
    static uint32_t getEndTime(uint32_t offsetMs);
    // True once the deadline is reached; survives the 32-bit wrap.
    static bool isPast(uint32_t deadline) { return (int32_t)(getCurrentMs() - deadline) >= 0; }
    static bool isAfter(uint32_t a, uint32_t b) { return (int32_t)(a - b) > 0; }
    static void sleepMs(int ms);

    // Chip reset pulses (active low): Ruvo on GPIO 27, Tilka on GPIO 22.
    static void resetRuvoAndTilka();
    static void resetRuvo();
    static void resetTilka();

    // Big-endian access.
    static uint16_t getWord(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
    static uint32_t get24bits(const uint8_t* p) { return ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2]; }
    static uint32_t getDword(const uint8_t* p)
    {
        return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
    }
    static void storeWord(uint8_t* p, uint16_t v)
    {
        p[0] = (uint8_t)(v >> 8);
        p[1] = (uint8_t)v;
    }
    static void storeDword(uint8_t* p, uint32_t v)
    {
        p[0] = (uint8_t)(v >> 24);
        p[1] = (uint8_t)(v >> 16);
        p[2] = (uint8_t)(v >> 8);
        p[3] = (uint8_t)v;
    }
    static uint16_t swapWord(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }
    static void swapWordInPlace(uint16_t& v) { v = swapWord(v); }

    // GEMDOS conversions.
    static void attributesHostToAtari(bool readOnly, bool isDirectory, uint8_t& attributes);
    static uint16_t fileTimeToAtariDate(const struct tm* t);
    static uint16_t fileTimeToAtariTime(const struct tm* t);
    static void fileTimeFromAtari(uint16_t date, uint16_t time, struct tm& out);

    // Paths and files.
    static void mergeHostPaths(std::string& dest, const std::string& tail);
    static void splitFilenameFromPath(const std::string& path, std::string& dir, std::string& file);
    static void splitFilenameFromExt(const std::string& name, std::string& base, std::string& ext);
    static const char* getExtension(const char* path);
    static bool isZIPfile(const char* path);

    // Text placed between double quotes in JSON: quotes, backslashes and control characters escaped.
    static std::string jsonEscape(const std::string& text);
    static std::string toHex(const uint8_t* bytes, size_t count);   // two lower-case digits a byte
    static void replaceExtension(const std::string& path, const char* newExt, std::string& out);
    static bool fileExists(const std::string& path);
    static bool fileExists(const char* path);
    static int mkpath(const char* path, mode_t mode);
    static bool copyFile(const std::string& src, const std::string& dst);
    static bool copyFile(FILE* src, const std::string& dst);
    static void splitString(const std::string& text, char delimiter, std::vector<std::string>& out);

    // Network and system.
    static int getIpAdds(IfaceAddresses& addresses, IfaceAddresses* netmasks);
    static void forceSync();
    static void timezoneStringFromSettings(char* out);   // out holds at least 64 bytes
    static void setTimezoneVariable_inThisContext();
    static void setTimezoneVariable_inProfileScript();
    static std::string getDeviceLabel(const std::string& devicePath);

    // Unpacks a zipped floppy image into the one fixed folder /tmp/zipedfloppy.
    // The caller holds floppyUnzipMutex() from this call until it has loaded the image.
    static bool unZIPfloppyImageAndReturnFirstImage(const char* zipPath, std::string& imagePath);
    static std::mutex& floppyUnzipMutex();
};
