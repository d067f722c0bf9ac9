#pragma once

// Every fact that differs between the three distribution flavours, fixed at
// build time by QV_FLAVOUR (CMake): 1 Raspbian stretch, 2 Raspbian jessie, 3 Yocto.
#ifndef QV_FLAVOUR_ID
#define QV_FLAVOUR_ID 1
#endif

namespace flavour {

constexpr int id = QV_FLAVOUR_ID;
constexpr bool isStretch = id == 1;
constexpr bool isJessie = id == 2;
constexpr bool isYocto = id == 3;
constexpr bool isRaspbian = !isYocto;

constexpr const char* distroName = isYocto ? "Yocto" : "Raspbian";
constexpr const char* usbUpdateArchiveName = isStretch ? "stretch.zip" : (isJessie ? "jessie.zip" : "yocto.zip");
constexpr const char* ikbdSerialDevice = isYocto ? "/dev/ttyAMA0" : "/dev/serial0";

constexpr const char* wpaSupplicantFile =
    isYocto ? "/etc/wpa_supplicant.conf" : "/etc/wpa_supplicant/wpa_supplicant.conf";
constexpr const char* wpaSupplicantHeader =
    isYocto ? "ctrl_interface=/var/run/wpa_supplicant\n"
            : "country=GB\nctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev\nupdate_config=1\n";

// Wi-Fi restart: Raspbian runs wpa_supplicant itself, Yocto the device's supervisor script.
constexpr bool wifiRestartBySupervisorScript = isYocto;
constexpr const char* wpaSupplicantProcessCheck =
    isYocto ? "ps | grep 'wpa_supplicant' | grep -v 'grep' | wc -l > /tmp/wpasupplicantcount"
            : "ps -A | grep 'wpa_supplicant' | grep -v 'grep' | wc -l > /tmp/wpasupplicantcount";

// Network settings back-end: Raspbian files (dhcpcd.conf, interfaces, hostname, hosts) or Yocto (interfaces only).
constexpr bool networkSettingsRaspbian = isRaspbian;

// The board revision is parsed, and the front display thread exists, only on Raspbian.
constexpr bool parseBoardRevision = isRaspbian;
constexpr bool hasDisplayThread = isRaspbian;

// Separator that cuts the board model out of the kernel log line "Machine model".
constexpr const char* dmesgModelSeparator = isStretch ? "model: " : ": ";

constexpr bool warnAboutNfs = isRaspbian;
// The update screen shows a model row (Raspbian) or moves the rows up by one (Yocto).
constexpr bool updateScreenHasModelRow = isRaspbian;
constexpr bool toggleGpio0AtSetup = isYocto;

}  // namespace flavour
