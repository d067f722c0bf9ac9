/*
 * Reads requests and writes answers for the API resources. On the way in, readBody collects the
 * body and getVar or getQueryVar picks a decoded variable out of it or out of the query string,
 * which toNumber can turn into a bounded number. On the way out, the send functions write status
 * line, headers and body straight to the connection, so a request should reach just one of them.
 */
#include "web/ApiHelpers.h"

#include <civetweb.h>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/Utils.h"
#include "web/CrossSiteGuard.h"

namespace ApiHelpers {

namespace {
// A null info or method counts as no match, so callers need no check of their own.
bool methodHas(const mg_request_info* info, const char* word)
{
    return info && info->request_method && strstr(info->request_method, word) != nullptr;
}
}

bool isGet(const mg_request_info* info) { return methodHas(info, "GET"); }
bool isPost(const mg_request_info* info) { return methodHas(info, "POST"); }
bool isPut(const mg_request_info* info) { return methodHas(info, "PUT"); }

std::string readBody(mg_connection* conn, size_t maxLen)
{
    std::string body;
    char buffer[1024];
    // mg_read may return less than asked, hence the loop. With maxLen 3000 the largest reads are
    // 1024, 1024 and 952 bytes. An error ends it like the end of the body, and what has arrived is
    // returned.
    while (body.size() < maxLen) {
        size_t want = maxLen - body.size();
        if (want > sizeof(buffer)) {
            want = sizeof(buffer);
        }
        int got = mg_read(conn, buffer, want);
        if (got <= 0) {
            break;
        }
        body.append(buffer, (size_t)got);
    }
    return body;
}

bool getVar(const std::string& data, const char* name, size_t maxLen, std::string& value)
{
    value.clear();
    if (data.empty()) {
        return false;
    }
    // A decoded value is never longer than the data it came from.
    std::vector<char> buffer(data.size() + 1);
    // A negative length means the variable is absent. The limit is applied after decoding, so
    // "a=x%20y" with maxLen 2 gives "x ".
    int len = mg_get_var(data.c_str(), data.size(), name, buffer.data(), buffer.size());
    if (len < 0) {
        return false;
    }
    value.assign(buffer.data(), (size_t)len);
    if (value.size() > maxLen) {
        value.resize(maxLen);
    }
    return true;
}

std::string queryString(const mg_request_info* info)
{
    return (info && info->query_string) ? info->query_string : "";
}

bool getQueryVar(const mg_request_info* info, const char* name, size_t maxLen, std::string& value)
{
    return getVar(queryString(info), name, maxLen, value);
}

long long toNumber(const std::string& text)
{
    long long value = 0;
    bool negative = false;
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        i++;
    }
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        // Tested before the multiplication, so value is at most 1000000000 there and the next step
        // at most 10000000009, which fits. "20000000000" stops at its last digit and gives
        // 1000000000; "-42abc" gives -42.
        if (value > 1000000000LL) {
            return negative ? -1000000000LL : 1000000000LL;   // far outside every range asked for
        }
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

void sendJson(mg_connection* conn, const std::string& body)
{
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n");
    mg_printf(conn, "Cache: no-cache\r\n");
    mg_printf(conn, "Content-Length: %lu\r\n\r\n", (unsigned long)body.size());
    // Written by length and not as a format, so percent signs in the body go out unchanged.
    mg_write(conn, body.data(), body.size());
}

void sendEmptyOk(mg_connection* conn)
{
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n");
    mg_printf(conn, "Cache: no-cache\r\n");
    mg_printf(conn, "Content-Length: %d\r\n\r\n", 0);
}

void sendTerminalText(mg_connection* conn, const char* text)
{
    // The text must be zero-terminated and not null; it is sent up to the first zero byte.
    int len = (int)strlen(text);
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n");
    mg_printf(conn, "Cache: no-cache\r\n");
    mg_printf(conn, "Content-Length: %d\r\n\r\n", len);
    mg_write(conn, text, (size_t)len);
}

bool refuseNonJson(mg_connection* conn)
{
    // Once this returns true the answer is complete, and the caller must return without sending
    // more.
    if (CrossSiteGuard::isJsonType(mg_get_header(conn, "Content-Type"))) {
        return false;
    }
    mg_printf(conn, "HTTP/1.1 415 Unsupported Media Type - JSON expected\r\nContent-Length: 0\r\n\r\n");
    return true;
}

void sendMethodNotAllowed(mg_connection* conn, const mg_request_info* info, bool withEmptyLine)
{
    std::string method = statusLineSafe(info && info->request_method ? info->request_method : "");
    mg_printf(conn, "HTTP/1.1 405 Method Not Allowed %s\r\n%s", method.c_str(), withEmptyLine ? "\r\n" : "");
}

std::string statusLineSafe(const std::string& text)
{
    std::string out;
    // Unsigned, so bytes from 0x80 up compare as large values and are kept. "GET\r\nX" becomes
    // "GETX".
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7f) {
            out += (char)c;
        }
    }
    return out;
}

std::string jsonEscape(const std::string& text)
{
    return Utils::jsonEscape(text);
}

}   // namespace ApiHelpers
