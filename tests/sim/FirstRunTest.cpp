#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "core/Utils.h"
#include "tests/services/FrontPanelSupport.h"
#include "tests/support/ShellCommand.h"
#include "tests/support/SimProgram.h"
#include "tests/support/TempRoot.h"

namespace fs = std::filesystem;

namespace {

std::string prepareScript()
{
    std::string here = __FILE__;   // tests/sim/FirstRunTest.cpp
    std::string tests = here.substr(0, here.rfind('/'));
    tests = tests.substr(0, tests.rfind('/'));
    return tests.substr(0, tests.rfind('/')) + "/scripts/prepare-sim-root";
}

// Runs the root preparation; returns its exit code, output in out. env: words before it.
int prepare(const std::string& root, std::string& out, const std::string& env = "")
{
    std::string cmd = env + " sh " + shellQuote(prepareScript()) + " " + shellQuote(root) + " 2>&1";
    int code = -1;
    out = commandOutput(cmd, &code);
    return code;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The display request's JSON, read by an independent parser.
struct Shown {
    bool valid = false;
    int screen = -99;
    std::vector<std::string> lines, bitmap;
};

Shown parseShown(const std::string& reply)
{
    Shown shown;
    if (reply.compare(0, 3, "ok ") != 0) {
        return shown;
    }
    cJSON* json = cJSON_Parse(reply.c_str() + 3);
    if (!json) {
        return shown;
    }
    cJSON* screen = cJSON_GetObjectItem(json, "screen");
    shown.valid = cJSON_IsNumber(screen);
    shown.screen = shown.valid ? screen->valueint : -99;
    for (auto* list : {&shown.lines, &shown.bitmap}) {
        cJSON* array = cJSON_GetObjectItem(json, list == &shown.lines ? "lines" : "bitmap");
        cJSON* item = nullptr;
        cJSON_ArrayForEach(item, array)
        {
            if (cJSON_IsString(item)) {
                list->push_back(item->valuestring);
            }
        }
    }
    cJSON_Delete(json);
    return shown;
}

// The bitmap's hex rows back in the controller's RAM order, for the font reader.
std::vector<uint8_t> ramFromRows(const std::vector<std::string>& rows)
{
    std::vector<uint8_t> ram(512, 0);
    for (size_t y = 0; y < rows.size() && y < 32; y++) {
        std::vector<uint8_t> bytes = fromHex(rows[y]);
        for (size_t x = 0; x < bytes.size() * 8 && x < 128; x++) {
            if ((bytes[x / 8] >> (7 - x % 8)) & 1) {
                ram[x + (y / 8) * 128] |= (uint8_t)(1 << (y % 8));
            }
        }
    }
    return ram;
}

// What the shell and the program say when a file or folder they were told about is
// not there (a folder to watch says it by its watch failing).
bool saysAFileIsMissing(const std::string& line)
{
    for (const char* words : {"No such file", "not found", "cannot stat", "cannot access", "cannot open",
                              "failed to open", "Failed to open", "inotify_add_watch("}) {
        if (line.find(words) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Absent from the simulated device by design: the ST-side driver is not part of the
// program, and the simulated chips have no UART behind the IKBD.
bool absentByDesign(const std::string& line)
{
    return line.find("/qv/app/configdrive/drivers/") != std::string::npos ||
           line.find("/dev/serial0") != std::string::npos || line.find("ikbd.serialSetup failed") != std::string::npos;
}

}  // namespace

TEST(FirstRun, PreparedRootStartsAsADeviceWithItsSamples)
{
    TempRoot root;
    // Only what the preparation writes, as in setup-and-run's fresh root.
    fs::remove_all(root.at("/qv/settings"));
    std::string said;
    ASSERT_EQ(prepare(root.path(), said), 0) << said;
    EXPECT_EQ(said, "");
    // Loopback only: the time server the periodic thread asks.
    root.writeFile("/qv/settings/TIME_NTP_SERVER", "127.0.0.1");

    const std::vector<uint8_t> inquiry = {0x12, 0, 0, 0, 36, 0};   // ID 0
    std::string output = root.at("/tmp/first-start.txt");
    SimProgram sim(root, {}, output);
    ASSERT_TRUE(sim.connectWhenReady(inquiry));

    SimReply r = sim.st(inquiry);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.in.size(), 36u);
    EXPECT_EQ(r.in[0], 0x00) << "a direct-access disk";
    EXPECT_EQ(std::string(r.in.begin() + 16, r.in.begin() + 32), "Quorvane 0 IMG  ");

    // Its first sector is the one mkfs.fat wrote into the sample image.
    r = sim.st({0x08, 0, 0, 0, 1, 0});
    std::string image = root.readFile("/samples/harddisk.img");
    ASSERT_GE(image.size(), 512u);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.in, std::vector<uint8_t>(image.begin(), image.begin() + 512));

    // The display thread draws its first screen five seconds after it starts, or at
    // once when the image slots ask for it.
    Shown shown;
    for (int i = 0; i < 200 && shown.screen != 0; i++) {
        Utils::sleepMs(100);
        shown = parseShown(sim.request("display"));
        ASSERT_TRUE(shown.valid);
    }
    ASSERT_EQ(shown.screen, 0);
    ASSERT_EQ(shown.lines.size(), 4u);
    EXPECT_EQ(shown.lines[0].substr(0, 9), "ACSI: 0 1") << "ID 0 the disk, ID 1 the driver's boot medium";
    EXPECT_NE(shown.lines[1].find("blank.st"), std::string::npos) << shown.lines[1];
    ASSERT_EQ(shown.bitmap.size(), 32u);
    std::vector<uint8_t> ram = ramFromRows(shown.bitmap);
    for (int row = 0; row < 4; row++) {
        EXPECT_EQ(frontpaneltest::trimRight(frontpaneltest::readText(ram, 0, 8 * row, 21)),
                  frontpaneltest::trimRight(shown.lines[row]))
            << "row " << row << " of the picture";
    }

    EXPECT_TRUE(sim.quit());
    std::ifstream out(output);
    std::stringstream startOutput;
    startOutput << out.rdbuf();
    for (const std::string& line : linesOf(startOutput.str())) {
        EXPECT_FALSE(saysAFileIsMissing(line)) << line;
    }
    for (const std::string& line : linesOf(root.readFile("/var/log/qv.log"))) {
        EXPECT_FALSE(saysAFileIsMissing(line) && !absentByDesign(line)) << line;
    }
}

TEST(FirstRun, PreparationRefusesAMissingFolderAndTheMachinesOwnFolders)
{
    TempRoot root;
    std::string said;
    // Its first write is a mkdir: should a refusal ever be missed, this one fails
    // (exit 99) before the machine's own folders are touched.
    root.writeFile("/no-writes/mkdir", "#!/bin/sh\nexit 99\n");
    fs::permissions(root.at("/no-writes/mkdir"), fs::perms::owner_all);
    std::string noWrites = "PATH=" + shellQuote(root.at("/no-writes")) + ":\"$PATH\"";
    // Folders that exist on every Debian machine: the script would write bin/dmesg,
    // etc/hostname and the rest into them.
    for (const std::string& bad : {std::string("relative/root"), std::string("/"), std::string("//"),
                                   root.path() + "/../..", std::string("/tmp"), std::string("/usr/share"),
                                   std::string("/etc"), std::string("/usr/../var")}) {
        EXPECT_EQ(prepare(bad, said, noWrites), 2) << bad << ": " << said;
        EXPECT_FALSE(said.empty()) << bad;
    }
    EXPECT_FALSE(fs::exists("relative/root"));
}
