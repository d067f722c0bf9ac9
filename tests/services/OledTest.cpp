/*
 * Checks the display path from drawing to the wire: text and pixels go into the Ssd1306
 * framebuffer, and init and flush send bytes over the software I2C bus to a simulated panel.
 * Drawing tests read the buffer directly, while bus tests look at the commands, data bytes and
 * transactions the panel counted. The panel is one object shared by the process, so the fixture
 * resets it on both sides of a test. Text is also read back from the pixels, so glyphs and
 * positions are checked together.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "services/GfxText.h"
#include "services/SoftI2c.h"
#include "services/Ssd1306.h"
#include "sim/SimFrontPanel.h"
#include "tests/services/FrontPanelSupport.h"

using frontpaneltest::readText;

namespace {

// The expected 26 bytes, in order. Two of them depend on the supply mode: 0x10 or 0x14, and 0x22
// or 0xF1.
std::vector<uint8_t> initSequence(bool external)
{
    return {0xAE, 0xD5, 0x80, 0xA8, 0x1F, 0xD3, 0x00, 0x40, 0x8D, (uint8_t)(external ? 0x10 : 0x14),
            0x20, 0x00, 0xA1, 0xC8, 0xDA, 0x02, 0x81, 0x8F, 0xD9, (uint8_t)(external ? 0x22 : 0xF1),
            0xDB, 0x40, 0xA4, 0xA6, 0x2E, 0xAF};
}

class OledTest : public ::testing::Test {
protected:
    void SetUp() override { SimFrontPanel::get().reset(); }
    void TearDown() override { SimFrontPanel::get().reset(); }
    SimFrontPanel& panel = SimFrontPanel::get();
};

}  // namespace

// A byte holds eight rows of one column: index = x + (y / 8) * 128, bit = y % 8. So (127, 31) is
// 127 + 3 * 128 = 511 with bit 7, or 0x80.
TEST_F(OledTest, SetPixelFollowsControllerLayout)
{
    struct Case {
        int x, y, colour;
        int index;      // -1: nothing may change
        uint8_t value;
    } cases[] = {
        {127, 31, 1, 511, 0x80}, {0, 8, 1, 128, 0x01}, {5, 3, 1, 5, 0x08},
        {128, 0, 1, -1, 0},      {0, 32, 1, -1, 0},    {-1, 0, 1, -1, 0}, {0, -1, 1, -1, 0},
        {3, 0, 3, -1, 0},   // unknown colour
    };
    for (const Case& c : cases) {
        Ssd1306 d;
        d.clear();
        d.setPixel(c.x, c.y, c.colour);
        std::vector<uint8_t> expected(Ssd1306::kBufferSize, 0);
        if (c.index >= 0) {
            expected[c.index] = c.value;
        }
        // The whole buffer is compared, so a stray write elsewhere fails too.
        EXPECT_EQ(std::vector<uint8_t>(d.buffer(), d.buffer() + Ssd1306::kBufferSize), expected)
            << c.x << "," << c.y;
    }
    Ssd1306 d;
    d.clear();
    d.setPixel(10, 10, Ssd1306::COLOUR_INVERSE);
    // (10, 10) is byte 10 + 128 = 138 and bit 2, hence 0x04; inverting it a second time brings
    // back 0.
    EXPECT_EQ(d.buffer()[138], 0x04);
    d.setPixel(10, 10, Ssd1306::COLOUR_INVERSE);
    EXPECT_EQ(d.buffer()[138], 0x00);
    d.setPixel(10, 10, Ssd1306::COLOUR_WHITE);
    d.setPixel(10, 10, Ssd1306::COLOUR_BLACK);
    EXPECT_EQ(d.buffer()[138], 0x00);
}

TEST_F(OledTest, CharacterPaintsItsWholeCellButNotTheGap)
{
    Ssd1306 d;
    d.clear();
    d.setPixel(2, 7, 1);   // inside the cell: the glyph's clear bits darken it
    d.setPixel(5, 0, 1);   // the sixth column stays as it was
    GfxText t(128, 32, &d);
    t.drawChar(0, 0, 'A');
    // The third byte, 0x11, has bit 7 clear, so the pixel set at (2, 7) is gone. The last byte is
    // the gap column, which keeps the 0x01 set before drawing.
    const uint8_t expected[] = {0x7C, 0x12, 0x11, 0x12, 0x7C, 0x01};
    EXPECT_EQ(0, memcmp(d.buffer(), expected, sizeof(expected)));

    // Clipped or outside: columns left of 0 are dropped, far outside nothing is drawn.
    d.clear();
    // Three columns fall off the left edge, so the glyph's fourth and fifth columns, 0x12 and
    // 0x7C, land in columns 0 and 1.
    t.drawChar(-3, 0, 'A');
    EXPECT_EQ(d.buffer()[0], 0x12);
    EXPECT_EQ(d.buffer()[1], 0x7C);
    d.clear();
    t.drawChar(128, 0, 'A');
    t.drawChar(-6, 0, 'A');
    t.drawChar(0, 32, 'A');
    t.drawChar(0, -8, 'A');
    EXPECT_EQ(std::vector<uint8_t>(d.buffer(), d.buffer() + Ssd1306::kBufferSize),
              std::vector<uint8_t>(Ssd1306::kBufferSize, 0));

    // Every printable character reads back as itself.
    std::string all;
    for (int c = 32; c < 127; c++) {
        all += (char)c;
    }
    // 21 characters of 6 pixels take 126 of the 128 columns, so a part fits on one row. The 95
    // characters make four full parts and one of 11.
    for (size_t start = 0; start < all.size(); start += 21) {
        std::string part = all.substr(start, 21);
        d.clear();
        t.drawString(0, 8, part.c_str());
        std::vector<uint8_t> ram(d.buffer(), d.buffer() + Ssd1306::kBufferSize);
        EXPECT_EQ(readText(ram, 0, 8, (int)part.size()), part);
    }
}

TEST_F(OledTest, WriteWrapsAndRectangleOutlines)
{
    Ssd1306 d;
    d.clear();
    GfxText t(128, 32, &d);
    // 21 characters end at column 126; another would need up to 132, so it wraps to row 8 and
    // leaves the cursor at 6.
    for (int i = 0; i < 22; i++) {
        t.write('X');
    }
    EXPECT_EQ(t.getCursorX(), 6);   // the 22nd character went to the next row
    EXPECT_EQ(t.getCursorY(), 8);
    t.write('\r');
    t.write('\n');
    EXPECT_EQ(t.getCursorX(), 0);
    EXPECT_EQ(t.getCursorY(), 16);

    d.clear();
    // Width 4 and height 3 from (1, 1) end at column 4 and row 3. The scan below goes beyond these
    // edges to catch an outline that is too large, and (2, 2) and (3, 2) must stay dark.
    t.drawRect(1, 1, 4, 3);
    std::vector<std::pair<int, int>> lit;
    for (int y = 0; y < 6; y++) {
        for (int x = 0; x < 7; x++) {
            if ((d.buffer()[x + (y / 8) * 128] >> (y % 8)) & 1) {
                lit.push_back({x, y});
            }
        }
    }
    std::vector<std::pair<int, int>> expected = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {1, 2},
                                                 {4, 2}, {1, 3}, {2, 3}, {3, 3}, {4, 3}};
    EXPECT_EQ(lit, expected);
}

TEST_F(OledTest, InitSendsEachCommandAsItsOwnTransaction)
{
    for (bool external : {false, true}) {
        panel.reset();
        Ssd1306 d;
        ASSERT_TRUE(d.init(external ? Ssd1306::VCC_EXTERNAL : Ssd1306::VCC_SWITCHCAP));
        EXPECT_EQ(panel.commands(), initSequence(external));
        // One transaction for each command byte, none of them carrying display data.
        EXPECT_EQ(panel.transactions(), (int)initSequence(external).size());
        EXPECT_EQ(panel.dataBytes(), 0);
    }
}

TEST_F(OledTest, FlushWritesTheWholeFramebuffer)
{
    Ssd1306 d;
    ASSERT_TRUE(d.init(Ssd1306::VCC_SWITCHCAP));
    d.clear();
    GfxText t(128, 32, &d);
    t.drawString(0, 0, "Hello");
    t.drawString(6, 24, "bottom row");
    // The last pixel is the top bit of byte 511, so a flush that stops short would miss it.
    d.setPixel(127, 31, 1);
    // Init commands are already counted, so the flush is judged from this point on.
    size_t before = panel.commands().size();
    d.flush();

    std::vector<uint8_t> cmds = panel.commands();
    EXPECT_EQ(std::vector<uint8_t>(cmds.begin() + before, cmds.end()),
              (std::vector<uint8_t>{0x21, 0x00, 0x7F, 0x22, 0x00, 0x03}));
    // 128 columns by 4 rows of bytes; the 32 blocks counted below therefore carry 16 bytes each.
    EXPECT_EQ(panel.dataBytes(), 512);
    EXPECT_EQ(panel.ram(), std::vector<uint8_t>(d.buffer(), d.buffer() + Ssd1306::kBufferSize));
    EXPECT_EQ(readText(panel.ram(), 0, 0, 5), "Hello");
    EXPECT_EQ(readText(panel.ram(), 6, 24, 10), "bottom row");
    EXPECT_TRUE(panel.pixel(127, 31));
    // 26 init commands, 6 window commands, 32 data blocks.
    EXPECT_EQ(panel.transactions(), 26 + 6 + 32);
}

TEST_F(OledTest, NoDeviceOnTheBus)
{
    panel.setDevicePresent(false);
    Ssd1306 d;
    EXPECT_FALSE(d.init(Ssd1306::VCC_SWITCHCAP));
    EXPECT_EQ(panel.nackedAddresses(), 1) << "init gives up after the first command";
    d.clear();
    // The caller does not have to check init before drawing; with no panel answering, nothing is
    // counted as data or as a transaction.
    d.flush();   // runs without effect
    EXPECT_EQ(panel.dataBytes(), 0);
    EXPECT_EQ(panel.transactions(), 0);

    SoftI2c bus;
    EXPECT_EQ(bus.writeRegister(0x3C, 0x00, 0xAF), -1);
    EXPECT_FALSE(bus.isStarted()) << "a refused address ends with a stop";
    uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(bus.writeBlock(0x3C, 0x40, 4, bytes), -1);
    EXPECT_EQ(bus.readRegister(0x3C, 0x00), -1);
}

TEST_F(OledTest, WrongAddressIsNotAcknowledged)
{
    SoftI2c bus;
    EXPECT_EQ(bus.writeRegister(0x3D, 0x00, 0xAF), -1);
    EXPECT_EQ(panel.nackedAddresses(), 1);
    // The same bus object works after a refusal, so the failed transfer did not leave the lines in
    // a state that blocks the next one.
    EXPECT_EQ(bus.writeRegister(0x3C, 0x00, 0xAF), 0);
    EXPECT_EQ(panel.commands(), std::vector<uint8_t>{0xAF});
}

TEST_F(OledTest, ClockStretchingHoldsEveryClock)
{
    panel.setClockStretch(3);
    Ssd1306 d;
    ASSERT_TRUE(d.init(Ssd1306::VCC_SWITCHCAP));
    d.clear();
    GfxText t(128, 32, &d);
    t.drawString(0, 16, "stretched");
    d.flush();
    // The same commands as without stretching: 26 from init and 6 from flush, so no byte was lost
    // or repeated while the clock was held.
    EXPECT_EQ(panel.commands().size(), initSequence(false).size() + 6);
    EXPECT_EQ(panel.ram(), std::vector<uint8_t>(d.buffer(), d.buffer() + Ssd1306::kBufferSize));
    // At least three held reads for every data bit clocked.
    EXPECT_GE(panel.stretchedReads(), 3 * 512 * 8);
}
