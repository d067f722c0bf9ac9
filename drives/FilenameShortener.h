#pragma once
#include <string>
#include <unordered_map>
#include <unordered_set>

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
    bool shortenExtension(const std::string& base, const std::string& ext, std::string& out);
    bool shortenNameUsingExt(const std::string& base, std::string& outName, std::string& outExt);
    // The first of the numbers n .. last whose extension candidate is free, or 0.
    int firstFreeExtension(const std::string& base, const std::string& ext3, int& n, int last) const;

    std::unordered_map<std::string, std::string> longToShort;
    std::unordered_map<std::string, std::string> shortToLong;
    // Every name is given its candidates in rising order, so each list of
    // candidates keeps only the number to try next: a folder is named in time
    // that grows with its size, not with its size squared.
    // ~N name parts: keyed by the stem the part keeps (6 characters for ~1 to ~9,
    // 5 for ~10 to ~99, ...), each stem's parts are only ever made here, so the
    // number is the exact next free one.
    std::unordered_map<std::string, int> nextNamePart;
    // Extensions: for ~1 to ~9 keyed by the base and the extension's first
    // character, from ~10 on by the base alone. 8.3 names met as they are can
    // take candidates too, so the number is where the search goes on.
    std::unordered_map<std::string, int> nextExtension;
    // Long names the rules could not place: skipped from then on, so later
    // listings neither search for them again nor show a name the first did not.
    std::unordered_set<std::string> unplaced;
};
