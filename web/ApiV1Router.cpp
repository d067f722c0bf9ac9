/*
 * Sends API requests to the resource that serves them. GET, POST and PUT all go through handleGet,
 * which first lets CrossSiteGuard refuse the request, then strips the prefix and compares what is
 * left with the known words. The resource gets the rest of the path and tells the methods apart
 * itself from the request info.
 */
#include "web/ApiV1Router.h"

#include <civetweb.h>
#include <cstring>
#include <string>

#include "core/Debug.h"
#include "web/ConfigResource.h"
#include "web/CrossSiteGuard.h"
#include "web/DownloadResource.h"
#include "web/FloppyResource.h"
#include "web/KbdResource.h"
#include "web/MouseResource.h"

namespace {
const size_t kPrefixLength = 8;   // "/api/v1/"

bool startsWith(const std::string& text, const char* word)
{
    // A text shorter than the word compares as different, so no length check is needed.
    return text.compare(0, strlen(word), word) == 0;
}

// The rest after a word and its slash; empty when nothing follows.
std::string after(const std::string& text, size_t length)
{
    return text.size() > length ? text.substr(length) : "";
}
}   // namespace

ApiV1Router::ApiV1Router(VirtualKeyboardService* keyboardService, VirtualMouseService* mouseService,
                         FloppyService* floppyService)
    : mouse(new MouseResource(mouseService)),
      keyboard(new KbdResource(keyboardService)),
      floppy(new FloppyResource(floppyService)),
      config(new ConfigResource()),
      download(new DownloadResource(floppyService))
{
}

ApiV1Router::~ApiV1Router()
{
    delete mouse;
    delete keyboard;
    delete floppy;
    delete config;
    delete download;
}

bool ApiV1Router::handleGet(CivetServer* server, mg_connection* conn)
{
    (void)server;
    Debug::out(LOG_DEBUG, "Webserver dispatch ApiV1Router");
    // Every route here can change the device, GET ones too (keyboard, mouse, insert).
    if (CrossSiteGuard::refuse(conn)) {
        return true;
    }
    const mg_request_info* info = mg_get_request_info(conn);
    std::string uri = (info && info->local_uri) ? info->local_uri : "";
    std::string rest = after(uri, kPrefixLength);

    // Routing table: the word after /api/v1/ picks the resource.
    if (rest == "mouse") {
        // Mouse and keyboard have no sub-paths, so they must match exactly.
        return mouse->dispatch(conn, info, "");
    }
    if (rest == "keyboard") {
        return keyboard->dispatch(conn, info, "");
    }
    if (startsWith(rest, "floppy")) {
        // 7 is the length of "floppy/" and also of "config/" below; 9 is that of "download/".
        // "/api/v1/config/terminal" leaves "config/terminal" and passes "terminal", while plain
        // "config" passes an empty rest.
        return floppy->dispatch(conn, info, after(rest, 7));
    }
    if (startsWith(rest, "config")) {
        return config->dispatch(conn, info, after(rest, 7));
    }
    if (startsWith(rest, "download")) {
        return download->dispatch(conn, info, after(rest, 9));
    }
    mg_printf(conn, "HTTP/1.1 404 Not Found\r\n");
    return true;
}

bool ApiV1Router::handlePost(CivetServer* server, mg_connection* conn)
{
    return handleGet(server, conn);
}

bool ApiV1Router::handlePut(CivetServer* server, mg_connection* conn)
{
    return handleGet(server, conn);
}
