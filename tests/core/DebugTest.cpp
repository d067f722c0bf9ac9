/*
 * Checks the log's line format, level filter, console fallback, timing block, hex dump and
 * handling of control characters by writing through Debug and reading the file back from a
 * temporary root. The fixture selects the default log file before each test, which undoes a path
 * set by an earlier one, and puts the global log level back afterwards. Tests that reuse the file
 * empty it first, so a match cannot come from an earlier case.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>

#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "tests/support/TempRoot.h"

namespace {

struct DebugTest : ::testing::Test {
    TempRoot root;
    // Taken when the fixture is built, before a test body changes the level.
    int savedLevel = flags.logLevel;
    void SetUp() override { Debug::setDefaultLogFile(); }
    void TearDown() override { flags.logLevel = savedLevel; }
    std::string log() { return root.readFile("/var/log/qv.log"); }
};

}  // namespace

TEST_F(DebugTest, LineHasBothCountersAndTheLocalTime)
{
    flags.logLevel = LOG_DEBUG;
    Debug::out(LOG_INFO, "hello %d", 42);
    // regex_match has to cover the whole text, so the log may hold this one line and nothing
    // before or after it.
    std::regex line(R"(^\d{8} \d{8} \(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\)\thello 42\n$)");
    EXPECT_TRUE(std::regex_match(log(), line)) << log();
}

TEST_F(DebugTest, LevelsFilterLines)
{
    // The levels add up: LOG_INFO writes only info lines (1), LOG_ERROR adds errors (1 + 2 = 3)
    // and LOG_DEBUG adds the last kind (3 + 4 = 7).
    struct Case {
        int current;
        int written;   // bitmask of INFO(1) ERROR(2) DEBUG(4)
    } cases[] = {{LOG_OFF, 0}, {LOG_INFO, 1}, {LOG_ERROR, 3}, {LOG_DEBUG, 7}};
    for (const Case& c : cases) {
        root.writeFile("/var/log/qv.log", "");
        flags.logLevel = c.current;
        Debug::out(LOG_INFO, "info-line");
        Debug::out(LOG_ERROR, "error-line");
        Debug::out(LOG_DEBUG, "debug-line");
        std::string text = log();
        EXPECT_EQ(text.find("info-line") != std::string::npos, (c.written & 1) != 0) << c.current;
        EXPECT_EQ(text.find("error-line") != std::string::npos, (c.written & 2) != 0) << c.current;
        EXPECT_EQ(text.find("debug-line") != std::string::npos, (c.written & 4) != 0) << c.current;
    }
}

TEST_F(DebugTest, UnwritableLogFileFallsBackToStdout)
{
    flags.logLevel = LOG_ERROR;
    // The folder does not exist, so the file cannot be opened. The console form expected below has
    // one counter and no time.
    Debug::setLogFile("/no/such/dir/qv.log");
    testing::internal::CaptureStdout();
    Debug::out(LOG_ERROR, "to console %s", "x");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(^\d{8}: to console x\n$)"))) << out;
}

TEST_F(DebugTest, ErrorDuringAcsiCommandCarriesTimingBlock)
{
    flags.logLevel = LOG_ERROR;
    Debug::out(LOG_ERROR, "outside");
    // Timing is switched on only after the first error is logged, so that one must appear without
    // a block.
    Debug::acsiTimingEnable(true);
    Debug::acsiTimingCommandStart();
    Debug::out(LOG_ERROR, "inside");
    Debug::acsiTimingEnable(false);
    std::string text = log();
    size_t inside = text.find("inside");
    size_t block = text.find("     LOG_ERROR occurred\n");
    ASSERT_NE(block, std::string::npos);
    // The block belongs between the two messages: after the error logged earlier and ahead of the
    // one that caused it.
    EXPECT_GT(block, text.find("outside"));
    EXPECT_LT(block, inside);
    EXPECT_NE(text.find("     Time since beginning of ACSI command handling: "), std::string::npos);
    EXPECT_NE(text.find("     Time between this and previous ACSI command  : "), std::string::npos);
    // The first and last match being the same proves that there is a single block.
    EXPECT_EQ(text.find("LOG_ERROR occurred"), text.rfind("LOG_ERROR occurred"));
}

TEST_F(DebugTest, HexDumpRowsArePadded)
{
    flags.logLevel = LOG_DEBUG;
    uint8_t bytes[20];
    for (int i = 0; i < 20; i++) {
        bytes[i] = (uint8_t)(0x41 + i);
    }
    // A byte with no printable form, which the text column has to show as a dot.
    bytes[19] = 0x01;
    Debug::outBfr(bytes, 20);
    std::string text = log();
    // The second row holds 4 of 16 bytes. The 12 missing ones take 3 blanks each in the hex column
    // (36) and 1 each in the text column (12).
    std::string second = "        51 52 53 01 " + std::string(36, ' ') + "| QRS." + std::string(12, ' ') + "\n";
    EXPECT_NE(text.find("outBfr - 20 bytes\n"), std::string::npos);
    EXPECT_NE(text.find(second), std::string::npos) << text;

    // The dump counts as debug output, so at LOG_ERROR it must leave the file empty.
    root.writeFile("/var/log/qv.log", "");
    flags.logLevel = LOG_ERROR;
    Debug::outBfr(bytes, 20);
    EXPECT_EQ(log(), "");
}

// Paths, names and headers from outside reach the log as arguments: what they carry
// must not start a line of its own, nor reach a terminal as a control code.
TEST_F(DebugTest, OutsideTextCannotForgeALineOrSendControlCodes)
{
    flags.logLevel = LOG_DEBUG;
    // A newline is kept but gets a tab after it, other control codes become \x and two hex digits,
    // and tabs and UTF-8 bytes pass unchanged.
    struct Case {
        const char* argument;
        const char* written;   // what follows "path: " on the entry's line
    } cases[] = {
        {"/api/v1/x\n00000000 00000000 (2026-01-01 00:00:00.000000)\tFORGED", "/api/v1/x\n\t00000000 00000000"},
        {"a\rb", "a\\x0db"},
        {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
        {"del\x7f", "del\\x7f"},
        {"tab\tand \xc3\xa9", "tab\tand \xc3\xa9"},
    };
    for (const Case& c : cases) {
        root.writeFile("/var/log/qv.log", "");
        Debug::out(LOG_INFO, "path: %s", c.argument);
        std::string text = log();
        EXPECT_NE(text.find(std::string("\tpath: ") + c.written), std::string::npos) << text;
        // This is how an entry begins. The forged text in the first case has the same shape, but
        // the tab put in front of it keeps it from matching at the line start.
        std::regex entry(R"(^\d{8} \d{8} \()");
        int entries = 0;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            // Without a final newline, end is npos and the length is huge; substr then cuts it to
            // what is left.
            std::string line = text.substr(start, end - start);
            entries += std::regex_search(line, entry) ? 1 : 0;
            start = end == std::string::npos ? text.size() : end + 1;
        }
        EXPECT_EQ(entries, 1) << text;
    }

    // The program's own line breaks stay; what follows one is indented like any continuation.
    root.writeFile("/var/log/qv.log", "");
    // The message ends in a newline and the logger adds its own, hence two at the end with no tab
    // between them.
    Debug::out(LOG_INFO, "mount command:\n%s\n", "mount /dev/sda1");
    EXPECT_NE(log().find("\tmount command:\n\tmount /dev/sda1\n\n"), std::string::npos) << log();
}
