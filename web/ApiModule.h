/*
 * Declares the module that puts the REST API on a web server; it owns its router and borrows the
 * three services, which must outlive it.
 */
#pragma once
#include "web/IWebModule.h"

class ApiV1Router;
class VirtualKeyboardService;
class VirtualMouseService;
class FloppyService;

// The REST API under /api/v1/.
class ApiModule : public IWebModule {
public:
    static const char* const kPattern;

    ApiModule(VirtualKeyboardService* keyboard, VirtualMouseService* mouse, FloppyService* floppy);
    ~ApiModule() override;
    // A copy would delete the same router a second time.
    ApiModule(const ApiModule&) = delete;
    ApiModule& operator=(const ApiModule&) = delete;

    void install(CivetServer* server) override;
    void uninstall(CivetServer* server) override;

private:
    // Null until the first install.
    ApiV1Router* router = nullptr;
    VirtualKeyboardService* keyboard;
    VirtualMouseService* mouse;
    FloppyService* floppy;
};
