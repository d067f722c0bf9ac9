#pragma once
#include <CivetServer.h>
#include <string>

class DateService;
class FloppyService;
class ScreencastService;

// Handler of /app/*: one controller per request, picked by the exact rest of the URI.
class ControllerRouter : public CivetHandler {
public:
    ControllerRouter(DateService* date, FloppyService* floppy, ScreencastService* screencast)
        : date(date), floppy(floppy), screencast(screencast)
    {
    }

    bool handleGet(CivetServer* server, mg_connection* conn) override;
    bool handlePost(CivetServer* server, mg_connection* conn) override;

    static void sendJsonHeaders(mg_connection* conn, const char* status, int length);

private:
    bool route(mg_connection* conn, const mg_request_info* info, const std::string& rest);

    DateService* date;
    FloppyService* floppy;
    ScreencastService* screencast;
};
