#pragma once
#include <functional>
#include <string>

// Where the web gets the device status report from; the assembly installs the
// report writer. Without one the JSON form is "{}" and the HTML fragment empty.
namespace StatusReportSource {
const int kFormHtmlFragment = 2;
const int kFormJson = 3;

using Writer = std::function<std::string(int form)>;
void set(Writer writer);
std::string get(int form);
}
