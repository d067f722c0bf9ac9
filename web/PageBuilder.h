#pragma once
#include <map>
#include <string>

struct mg_connection;

// A page from the layout template and a page template, and its answer.
namespace PageBuilder {
const char* const kLayout = "/qv/app/webroot/templates/layout.tpl";

// layout with {{title}}, {{content}}, the active-menu placeholder and {{info}}
// filled in, then every {{key}} of values, keys in alphabetical order.
std::string build(const std::string& title, const char* contentTemplate, const std::string& activePlaceholder,
                  const std::string& info, const std::map<std::string, std::string>& values);
void send(mg_connection* conn, const std::string& page);
}
