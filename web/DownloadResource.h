#pragma once
#include <string>

#include "web/IApiResource.h"

class FloppyService;

// /api/v1/download/...: search the floppy image list, download images into the
// local store and put stored images into slots.
class DownloadResource : public IApiResource {
public:
    static const int kResultsPerPage = 15;

    explicit DownloadResource(FloppyService* floppy) : floppy(floppy) {}
    bool dispatch(mg_connection* conn, const mg_request_info* info, const std::string& rest) override;
    void sendResponse(mg_connection* conn, const std::string& body);

private:
    std::string onImageList(const mg_request_info* info);
    std::string onDownloading();
    std::string onDownload(const mg_request_info* info);
    std::string onInsert(const mg_request_info* info);
    std::string onStatus();
    std::string slotNamesJson();

    FloppyService* floppy;
};
