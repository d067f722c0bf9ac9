#pragma once
#include <civetweb.h>
#include <string>
#include <vector>

// Stands in for the web server's side of one request, so a harness calls the
// program's request handlers directly: the functions of the server library that
// they use (request info and headers, reading the body, writing the answer, form uploads)
// are defined again here, in the harness program, and take this object for the
// connection. The server library's parsers that need no connection (the query
// and form variables) stay the library's own.
class FakeWebConnection {
public:
    struct FormField {
        std::string name;
        std::string fileName;   // empty: a plain field
        std::string content;
    };

    FakeWebConnection(const std::string& method, const std::string& uri, const std::string& query,
                      const std::string& body, const std::string& contentType, const std::vector<FormField>& fields);
    mg_connection* conn() { return reinterpret_cast<mg_connection*>(this); }
    static FakeWebConnection* of(const mg_connection* conn)
    {
        return reinterpret_cast<FakeWebConnection*>(const_cast<mg_connection*>(conn));
    }

    // Where an upload may be stored; a handler that names any other place is a finding.
    std::string uploadDir;

    mg_request_info info{};
    std::string method, uri, query, body, contentType;
    size_t bodyRead = 0;
    std::vector<FormField> fields;
    std::string answer;
};
