/*
 * Turns long file names into 8.3 names and back. A new name is split and cleaned, its base and
 * then its extension are shortened where needed, and the result is stored in two maps. Names given
 * out earlier decide which candidates are still free, so the results depend on the order of calls.
 */
#pragma once
// The naming rules as the drive first applied them, kept beside the tests: every
// name tries its candidates from ~1 on, and a name that cannot be placed is tried
// again each time it is met. The tests check that the shortener's faster
// bookkeeping gives the same names in the same order.
#include <string>
#include <unordered_map>

#include "drives/FilenameShortener.h"

class ReferenceShortener {
public:
    // Returns the same short name for a repeated long name. On false nothing is stored in the two
    // name maps and shortName is left as it was.
    bool longToShortFileName(const std::string& longName, std::string& shortName)
    {
        auto found = longToShort.find(longName);
        if (found != longToShort.end()) {
            shortName = found->second;
            return true;
        }
        std::string base, ext;
        FilenameShortener::splitFilenameFromExt(longName, base, ext);
        FilenameShortener::replaceNonAllowed(base);
        FilenameShortener::replaceNonAllowed(ext);
        // A name with nothing left in both parts still needs a base to hang a suffix on.
        if (base.empty() && ext.empty()) {
            base = "________";
        }
        std::string newBase, newExt;
        if (!ext.empty()) {
            if (base.size() <= 8) {
                // A short base is taken as it is; only bases over 8 characters go through
                // numbering.
                newBase = base;
            } else if (!shortenName(base, newBase)) {
                return false;
            }
            if (ext.size() <= 3) {
                newExt = ext;
            } else if (!shortenExtension(newBase, ext, newExt)) {
                return false;
            }
        } else if (base.size() <= 8) {
            newBase = base;
        } else {
            newBase = base.substr(0, 8);
            size_t pos = 8;
            // Skips underscores after the eighth character but keeps at least one character for
            // the extension. A cleaned base ABCDEFGH__XYZW gives ABCDEFGH and XYZ.
            while (pos + 1 < base.size() && base[pos] == '_') {
                pos++;
            }
            if (!shortenExtension(newBase, base.substr(pos), newExt)) {
                return false;
            }
        }
        shortName = FilenameShortener::mergeFilenameAndExtension(newBase, newExt);
        longToShort.emplace(longName, shortName);
        // emplace does not overwrite, so a short name keeps leading back to the first long name
        // stored for it.
        shortToLong.emplace(shortName, longName);
        return true;
    }

    bool shortToLongFileName(const std::string& shortName, std::string& longName) const
    {
        auto found = shortToLong.find(shortName);
        if (found == shortToLong.end()) {
            return false;
        }
        longName = found->second;
        return true;
    }

private:
    // The suffix grows at the expense of the base: LONGFILENAME gives LONGFI~1, and from the tenth
    // on LONGF~10. A candidate counts as taken even if the same base claimed it before.
    bool shortenName(const std::string& base, std::string& out)
    {
        for (int n = 1; n <= 31999; n++) {
            std::string suffix = "~" + std::to_string(n);
            std::string candidate = base.substr(0, 8 - suffix.size()) + suffix;
            if (shortenedNames.emplace(candidate, base).second) {
                out = candidate;
                return true;
            }
        }
        return false;
    }

    // Tests the complete short name, so the same extension may be used under different bases. For
    // HTML the order is HTM, HT~1 to HT~9, H~10 to H~99, then 100 to 999 without a tilde.
    bool shortenExtension(const std::string& base, const std::string& ext, std::string& out) const
    {
        std::string ext3 = ext.substr(0, 3);
        if (!shortToLong.count(FilenameShortener::mergeFilenameAndExtension(base, ext3))) {
            out = ext3;
            return true;
        }
        for (int n = 1; n <= 999; n++) {
            std::string suffix = (n <= 99 ? "~" : "") + std::to_string(n);
            std::string candidate = ext3;
            // An extension shorter than the suffix is replaced outright: A becomes ~1.
            if (candidate.size() < suffix.size()) {
                candidate = suffix;
            } else {
                candidate.replace(candidate.size() - suffix.size(), suffix.size(), suffix);
            }
            if (!shortToLong.count(FilenameShortener::mergeFilenameAndExtension(base, candidate))) {
                out = candidate.substr(0, 3);
                return true;
            }
        }
        return false;
    }

    std::unordered_map<std::string, std::string> longToShort;
    std::unordered_map<std::string, std::string> shortToLong;
    // Bases given out by shortenName, kept apart from the complete names in shortToLong.
    std::unordered_map<std::string, std::string> shortenedNames;
};
