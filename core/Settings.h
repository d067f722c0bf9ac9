#pragma once
#include <cstdint>
#include <string>

enum AcsiDevType { DEVTYPE_OFF = 0, DEVTYPE_SD = 1, DEVTYPE_RAW = 2, DEVTYPE_TRANSLATED = 3 };

struct AcsiIdInfo {
    uint8_t acsiIdDevType[8] = {0};
    uint8_t sdCardAcsiId = 0xFF;
    uint8_t enabledIdBits = 0;
    bool gotDevTypeRaw = false;
    bool gotDevTypeTranslated = false;
    bool gotDevTypeSd = false;
};

struct FloppyConfig {
    bool enabled = true;
    int id = 0;
    bool writeProtected = false;
    bool soundEnabled = true;
};

// One file per key under /qv/settings. No cache: every get reads the file and
// every set replaces it atomically, so any thread sees the old or the new value.
// Public NTP server (IPv4) used while TIME_NTP_SERVER is not set.
constexpr const char* kDefaultNtpServer = "162.159.200.1";

class Settings {
public:
    Settings();
    virtual ~Settings() = default;

    bool getBool(const char* key, bool defValue);
    void setBool(const char* key, bool value);
    int getInt(const char* key, int defValue);
    void setInt(const char* key, int value);
    float getFloat(const char* key, float defValue);
    void setFloat(const char* key, float value);
    std::string getString(const char* key, const char* defValue);
    void setString(const char* key, const char* value);
    char getChar(const char* key, char defValue);
    void setChar(const char* key, char value);

    void storeDefaultValues();
    void loadAcsiIDs(AcsiIdInfo& out, bool storeDefaultsIfNone = true);
    void loadFloppyConfig(FloppyConfig& out);
    void saveFloppyConfig(const FloppyConfig& config);

    // Key names are file names: empty, ".", ".." and anything with '/' are refused.
    static bool isValidKey(const char* key);
    static std::string settingsDir();
    // Removes the temporary files of writes that a crash interrupted. At start only,
    // before anything else writes settings.
    static void removeInterruptedWrites();

private:
    bool readValue(const char* key, std::string& value);
    bool writeValue(const char* key, const std::string& value);
};
