/*
 * Assembles an HTML page by text replacement in the layout template and writes it out as a
 * complete 200 answer.
 */
#include "web/PageBuilder.h"

#include <civetweb.h>

#include "web/IWebController.h"

namespace PageBuilder {

std::string build(const std::string& title, const char* contentTemplate, const std::string& activePlaceholder,
                  const std::string& info, const std::map<std::string, std::string>& values)
{
    std::string page = IWebController::readTemplate(kLayout);
    page = IWebController::replaceAll(page, "{{title}}", title);
    // The content goes in before the later replacements, so placeholders inside the page template
    // are filled as well.
    page = IWebController::replaceAll(page, "{{content}}", IWebController::readTemplate(contentTemplate));
    page = IWebController::replaceAll(page, activePlaceholder, "active");
    page = IWebController::replaceAll(page, "{{info}}", info);
    for (const auto& kv : values) {   // std::map: alphabetical
        // A value that itself contains the placeholder of a later key gets that one filled too.
        page = IWebController::replaceAll(page, "{{" + kv.first + "}}", kv.second);
    }
    return page;
}

void send(mg_connection* conn, const std::string& page)
{
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n");
    mg_printf(conn, "Cache: no-cache\r\n");
    mg_printf(conn, "Content-Length: %lu\r\n\r\n", (unsigned long)page.size());
    mg_write(conn, page.data(), page.size());
}

}   // namespace PageBuilder
