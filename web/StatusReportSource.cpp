/*
 * Hands out the status report in the requested form, from a replaceable writer or, when none is
 * set, from a fresh StatusReport.
 */
#include "web/StatusReportSource.h"

#include <mutex>

namespace StatusReportSource {

namespace {
std::mutex writerMutex;
Writer current;
}

void set(Writer writer)
{
    std::lock_guard<std::mutex> lock(writerMutex);
    current = std::move(writer);
}

std::string get(int form)
{
    Writer writer;
    {
        // Only the copy is locked; the writer runs unlocked, so it may call set itself.
        std::lock_guard<std::mutex> lock(writerMutex);
        writer = current;
    }
    if (writer) {
        return writer(form);
    }
    std::string out;
    StatusReport report;
    report.createReport(out, form);
    return out;
}

}   // namespace StatusReportSource
