/*
 * Answers a request with a small HTML page that repeats its method, path and HTTP version.
 */
#include "web/ConfigController.h"

#include <civetweb.h>

bool ConfigController::showAction(mg_connection* conn, const mg_request_info* info)
{
    // These texts come from the client, so they pass htmlEscape before going into the page. info
    // must not be null, but its fields may be.
    std::string method = htmlEscape(info->request_method ? info->request_method : "");
    std::string uri = htmlEscape(info->local_uri ? info->local_uri : "");
    std::string version = htmlEscape(info->http_version ? info->http_version : "");
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
    mg_printf(conn, "<html><body>");
    mg_printf(conn, "<h2>This is the config/show action</h2>");
    mg_printf(conn, "<p>The request was:<br><pre>%s %s HTTP/%s</pre></p>", method.c_str(), uri.c_str(), version.c_str());
    mg_printf(conn, "</body></html>\n");
    return true;
}
