/*
 * Turns the host names of one folder into 8.3 names and back. longToShortFileName answers a known
 * name from its map; a new one is split, cleaned to the permitted characters and shortened, the
 * base before the extension, because extension candidates are tested together with the finished
 * base. The results are recorded in two maps, and the extension search reads the short-name map to
 * pass over taken names. The counters only rise, so the number a name gets depends on the order in
 * which names are first asked for.
 */
#include "drives/FilenameShortener.h"

#include <algorithm>
#include <cstring>

#include "core/Debug.h"

namespace {

const int kMaxTildeName = 31999;
const int kMaxTildeExt = 999;
const char* kAllowedSpecials = "!#$%&'()~^@-_{}";

// The extension a number gives: the first three characters with their end
// overwritten by ~N (N up to 99) or N (from 100).
std::string extensionCandidate(const std::string& ext3, int n)
{
    // For HTM, 5 gives H~5, 12 gives ~12 and 100 gives 100; a shorter extension such as C becomes
    // ~5 outright.
    std::string suffix = (n <= 99 ? "~" : "") + std::to_string(n);
    if (ext3.size() < suffix.size()) {
        return suffix;
    }
    std::string candidate = ext3;
    candidate.replace(candidate.size() - suffix.size(), suffix.size(), suffix);
    return candidate;
}

}   // namespace

void FilenameShortener::splitFilenameFromExt(const std::string& name, std::string& base, std::string& ext)
{
    std::string counted = name.substr(0, kMaxNamePart);
    // The last dot separates, so a.tar.gz gives a.tar and gz, .profile gives an empty base, and a
    // trailing dot gives an empty extension. The cut to kMaxNamePart comes first, so a dot beyond
    // it does not count.
    size_t dot = counted.rfind('.');
    if (dot == std::string::npos) {
        base = counted;
        ext.clear();
        return;
    }
    base = counted.substr(0, dot);
    ext = counted.substr(dot + 1);
}

void FilenameShortener::splitFilenameFromExt(const char* name, char* base, char* ext)
{
    std::string b, e;
    splitFilenameFromExt(std::string(name ? name : ""), b, e);
    memcpy(base, b.c_str(), b.size() + 1);
    memcpy(ext, e.c_str(), e.size() + 1);
}

std::string FilenameShortener::mergeFilenameAndExtension(const std::string& base, const std::string& ext)
{
    std::string out = base.substr(0, 8);
    if (!ext.empty()) {
        out += '.';
        out += ext.substr(0, 3);
    }
    return out;
}

void FilenameShortener::mergeFilenameAndExtension(const char* base, const char* ext, bool spacePadded, char* out)
{
    if (!spacePadded) {
        std::string merged = mergeFilenameAndExtension(std::string(base), std::string(ext));
        memcpy(out, merged.c_str(), merged.size() + 1);
        return;
    }
    // Fixed columns: base at 0 to 7, dot at 8, extension at 9 to 11, zero at 12. README.TXT
    // becomes README, two spaces, .TXT; the dot is there even without an extension.
    memset(out, ' ', 12);
    out[8] = '.';
    out[12] = 0;
    size_t baseLen = strnlen(base, 8);
    size_t extLen = strnlen(ext, 3);
    memcpy(out, base, baseLen);
    memcpy(out + 9, ext, extLen);
}

void FilenameShortener::extendWithSpaces(const char* name, char* out)
{
    std::string b, e;
    splitFilenameFromExt(std::string(name), b, e);
    mergeFilenameAndExtension(b.c_str(), e.c_str(), true, out);
}

// Works byte by byte, so a two-byte UTF-8 letter turns into two underscores, and dots left in a
// base become underscores as well.
void FilenameShortener::replaceNonAllowed(std::string& text)
{
    for (char& ch : text) {
        unsigned char c = (unsigned char)ch;
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
            continue;
        }
        if (c >= 'a' && c <= 'z') {
            ch = (char)(c - 'a' + 'A');
            continue;
        }
        // strchr also finds the terminating zero, so a zero byte is kept out of the search and
        // becomes an underscore.
        if (c != 0 && strchr(kAllowedSpecials, c)) {
            continue;
        }
        ch = '_';
    }
}

bool FilenameShortener::longToShortFileName(const std::string& longName, std::string& shortName)
{
    auto found = longToShort.find(longName);
    if (found != longToShort.end()) {
        shortName = found->second;
        Debug::out(LOG_DEBUG, "FilenameShortener found mapping %s <=> %s", longName.c_str(), shortName.c_str());
        return true;
    }
    if (unplaced.count(longName)) {
        return false;
    }

    std::string base, ext;
    splitFilenameFromExt(longName, base, ext);
    replaceNonAllowed(base);
    replaceNonAllowed(ext);
    // Reached by an empty name or a single dot; other names leave at least one character in a
    // part.
    if (base.empty() && ext.empty()) {
        base = "________";
    }

    std::string newBase, newExt;
    if (!ext.empty()) {
        if (base.size() <= 8) {
            newBase = base;
        } else if (!shortenName(base, newBase)) {
            Debug::out(LOG_ERROR, "FilenameShortener::longToShortFileName failed to shortenName %s", base.c_str());
            unplaced.insert(longName);
            return false;
        }
        if (ext.size() <= 3) {
            newExt = ext;
        } else if (!shortenExtension(newBase, ext, newExt)) {
            Debug::out(LOG_ERROR, "FilenameShortener::longToShortFileName failed to shortenExtension %s.%s",
                       newBase.c_str(), ext.c_str());
            unplaced.insert(longName);
            return false;
        }
    } else if (base.size() <= 8) {
        newBase = base;
    } else if (!shortenNameUsingExt(base, newBase, newExt)) {
        Debug::out(LOG_ERROR, "FilenameShortener::longToShortFileName failed to shortenName %s", base.c_str());
        unplaced.insert(longName);
        return false;
    }

    shortName = mergeFilenameAndExtension(newBase, newExt);
    longToShort.emplace(longName, shortName);
    shortToLong.emplace(shortName, longName);
    Debug::out(LOG_DEBUG, "FilenameShortener mapped %s <=> %s", longName.c_str(), shortName.c_str());
    return true;
}

bool FilenameShortener::shortToLongFileName(const std::string& shortName, std::string& longName) const
{
    if (shortName.empty()) {
        return false;
    }
    std::string key = shortName;
    for (char& ch : key) {
        if (ch >= 'a' && ch <= 'z') {
            ch = (char)(ch - 'a' + 'A');
        }
    }
    auto found = shortToLong.find(key);
    if (found == shortToLong.end()) {
        return false;
    }
    longName = found->second;
    return true;
}

bool FilenameShortener::shortenName(const std::string& base, std::string& out)
{
    // One range of numbers per suffix length: ~1-~9 keep 6 characters of the
    // base, ~10-~99 keep 5, and so on down to PR~31999.
    int first = 1;
    for (size_t digits = 1; first <= kMaxTildeName; digits++, first *= 10) {
        int last = std::min(first * 10 - 1, kMaxTildeName);
        // LONGFILENAME gives LONGFI~1 to LONGFI~9, then LONGF~10. The caller passes a base of more
        // than 8 characters, so each stem has its full length and two ranges never share a
        // counter.
        std::string stem = base.substr(0, 7 - digits);
        int& next = nextNamePart[stem];
        if (next < first) {
            next = first;
        }
        if (next <= last) {
            out = stem + "~" + std::to_string(next);
            next++;
            return true;
        }
    }
    return false;
}

int FilenameShortener::firstFreeExtension(const std::string& base, const std::string& ext3, int& n, int last) const
{
    // n is the caller's stored counter: taken candidates are passed for good, while the free one
    // is met again next time and passed then, being recorded.
    for (; n <= last; n++) {
        if (!shortToLong.count(mergeFilenameAndExtension(base, extensionCandidate(ext3, n)))) {
            return n;   // n stays: the name made from it is recorded by the caller
        }
    }
    return 0;
}

bool FilenameShortener::shortenExtension(const std::string& base, const std::string& ext, std::string& out)
{
    std::string ext3 = ext.substr(0, 3);
    // The plain cut is tried first: INDEX.HTML gets INDEX.HTM, and a following INDEX.HTMX gets
    // INDEX.H~1.
    if (shortToLong.find(mergeFilenameAndExtension(base, ext3)) == shortToLong.end()) {
        out = ext3;
        return true;
    }
    // ~1 to ~9 keep the first character of a three-character extension, the
    // numbers from ~10 on fill all three, whatever the extension was.
    std::string lowKey = base + "." + (ext3.size() == 3 ? ext3.substr(0, 1) : std::string());
    int& low = nextExtension[lowKey];
    low = std::max(low, 1);
    int n = firstFreeExtension(base, ext3, low, 9);
    if (!n) {
        // The base has no dot left after cleaning, so this key cannot coincide with a lowKey,
        // which contains one.
        int& high = nextExtension[base];
        high = std::max(high, 10);
        n = firstFreeExtension(base, ext3, high, kMaxTildeExt);
    }
    if (!n) {
        return false;
    }
    out = extensionCandidate(ext3, n).substr(0, 3);
    return true;
}

bool FilenameShortener::shortenNameUsingExt(const std::string& base, std::string& outName, std::string& outExt)
{
    outName = base.substr(0, 8);
    size_t pos = 8;
    // The rest of the base supplies the extension: LONGFILENAME gives LONGFILE.NAM, and
    // MY_NOTES_2024 gives MY_NOTES.202 because underscores at the cut are skipped. The bound keeps
    // the last character, so the extension is not empty.
    while (pos + 1 < base.size() && base[pos] == '_') {
        pos++;
    }
    return shortenExtension(outName, base.substr(pos), outExt);
}
