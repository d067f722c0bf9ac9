/*
 * Connects the API router to the web server: install creates the router once and registers it,
 * uninstall takes the registration back but keeps the router for a later install.
 */
#include "web/ApiModule.h"

#include <CivetServer.h>

#include "core/Debug.h"
#include "web/ApiV1Router.h"

const char* const ApiModule::kPattern = "/api/v1/*";

ApiModule::ApiModule(VirtualKeyboardService* keyboard, VirtualMouseService* mouse, FloppyService* floppy)
    : keyboard(keyboard), mouse(mouse), floppy(floppy)
{
}

ApiModule::~ApiModule()
{
    // The server holds this pointer while the module is installed, so uninstall has to come first.
    delete router;
}

void ApiModule::install(CivetServer* server)
{
    Debug::out(LOG_DEBUG, "Webserver installing module ApiV1Module.");
    if (!router) {
        router = new ApiV1Router(keyboard, mouse, floppy);
    }
    server->addHandler(kPattern, router);
}

void ApiModule::uninstall(CivetServer* server)
{
    server->removeHandler(kPattern);
}
