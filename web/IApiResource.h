#pragma once
#include <string>

struct mg_connection;
struct mg_request_info;

// One resource of the REST API. dispatch writes the whole HTTP answer and
// returns true, or writes nothing and returns false (the server's file serving
// answers then).
class IApiResource {
public:
    virtual ~IApiResource() = default;
    virtual bool dispatch(mg_connection* conn, const mg_request_info* info, const std::string& rest) = 0;
    virtual void setParam1(int) {}
    virtual void setParam2(int) {}
    virtual void setParam3(int) {}
    virtual void setParam4(int) {}
};
