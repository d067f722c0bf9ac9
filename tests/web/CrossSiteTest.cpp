/*
 * Checks that requests coming from other web sites cannot change the device's state, while its own
 * pages and plain clients still can. The first two tests call the guard's functions directly with
 * tables of header values. The others send real requests to a running server and look at the
 * effects as well as the status: key records, uploaded files, the image in a slot and the
 * screenshot event. Refused requests are sent before accepted ones, so that a zero count or an
 * empty slot is not disturbed by earlier successes.
 */
#include <fcntl.h>
#include <unistd.h>

#include "core/SharedEvents.h"
#include "ikbd/InputDevice.h"
#include "web/CrossSiteGuard.h"
#include "tests/web/WebTestSupport.h"

using namespace webtest;

namespace {

TEST(CrossSiteGuard, OriginRefererAndFetchSite)
{
    // A nullptr stands for a header that the request did not carry.
    struct Case {
        const char *host, *origin, *referer, *fetchSite;
        bool crossSite;
    };
    const Case cases[] = {
        // Clients that say nothing about where they come from: curl, scripts.
        {"192.168.1.5", nullptr, nullptr, nullptr, false},
        {nullptr, nullptr, nullptr, nullptr, false},
        // The device's own pages.
        {"192.168.1.5", "http://192.168.1.5", nullptr, nullptr, false},
        {"192.168.1.5:80", "http://192.168.1.5", nullptr, nullptr, false},
        {"192.168.1.5", "http://192.168.1.5:80", nullptr, nullptr, false},
        {"127.0.0.1:8080", "http://127.0.0.1:8080", nullptr, "same-origin", false},
        {"Quorvane.local", "http://quorvane.LOCAL", nullptr, nullptr, false},
        {"[::1]:8080", "http://[::1]:8080", nullptr, nullptr, false},
        {"192.168.1.5", "https://192.168.1.5", nullptr, nullptr, false},   // behind a TLS proxy
        {"192.168.1.5:443", "http://192.168.1.5", nullptr, nullptr, true},
        {"192.168.1.5", nullptr, "http://192.168.1.5/floppy.html?x=1", nullptr, false},
        {"192.168.1.5", nullptr, "http://user@192.168.1.5/", nullptr, false},
        {"192.168.1.5", nullptr, nullptr, "none", false},   // typed into the address bar
        // Other sites.
        {"192.168.1.5", "http://evil.example", nullptr, nullptr, true},
        {"192.168.1.5", "http://192.168.1.5.evil.example", nullptr, nullptr, true},
        {"192.168.1.5", "http://192.168.1.5:8000", nullptr, nullptr, true},   // another port, another origin
        {"127.0.0.1:8080", "http://127.0.0.1", nullptr, nullptr, true},
        {"192.168.1.5", "null", nullptr, nullptr, true},
        {"192.168.1.5", "http://evil.example", "http://192.168.1.5/", nullptr, true},   // Origin decides
        {"192.168.1.5", nullptr, "http://evil.example/page", nullptr, true},
        {"192.168.1.5", nullptr, "http://192.168.1.5@evil.example/", nullptr, true},
        {"192.168.1.5", nullptr, "not a url", nullptr, true},
        {nullptr, "http://192.168.1.5", nullptr, nullptr, true},   // nothing to compare with
        {"192.168.1.5", "http://192.168.1.5", nullptr, "cross-site", true},
        {"192.168.1.5", "http://192.168.1.5", nullptr, "same-site", true},
        {"192.168.1.5", nullptr, nullptr, "cross-site", true},
    };
    for (const Case& c : cases) {
        // The dash replaces null pointers, which must not be streamed as C strings.
        EXPECT_EQ(c.crossSite, CrossSiteGuard::isCrossSite(c.host, c.origin, c.referer, c.fetchSite))
            << (c.host ? c.host : "-") << " " << (c.origin ? c.origin : "-") << " " << (c.referer ? c.referer : "-")
            << " " << (c.fetchSite ? c.fetchSite : "-");
    }
}

TEST(CrossSiteGuard, JsonContentType)
{
    // Parameters after the semicolon, outer spaces and letter case do not count.
    for (const char* yes : {"application/json", "application/json; charset=utf-8", " Application/JSON "}) {
        EXPECT_TRUE(CrossSiteGuard::isJsonType(yes)) << yes;
    }
    // The jsonp row catches a mere prefix comparison, and the last row has an empty type before
    // its semicolon.
    for (const char* no : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
                           "application/jsonp", "", ";application/json"}) {
        EXPECT_FALSE(CrossSiteGuard::isJsonType(no)) << no;
    }
    // A request without a Content-Type is not taken as JSON.
    EXPECT_FALSE(CrossSiteGuard::isJsonType(nullptr));
}

class CrossSiteTest : public WebFixture {
protected:
    // The event is global, and the accepted screenshot request leaves it at 1.
    ~CrossSiteTest() override { events.doScreenShot = 0; }
    // Status code of one curl request with the given extra arguments.
    std::string code(const std::string& method, const std::string& path, std::vector<std::string> args = {})
    {
        // The body is thrown away and curl prints the status code alone, so the output can be
        // compared as text. The limit of 20 seconds keeps a hanging server from blocking the test.
        std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "20", "-X", method};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(url(path));
        return runPeer(argv);
    }
    // Counts the whole records that can be read now; an empty device, an error or a short read
    // ends the count. A failed open also gives 0, so both tests later expect a count above 0,
    // which shows that the path works.
    size_t keyEvents()
    {
        int fd = open(root.at("/tmp/vdev/kbd").c_str(), O_RDONLY | O_NONBLOCK);
        size_t n = 0;
        InputEventRecord rec;
        while (fd >= 0 && read(fd, &rec, sizeof(rec)) == (ssize_t)sizeof(rec)) {
            n++;
        }
        if (fd >= 0) {
            close(fd);
        }
        return n;
    }
};

TEST_F(CrossSiteTest, RequestsFromOtherSitesChangeNothing)
{
    startServer();
    root.writeFile("/data/game.st", std::string(737280, 'g'));
    const std::string key = "{\"code\":30,\"state\":\"down\"}";
    const std::vector<std::string> json = {"-H", "Content-Type: application/json", "--data", key};
    const std::string evil = "Origin: http://evil.example";
    std::vector<std::string> args;

    args = json;
    args.insert(args.end(), {"-H", evil});
    EXPECT_EQ("403", code("POST", "/api/v1/keyboard", args));
    args = json;
    args.insert(args.end(), {"-H", "Referer: http://evil.example/page.html"});
    EXPECT_EQ("403", code("POST", "/api/v1/keyboard", args));
    // The query decodes to the same key as above, {"code":30,"state":"down"}. This route acts on a
    // GET too, so the method alone cannot decide whether a request is harmless.
    EXPECT_EQ("403", code("GET", "/api/v1/keyboard?key=%7B%22code%22%3A30%2C%22state%22%3A%22down%22%7D",
                          {"-H", "Sec-Fetch-Site: cross-site"}));
    EXPECT_EQ(0u, keyEvents());
    EXPECT_EQ("403", code("PUT", "/api/v1/floppy/3", {"-H", evil}));
    EXPECT_EQ("403", code("POST", "/api/v1/floppy/0", {"-H", evil, "-F", "file=@" + root.at("/data/game.st")}));
    // The upload must be refused before its file is stored, not just before it is put into the
    // slot.
    EXPECT_EQ(std::vector<std::string>{}, uploadFolder());
    EXPECT_EQ("", floppy.getImageName(0));
    EXPECT_EQ("403", code("GET", "/app/screencast/do_screenshot", {"-H", "Referer: http://evil.example/"}));
    EXPECT_EQ(0, events.doScreenShot.load());

    // The device's own pages and clients without an Origin work as before.
    args = json;
    // The Origin is the test server's own address with its port, which has to match the Host
    // header that curl sends.
    args.insert(args.end(), {"-H", "Origin: " + url("")});
    EXPECT_EQ("200", code("POST", "/api/v1/keyboard", args));
    EXPECT_EQ("200", code("POST", "/api/v1/keyboard", json));
    // One record for the request with its own Origin and one for the request without any; the
    // three refused ones added none.
    EXPECT_EQ(2u, keyEvents());
    EXPECT_EQ("200", code("POST", "/api/v1/floppy/0", {"-H", "Referer: " + url("/floppy.html"), "-F",
                                                       "file=@" + root.at("/data/game.st")}));
    EXPECT_EQ("game.st", floppy.getImageName(0));
    EXPECT_EQ("200", code("GET", "/app/screencast/do_screenshot", {"-H", "Referer: " + url("/remote.html")}));
    EXPECT_EQ(1, events.doScreenShot.load());
    // Reading pages are no danger: a link from elsewhere still opens them.
    EXPECT_EQ("200", code("GET", "/app/screencast/screenshot_query_vbl", {"-H", "Referer: http://evil.example/"}));
}

TEST_F(CrossSiteTest, JsonRoutesTakeOnlyJson)
{
    startServer();
    // What a form or a plain fetch of another page may send without asking first.
    for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x"}) {
        for (const char* path : {"/api/v1/keyboard", "/api/v1/mouse", "/api/v1/config/terminal"}) {
            SCOPED_TRACE(std::string(type) + " " + path);
            // One body with the fields for the keyboard, the mouse and the terminal, so that a
            // refusal comes from the content type and not from a missing field.
            std::string body = "{\"code\":30,\"state\":\"down\",\"key\":13,\"type\":\"relative\",\"x\":1,\"y\":1}";
            EXPECT_EQ("HTTP/1.1 415 Unsupported Media Type - JSON expected\r\nContent-Length: 0\r\n\r\n",
                      raw("POST", path, body, type));
        }
    }
    // Nine requests were sent, three types to three paths, and none may have pressed a key.
    EXPECT_EQ(0u, keyEvents());
    EXPECT_EQ(0u, raw("POST", "/api/v1/keyboard", "{\"code\":30,\"state\":\"down\"}", "application/json; charset=utf-8")
                      .rfind("HTTP/1.1 200 OK", 0));
    EXPECT_EQ(1u, keyEvents());
}

}   // namespace
