// load -> save -> load gives the same network settings, for files the program wrote
// and for files edited by hand: a property checked over generated files.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "config/NetworkSettings.h"
#include "core/Flavour.h"
#include "core/Settings.h"
#include "tests/support/TempRoot.h"

namespace {

// The path follows the build flavour, not the backend under test, so both backends work on the
// same Wi-Fi file.
const std::string kWpa = flavour::isYocto ? "/etc/wpa_supplicant.conf" : "/etc/wpa_supplicant/wpa_supplicant.conf";
const char* const kLiveEth0[] = {"10.1.2.3", "255.255.0.0"};
const char* const kLiveWlan0[] = {"192.168.7.9", "255.255.255.0"};

// Live interface list: eth0 10.1.2.3/255.255.0.0, wlan0 192.168.7.9/255.255.255.0.
struct LiveNet : NetworkSettings {
    // Each interface takes five bytes, a leading 1 and then four octets. The masks are filled in
    // only when the caller passes a pointer. The values must match kLiveEth0 and kLiveWlan0, from
    // which withLiveAddresses() builds the expectation.
    int readLiveAddresses(IfaceAddresses& a, IfaceAddresses* m) override
    {
        a = IfaceAddresses{{1, 10, 1, 2, 3, 1, 192, 168, 7, 9}};
        if (m) *m = IfaceAddresses{{1, 255, 255, 0, 0, 1, 255, 255, 255, 0}};
        return 0;
    }
};

// The settings as the files give them (the Wi-Fi switch lives in the settings store).
struct Expected {
    NetInterfaceConfig eth0, wlan0;
    std::string nameserver;
    // The name expected when the files give none, for example when /etc/hostname is empty.
    std::string hostname = "Quorvane";
};

// Returns one line per differing field and an empty string when the compared fields agree, so
// callers can both test the result and print it.
std::string differences(const NetworkSettings& got, const Expected& want)
{
    std::string out;
    auto field = [&](const char* name, const std::string& a, const std::string& b) {
        if (a != b) out += std::string(name) + ": got \"" + a + "\", want \"" + b + "\"\n";
    };
    field("hostname", got.hostname, want.hostname);
    field("nameserver", got.nameserver, want.nameserver);
    const NetInterfaceConfig* g[] = {&got.eth0, &got.wlan0};
    const NetInterfaceConfig* w[] = {&want.eth0, &want.wlan0};
    const char* names[] = {"eth0", "wlan0"};
    for (int i = 0; i < 2; i++) {
        std::string n = names[i];
        field((n + " dhcp").c_str(), g[i]->dhcp ? "dhcp" : "static", w[i]->dhcp ? "dhcp" : "static");
        field((n + " address").c_str(), g[i]->address, w[i]->address);
        field((n + " netmask").c_str(), g[i]->netmask, w[i]->netmask);
        field((n + " gateway").c_str(), g[i]->gateway, w[i]->gateway);
    }
    field("ssid", got.wlan0.wpaSsid, want.wlan0.wpaSsid);
    field("psk", got.wlan0.wpaPsk, want.wlan0.wpaPsk);
    return out;
}

// Turns a load, or settings about to be saved, into an expectation, so that differences() serves
// both kinds of comparison.
Expected asExpected(const NetworkSettings& n)
{
    Expected e;
    e.eth0 = n.eth0;
    e.wlan0 = n.wlan0;
    e.nameserver = n.nameserver;
    e.hostname = n.hostname;
    return e;
}

// A DHCP interface shows its live address and no gateway.
void withLiveAddresses(Expected& e)
{
    // Call this after the files' values are in the expectation: it overwrites them, so an address
    // line inside a dhcp stanza, for example, has no effect on the result.
    NetInterfaceConfig* ifaces[] = {&e.eth0, &e.wlan0};
    const char* const* live[] = {kLiveEth0, kLiveWlan0};
    for (int i = 0; i < 2; i++) {
        if (ifaces[i]->dhcp) {
            ifaces[i]->address = live[i][0];
            ifaces[i]->netmask = live[i][1];
            ifaces[i]->gateway.clear();
        }
    }
}

// Builds random input from a fixed seed, so a failing case number comes back on the next run. The
// file builders write lines and update the expectation in the same pass, so both must change
// together. Adding or removing a draw changes the cases that follow.
struct Gen {
    std::mt19937 rng;
    explicit Gen(unsigned seed) : rng(seed) {}

    // Gives 0 to n - 1; n must be above 0 because it is the divisor. The plain remainder avoids
    // std::uniform_int_distribution, whose results may differ between standard libraries.
    int upTo(int n) { return (int)(rng() % (unsigned)n); }
    bool chance(int percent) { return upTo(100) < percent; }
    // Needs a non-empty list. With a braced list the reference is valid only until the end of the
    // full expression, so callers copy the item at once. Items that are themselves drawn, such as
    // ip(), consume random numbers even when not chosen.
    template <typename T>
    const T& oneOf(const std::vector<T>& items) { return items[(size_t)upTo((int)items.size())]; }

    std::string ip() { return std::to_string(upTo(256)) + "." + std::to_string(upTo(256)) + "." +
                              std::to_string(upTo(256)) + "." + std::to_string(upTo(256)); }
    std::string text(int maxLength, const std::string& alphabet)
    {
        std::string s;
        // The length runs from 0 to maxLength inclusive, so empty text is a regular case.
        for (int i = upTo(maxLength + 1); i > 0; i--) s += alphabet[(size_t)upTo((int)alphabet.size())];
        return s;
    }
    // What a user may type into a key or network name, the awkward words included.
    std::string phrase()
    {
        std::string s;
        // Joins 0 to 4 pieces without separators, so quotes, braces and keywords can land
        // anywhere, also at either end.
        for (int i = upTo(5); i > 0; i--) {
            s += oneOf<std::string>({"ssid", "psk", "\"", "#", "=", " ", "interface eth0", "static", "key", "Home Net",
                                     "x", "\t", "\\", "{", "}", "wlan0", "'"});
        }
        return s;
    }
    std::string indent() { return oneOf<std::string>({"", "", " ", "  ", "\t", " \t"}); }
    std::string blanks() { return oneOf<std::string>({"", "", " ", "\t", "  "}); }
    std::string lineEnd() { return chance(20) ? "\r\n" : "\n"; }
    // The final "h" keeps the name from being empty or ending in a dash. The longest result is 30
    // + 1 = 31 characters, the length at which the hand-edited test expects a name to be cut.
    std::string hostname() { return text(30, "abcdefghijklmnopqrstuvwxyz0123456789-") + "h"; }
    std::string netmask() { return oneOf<std::string>({"255.255.255.0", "255.255.0.0", "255.0.0.0", "255.255.255.255",
                                                       "255.255.128.0", "255.255.255.252"}); }
    std::string join(const std::vector<std::string>& lines)
    {
        std::string s;
        for (size_t i = 0; i < lines.size(); i++) {
            s += lines[i];
            // Line ends are drawn per line, so one file can mix CR LF and LF, and in about a fifth
            // of the files the last line has none.
            if (i + 1 < lines.size() || chance(80)) s += lineEnd();
        }
        return s;
    }

    // Settings as the network screen could hold them.
    NetworkSettings settings()
    {
        NetworkSettings n;
        NetInterfaceConfig* ifaces[] = {&n.eth0, &n.wlan0};
        for (NetInterfaceConfig* i : ifaces) {
            // The DHCP switch is drawn apart from the addresses, so a static interface may lack an
            // address and a DHCP one may hold values that must not come back.
            i->dhcp = chance(40);
            i->address = chance(20) ? "" : ip();
            i->netmask = chance(15) ? "" : netmask();
            i->gateway = chance(20) ? "" : ip();
        }
        n.nameserver = oneOf<std::string>({"", ip(), ip() + " " + ip()});
        n.hostname = hostname();
        n.wlan0.wpaSsid = phrase();
        n.wlan0.wpaPsk = phrase();
        return n;
    }

    // A wpa_supplicant file as a person may have left it; want gets its SSID and key.
    std::string wpaFile(Expected& want)
    {
        std::vector<std::string> lines;
        lines.push_back("ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev");
        if (chance(50)) lines.push_back("update_config=1");
        if (chance(50)) lines.push_back("country=DE");
        // The file has 0 to 2 network blocks. The expectation is overwritten at each ssid or psk
        // line, so the last one in the file wins, even across blocks; with none, the value stays
        // empty.
        for (int b = upTo(3); b > 0; b--) {
            lines.push_back("network={");
            for (int k = upTo(7); k > 0; k--) {
                std::string quoted = "\"" + text(12, "abcdefgh XYZ#=\"'{}ssidpk") + "\"";
                switch (upTo(8)) {
                case 0: {
                    // The text may itself hold quotes and #, so the value runs to the last quote
                    // on the line: ssid="a"#b" stands for a"#b. Blanks inside the quotes count,
                    // those behind them do not.
                    std::string v = text(12, "abcdefgh XYZ#=\"'{}ssidpk");
                    lines.push_back(indent() + "ssid=\"" + v + "\"" + blanks());
                    want.wlan0.wpaSsid = v;
                    break;
                }
                case 1: {
                    std::string v = text(12, "abcdefgh XYZ#=\"'{}ssidpk");
                    lines.push_back(indent() + "psk=\"" + v + "\"" + blanks());
                    want.wlan0.wpaPsk = v;
                    break;
                }
                case 2: {
                    // An unquoted key; the added "0" keeps it from being empty.
                    std::string v = text(20, "0123456789abcdef") + "0";
                    lines.push_back(indent() + "psk=" + v + blanks());
                    want.wlan0.wpaPsk = v;
                    break;
                }
                case 3: lines.push_back(indent() + "scan_ssid=1"); break;
                case 4: lines.push_back(indent() + "bssid=00:11:22:33:44:55"); break;
                case 5: lines.push_back(indent() + "key_mgmt=WPA-PSK"); break;
                // Commented-out entries look like real ones but leave the expectation alone.
                case 6: lines.push_back(indent() + "# ssid=" + quoted); break;
                default: lines.push_back(indent() + "#psk=" + quoted); break;
                }
            }
            lines.push_back("}");
            if (chance(50)) lines.push_back("");
        }
        return join(lines);
    }

    // /etc/dhcpcd.conf with noise, comments and blocks of several interfaces.
    std::string dhcpcdFile(Expected& want)
    {
        // Lines that mention interfaces or static values without setting any. "nohook interface
        // wlan0", for one, must not open a new block, since the noise also appears inside blocks.
        const std::vector<std::string> noise = {
            "hostname", "clientid", "persistent", "option rapid_commit",
            "option domain_name_servers, domain_name, domain_search, host_name", "# interface eth0",
            "  # interface wlan0", "#static domain_name_servers=8.8.8.8", "  # static ip_address=9.9.9.9/8",
            "nohook lookup-hostname", "nohook interface wlan0", "denyinterfaces usb0", "slaac private", "", "   ",
            "\t", "option interface_mtu", "# a note about interface eth0 and static routers=1.1.1.1"};
        std::vector<std::string> lines;
        for (int i = upTo(4); i > 0; i--) lines.push_back(oneOf(noise));
        if (chance(30)) lines.push_back("static routers=" + ip());   // global, no interface yet
        // Remembers the line and value of an interface's latest name server entry; line -1 means
        // it has none. Both interfaces need their own record because a repeated block discards
        // only its own entry.
        struct Dns {
            int line = -1;
            std::string value;
        } dns[2];
        for (int b = upTo(5); b > 0; b--) {
            std::string name = oneOf<std::string>({"eth0", "wlan0", "eth0", "wlan0", "usb0", "eth0.1", "wlan1"});
            // Names such as eth0.1 and wlan1 resemble the two known ones but are different
            // interfaces, so their blocks are written without touching the expectation.
            int which = name == "eth0" ? 0 : (name == "wlan0" ? 1 : -1);
            NetInterfaceConfig* iface = which == 0 ? &want.eth0 : (which == 1 ? &want.wlan0 : nullptr);
            lines.push_back(indent() + "interface" + oneOf<std::string>({" ", "\t", "  "}) + name + blanks() +
                            (chance(15) ? " # the " + name + " block" : ""));
            if (iface) {
                // A repeated block replaces the earlier one for that interface instead of adding
                // to it, so its settings and its name server entry start afresh.
                NetworkSettings::resetInterface(*iface);
                dns[which] = Dns();
            }
            for (int k = upTo(6); k > 0; k--) {
                std::string prefix = indent() + "static" + oneOf<std::string>({" ", "\t", "  "});
                switch (upTo(7)) {
                case 0: {
                    std::string a = ip();
                    // The prefix runs from 1 to 32 and is expected back as a mask: /20 becomes
                    // 255.255.240.0.
                    int p = 1 + upTo(32);
                    lines.push_back(prefix + "ip_address=" + blanks() + a + "/" + std::to_string(p) + blanks());
                    if (iface) {
                        iface->dhcp = false;
                        iface->address = a;
                        iface->netmask = NetworkSettings::prefixToNetmask(p);
                    }
                    break;
                }
                case 1: {
                    std::string a = ip();
                    lines.push_back(prefix + "ip_address=" + a + blanks());
                    if (iface) {
                        iface->dhcp = false;
                        iface->address = a;
                        // An address without a prefix gets this mask.
                        iface->netmask = "255.255.255.0";
                    }
                    break;
                }
                case 2:
                    lines.push_back(prefix + "ip_address=/" + std::to_string(1 + upTo(32)));
                    // A prefix without an address makes the interface static but leaves its
                    // address and mask as they were.
                    if (iface) iface->dhcp = false;
                    break;
                case 3: {
                    // The text behind the address belongs to the value here: "# the router" is
                    // expected to stay in the gateway, while trailing blanks are dropped.
                    std::string g = chance(20) ? ip() + " # the router" : ip();
                    lines.push_back(prefix + "routers=" + blanks() + g + blanks());
                    if (iface) {
                        iface->dhcp = false;
                        iface->gateway = g;
                    }
                    break;
                }
                case 4: {
                    std::string n = oneOf<std::string>({ip(), ip() + " " + ip(), ""});
                    lines.push_back(prefix + "domain_name_servers=" + n + blanks());
                    if (iface) {
                        iface->dhcp = false;
                        // The size after the push serves as the line's position, so a later entry
                        // always has the larger number. An empty value is recorded too and can
                        // win.
                        dns[which] = Dns{(int)lines.size(), n};
                    }
                    break;
                }
                default:
                    lines.push_back(indent() + oneOf(noise));
                    break;
                }
            }
        }
        const Dns& last = dns[0].line > dns[1].line ? dns[0] : dns[1];
        if (last.line >= 0) want.nameserver = last.value;
        return join(lines);
    }

    // /etc/network/interfaces of the Yocto flavour, with stanzas of other interfaces.
    std::string interfacesFile(Expected& want)
    {
        // Comments and unrelated lines placed ahead of the first stanza; those that name an
        // interface or a value must not change anything.
        const std::vector<std::string> noise = {
            "auto lo", "iface lo inet loopback", "# iface eth0 inet static", "  # hostname old-name",
            "source /etc/network/interfaces.d/*", "allow-hotplug eth0", "auto wlan0", "", "  ",
            "wpa-conf " + kWpa, "# address 9.9.9.9"};
        // Lines inside a stanza where a keyword is an argument, a comment or part of a longer
        // word, so only a line's first whole word may be matched.
        const std::vector<std::string> inner = {"  pre-up echo address 9.9.9.9", "  dns-nameservers 8.8.8.8",
                                                "  metric 10", "  # gateway 9.9.9.9", "  wireless-power off"};
        std::vector<std::string> lines;
        for (int i = upTo(4); i > 0; i--) lines.push_back(oneOf(noise));
        for (int b = upTo(5); b > 0; b--) {
            std::string name = oneOf<std::string>({"eth0", "wlan0", "eth0", "wlan0", "usb0", "eth0:1"});
            std::string method = oneOf<std::string>({"dhcp", "static", "static", "manual"});
            NetInterfaceConfig* iface = name == "eth0" ? &want.eth0 : (name == "wlan0" ? &want.wlan0 : nullptr);
            lines.push_back(indent() + "iface" + blanks() + " " + name + " inet " + method + blanks());
            if (iface) {
                NetworkSettings::resetInterface(*iface);
                // "manual" is expected to load as DHCP, because only "static" turns it off. A
                // repeated stanza starts from reset values, as in the dhcpcd file.
                iface->dhcp = method != "static";
            }
            for (int k = upTo(6); k > 0; k--) {
                std::string key = oneOf<std::string>({"address", "netmask", "gateway", "hostname", "other"});
                if (key == "other") {
                    lines.push_back(oneOf(inner));
                    continue;
                }
                std::string value = key == "netmask" ? netmask() : (key == "hostname" ? hostname() : ip());
                // Quotes around a value are expected to be removed, and a further word behind it
                // is ignored.
                std::string written = chance(15) ? "\"" + value + "\"" : value;
                lines.push_back(indent() + key + oneOf<std::string>({" ", "\t", "  "}) + written + blanks() +
                                (chance(15) ? " extra" : ""));
                // The host name belongs to the device, so it counts even in the stanza of another
                // interface, and the last one in the file wins. The other keys count only for eth0
                // and wlan0.
                if (key == "hostname") {
                    want.hostname = value;
                } else if (iface) {
                    (key == "address" ? iface->address : key == "netmask" ? iface->netmask : iface->gateway) = value;
                }
            }
        }
        if (chance(30)) {
            std::string h = hostname();
            lines.push_back("hostname " + h);   // outside any stanza still names the device
            want.hostname = h;
        }
        return join(lines);
    }
};

// Calls the load and save methods of one system directly, so a single build tests both file
// formats.
struct Backend {
    const char* name;
    bool raspbian;
    void load(NetworkSettings& n) const { raspbian ? n.loadOnRaspbian() : n.loadOnYocto(); }
    void save(NetworkSettings& n) const { raspbian ? n.saveOnRaspbian() : n.saveOnYocto(); }
};
const Backend kBackends[] = {{"Raspbian", true}, {"Yocto", false}};
// GoogleTest finds this by argument-dependent lookup and prints the backend's name instead of its
// raw bytes.
void PrintTo(const Backend& b, std::ostream* os)
{
    *os << b.name;
}

class NetworkSettingsRoundTrip : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        root.mkdirs("/etc/network");
        root.mkdirs("/etc/wpa_supplicant");
        root.writeFile("/etc/hosts", "");
    }

    // Collects the configuration files for failure messages; files that do not exist are left out.
    std::string files() const
    {
        std::string out;
        for (const std::string& f : {std::string("/etc/dhcpcd.conf"), std::string("/etc/network/interfaces"),
                                     std::string("/etc/hostname"), kWpa}) {
            if (root.exists(f)) out += "--- " + f + "\n" + root.readFile(f) + "\n";
        }
        return out;
    }

    // Loads what is on disk, saves it, loads again: both loads must agree.
    // Returns the first load, or reports the case and stops.
    bool roundTrip(const std::string& what, LiveNet& first)
    {
        const Backend& b = GetParam();
        // Taken before the save, which may overwrite the files that explain a failure.
        std::string before = files();
        b.load(first);
        b.save(first);
        std::string after = files();
        // A fresh object, so a value the second load fails to set cannot be hidden by one left
        // from the first.
        LiveNet second;
        b.load(second);
        std::string diff = differences(second, asExpected(first));
        if (!diff.empty()) {
            ADD_FAILURE() << what << ": load after save differs\n" << diff << "files loaded:\n" << before
                          << "files saved:\n" << after;
            return false;
        }
        return true;
    }

    TempRoot root;
};

}  // namespace

TEST_P(NetworkSettingsRoundTrip, FilesTheProgramWrote)
{
    const Backend& b = GetParam();
    // The temporary root lasts for the whole test, so each save after the first meets the files of
    // the case before it.
    Gen gen(2024);
    for (int c = 0; c < 150; c++) {
        NetworkSettings written = gen.settings();
        b.save(written);
        std::string what = std::string(b.name) + " written case " + std::to_string(c);

        // The values the files can carry come back as they were saved.
        Expected want = asExpected(written);
        // On Raspbian the mask is stored as a prefix behind the address. Without an address it is
        // lost, and otherwise it comes back in the form the prefix gives.
        for (NetInterfaceConfig* i : {&want.eth0, &want.wlan0}) {
            if (b.raspbian) {
                i->netmask = i->address.empty() ? "" : NetworkSettings::prefixToNetmask(
                                                               NetworkSettings::netmaskToPrefix(i->netmask));
            }
        }
        if (b.raspbian && written.eth0.dhcp && written.wlan0.dhcp) {
            want.nameserver = "";   // only a static block holds it
        }
        withLiveAddresses(want);
        LiveNet first;
        // Stops at the first failing case, since roundTrip() has already reported it with the
        // files.
        if (!roundTrip(what, first)) return;
        std::string diff = differences(first, want);
        if (!diff.empty()) {
            ADD_FAILURE() << what << ": first load differs from what was saved\n" << diff << files();
            return;
        }
    }
}

TEST_P(NetworkSettingsRoundTrip, FilesEditedByHand)
{
    const Backend& b = GetParam();
    Gen gen(77);
    for (int c = 0; c < 150; c++) {
        Expected want;
        std::string what = std::string(b.name) + " hand-edited case " + std::to_string(c);
        if (b.raspbian) {
            root.writeFile("/etc/dhcpcd.conf", gen.dhcpcdFile(want));
            // Two names joined give 2 to 62 characters, of which the first 31 are expected; a
            // 40-character name loses 9. Only the first line counts, so an empty one gives the
            // default even when a second line follows.
            std::string name = gen.chance(10) ? "" : gen.hostname() + gen.hostname();
            root.writeFile("/etc/hostname", name + (gen.chance(50) ? gen.lineEnd() + "second line\n" : ""));
            want.hostname = name.empty() ? "Quorvane" : name.substr(0, 31);
        } else {
            root.writeFile("/etc/network/interfaces", gen.interfacesFile(want));
            // For Yocto the name server comes from the settings store, not from the interfaces
            // file, so it is set there, and also when empty, to replace the previous case's value.
            want.nameserver = gen.chance(30) ? "" : gen.ip();
            Settings().setString("NAMESERVER", want.nameserver.c_str());
        }
        root.writeFile(kWpa, gen.wpaFile(want));   // read after the interfaces: a reset keeps the network
        withLiveAddresses(want);
        // Kept from before roundTrip(), which saves over these files, so that the message below
        // shows the text that was actually loaded.
        std::string loaded = files();
        LiveNet first;
        if (!roundTrip(what, first)) return;
        // Agreement between two loads is not enough, as both could misread the file alike; this
        // compares the first load with what the generator meant.
        std::string diff = differences(first, want);
        if (!diff.empty()) {
            ADD_FAILURE() << what << ": load differs from what the file says\n" << diff << loaded;
            return;
        }
    }
}

// The backend's name becomes the last part of the test name, so it may hold only letters, digits
// and underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(Backends, NetworkSettingsRoundTrip, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });
