/*
 * Keeps the catalogue of floppy images in memory and answers text searches over it. exists()
 * queues a download when the CSV file is not there yet, loadList() turns its lines into images,
 * and search() fills results with matching text plus an index into images. The getters and
 * markImage() take a position in results, so such a position has meaning until the next search()
 * or refreshList(). Marks are stored on the images themselves and are collected one by one through
 * getFirstMarkedImage().
 */
#include "floppy/ImageList.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/Debug.h"
#include "core/DownloadQueue.h"
#include "core/PathRoot.h"
#include "core/SharedObjects.h"
#include "core/Utils.h"
#include "floppy/ImageSilo.h"
#include "floppy/ImageStorage.h"

const char* const ImageList::kListPath = "/qv/app/imagelist.csv";
const char* const ImageList::kListUrlPath = "/quorvane/update/imagelist.csv";
const char* const ImageList::kListDir = "/qv/app/";

namespace {
// Lines are read in pieces of at most this many characters.
const int kLineChunk = 1022;
}

ImageList::ImageList() {}

// Does not wait for a download: false means the file is still missing and the caller has to ask
// again later.
bool ImageList::exists()
{
    if (Utils::fileExists(PathRoot::apply(kListPath))) {
        return true;
    }
    // Nothing is queued while a list download is already counted, so repeated polling does not
    // pile up requests.
    if (DownloadQueue::count(DOWNLOAD_TYPE_IMAGE_LIST) == 0) {
        downloadFromServer();
    }
    return false;
}

void ImageList::downloadFromServer()
{
    DownloadRequest request;
    request.srcUrl = std::string(kMakerServiceUrl) + kListUrlPath;
    request.dstDir = PathRoot::apply(kListDir);
    request.downloadType = DOWNLOAD_TYPE_IMAGE_LIST;
    request.checksum = 0;
    request.statusMirror = nullptr;
    DownloadQueue::add(request);
}

// One line of the list: URL, checksum as 0x..., then the games text.
bool ImageList::parseLine(char* line, ImageListItem& item)
{
    // Works in place: the line is cut at its first CR or LF, and double quotes before that become
    // single ones.
    for (char* p = line; *p; p++) {
        if (*p == '\r' || *p == '\n') {
            *p = 0;
            break;
        }
        if (*p == '"') {
            *p = '\'';
        }
    }
    // Example: x/A1.ZIP,0x1F,Foo/Bar,Baz gives url x/A1.ZIP, imageName A1.ZIP, checksum 31 and
    // games "foo bar,baz". Just the first two commas split the line; later ones stay in games as
    // field separators.
    char* comma1 = strchr(line, ',');
    if (!comma1 || comma1 == line) {
        return false;
    }
    *comma1 = 0;
    char* checksumText = comma1 + 1;
    char* comma2 = strchr(checksumText, ',');
    if (!comma2) {
        return false;
    }
    *comma2 = 0;
    unsigned int checksum = 0;
    if (checksumText[0] != '0' || checksumText[1] != 'x' || sscanf(checksumText, "0x%x", &checksum) != 1) {
        return false;
    }
    const char* games = comma2 + 1;
    if (*games == 0) {
        return false;
    }
    item.url = line;
    size_t slash = item.url.rfind('/');
    item.imageName = (slash == std::string::npos) ? item.url : item.url.substr(slash + 1);
    // The name becomes a file in the image store.
    if (!ImageStorage::isPlainFileName(item.imageName.c_str())) {
        return false;
    }
    item.checksum = (int)checksum;
    item.games = games;
    // Lower case here matches the lowered needle in search(), which makes the search ignore case.
    for (char& c : item.games) {
        if (c == '\t' || c == '\\' || c == '/') {
            c = ' ';
        } else {
            c = (char)tolower((unsigned char)c);
        }
    }
    item.marked = false;
    return true;
}

// Empties images before opening the file, so a failed open leaves an empty, unloaded list.
// Rejected lines are skipped without failing the load.
bool ImageList::loadList()
{
    images.clear();
    loaded = false;
    std::string path = PathRoot::apply(kListPath);
    FILE* f = fopen(path.c_str(), "rte");
    if (!f) {
        return false;
    }
    char line[kLineChunk + 2];
    bool header = true;
    while (fgets(line, kLineChunk + 1, f)) {
        // The first line holds no image and is dropped without parsing.
        if (header) {
            header = false;
            continue;
        }
        ImageListItem item;
        if (parseLine(line, item)) {
            images.push_back(item);
        }
    }
    fclose(f);
    loaded = true;
    return true;
}

// Leaves results empty when the list cannot be loaded. An image gets one result per occurrence of
// the text, so it can appear several times.
void ImageList::search(const char* text)
{
    std::string needle = text ? text : "";
    for (char& c : needle) {
        c = (char)tolower((unsigned char)c);
    }
    results.clear();
    if (!loaded && !loadList()) {
        return;
    }
    if (images.empty()) {
        return;
    }
    for (size_t i = 0; i < images.size(); i++) {
        const std::string& games = images[i].games;
        // A needle of zero or one character lists every image once, with its whole games text as
        // content.
        if (needle.size() < 2) {
            results.push_back(SearchResult{games, (int)i});
            continue;
        }
        // Stepping by one character also finds overlapping matches: "aa" in "aaa" is found at 0
        // and at 1.
        for (size_t pos = games.find(needle); pos != std::string::npos; pos = games.find(needle, pos + 1)) {
            SearchResult r;
            r.imageIndex = (int)i;
            getFieldAroundPosition(games, r.content, (int)pos);
            results.push_back(r);
        }
    }
}

// Cuts out the comma-separated field that holds pos. In "foo,bar,baz" with pos 5, the left scan
// stops at comma 3 (start 4), the right scan at comma 7 (end 6), and out becomes "bar". A pos
// outside the text is moved to its nearest end.
void ImageList::getFieldAroundPosition(const std::string& text, std::string& out, int pos)
{
    out.clear();
    if (text.empty()) {
        return;
    }
    int last = (int)text.size() - 1;
    if (pos < 0) {
        pos = 0;
    }
    if (pos > last) {
        pos = last;
    }
    int start = 0;
    int end = last;
    for (int i = pos; i >= 1; i--) {
        if (text[i] == ',') {
            start = i + 1;
            break;
        }
    }
    for (int i = pos; i <= last; i++) {
        if (text[i] == ',') {
            end = i - 1;
            break;
        }
    }
    if (start > last) {
        start = last;
    }
    if (end > last) {
        end = last;
    }
    // When pos is itself on a comma, end falls before start and out stays empty.
    if (end >= start) {
        out = text.substr(start, end - start + 1);
    }
}

// Needs a list that is already loaded, and does not load one. The name must match exactly; with
// duplicates the first entry wins.
bool ImageList::getUrlForImageName(const char* name, std::string& url)
{
    url.clear();
    if (!loaded || images.empty() || !name) {
        return false;
    }
    for (const ImageListItem& item : images) {
        if (item.imageName == name) {
            url = item.url;
            return true;
        }
    }
    return false;
}

void ImageList::getResultByIndex(int index, uint8_t* out68, int)
{
    // Clearing first means that a bad index or an unloadable list yields a record of 68 zeros,
    // whereas a real result has 1 at kRecOne.
    memset(out68, 0, kRecordSize);
    if (!loaded && !loadList()) {
        return;
    }
    if (index < 0 || index >= (int)results.size()) {
        return;
    }
    const SearchResult& r = results[index];
    if (r.imageIndex < 0 || r.imageIndex >= (int)images.size()) {
        return;
    }
    const std::string& name = images[r.imageIndex].imageName;
    bool haveIt = shared.imageStorage && shared.imageStorage->doWeHaveImage(name.c_str());
    out68[kRecNotInStore] = haveIt ? 0 : 1;
    if (haveIt) {
        if (ImageSilo* silo = dynamic_cast<ImageSilo*>(shared.imageSilo)) {
            // The slot bytes are filled just for images in the store; otherwise they keep the 0
            // from the memset.
            silo->containsImageInSlots(name, out68 + kRecSlots);
        } else {
            memset(out68 + kRecSlots, 1, 3);
        }
    }
    out68[kRecOne] = 1;
    // The field is 13 blanks with at most 12 name characters over them, so a blank separates the
    // name from the content at offset 18.
    memset(out68 + kRecName, ' ', kRecNameField);
    memcpy(out68 + kRecName, name.data(), std::min(name.size(), (size_t)kRecNameChars));
    // At most 49 bytes from offset 18 end at 66, which leaves byte 67 as the closing zero.
    memcpy(out68 + kRecContent, r.content.data(), std::min(r.content.size(), (size_t)kRecContentChars));
}

// Writes nothing at all for an index out of range, so the caller must cope with a missing object.
void ImageList::getResultByIndexJson(int index, std::ostream& out)
{
    if (index < 0 || index >= (int)results.size()) {
        return;
    }
    const SearchResult& r = results[index];
    if (r.imageIndex < 0 || r.imageIndex >= (int)images.size()) {
        return;
    }
    const std::string& name = images[r.imageIndex].imageName;
    bool haveIt = shared.imageStorage && shared.imageStorage->doWeHaveImage(name.c_str());
    out << "{ \"imageName\": \"" << Utils::jsonEscape(name) << "\","
        << "\"haveIt\": " << (haveIt ? "true" : "false") << ", \"content\": \"" << Utils::jsonEscape(r.content)
        << "\"}";
}

bool ImageList::getImageNameFromResultsIndex(int index, std::string& name)
{
    name.clear();
    if (index < 0 || index >= (int)results.size()) {
        return false;
    }
    int imageIndex = results[index].imageIndex;
    if (imageIndex < 0 || imageIndex >= (int)images.size()) {
        return false;
    }
    name = images[imageIndex].imageName;
    return true;
}

// The file has to go first, because exists() queues a download just when it is missing. results is
// emptied along with images since it holds indexes into it.
void ImageList::refreshList()
{
    std::string path = PathRoot::apply(kListPath);
    remove(path.c_str());
    images.clear();
    results.clear();
    loaded = false;
    exists();
}

void ImageList::markImage(int resultIndex)
{
    if (resultIndex < 0 || resultIndex >= (int)results.size()) {
        return;
    }
    int imageIndex = results[resultIndex].imageIndex;
    if (imageIndex >= 0 && imageIndex < (int)images.size()) {
        // Toggles the mark of the image, not of the result: marking two results of the same image
        // cancels out.
        images[imageIndex].marked = !images[imageIndex].marked;
    }
}

// Clears the mark it returns, so calling it until it gives false walks through the marked images
// in list order.
bool ImageList::getFirstMarkedImage(std::string& url, int& checksum, std::string& name)
{
    for (ImageListItem& item : images) {
        if (item.marked) {
            item.marked = false;
            url = item.url;
            checksum = item.checksum;
            name = item.imageName;
            return true;
        }
    }
    url.clear();
    name.clear();
    checksum = 0;
    return false;
}
