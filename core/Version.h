#pragma once
#include <cstdint>
#include <string>

// A component's version as a date, plus where a newer one can be downloaded.
class Version {
public:
    Version() { clear(); }

    void clear();
    void fromNumbers(int year, int month, int day);
    int fromString(const char* text);
    void fromFile(const char* path);
    void toString(char* out) const;   // out holds at least 11 bytes
    bool isOlderThan(const Version& other) const;
    bool isEqualTo(const Version& other) const;
    void setUrlAndChecksum(const char* url, const char* checksum);
    const std::string& getUrl() const { return url; }
    int getChecksum() const { return checksum; }

    static void getAppVersion(char* out);   // out holds at least 11 bytes
    // The same from a build date text like "Jul 24 2019".
    static void appVersionFromBuildDate(const char* buildDate, bool fakeOld, char* out);
    static void getRaspberryPiInfo();
    static void readLineFromFile(const char* path, char* out, int size, const char* fallback);

    int year = 0;
    int month = 0;
    int day = 0;

private:
    std::string url;
    int checksum = 0;
};

struct RpiInfo {
    char serial[20] = {0};
    char revision[8] = {0};
    char model[40] = {0};
    uint32_t revisionNumber = 0;
};

extern RpiInfo rpiInfo;
