#pragma once
#include <string>

#include "drives/DesktopConfig.h"

// Writes the GEM desktop file of the config drive: DESKTOP.INF for TOS up to
// 2.04, NEWDESK.INF for later ones. Lines end with CR LF.
class DesktopCreator {
public:
    static constexpr int kMaxFileSize = 10240;

    static bool createToFile(const DesktopConfig& config);
    static int createToBuffer(char* out, int maxLen, const DesktopConfig& config);

    static bool isNewDesk(const DesktopConfig& config) { return config.tosVersion > 0x0204; }

private:
    static void createSettingsLines(std::string& text, const DesktopConfig& config);
    static void createWindowLines(std::string& text, const DesktopConfig& config);
    static void createFileTypeLines(std::string& text, const DesktopConfig& config);
    static void createImageToolLines(std::string& text, const DesktopConfig& config);
    static void createMediaPlayerLines(std::string& text, const DesktopConfig& config);
    static void createDriveIconLines(std::string& text, const DesktopConfig& config);
};
