/*
 * Declares the controller for the echo page; the two service pointers are borrowed, and showAction
 * does not use them.
 */
#pragma once
#include "web/IWebController.h"

class DateService;
class FloppyService;
struct mg_connection;
struct mg_request_info;

// /app/config/show: echoes the request line.
class ConfigController : public IWebController {
public:
    ConfigController(DateService* date, FloppyService* floppy) : date(date), floppy(floppy) {}
    bool showAction(mg_connection* conn, const mg_request_info* info);

private:
    DateService* date;
    FloppyService* floppy;
};
