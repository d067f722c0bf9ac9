#pragma once
#include <string>
#include <unordered_map>

// Gives every host name of one folder a unique GEMDOS 8.3 name and maps it back.
// Short names are kept in the plain form: NAME.EXT, or NAME without an extension.
class FilenameShortener {
public:
    static constexpr int kMaxNamePart = 1023;   // characters of a name that count when splitting

    bool longToShortFileName(const std::string& longName, std::string& shortName);
    // Matches case-insensitively: GEMDOS programs may send names in lower case.
    bool shortToLongFileName(const std::string& shortName, std::string& longName) const;

    size_t size() const { return longToShort.size(); }

    // base and ext receive at most kMaxNamePart characters each (buffers of kMaxNamePart + 1).
    static void splitFilenameFromExt(const char* name, char* base, char* ext);
    static void splitFilenameFromExt(const std::string& name, std::string& base, std::string& ext);
    // out holds at least 13 bytes.
    static void mergeFilenameAndExtension(const char* base, const char* ext, bool spacePadded, char* out);
    static std::string mergeFilenameAndExtension(const std::string& base, const std::string& ext);
    // Split, then merge space-padded (12 characters and the zero).
    static void extendWithSpaces(const char* name, char* out);

    static void replaceNonAllowed(std::string& text);

private:
    bool shortenName(const std::string& base, std::string& out);
    bool shortenExtension(const std::string& base, const std::string& ext, std::string& out) const;
    bool shortenNameUsingExt(const std::string& base, std::string& outName, std::string& outExt) const;

    std::unordered_map<std::string, std::string> longToShort;
    std::unordered_map<std::string, std::string> shortToLong;
    std::unordered_map<std::string, std::string> shortenedNames;   // ~N name parts, used as a set
    // Per 6-character stem: every ~N candidate below this number is already taken,
    // so big folders with one stem do not rescan from ~1 for every name.
    std::unordered_map<std::string, int> nextTildeNumber;
};
