#pragma once
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>

#include "drives/FilenameShortener.h"
#include "drives/FindStorage.h"

// One per translated drive: the 8.3 names of every host folder met so far, the
// translation of Atari paths to host paths, and GEMDOS directory searches.
class DirTranslator {
public:
    static constexpr int kMaxPathComponents = 64;
    static constexpr uint32_t kMaxZipDirSize = 5242880;   // larger ZIP files list as plain files

    DirTranslator();
    ~DirTranslator();
    DirTranslator(const DirTranslator&) = delete;
    DirTranslator& operator=(const DirTranslator&) = delete;

    // longPath: atariPath with its 8.3 components replaced by the long host
    // names, relative to hostRoot, '/'-separated, without leading '/'.
    void shortToLongPath(const std::string& hostRoot, const std::string& atariPath, std::string& longPath);
    bool longToShortName(const std::string& hostFolder, const std::string& longName, std::string& shortName);
    FilenameShortener* getShortenerForPath(const std::string& hostFolder);

    bool buildGemdosFindstorageData(FindStorage& result, const std::string& hostSearchPath, uint8_t findAttributes,
                                    bool isRootDir, bool useZipDirs);

    void clear();
    size_t shortenerCount() const { return shorteners.size(); }
    // Folders listed to name their entries: first uses and listings again.
    unsigned folderListings() const { return listings; }

    // The drive's own create, rename or delete of one entry keeps its folder's
    // names current, so the next unknown name does not list the folder again.
    // beforeEntryChange comes before the host is touched, afterEntryChange once
    // the change was made (entryExists: it was created or is the new name).
    struct EntryChange {
        std::string folder;
        std::string name;
        bool folderWasCurrent = false;
    };
    EntryChange beforeEntryChange(const std::string& hostPath);
    void afterEntryChange(const EntryChange& change, bool entryExists);

    // 0 on a match, -1 otherwise; base and extension are matched separately.
    static int compareSearchStringAndFilename(const std::string& pattern, const std::string& name);
    static void toUpperCase(std::string& text);

private:
    FilenameShortener* createShortener(const std::string& hostFolder);
    void addFolderEntries(const std::string& hostFolder, FilenameShortener* shortener);
    // Lists the folder again when entries came or went since it was listed.
    bool refreshIfFolderChanged(const std::string& hostFolder);
    void appendFoundToFindStorage(const std::string& folder, const std::string& pattern, FindStorage& result,
                                  const std::string& name, bool isDir);
    void appendFoundToFindStorage_dirUpDirCurr(const std::string& folder, const std::string& pattern,
                                               FindStorage& result, const std::string& name);

    struct Shortener {
        std::unique_ptr<FilenameShortener> names;
        struct timespec listedAt;   // the folder's modification time when it was last listed
        // False while that time lies too close to the listing: file times are
        // coarse (a clock tick, 2 s on FAT), so an entry added right after the
        // listing may leave the folder's time unchanged.
        bool settled = false;
        // listedAt comes from the drive's own change, not from a listing: an
        // entry others added in the same tick is looked for once the tick is
        // over, not on every unknown name while files are being copied in.
        bool ownChange = false;
    };
    void markListed(Shortener& entry, const std::string& hostFolder);
    static std::string folderKey(const std::string& hostFolder);
    std::unordered_map<std::string, Shortener> shorteners;
    // Scratch tables of the running search (directories, files), made on the
    // first search: sixteen drives need not hold 2 MB each before any search.
    std::unique_ptr<FindStorage> dirsTable;
    std::unique_ptr<FindStorage> filesTable;
    bool folderIsFat = false;   // FAT attributes are asked only where the host can answer
    unsigned listings = 0;
};
