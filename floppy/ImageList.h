#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

struct ImageListItem {
    std::string imageName;
    std::string url;
    int checksum = 0;
    std::string games;
    bool marked = false;
};

struct SearchResult {
    std::string content;
    int imageIndex = 0;
};

// The catalogue of downloadable floppy images (/qv/app/imagelist.csv) and the
// results of the last search. Used with shared.mtxFloppy held.
class ImageList {
public:
    static const char* const kListPath;   // absolute, under the path root
    static const char* const kListUrlPath;   // on the maker's web service
    static const char* const kListDir;

    // The 68-byte search result record sent to the ST.
    static constexpr int kRecordSize = 68;
    static constexpr int kRecNotInStore = 0;   // 0 in the store, 1 not
    static constexpr int kRecSlots = 1;        // 3 bytes: 2 in that slot, 1 not; 0 when not in the store
    static constexpr int kRecOne = 4;
    static constexpr int kRecName = 5;
    static constexpr int kRecNameChars = 12;
    static constexpr int kRecNameField = 13;
    static constexpr int kRecContent = 18;
    static constexpr int kRecContentChars = 49;

    ImageList();


    bool exists();
    void downloadFromServer();
    bool isLoaded() const { return loaded; }
    bool loadList();
    void search(const char* text);
    bool getUrlForImageName(const char* name, std::string& url);
    static void getFieldAroundPosition(const std::string& text, std::string& out, int pos);
    void getResultByIndex(int index, uint8_t* out68, int layout);
    void getResultByIndexJson(int index, std::ostream& out);
    bool getImageNameFromResultsIndex(int index, std::string& name);
    int getSearchResultsCount() const { return (int)results.size(); }
    void refreshList();
    void markImage(int resultIndex);
    bool getFirstMarkedImage(std::string& url, int& checksum, std::string& name);

    const std::vector<ImageListItem>& getImages() const { return images; }

private:
    static bool parseLine(char* line, ImageListItem& item);

    std::vector<ImageListItem> images;
    std::vector<SearchResult> results;
    bool loaded = false;
};
