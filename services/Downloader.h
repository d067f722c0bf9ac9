#pragma once
#include <cstdint>
#include <ostream>
#include <string>

#include "core/DownloadQueue.h"

// The download thread: every outgoing HTTP transfer (image list, floppy
// images, the time page, config upload, version report, the ST's requests)
// runs here, one after the other. The queue is process-wide.
void* downloadThreadCode(void* arg);

class Downloader {
public:
    static void initBackground();   // HTTP library set-up, core hooks connected
    static void cleanupBeforeQuit();

    static void add(DownloadRequest& request);
    static void updateStatus(DownloadRequest& request, int state);
    static void stopBackground();

    static int progressOfCurrentDownload();
    static int count(int typeMask);
    static void statusJson(std::ostream& out, int typeMask);
    static void status(std::string& out, int typeMask);
    static void formatStatus(const DownloadRequest& request, std::string& line);

    static bool verifyChecksum(const char* path, uint16_t checksum);
    static void handleZIPedFloppyImage(const std::string& finalPath);

    // Empties the queue, forgets the current request and clears the stop flag (tests start over).
    static void resetState();

    static void run();

private:
    static void downloadToFile(void* curl);
    static void sendConfig(const DownloadRequest& request);
    static void plainGet(const std::string& url);
    static void reportVersion(void* curl, const std::string& url);
    static void setState(int state);
    static void setProgress(int progress);
};
