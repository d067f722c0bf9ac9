/*
 * Connects the page router to the web server: the first install creates the router, and later ones
 * register the same object again.
 */
#include "web/AppModule.h"

#include <CivetServer.h>

#include "core/Debug.h"
#include "web/ControllerRouter.h"

const char* const AppModule::kPattern = "/app/*";

AppModule::AppModule(DateService* date, FloppyService* floppy, ScreencastService* screencast)
    : date(date), floppy(floppy), screencast(screencast)
{
}

AppModule::~AppModule()
{
    delete router;
}

void AppModule::install(CivetServer* server)
{
    Debug::out(LOG_DEBUG, "Webserver installing module AppModule.");
    if (!router) {
        router = new ControllerRouter(date, floppy, screencast);
    }
    server->addHandler(kPattern, router);
}

void AppModule::uninstall(CivetServer* server)
{
    // Before the first install there is no handler to remove.
    if (router) {
        server->removeHandler(kPattern);
    }
}
