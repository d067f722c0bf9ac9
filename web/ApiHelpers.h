#pragma once
#include <string>

struct mg_connection;
struct mg_request_info;

// Pieces every API resource answers with.
namespace ApiHelpers {
bool isGet(const mg_request_info* info);
bool isPost(const mg_request_info* info);
bool isPut(const mg_request_info* info);

// At most maxLen bytes of the request body.
std::string readBody(mg_connection* conn, size_t maxLen);
// Form or query variable from data, cut to maxLen bytes; false when absent.
bool getVar(const std::string& data, const char* name, size_t maxLen, std::string& value);
bool getQueryVar(const mg_request_info* info, const char* name, size_t maxLen, std::string& value);
std::string queryString(const mg_request_info* info);

// Decimal number at the start of text; 0 for text that is no number.
long long toNumber(const std::string& text);

void sendJson(mg_connection* conn, const std::string& body);
void sendEmptyOk(mg_connection* conn);
void sendTerminalText(mg_connection* conn, const char* text);
// Routes that take JSON take only a JSON body: a page of another site cannot send
// one without asking first. Answers 415 and returns true for any other body type.
bool refuseNonJson(mg_connection* conn);
void sendMethodNotAllowed(mg_connection* conn, const mg_request_info* info, bool withEmptyLine);

// Client text echoed in a status line: control characters are dropped, so it
// cannot end the line or add headers.
std::string statusLineSafe(const std::string& text);
// Text placed between double quotes in a JSON body.
std::string jsonEscape(const std::string& text);
}
