#pragma once
#include <cstdint>
#include <string>

struct AliveSign;

enum StatusReportForm { REPORT_TEXT = 0, REPORT_HTML = 1, REPORT_HTML_FRAGMENT = 2, REPORT_JSON = 3 };

// One snapshot of the device's state as plain text, an HTML page, an HTML
// fragment (table markup only) or JSON. Built on the caller's thread.
class StatusReport {
public:
    static const int kKeyWidth = 40;
    static const int kValueWidth = 20;

    void createReport(std::string& out, int form);

    void startReport(std::string& out, int form);
    void endReport(std::string& out, int form);
    void startSection(std::string& out, const char* name, int form);
    void endSection(std::string& out, int form);
    void dumpPair(std::string& out, const char* key, const char* value, int form, bool centered = true,
                  int keyWidth = kKeyWidth, int valueWidth = kValueWidth);
    void dumpAliveTableHeader(std::string& out, int form);
    void dumpAliveRow(std::string& out, const char* desc, const AliveSign& sign, int form);

    // The text cut or padded to the width, in one static buffer that the next call overwrites.
    static const char* fixStringToLength(const char* text, int width);
    // 5-byte interface record {present, a, b, c, d}; one static buffer.
    static const char* addressText(const uint8_t* record);
    static const char* aliveSignName(uint8_t code);

private:
    int rowCount = 0;
    int sectionCount = 0;
};
