/*
 * Answers the debug page and a fixed set of file downloads. The page action gathers the request
 * headers, the time, the status report and the version into named values and lets PageBuilder put
 * them into a template. Each download action passes one constant entry through offer to sendFile,
 * which writes the headers and copies the file in chunks. The paths are constants; nothing in the
 * request changes them.
 */
#include "web/DebugController.h"

#include <civetweb.h>
#include <cstdio>
#include <map>
#include <sys/stat.h>

#include "core/PathRoot.h"
#include "core/Version.h"
#include "drives/DateService.h"
#include "web/PageBuilder.h"
#include "web/StatusReportSource.h"

namespace {
struct Download {
    const char* offeredName;
    const char* contentType;
    const char* path;
    bool withLength;
};
// The log goes out without Content-Length: a size taken before the copy would no longer fit if
// lines were added while it is sent.
const Download kLog = {"qv_log.txt", "text/plain", "/var/log/qv.log", false};
const Download kConfigDump = {"qv_config.txt", "text/plain", "/tmp/qv_config.txt", true};
const Download kConfigPrg = {"qv_conf.tos", "application/octet-stream", "/qv/app/configdrive/qv_conf.tos", true};
const Download kConfigMsa = {"qv_conf.st", "application/octet-stream", "/qv/app/qv_conf.st", true};
const Download kConfigTar = {"qv_conf.zip", "application/octet-stream", "/qv/app/qv_conf.zip", true};
const Download kDriver = {"qv_dd.prg", "application/octet-stream", "/qv/app/configdrive/drivers/qv_dd.prg", true};
const size_t kChunk = 1024;

// Returns true even when the file is missing, since sendFile has then answered 404 itself.
bool offer(mg_connection* conn, const Download& d)
{
    DebugController::sendFile(conn, d.offeredName, d.contentType, d.path, d.withLength);
    return true;
}
}   // namespace

bool DebugController::indexAction(mg_connection* conn, const mg_request_info* info)
{
    std::string headers = "<ul>";
    for (int i = 0; i < info->num_headers; i++) {
        // Names and values come from the client, so each is escaped before it joins the markup. A
        // null pointer becomes empty text, as a std::string can't be built from null.
        headers += "<li>[" + htmlEscape(info->http_headers[i].name ? info->http_headers[i].name : "") + "]: [" +
                   htmlEscape(info->http_headers[i].value ? info->http_headers[i].value : "") + "]</li>";
    }
    headers += "</ul>";
    // getAppVersion is given no size, so its text and the closing zero must fit in these 32 bytes.
    char version[32] = {0};
    Version::getAppVersion(version);
    std::map<std::string, std::string> values = {
        {"browser_headers", headers},
        {"date", date ? date->getTimeString() : ""},
        {"statusreport", StatusReportSource::get(StatusReportSource::kFormHtmlFragment)},
        {"version_app", version},
    };
    PageBuilder::send(conn, PageBuilder::build("Quorvane debug information", "/qv/app/webroot/templates/debug.tpl",
                                               "{{activeHome}}", "Some internal information. Just in case.", values));
    return true;
}

bool DebugController::getLogAction(mg_connection* conn, const mg_request_info*) { return offer(conn, kLog); }
bool DebugController::getConfigAction(mg_connection* conn, const mg_request_info*) { return offer(conn, kConfigDump); }
bool DebugController::getConfigPrgAction(mg_connection* conn, const mg_request_info*) { return offer(conn, kConfigPrg); }
bool DebugController::getConfigMsaAction(mg_connection* conn, const mg_request_info*) { return offer(conn, kConfigMsa); }
bool DebugController::getConfigTarAction(mg_connection* conn, const mg_request_info*) { return offer(conn, kConfigTar); }
bool DebugController::getDriverAction(mg_connection* conn, const mg_request_info*) { return offer(conn, kDriver); }

// offeredName and contentType go into the header lines as given, so callers must pass text without
// quotes or line breaks.
void DebugController::sendFile(mg_connection* conn, const char* offeredName, const char* contentType,
                               const char* absPath, bool withLength)
{
    FILE* f = fopen(PathRoot::apply(absPath).c_str(), "rbe");
    if (!f) {
        // Nothing to offer: no attachment that would save an empty file.
        mg_printf(conn, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    mg_printf(conn, "HTTP/1.1 200 OK\r\n");
    mg_printf(conn, "Content-Type: %s\r\n", contentType);
    mg_printf(conn, "Cache: no-cache\r\n");
    mg_printf(conn, "Content-Disposition: attachment; filename=\"%s\"\r\n", offeredName);
    if (withLength) {
        struct stat st;
        // fstat asks the open file, so the size belongs to the file being read even if the path is
        // replaced meanwhile.
        long size = fstat(fileno(f), &st) == 0 ? (long)st.st_size : 0;
        mg_printf(conn, "Content-Length: %ld\r\n", size);
    }
    mg_printf(conn, "\r\n");
    char buffer[kChunk];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) {
        if (mg_write(conn, buffer, n) <= 0) {
            break;   // the browser went away
        }
    }
    // Reached after a broken-off transfer too, so the handle is closed on both ways out of the
    // loop.
    fclose(f);
}
