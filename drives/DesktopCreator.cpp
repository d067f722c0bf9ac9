/*
 * Builds the desktop file as text in memory from a DesktopConfig and then replaces the file on
 * disk. Each section method appends its lines to one shared string, so the order of the calls is
 * the order in the file. isNewDesk() picks the format: it decides the section order, the number of
 * windows, the icon numbers and the file name. createToBuffer() yields the bytes alone, and
 * createToFile() stores them.
 */
#include "drives/DesktopCreator.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/Debug.h"
#include "core/PathRoot.h"

namespace {

const char* kDesktopInf = "/tmp/configdrive/DESKTOP.INF";
const char* kNewDeskInf = "/tmp/configdrive/NEWDESK.INF";
const char* kFloppyTool = "QV_FDD.TTP";
const char* kDiskImageTool = "QV_HDIMG.TTP";
const char* kMediaPlayer = "QVMEDIAP.TTP";
const char kEndOfFile = 0x1A;

// The attribute lets the compiler check the arguments against the format, as it does for printf().
void line(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));

void line(std::string& text, const char* format, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, format);
    // Text beyond 255 characters is cut here; the CR LF is added afterwards, so a cut line still
    // ends properly.
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    text += buffer;
    text += "\r\n";
}

char letter(int index)
{
    return (char)('A' + index);
}

}   // namespace

void DesktopCreator::createSettingsLines(std::string& text, const DesktopConfig& config)
{
    line(text, "#a000000");
    line(text, "#b000000");
    line(text, "#c7770007000600070055200505552220770557075055507703111103");
    line(text, "#d%45s", "");
    // Versions above 1.01 get 1: 0x0104 gives 1, 0x0100 gives 0.
    int first = config.tosVersion > 0x0101 ? 1 : 0;
    int second = config.screenResolution;
    // TOS 1.06 in medium resolution is written as 3 instead of 2, so its line ends in "13".
    if (config.tosVersion == 0x0106 && config.screenResolution == 2) {
        second = 3;
    }
    // %1X sets a minimum width only; the mask is what keeps the resolution to one hex digit.
    line(text, "#E 98 %1X%1X", first, second & 0xF);
}

void DesktopCreator::createWindowLines(std::string& text, const DesktopConfig& config)
{
    int count = isNewDesk(config) ? 8 : 4;
    for (int i = 0; i < count; i++) {
        line(text, "#W 00 00 08 01 1E 15 00 @");
    }
}

void DesktopCreator::createFileTypeLines(std::string& text, const DesktopConfig& config)
{
    if (isNewDesk(config)) {
        line(text, "#N FF 04 000 @ *.*@ @ ");
        line(text, "#D FF 01 000 @ *.*@ @ ");
        line(text, "#G 03 FF 000 *.APP@ @ @ ");
        line(text, "#G 03 FF 000 *.PRG@ @ @ ");
        line(text, "#F 03 04 000 *.TOS@ @ @ ");
        line(text, "#P 03 04 000 *.TTP@ @ @ ");
        line(text, "#Y 03 04 000 *.GTP@ @ @ ");
        createImageToolLines(text, config);
        createMediaPlayerLines(text, config);
        // No end marker in this format, because the drive icons still follow this section.
        return;
    }
    line(text, "#F FF 04   @ *.*@ ");
    line(text, "#D FF 01   @ *.*@ ");
    line(text, "#G 03 FF   *.APP@ @ ");
    line(text, "#G 03 FF   *.PRG@ @ ");
    line(text, "#F 03 04   *.TOS@ @ ");
    line(text, "#P 03 04   *.TTP@ @ ");
    createImageToolLines(text, config);
    createMediaPlayerLines(text, config);
    // In the older format this is the last section, so the end-of-file byte closes the whole text.
    text += kEndOfFile;
}

void DesktopCreator::createImageToolLines(std::string& text, const DesktopConfig& config)
{
    // The tools are started from the config drive: index 2 gives paths that begin with "C:\".
    char drive = letter(config.configDrive);
    line(text, "#G 03 04   %c:\\%s@ *.ST@ ", drive, kFloppyTool);
    line(text, "#G 03 04   %c:\\%s@ *.MSA@ ", drive, kFloppyTool);
    line(text, "#G 03 04   %c:\\%s@ *.IMG@ ", drive, kDiskImageTool);
}

void DesktopCreator::createMediaPlayerLines(std::string& text, const DesktopConfig& config)
{
    char drive = letter(config.configDrive);
    for (const char* ext : {"AU", "MP3", "WMA", "OGG"}) {
        line(text, "#P 03 04   %c:\\%s@ *.%s@ ", drive, kMediaPlayer, ext);
    }
}

void DesktopCreator::createDriveIconLines(std::string& text, const DesktopConfig& config)
{
    // Low resolution has room for four icons in a row, the others for eight.
    const int perRow = config.screenResolution == 1 ? 4 : 8;
    int x = 0;
    int y = 0;
    for (int n = 0; n < 16; n++) {
        // A missing drive takes no grid place. With A, C, D, E and F in low resolution, F is the
        // fifth icon and lands at column 0, row 1.
        if (!(config.drives & (1u << n))) {
            continue;
        }
        bool translated = (config.translatedDrives & (1u << n)) != 0;
        std::string name;
        int iconType;
        // The order of the tests matters: floppies come first because their bits may also be set
        // in translatedDrives, and the config and shared drive numbers count only for translated
        // drives.
        if (n == 0 || n == 1) {
            name = "FLOPPY DISK";
            iconType = 0x09;
        } else if (!translated && config.sdNoobEnabled && n == config.sdNoobDrive) {
            // 2048 sectors of 512 bytes make 1 MB, rounded down: 204800 sectors show as "SD 100
            // MB".
            name = "SD " + std::to_string(config.sdNoobSize / 2048) + " MB";
            iconType = 0x0B;
        } else if (!translated) {
            name = "HARD DISK";
            iconType = 0x0B;
        } else if (n == config.configDrive) {
            name = "CONFIG DRIVE";
            iconType = 0x07;
        } else if (n == config.sharedDrive) {
            name = "SHARED DRIVE";
            iconType = 0x06;
        } else {
            name = config.driveLabels[n].empty() ? "USB DRIVE" : config.driveLabels[n];
            iconType = 0x08;
        }
        // The older format gets icon 0 for every drive, whatever was chosen above.
        if (!isNewDesk(config)) {
            iconType = 0;
        }
        line(text, "#M %02X %02X %02X FF %c %s@ @ ", x, y, iconType, letter(n), name.c_str());
        if (++x >= perRow) {
            x = 0;
            y++;
        }
    }
    line(text, "#T 00 %02X 02 FF   TRASH@ @ ", config.screenResolution > 2 ? 7 : 3);
}

int DesktopCreator::createToBuffer(char* out, int maxLen, const DesktopConfig& config)
{
    Debug::out(LOG_DEBUG, "DesktopCreator::createToBuffer() -- creating DESKTOP.INF / NEWDESK.INF for TOS %d.%02x",
               config.tosVersion >> 8, config.tosVersion & 0xFF);
    std::string text;
    createSettingsLines(text, config);
    createWindowLines(text, config);
    // File types go before the icons in NEWDESK.INF and after them in DESKTOP.INF, where they
    // carry the end marker.
    if (isNewDesk(config)) {
        createFileTypeLines(text, config);
    }
    createDriveIconLines(text, config);
    if (!isNewDesk(config)) {
        createFileTypeLines(text, config);
    }
    // Longer text is cut to maxLen without notice, and a negative maxLen counts as 0. No
    // terminating zero is added, so callers must use the returned length.
    int len = (int)std::min(text.size(), (size_t)(maxLen > 0 ? maxLen : 0));
    memcpy(out, text.data(), (size_t)len);
    return len;
}

bool DesktopCreator::createToFile(const DesktopConfig& config)
{
    char* text = new char[kMaxFileSize];
    int len = createToBuffer(text, kMaxFileSize, config);

    bool newDesk = isNewDesk(config);
    std::string chosen = PathRoot::apply(newDesk ? kNewDeskInf : kDesktopInf);
    std::string other = PathRoot::apply(newDesk ? kDesktopInf : kNewDeskInf);
    Debug::out(LOG_DEBUG, "DesktopCreator::createToFile() -- will create %s", newDesk ? kNewDeskInf : kDesktopInf);

    // Written beside the old file and renamed over it, so a failed write keeps the old desktop.
    std::string temp = chosen + ".tmp";
    FILE* f = fopen(temp.c_str(), "wbe");
    bool ok = f != nullptr;
    if (ok) {
        ok = fwrite(text, 1, (size_t)len, f) == (size_t)len;
        // The call stands before "&& ok" so that flush, sync and close run even after a failed
        // write. The flush must precede fsync(), which covers only data already handed to the
        // kernel.
        ok = (fflush(f) == 0) && ok;
        ok = (fsync(fileno(f)) == 0) && ok;
        ok = (fclose(f) == 0) && ok;
    }
    delete[] text;
    if (ok) {
        // The temporary file is in the same folder, so the rename replaces the old file in one
        // step.
        ok = rename(temp.c_str(), chosen.c_str()) == 0;
    }
    if (!ok) {
        unlink(temp.c_str());
        Debug::out(LOG_DEBUG, "DesktopCreator::createToFile() -- failed to create file .INF file!");
        return false;
    }
    // The other format's file goes only after the new one is in place; a failure leaves both old
    // files as they were.
    unlink(other.c_str());
    return true;
}
