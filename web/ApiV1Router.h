/*
 * Declares the handler that owns one object per API resource and hands requests to them; the
 * services given to the constructor are passed on and not deleted here.
 */
#pragma once
#include <CivetServer.h>

class VirtualKeyboardService;
class VirtualMouseService;
class FloppyService;
class MouseResource;
class KbdResource;
class FloppyResource;
class ConfigResource;
class DownloadResource;

// Handler of /api/v1/*: picks the resource by the first word after the prefix.
class ApiV1Router : public CivetHandler {
public:
    ApiV1Router(VirtualKeyboardService* keyboard, VirtualMouseService* mouse, FloppyService* floppy);
    ~ApiV1Router() override;
    // The destructor deletes the resources, so a copy would delete them twice.
    ApiV1Router(const ApiV1Router&) = delete;
    ApiV1Router& operator=(const ApiV1Router&) = delete;

    bool handleGet(CivetServer* server, mg_connection* conn) override;
    bool handlePost(CivetServer* server, mg_connection* conn) override;
    bool handlePut(CivetServer* server, mg_connection* conn) override;

private:
    MouseResource* mouse;
    KbdResource* keyboard;
    FloppyResource* floppy;
    ConfigResource* config;
    DownloadResource* download;
};
