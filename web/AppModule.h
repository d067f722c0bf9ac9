/*
 * Declares the module that puts the application pages on a web server; it owns the router and
 * borrows the services, which must outlive it.
 */
#pragma once
#include "web/IWebModule.h"

class ControllerRouter;
class DateService;
class FloppyService;
class ScreencastService;

// The application pages under /app/.
class AppModule : public IWebModule {
public:
    static const char* const kPattern;

    AppModule(DateService* date, FloppyService* floppy, ScreencastService* screencast);
    ~AppModule() override;
    AppModule(const AppModule&) = delete;
    AppModule& operator=(const AppModule&) = delete;

    void install(CivetServer* server) override;
    void uninstall(CivetServer* server) override;

private:
    DateService* date;
    FloppyService* floppy;
    ScreencastService* screencast;
    // Created by install and deleted with the module.
    ControllerRouter* router = nullptr;
};
