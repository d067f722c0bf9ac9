// The network settings files as the configuration tool reads them, with the
// harness's own check: what was loaded, saved and loaded again is the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "config/NetworkSettings.h"
#include "core/Flavour.h"
#include "fuzz/support/FuzzEnvironment.h"

namespace {

// The files in input order, split at NUL bytes; a missing part is a missing file.
const char* const kFiles[] = {"/etc/dhcpcd.conf", "/etc/network/interfaces", flavour::wpaSupplicantFile,
                              "/etc/resolv.conf", "/etc/hostname", "/etc/hosts"};

// Fixed live addresses: a DHCP interface shows what it has now.
struct FixedLiveNet : NetworkSettings {
    int readLiveAddresses(IfaceAddresses& a, IfaceAddresses* m) override
    {
        a = IfaceAddresses{{1, 10, 1, 2, 3, 1, 192, 168, 7, 9}};
        if (m) {
            *m = IfaceAddresses{{1, 255, 255, 0, 0, 1, 255, 255, 255, 0}};
        }
        return 0;
    }
};

bool yocto = false;

void load(NetworkSettings& n)
{
    if (yocto) {
        n.loadOnYocto();
    } else {
        n.loadOnRaspbian();
    }
}

bool writable(const NetworkSettings& n)
{
    for (const std::string* v : {&n.hostname, &n.nameserver, &n.eth0.address, &n.eth0.netmask, &n.eth0.gateway,
                                 &n.wlan0.address, &n.wlan0.netmask, &n.wlan0.gateway, &n.wlan0.wpaSsid,
                                 &n.wlan0.wpaPsk}) {
        for (char c : *v) {
            if ((unsigned char)c < 0x20 || c == 0x7F) {
                return false;
            }
        }
    }
    return true;
}

// save() checks the values, then writes through the build's own back-end; the
// other back-end is reached directly, behind the same check.
bool save(NetworkSettings& n)
{
    if (yocto == !flavour::networkSettingsRaspbian) {
        return n.save();
    }
    if (!writable(n)) {
        return false;
    }
    n.saveOnYocto();
    return true;
}

// What is stored for an interface. A DHCP interface's addresses are what it has
// now, not settings: a missing file shows none, a saved one the live ones.
std::string describe(const char* name, const NetInterfaceConfig& i)
{
    std::string text = std::string(name) + ": dhcp=" + (i.dhcp ? "1" : "0");
    if (!i.dhcp) {
        text += " address='" + i.address + "' netmask='" + i.netmask + "' gateway='" + i.gateway + "'";
    }
    return text + " ssid='" + i.wpaSsid + "' psk='" + i.wpaPsk + "'\n";
}

std::string describe(const NetworkSettings& n)
{
    return describe("eth0", n.eth0) + describe("wlan0", n.wlan0) + "nameserver='" + n.nameserver + "' hostname='" +
           n.hostname + "'\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzEnvironment& env = FuzzEnvironment::start(argc, argv);
    env.root().mkdirs("/etc/network");
    env.root().mkdirs("/etc/wpa_supplicant");
    return 0;
}

// Byte 0: bit 0 picks the back-end (0 Raspbian, 1 Yocto). Then the files.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    TempRoot& root = FuzzEnvironment::get().root();
    FuzzEnvironment::get().host().clear();
    yocto = (data[0] & 1) != 0;
    std::string rest((const char*)data + 1, size - 1);
    size_t pos = 0;
    for (const char* file : kFiles) {
        unlink(root.at(file).c_str());
        if (pos <= rest.size()) {
            size_t end = rest.find('\0', pos);
            if (end == std::string::npos) {
                end = rest.size();
            }
            root.writeFile(file, rest.substr(pos, end - pos));
            pos = end + 1;
        }
    }

    FixedLiveNet first;
    load(first);
    if (!save(first)) {
        return 0;   // refused values: nothing written, nothing to compare
    }
    FixedLiveNet second;
    load(second);
    if (describe(first) != describe(second)) {
        fprintf(stderr, "Settings changed by saving them:\nloaded:\n%safter save and load:\n%s", describe(first).c_str(),
                describe(second).c_str());
        abort();
    }
    return 0;
}
