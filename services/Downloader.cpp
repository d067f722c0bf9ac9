/*
 * Works through a queue of HTTP jobs in one worker loop: file downloads, GET requests for the ST,
 * config uploads and version reports. add copies a request into the queue and wakes run, which
 * moves the front one into currentDownload, releases the lock and picks the job by type. Callers
 * follow a job through count, status, statusJson or its mirror byte. initBackground must come
 * before the worker and cleanupBeforeQuit after it has ended, because they set up and tear down
 * libcurl for the whole process.
 */
#include "services/Downloader.h"

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <deque>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/Flavour.h"
#include "core/Utils.h"
#include "core/Version.h"

namespace {

// Guards the queue, currentDownload and the stop flag; the innermost lock,
// never held during a transfer.
std::mutex downloadMutex;
std::condition_variable downloadCond;
std::deque<DownloadRequest> downloadQueue;
// Keeps the last request after it has ended, so readers also look at its state or progress.
DownloadRequest currentDownload;
bool downloadStopFlag = false;
int lastReportedPercent = -1;

constexpr size_t kMaxConfigUpload = 51200;
// Marks a file still being fetched or checked; the final name appears only by the rename after the
// checksum.
const char* kTempSuffix = "_dwnldng";

// Returns what follows the last slash: a/disk.zip gives disk.zip, and a URL ending in a slash
// gives an empty name, which downloadToFile refuses. Any query part stays in the name.
std::string nameFromUrl(const std::string& url)
{
    size_t slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

// Types are bits, so one mask can ask for several kinds at once.
bool matches(const DownloadRequest& r, int typeMask)
{
    return (r.downloadType & (uint32_t)typeMask) != 0;
}

bool isFinished(const DownloadRequest& r)
{
    return r.downloadStatus == DOWNLOAD_STATE_DONE || r.downloadStatus == DOWNLOAD_STATE_FAILED;
}

// The library's own sockets are not close-on-exec; ours are.
curl_socket_t openSocketCloseOnExec(void*, curlsocktype, struct curl_sockaddr* address)
{
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// URLs come from the ST and from downloaded lists: only HTTP(S), no file:// or other schemes.
void restrictProtocols(CURL* curl)
{
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocketCloseOnExec);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS, (long)(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
}

// Called by libcurl on the worker during the transfer, when downloadMutex is free, so it may take
// the lock. 512 of 2048 bytes give 25; an unknown total comes as 0 and gives 0. A non-zero return
// makes libcurl abort, and downloadToFile then deletes the partial file.
int progressCallback(void* clientData, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t, curl_off_t)
{
    int percent = dlTotal > 0 ? (int)((double)dlNow * 100.0 / (double)dlTotal) : 0;
    if (percent != lastReportedPercent) {
        lastReportedPercent = percent;
        if (clientData) {
            std::lock_guard<std::mutex> lock(downloadMutex);
            static_cast<DownloadRequest*>(clientData)->progress = percent;
        }
    }
    return quitRequested ? 1 : 0;
}

// The ST's requests go to whatever host a program names: a peer that never answers
// must neither hold the queue nor the stop.
const long kStRequestConnectSeconds = 10;
const long kStRequestLowSpeedSeconds = 10;

int abortAtQuit(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return quitRequested ? 1 : 0;
}

size_t discardBody(char*, size_t size, size_t count, void*)
{
    // Anything less than the full size would make libcurl treat the transfer as failed.
    return size * count;
}

// rename cannot cross file systems and fails with EXDEV; only then is the file copied. The source
// is deleted after a successful copy, so a failed one keeps it.
bool moveFile(const std::string& from, const std::string& to)
{
    if (rename(from.c_str(), to.c_str()) == 0) {
        return true;
    }
    if (errno != EXDEV || !Utils::copyFile(from, to)) {
        return false;
    }
    unlink(from.c_str());
    return true;
}

}  // namespace

void* downloadThreadCode(void*)
{
    Debug::out(LOG_DEBUG, "Download thread starting...");
    Downloader::run();
    Debug::out(LOG_DEBUG, "Download thread finished.");
    return nullptr;
}

void Downloader::initBackground()
{
    curl_global_init(CURL_GLOBAL_ALL);
    {
        std::lock_guard<std::mutex> lock(downloadMutex);
        // 100 means nothing is running: status leaves out a current download with that progress.
        currentDownload.progress = 100;
    }
    // From here on DownloadQueue passes its calls to this class; cleanupBeforeQuit takes the
    // handlers away before libcurl goes.
    DownloadQueue::setHandlers([](DownloadRequest& r) { Downloader::add(r); },
                               [](int mask) { return Downloader::count(mask); },
                               [] { return Downloader::progressOfCurrentDownload(); });
}

void Downloader::cleanupBeforeQuit()
{
    DownloadQueue::setHandlers(nullptr, nullptr, nullptr);
    curl_global_cleanup();
}

// Brings the state back to that after initBackground; clearing the stop flag lets run be started
// again.
void Downloader::resetState()
{
    std::lock_guard<std::mutex> lock(downloadMutex);
    downloadQueue.clear();
    currentDownload = DownloadRequest();
    currentDownload.progress = 100;
    downloadStopFlag = false;
    lastReportedPercent = -1;
}

//---------------------------------------------------------------------------
// Queue

void Downloader::updateStatus(DownloadRequest& request, int state)
{
    request.downloadStatus = (uint8_t)state;
    // The mirror is a byte that the requester can poll without downloadMutex; it may be null.
    // Callers hold the lock here.
    if (request.statusMirror) {
        request.statusMirror->store((uint8_t)state);
    }
}

void Downloader::add(DownloadRequest& request)
{
    std::lock_guard<std::mutex> lock(downloadMutex);
    // Progress and state are set before the copy goes into the queue, so the caller's object and
    // the queued one agree.
    request.progress = 0;
    updateStatus(request, DOWNLOAD_STATE_QUEUED);
    downloadQueue.push_back(request);
    downloadCond.notify_all();
}

void Downloader::stopBackground()
{
    std::lock_guard<std::mutex> lock(downloadMutex);
    // The flag wakes a waiting run but does not break off a transfer; that follows quitRequested
    // through the libcurl callbacks.
    downloadStopFlag = true;
    downloadCond.notify_all();
}

int Downloader::progressOfCurrentDownload()
{
    std::lock_guard<std::mutex> lock(downloadMutex);
    return currentDownload.progress;
}

int Downloader::count(int typeMask)
{
    std::lock_guard<std::mutex> lock(downloadMutex);
    int n = 0;
    for (const DownloadRequest& r : downloadQueue) {
        if (matches(r, typeMask)) {
            n++;
        }
    }
    // A request taken by the worker is no longer in the queue, so it is added here until it is
    // done or failed.
    if (matches(currentDownload, typeMask) && !isFinished(currentDownload)) {
        n++;
    }
    return n;
}

void Downloader::statusJson(std::ostream& out, int typeMask)
{
    std::lock_guard<std::mutex> lock(downloadMutex);
    out.clear();
    bool first = true;
    // Writes objects with commas between them and no brackets around them, which are left to the
    // caller. Without a match nothing is written.
    auto write = [&](const DownloadRequest& r) {
        if (!first) {
            out << ",";
        }
        first = false;
        out << "{ \"fileName\": \"" << Utils::jsonEscape(nameFromUrl(r.srcUrl)) << "\", \"progress\": " << r.progress << "}";
    };
    if (matches(currentDownload, typeMask) && !isFinished(currentDownload)) {
        write(currentDownload);
    }
    for (const DownloadRequest& r : downloadQueue) {
        if (matches(r, typeMask)) {
            write(r);
        }
    }
}

void Downloader::status(std::string& out, int typeMask)
{
    std::lock_guard<std::mutex> lock(downloadMutex);
    out.clear();
    Debug::out(LOG_DEBUG, "Downloader::status() -- there are %d items in download queue", (int)downloadQueue.size());
    int i = 0;
    for (const DownloadRequest& r : downloadQueue) {
        if (matches(r, typeMask)) {
            Debug::out(LOG_DEBUG, "Downloader::status() -- format status for item %d", i);
            std::string line;
            formatStatus(r, line);
            out += line + "\n";
        } else {
            Debug::out(LOG_DEBUG, "Downloader::status() -- skiping item %d", i);
        }
        i++;
    }
    if (currentDownload.progress < 100) {
        Debug::out(LOG_DEBUG, "Downloader::status() -- currently downloading something");
        if (matches(currentDownload, typeMask)) {
            Debug::out(LOG_DEBUG, "Downloader::status() -- format status for currently downloaded item");
            std::string line;
            formatStatus(currentDownload, line);
            out += line + "\n";
        }
    }
}

void Downloader::formatStatus(const DownloadRequest& request, std::string& line)
{
    std::string name = nameFromUrl(request.srcUrl);
    // Names become exactly 20 wide so the percentages line up: 25 characters are cut to 17 plus
    // three dots, shorter ones are padded.
    if (name.size() > 20) {
        name = name.substr(0, 17) + "...";
    } else {
        name.resize(20, ' ');
    }
    char progress[32];
    snprintf(progress, sizeof(progress), " % 3d %%", request.progress);
    line = name + progress;
    Debug::out(LOG_DEBUG, "Downloader::formatStatus() -- created status line: %s", line.c_str());
}

void Downloader::setState(int state)
{
    // Takes downloadMutex itself, so it must not be called with the lock held.
    std::lock_guard<std::mutex> lock(downloadMutex);
    updateStatus(currentDownload, state);
}

void Downloader::setProgress(int progress)
{
    std::lock_guard<std::mutex> lock(downloadMutex);
    currentDownload.progress = progress;
}

//---------------------------------------------------------------------------
// Worker

void Downloader::run()
{
    while (true) {
        std::string srcUrl, dstDir;
        uint32_t type = 0;
        {
            std::unique_lock<std::mutex> lock(downloadMutex);
            // The condition is tested under the lock before sleeping, so a request added or a stop
            // set earlier is not missed, and a false wake-up just waits on.
            downloadCond.wait(lock, [] { return !downloadQueue.empty() || downloadStopFlag; });
            if (downloadStopFlag) {
                return;   // queued requests are dropped
            }
            currentDownload = downloadQueue.front();
            downloadQueue.pop_front();
            // The fields are also copied to locals, so the work below runs without the lock while
            // others read currentDownload.
            srcUrl = currentDownload.srcUrl;
            dstDir = currentDownload.dstDir;
            type = currentDownload.downloadType;
        }
        Debug::out(LOG_DEBUG, "Downloader: downloading %s", srcUrl.c_str());

        if (type == DOWNLOAD_TYPE_ST_HTTP) {
            plainGet(srcUrl);
            continue;
        }

        struct stat st;
        // A source that exists as a local path is not a URL. For a config upload that is the
        // normal case: srcUrl names the file and dstDir the address to post to.
        if (stat(srcUrl.c_str(), &st) == 0) {
            if (type == DOWNLOAD_TYPE_SEND_CONFIG) {
                DownloadRequest copy;
                {
                    std::lock_guard<std::mutex> lock(downloadMutex);
                    copy = currentDownload;
                }
                sendConfig(copy);
            } else if (type != DOWNLOAD_TYPE_REPORT_VERSION) {
                // Nothing to fetch; a poller of the mirror byte still sees an end.
                Debug::out(LOG_ERROR, "Downloader - %s is a local path, not downloading it", srcUrl.c_str());
                setState(DOWNLOAD_STATE_FAILED);
            }
            continue;
        }

        // One handle per request; run owns it and cleans it up after the job, the methods only
        // borrow it.
        CURL* curl = curl_easy_init();
        if (!curl) {
            Debug::out(LOG_ERROR, "CURL init failed, the file %s was not downloaded...", srcUrl.c_str());
            if (type != DOWNLOAD_TYPE_REPORT_VERSION) {
                setState(DOWNLOAD_STATE_FAILED);
            }
            continue;
        }
        if (type == DOWNLOAD_TYPE_REPORT_VERSION) {
            reportVersion(curl, srcUrl);
        } else {
            downloadToFile(curl);
        }
        curl_easy_cleanup(curl);
    }
}

// Fetches into a temporary name, checks the sum, then renames. The state goes from DOWNLOADING
// over VERIFYING to DONE, or to FAILED at the step that went wrong.
void Downloader::downloadToFile(void* handle)
{
    CURL* curl = static_cast<CURL*>(handle);
    std::string srcUrl, dstDir;
    uint32_t type = 0;
    uint16_t checksum = 0;
    {
        std::lock_guard<std::mutex> lock(downloadMutex);
        srcUrl = currentDownload.srcUrl;
        dstDir = currentDownload.dstDir;
        type = currentDownload.downloadType;
        checksum = currentDownload.checksum;
    }
    std::string name = nameFromUrl(srcUrl);
    std::string finalPath = dstDir;
    Utils::mergeHostPaths(finalPath, name);
    std::string tempPath = finalPath + kTempSuffix;
    setState(DOWNLOAD_STATE_DOWNLOADING);

    // A URL that names no file (ends in '/', or "." / "..") has nowhere to go.
    if (name.empty() || name == "." || name == "..") {
        Debug::out(LOG_ERROR, "Downloader - no file name in %s, not downloading", srcUrl.c_str());
        setState(DOWNLOAD_STATE_FAILED);
        return;
    }

    FILE* f = fopen(tempPath.c_str(), "wbe");
    if (!f) {
        Debug::out(LOG_ERROR, "Downloader - failed to create local file: %s", name.c_str());
        setState(DOWNLOAD_STATE_FAILED);
        return;
    }
    Debug::out(LOG_DEBUG, "Downloader - download remote file: %s to local file: %s", srcUrl.c_str(), name.c_str());

    restrictProtocols(curl);
    curl_easy_setopt(curl, CURLOPT_URL, srcUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, fwrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, f);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, fread);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progressCallback);
    // The pointer stays valid because currentDownload is a global object, which run overwrites
    // only between jobs.
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &currentDownload);
    // An HTTP status of 400 or more becomes an error, so an error page is not saved as the file.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    CURLcode res = curl_easy_perform(curl);
    // fclose writes out what is still buffered, so a full disk may show only here.
    bool closed = fclose(f) == 0;

    // A failure is reported once the incomplete file is gone: whoever sees the state
    // sees the folder as it stays.
    if (res != CURLE_OK || !closed) {
        Debug::out(LOG_ERROR, "Downloader - download of %s didn't finish with success, deleting incomplete file.",
                   srcUrl.c_str());
        if (unlink(tempPath.c_str()) != 0) {
            Debug::out(LOG_ERROR, "Downloader - failed to delete file %s", tempPath.c_str());
        }
        setState(DOWNLOAD_STATE_FAILED);
        return;
    }

    setState(DOWNLOAD_STATE_VERIFYING);
    if (verifyChecksum(tempPath.c_str(), checksum)) {
        std::string ext = Utils::getExtension(finalPath.c_str()) ? Utils::getExtension(finalPath.c_str()) : "";
        bool isZip = strcasecmp(ext.c_str(), "zip") == 0;
        Debug::out(LOG_ERROR, "Downloader - finalFile: %s, isZIPfile: %d", finalPath.c_str(), (int)isZip);
        // Both names are in the same folder, so this replaces an older file in one step.
        if (rename(tempPath.c_str(), finalPath.c_str()) != 0) {
            setState(DOWNLOAD_STATE_FAILED);
            Debug::out(LOG_ERROR, "Downloader - failed to rename %s to %s after download", tempPath.c_str(),
                       finalPath.c_str());
        } else {
            bool isFloppy = type == DOWNLOAD_TYPE_FLOPPY_IMAGE;
            Debug::out(LOG_DEBUG, "Downloader - file %s was downloaded with success, is FLOPPYIMG: %d, is ZIP file: %d.",
                       srcUrl.c_str(), (int)isFloppy, (int)isZip);
            // Unpacked before DONE is set, so a poller that sees DONE does not catch the ZIP
            // halfway.
            if (isFloppy && isZip) {
                handleZIPedFloppyImage(finalPath);
            }
            setState(DOWNLOAD_STATE_DONE);
        }
    } else {
        if (unlink(tempPath.c_str()) == 0) {
            Debug::out(LOG_ERROR, "Downloader - file %s was downloaded, but verifyChecksum() failed, so file %s was deleted.",
                       tempPath.c_str(), tempPath.c_str());
        } else {
            Debug::out(LOG_DEBUG,
                       "Downloader - file %s was downloaded, but verifyChecksum() failed, and then failed to delete that file.",
                       tempPath.c_str());
        }
        setState(DOWNLOAD_STATE_FAILED);
    }
    setProgress(100);
}

void Downloader::plainGet(const std::string& url)
{
    CURL* curl = curl_easy_init();
    if (!curl) {
        Debug::out(LOG_ERROR, "CURL init failed, the request %s was not sent", url.c_str());
        return;
    }
    restrictProtocols(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // These options read a long from the argument list, so the constants need that type.
    // Connecting may take 10 seconds, and a transfer below 1 byte a second for 10 seconds is
    // ended.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kStRequestConnectSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStRequestLowSpeedSeconds);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortAtQuit);
    CURLcode res = curl_easy_perform(curl);
    if (res != CURLE_OK) {
        Debug::out(LOG_ERROR, "CURL curl_easy_perform failed: %s", curl_easy_strerror(res));
    } else {
        Debug::out(LOG_DEBUG, "Downloader - request %s was sent", url.c_str());
    }
    curl_easy_cleanup(curl);
}

void Downloader::sendConfig(const DownloadRequest& request)
{
    CURL* curl = curl_easy_init();
    if (!curl) {
        Debug::out(LOG_ERROR, "CURL init failed, config was not sent to Tavrik!");
        return;
    }
    FILE* f = fopen(request.srcUrl.c_str(), "rte");
    if (!f) {
        Debug::out(LOG_ERROR, "Could not open localConfigFile!");
        curl_easy_cleanup(curl);
        return;
    }
    struct stat st;
    // The size only serves to refuse an empty file; the read below has its own limit of
    // kMaxConfigUpload bytes.
    if (fstat(fileno(f), &st) != 0 || st.st_size <= 0) {
        Debug::out(LOG_ERROR, "Could not see the size of localConfigFile!");
        fclose(f);
        curl_easy_cleanup(curl);
        return;
    }
    std::vector<char> text(kMaxConfigUpload);
    size_t got = fread(text.data(), 1, text.size(), f);
    fclose(f);

    // The length is passed because the buffer has no terminator. Letters and digits stay, while a
    // byte such as & becomes %26, so it cannot break up the form fields.
    char* escaped = curl_easy_escape(curl, text.data(), (int)got);
    if (!escaped) {
        Debug::out(LOG_ERROR, "Could not escape config file!");
        curl_easy_cleanup(curl);
        return;
    }
    std::string body = std::string("action=sendconfig&config=") + escaped;
    curl_free(escaped);

    restrictProtocols(curl);
    curl_easy_setopt(curl, CURLOPT_URL, request.dstDir.c_str());
    // libcurl keeps only the pointer, so body must live until the transfer has ended. Setting it
    // also makes the request a POST.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    CURLcode res = curl_easy_perform(curl);
    if (res != CURLE_OK) {
        Debug::out(LOG_ERROR, "CURL curl_easy_perform failed: %s", curl_easy_strerror(res));
    } else {
        Debug::out(LOG_DEBUG, "Config was sent to Tavrik.");
    }
    curl_easy_cleanup(curl);
}

void Downloader::reportVersion(void* handle, const std::string& url)
{
    CURL* curl = static_cast<CURL*>(handle);
    char appVersion[16];
    Version::getAppVersion(appVersion);
    // Length 0 lets libcurl measure the string. A failed escape gives null, which is sent as an
    // empty value and may be passed to curl_free.
    char* revision = curl_easy_escape(curl, rpiInfo.revision, 0);
    char* serial = curl_easy_escape(curl, rpiInfo.serial, 0);
    std::string body = std::string("mainapp=") + appVersion + "&distro=" + flavour::distroName +
                       "&rpirevision=" + (revision ? revision : "") + "&rpiserial=" + (serial ? serial : "");
    curl_free(revision);
    curl_free(serial);

    restrictProtocols(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    // The reply is not used, but it must be accepted for the transfer to succeed.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
    CURLcode res = curl_easy_perform(curl);
    if (res != CURLE_OK) {
        Debug::out(LOG_ERROR, "CURL curl_easy_perform() failed: %s", curl_easy_strerror(res));
    }
}

//---------------------------------------------------------------------------
// Checksum and ZIP images

bool Downloader::verifyChecksum(const char* path, uint16_t checksum)
{
    if (checksum == 0) {
        Debug::out(LOG_DEBUG,
                   "Downloader::verifyChecksum - file %s -- supplied 0 as checksum, so not doing checksum and returning "
                   "that checksum is OK",
                   path);
        return true;
    }
    FILE* f = fopen(path, "rbe");
    if (!f) {
        Debug::out(LOG_ERROR, "Downloader::verifyChecksum - file %s -- failed to open file, checksum failed", path);
        return false;
    }
    // Adds up big-endian 16-bit words and keeps the low 16 bits. Bytes 12 34 01 in hex give 0x1234
    // + 0x0100 = 0x1334: an odd last byte counts as a high byte.
    uint16_t sum = 0;
    uint8_t buf[4096];
    // Kept outside the read loop, so a word split between two reads is still put together.
    bool high = true;   // next byte is the high byte of a word
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        for (size_t i = 0; i < n; i++) {
            sum = (uint16_t)(sum + (high ? (buf[i] << 8) : buf[i]));
            high = !high;
        }
    }
    fclose(f);
    bool good = sum == checksum;
    Debug::out(LOG_DEBUG, "Downloader::verifyChecksum - file %s -- checksum is good: %d", path, (int)good);
    return good;
}

void Downloader::handleZIPedFloppyImage(const std::string& finalPath)
{
    // The unpack folder is shared with the image loader: hold its lock until the image is moved out.
    std::lock_guard<std::mutex> lock(Utils::floppyUnzipMutex());
    std::string image;
    // Up to the unlink below, a return leaves the downloaded ZIP in place.
    if (!Utils::unZIPfloppyImageAndReturnFirstImage(finalPath.c_str(), image)) {
        Debug::out(LOG_DEBUG, "Downloader::handleZIPedFloppyImage - no valid image found in ZIP, not doing anything else");
        return;
    }
    size_t imageDot = image.rfind('.');
    size_t imageSlash = image.rfind('/');
    // A dot before the last slash belongs to a folder name: a.d/disk has no extension.
    if (imageDot == std::string::npos || (imageSlash != std::string::npos && imageDot < imageSlash)) {
        Debug::out(LOG_DEBUG,
                   "Downloader::handleZIPedFloppyImage - failed to get extension of first image, not doing anything else");
        return;
    }
    std::string ext = image.substr(imageDot + 1);
    for (char& c : ext) {
        c = (char)tolower((unsigned char)c);
    }
    // The image takes the ZIP's name with its own extension in lower case: games.zip holding
    // DISK.ST ends up as games.st.
    std::string newPath = finalPath.substr(0, finalPath.rfind('.') + 1) + ext;

    unlink(finalPath.c_str());
    std::string text = "moving " + image + " to " + newPath;
    Debug::out(LOG_DEBUG, "Downloader::handleZIPedFloppyImage - %s", text.c_str());
    if (!moveFile(image, newPath)) {
        Debug::out(LOG_ERROR, "Downloader::handleZIPedFloppyImage - failed to move %s to %s", image.c_str(),
                   newPath.c_str());
    }
}
