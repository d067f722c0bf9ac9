/*
 * Checks the date and screencast commands from the ST side down to what the web side reads. The
 * fixture starts a core loop around the simulated chips, hands it a date and a screencast service,
 * and sends commands through an StDriver; replies are checked in the StResult, and stored frames
 * are read straight from the shared ScreencastService. The time zone is set before a test body
 * runs, and the core must be stopped before the TranslatedDisk instance is deleted. Two further
 * tests use a ScreencastService alone, for concurrent readers and for a service without buffers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CCoreThread.h"
#include "core/Utils.h"
#include "drives/DateAcsiCommand.h"
#include "drives/DateService.h"
#include "drives/ScreencastAcsiCommand.h"
#include "drives/ScreencastService.h"
#include "drives/TranslatedDisk.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "tests/drives/DrivesTestSupport.h"
#include "tests/drives/StDriver.h"
#include "tests/support/TempRoot.h"

using drivestest::patternBytes;

namespace {

// The clock stands still at one moment.
class FixedDateService : public DateService {
public:
    time_t getTime() override { return now; }
    // Tests set this between two commands to move the clock; the next request then sees the new
    // moment.
    time_t now = 0;
};

// Local time in a zone with an offset, so that a mix-up with UTC shows.
class LocalZone {
public:
    // Sets TZ for the whole process and calls tzset so that the C library's time functions take it
    // up. One object at a time: each remembers just the value it found.
    explicit LocalZone(const char* tz)
    {
        const char* old = getenv("TZ");
        hadOld = old != nullptr;
        // Copied, because the text getenv points to may be gone after setenv.
        if (hadOld) oldValue = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~LocalZone()
    {
        if (hadOld) {
            setenv("TZ", oldValue.c_str(), 1);
        } else {
            // An unset TZ is not the same as an empty one, so it is removed rather than set to "".
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool hadOld = false;
    std::string oldValue;
};

// Turns a wall-clock time in the current zone into a time_t. The zone must already be set, since
// mktime reads TZ; the fixture's SetUp sees to that. Years count from 1900 and months from 0, so
// December 2026 goes in as 126 and 11.
time_t localTime(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // Lets mktime work out summer time from the date: 1 July falls under CEST, 31 January under
    // CET.
    t.tm_isdst = -1;
    return mktime(&t);
}

// What the ST driver sends: a screen or palette of `count` bytes in `mode`.
std::vector<uint8_t> frameParams(uint8_t mode, uint32_t count)
{
    // The count goes out in 24 bits, high byte first: 32000 is 0x7D00, sent as 00 7D 00.
    return {mode, (uint8_t)(count >> 16), (uint8_t)(count >> 8), (uint8_t)count};
}

// Date and screencast functions of module 3 through the real core loop, data
// transfer and simulated Ruvo, with the services main would hand over.
class DateScreencastTest : public ::testing::Test {
protected:
    // One hour ahead of UTC in winter and two in summer, with the rules spelled out so that no
    // zone database is needed.
    void SetUp() override { zone.reset(new LocalZone("CET-1CEST,M3.5.0,M10.5.0/3")); }

    // Either service may be null. The runner comes first because the disk is built on its data
    // transfer, and the disk is plugged in before the loop starts. A failed ASSERT here leaves
    // just this helper, not the calling test.
    void startCore(DateService* date, ScreencastService* screencast)
    {
        runner.reset(new CoreLoopRunner());
        td = TranslatedDisk::createInstance(runner->core().getDataTrans(), date, screencast);
        runner->core().plugTranslatedDisk(td, TranslatedDisk::mutex(), [] {
            TranslatedDisk::getInstance()->raisePendingReload();
        });
        ASSERT_TRUE(runner->start());
    }

    // Stops the loop before the disk it works with is deleted, then asks the simulated chips for
    // anything they noted during the test.
    void TearDown() override
    {
        if (runner) {
            runner->stop();
        }
        TranslatedDisk::deleteInstance();
        std::vector<std::string> findings = SimChips::get().findings();
        // The message after << is evaluated just when the check fails, so findings[0] is not
        // touched on an empty list.
        EXPECT_TRUE(findings.empty()) << findings[0];
    }

    // The count is passed apart from the data so that a test can announce more or fewer bytes than
    // it offers.
    StResult sendScreen(uint8_t mode, const std::vector<uint8_t>& data, uint32_t count) const
    {
        return st.call(TRAN_CMD_SENDSCREENCAST, frameParams(mode, count), data);
    }
    StResult sendPalette(uint8_t mode, const std::vector<uint8_t>& data) const
    {
        return st.call(TRAN_CMD_SCREENCASTPALETTE, frameParams(mode, (uint32_t)data.size()), data);
    }

    // Reads the stored frame as a web worker would, through the service's getter and without the
    // core.
    std::vector<uint8_t> webScreen()
    {
        std::vector<uint8_t> out(ScreencastService::kScreenSize);
        screencast.getScreen(out.data());
        return out;
    }
    std::vector<uint8_t> webPalette()
    {
        std::vector<uint8_t> out(ScreencastService::kPaletteSize);
        screencast.getPalette(out.data());
        return out;
    }

    // Members are destroyed in reverse order, so the runner goes before the services it was given
    // and the temporary root goes last.
    TempRoot root;
    std::unique_ptr<LocalZone> zone;
    FixedDateService date;
    ScreencastService screencast;
    std::unique_ptr<CoreLoopRunner> runner;
    TranslatedDisk* td = nullptr;
    StDriver st;
};

}   // namespace

TEST_F(DateScreencastTest, DateReplyIsTheLocalTime)
{
    date.now = localTime(2026, 12, 19, 18, 30, 5);
    date.start();
    startCore(&date, &screencast);

    StResult r = st.call(TRAN_CMD_GETDATETIME);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(0, r.status);
    // After three fixed bytes come year minus 1900, month from 0, day, hour, minute and second:
    // 0x7E is 126 for 2026, 0x0B is December, 0x13 the 19th, then 18:30:05. In UTC the hour would
    // be 17.
    std::vector<uint8_t> expected = {0x52, 0x54, 0x43, 0x7E, 0x0B, 0x13, 0x12, 0x1E, 0x05};
    // The rest of the reply has to be zero, so stale buffer contents would fail the comparison.
    expected.resize(datereply::kSize, 0);
    EXPECT_EQ(expected, r.dataIn);
    EXPECT_EQ("Sat, 19.12.2026 18:30:05", date.getTimeString());

    // Summer time in the same zone, and a January date.
    struct Case {
        time_t when;
        std::vector<uint8_t> fields;   // bytes 3-8
    } cases[] = {
        {localTime(2025, 7, 1, 0, 0, 59), {125, 6, 1, 0, 0, 59}},
        {localTime(2000, 1, 31, 23, 59, 0), {100, 0, 31, 23, 59, 0}},
    };
    // One second short of a minute past midnight on 1 July is still 30 June in UTC, so a mix-up
    // would change day, month and hour. January 2000 gives year 100 and month 0.
    for (const Case& c : cases) {
        date.now = c.when;
        r = st.call(TRAN_CMD_GETDATETIME);
        ASSERT_EQ(512u, r.dataIn.size());
        EXPECT_EQ(c.fields, std::vector<uint8_t>(r.dataIn.begin() + 3, r.dataIn.begin() + 9));
    }
}

// A service that is present but not started refuses without sending data. Starting it while the
// core runs is enough for the next command to succeed.
TEST_F(DateScreencastTest, DateBeforeTheServiceRunsAnswersStatus4)
{
    startCore(&date, nullptr);   // constructed, not started
    StResult r = st.call(TRAN_CMD_GETDATETIME);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(DateAcsiCommand::kStatusNotReady, r.status);
    EXPECT_TRUE(r.dataIn.empty());
    EXPECT_FALSE(date.isReady());
    date.start();
    EXPECT_TRUE(date.isReady());
    EXPECT_EQ(0, st.call(TRAN_CMD_GETDATETIME).status);
}

// With null services the date command reports not ready, while screen and palette commands still
// report success, so the ST side sees no error from a missing screencast service.
TEST_F(DateScreencastTest, CoreWithoutServices)
{
    startCore(nullptr, nullptr);
    StResult r = st.call(TRAN_CMD_GETDATETIME);
    EXPECT_EQ(DateAcsiCommand::kStatusNotReady, r.status);
    EXPECT_TRUE(r.dataIn.empty());
    r = sendScreen(0, patternBytes(32000, 1), 32000);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(32000u, Utils::get24bits(r.xfer + 4));   // the data is still taken
    EXPECT_EQ(0, sendPalette(0, patternBytes(32, 1)).status);
}

TEST_F(DateScreencastTest, ScreensReachTheWebByteForByte)
{
    screencast.start();
    // The state right after start: mode 0, a black screen, and a palette whose first two bytes are
    // 0xFF with the rest zero.
    EXPECT_EQ(0, screencast.getScreenMode());
    std::vector<uint8_t> black(32000, 0);
    EXPECT_EQ(black, webScreen());
    std::vector<uint8_t> initialPalette(32, 0);
    initialPalette[0] = initialPalette[1] = 0xFF;
    EXPECT_EQ(initialPalette, webPalette());
    startCore(&date, &screencast);

    std::vector<uint8_t> frame = patternBytes(32000, 3);
    StResult r = sendScreen(1, frame, 32000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(frame, webScreen());
    EXPECT_EQ(1, screencast.getScreenMode());
    // A different pattern seed from the frame before, so a second screen that was not stored would
    // show.
    frame = patternBytes(32000, 4);
    EXPECT_EQ(0, sendScreen(0, frame, 32000).status);
    EXPECT_EQ(frame, webScreen());
    EXPECT_EQ(0, screencast.getScreenMode());

    // Refused frames leave the stored one as it was, and move no data.
    struct Refused {
        uint8_t mode;
        uint32_t count;
        uint8_t status;
    } refused[] = {
        {3, 32000, TRAN_STATUS_NOT_HANDLED},
        {0xFF, 32000, TRAN_STATUS_NOT_HANDLED},
        {0, 64001, EINTRN},
        {0, 0xFFFFFF, EINTRN},
    };
    // Modes 3 and 0xFF are refused as not handled; 64001 is one byte above the largest accepted
    // count and 0xFFFFFF the largest that 24 bits can carry.
    for (const Refused& c : refused) {
        SCOPED_TRACE(testing::Message() << (int)c.mode << " / " << c.count);
        // Offers 64016 bytes, which is 64001 rounded up to a multiple of 16, so a wrongly accepted
        // command would have data to take.
        r = sendScreen(c.mode, patternBytes(64016, 9), c.count);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(0u, Utils::get24bits(r.xfer + 4));
        EXPECT_EQ(frame, webScreen());
        EXPECT_EQ(0, screencast.getScreenMode());
    }

    // The largest count fills the receive buffer; the screen is its first 32000 bytes.
    std::vector<uint8_t> big = patternBytes(64000, 5);
    r = sendScreen(2, big, 64000);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(64000u, Utils::get24bits(r.xfer + 4));
    EXPECT_EQ(std::vector<uint8_t>(big.begin(), big.begin() + 32000), webScreen());

    // A short count travels rounded up to 16; the rest of the frame is what the buffer held.
    std::vector<uint8_t> small = patternBytes(16, 6);
    r = sendScreen(0, small, 10);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(16u, Utils::get24bits(r.xfer + 4));
    // Bytes 0 to 15 come from the short command, bytes 16 to 31999 from the 64000-byte one before
    // it. This depends on the order of the two sends.
    std::vector<uint8_t> expected(big.begin(), big.begin() + 32000);
    std::copy(small.begin(), small.end(), expected.begin());
    EXPECT_EQ(expected, webScreen());
}

TEST_F(DateScreencastTest, PaletteIsStoredAsSentExceptInHighResolution)
{
    screencast.start();
    startCore(&date, &screencast);
    std::vector<uint8_t> palette = patternBytes(32, 8);
    // The first four bytes are chosen to differ from FF FF 00 00, so the replacement made in mode
    // 2 can be told from the palette as sent.
    palette[0] = 0x07;
    palette[1] = 0x77;
    palette[2] = 0x00;
    palette[3] = 0x12;

    ASSERT_EQ(0, sendPalette(0, palette).status);
    EXPECT_EQ(palette, webPalette());

    // Mode 2 overwrites the first two colours and leaves bytes 4 to 31 as sent. The palette
    // command also sets the screen mode, which the check below reads back.
    ASSERT_EQ(0, sendPalette(2, palette).status);
    std::vector<uint8_t> mono = palette;
    mono[0] = mono[1] = 0xFF;
    mono[2] = mono[3] = 0x00;
    EXPECT_EQ(mono, webPalette());
    EXPECT_EQ(2, screencast.getScreenMode());

    EXPECT_EQ(TRAN_STATUS_NOT_HANDLED, sendPalette(3, palette).status);
    EXPECT_EQ(mono, webPalette());
}

// A web worker reading while the ST sends never sees half of one frame and half
// of another.
TEST(ScreencastService, ReadersGetWholeFrames)
{
    TempRoot root;
    ScreencastService service;
    service.start();
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        std::vector<uint8_t> out(ScreencastService::kScreenSize);
        while (!done) {
            service.getScreen(out.data());
            // Each frame written is a single repeated value, and so is the black one at the start;
            // two different bytes in one copy therefore mean a torn read.
            for (uint8_t b : out) {
                if (b != out[0]) {
                    torn++;
                    break;
                }
            }
        }
    });
    std::vector<uint8_t> frame(ScreencastService::kScreenSize);
    for (int i = 0; i < 2000; i++) {
        // The value wraps after 255, but neighbouring frames still differ, which is all the
        // reader's check needs.
        std::fill(frame.begin(), frame.end(), (uint8_t)i);
        service.setScreen(frame.data());
    }
    // Must come before the join, or the reader would never leave its loop.
    done = true;
    reader.join();
    EXPECT_EQ(0, torn.load());
}

TEST(ScreencastService, WithoutBuffersReadersGetBlackAndWritesAreDropped)
{
    TempRoot root;
    ScreencastService service;
    // The input is 0x55 and the output is filled with 0xAA beforehand, so zeros can come from
    // neither a stored frame nor an untouched buffer.
    std::vector<uint8_t> data(ScreencastService::kScreenSize, 0x55);
    std::vector<uint8_t> out(ScreencastService::kScreenSize, 0xAA);
    service.setScreen(data.data());
    service.setPalette(data.data());
    service.getScreen(out.data());
    EXPECT_EQ(std::vector<uint8_t>(ScreencastService::kScreenSize, 0), out);

    service.start();
    service.setScreen(data.data());
    service.stop();
    // Filled again because the earlier read left zeros, which would hide a getScreen that writes
    // nothing after stop.
    out.assign(out.size(), 0xAA);
    service.getScreen(out.data());
    EXPECT_EQ(std::vector<uint8_t>(ScreencastService::kScreenSize, 0), out);
    service.getPalette(out.data());
    // The buffer is screen-sized, so just its first kPaletteSize bytes are compared.
    EXPECT_EQ(std::vector<uint8_t>(ScreencastService::kPaletteSize, 0),
              std::vector<uint8_t>(out.begin(), out.begin() + ScreencastService::kPaletteSize));

    EXPECT_EQ(20, service.getFrameSkip());
}
