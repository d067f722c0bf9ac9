#pragma once
#include "web/IWebController.h"

class DateService;
class FloppyService;
struct mg_connection;
struct mg_request_info;

// /app/debug/...: the debug page and downloads of the log, the configuration
// dump and the ST-side tools.
class DebugController : public IWebController {
public:
    DebugController(DateService* date, FloppyService* floppy) : date(date), floppy(floppy) {}

    bool indexAction(mg_connection* conn, const mg_request_info* info);
    bool getLogAction(mg_connection* conn, const mg_request_info* info);
    bool getConfigAction(mg_connection* conn, const mg_request_info* info);
    bool getConfigPrgAction(mg_connection* conn, const mg_request_info* info);
    bool getConfigMsaAction(mg_connection* conn, const mg_request_info* info);
    bool getConfigTarAction(mg_connection* conn, const mg_request_info* info);
    bool getDriverAction(mg_connection* conn, const mg_request_info* info);

    // Offers the file at absPath (under the path root) as a download.
    static void sendFile(mg_connection* conn, const char* offeredName, const char* contentType, const char* absPath,
                         bool withLength);

private:
    DateService* date;
    FloppyService* floppy;
};
