#pragma once
#include <functional>
#include <string>

#include "services/StatusReport.h"

// Where the web gets the device status report from: StatusReport, unless a
// test put another writer in its place.
namespace StatusReportSource {
const int kFormHtmlFragment = REPORT_HTML_FRAGMENT;
const int kFormJson = REPORT_JSON;

using Writer = std::function<std::string(int form)>;
void set(Writer writer);
std::string get(int form);
}
