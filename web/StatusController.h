/*
 * Declares the controller of the status page, which is handed its two services as plain pointers
 * and does not delete them.
 */
#pragma once
#include "web/IWebController.h"

class DateService;
class FloppyService;
struct mg_connection;
struct mg_request_info;

// /app/status/: the device status page.
class StatusController : public IWebController {
public:
    StatusController(DateService* date, FloppyService* floppy) : date(date), floppy(floppy) {}
    bool indexAction(mg_connection* conn, const mg_request_info* info);

private:
    DateService* date;
    FloppyService* floppy;
};
