/*
 * Steps TimeSync through its states by hand, against a small NTP server and a web server on
 * loopback and a host object that records the clock commands. A cycle makes up to three NTP tries,
 * falls back to a web page when they fail, and then returns to its start state with a long or
 * short wait. The tests call process(false) for a timed step and process(true) once a datagram is
 * waiting, so they need not sit through the real waits. The service endpoints are static, so the
 * fixture sets them before a TimeSync is made and restores the defaults afterwards.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/CommandLineFlags.h"
#include "core/DownloadQueue.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "services/Downloader.h"
#include "services/TimeSync.h"
#include "tests/services/HttpTestServer.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/RecordingHostSystem.h"
#include "tests/support/TempRoot.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A tiny NTP server on 127.0.0.1: the test reads each request and decides the answer.
class NtpResponder {
public:
    NtpResponder()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a;
        // The zeroed port asks the kernel for any free one, and getsockname then reads back which
        // it chose, so that the fixture can pass it to TimeSync.
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (struct sockaddr*)&a, sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, (struct sockaddr*)&a, &len);
        port = ntohs(a.sin_port);
    }
    ~NtpResponder() { close(fd); }

    // Waits up to 2 s for one request; false when none came.
    bool receive(Bytes& request)
    {
        // recvfrom on this blocking socket would wait without limit, so select checks first
        // whether something has come.
        if (!readable(fd, 2000)) return false;
        uint8_t buf[1500];
        socklen_t len = sizeof(client);
        // The sender's address stays in client for reply(), which therefore needs a successful
        // receive() before it.
        ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr*)&client, &len);
        if (n < 0) return false;
        request.assign(buf, buf + n);
        return true;
    }
    // Answers the last request with this Unix time as the transmit timestamp, from fromFd (default: the server).
    void reply(int64_t unixTime, size_t size = 48, int fromFd = -1)
    {
        Bytes r(size, 0);
        r[0] = 0x1C;   // version 3, server
        // NTP counts seconds from 1900 and Unix from 1970, which are 2208988800 s apart. The cast
        // keeps the low 32 bits: Unix time 2085978496, in February 2036, gives 0 and counting
        // starts again. The dates from 2037 on thus go out as small numbers, and the receiver has
        // to place them in the next era.
        uint32_t ntp = (uint32_t)((uint64_t)unixTime + 2208988800ull);
        // The seconds of the transmit timestamp fill bytes 40 to 43, so a reply under 44 bytes
        // goes out without them and nothing is written past its end.
        if (size >= 44) Utils::storeDword(r.data() + 40, ntp);
        sendto(fromFd < 0 ? fd : fromFd, r.data(), r.size(), 0, (struct sockaddr*)&client, sizeof(client));
    }
    static bool readable(int s, int ms)
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        // Splits the wait into seconds and microseconds: 2000 ms becomes 2 s and 0, 100 ms becomes
        // 0 s and 100000. A time-out (0) and an error (-1) both count as not readable.
        struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        return select(s + 1, &set, nullptr, nullptr, &tv) == 1;
    }

    int fd = -1;
    uint16_t port = 0;
    struct sockaddr_in client;
};

// Noon UTC of that day in Unix seconds, counted here: the C library's time_t may be
// 32 bits and end in 2038.
int64_t utc(int year, int month, int day)
{
    auto leap = [](int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); };
    static const int daysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    // Days since 1 January, where the leap day counts only from March on. 21 December 2026 gives
    // 334 + 0 + 20 = 354; the loop adds 20454 days for 1970 to 2025, and with noon the result is
    // 1797854400.
    int64_t days = daysBefore[month - 1] + (month > 2 && leap(year)) + day - 1;
    for (int y = 1970; y < year; y++) {
        days += leap(y) ? 366 : 365;
    }
    return days * 86400 + 12 * 3600;
}

class TimeSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        flags.logLevel = LOG_DEBUG;
        Settings().setString("TIME_NTP_SERVER", "127.0.0.1");
        TimeSync::setServiceEndpoints(ntp.port, server.url("/quorvane/time.php"));
    }
    void TearDown() override
    {
        // The endpoints are shared by every TimeSync in the process, so later tests would
        // otherwise get the ports of servers that are gone.
        TimeSync::setServiceEndpoints(TimeSync::kNtpPort, TimeSync::defaultTimePageUrl());
        flags.logLevel = LOG_ERROR;
    }
    // Runs the step the periodic thread would run now and checks the request that went out.
    void sendTry(TimeSync& ts, int expectState)
    {
        // The step sets its due time somewhere between these two readings. Measured from the
        // earlier one the wait is at least kReplyWaitMs, and from the later one at most that, so
        // the check is exact without knowing the moment itself.
        uint32_t before = Utils::getCurrentMs();
        ts.process(false);
        uint32_t after = Utils::getCurrentMs();
        ASSERT_EQ(expectState, ts.getState());
        EXPECT_GE(ts.getNextProcessTime() - before, TimeSync::kReplyWaitMs);
        EXPECT_LE(ts.getNextProcessTime() - after, TimeSync::kReplyWaitMs);
        Bytes req;
        ASSERT_TRUE(ntp.receive(req));
        // The whole packet is compared: 48 bytes, zero except for the first.
        Bytes expected(48, 0);
        expected[0] = 0x08;
        EXPECT_EQ(expected, req);
    }
    bool replyArrived(TimeSync& ts) { return NtpResponder::readable(ts.getSocket(), 2000); }
    // The subtraction is unsigned, so a step 5 ms overdue gives 4294967291 and fails the
    // upper-bound checks.
    uint32_t dueIn(const TimeSync& ts) const { return ts.getNextProcessTime() - Utils::getCurrentMs(); }

    TempRoot root;
    RecordingHostSystem host;
    NtpResponder ntp;
    HttpTestServer server;
};

}  // namespace

TEST_F(TimeSyncTest, ThreeSilentTriesThenTheWebThenAMinute)
{
    TimeSync ts;
    EXPECT_EQ(TimeSync::TS_STATE_START, ts.getState());
    EXPECT_LE(dueIn(ts), TimeSync::kFirstStepMs);
    EXPECT_FALSE(ts.waitingForReply());

    sendTry(ts, TimeSync::TS_STATE_NTP_SENT_1);
    EXPECT_TRUE(ts.waitingForReply());
    // process() goes by the state and not by the clock, so calling it again at once stands for a
    // reply wait that ran out.
    sendTry(ts, TimeSync::TS_STATE_NTP_SENT_2);
    sendTry(ts, TimeSync::TS_STATE_NTP_SENT_3);
    uint32_t due = ts.getNextProcessTime();
    ts.process(false);
    EXPECT_EQ(TimeSync::TS_STATE_NTP_FAILED, ts.getState());
    EXPECT_EQ(due, ts.getNextProcessTime()) << "the web request runs at the next pass";
    EXPECT_FALSE(ts.waitingForReply());

    // No download thread: the request fails at once.
    ts.process(false);
    // The state is pending even though the request has already failed; the result is picked up by
    // the next poll.
    EXPECT_EQ(TimeSync::TS_STATE_WEB_PENDING, ts.getState());
    EXPECT_LE(dueIn(ts), TimeSync::kWebPollMs);
    ts.process(false);
    EXPECT_EQ(TimeSync::TS_STATE_WEB_FAILED, ts.getState());
    ts.process(false);
    EXPECT_EQ(TimeSync::TS_STATE_START, ts.getState());
    EXPECT_EQ(-1, ts.getSocket());
    // The second of slack covers the time between setting the due time and reading the clock here.
    EXPECT_GT(dueIn(ts), TimeSync::kRetryMs - 1000);
    EXPECT_LE(dueIn(ts), TimeSync::kRetryMs);
    EXPECT_TRUE(host.commands().empty());
}

TEST_F(TimeSyncTest, ReplyYearDecides)
{
    struct Case {
        int year;
        int state;
    };
    // Past 2038 where the C library offers 64-bit time (glibc 2.34 and later, and every
    // 64-bit system); a 32-bit time refuses it with its own line.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    const bool time64 = true;
#else
    const bool time64 = sizeof(time_t) >= 8;
#endif
    // Years 2018 to 2050 are accepted, and the list tests both edges from either side. 2037 still
    // fits a 32-bit time but lies past the point where the NTP seconds start again from 0; 2039
    // and 2050 need the wider time as well.
    for (const Case& c : std::vector<Case>{{2017, TimeSync::TS_STATE_NTP_FAILED},
                                           {2018, TimeSync::TS_STATE_SYNCED},
                                           {2024, TimeSync::TS_STATE_SYNCED},
                                           {2037, TimeSync::TS_STATE_SYNCED},
                                           {2039, time64 ? TimeSync::TS_STATE_SYNCED : TimeSync::TS_STATE_NTP_FAILED},
                                           {2050, time64 ? TimeSync::TS_STATE_SYNCED : TimeSync::TS_STATE_NTP_FAILED},
                                           {2051, TimeSync::TS_STATE_NTP_FAILED}}) {
        // Empties the record so that the commands compared below belong to this year alone.
        host.clear();
        TimeSync ts;
        sendTry(ts, TimeSync::TS_STATE_NTP_SENT_1);
        int64_t t = utc(c.year, 1, 1);
        ntp.reply(t);
        ASSERT_TRUE(replyArrived(ts));
        ts.process(true);
        EXPECT_EQ(c.state, ts.getState()) << c.year;
        std::vector<std::string> expected;
        if (c.state == TimeSync::TS_STATE_SYNCED) {
            expected.push_back("setclock " + std::to_string((long long)t));
        }
        EXPECT_EQ(expected, host.commands()) << c.year;
        if (!time64 && c.year > 2038 && c.year <= 2050) {
            EXPECT_NE(std::string::npos, root.readFile("/var/log/qv.log").find("is past 2038")) << c.year;
        }
    }
}

TEST_F(TimeSyncTest, ReplyOnTheSecondTryEndsTheCycleAndTheNextComesInHalfAnHour)
{
    TimeSync ts;
    sendTry(ts, TimeSync::TS_STATE_NTP_SENT_1);
    sendTry(ts, TimeSync::TS_STATE_NTP_SENT_2);
    uint32_t due = ts.getNextProcessTime();
    ntp.reply(utc(2025, 6, 1));
    ASSERT_TRUE(replyArrived(ts));
    ts.process(true);
    EXPECT_EQ(TimeSync::TS_STATE_SYNCED, ts.getState());
    EXPECT_EQ(due, ts.getNextProcessTime()) << "the pending 5 s wait stays";
    EXPECT_FALSE(ts.waitingForReply());

    // The wait after a success runs out here: the step closes the socket, returns to the start
    // state and sets the long wait.
    ts.process(false);
    EXPECT_EQ(TimeSync::TS_STATE_START, ts.getState());
    EXPECT_EQ(-1, ts.getSocket());
    EXPECT_GT(dueIn(ts), TimeSync::kResyncMs - 1000);
    sendTry(ts, TimeSync::TS_STATE_NTP_SENT_1);   // a new socket for the new cycle
}

TEST_F(TimeSyncTest, OnlyAWholeReplyFromTheServerAskedCounts)
{
    TimeSync ts;
    sendTry(ts, TimeSync::TS_STATE_NTP_SENT_1);

    // This socket is not bound, so the kernel gives it a port of its own on the first send. The
    // address matches the server asked and the port does not.
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(other, 0);
    ntp.reply(utc(2030, 1, 1), 48, other);   // right address, wrong port
    ASSERT_TRUE(replyArrived(ts));
    // A refused datagram must be taken off the socket and leave the try open, or the good reply
    // that comes third would not be the one read by the last call. The refused ones say 2030 and
    // the good one 2026, so the recorded command shows which was used.
    ts.process(true);
    EXPECT_EQ(TimeSync::TS_STATE_NTP_SENT_1, ts.getState());
    close(other);

    ntp.reply(utc(2030, 1, 1), 40);   // cut before the transmit timestamp
    ASSERT_TRUE(replyArrived(ts));
    ts.process(true);
    EXPECT_EQ(TimeSync::TS_STATE_NTP_SENT_1, ts.getState());
    EXPECT_TRUE(host.commands().empty());

    int64_t t = utc(2026, 12, 21);
    ntp.reply(t);
    ASSERT_TRUE(replyArrived(ts));
    ts.process(true);
    EXPECT_EQ(TimeSync::TS_STATE_SYNCED, ts.getState());
    EXPECT_EQ(std::vector<std::string>{"setclock " + std::to_string((long long)t)}, host.commands());
}

TEST_F(TimeSyncTest, ClockAndServerFailuresGoToTheWeb)
{
    host.result = -1;   // the clock refuses
    TimeSync ts;
    sendTry(ts, TimeSync::TS_STATE_NTP_SENT_1);
    ntp.reply(utc(2024, 2, 2));
    ASSERT_TRUE(replyArrived(ts));
    // The reply itself is good; it is the failed clock call that turns the try into NTP_FAILED.
    ts.process(true);
    EXPECT_EQ(TimeSync::TS_STATE_NTP_FAILED, ts.getState());

    Settings().setString("TIME_NTP_SERVER", "time.example");   // not an IPv4 address
    TimeSync ts2;
    ts2.process(false);
    EXPECT_EQ(TimeSync::TS_STATE_NTP_FAILED, ts2.getState());
    // The earlier request was already read in sendTry, so anything readable now would have come
    // from ts2.
    EXPECT_FALSE(NtpResponder::readable(ntp.fd, 100));
}

// The time page through the real download thread from a loopback server.
class TimeSyncWeb : public TimeSyncTest {
protected:
    void SetUp() override
    {
        // The base goes first because it stores a working NTP address, which the last line here
        // replaces.
        TimeSyncTest::SetUp();
        bypassProxiesForLoopback();
        Downloader::resetState();
        Downloader::initBackground();
        worker = std::thread([] { Downloader::run(); });
        Settings().setString("TIME_NTP_SERVER", "bad");   // straight to the web
    }
    void TearDown() override
    {
        // The thread has to be told to stop before the join can return. The base part comes last,
        // when no download is running.
        Downloader::stopBackground();
        worker.join();
        Downloader::cleanupBeforeQuit();
        TimeSyncTest::TearDown();
    }
    // One cycle from the NTP failure to the end of the web request.
    int webCycle()
    {
        TimeSync ts;
        ts.process(false);
        EXPECT_EQ(TimeSync::TS_STATE_NTP_FAILED, ts.getState());
        ts.process(false);
        EXPECT_EQ(TimeSync::TS_STATE_WEB_PENDING, ts.getState());
        // About 5 s of polling at most. If the request is still open then, the pending state is
        // returned and the caller's comparison fails.
        for (int i = 0; i < 500 && ts.getState() == TimeSync::TS_STATE_WEB_PENDING; i++) {
            Utils::sleepMs(10);
            ts.process(false);
        }
        return ts.getState();
    }
    std::vector<std::string> dateCommands() const
    {
        std::vector<std::string> out;
        for (const std::string& c : host.commands()) {
            if (c.compare(0, 5, "date ") == 0) out.push_back(c);
        }
        return out;
    }
    std::thread worker;
};

TEST_F(TimeSyncWeb, PageSetsTheClockThroughTheDateTool)
{
    // The first line has two fields, so the date has to come from the third field of the second
    // line.
    server.setAnswer("/quorvane/time.php", 200, "header line\nnow is 2026-12-21T08:30:00Z\n");
    EXPECT_EQ(TimeSync::TS_STATE_SYNCED, webCycle());
    EXPECT_EQ(std::vector<std::string>{"date -s 2026-12-21T08:30:00Z"}, dateCommands());
    EXPECT_TRUE(root.exists("/tmp/time.php"));
    EXPECT_EQ(1u, server.requests().size());
    EXPECT_EQ(DOWNLOAD_STATE_DONE, timeSyncWebStatus.load());
}

TEST_F(TimeSyncWeb, FailuresRetryInAMinute)
{
    struct Case {
        const char* what;
        int status;
        const char* body;
        int toolResult;
        size_t dateRuns;
    };
    // The date tool runs only when a page arrived and had a third field, so the last case alone
    // expects a run; there the tool's result of 1 is the failure.
    const std::vector<Case> cases = {
        {"download fails", 404, "", 0, 0},
        {"no third field", 200, "just two\n", 0, 0},
        {"date tool refuses", 200, "a b --help\n", 1, 1},
    };
    for (const Case& c : cases) {
        host.clear();
        host.result = c.toolResult;
        // Removes the page an earlier case saved, so that a failed download cannot be covered up
        // by an old file.
        unlink(root.at("/tmp/time.php").c_str());
        server.setAnswer("/quorvane/time.php", c.status, c.body);
        EXPECT_EQ(TimeSync::TS_STATE_WEB_FAILED, webCycle()) << c.what;
        EXPECT_EQ(c.dateRuns, dateCommands().size()) << c.what;
    }
    // An option-looking date stays the argument of the set option.
    EXPECT_EQ(std::vector<std::string>{"date -s --help"}, dateCommands());
}
