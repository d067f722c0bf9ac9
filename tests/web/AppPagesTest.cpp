/*
 * Checks the pages, downloads and screencast answers under /app, and the replaceAll and urlEncode
 * helpers. The fixture writes tiny templates into the scratch web root, so whole replies can be
 * predicted and compared byte for byte; a change to a template needs the same change in the
 * expected strings. Tests prepare files and state, start the server and then send requests through
 * batch, raw or curl. The status source and the screenshot flags outlive a single test, which is
 * why the destructor resets them.
 */
#include <unistd.h>

#include "core/SharedEvents.h"
#include "core/Version.h"
#include "web/IWebController.h"
#include "web/StatusReportSource.h"
#include "tests/web/WebTestSupport.h"

using namespace webtest;

namespace {

class AppPagesTest : public WebFixture {
protected:
    AppPagesTest()
    {
        root.mkdirs("/qv/app/webroot/templates");
        // A placeholder that a page does not fill stays in the output as written. The nav class
        // therefore shows which menu entry was marked: the status page fills the first half, the
        // debug page the second.
        root.writeFile("/qv/app/webroot/templates/layout.tpl",
                       "<title>{{title}}</title><h1>{{title}}</h1><nav class=\"{{activeStatus}}|{{activeHome}}\"></nav>"
                       "<p>{{info}}</p>{{content}}");
        root.writeFile("/qv/app/webroot/templates/status.tpl", "<div>{{statusreport}}</div>");
        root.writeFile("/qv/app/webroot/templates/debug.tpl",
                       "<div>{{browser_headers}}</div><i>{{version_app}}</i><b>{{date}}</b>{{statusreport}}");
    }
    ~AppPagesTest() override
    {
        // Null brings back the device's own report; a source left set would show up in the status
        // pages of later tests in the same process.
        StatusReportSource::set(nullptr);
        events.screenShotVblEnabled = 0;
        events.doScreenShot = 0;
    }
    // Builds the complete expected reply. The length is counted from page, so a body of another
    // size fails in the header as well.
    static std::string pageAnswer(const std::string& page)
    {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache: no-cache\r\nContent-Length: " +
               std::to_string(page.size()) + "\r\n\r\n" + page;
    }
};

TEST(ReplaceAll, Cases)
{
    struct Case {
        const char *text, *needle, *value, *out;
    };
    // The "aaa" row catches a search that steps forward after each removal: it would delete the
    // first letter, skip one, delete the next and leave "a".
    const Case cases[] = {
        {"a{{x}}b{{x}}", "{{x}}", "1", "a1b1"},
        {"{{x}}", "{{x}}", "{{x}}{{x}}", "{{x}}{{x}}"},   // inserted text is not searched again
        {"aaa", "a", "", ""},
        {"none", "{{x}}", "1", "none"},
        {"", "{{x}}", "1", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.out, IWebController::replaceAll(c.text, c.needle, c.value)) << c.text;
    }
}

TEST(UrlEncode, Cases)
{
    // text is a std::string because one row holds a zero byte: built with length 5 it keeps all
    // its bytes, where a char pointer would end after the "a".
    struct Case {
        std::string text, out;
    };
    // Letters, digits and ~!*()' pass unchanged, while everything else in these rows, even - _ and
    // the dot, becomes % and two lowercase hex digits: "=" is 0x3d and gives %3d.
    const Case cases[] = {
        {"AZaz09~!*()'", "AZaz09~!*()'"},
        {"a b&c=d/e?f#g%h+i", "a%20b%26c%3dd%2fe%3ff%23g%25h%2bi"},
        {"-_.", "%2d%5f%2e"},
        {"\xc3\xa9\xff", "%c3%a9%ff"},   // bytes above 0x7f, as unsigned
        {std::string("a\0b\r\n", 5), "a%00b%0d%0a"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.out, IWebController::urlEncode(c.text)) << c.text;
    }
    // What the encoder makes, a real URL parser reads back as the same bytes.
    std::string all;
    // Each byte value once, zero included. Only the encoded form can be passed as a program
    // argument, since a raw zero byte would end it.
    for (int b = 0; b < 256; b++) {
        all += (char)b;
    }
    EXPECT_EQ("ok\n", runPeer({"python3", "-c",
                               "import sys, urllib.parse; "
                               "print('ok' if urllib.parse.unquote_to_bytes(sys.argv[1]) == bytes(range(256)) else 'no')",
                               IWebController::urlEncode(all)}));
}

TEST_F(AppPagesTest, StatusPage)
{
    // Answers by form, so a page that asked for anything but the HTML fragment would contain {}
    // and fail the comparison.
    StatusReportSource::set([](int form) {
        return form == StatusReportSource::kFormHtmlFragment ? std::string("<table>ok</table>") : std::string("{}");
    });
    startServer();
    // GET and POST give the same page, but only with the closing slash. For PUT the test asks only
    // that the page does not appear, whatever the status.
    std::vector<std::string> answers = batch({
        {"GET", "/app/status/", "", ""},
        {"POST", "/app/status/", "", ""},
        {"GET", "/app/status", "", ""},
        {"PUT", "/app/status/", "", ""},
    });
    ASSERT_EQ(4u, answers.size());
    // The two templates put together by hand: status.tpl with the report filled in stands where
    // layout.tpl has its content placeholder.
    const std::string page = "<title>Quorvane status</title><h1>Quorvane status</h1><nav class=\"active|{{activeHome}}\"></nav>"
                             "<p>This is your Quorvane current status.</p><div><table>ok</table></div>";
    EXPECT_EQ(pageAnswer(page), answers[0]);
    EXPECT_EQ(pageAnswer(page), answers[1]);
    // Not handled: the web root answers.
    EXPECT_EQ(0u, answers[2].rfind("HTTP/1.1 404", 0)) << answers[2];
    EXPECT_EQ(std::string::npos, answers[3].find("Quorvane status"));

    // Changed while the server is running, so the next request has to pick up the new source
    // rather than one remembered at the start.
    StatusReportSource::set(nullptr);   // the device's own report: table markup
    std::string own = bodyOf(raw("GET", "/app/status/"));
    EXPECT_NE(std::string::npos, own.find("<b>Floppy image slots</b><br> <table>")) << own;
}

TEST_F(AppPagesTest, DebugPageListsTheRequestHeaders)
{
    startServer();
    // With -i curl prints the reply's head before the body, so both can be checked from one
    // request.
    std::string answer = runPeer({"curl", "-s", "-i", "-m", "10", "-H", "X-Probe: abc", "-H", "X-Tag: <b>", url("/app/debug")});
    std::string body = bodyOf(answer);
    // Fixes the order of the header lines, and ties Content-Length to the number of body bytes
    // that really arrived.
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache: no-cache\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n",
                               0));
    // Only the start of the page is compared: Host has to be the first header listed, and what
    // follows depends on what curl sends.
    EXPECT_EQ(0u, body.rfind("<title>Quorvane debug information</title><h1>Quorvane debug information</h1>"
                             "<nav class=\"{{activeStatus}}|active\"></nav><p>Some internal information. Just in case.</p>"
                             "<div><ul><li>[Host]: [127.0.0.1:" + std::to_string(port) + "]</li>",
                             0))
        << body;
    EXPECT_NE(std::string::npos, body.find("<li>[X-Probe]: [abc]</li>"));
    EXPECT_NE(std::string::npos, body.find("<li>[X-Tag]: [&lt;b&gt;]</li>"));   // header text stays text
    char version[32] = {0};
    Version::getAppVersion(version);
    EXPECT_NE(std::string::npos, body.find(std::string("<i>") + version + "</i>"));
    // Only the first ten characters are compared, so the rest of the time text may move on between
    // the request and this line.
    EXPECT_NE(std::string::npos, body.find("<b>" + date.getTimeString().substr(0, 10)));
    for (const char* path : {"/app/debug/", "/app/debug/index"}) {
        EXPECT_NE(std::string::npos, runPeer({"curl", "-s", "-m", "10", url(path)}).find("Quorvane debug information"));
    }
}

TEST_F(AppPagesTest, MissingTemplatesStillAnswer)
{
    // Overwrites the fixture's layout with a shorter one. With status.tpl gone the content is
    // empty, but the layout is still filled, so the page is just the title in brackets.
    root.writeFile("/qv/app/webroot/templates/layout.tpl", "[{{title}}]{{content}}");
    unlink(root.at("/qv/app/webroot/templates/status.tpl").c_str());
    startServer();
    EXPECT_EQ(pageAnswer("[Quorvane status]"), raw("GET", "/app/status/"));
}

TEST_F(AppPagesTest, ScreencastAndSwitches)
{
    startServer();
    uint8_t palette[ScreencastService::kPaletteSize];
    std::string screenBytes(ScreencastService::kScreenSize, '\0');
    // The palette runs from 0xA0 to 0xBF and the screen repeats every 251 bytes. As 251 does not
    // divide sizes such as 256 or 512, a block sent twice or out of place would not match.
    for (int i = 0; i < ScreencastService::kPaletteSize; i++) {
        palette[i] = (uint8_t)(0xA0 + i);
    }
    for (size_t i = 0; i < screenBytes.size(); i++) {
        screenBytes[i] = (char)(i % 251);
    }
    screencast.setScreenMode(ScreencastService::SCREEN_MODE_MEDIUM);
    screencast.setPalette(palette);
    screencast.setScreen((const uint8_t*)screenBytes.data());

    const std::string jsonEmpty = "HTTP/1.1 200 OK\r\nCache: no-cache\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n";
    // The order matters, because the requests act on shared flags: the query after the enable must
    // report true, the one after the disable false.
    std::vector<std::string> answers = batch({
        {"GET", "/app/screencast/getscreen", "", ""},
        {"GET", "/app/screencast/getpalette", "", ""},
        {"GET", "/app/screencast/screenshot_vbl_enable", "", ""},
        {"GET", "/app/screencast/screenshot_query_vbl", "", ""},
        {"GET", "/app/screencast/screenshot_vbl_disable", "", ""},
        {"GET", "/app/screencast/screenshot_query_vbl", "", ""},
        {"POST", "/app/screencast/do_screenshot", "", ""},
    });
    ASSERT_EQ(7u, answers.size());
    const std::string binHead = "HTTP/1.1 200 OK\r\nContent-Type: application/binary\r\nCache: no-cache\r\nContent-Length: ";
    std::string paletteText((const char*)palette, sizeof(palette));
    // 32033 is one mode byte, 32 palette bytes and 32000 screen bytes, in that order. The mode
    // byte is 1 for medium.
    EXPECT_EQ(binHead + "32033\r\n\r\n" + std::string(1, '\1') + paletteText + screenBytes, answers[0]);
    EXPECT_EQ(binHead + "32\r\n\r\n" + paletteText, answers[1]);
    EXPECT_EQ(jsonEmpty, answers[2]);
    // The JSON text is 29 bytes long with true and would be 30 with false.
    EXPECT_EQ("HTTP/1.1 200 OK\r\nCache: no-cache\r\nContent-Type: application/json\r\nContent-Length: 29\r\n\r\n"
              "{\"screenShotVblEnabled\":true}",
              answers[3]);
    EXPECT_EQ(jsonEmpty, answers[4]);
    EXPECT_NE(std::string::npos, answers[5].find("{\"screenShotVblEnabled\":false}"));
    EXPECT_EQ(jsonEmpty, answers[6]);
    // Nothing in this test takes the screenshot, so the flag raised by the last request is still
    // set.
    EXPECT_EQ(1, events.doScreenShot.load());
}

TEST_F(AppPagesTest, DebugDownloads)
{
    root.writeFile("/var/log/qv.log", "log line\n");
    root.mkdirs("/qv/app/configdrive/drivers");
    std::string big(5000, 'z');   // more than a few chunks
    root.writeFile("/qv/app/configdrive/drivers/qv_dd.prg", big);
    root.writeFile("/qv/app/qv_conf.st", "st image");
    startServer();
    std::vector<std::string> answers = batch({
        {"GET", "/app/debug/getlog", "", ""},
        {"GET", "/app/debug/get_qvdd", "", ""},
        {"GET", "/app/debug/get_qvconf_msa", "", ""},
        {"GET", "/app/debug/get_qvconf_tar", "", ""},
        {"GET", "/app/debug/getconfig", "", ""},
    });
    ASSERT_EQ(5u, answers.size());
    std::string log = bodyOf(answers[0]);
    // This head has no Content-Length, unlike those of the other files found here.
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache: no-cache\r\n"
              "Content-Disposition: attachment; filename=\"qv_log.txt\"\r\n\r\n",
              headOf(answers[0]));
    // Only the beginning is compared, since the program may add lines to this same log while it is
    // serving.
    EXPECT_EQ(0u, log.rfind("log line\n", 0));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache: no-cache\r\n"
              "Content-Disposition: attachment; filename=\"qv_dd.prg\"\r\nContent-Length: 5000\r\n\r\n" + big,
              answers[1]);
    // The request name ends in msa, but the file served and the name offered are both qv_conf.st;
    // "st image" makes the 8 bytes.
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache: no-cache\r\n"
              "Content-Disposition: attachment; filename=\"qv_conf.st\"\r\nContent-Length: 8\r\n\r\nst image",
              answers[2]);
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", answers[3]);   // no such file
    // The dump: ten screens, each between two frame lines.
    std::string dump = bodyOf(answers[4]);
    EXPECT_NE(std::string::npos, headOf(answers[4]).find("filename=\"qv_config.txt\"\r\nContent-Length: " +
                                                            std::to_string(dump.size()) + "\r\n"));
    std::string frame = "\n" + std::string(80, '-') + "\n";
    size_t frames = 0;
    // Going on from pos + 1 also finds a frame line that shares its newline with the one before;
    // jumping over the whole match would miss it. Two lines for each of ten screens make 20.
    for (size_t pos = dump.find(frame); pos != std::string::npos; pos = dump.find(frame, pos + 1)) {
        frames++;
    }
    EXPECT_EQ(20u, frames);
    // The dump also stays behind as a file, which must hold the same bytes as the download.
    EXPECT_EQ(dump, root.readFile("/tmp/qv_config.txt"));
}

}   // namespace
