#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

// What the download thread is asked to fetch. The thread lives in services/
// (Downloader); the core, drives and floppy code reach its queue through
// DownloadQueue below, whose hooks Downloader installs.

enum DownloadType : uint32_t {
    DOWNLOAD_TYPE_IMAGE_LIST = 4,
    DOWNLOAD_TYPE_FLOPPY_IMAGE = 8,
    DOWNLOAD_TYPE_TIME = 16,
    DOWNLOAD_TYPE_SEND_CONFIG = 32,
    DOWNLOAD_TYPE_REPORT_VERSION = 64,
    DOWNLOAD_TYPE_ST_HTTP = 128,
};

enum DownloadState : uint8_t {
    DOWNLOAD_STATE_QUEUED = 0,
    DOWNLOAD_STATE_DOWNLOADING = 1,
    DOWNLOAD_STATE_VERIFYING = 2,
    DOWNLOAD_STATE_DONE = 3,
    DOWNLOAD_STATE_FAILED = 4,
};

// The maker's web service (image list, time page, config upload); requesters
// add the paths.
constexpr const char* kMakerServiceUrl = "http://downloads.quorvane.example";

struct DownloadRequest {
    std::string srcUrl;   // URL to fetch; the local file for DOWNLOAD_TYPE_SEND_CONFIG
    std::string dstDir;   // receiving directory; the URL for DOWNLOAD_TYPE_SEND_CONFIG
    uint32_t downloadType = 0;
    uint16_t checksum = 0;   // 0: not checked
    uint8_t downloadStatus = DOWNLOAD_STATE_QUEUED;
    // The requester's byte that follows every state change; must outlive the request.
    std::atomic<uint8_t>* statusMirror = nullptr;
    int progress = 0;   // percent
};

class DownloadQueue {
public:
    using AddHandler = std::function<void(DownloadRequest&)>;
    using CountHandler = std::function<int(int)>;
    using ProgressHandler = std::function<int()>;

    // Installed by the download thread's module; null handlers disconnect it.
    static void setHandlers(AddHandler add, CountHandler count, ProgressHandler progress);

    // Without a download thread the request is dropped and its state (and
    // mirror) set to DOWNLOAD_STATE_FAILED, so a poller sees an end.
    static void add(DownloadRequest& request);
    static int count(int typeMask);           // 0 without a download thread
    static int progressOfCurrentDownload();   // 100 without a download thread
};
