/*
 * Sends complete ACSI and ICD commands to the running target and checks reply bytes, status,
 * stored sense and the image files behind it. The fixture puts a patterned image on ID 3 and the
 * boot medium on ID 1; a medium attached later lands on ID 4. A failed command returns status 2
 * and leaves its reason in the sense of that ID, which h.sense() fetches and thereby clears.
 * Changes to the media go through h.locked() while the target runs, and detaching comes before a
 * written file is read back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include "drives/Scsi.h"
#include "core/AcsiDataTrans.h"
#include "core/HwInfo.h"
#include "sim/SimChips.h"
#include "tests/drives/ScsiHarness.h"

using namespace drivestest;

namespace {

// These numbers follow from the type list in SetUp: 3 is the first raw ID and takes the configured
// image, 4 is the next one free. IDs 5 and 6 stay empty.
const int kImageId = 3;
const int kRoId = 4;
const int kBootId = 1;
const uint32_t kSectors = 40000;   // room for 32767-sector transfers

struct ScsiCommandTest : ::testing::Test {
    ScsiHarness h;
    std::string imgPath;
    // What the image file held at the start, used as the expected data for reads and for areas
    // that must not change.
    std::vector<uint8_t> content;

    void SetUp() override
    {
        // Boot files, image, types and setting all have to be in place before start(), which reads
        // them.
        h.writeBootFiles();
        content = patternBytes((size_t)kSectors * 512, 21);
        imgPath = h.image("disk.img", content);
        h.setDevTypes({DEVTYPE_OFF, DEVTYPE_TRANSLATED, DEVTYPE_OFF, DEVTYPE_RAW, DEVTYPE_RAW, DEVTYPE_RAW, DEVTYPE_RAW});
        h.setHddImage(imgPath);
        ASSERT_TRUE(h.start());
    }
    void TearDown() override
    {
        h.stop();
        // A command that hung fails the test here, even if the test itself did not look at
        // timedOut.
        EXPECT_EQ(h.timeouts, 0);
        std::vector<std::string> f = h.findings();
        EXPECT_TRUE(f.empty()) << f[0];
    }
    // The range must lie inside the image, as the iterators are not checked.
    std::vector<uint8_t> sectors(uint32_t lba, uint32_t count) const
    {
        return std::vector<uint8_t>(content.begin() + (size_t)lba * 512, content.begin() + (size_t)(lba + count) * 512);
    }
    // Relies on ID 4 being the lowest raw ID without a medium, so it has to run before anything
    // else is attached.
    void attachReadOnly()
    {
        std::string ro = h.image("ro.img", patternBytes(64 * 512, 22));
        ASSERT_TRUE(h.locked([&](Scsi& s) { return s.attachToHostPath(ro, MEDIA_SOURCE_IMAGE, MEDIA_ACCESS_READ_ONLY); }));
        ASSERT_NE(h.scsi->getAttachedMediaForId(kRoId), nullptr);
    }
};

// Triples in this file are sense key, additional code and qualifier.
const std::vector<uint8_t> kNoSense = {0, 0, 0};

}  // namespace

TEST_F(ScsiCommandTest, InquiryReplyBytesAndLengths)
{
    StReply r = h.exec(acsi6(kImageId, ScsiOp::INQUIRY, 0, 0, 0, 36));
    ASSERT_EQ(r.data.size(), 36u);
    EXPECT_EQ(r.status, 0);
    // The fifth byte counts what follows it: 0x27 = 39, for 44 bytes of inquiry data in all.
    const uint8_t head[8] = {0x00, 0x80, 0x02, 0x02, 0x27, 0, 0, 0};
    EXPECT_EQ(0, memcmp(r.data.data(), head, 8));
    EXPECT_EQ(std::string((const char*)&r.data[8], 28), "TAVRIK  Quorvane 3 IMG  2.20");

    r = h.exec(acsi6(kImageId, ScsiOp::INQUIRY, 0, 0, 0, 96));
    // The data ends after 44 bytes, with version and date last. A longer request is filled up with
    // zeros, here 96 - 44 = 52.
    ASSERT_EQ(r.data.size(), 96u);
    EXPECT_EQ(std::string((const char*)&r.data[32], 12), "2.2005/10/18");
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin() + 44, r.data.end()), std::vector<uint8_t>(52, 0));

    // The same through the ICD form, on the boot medium.
    r = h.exec(icd(kBootId, {ScsiOp::INQUIRY, 0, 0, 0, 44}));
    ASSERT_EQ(r.data.size(), 44u);
    EXPECT_EQ(std::string((const char*)&r.data[16], 16), "Quorvane 1 QVDD ");

    // EVPD is refused without data.
    r = h.exec(acsi6(kImageId, ScsiOp::INQUIRY, 0x01, 0, 0, 36));
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(h.sense(kImageId), (std::vector<uint8_t>{0x05, 0x24, 0}));
}

// Shows that sense is set by a failure, handed out once and held separately for each ID.
TEST_F(ScsiCommandTest, SenseLifeCycleAfterWriteToReadOnlyId)
{
    attachReadOnly();
    StReply r = h.exec(rw6(kRoId, false, 0, 1), std::vector<uint8_t>(512, 0xAB));
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.data.empty());

    r = h.exec(acsi6(kRoId, ScsiOp::REQUEST_SENSE, 0, 0, 0, 18));
    // Fixed-format sense: the key is in byte 2 and the additional code in byte 12. Key 5 with 0x20
    // is the answer to a write command on a read-only ID.
    const std::vector<uint8_t> expected = {0xF0, 0, 0x05, 0, 0, 0, 0, 0x0B, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0};
    EXPECT_EQ(r.data, expected);
    EXPECT_EQ(r.status, 0);
    // The REQUEST SENSE above has already cleared the sense, so a second one finds nothing.
    EXPECT_EQ(h.sense(kRoId), kNoSense);

    // ICD write on the read-only ID, and the sense is kept per ID.
    r = h.exec(write10(kRoId, 0, 1), std::vector<uint8_t>(512, 0xAB));
    EXPECT_EQ(r.status, 2);
    // A successful command on another ID must not wipe the sense that is waiting on this one.
    EXPECT_EQ(h.exec(rw6(kImageId, true, 0, 1)).status, 0);
    EXPECT_EQ(h.sense(kRoId), (std::vector<uint8_t>{0x05, 0x20, 0}));
    EXPECT_EQ(readBytes(h.root.at("/tmp/ro.img"), 0, 512), patternBytes(512, 22));   // prefix of the image

    // FORMAT UNIT is a write too.
    EXPECT_EQ(h.exec(acsi6(kRoId, ScsiOp::FORMAT_UNIT)).status, 2);
    EXPECT_EQ(h.sense(kRoId), (std::vector<uint8_t>{0x05, 0x20, 0}));
}

// The reply is cut to the requested length, and 0 means no data at all. Byte 7 follows the request
// as well: 8 - 7 = 1 here, 18 - 7 = 11 in a full reply.
TEST_F(ScsiCommandTest, RequestSenseLengths)
{
    EXPECT_TRUE(h.exec(acsi6(kImageId, ScsiOp::REQUEST_SENSE, 0, 0, 0, 0)).data.empty());
    StReply r = h.exec(acsi6(kImageId, ScsiOp::REQUEST_SENSE, 0, 0, 0, 4));
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0xF0, 0, 0, 0}));
    r = h.exec(acsi6(kImageId, ScsiOp::REQUEST_SENSE, 0, 0, 0, 8));
    EXPECT_EQ(r.data[7], 1);
}

TEST_F(ScsiCommandTest, ModeSensePages)
{
    StReply r = h.exec(acsi6(kImageId, ScsiOp::MODE_SENSE6, 0, 0x3F, 0, 255));
    ASSERT_EQ(r.data.size(), 255u);
    // Page 0x3F asks for all pages: a 4-byte header and two pages of 8 bytes make 20. Byte 0 does
    // not count itself and holds 19; the rest of the 255 bytes is zero.
    std::vector<uint8_t> expected(255, 0);
    expected[0] = 19;
    expected[4] = 0x0A;
    expected[5] = 0x06;
    expected[12] = 0x0B;
    expected[13] = 0x06;
    EXPECT_EQ(r.data, expected);

    // Only the low six bits name the page, so 0xCB & 0x3F gives 0x0B.
    r = h.exec(acsi6(kImageId, ScsiOp::MODE_SENSE6, 0, 0xCB, 0, 12));   // page control bits ignored
    EXPECT_EQ(r.data, (std::vector<uint8_t>{11, 0, 0, 0, 0x0B, 0x06, 0, 0, 0, 0, 0, 0}));

    attachReadOnly();
    // Byte 0 still reports the full 11 although only 4 bytes were asked for, so the host can tell
    // that more exists.
    r = h.exec(acsi6(kRoId, ScsiOp::MODE_SENSE6, 0, 0x0A, 0, 4));
    EXPECT_EQ(r.data, (std::vector<uint8_t>{11, 0, 0, 0}));   // no write-protect bit

    // A page that is not offered is refused without data instead of being answered with an empty
    // list.
    r = h.exec(acsi6(kImageId, ScsiOp::MODE_SENSE6, 0, 0x08, 0, 20));
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(h.sense(kImageId), (std::vector<uint8_t>{0x05, 0x24, 0}));
}

TEST_F(ScsiCommandTest, ReadCapacityIncludingEmptyImage)
{
    StReply r = h.exec(icd(kImageId, {ScsiOp::READ_CAPACITY}));
    // The command returns the number of the last sector, 40000 - 1 = 0x9C3F, and then the sector
    // size 0x200.
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0x00, 0x00, 0x9C, 0x3F, 0x00, 0x00, 0x02, 0x00}));   // 39999
    EXPECT_EQ(r.status, 0);

    std::string empty = h.image("empty.img", {});
    ASSERT_TRUE(h.locked([&](Scsi& s) { return s.attachToHostPath(empty, MEDIA_SOURCE_IMAGE, MEDIA_ACCESS_READ_WRITE); }));
    r = h.exec(icd(kRoId, {ScsiOp::READ_CAPACITY}));
    // An empty image reports last sector 0, since 0 - 1 would wrap to 0xFFFFFFFF. The reply looks
    // like one sector, but reading it still fails as out of range (0x21).
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0, 0, 0, 0, 0x00, 0x00, 0x02, 0x00}));
    EXPECT_EQ(h.exec(rw6(kRoId, true, 0, 1)).status, 2);
    EXPECT_EQ(h.sense(kRoId), (std::vector<uint8_t>{0x05, 0x21, 0}));
}

// The LUN sits in the top three bits of the second command byte, so 0x20 is LUN 1 and 0x60 is LUN
// 3. Two commands are accepted only in their short ACSI form and count as unknown when sent as
// ICD.
TEST_F(ScsiCommandTest, CommandFormsAndLuns)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> cmd;
        int status;
        std::vector<uint8_t> sense;
    } cases[] = {
        {"ACSI TEST UNIT READY", acsi6(kImageId, ScsiOp::TEST_UNIT_READY), 0, kNoSense},
        {"RESERVE", acsi6(kImageId, ScsiOp::RESERVE), 0, kNoSense},
        {"ICD TEST UNIT READY", icd(kImageId, {ScsiOp::TEST_UNIT_READY}), 2, {0x05, 0x20, 0}},
        {"ICD REQUEST SENSE", icd(kImageId, {ScsiOp::REQUEST_SENSE, 0, 0, 0, 18}), 2, {0x05, 0x20, 0}},
        {"unknown opcode", acsi6(kImageId, 0x1B), 2, {0x05, 0x20, 0}},
        {"device command of no module", acsi6(kImageId, 0x00, 'Q', 'V', 0x09), 2, {0x05, 0x25, 0}},
        {"READ(6) on LUN 1", acsi6(kImageId, ScsiOp::READ6, 0x20, 0, 0, 1), 2, {0x05, 0x25, 0}},
        {"ICD READ(10) on LUN 3", icd(kImageId, {ScsiOp::READ10, 0x60, 0, 0, 0, 0, 0, 0, 1}), 2, {0x05, 0x25, 0}},
    };
    for (const Case& c : cases) {
        StReply r = h.exec(c.cmd);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(r.data.empty()) << c.name;
        // Fetching the sense also clears it, so each case starts without a trace of the one
        // before.
        EXPECT_EQ(h.sense(kImageId), c.sense) << c.name;
    }

    // INQUIRY and REQUEST SENSE answer on any LUN.
    StReply r = h.exec(acsi6(kImageId, ScsiOp::INQUIRY, 0x40, 0, 0, 5));
    // 0x7F in the first byte says that there is no device at this LUN; the other bytes stay as on
    // LUN 0.
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0x7F, 0x80, 0x02, 0x02, 0x27}));
    r = h.exec(icd(kImageId, {ScsiOp::INQUIRY, 0x20, 0, 0, 1}));
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0x7F}));
    r = h.exec(acsi6(kImageId, ScsiOp::REQUEST_SENSE, 0x20, 0, 0, 14));
    // The wrong LUN is reported only inside this reply, as the check on LUN 0 below confirms.
    EXPECT_EQ(r.data[2], 0x05);
    EXPECT_EQ(r.data[12], 0x25);
    EXPECT_EQ(h.sense(kImageId), kNoSense);   // not stored
}

TEST_F(ScsiCommandTest, IdWithoutMediumGetsBareCheckCondition)
{
    // INQUIRY and REQUEST SENSE normally answer in any state, so they are tried here too: without
    // a medium even they get a status and no data.
    for (auto cmd : {acsi6(5, ScsiOp::INQUIRY, 0, 0, 0, 36), acsi6(6, ScsiOp::REQUEST_SENSE, 0, 0, 0, 18),
                     rw6(6, true, 0, 1), read10(5, 0, 1)}) {
        StReply r = h.exec(cmd);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.data.empty());
    }
    EXPECT_TRUE(h.log.has("Scsi::processCommand was called without valid dataMedia"));
}

TEST_F(ScsiCommandTest, ReadsOfSmallAndZeroLengths)
{
    // A count of 0 means 256 sectors in READ(6) but no sectors in READ(10), where the command
    // still succeeds.
    struct Case {
        const char* name;
        std::vector<uint8_t> cmd;
        uint32_t lba, count;
    } cases[] = {
        {"READ(6) one sector", rw6(kImageId, true, 7, 1), 7, 1},
        {"READ(6) count 0 is 256", rw6(kImageId, true, 0x1F00, 0), 0x1F00, 256},
        {"READ(6) 21-bit address", rw6(kImageId, true, 0x9000, 3), 0x9000, 3},
        {"READ(10) 2047 sectors", read10(kImageId, 100, 2047), 100, 2047},
        {"READ(10) up to the last sector", read10(kImageId, kSectors - 5, 5), kSectors - 5, 5},
        {"READ(10) length 0", read10(kImageId, 10, 0), 10, 0},
    };
    for (const Case& c : cases) {
        StReply r = h.exec(c.cmd);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.xferCode, DATA_CMD_SEND_TO_ST) << c.name;
        // The announced length has to match the sectors exactly, as 256 sectors give 131072 bytes.
        EXPECT_EQ(r.announced, c.count * 512) << c.name;
        EXPECT_TRUE(r.data == sectors(c.lba, c.count)) << c.name;
    }
}

TEST_F(ScsiCommandTest, RangeAndSizeLimits)
{
    // 32768 sectors are 16777216 bytes, one more than 24 bits can hold, so 32767 is the longest
    // transfer. Start 0xFFFFFFFF plus 1 is 0 in 32 bits; the range check must still refuse it.
    struct Case {
        const char* name;
        std::vector<uint8_t> cmd;
        std::vector<uint8_t> sense;
    } cases[] = {
        {"one past the end", read10(kImageId, kSectors - 4, 5), {0x05, 0x21, 0}},
        {"start past the end", read10(kImageId, 0xFFFFFFFF, 1), {0x05, 0x21, 0}},
        {"write past the end", write10(kImageId, kSectors, 1), {0x05, 0x21, 0}},
        {"16 MB", read10(kImageId, 0, 32768), {0x05, 0x00, 0}},
        {"more than 16 MB", read10(kImageId, 0, 65535), {0x05, 0x00, 0}},
    };
    for (const Case& c : cases) {
        // The write case passes no data, because it has to be refused before the target asks for
        // any.
        StReply r = h.exec(c.cmd);
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_TRUE(r.data.empty()) << c.name;
        EXPECT_EQ(h.sense(kImageId), c.sense) << c.name;
    }
}

TEST_F(ScsiCommandTest, LargeTransfersStreamByteExact)
{
    // The longest transfer, 16776704 bytes. It starts at sector 5 so that an ignored start address
    // would show.
    StReply r = h.exec(read10(kImageId, 5, 32767));
    ASSERT_FALSE(r.timedOut);
    EXPECT_TRUE(r.streamed);
    EXPECT_EQ(r.announced, 32767u * 512);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.data == sectors(5, 32767));

    std::vector<uint8_t> data = patternBytes(2048 * 512, 23);
    r = h.exec(write10(kImageId, 1000, 2048), data);
    EXPECT_EQ(r.xferCode, DATA_CMD_RECV_FROM_ST);
    EXPECT_EQ(r.announced, 2048u * 512);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.data.empty());
    // Needed before the file is read directly.
    h.locked([&](Scsi& s) { s.detachAllMedia(); });   // closes the image
    EXPECT_TRUE(readBytes(imgPath, 1000 * 512, 2048 * 512) == data);
    // The sectors on both sides, 999 and 1000 + 2048 = 3048, must keep their old contents.
    EXPECT_TRUE(readBytes(imgPath, 999 * 512, 512) == sectors(999, 1));
    EXPECT_TRUE(readBytes(imgPath, 3048 * 512, 512) == sectors(3048, 1));
}

// A sparse image of 6 GB: sectors past the 2 GB and 4 GB marks, where a long or a
// size_t of 32 bits would wrap, land at their own place in the file.
TEST_F(ScsiCommandTest, SectorsBeyondFourGigabytesOfASparseImage)
{
    const uint32_t kBigSectors = 12u * 1024 * 1024;
    std::string big = h.image("big.img", {});
    // Sets the length without writing data, so the 6 GB take hardly any disk space.
    ASSERT_EQ(0, truncate(big.c_str(), (off_t)kBigSectors * 512));
    ASSERT_TRUE(h.locked([&](Scsi& s) { return s.attachToHostPath(big, MEDIA_SOURCE_IMAGE, MEDIA_ACCESS_READ_WRITE); }));
    StReply r = h.exec(icd(kRoId, {ScsiOp::READ_CAPACITY}));
    // The last sector is 12 * 1024 * 1024 - 1 = 0x00BFFFFF.
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0x00, 0xBF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}));

    // The first two lie just past 2 GB and 4 GB: sector 4194305 starts at byte 2147484160. The
    // third pair ends with the last sector of the image.
    const uint32_t lbas[] = {4u * 1024 * 1024 + 1, 8u * 1024 * 1024 + 3, kBigSectors - 2};
    std::vector<std::vector<uint8_t>> written;
    for (uint32_t lba : lbas) {
        // The sector number serves as seed, so data that landed at another address cannot pass for
        // the right one.
        written.push_back(patternBytes(2 * 512, lba));
        EXPECT_EQ(h.exec(write10(kRoId, lba, 2), written.back()).status, 0) << lba;
        r = h.exec(read10(kRoId, lba, 2));
        EXPECT_EQ(r.status, 0) << lba;
        EXPECT_TRUE(r.data == written.back()) << lba;
    }
    EXPECT_EQ(h.exec(read10(kRoId, kBigSectors - 1, 2)).status, 2) << "one past the end";
    h.locked([&](Scsi& s) { s.detachAllMedia(); });
    for (size_t i = 0; i < written.size(); i++) {
        off_t at = (off_t)lbas[i] * 512;
        EXPECT_TRUE(readBytes(big, at, 1024) == written[i]) << lbas[i];
        // The sector before each pair was never written and must still read as zeros.
        EXPECT_TRUE(readBytes(big, at - 512, 512) == std::vector<uint8_t>(512, 0)) << lbas[i];
    }
}

TEST_F(ScsiCommandTest, StreamedReadFailingPartWayStillDeliversAllAnnouncedBytes)
{
    // The image shrinks behind the target's back: the second chunk cannot be read.
    ASSERT_EQ(truncate(imgPath.c_str(), 3000 * 512), 0);
    StReply r = h.exec(read10(kImageId, 0, 4096));
    ASSERT_FALSE(r.timedOut);
    EXPECT_TRUE(r.streamed);
    ASSERT_EQ(r.data.size(), 4096u * 512);
    EXPECT_TRUE(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 2048 * 512) == sectors(0, 2048));
    // The failed chunk goes out as zeros altogether, even for sectors 2048 to 2999 that still
    // exist. The length was announced already, so the ST waits for every byte and learns of the
    // error from the status.
    EXPECT_TRUE(std::vector<uint8_t>(r.data.begin() + 2048 * 512, r.data.end()) ==
                std::vector<uint8_t>(2048 * 512, 0));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(h.sense(kImageId), (std::vector<uint8_t>{0x03, 0x00, 0}));

    // A small read fails as a whole.
    r = h.exec(read10(kImageId, 2990, 20));
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.data.empty());
}

TEST_F(ScsiCommandTest, StreamedWriteFailingPartWayReceivesEverything)
{
    // Writes past 1 MB into the file fail (EFBIG) while this limit holds.
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = old;
    // 1048576 bytes are 2048 sectors: the first chunk fits below the limit and the second fails.
    lim.rlim_cur = 1048576;
    // By default this signal ends the process. Ignored, it lets the write return an error that the
    // target can handle.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);

    std::vector<uint8_t> data = patternBytes(6000 * 512, 24);
    StReply r = h.exec(write10(kImageId, 0, 6000), data);

    // The limit applies to the whole process and is lifted before the first assertion that could
    // leave the test early.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(r.timedOut);

    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(h.sense(kImageId), (std::vector<uint8_t>{0x03, 0x00, 0}));
    EXPECT_TRUE(h.log.has("Scsi::writeSectors() - dataMedia->writeSectors() failed"));
    h.locked([&](Scsi& s) { s.detachAllMedia(); });
    // Data written before the error stays in the file, while sector 4096, in the third chunk, was
    // not written any more although its data was received.
    EXPECT_TRUE(readBytes(imgPath, 0, 2048 * 512) == std::vector<uint8_t>(data.begin(), data.begin() + 2048 * 512));
    EXPECT_TRUE(readBytes(imgPath, 4096 * 512, 512) == sectors(4096, 1));
}

TEST_F(ScsiCommandTest, VerifyWithAndWithoutByteCheck)
{
    StReply r = h.exec(rw10(kImageId, ScsiOp::VERIFY10, 0, 10));   // no data moves
    EXPECT_EQ(r.status, 0);

    // The flag 0x02 makes the target take data from the host and compare it with the medium;
    // without it, only the range matters.
    r = h.exec(rw10(kImageId, ScsiOp::VERIFY10, 20, 3, 0x02), sectors(20, 3));
    EXPECT_EQ(r.status, 0);

    std::vector<uint8_t> wrong = sectors(20, 3);
    // Byte 700 lies in the second of the three sectors, so the compare has to go beyond the first
    // one. One changed bit is enough for a miscompare (0x0E).
    wrong[700] ^= 1;
    r = h.exec(rw10(kImageId, ScsiOp::VERIFY10, 20, 3, 0x02), wrong);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(h.sense(kImageId), (std::vector<uint8_t>{0x0E, 0x1D, 0}));

    // A large compare: a mismatch in the first chunk still takes all data.
    std::vector<uint8_t> big = sectors(0, 3000);
    // The difference comes early on purpose: the host still sends all 3000 sectors, and the target
    // must accept them before it reports the status.
    big[10] ^= 0xFF;
    r = h.exec(rw10(kImageId, ScsiOp::VERIFY10, 0, 3000, 0x02), big);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(h.log.has("Scsi::compareSectors() - data mismatch"));
}

TEST_F(ScsiCommandTest, FormatUnitZeroesTheFirstHundredSectors)
{
    EXPECT_EQ(h.exec(acsi6(kImageId, ScsiOp::FORMAT_UNIT)).status, 0);
    h.locked([&](Scsi& s) { s.detachAllMedia(); });
    EXPECT_TRUE(readBytes(imgPath, 0, 100 * 512) == std::vector<uint8_t>(100 * 512, 0));
    // Sector 100 is the first one beyond the zeroed area and must be left alone.
    EXPECT_TRUE(readBytes(imgPath, 100 * 512, 512) == sectors(100, 1));
}

TEST_F(ScsiCommandTest, BootMediumIsReadOnlyAndNotReadyWhenUnloaded)
{
    StReply r = h.exec(rw6(kBootId, true, 0, 1));
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.data.size(), 512u);
    EXPECT_EQ(r.data[0x40 + TranslatedBootMedia::kCfgBusId], kBootId);

    // The ID is read-write, the medium is not: a write is a medium error.
    r = h.exec(rw6(kBootId, false, 0, 1), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(r.status, 2);
    // Compare this with the read-only ID, where the write is refused as an illegal request (5)
    // before it gets to the medium.
    EXPECT_EQ(h.sense(kBootId), (std::vector<uint8_t>{0x03, 0x00, 0}));

    // Ruvo reports a SCSI bus: the next read of sector 0 carries SCSI ID + 8.
    SimChips::get().setFwInterval(0, 20);
    RuvoModel::FwValues fw = SimChips::get().ruvoFw();
    fw.xilinx = 0x22;
    SimChips::get().setRuvoFw(fw);
    // The new interface value arrives through the running core, so the test polls for it, up to
    // 500 times 10 ms.
    for (int i = 0; i < 500 && hwInfo.hddIface.load() != HDD_IFACE_SCSI; i++) {
        usleep(10000);
    }
    ASSERT_EQ(hwInfo.hddIface.load(), HDD_IFACE_SCSI);
    r = h.exec(rw6(kBootId, true, 0, 2));
    ASSERT_EQ(r.data.size(), 1024u);
    EXPECT_EQ(r.data[0x40 + TranslatedBootMedia::kCfgBusId], kBootId + 8);
    // The big-endian words of an executable ST boot sector add up to 0x1234 modulo 65536. Putting
    // another ID into the sector changes the sum, so it has to be balanced again.
    uint16_t sum = 0;
    for (int i = 0; i < 512; i += 2) {
        sum = (uint16_t)(sum + ((r.data[i] << 8) | r.data[i + 1]));
    }
    EXPECT_EQ(sum, 0x1234);

    // Without its driver file the boot medium is not ready.
    h.stop();
    unlink(h.root.at(TranslatedBootMedia::kDriverPath).c_str());
    ASSERT_TRUE(h.start());
    EXPECT_EQ(h.exec(rw6(kBootId, true, 0, 1)).status, 2);
    // Not ready (2), medium not present (0x3A): the ID stays bound and can explain itself, unlike
    // an ID without a medium.
    EXPECT_EQ(h.sense(kBootId), (std::vector<uint8_t>{0x02, 0x3A, 0}));
    EXPECT_EQ(h.exec(acsi6(kBootId, ScsiOp::TEST_UNIT_READY)).status, 2);
    EXPECT_EQ(h.exec(read10(kBootId, 0, 1)).status, 2);
}

// UNIT ATTENTION tells the host that its cached directory and FAT are out of date. It must come
// once after a real change and not after a plain reload.
TEST_F(ScsiCommandTest, ChangedMediumIsReportedOnceAsUnitAttention)
{
    // A reload that keeps the same medium reports nothing.
    h.reloadMediaSettings();
    EXPECT_EQ(h.exec(rw6(kImageId, true, 0, 1)).status, 0);
    EXPECT_EQ(h.exec(rw6(kBootId, true, 0, 1)).status, 0);

    // A new image behind the same ID: the next command gets UNIT ATTENTION.
    std::string other = h.image("other.img", patternBytes(100 * 512, 30));
    h.setHddImage(other);
    h.reloadMediaSettings();
    // INQUIRY neither reports nor uses up the pending attention, so the read that follows still
    // gets it.
    EXPECT_EQ(h.exec(acsi6(kImageId, ScsiOp::INQUIRY, 0, 0, 0, 36)).status, 0);   // INQUIRY passes
    StReply r = h.exec(rw6(kImageId, true, 0, 1));
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(h.sense(kImageId), (std::vector<uint8_t>{0x06, 0x28, 0}));
    r = h.exec(rw6(kImageId, true, 0, 1));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.data == patternBytes(512, 30));

    // Pending attention is also reported by a REQUEST SENSE that comes first.
    h.locked([&](Scsi& s) { s.detachMediaByHostPath(other); });
    EXPECT_TRUE(h.locked([&](Scsi& s) { return s.attachToHostPath(other, MEDIA_SOURCE_IMAGE, MEDIA_ACCESS_READ_WRITE); }));
    EXPECT_EQ(h.sense(kImageId), (std::vector<uint8_t>{0x06, 0x28, 0}));
    // The REQUEST SENSE above has used up the attention, so this read succeeds at once.
    EXPECT_EQ(h.exec(read10(kImageId, 0, 1)).status, 0);
}

TEST_F(ScsiCommandTest, BlockDevicesServeSectorsAndTheirChangeIsReported)
{
    std::vector<uint8_t> first = patternBytes(4096 * 512, 31), second = patternBytes(4096 * 512, 32);
    LoopDevice a(h.image("a.img", first), false);
    LoopDevice b(h.image("b.img", second), false);
    // Both devices are needed for the swap, so the whole test is skipped if either is missing.
    if (!a.ok() || !b.ok()) {
        GTEST_SKIP() << "this machine does not allow loop devices";
    }
    ASSERT_TRUE(h.locked([&](Scsi& s) { return s.attachToHostPath(a.path(), MEDIA_SOURCE_DEVICE, MEDIA_ACCESS_READ_WRITE); }));
    StReply r = h.exec(icd(kRoId, {ScsiOp::READ_CAPACITY}));
    // 4096 sectors, so the last one is 0x0FFF.
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0, 0, 0x0F, 0xFF, 0, 0, 2, 0}));
    r = h.exec(read10(kRoId, 0, 4096));
    EXPECT_TRUE(r.streamed);
    EXPECT_TRUE(r.data == first);
    std::vector<uint8_t> data = patternBytes(3 * 512, 33);
    // Sectors 4093 to 4095 reach exactly to the end of the device.
    EXPECT_EQ(h.exec(write10(kRoId, 4093, 3), data).status, 0);
    r = h.exec(acsi6(kRoId, ScsiOp::INQUIRY, 0, 0, 0, 32));
    EXPECT_EQ(std::string((const char*)&r.data[16], 16), "Quorvane 4 RAW  ");

    // The stick is pulled and another one appears on the same ID.
    h.locked([&](Scsi& s) { s.detachMediaByHostPath(a.path()); });
    // Nothing is bound to the ID at this moment, so the read fails without any sense to fetch.
    EXPECT_EQ(h.exec(read10(kRoId, 0, 1)).status, 2);
    ASSERT_TRUE(h.locked([&](Scsi& s) { return s.attachToHostPath(b.path(), MEDIA_SOURCE_DEVICE, MEDIA_ACCESS_READ_WRITE); }));
    // The first read after the swap must not deliver data, or the host would mix the new stick
    // with what it remembers of the old one.
    EXPECT_EQ(h.exec(read10(kRoId, 0, 1)).status, 2);
    EXPECT_EQ(h.sense(kRoId), (std::vector<uint8_t>{0x06, 0x28, 0}));
    r = h.exec(read10(kRoId, 0, 8));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), second.begin()));

    // Releases the second device; the first was already closed when it was detached, so its
    // backing file can be compared with the data written.
    h.locked([&](Scsi& s) { s.detachAllDeviceMedia(); });
    EXPECT_EQ(readBytes(h.root.at("/tmp/a.img"), 4093 * 512, 3 * 512), data);
}
