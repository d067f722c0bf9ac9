#pragma once
#include <string>

struct mg_connection;

// Keeps pages of other sites from driving the device through the visitor's
// browser. A request is cross-site when the browser says so (Sec-Fetch-Site),
// or when its Origin, or without one its Referer, names another host than the
// request's Host. Clients that send none of these (curl, scripts) pass.
namespace CrossSiteGuard {
bool isCrossSite(const char* host, const char* origin, const char* referer, const char* fetchSite);
bool isCrossSite(const mg_connection* conn);
// Answers 403 and returns true for a cross-site request; false lets it through.
bool refuse(mg_connection* conn);

// True when the media type of a Content-Type header is application/json.
bool isJsonType(const char* contentType);
}
