/*
 * Answers the GET requests of the image download API with JSON. dispatch picks a handler by the
 * rest of the URI, the handler returns the body as text, and dispatch sends it with status 200,
 * also when the body reports an error. The image list and the storage are shared objects used
 * under mtxFloppy, while the floppy service is called with that mutex free. A download is handed
 * to DownloadQueue, and later requests for downloading or status ask how it stands.
 */
#include "web/DownloadResource.h"

#include <civetweb.h>
#include <pthread.h>
#include <sstream>

#include "core/Debug.h"
#include "core/DownloadQueue.h"
#include "core/SharedObjects.h"
#include "floppy/FloppyService.h"
#include "floppy/ImageList.h"
#include "floppy/ImageStorage.h"
#include "services/Downloader.h"
#include "web/ApiHelpers.h"

using namespace ApiHelpers;

namespace {
const char* const kNoQuery = "{\"status\": \"error\", \"reason\": \"no query string\"}\r\n";
const char* const kNoImage = "{\"status\": \"error\", \"reason\": \"no image name\"}\r\n";
const char* const kOkLine = "{\"status\": \"ok\"}\r\n";

// Holds mtxFloppy for the life of a block, so the early returns of the handlers release it as
// well. Copying is deleted because a copy would unlock the mutex a second time.
class FloppyLock {
public:
    FloppyLock() { pthread_mutex_lock(&shared.mtxFloppy); }
    ~FloppyLock() { pthread_mutex_unlock(&shared.mtxFloppy); }
    FloppyLock(const FloppyLock&) = delete;
    FloppyLock& operator=(const FloppyLock&) = delete;
};

}   // namespace

bool DownloadResource::dispatch(mg_connection* conn, const mg_request_info* info, const std::string& rest)
{
    Debug::out(LOG_DEBUG, "DownloadResource::dispatch -- %s", rest.c_str());
    if (!isGet(info) && !isPost(info) && !isPut(info)) {
        sendMethodNotAllowed(conn, info, false);
        return true;
    }
    // POST and PUT pass the method test above but have no handler here: nothing is written and
    // false hands the request back, as for an unknown name below.
    if (!isGet(info)) {
        return false;
    }
    std::string body;
    if (rest == "imagelist") {
        body = onImageList(info);
    } else if (rest == "downloading") {
        body = onDownloading();
    } else if (rest == "download") {
        body = onDownload(info);
    } else if (rest == "insert") {
        body = onInsert(info);
    } else if (rest == "status") {
        body = onStatus();
    } else {
        return false;
    }
    // The header block stays open here; sendResponse adds Content-Length and the blank line that
    // ends it.
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n");
    mg_printf(conn, "Cache: no-cache\r\n");
    sendResponse(conn, body);
    return true;
}

void DownloadResource::sendResponse(mg_connection* conn, const std::string& body)
{
    mg_printf(conn, "Content-Length: %lu\r\n\r\n", (unsigned long)body.size());
    mg_write(conn, body.data(), body.size());
    Debug::out(LOG_DEBUG, "DownloadResouce::sendResponse: %s", body.c_str());
}

// Gives three quoted names with commas but no brackets, such as "a.st","","b.st". Without a floppy
// service the three are empty.
std::string DownloadResource::slotNamesJson()
{
    std::string out;
    for (int i = 0; i < 3; i++) {
        out += "\"" + jsonEscape(floppy ? floppy->getImageName(i) : "") + "\"";
        if (i < 2) {
            out += ",";
        }
    }
    return out;
}

std::string DownloadResource::onImageList(const mg_request_info* info)
{
    std::string search, pageText;
    getQueryVar(info, "search", 127, search);
    getQueryVar(info, "page", 15, pageText);
    long long page = toNumber(pageText);
    if (page < 0) {
        page = 0;   // a negative page would index before the first result
    }
    // Slot names first: the floppy service takes mtxFloppy itself.
    std::string slots = slotNamesJson();

    // Held to the end: search leaves its results in the shared list, and the count and the rows
    // are read from there, so another request's search in between would mix two result sets.
    FloppyLock lock;
    ImageList* list = shared.imageList;
    if (!list || !list->exists()) {
        return "{\"imagelist\": \"not_exists\", \"totalPages\": 0, \"currentPage\": 0}\r\n";
    }
    if (!list->isLoaded() && !list->loadList()) {
        return "{\"imagelist\": \"not_loaded\", \"totalPages\": 0, \"currentPage\": 0}\r\n";
    }
    list->search(search.c_str());
    Debug::out(LOG_DEBUG, "DownloadResouce::onGetImageList: searchString: %s, page: %d", search.c_str(), (int)page);
    long long n = list->getSearchResultsCount();
    // Both bounds are clamped to the number of results. With 40 results page 2 covers 30 to 39;
    // page 9 gives first = end = 40, so no rows, and currentPage is reported as 40 / 15 = 2.
    long long first = std::min(page * kResultsPerPage, n);
    long long end = std::min(page * kResultsPerPage + kResultsPerPage, n);
    long long currentPage = first / kResultsPerPage;
    long long totalPages = n > 0 ? n / kResultsPerPage + 1 : 0;

    std::ostringstream out;
    out << "{\"totalPages\": " << totalPages << ", " << "\"currentPage\": " << currentPage << ", "
        << "\"slots\":[" << slots << "]," << "\"imageList\": [";
    for (long long i = first; i < end; i++) {
        if (i > first) {
            out << ",";
        }
        list->getResultByIndexJson((int)i, out);
    }
    out << "]}\r\n";
    return out.str();
}

std::string DownloadResource::onDownloading()
{
    std::ostringstream out;
    out << "{\"downloading\": [";
    Downloader::statusJson(out, DOWNLOAD_TYPE_FLOPPY_IMAGE);
    out << "]}\r\n";
    return out.str();
}

std::string DownloadResource::onDownload(const mg_request_info* info)
{
    if (queryString(info).empty()) {
        return kNoQuery;
    }
    std::string image;
    if (!getQueryVar(info, "image", 127, image)) {
        return kNoImage;
    }
    FloppyLock lock;
    ImageStorage* storage = shared.imageStorage;
    ImageList* list = shared.imageList;
    if (!storage || !storage->doWeHaveStorate()) {
        return "{\"status\": \"error\", \"reason\": \"no storage available\"}\r\n";
    }
    // An image already stored needs no download, so it is answered as ok before the list is
    // consulted.
    if (storage->doWeHaveImage(image.c_str())) {
        return "{\"status\": \"ok\"}";
    }
    std::string url, storagePath;
    // The list on disk is read first when nothing loaded it yet (after a restart).
    bool haveList = list && (list->isLoaded() || (list->exists() && list->loadList()));
    // The tests run left to right: the list is asked for the URL once it is known to be loaded,
    // and a failure of any of the three steps gives the same answer.
    if (!haveList || !list->getUrlForImageName(image.c_str(), url) || !storage->getStoragePath(storagePath)) {
        return "{\"status\": \"error\", \"reason\": \"couldn't get url\"}\r\n";
    }
    DownloadRequest request;
    request.srcUrl = url;
    request.dstDir = storagePath;
    request.downloadType = DOWNLOAD_TYPE_FLOPPY_IMAGE;
    request.checksum = 0;
    DownloadQueue::add(request);
    // ok means the request was handed to the queue; whether the download succeeds isn't known at
    // this point.
    return kOkLine;
}

std::string DownloadResource::onInsert(const mg_request_info* info)
{
    if (queryString(info).empty()) {
        return kNoQuery;
    }
    std::string image, slotText;
    if (!getQueryVar(info, "image", 127, image)) {
        return kNoImage;
    }
    if (!getQueryVar(info, "slot", 3, slotText)) {
        return "{\"status\": \"error\", \"reason\": \"no slot number\"}\r\n";
    }
    // Digits are checked first, so "-1" and "1a" become -1 and fail the range test, whatever
    // toNumber would make of them.
    bool isNumber = !slotText.empty() && slotText.find_first_not_of("0123456789") == std::string::npos;
    long long slot = isNumber ? toNumber(slotText) : -1;
    if (slot < 0 || slot > 2) {
        return "{\"status\": \"error\", \"reason\": \"slot string to int failed\"}\r\n";
    }
    // The block ends the lock before setImage is called: the floppy service takes mtxFloppy itself
    // and could wait for a lock this thread still holds. path is declared outside so that it
    // outlives the block.
    std::string path;
    {
        FloppyLock lock;
        ImageStorage* storage = shared.imageStorage;
        if (!storage || !storage->doWeHaveImage(image.c_str()) || !storage->getImageLocalPath(image.c_str(), path)) {
            return "{\"status\": \"error\", \"reason\": \"we don't have this image downloaded\"}\r\n";
        }
    }
    if (!floppy || !floppy->setImage((int)slot, path)) {
        Debug::out(LOG_ERROR, "DownloadResource::onInsert - could not put %s into slot %d", path.c_str(), (int)slot);
        return "{\"status\": \"error\", \"reason\": \"could not insert image\"}\r\n";
    }
    return kOkLine;
}

std::string DownloadResource::onStatus()
{
    // The queue is asked before the lock is taken, so mtxFloppy covers just the look at the
    // storage.
    int count = DownloadQueue::count(DOWNLOAD_TYPE_FLOPPY_IMAGE);
    int progress = DownloadQueue::progressOfCurrentDownload();
    bool storage;
    {
        FloppyLock lock;
        storage = shared.imageStorage && shared.imageStorage->doWeHaveStorate();
    }
    std::ostringstream out;
    out << "{\"encoding_ready\": " << "true" << ", \"downloading_count\": " << count
        << ", \"downloading_progress\": " << progress << ", \"do_we_have_storage\": " << (storage ? "true" : "false")
        << "}\r\n";
    return out.str();
}
