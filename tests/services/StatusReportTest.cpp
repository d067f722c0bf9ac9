/*
 * Checks the device report that StatusReport builds from the program's global state, in its JSON,
 * text, HTML page and HTML fragment forms. The fixture puts real objects behind shared,
 * inputDevices and liveStatus, asks for one form and looks for the expected rows; JSON first goes
 * through python3, so a real parser judges the syntax. As this state outlives a test, both SetUp
 * and TearDown reset it. The last test checks locking: the report may not hold the translated
 * drive's lock while it waits for mtxScsi.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/HwInfo.h"
#include "core/LiveStatus.h"
#include "core/Settings.h"
#include "core/SettingsReloadRegistry.h"
#include "core/SharedObjects.h"
#include "core/Utils.h"
#include "drives/Scsi.h"
#include "drives/TranslatedDisk.h"
#include "floppy/FloppyEncoder.h"
#include "floppy/ImageSilo.h"
#include "ikbd/InputDevice.h"
#include "services/StatusReport.h"
#include "tests/support/ShellCommand.h"
#include "tests/support/TempRoot.h"

namespace {

// Time 0 is what the report shows as "never" and code 0 as "nothing", so a cleared sign reads as
// one that has not been seen.
void clearLive()
{
    for (AliveSign* a : {&liveStatus.ruvoChip, &liveStatus.tilkaChip, &liveStatus.hddInterface,
                         &liveStatus.floppyInterface, &liveStatus.ikbdFromSt, &liveStatus.ikbdFromUsb}) {
        a->time = 0;
        a->code = 0;
    }
}

// Emptying the path and setting the descriptor to -1 marks a device as absent. With the whole
// table cleared the report prints its "no input devices" row.
void clearInputDevices()
{
    for (InputDevice& d : inputDevices) {
        d.devPath[0] = 0;
        d.fd = -1;
    }
}

// The real objects behind one report: a read-only disk image on ID 0, a USB drive
// and the config drive on the translated drive, two floppy slots, an input device.
class StatusReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first because buildObjects and TearDown lock these mutexes.
        initSharedObjectMutexes();
        clearLive();
        clearInputDevices();
        hwInfo.hddIface = HDD_IFACE_ACSI;
        shared.mountRawNotTrans = false;
    }
    void TearDown() override
    {
        // Each shared pointer is set to null under its own lock before the object is deleted, so
        // whoever takes the lock next finds null and not freed memory. In tests that skipped
        // buildObjects the two deletes get null pointers and do nothing.
        pthread_mutex_lock(&shared.mtxScsi);
        shared.scsi = nullptr;
        pthread_mutex_unlock(&shared.mtxScsi);
        pthread_mutex_lock(&shared.mtxFloppy);
        shared.imageSilo = nullptr;
        pthread_mutex_unlock(&shared.mtxFloppy);
        delete silo;
        delete scsi;
        TranslatedDisk::deleteInstance();
        clearLive();
        clearInputDevices();
        hwInfo.hddIface = HDD_IFACE_ACSI;
    }

    // Settings are stored before the object that depends on them is made or reloaded, and each
    // finished object is published in shared under its lock. The image name is a parameter so that
    // a test can put awkward characters into a slot row.
    void buildObjects(const std::string& imageName = "game.st")
    {
        root.writeFile("/data/disk.img", std::string(4 * 512, 'x'));
        diskPath = root.at("/data/disk.img");
        // Only ID 0 gets a device, which is why the report shows "no media attached" for IDs 1 to
        // 7.
        for (int id = 0; id < 8; id++) {
            s.setInt(("ACSI_DEVTYPE_" + std::to_string(id)).c_str(), id == 0 ? DEVTYPE_RAW : DEVTYPE_OFF);
        }
        // The " RO" after the path is what makes the ID 0 row end in "(READ-ONLY)".
        s.setString("HDDIMAGE", (diskPath + " RO").c_str());
        scsi = new Scsi();
        scsi->reloadSettings(SETTINGSUSER_ACSI_MEDIA);
        pthread_mutex_lock(&shared.mtxScsi);
        shared.scsi = scsi;
        pthread_mutex_unlock(&shared.mtxScsi);

        // These letters decide the row names: the USB drive attached below appears as Drive C and
        // the config drive as Drive O.
        s.setChar("DRIVELETTER_FIRST", 'C');
        s.setChar("DRIVELETTER_SHARED", 'P');
        s.setChar("DRIVELETTER_CONFDRIVE", 'O');
        root.mkdirs("/tmp/configdrive");
        root.mkdirs("/mnt/sda1");
        TranslatedDisk* td = TranslatedDisk::createInstance(nullptr, nullptr, nullptr);
        // The attach runs with the translated drive's lock held, as it changes the drive table of
        // an object that is reachable through getInstance.
        TranslatedDisk::mutexLock();
        td->attachToHostPath(root.at("/mnt/sda1"), TRANSLATED_DRIVE_USB, "/dev/sda1");
        TranslatedDisk::mutexUnlock();

        root.writeFile("/data/" + imageName, std::string(737280, 0));
        silo = new ImageSilo(encoder);
        // Slot numbers count from 0 here and from 1 in the report: index 1 is shown as Slot 2,
        // index 2 as Slot 3, and the unused index 0 as the empty Slot 1. Both entries share one
        // file, since the report shows just the names.
        silo->add(1, imageName, root.at("/data/" + imageName), "", false);
        silo->add(2, "other.msa", root.at("/data/" + imageName), "", false);
        silo->setCurrentSlot(1);
        pthread_mutex_lock(&shared.mtxFloppy);
        shared.imageSilo = silo;
        pthread_mutex_unlock(&shared.mtxFloppy);

        // The descriptors 7 and 9 are plain numbers that nothing here opened; TearDown puts -1
        // back without closing them.
        snprintf(inputDevices[INPUTDEV_KEYBOARD].devPath, sizeof(inputDevices[0].devPath), "/dev/input/event3");
        inputDevices[INPUTDEV_KEYBOARD].fd = 7;
        snprintf(inputDevices[INPUTDEV_VIRTUAL_MOUSE].devPath, sizeof(inputDevices[0].devPath), "/tmp/vdev/mouse");
        inputDevices[INPUTDEV_VIRTUAL_MOUSE].fd = 9;

        // The report rounds ages down: 75000 ms gives "1 minute ago", 150000 ms "2 minutes ago"
        // and 30500 ms "30 seconds ago". The 5000 ms entry has the least room, as it turns into 6
        // seconds if the report comes a full second later.
        uint32_t now = Utils::getCurrentMs();
        liveStatus.ruvoChip.set(now - 75000, ALIVE_FW_INFO);
        liveStatus.hddInterface.set(now - 150000, ALIVE_READ);
        liveStatus.floppyInterface.set(now - 30500, ALIVE_CMD);
        liveStatus.ikbdFromSt.set(now, ALIVE_IKBD_CMD);
        // Code 99 has no name, so this row reads "nothing" while its recent time still makes it
        // good.
        liveStatus.ikbdFromUsb.set(now - 5000, 99);
    }

    std::string report(int form)
    {
        StatusReport r;
        // Starting with text in the string shows that createReport replaces what is there and does
        // not append. It also gives the unknown form something to clear.
        std::string out = "left over";
        r.createReport(out, form);
        return out;
    }

    // Parses the JSON report with python3 and prints one "section|member=value|..." line per row.
    std::string parsedJson(const std::string& json)
    {
        root.writeFile("/tmp/report.json", json);
        // The hook keeps each object as a list of pairs, so member order and repeated names
        // survive into the output. Joining with '+' needs every value to be a JSON string: a bare
        // true would raise an error and give a non-zero exit code.
        root.writeFile("/tmp/flatten.py",
                       "import json, sys\n"
                       "doc = json.load(open(sys.argv[1]), object_pairs_hook=lambda p: p)\n"
                       "for section, rows in doc:\n"
                       "    for row in rows:\n"
                       "        print(section + '|' + '|'.join(k + '=' + v for k, v in row))\n");
        // Sending stderr into the output puts python's error message into the text printed when
        // the exit code is not 0.
        std::string cmd = "python3 " + root.at("/tmp/flatten.py") + " " + root.at("/tmp/report.json") + " 2>&1";
        int rc = -1;
        std::string out = commandOutput(cmd, &rc);
        EXPECT_EQ(rc, 0) << out;
        return out;
    }

    // Members are built in declaration order and destroyed in reverse, so the temporary root is in
    // place before Settings and goes away after it.
    TempRoot root;
    Settings s;
    FloppyEncoder encoder;
    Scsi* scsi = nullptr;
    ImageSilo* silo = nullptr;
    std::string diskPath;
};

// Cuts or fills to exactly the given width, like the report's text columns: pad("abcdef", 3) gives
// "abc" and pad("abc", 5) adds two spaces. The cut comes first, so width - t.size() cannot go
// below zero.
std::string pad(const std::string& text, size_t width)
{
    std::string t = text.substr(0, width);
    return t + std::string(width - t.size(), ' ');
}

}  // namespace

TEST_F(StatusReportTest, JsonParsesAndCarriesEveryRow)
{
    buildObjects();
    std::string json = report(REPORT_JSON);
    EXPECT_EQ(json.substr(0, 20), "{\"general status\":[{");
    EXPECT_EQ(json.substr(json.size() - 4), "]\n}\n");
    EXPECT_NE(json.find("{\"key\":\"HDD interface type\", \"value\":\"ACSI\"},{\"key\":"), std::string::npos)
        << "members: no spaces inside braces, one after the comma";

    std::string rows = parsedJson(json);
    // An entry that spans several lines also checks that these rows follow each other directly and
    // in this order. The ID 0 entry stops before the path, which differs from run to run and is
    // checked on its own below.
    const char* expected[] = {
        "general status|key=HDD interface type|value=ACSI\n",
        "IKBD emulation|key=USB keyboard|value=/dev/input/event3\n"
        "IKBD emulation|key=virtual mouse|value=/tmp/vdev/mouse\n"
        "USB drives|key=Mounting USB drives as|value=translated\n"
        "USB drives|key=Drive C|value=USB drive - device: /dev/sda1\n",
        "ACSI/SCSI ID status / media|key=ID 0|value=HDD Image : ",
        "ACSI/SCSI ID status / media|key=ID 1|value=no media attached\n",
        "ACSI/SCSI ID status / media|key=ID 7|value=no media attached\n"
        "Floppy image slots|key=Selected floppy image|value=2\n"
        "Floppy image slots|key=Slot 1 |value=(empty)\n"
        "Floppy image slots|key=Slot 2 <- selected|value=game.st\n"
        "Floppy image slots|key=Slot 3 |value=other.msa\n"
        "chips and interfaces live status|desc=Ruvo  chip|liveAgo=1 minute ago|good=true|aliveSign=FW info\n"
        "chips and interfaces live status|desc=Tilka chip|liveAgo=never|good=false|aliveSign=nothing\n"
        "chips and interfaces live status|desc=Hard Drive IF|liveAgo=2 minutes ago|good=true|aliveSign=read command\n"
        "chips and interfaces live status|desc=Floppy IF|liveAgo=30 seconds ago|good=true|aliveSign=command\n"
        "chips and interfaces live status|desc=IKBD from ST|liveAgo=few ms ago|good=true|aliveSign=IKBD command\n"
        "chips and interfaces live status|desc=IKBD from USB|liveAgo=5 seconds ago|good=true|aliveSign=nothing\n",
    };
    for (const char* e : expected) {
        EXPECT_NE(rows.find(e), std::string::npos) << e << "\n--- in ---\n" << rows;
    }
    EXPECT_NE(rows.find("ID 0|value=HDD Image : " + diskPath + " (READ-ONLY)\n"), std::string::npos) << rows;
    EXPECT_NE(rows.find("Drive O|value=config drive (located at "), std::string::npos) << rows;
    EXPECT_NE(rows.find("key=Current date & time|value="), std::string::npos);
}

TEST_F(StatusReportTest, JsonStaysValidWithQuotesAndBackslashesInNames)
{
    // The name holds quotes, a backslash and angle brackets. JSON has to escape the first two, and
    // since the parser undoes that, the row must show the name exactly as given; HTML has to
    // replace quotes and brackets but leaves the backslash alone.
    buildObjects("say \"hi\" \\ <b>.st");
    std::string rows = parsedJson(report(REPORT_JSON));
    EXPECT_NE(rows.find("key=Slot 2 <- selected|value=say \"hi\" \\ <b>.st\n"), std::string::npos) << rows;

    std::string html = report(REPORT_HTML_FRAGMENT);
    EXPECT_NE(html.find("say &quot;hi&quot; \\ &lt;b&gt;.st"), std::string::npos) << "no markup from a file name";
    EXPECT_EQ(html.find("<b>.st"), std::string::npos);
}

TEST_F(StatusReportTest, TextForm)
{
    buildObjects();
    // Changed after the objects were built, so the SCSI and RAW texts show that the report reads
    // both values when it is created.
    hwInfo.hddIface = HDD_IFACE_SCSI;
    shared.mountRawNotTrans = true;
    std::string text = report(REPORT_TEXT);
    std::string start = "Quorvane device report\n----------------------\n\ngeneral status\n" + std::string(40, '-') + "\n" +
                        pad("HDD interface type", 40) + ": " + pad("SCSI", 20) + "\n";
    EXPECT_EQ(text.substr(0, start.size()), start);
    // Column widths differ by row: most are 40 and 20, but the USB mount row has a name column of
    // 60 and a drive row a value column of 60. For ID 0, "HDD Image : " takes 12 of the 20
    // characters, so 8 characters of the path remain and the read-only mark is lost.
    const std::string lines[] = {
        pad("USB keyboard", 40) + ": " + pad("/dev/input/event3", 20) + "\n",
        pad("Mounting USB drives as", 60) + ": " + pad("RAW", 20) + "\n",
        pad("Drive C", 40) + ": " + pad("USB drive - device: /dev/sda1", 60) + "\n",
        pad("ID 0", 40) + ": " + pad("HDD Image : " + diskPath, 20) + "\n",   // cut to 20
        pad("Slot 2 <- selected", 40) + ": " + pad("game.st", 20) + "\n",
        pad("What chip or interface", 40) + ": " + pad("When was alive sign", 20) + " - " + pad("What alive sign", 20) +
            "\n",
        pad("Ruvo  chip", 40) + ": " + pad("1 minute ago (good)", 20) + " - " + pad("FW info", 20) + "\n",
        pad("Tilka chip", 40) + ": " + pad("never (bad)", 20) + " - " + pad("nothing", 20) + "\n",
        "\n\n\n",   // the last section's end, then the report's
    };
    for (const std::string& l : lines) {
        EXPECT_NE(text.find(l), std::string::npos) << "[" << l << "]";
    }
    EXPECT_EQ(text.substr(text.size() - 3), "\n\n\n");
}

TEST_F(StatusReportTest, HtmlPageAndFragment)
{
    buildObjects();
    // Two reports, two readings of the clock: the date cell may differ by a second.
    auto withoutTheTime = [](std::string text) {
        // The first group keeps the heading and the opening cell tag, and the text up to the next
        // '<' becomes TIME. The pattern has to spell the ampersand as the report escapes it.
        return std::regex_replace(text, std::regex("(Current date &amp; time</th><td[^>]*>)[^<]*"), "$1TIME");
    };
    std::string page = withoutTheTime(report(REPORT_HTML));
    std::string fragment = withoutTheTime(report(REPORT_HTML_FRAGMENT));
    EXPECT_NE(fragment.find(">TIME</td>"), std::string::npos) << "the date cell is where the mask looks";
    const std::string head =
        "<html><head><title>Quorvane device report</title></head><body><b>Quorvane device report</b><br><br>";
    EXPECT_EQ(page.substr(0, head.size()), head);
    EXPECT_EQ(page.substr(page.size() - 15), "\n</body></html>");
    // The page must be the head, the fragment and the 15 characters of closing tags with nothing
    // in between, so both forms have to carry the same body.
    EXPECT_EQ(page.substr(head.size(), page.size() - head.size() - 15), fragment);
    EXPECT_EQ(fragment.substr(0, 33), "<b>general status</b><br> <table>");
    EXPECT_EQ(fragment.substr(fragment.size() - 17), "</table><br><br>\n");

    const std::string parts[] = {
        "<tr><th class='thStatus'>HDD interface type</th><td class='valueCenter'>ACSI</td></tr>",
        "<tr><th class='thStatus'>USB keyboard</th><td class='valueLeft'>/dev/input/event3</td></tr>",
        "<tr><th class='thStatus'>Current date &amp; time</th>",
        "<tr>    <th class='thStatus'>What chip or interface </th>    <th class='thStatus'>When was alive sign    "
        "</th>    <th class='thStatus'>Is that good or bad?   </th>    <th class='thStatus'>What was the alive "
        "sign</th> </tr>\n",
        "<tr><th class='thStatus'>Tilka chip</th><td><center>never</center></td><td class='aliveBad'><center>bad"
        "</center></td><td><center>nothing</center></td></tr>",
        "<tr><th class='thStatus'>Ruvo  chip</th><td><center>1 minute ago</center></td><td class='aliveGood'>"
        "<center>good</center></td><td><center>FW info</center></td></tr>",
    };
    for (const std::string& p : parts) {
        EXPECT_NE(fragment.find(p), std::string::npos) << p;
    }
}

TEST_F(StatusReportTest, NothingAttached)
{
    // Without buildObjects there is no disk, translated drive or image silo from this fixture. The
    // sections must still appear, with placeholder rows for IDs and slots and no drive rows.
    std::string rows = parsedJson(report(REPORT_JSON));
    const char* expected[] = {
        "IKBD emulation|key=no input devices|value=0\n",
        "ACSI/SCSI ID status / media|key=ID 3|value=no media attached\n",
        "Floppy image slots|key=Selected floppy image|value=none\n",
        "Floppy image slots|key=Slot 1 |value=(empty)\n",
        "desc=Ruvo  chip|liveAgo=never|good=false|aliveSign=nothing\n",
    };
    for (const char* e : expected) {
        EXPECT_NE(rows.find(e), std::string::npos) << e << "\n" << rows;
    }
    EXPECT_EQ(rows.find("<- selected"), std::string::npos);
    EXPECT_EQ(rows.find("key=Drive "), std::string::npos);
    EXPECT_EQ(report(7), "") << "an unknown form writes nothing";
}

TEST(StatusReportHelpers, AddressTextAndNamesAndPadding)
{
    struct Case {
        uint8_t record[5];
        const char* text;
    } cases[] = {
        {{1, 192, 168, 1, 20}, "yes : 192.168.1.20"},
        {{1, 0, 0, 0, 0}, "no"},
        {{0, 10, 0, 0, 1}, "no"},
        {{1, 0, 0, 0, 1}, "yes : 0.0.0.1"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(StatusReport::addressText(c.record), c.text);
    }
    // The known codes lie in groups with gaps between them. 18 comes right after a known code and
    // 255 is the largest value; both must give "nothing" like 0 does.
    struct Name {
        uint8_t code;
        const char* name;
    } names[] = {{16, "FW info"},       {17, "command"},     {32, "read or write cmd"},     {33, "read command"},
                 {34, "write command"}, {48, "IKBD command"}, {49, "key pressed"},          {50, "mouse moved / clicked"},
                 {51, "joy moved / pressed"}, {0, "nothing"},  {18, "nothing"},            {255, "nothing"}};
    for (const Name& n : names) {
        EXPECT_STREQ(StatusReport::aliveSignName(n.code), n.name);
    }
    EXPECT_STREQ(StatusReport::fixStringToLength("abc", 5), "abc  ");
    EXPECT_STREQ(StatusReport::fixStringToLength("abcdef", 3), "abc");
    EXPECT_STREQ(StatusReport::fixStringToLength("abc", 0), "");
    // The result stops at 255 characters even when a larger width is asked for.
    EXPECT_EQ(strlen(StatusReport::fixStringToLength("x", 1000)), 255u);
}

TEST_F(StatusReportTest, WaitsForTheScsiLockWithoutHoldingTheTranslatedDiskLock)
{
    buildObjects();
    // Taken before the reporter starts, so its report is sure to block when it gets to the SCSI
    // part.
    pthread_mutex_lock(&shared.mtxScsi);
    std::string out;
    std::thread reporter([&] {
        StatusReport r;
        r.createReport(out, REPORT_JSON);
    });
    // glibc marks a plain mutex 2 once a thread sleeps on it: the reporter has reached mtxScsi.
    bool waiting = false;
    // Up to 2000 looks 5 ms apart, about 10 s. On a time-out the test carries on, so the lock is
    // still released and the thread joined.
    for (int i = 0; i < 2000 && !waiting; i++) {
        waiting = __atomic_load_n(&shared.mtxScsi.__data.__lock, __ATOMIC_ACQUIRE) > 1;
        if (!waiting) {
            Utils::sleepMs(5);
        }
    }
    EXPECT_TRUE(waiting) << "the report never waited for mtxScsi";
    // A USB attach holds mtxScsi and then takes the translated drive's lock.
    int locked = pthread_mutex_trylock(TranslatedDisk::mutex());
    // With trylock a wrong lock order shows up as a non-zero result; a plain lock would hang here,
    // since the reporter could not go on until this thread releases mtxScsi.
    EXPECT_EQ(locked, 0) << "the report holds the translated drive's lock while it waits for mtxScsi";
    // Only a lock that was really obtained may be given back, as unlocking a mutex held by another
    // thread is undefined.
    if (locked == 0) {
        pthread_mutex_unlock(TranslatedDisk::mutex());
    }
    // Must come before the join, or the reporter would wait for the mutex and this thread for the
    // reporter. The string is read only after the join, when the other thread no longer writes to
    // it.
    pthread_mutex_unlock(&shared.mtxScsi);
    reporter.join();
    EXPECT_NE(out.find("HDD Image : " + diskPath), std::string::npos);
}
