/*
 * Serves the status page: fetches the status report as an HTML fragment, sets it into the page
 * template and sends the result.
 */
#include "web/StatusController.h"

#include "web/PageBuilder.h"
#include "web/StatusReportSource.h"

bool StatusController::indexAction(mg_connection* conn, const mg_request_info* info)
{
    (void)info;
    // The key fills {{statusreport}}.
    std::map<std::string, std::string> values = {
        {"statusreport", StatusReportSource::get(StatusReportSource::kFormHtmlFragment)},
    };
    PageBuilder::send(conn, PageBuilder::build("Quorvane status", "/qv/app/webroot/templates/status.tpl",
                                               "{{activeStatus}}", "This is your Quorvane current status.", values));
    return true;
}
