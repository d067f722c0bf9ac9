/*
 * Serves the application pages by comparing the path after "/app/" with fixed names. GET and POST
 * share handleGet, which asks CrossSiteGuard about POST requests and about the paths that switch
 * something, then passes the rest to route. There a controller answers, or the screenshot flags in
 * events are read or set directly. A path that matches nothing returns false with nothing sent.
 */
#include "web/ControllerRouter.h"

#include <civetweb.h>
#include <pthread.h>

#include "config/ConfigDefs.h"
#include "config/ConfigStream.h"
#include "core/Debug.h"
#include "core/SharedEvents.h"
#include "core/SharedObjects.h"
#include "web/ApiHelpers.h"
#include "web/ConfigController.h"
#include "web/CrossSiteGuard.h"
#include "web/DebugController.h"
#include "web/ScreencastController.h"
#include "web/StatusController.h"

namespace {
const size_t kPrefixLength = 5;   // "/app/"

void sendJson(mg_connection* conn, const std::string& body)
{
    // The headers end with the empty line, so the body has to follow at once and match the
    // announced length.
    ControllerRouter::sendJsonHeaders(conn, "200 OK", (int)body.size());
    mg_write(conn, body.data(), body.size());
}

// Pages only read; these switch what the ST driver does.
bool changesState(const std::string& rest)
{
    // These must equal the strings compared in route. A new route that switches something on GET
    // belongs here too, or it skips the guard.
    static const char* const kSwitches[] = {"screencast/screenshot_vbl_enable", "screencast/screenshot_vbl_disable",
                                            "screencast/do_screenshot"};
    for (const char* s : kSwitches) {
        if (rest == s) {
            return true;
        }
    }
    return false;
}

// The configuration dump, never interleaved with another one.
void writeConfigDump()
{
    // The inner block destroys the stream before the mutex is released, so whatever its destructor
    // does also happens under the lock.
    pthread_mutex_lock(&shared.mtxConfigStreams);
    {
        ConfigStream stream(CFG_STREAM_WEB);
        stream.dumpAllScreens();
    }
    pthread_mutex_unlock(&shared.mtxConfigStreams);
}
}   // namespace

// Ends the header block, so no header can be added afterwards. With length 0 the answer is already
// complete.
void ControllerRouter::sendJsonHeaders(mg_connection* conn, const char* status, int length)
{
    mg_printf(conn, "HTTP/1.1 %s\r\n", status);
    mg_printf(conn, "Cache: no-cache\r\n");
    mg_printf(conn, "Content-Type: application/json\r\n");
    mg_printf(conn, "Content-Length: %d\r\n\r\n", length);
}

bool ControllerRouter::handleGet(CivetServer* server, mg_connection* conn)
{
    (void)server;
    const mg_request_info* info = mg_get_request_info(conn);
    std::string uri = (info && info->local_uri) ? info->local_uri : "";
    // "/app/debug/getlog" gives "debug/getlog"; a path no longer than the prefix gives an empty
    // rest, which matches no route.
    std::string rest = uri.size() > kPrefixLength ? uri.substr(kPrefixLength) : "";
    // The order matters: refuse is called just for a POST or a listed path, and when it returns
    // true the request is finished. A GET of "screencast/do_screenshot" is checked, one of
    // "screencast/getscreen" is not.
    if ((ApiHelpers::isPost(info) || changesState(rest)) && CrossSiteGuard::refuse(conn)) {
        return true;
    }
    return route(conn, info, rest);
}

bool ControllerRouter::handlePost(CivetServer* server, mg_connection* conn)
{
    return handleGet(server, conn);
}

bool ControllerRouter::route(mg_connection* conn, const mg_request_info* info, const std::string& rest)
{
    // Routing table: exact rests only.
    if (rest == "config/show") {
        // Controllers are made for one call and destroyed after it, so they cannot keep anything
        // between requests.
        return ConfigController(date, floppy).showAction(conn, info);
    }
    if (rest == "status/") {
        return StatusController(date, floppy).indexAction(conn, info);
    }
    if (rest == "debug" || rest == "debug/" || rest == "debug/index") {
        return DebugController(date, floppy).indexAction(conn, info);
    }
    if (rest == "debug/getlog") {
        return DebugController(date, floppy).getLogAction(conn, info);
    }
    if (rest == "debug/getconfig") {
        // The dump is made first so that getConfigAction runs after it. The mutex is already free
        // by then, so another request may start a new dump meanwhile.
        writeConfigDump();
        return DebugController(date, floppy).getConfigAction(conn, info);
    }
    if (rest == "debug/get_qvconf_prg") {
        return DebugController(date, floppy).getConfigPrgAction(conn, info);
    }
    if (rest == "debug/get_qvconf_msa") {
        return DebugController(date, floppy).getConfigMsaAction(conn, info);
    }
    if (rest == "debug/get_qvconf_tar") {
        return DebugController(date, floppy).getConfigTarAction(conn, info);
    }
    if (rest == "debug/get_qvdd") {
        return DebugController(date, floppy).getDriverAction(conn, info);
    }
    if (rest == "screencast/screenshot_query_vbl") {
        // The flag is written as a JSON true or false, not as a number.
        sendJson(conn, std::string("{\"screenShotVblEnabled\":") + (events.screenShotVblEnabled ? "true" : "false") + "}");
        return true;
    }
    if (rest == "screencast/screenshot_vbl_enable") {
        Debug::out(LOG_DEBUG, "ScreenCast - enabling screenshot VBL in QV_DD");
        // Sets a shared flag and answers at once with an empty body; the answer does not show that
        // the driver has acted on it.
        events.screenShotVblEnabled = 1;
        sendJsonHeaders(conn, "200 OK", 0);
        return true;
    }
    if (rest == "screencast/screenshot_vbl_disable") {
        Debug::out(LOG_DEBUG, "ScreenCast - disabling screenshot VBL in QV_DD");
        events.screenShotVblEnabled = 0;
        sendJsonHeaders(conn, "200 OK", 0);
        return true;
    }
    if (rest == "screencast/do_screenshot") {
        Debug::out(LOG_DEBUG, "ScreenCast - request for screenshot");
        // Only records the request. The picture is fetched separately through getscreen and
        // getpalette.
        events.doScreenShot = 1;
        sendJsonHeaders(conn, "200 OK", 0);
        return true;
    }
    if (rest == "screencast/getscreen") {
        return ScreencastController(screencast).getScreenAction(conn, info);
    }
    if (rest == "screencast/getpalette") {
        return ScreencastController(screencast).getPaletteAction(conn, info);
    }
    return false;
}
