/*
 * Keeps component versions as dates that can be parsed, compared and printed, and collects facts
 * about the Raspberry Pi at start-up. The parsers end in one range check, so they leave either a
 * plausible date or year 0, which the comparison takes as unknown. The board facts go from shell
 * pipelines through small files into the global rpiInfo, which has no lock and is filled before
 * main starts its threads.
 */
#include "core/Version.h"

#include <cstdio>
#include <cstring>

#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/Flavour.h"
#include "core/HostSystem.h"
#include "core/PathRoot.h"

RpiInfo rpiInfo;

// Wipes the URL and checksum too. The parsers call it first, so setUrlAndChecksum has to come
// after the date is set.
void Version::clear()
{
    year = month = day = 0;
    url.clear();
    checksum = 0;
}

void Version::fromNumbers(int y, int m, int d)
{
    clear();
    if (y < 2013 || y > 2050 || m < 1 || m > 12 || d < 1 || d > 31) {
        return;
    }
    year = y;
    month = m;
    day = d;
}

int Version::fromString(const char* text)
{
    clear();
    int y = 0, m = 0, d = 0;
    int n = text ? sscanf(text, "%d-%d-%d", &y, &m, &d) : 0;
    if (n != 3) {
        // 1 or 2 means the text began like a date and broke off; null, empty and non-numeric text
        // give 0, as a full date does.
        return n < 0 ? 0 : n;
    }
    fromNumbers(y, m, d);
    return 0;
}

void Version::fromFile(const char* path)
{
    clear();
    FILE* f = fopen(path, "rte");
    if (!f) {
        return;
    }
    char line[1024] = {0};
    if (fgets(line, sizeof(line), f)) {
        fromString(line);
    }
    fclose(f);
}

void Version::toString(char* out) const
{
    sprintf(out, "%04d-%02d-%02d", year % 10000, month % 100, day % 100);
}

bool Version::isOlderThan(const Version& other) const
{
    // An unknown version is older than a known one, but not older than another unknown one. Below,
    // a month counts 31 days and a year 12 * 31 = 372, which keeps dates in order: 2018-12-31
    // gives 751099 and 2019-01-01 gives 751100.
    bool mine = year > 2012;
    bool theirs = other.year > 2012;
    if (!mine && !theirs) return false;
    if (!mine) return true;
    if (!theirs) return false;
    return year * 372 + month * 31 + day < other.year * 372 + other.month * 31 + other.day;
}

bool Version::isEqualTo(const Version& other) const
{
    return year == other.year && month == other.month && day == other.day;
}

void Version::setUrlAndChecksum(const char* newUrl, const char* checksumText)
{
    url = newUrl ? newUrl : "";
    unsigned int value = 0;
    if (!checksumText || sscanf(checksumText, "0x%x", &value) != 1) {
        value = 0;
    }
    checksum = (int)value;
}

void Version::appVersionFromBuildDate(const char* buildDate, bool fakeOld, char* out)
{
    static const char* months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int month = 0;
    for (int i = 0; i < 12; i++) {
        if (strncmp(buildDate, months[i], 3) == 0) {
            month = i + 1;
            break;
        }
    }
    int day = 0, year = 0;
    // Starts after the month and its space; %d skips padding, so a one-digit day with two spaces
    // before it also parses.
    int n = strlen(buildDate) > 4 ? sscanf(buildDate + 4, "%d %d", &day, &year) : 0;
    if (fakeOld) {
        year -= 2;
    }
    if (n == 2 && month != 0) {
        sprintf(out, "%04d-%02d-%02d", year % 10000, month, day % 100);
    } else {
        strcpy(out, "YYYY-MM-DD");
    }
}

void Version::getAppVersion(char* out)
{
    appVersionFromBuildDate(__DATE__, flags.fakeOldAppVersion, out);
}

void Version::readLineFromFile(const char* path, char* out, int size, const char* fallback)
{
    memset(out, 0, (size_t)size);
    FILE* f = fopen(path, "rte");
    bool got = false;
    if (f) {
        got = fgets(out, size - 1, f) != nullptr && out[0] != 0;
        fclose(f);
    }
    if (!got) {
        strncpy(out, fallback, (size_t)size - 1);
        out[size - 1] = 0;
        return;
    }
    // Two passes take off a \r\n ending: first the \n, then the \r.
    for (int i = 0; i < 2; i++) {
        size_t len = strlen(out);
        if (len > 0 && (out[len - 1] == '\n' || out[len - 1] == '\r')) {
            out[len - 1] = 0;
        }
    }
}

void Version::getRaspberryPiInfo()
{
    std::string cpuinfo = PathRoot::apply("/proc/cpuinfo");
    std::string serialFile = PathRoot::apply("/tmp/rpiserial.txt");
    std::string revisionFile = PathRoot::apply("/tmp/rpirevision.txt");
    std::string modelFile = PathRoot::apply("/tmp/rpimodel.txt");
    std::string dmesg = PathRoot::apply("/bin/dmesg");

    auto word = PathRoot::shellWord;
    IHostSystem& sys = HostSystem::get();
    // Each pipeline leaves its value in a file, or an empty file when grep finds nothing; the
    // reads below then use their fallbacks.
    sys.shell("cat " + word(cpuinfo) + " | grep 'Serial' | tr -d ' ' | awk -F ':' '{print $2}' > " + word(serialFile));
    sys.shell("cat " + word(cpuinfo) + " | grep 'Revision' | tr -d ' ' | awk -F ':' '{print $2}' > " +
              word(revisionFile));
    sys.shell(word(dmesg) + " | grep 'Machine model' | awk -F '" + flavour::dmesgModelSeparator + "' '{print $2}' > " +
              word(modelFile));

    readLineFromFile(serialFile.c_str(), rpiInfo.serial, sizeof(rpiInfo.serial), "unknown");
    readLineFromFile(revisionFile.c_str(), rpiInfo.revision, sizeof(rpiInfo.revision), "unknown");
    readLineFromFile(modelFile.c_str(), rpiInfo.model, sizeof(rpiInfo.model), "Raspberry Pi unknown model");

    Debug::out(LOG_DEBUG, "RPi serial  : %s", rpiInfo.serial);
    Debug::out(LOG_DEBUG, "RPi revision: %s", rpiInfo.revision);
    Debug::out(LOG_DEBUG, "RPi model   : %s", rpiInfo.model);

    if (!flavour::parseBoardRevision) {
        return;
    }
    unsigned int number = 0;
    // The revision is hexadecimal. The fallback "unknown" does not start with a hex digit, so it
    // gives 0.
    rpiInfo.revisionNumber = sscanf(rpiInfo.revision, "%x", &number) == 1 ? number : 0;
}
