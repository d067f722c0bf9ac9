/*
 * Serves the web library's calls from one in-memory request, so a handler runs without a socket.
 * The constructor points the request info at the object's own strings, and the mg_ functions turn
 * the connection pointer back into that object. Body reads move bodyRead forward, writes and
 * prints collect in answer, and the form function leads the given fields through the handler's
 * callbacks. The constructor leaves uploadDir empty, so a caller sets it before a handler stores
 * uploads.
 */
#include "fuzz/support/FakeWebConnection.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

FakeWebConnection::FakeWebConnection(const std::string& m, const std::string& u, const std::string& q,
                                     const std::string& b, const std::string& type, const std::vector<FormField>& f)
    : method(m), uri(u), query(q), body(b), contentType(type), fields(f)
{
    // The info holds bare pointers into the members, not the parameters, so they outlive this call
    // but only while the object stays in place and its strings are unchanged.
    info.request_method = method.c_str();
    info.request_uri = uri.c_str();
    info.local_uri_raw = uri.c_str();
    info.local_uri = uri.c_str();
    info.http_version = "1.1";
    info.query_string = query.empty() ? nullptr : query.c_str();
    snprintf(info.remote_addr, sizeof(info.remote_addr), "127.0.0.1");
    info.content_length = (long long)body.size();
    if (!contentType.empty()) {
        info.num_headers = 1;
        info.http_headers[0].name = "Content-Type";
        info.http_headers[0].value = contentType.c_str();
    }
}

extern "C" {

const mg_request_info* mg_get_request_info(const mg_connection* conn)
{
    return &FakeWebConnection::of(conn)->info;
}

const char* mg_get_header(const mg_connection* conn, const char* name)
{
    const mg_request_info& info = FakeWebConnection::of(conn)->info;
    for (int i = 0; i < info.num_headers; i++) {
        if (strcasecmp(info.http_headers[i].name, name) == 0) {
            return info.http_headers[i].value;
        }
    }
    return nullptr;
}

int mg_read(mg_connection* conn, void* buf, size_t len)
{
    FakeWebConnection* c = FakeWebConnection::of(conn);
    // Clamped to what is left, so a 10-byte body read 8 bytes at a time gives 8, 2 and then 0,
    // which ends the handler's read loop.
    size_t n = std::min(len, c->body.size() - c->bodyRead);
    memcpy(buf, c->body.data() + c->bodyRead, n);
    c->bodyRead += n;
    return (int)n;
}

int mg_write(mg_connection* conn, const void* buf, size_t len)
{
    FakeWebConnection::of(conn)->answer.append((const char*)buf, len);
    return (int)len;
}

int mg_printf(mg_connection* conn, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char* text = nullptr;
    int n = vasprintf(&text, fmt, args);
    va_end(args);
    if (n < 0) {
        abort();
    }
    FakeWebConnection::of(conn)->answer.append(text, (size_t)n);
    free(text);
    return n;
}

// The library's order of calls for each field of a multipart body.
int mg_handle_form_request(mg_connection* conn, mg_form_data_handler* handler)
{
    FakeWebConnection* c = FakeWebConnection::of(conn);
    int handled = 0;
    for (const FakeWebConnection::FormField& f : c->fields) {
        char path[1024] = {0};
        int storage = handler->field_found(f.name.c_str(), f.fileName.empty() ? nullptr : f.fileName.c_str(), path,
                                           sizeof(path), handler->user_data);
        // Counted before the storage choice is acted on, so skipped fields and files that fail to
        // open count too.
        handled++;
        int next = MG_FORM_FIELD_HANDLE_NEXT;
        if (storage == MG_FORM_FIELD_STORAGE_GET && handler->field_get) {
            next = handler->field_get(f.name.c_str(), f.content.c_str(), f.content.size(), handler->user_data);
        } else if (storage == MG_FORM_FIELD_STORAGE_STORE) {
            std::string target = path;
            // The slash is part of the compared prefix: with /tmp/up as the folder, /tmp/upper/x
            // is refused. The second test catches a path that starts inside and climbs out.
            if (target.compare(0, c->uploadDir.size() + 1, c->uploadDir + "/") != 0 ||
                target.find("/../") != std::string::npos) {
                fprintf(stderr, "Upload stored outside %s: %s\n", c->uploadDir.c_str(), target.c_str());
                abort();
            }
            int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                continue;
            }
            // After a short write field_store is not called, and the loop goes on with the next
            // field.
            bool whole = write(fd, f.content.data(), f.content.size()) == (ssize_t)f.content.size();
            close(fd);
            if (whole && handler->field_store) {
                next = handler->field_store(path, (long long)f.content.size(), handler->user_data);
            }
        } else if (storage == MG_FORM_FIELD_STORAGE_ABORT) {
            break;
        }
        if (next == MG_FORM_FIELD_HANDLE_ABORT) {
            break;
        }
    }
    return handled;
}

}  // extern "C"
