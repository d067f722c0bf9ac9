/*
 * Sends mouse and keyboard packets to the web API and checks that they come out as input events in
 * the virtual device FIFOs. Each test passes a table of requests and exact answers to check(),
 * which sends them as one batch, and afterwards drains the FIFO with events(). The events must
 * match the accepted packets in order. Packets that are refused or have no effect are missing from
 * the expected list, so an event written for one of them is a mismatch.
 */
#include <fcntl.h>
#include <unistd.h>

#include "ikbd/InputDevice.h"
#include "tests/web/WebTestSupport.h"

using namespace webtest;

namespace {

const char* const kJson = "application/json";
// Requests that cause no event get this answer too, so it does not prove that a packet had an
// effect; the FIFO contents do.
const char* const kEmptyOk = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache: no-cache\r\nContent-Length: 0\r\n\r\n";

// Carries just the three record fields the tests compare.
struct Event {
    uint16_t type;
    uint16_t code;
    int32_t value;
    bool operator==(const Event& o) const { return type == o.type && code == o.code && value == o.value; }
};

// GoogleTest prints values with this operator, so a failed comparison lists readable triples
// instead of raw bytes. It is found because it lives in the same namespace as Event.
std::ostream& operator<<(std::ostream& os, const Event& e)
{
    return os << "{" << e.type << "," << e.code << "," << e.value << "}";
}

class InputResourceTest : public WebFixture {
protected:
    // Every event waiting in a virtual device FIFO, read the way the IKBD thread reads it.
    std::vector<Event> events(const char* fifo)
    {
        // Without O_NONBLOCK, opening a FIFO that has no writer would block, and so would reading
        // one that is empty but still open for writing.
        int fd = open(root.at(fifo).c_str(), O_RDONLY | O_NONBLOCK);
        // An ASSERT cannot be used here because it returns without a value and this method returns
        // a vector.
        EXPECT_GE(fd, 0);
        std::vector<Event> out;
        InputEventRecord rec;
        // On an empty FIFO read() gives -1 or 0, depending on whether a writer has it open, and
        // both end the loop. Reading removes the records, so a second call would see only newer
        // ones.
        while (read(fd, &rec, sizeof(rec)) == (ssize_t)sizeof(rec)) {
            out.push_back({rec.type, rec.code, rec.value});
        }
        close(fd);
        return out;
    }

    struct Case {
        Request request;
        std::string answer;
    };
    // Answers are matched to cases by position, so the table order is also the order of the events
    // in the FIFO.
    void check(const std::vector<Case>& cases)
    {
        std::vector<Request> requests;
        for (const Case& c : cases) {
            requests.push_back(c.request);
        }
        std::vector<std::string> answers = batch(requests);
        // Guards the indexing below. A failure here leaves check() only; the calling test goes on
        // to compare the events.
        ASSERT_EQ(cases.size(), answers.size());
        for (size_t i = 0; i < cases.size(); i++) {
            EXPECT_EQ(cases[i].answer, answers[i]) << cases[i].request.method << " " << cases[i].request.path << " "
                                                   << cases[i].request.body;
        }
    }
};

// The same JSON may come as a POST body or percent-encoded in the query of a GET. A GET without a
// query and a POST with an empty body are accepted and do nothing.
TEST_F(InputResourceTest, MousePacketsReachTheVirtualMouse)
{
    startServer();
    check({
        {{"GET", "/api/v1/mouse", "", ""}, kEmptyOk},
        {{"POST", "/api/v1/mouse", "{\"type\":\"relative\",\"x\":5,\"y\":-3}", kJson}, kEmptyOk},
        {{"GET", "/api/v1/mouse?rel=%7B%22type%22%3A%22buttonleft%22%2C%22state%22%3A%22down%22%7D", "", ""}, kEmptyOk},
        {{"POST", "/api/v1/mouse", "{\"type\":\"buttonright\",\"state\":\"up\"}", kJson}, kEmptyOk},
        {{"POST", "/api/v1/mouse", "{\"type\":\"buttonleft\",\"state\":\"down up\"}", kJson}, kEmptyOk},
        {{"POST", "/api/v1/mouse", "{\"type\":\"wheel\",\"x\":1}", kJson}, kEmptyOk},
        {{"POST", "/api/v1/mouse", "", kJson}, kEmptyOk},
        {{"POST", "/api/v1/mouse", "{\"type\":", kJson}, "HTTP/1.1 400 Bad Request - json malformed\r\n\r\n"},
        {{"POST", "/api/v1/mouse", "{\"x\":1}", kJson}, "HTTP/1.1 400 Bad Request - unknown mouse packet type ''\r\n\r\n"},
        {{"POST", "/api/v1/mouse", "{\"type\":7}", kJson}, "HTTP/1.1 400 Bad Request - unknown mouse packet type ''\r\n\r\n"},
        {{"POST", "/api/v1/mouse", "{\"type\":\"buttonleft\"}", kJson},
         "HTTP/1.1 400 Bad Request - mouse button state missing\r\n\r\n"},
        {{"POST", "/api/v1/mouse", "{\"type\":\"buttonleft\",\"state\":\"sideways\"}", kJson},
         "HTTP/1.1 400 Bad Request - unknown mouse button state 'sideways'\r\n\r\n"},
        // Client text in the status line cannot end it or add a header.
        {{"POST", "/api/v1/mouse", "{\"type\":\"buttonleft\",\"state\":\"a\\r\\nX-Evil: 1\"}", kJson},
         "HTTP/1.1 400 Bad Request - unknown mouse button state 'aX-Evil: 1'\r\n\r\n"},
        {{"POST", "/api/v1/mouse", "{\"type\":\"relative\",\"x\":5}", kJson},
         "HTTP/1.1 400 Bad Request - mouse position missing\r\n\r\n"},
    });
    // A relative packet becomes two records, X before Y. The state "down up" yields a single
    // release, value 0, and the wheel packet yields nothing. The relative packet without y is
    // refused as a whole, so its x of 5 does not appear a second time.
    std::vector<Event> expected = {
        {EVT_REL, CODE_REL_X, 5}, {EVT_REL, CODE_REL_Y, -3}, {EVT_KEY, CODE_BTN_LEFT, 1},
        {EVT_KEY, CODE_BTN_RIGHT, 0}, {EVT_KEY, CODE_BTN_LEFT, 0},
    };
    EXPECT_EQ(expected, events("/tmp/vdev/mouse"));
}

// Event codes are 16 bits wide: cut down to that, 70000 would turn into 4464 and pass for another
// key. Such a code is therefore refused, like zero and negative ones.
TEST_F(InputResourceTest, KeyEventsReachTheVirtualKeyboard)
{
    startServer();
    check({
        {{"POST", "/api/v1/keyboard", "{\"code\":30,\"state\":\"down\"}", kJson}, kEmptyOk},
        {{"GET", "/api/v1/keyboard?key=%7B%22code%22%3A30%2C%22state%22%3A%22up%22%7D", "", ""}, kEmptyOk},
        {{"POST", "/api/v1/keyboard", "{\"code\":57,\"state\":\"downup\"}", kJson}, kEmptyOk},
        {{"GET", "/api/v1/keyboard", "", ""}, kEmptyOk},
        {{"POST", "/api/v1/keyboard", "{\"code\":0,\"state\":\"down\"}", kJson},
         "HTTP/1.1 400 Bad Request - invalid key code\r\n\r\n"},
        {{"POST", "/api/v1/keyboard", "{\"code\":-4,\"state\":\"down\"}", kJson},
         "HTTP/1.1 400 Bad Request - invalid key code\r\n\r\n"},
        {{"POST", "/api/v1/keyboard", "{\"code\":70000,\"state\":\"down\"}", kJson},
         "HTTP/1.1 400 Bad Request - invalid key code\r\n\r\n"},
        {{"POST", "/api/v1/keyboard", "{\"state\":\"down\"}", kJson}, "HTTP/1.1 400 Bad Request - key code missing\r\n\r\n"},
        {{"POST", "/api/v1/keyboard", "{\"code\":30}", kJson}, "HTTP/1.1 400 Bad Request - key state missing\r\n\r\n"},
        {{"POST", "/api/v1/keyboard", "{\"code\":30,\"state\":1}", kJson},
         "HTTP/1.1 400 Bad Request - key state missing\r\n\r\n"},
        {{"POST", "/api/v1/keyboard", "{\"code\":30,\"state\":\"hold\"}", kJson},
         "HTTP/1.1 400 Bad Request - unknown key state 'hold'\r\n\r\n"},
        {{"POST", "/api/v1/keyboard", "not json", kJson}, "HTTP/1.1 400 Bad Request - json malformed\r\n\r\n"},
    });
    // Key 57 was sent as "downup" and shows up as one release, without a press before it.
    std::vector<Event> expected = {{EVT_KEY, 30, 1}, {EVT_KEY, 30, 0}, {EVT_KEY, 57, 0}};
    EXPECT_EQ(expected, events("/tmp/vdev/kbd"));
}

TEST_F(InputResourceTest, LongBodiesAreCutBeforeParsing)
{
    startServer();
    // 1023 bytes are read: a longer document loses its end and is malformed.
    std::string json = "{\"code\":30,\"state\":\"down\",\"pad\":\"" + std::string(1000, 'p') + "\"}";
    ASSERT_GT(json.size(), 1023u);
    std::string head = "{\"code\":31,\"state\":\"down\",\"pad\":\"";
    // Fills up to the limit exactly: 33 bytes in front, 988 of padding and 2 to close the string
    // and the object.
    std::string fits = head + std::string(1023 - head.size() - 2, 'p') + "\"}";
    ASSERT_EQ(1023u, fits.size());
    check({
        {{"POST", "/api/v1/keyboard", json, kJson}, "HTTP/1.1 400 Bad Request - json malformed\r\n\r\n"},
        {{"POST", "/api/v1/keyboard", fits, kJson}, kEmptyOk},
    });
    // Key 30 must be missing: though its code and state lie within the part that was read, a
    // malformed document has no effect at all.
    std::vector<Event> expected = {{EVT_KEY, 31, 1}};
    EXPECT_EQ(expected, events("/tmp/vdev/kbd"));
}

}   // namespace
