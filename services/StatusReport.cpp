/*
 * Collects the device's state and writes it into one string as text, HTML or JSON. createReport()
 * runs the whole sequence: startReport, then for each section startSection, its rows and
 * endSection, and finally endReport. The form is passed to each of these calls and must stay the
 * same throughout, since they only append matching pieces of markup. Two counters in the object
 * decide where JSON needs commas. Data guarded by the disk, SCSI and floppy locks is first copied
 * into local strings and formatted after the lock is released.
 */
#include "services/StatusReport.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/HwInfo.h"
#include "core/LiveStatus.h"
#include "core/SharedObjects.h"
#include "core/Utils.h"
#include "drives/Scsi.h"
#include "drives/ScsiDefs.h"
#include "drives/TranslatedDisk.h"
#include "floppy/ImageSilo.h"
#include "ikbd/InputDevice.h"

namespace {
// Taken before mtxScsi, mtxTranslatedDisk and mtxFloppy: the padding buffers are process-wide.
std::mutex statusReportMutex;

// The widths matter only to the text form, where columns are padded or cut; HTML and JSON carry
// the full strings.
const int kWideKeyWidth = 60;
const int kWideValueWidth = 60;
const int kAliveDescWidth = 40;
const int kAliveAgeWidth = 20;
const int kAliveNameWidth = 20;
// Drive numbers map to letters from A, so the listing starts at C (2) and ends at P (15).
// kDriveCount is the end of the range, not the number of drives visited.
const int kFirstDriveIndex = 2;
const int kDriveCount = 16;
const int kIdCount = 8;
const int kFloppySlots = 3;

// Indexed by the same number as inputDevices, so the order must follow the input device constants.
// A new constant without a name here would leave a null pointer that dumpPair cannot take.
const char* const kInputDeviceNames[INPUTDEV_COUNT] = {
    "USB mouse", "USB keyboard", "USB joystick 1", "USB joystick 2", "virtual mouse", "virtual keyboard",
};

struct AliveNameEntry {
    uint8_t code;
    const char* name;
};
// A code without an entry here is shown as "nothing" by aliveSignName.
const AliveNameEntry kAliveNames[] = {
    {ALIVE_FW_INFO, "FW info"},          {ALIVE_CMD, "command"},
    {ALIVE_RW, "read or write cmd"},     {ALIVE_READ, "read command"},
    {ALIVE_WRITE, "write command"},      {ALIVE_IKBD_CMD, "IKBD command"},
    {ALIVE_KEY, "key pressed"},          {ALIVE_MOUSE, "mouse moved / clicked"},
    {ALIVE_JOY, "joy moved / pressed"},
};

// The page and the fragment share their table markup; they differ only in startReport and
// endReport, which add nothing for a fragment.
bool isHtml(int form) { return form == REPORT_HTML || form == REPORT_HTML_FRAGMENT; }

// Works in one pass over the input, so the ampersands it inserts are not escaped a second time.
// The text must not be null.
std::string htmlEscaped(const char* text)
{
    std::string out;
    for (const char* p = text; *p; p++) {
        switch (*p) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += *p; break;
        }
    }
    return out;
}

const char* mediaTypeName(int sourceType)
{
    switch (sourceType) {
        case MEDIA_SOURCE_NONE: return "none";
        case MEDIA_SOURCE_IMAGE: return "HDD Image";
        case MEDIA_SOURCE_TRANSLATEDBOOT: return "Translated boot Image";
        case MEDIA_SOURCE_DEVICE: return "Device";
        case MEDIA_SOURCE_SD_CARD: return "SD Card";
        default: return "unknown";
    }
}

// The leading space lets the suffix be appended directly to a path.
const char* accessSuffix(int accessType)
{
    switch (accessType) {
        case MEDIA_ACCESS_READ_WRITE: return " (RW)";
        case MEDIA_ACCESS_READ_ONLY: return " (READ-ONLY)";
        case MEDIA_ACCESS_NO_DATA: return " (NO DATA)";
        default: return " (unknown)";
    }
}

// A time of 0 stands for a sign that has not been seen, and only that counts as bad; a sign seen
// long ago is still good.
void aliveAge(const AliveSign& sign, std::string& age, bool& good)
{
    // Read once, so that the zero test and the subtraction use the same value even if the sign is
    // updated meanwhile.
    uint32_t time = sign.time;
    if (time == 0) {
        age = "never";
        good = false;
        return;
    }
    good = true;
    // Whole seconds, rounded down: 999 ms gives 0 and reads "few ms ago".
    uint32_t s = (Utils::getCurrentMs() - time) / 1000;
    char buf[64];
    if (s == 0) {
        snprintf(buf, sizeof(buf), "few ms ago");
    } else if (s <= 59) {
        snprintf(buf, sizeof(buf), "%u seconds ago", s);
    } else {
        // Also rounded down, and there is no larger unit: 119 seconds read "1 minute ago", three
        // hours "180 minutes ago".
        uint32_t minutes = s / 60;
        snprintf(buf, sizeof(buf), "%u minute%s ago", minutes, minutes < 2 ? "" : "s");
    }
    age = buf;
}

// Holds a finished row outside the lock under which its data was read.
struct LabelledValue {
    std::string key;
    std::string value;
};
}  // namespace

const char* StatusReport::fixStringToLength(const char* text, int width)
{
    static char buffer[256];
    // The width is kept within 0 to 255, which leaves room for the terminator in the static
    // buffer.
    if (width < 0) {
        width = 0;
    }
    if (width > (int)sizeof(buffer) - 1) {
        width = (int)sizeof(buffer) - 1;
    }
    // The scan stops at the width, so longer text is cut there. "abc" at width 5 becomes "abc" and
    // two spaces.
    size_t len = strnlen(text, (size_t)width);
    memcpy(buffer, text, len);
    memset(buffer + len, ' ', (size_t)width - len);
    buffer[width] = 0;
    return buffer;
}

const char* StatusReport::addressText(const uint8_t* record)
{
    static char buffer[64];
    bool anyByte = record[1] || record[2] || record[3] || record[4];
    if (record[0] && anyByte) {
        snprintf(buffer, sizeof(buffer), "yes : %d.%d.%d.%d", record[1], record[2], record[3], record[4]);
    } else {
        snprintf(buffer, sizeof(buffer), "no");
    }
    return buffer;
}

const char* StatusReport::aliveSignName(uint8_t code)
{
    for (const AliveNameEntry& e : kAliveNames) {
        if (e.code == code) {
            return e.name;
        }
    }
    return "nothing";
}

void StatusReport::startReport(std::string& out, int form)
{
    // Resetting both counters lets one object build several reports in turn; a leftover section
    // count would put a comma right after the opening brace in JSON.
    rowCount = 0;
    sectionCount = 0;
    if (form == REPORT_TEXT) {
        out += "Quorvane device report\n";
        out += "----------------------\n\n";
    } else if (form == REPORT_HTML) {
        out += "<html><head><title>Quorvane device report</title></head>";
        out += "<body><b>Quorvane device report</b><br><br>";
    } else if (form == REPORT_JSON) {
        out += "{";
    }
}

void StatusReport::endReport(std::string& out, int form)
{
    if (form == REPORT_TEXT) {
        out += "\n";
    } else if (form == REPORT_HTML) {
        out += "\n</body></html>";
    } else if (form == REPORT_JSON) {
        out += "}\n";
    }
}

void StatusReport::startSection(std::string& out, const char* name, int form)
{
    // Rows are counted per section, so the first row of each JSON array comes without a comma.
    rowCount = 0;
    if (form == REPORT_TEXT) {
        out += name;
        out += "\n----------------------------------------\n";
    } else if (isHtml(form)) {
        out += "<b>" + htmlEscaped(name) + "</b><br> <table>";
    } else if (form == REPORT_JSON) {
        // The comma goes in front of the second and later sections, because at the end of a
        // section it is not known whether another follows.
        if (sectionCount > 0) {
            out += ",";
        }
        out += "\"" + Utils::jsonEscape(name) + "\":[";
    }
    sectionCount++;
}

void StatusReport::endSection(std::string& out, int form)
{
    if (form == REPORT_TEXT) {
        out += "\n\n";
    } else if (isHtml(form)) {
        out += "</table><br><br>\n";
    } else if (form == REPORT_JSON) {
        out += "]\n";
    }
}

// The widths apply only to text and the centering only to HTML. In JSON each row becomes an object
// with two string members, so numbers appear in quotes as well.
void StatusReport::dumpPair(std::string& out, const char* key, const char* value, int form, bool centered,
                            int keyWidth, int valueWidth)
{
    if (form == REPORT_TEXT) {
        // Both calls return the same static buffer, so the key must be appended before the value
        // is formatted; joining them in one expression could print one of them twice.
        out += fixStringToLength(key, keyWidth);
        out += ": ";
        out += fixStringToLength(value, valueWidth);
        out += "\n";
    } else if (isHtml(form)) {
        out += "<tr><th class='thStatus'>" + htmlEscaped(key) + "</th><td ";
        out += centered ? "class='valueCenter'" : "class='valueLeft'";
        out += ">" + htmlEscaped(value) + "</td></tr>";
    } else if (form == REPORT_JSON) {
        if (rowCount > 0) {
            out += ",";
        }
        out += "{\"key\":\"" + Utils::jsonEscape(key) + "\", \"value\":\"" + Utils::jsonEscape(value) + "\"}";
    }
    rowCount++;
}

// JSON gets no header, since its rows name their own members. The row counter is left alone, so
// the first sign row still counts as the first.
void StatusReport::dumpAliveTableHeader(std::string& out, int form)
{
    if (form == REPORT_TEXT) {
        out += fixStringToLength("What chip or interface", kAliveDescWidth);
        out += ": ";
        out += fixStringToLength("When was alive sign", kAliveAgeWidth);
        out += " - ";
        out += fixStringToLength("What alive sign", kAliveNameWidth);
        out += "\n";
    } else if (isHtml(form)) {
        out += "<tr>";
        out += "    <th class='thStatus'>What chip or interface </th>";
        out += "    <th class='thStatus'>When was alive sign    </th>";
        out += "    <th class='thStatus'>Is that good or bad?   </th>";
        out += "    <th class='thStatus'>What was the alive sign</th> </tr>\n";
    }
}

void StatusReport::dumpAliveRow(std::string& out, const char* desc, const AliveSign& sign, int form)
{
    std::string age;
    bool good = false;
    aliveAge(sign, age, good);
    // The name and the age come from fixed wording in this code, without characters special to
    // HTML or JSON, so they are inserted unescaped below. The description is escaped.
    const char* name = aliveSignName(sign.code);
    if (form == REPORT_TEXT) {
        out += fixStringToLength(desc, kAliveDescWidth);
        out += ": ";
        out += fixStringToLength((age + " (" + (good ? "good" : "bad") + ")").c_str(), kAliveAgeWidth);
        out += " - ";
        out += fixStringToLength(name, kAliveNameWidth);
        out += "\n";
    } else if (isHtml(form)) {
        out += "<tr><th class='thStatus'>" + htmlEscaped(desc) + "</th><td><center>" + age + "</center></td><td ";
        out += good ? "class='aliveGood'" : "class='aliveBad'";
        out += "><center>";
        out += good ? "good" : "bad";
        out += "</center></td><td><center>";
        out += name;
        out += "</center></td></tr>";
    } else if (form == REPORT_JSON) {
        if (rowCount > 0) {
            out += ",";
        }
        // The good member is the string "true" or "false", not a JSON boolean.
        out += "{\"desc\":\"" + Utils::jsonEscape(desc) + "\", \"liveAgo\":\"" + age + "\", \"good\":\"" +
               (good ? "true" : "false") + "\", \"aliveSign\":\"" + name + "\"}";
    }
    rowCount++;
}

void StatusReport::createReport(std::string& out, int form)
{
    // Held to the end of the report, because the rows pass through the static buffers of
    // fixStringToLength and addressText, which parallel reports would overwrite.
    std::lock_guard<std::mutex> reportLock(statusReportMutex);
    // Earlier contents of the caller's string are dropped, not appended to.
    out.clear();
    startReport(out, form);

    startSection(out, "general status", form);
    dumpPair(out, "HDD interface type", hwInfo.hddIface == HDD_IFACE_ACSI ? "ACSI" : "SCSI", form);
    IfaceAddresses addresses;
    Utils::getIpAdds(addresses, nullptr);
    // The records are 5 bytes each: eth0 starts at byte 0, wlan0 at byte 5. Each text is used up
    // by dumpPair before the next addressText call overwrites it.
    dumpPair(out, "eth0  up and running", addressText(&addresses.bytes[0]), form);
    dumpPair(out, "wlan0 up and running", addressText(&addresses.bytes[5]), form);
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char date[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
    snprintf(date, sizeof(date), "%04d-%02d-%02d, %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    dumpPair(out, "Current date & time", date, form);
    endSection(out, form);

    startSection(out, "IKBD emulation", form);
    int devices = 0;
    for (int i = 0; i < INPUTDEV_COUNT; i++) {
        // Only a descriptor above 0 counts as an attached device.
        if (inputDevices[i].fd > 0) {
            char path[sizeof(inputDevices[i].devPath)];
            memcpy(path, inputDevices[i].devPath, sizeof(path));
            // The forced terminator keeps the copy a valid string even when devPath fills its
            // whole array.
            path[sizeof(path) - 1] = 0;
            dumpPair(out, kInputDeviceNames[i], path, form, false);
            devices++;
        }
    }
    if (devices == 0) {
        dumpPair(out, "no input devices", "0", form);
    }
    endSection(out, form);

    startSection(out, "USB drives", form);
    dumpPair(out, "Mounting USB drives as", shared.mountRawNotTrans ? "RAW" : "translated", form, true, kWideKeyWidth,
             kValueWidth);
    std::vector<LabelledValue> drives;
    // The drives are read under the lock into a vector. Without an instance the vector stays empty
    // and the section has only the mount row.
    TranslatedDisk::mutexLock();
    if (TranslatedDisk* td = TranslatedDisk::getInstance()) {
        for (int i = kFirstDriveIndex; i < kDriveCount; i++) {
            if (td->driveIsEnabled(i)) {
                LabelledValue d;
                d.key = std::string("Drive ") + (char)('A' + i);
                td->driveGetReport(i, d.value);
                drives.push_back(d);
            }
        }
    }
    TranslatedDisk::mutexUnlock();
    for (const LabelledValue& d : drives) {
        dumpPair(out, d.key.c_str(), d.value.c_str(), form, false, kKeyWidth, kWideValueWidth);
    }
    endSection(out, form);

    startSection(out, "ACSI/SCSI ID status / media", form);
    // Prefilled with the default text, so IDs without media keep it, and so do all eight when
    // there is no Scsi object.
    std::vector<std::string> ids(kIdCount, "no media attached");
    pthread_mutex_lock(&shared.mtxScsi);
    // The cast gives null both for a null pointer and for an object of another type.
    if (Scsi* scsi = dynamic_cast<Scsi*>(shared.scsi)) {
        for (int id = 0; id < kIdCount; id++) {
            const AttachedMedia* m = scsi->getAttachedMediaForId(id);
            if (m) {
                // Built as an independent string while the lock is held, since m points at data
                // that belongs to the Scsi object.
                ids[id] = std::string(mediaTypeName(m->sourceType)) + " : " + m->hostPath + accessSuffix(m->accessType);
            }
        }
    }
    pthread_mutex_unlock(&shared.mtxScsi);
    for (int id = 0; id < kIdCount; id++) {
        char key[16];
        snprintf(key, sizeof(key), "ID %d", id);
        dumpPair(out, key, ids[id].c_str(), form);
    }
    endSection(out, form);

    startSection(out, "Floppy image slots", form);
    // The slots change under mtxFloppy (web uploads, the ST's floppy setup): read them under it too.
    int selected = -1;
    std::string names[kFloppySlots];
    pthread_mutex_lock(&shared.mtxFloppy);
    if (ImageSilo* silo = dynamic_cast<ImageSilo*>(shared.imageSilo)) {
        selected = silo->getSlotForStatus();
        for (int i = 0; i < kFloppySlots; i++) {
            const std::string* name = silo->getSlotImageName(i);
            // A null name leaves the string empty, and the row then reads "(empty)".
            if (name) {
                names[i] = *name;
            }
        }
    }
    pthread_mutex_unlock(&shared.mtxFloppy);
    // An out-of-range selection becomes -1, so the text is "none" and no slot below gets the
    // marker.
    if (selected < 0 || selected >= kFloppySlots) {
        selected = -1;
    }
    // Slots are numbered from 0 inside and from 1 in the report: selection 0 prints as "1".
    std::string selectedText = selected < 0 ? "none" : std::to_string(selected + 1);
    dumpPair(out, "Selected floppy image", selectedText.c_str(), form);
    for (int i = 0; i < kFloppySlots; i++) {
        char key[32];
        snprintf(key, sizeof(key), "Slot %d %s", i + 1, i == selected ? "<- selected" : "");
        dumpPair(out, key, names[i].empty() ? "(empty)" : names[i].c_str(), form);
    }
    endSection(out, form);

    startSection(out, "chips and interfaces live status", form);
    dumpAliveTableHeader(out, form);
    dumpAliveRow(out, "Ruvo  chip", liveStatus.ruvoChip, form);
    dumpAliveRow(out, "Tilka chip", liveStatus.tilkaChip, form);
    dumpAliveRow(out, "Hard Drive IF", liveStatus.hddInterface, form);
    dumpAliveRow(out, "Floppy IF", liveStatus.floppyInterface, form);
    dumpAliveRow(out, "IKBD from ST", liveStatus.ikbdFromSt, form);
    dumpAliveRow(out, "IKBD from USB", liveStatus.ikbdFromUsb, form);
    endSection(out, form);

    endReport(out, form);
}
