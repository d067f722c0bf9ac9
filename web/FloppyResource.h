#pragma once
#include <mutex>

#include "web/IApiResource.h"

class FloppyService;

// /api/v1/floppy[/slot]: slot names, uploads into a slot, the active slot.
class FloppyResource : public IApiResource {
public:
    explicit FloppyResource(FloppyService* floppy) : floppy(floppy) {}
    bool dispatch(mg_connection* conn, const mg_request_info* info, const std::string& rest) override;

private:
    void onGet(mg_connection* conn);
    void onPost(mg_connection* conn, const mg_request_info* info, int slot);
    void onPut(mg_connection* conn, int value);

    FloppyService* floppy;
    std::mutex uploadMutex;   // one upload at a time: each sets lastUploadedFile
};
