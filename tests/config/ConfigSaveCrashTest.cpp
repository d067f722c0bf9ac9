// quorvane-sim killed while a configuration screen saves what the ST typed, then
// started again: every settings value and network file is its old or its new
// version, all new once the ST saw the main menu again, and no temporary file stays.
#include <gtest/gtest.h>

#include "config/ConfigDefs.h"
#include "config/ConfigKeyCode.h"
#include "core/AcsiModule.h"
#include "core/Flavour.h"
#include "core/Utils.h"
#include "sim/StClient.h"
#include "tests/support/CrashTries.h"
#include "tests/support/SimProgram.h"
#include "tests/support/TempRoot.h"

namespace {

// The text of the screen a config-stream command answered with; empty without an answer.
std::string screenAfter(SimProgram& sim, uint8_t code, uint8_t param = 0)
{
    SimReply r = sim.st(StClient::tagged(1, MODULE_CONFIG_STREAM, code, {param}));
    if (!r.ok || r.status != 0) {
        return std::string();
    }
    std::string s(r.in.begin(), r.in.end());
    return s.substr(0, s.find('\0'));
}

bool keys(SimProgram& sim, const std::vector<uint8_t>& codes)
{
    for (uint8_t k : codes) {
        if (screenAfter(sim, CFG_CMD_KEYDOWN, k).empty()) {
            return false;
        }
    }
    return true;
}

class ScreenSaveCrash : public CrashCase {
public:
    bool ready(SimProgram& sim, const TempRoot&) override
    {
        for (int i = 0; i < 200; i++) {
            if (sim.st(StClient::tagged(1, MODULE_CONFIG_STREAM, CFG_CMD_IDENTIFY)).status == 0) {
                return true;
            }
            Utils::sleepMs(50);
        }
        return false;
    }
    // Save has the focus: Enter saves, and the main menu answers once everything is written.
    int write(SimProgram& sim, const TempRoot&) override
    {
        return screenAfter(sim, CFG_CMD_KEYDOWN, KEY_ENTER).find("Main menu") != std::string::npos ? 1 : 0;
    }
};

// The settings store, written by the ACSI IDs screen: ID 0 becomes a raw disk.
class IdsScreenCrash : public ScreenSaveCrash {
public:
    void prepare(const TempRoot&) override {}
    bool beforeWrites(SimProgram& sim, const TempRoot&) override
    {
        return screenAfter(sim, CFG_CMD_GO_HOME).find("Main menu") != std::string::npos &&
               keys(sim, {KEY_ENTER, KEY_RIGHT, KEY_RIGHT, ' ', KEY_TAB});
    }
    std::vector<std::string> versionedFiles() const override
    {
        std::vector<std::string> files;
        for (int id = 0; id < 8; id++) {
            files.push_back("/qv/settings/ACSI_DEVTYPE_" + std::to_string(id));
        }
        return files;
    }
    void learnNewVersion(const TempRoot& root, std::vector<std::string>& failures) override
    {
        if (root.readFile("/qv/settings/ACSI_DEVTYPE_0") != "2\n") {
            failures.push_back("the screen did not save ID 0 as a raw disk");
        }
    }
};

// The network files, written by the network screen when the host name changes; eth0
// has a static address, so the nameserver goes into resolv.conf too.
class NetworkScreenCrash : public ScreenSaveCrash {
public:
    void prepare(const TempRoot& root) override
    {
        root.writeFile("/etc/hostname", "atari");
        root.writeFile("/etc/hosts", "127.0.0.1\tlocalhost\n127.0.0.1\tatari\n192.168.1.5\tnas\n");
        root.writeFile("/etc/dhcpcd.conf", "hostname\n\ninterface eth0\nstatic ip_address=192.168.1.10/16\n"
                                           "static routers=192.168.1.1\nstatic domain_name_servers=8.8.4.4\n\n");
        root.writeFile("/etc/network/interfaces", "auto lo\niface lo inet loopback\n");
        root.writeFile(flavour::wpaSupplicantFile, "network={\n    ssid=\"home\"\n    psk=\"secret12\"\n}\n");
        root.writeFile("/etc/resolv.conf", "nameserver 1.1.1.1\n");
        root.writeFile("/qv/settings/NAMESERVER", "8.8.4.4");
    }
    bool beforeWrites(SimProgram& sim, const TempRoot&) override
    {
        if (screenAfter(sim, CFG_CMD_GO_HOME).find("Main menu") == std::string::npos) {
            return false;
        }
        if (!keys(sim, std::vector<uint8_t>(5, KEY_DOWN)) ||
            screenAfter(sim, CFG_CMD_KEYDOWN, KEY_ENTER).find("Network settings") == std::string::npos) {
            return false;
        }
        // The host name has the focus first.
        std::vector<uint8_t> typed = {KEY_END};
        typed.insert(typed.end(), 8, KEY_BACKSP);
        for (char c : std::string("falcon")) {
            typed.push_back((uint8_t)c);
        }
        typed.push_back(KEY_TAB);
        return keys(sim, typed);
    }
    std::vector<std::string> versionedFiles() const override
    {
        std::vector<std::string> files = {"/etc/network/interfaces", flavour::wpaSupplicantFile, "/etc/resolv.conf",
                                          "/tmp/resolv.old", "/qv/settings/NAMESERVER"};
        if (flavour::networkSettingsRaspbian) {
            for (const char* f : {"/etc/hostname", "/etc/hosts", "/etc/dhcpcd.conf"}) {
                files.push_back(f);
            }
        }
        return files;
    }
    // The core puts the static nameserver in front of resolv.conf at every start.
    std::set<std::string> rewrittenAtStart() const override { return {"/etc/resolv.conf", "/tmp/resolv.old"}; }

    void learnNewVersion(const TempRoot& root, std::vector<std::string>& failures) override
    {
        if (flavour::networkSettingsRaspbian && root.readFile("/etc/hostname") != "falcon") {
            failures.push_back("the screen did not save the host name");
        }
    }
    void checkRestarted(SimProgram&, const TempRoot& root, int, const FileSnapshot& atKill,
                        std::vector<std::string>& failures) override
    {
        const FileState& resolv = atKill.at("/etc/resolv.conf");
        if (root.readFile("/tmp/resolv.old") != resolv.content ||
            root.readFile("/etc/resolv.conf") != "nameserver 8.8.4.4\n\n" + resolv.content) {
            failures.push_back("the restart did not put the nameserver in front of the resolv.conf the kill left");
        }
    }
};

}  // namespace

TEST(ConfigSaveCrash, IdsScreenSettings)
{
    IdsScreenCrash c;
    expectCrashTriesPassed(runCrashTries(c));
}

TEST(ConfigSaveCrash, NetworkScreenFiles)
{
    NetworkScreenCrash c;
    expectCrashTriesPassed(runCrashTries(c));
}
