/*
 * Decides from four request headers whether another site's page caused a request, and turns such a
 * request away with a 403. The check on a connection reads the headers and hands them to the check
 * on plain strings, which tests Sec-Fetch-Site first and then compares the host and port of
 * Origin, or else of Referer, with Host. Nothing is kept between calls. When refuse returns true
 * the answer has been written and the request must go no further.
 */
#include "web/CrossSiteGuard.h"

#include <civetweb.h>
#include <cstring>

#include "core/Debug.h"

namespace CrossSiteGuard {

namespace {

// Maps A to Z by hand, so the result doesn't depend on the locale and bytes above 127 stay as they
// are.
std::string lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = (char)(c - 'A' + 'a');
        }
    }
    return text;
}

struct Authority {
    std::string host;
    std::string port;   // empty when none was given
};

// "host", "host:port", "[v6]" or "[v6]:port"; false for anything else.
bool splitAuthority(const std::string& text, Authority& out)
{
    if (text.empty()) {
        return false;
    }
    size_t hostEnd;
    // An IPv6 address holds colons itself, so its end is the closing bracket; the first colon
    // would cut "[::1]:80" down to "[".
    if (text[0] == '[') {
        hostEnd = text.find(']');
        if (hostEnd == std::string::npos) {
            return false;
        }
        hostEnd++;
    } else {
        hostEnd = text.find(':');
        if (hostEnd == std::string::npos) {
            hostEnd = text.size();
        }
    }
    out.host = lower(text.substr(0, hostEnd));
    out.port.clear();
    if (hostEnd < text.size()) {
        if (text[hostEnd] != ':') {
            return false;
        }
        out.port = text.substr(hostEnd + 1);
        // A colon must be followed by digits: "device:" and "device:80a" are refused rather than
        // read as having no port.
        if (out.port.empty() || out.port.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
    }
    return !out.host.empty() && out.host.find_first_of("/?#@ ") == std::string::npos;
}

// The scheme and authority of an absolute URL (an Origin or a Referer).
bool splitUrl(const std::string& url, std::string& scheme, Authority& out)
{
    size_t colon = url.find("://");
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    scheme = lower(url.substr(0, colon));
    std::string rest = url.substr(colon + 3);
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    size_t at = authority.rfind('@');   // user information is no part of the host
    if (at != std::string::npos) {
        authority = authority.substr(at + 1);
    }
    return splitAuthority(authority, out);
}

std::string defaultPort(const std::string& scheme)
{
    if (scheme == "http") {
        return "80";
    }
    if (scheme == "https") {
        return "443";
    }
    return "";
}

bool sameHost(const char* hostHeader, const std::string& url)
{
    std::string scheme;
    Authority from, to;
    if (!hostHeader || !splitUrl(url, scheme, from) || !splitAuthority(hostHeader, to)) {
        return false;
    }
    std::string implied = defaultPort(scheme);
    if (from.port.empty()) {
        from.port = implied;
    }
    if (to.port.empty()) {
        to.port = implied;
    }
    // Schemes other than http and https have no implied port and never match, even with equal
    // hosts and ports.
    return !implied.empty() && from.host == to.host && from.port == to.port;
}

}   // namespace

bool isCrossSite(const char* host, const char* origin, const char* referer, const char* fetchSite)
{
    // Browsers that send it name the relation themselves; "none" is the user's own address bar or bookmark.
    if (fetchSite && fetchSite[0]) {
        std::string site = lower(fetchSite);
        // "same-site" is refused too, as it can mean a sibling subdomain. A value that passes here
        // doesn't end the check: an Origin or Referer must still match.
        if (site != "same-origin" && site != "none") {
            return true;
        }
    }
    if (origin && origin[0]) {
        return !sameHost(host, origin);   // also the opaque origin "null"
    }
    if (referer && referer[0]) {
        return !sameHost(host, referer);
    }
    return false;
}

bool isCrossSite(const mg_connection* conn)
{
    return isCrossSite(mg_get_header(conn, "Host"), mg_get_header(conn, "Origin"), mg_get_header(conn, "Referer"),
                       mg_get_header(conn, "Sec-Fetch-Site"));
}

bool refuse(mg_connection* conn)
{
    if (!isCrossSite(conn)) {
        return false;
    }
    const mg_request_info* info = mg_get_request_info(conn);
    Debug::out(LOG_ERROR, "Webserver refused a cross-site request for %s",
               (info && info->local_uri) ? info->local_uri : "");
    mg_printf(conn, "HTTP/1.1 403 Forbidden - cross-site request refused\r\nContent-Length: 0\r\n\r\n");
    return true;
}

bool isJsonType(const char* contentType)
{
    if (!contentType) {
        return false;
    }
    std::string type = contentType;
    type = type.substr(0, type.find(';'));
    size_t first = type.find_first_not_of(" \t");
    size_t last = type.find_last_not_of(" \t");
    if (first == std::string::npos) {
        return false;
    }
    // Parameters and outer blanks are gone by now, so "Application/JSON ; charset=utf-8" is
    // compared as "application/json".
    return lower(type.substr(first, last - first + 1)) == "application/json";
}

}   // namespace CrossSiteGuard
