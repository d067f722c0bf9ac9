/*
 * Checks NetworkSettings against a temporary root directory: first the value helpers, then the
 * Raspbian and Yocto back-ends, then the core start, the recovery to DHCP, the whole program and a
 * save that is killed. The file tests seed files under a TempRoot, run a save or a load, and
 * compare the bytes on disk, the loaded fields or the log text. LiveNet stands in for the live
 * interface query, so results for DHCP interfaces don't depend on the host. The log level and the
 * log file are global state: the fixture sets them up after its root exists, and a test that makes
 * a second root must point the log at it again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "config/NetworkSettings.h"
#include "core/CCoreThread.h"
#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/Flavour.h"
#include "core/MountQueue.h"
#include "core/Settings.h"
#include "tests/support/ProgramCommand.h"
#include "tests/support/ShellCommand.h"
#include "tests/support/TempRoot.h"

namespace {

// The files as written down for the device, independent of the writer's constants.
const std::string kWpa = flavour::isYocto ? "/etc/wpa_supplicant.conf" : "/etc/wpa_supplicant/wpa_supplicant.conf";
// Head of the wpa file, which wpaText puts before the network block. The Yocto flavour has the
// control interface line alone.
const std::string kWpaHeader = flavour::isYocto ? "ctrl_interface=/var/run/wpa_supplicant\n"
                                                : "country=GB\n"
                                                  "ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev\n"
                                                  "update_config=1\n";
// Both back-ends begin the interfaces file with this text. They part at the next line,
// "allow-hotplug eth0" on Raspbian and "auto eth0" on Yocto.
const std::string kInterfacesOpening =
    "# The loopback network interface\n"
    "auto lo\n"
    "iface lo inet loopback\n"
    "\n"
    "# The primary network interface\n";
// The global part of dhcpcd.conf, which stands before the interface blocks. It holds ten settings
// besides comments and blank lines, hence the "global 10" in the parser output further down. With
// both interfaces on DHCP the file is exactly this text.
const std::string kDhcpcdFixedLines =
    "# Inform the DHCP server of our hostname for DDNS.\n"
    "hostname\n"
    "\n"
    "# Use the hardware address of the interface for the Client ID.\n"
    "clientid\n"
    "\n"
    "# Persist interface configuration when dhcpcd exits.\n"
    "persistent\n"
    "\n"
    "# Rapid commit support.\n"
    "option rapid_commit\n"
    "\n"
    "# A list of options to request from the DHCP server.\n"
    "option domain_name_servers, domain_name, domain_search, host_name\n"
    "option classless_static_routes\n"
    "\n"
    "# Most distributions have NTP support.\n"
    "option ntp_servers\n"
    "\n"
    "# A ServerID is required by RFC2131.\n"
    "require dhcp_server_identifier\n"
    "\n"
    "# Generate Stable Private IPv6 Addresses instead of hardware based ones\n"
    "slaac private\n"
    "\n"
    "# A hook script is provided to lookup the hostname if not set by the DHCP\n"
    "# server, but it should not be run by default.\n"
    "nohook lookup-hostname\n"
    "\n";

// Live interface list: eth0 10.1.2.3/255.255.0.0, wlan0 192.168.7.9/255.255.255.0.
struct LiveNet : NetworkSettings {
    // An interface takes five numbers, a leading 1 and then the four parts of the address, eth0
    // before wlan0. The mask pointer may be null, so masks are filled in only when the caller asks
    // for them.
    int readLiveAddresses(IfaceAddresses& a, IfaceAddresses* m) override
    {
        a = IfaceAddresses{{1, 10, 1, 2, 3, 1, 192, 168, 7, 9}};
        if (m) *m = IfaceAddresses{{1, 255, 255, 0, 0, 1, 255, 255, 255, 0}};
        return 0;
    }
};

// GoogleTest builds a new fixture object for each test, so files written under root don't carry
// over to the next one.
struct NetSettings : ::testing::Test {
    TempRoot root;
    // Taken while the fixture is constructed, before SetUp changes the level.
    int savedLevel = flags.logLevel;

    void SetUp() override
    {
        // A save doesn't create these directories. Without them the writes below them fail, which
        // the tests with a bare root rely on.
        root.mkdirs("/etc/network");
        root.mkdirs("/etc/wpa_supplicant");
        // Has to come after root is constructed, so that the log lands where log() reads it.
        Debug::setDefaultLogFile();
        // Several tests search for log text, and the check that the key stays out of the log means
        // most at a verbose level.
        flags.logLevel = LOG_DEBUG;
    }
    // The level is global and would otherwise leak into tests that run later in the same process.
    void TearDown() override { flags.logLevel = savedLevel; }

    // Reads the file anew on each call, so a later call also sees lines logged since the last one.
    std::string log() { return root.readFile("/var/log/qv.log"); }

    // Static eth0 on a /16, DHCP wlan0 with a network and key.
    static LiveNet sample()
    {
        LiveNet n;
        n.hostname = "atari1";
        n.nameserver = "192.168.1.1";
        n.eth0.dhcp = false;
        n.eth0.address = "10.0.0.5";
        n.eth0.netmask = "255.255.0.0";
        n.eth0.gateway = "10.0.0.1";
        n.wlan0.wpaSsid = "Home Net";
        n.wlan0.wpaPsk = "s3cret-Key!";
        return n;
    }
    // The values go between the quotes as they are, with no escaping, just as the saved file is
    // expected to hold them.
    std::string wpaText(const std::string& ssid, const std::string& psk)
    {
        return kWpaHeader + "network={\n    ssid=\"" + ssid + "\"\n    psk=\"" + psk +
               "\"\n}\n\n";
    }
    // Gives a second reading of a saved file by a parser that shares no code with the loader. The
    // script is found beside this source file, by cutting __FILE__ at its last slash. If it fails,
    // the result begins with "exit N: " followed by its error output, so a comparison fails and
    // shows the reason.
    std::string python(const std::string& mode, const std::string& path)
    {
        std::string f = __FILE__;
        std::string cmd = "python3 " + f.substr(0, f.rfind('/')) + "/netconf_parse.py " + mode + " '" + root.at(path) +
                          "' 2>&1";
        // Starts as a failure, so only a reported exit code of 0 lets the output through unmarked.
        int rc = -1;
        std::string out = commandOutput(cmd, &rc);
        return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
    }
};

// isDifferent alone is too weak for a round trip, because it ignores the addresses of a DHCP
// interface; hence the comparison field by field. The enabled switch is not compared here
// directly: wlan0's still counts through isDifferent, eth0's does not.
void expectSame(const NetworkSettings& a, const NetworkSettings& b)
{
    EXPECT_FALSE(a.isDifferent(b));
    EXPECT_EQ(a.hostname, b.hostname);
    EXPECT_EQ(a.nameserver, b.nameserver);
    // Index 0 is eth0 and 1 is wlan0; a failing check prints that index.
    const NetInterfaceConfig* pa[] = {&a.eth0, &a.wlan0};
    const NetInterfaceConfig* pb[] = {&b.eth0, &b.wlan0};
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(pa[i]->dhcp, pb[i]->dhcp) << i;
        EXPECT_EQ(pa[i]->address, pb[i]->address) << i;
        EXPECT_EQ(pa[i]->netmask, pb[i]->netmask) << i;
        EXPECT_EQ(pa[i]->gateway, pb[i]->gateway) << i;
        EXPECT_EQ(pa[i]->wpaSsid, pb[i]->wpaSsid) << i;
        EXPECT_EQ(pa[i]->wpaPsk, pb[i]->wpaPsk) << i;
    }
}

}  // namespace

TEST(NetworkSettingsValues, DefaultsAndReset)
{
    NetworkSettings n;
    // The same name comes back when a load finds no usable hostname.
    EXPECT_EQ(n.hostname, "Quorvane");
    EXPECT_EQ(n.nameserver, "");
    for (NetInterfaceConfig* i : {&n.eth0, &n.wlan0}) {
        EXPECT_TRUE(i->dhcp);
        EXPECT_TRUE(i->enabled);
        // The joined text is empty only if all five parts are, so one check covers them.
        EXPECT_EQ(i->address + i->netmask + i->gateway + i->wpaSsid + i->wpaPsk, "");
    }
    // Both switches are off and all texts are filled, so each field the reset touches, or leaves
    // alone, shows up.
    n.wlan0 = NetInterfaceConfig{false, false, "1.2.3.4", "255.0.0.0", "1.2.3.1", "ssid", "psk"};
    NetworkSettings::resetInterface(n.wlan0);
    EXPECT_FALSE(n.wlan0.enabled) << "reset leaves the Wi-Fi switch alone";
    EXPECT_TRUE(n.wlan0.dhcp);
    EXPECT_EQ(n.wlan0.address + n.wlan0.netmask + n.wlan0.gateway + n.wlan0.wpaSsid + n.wlan0.wpaPsk, "");
}

TEST(NetworkSettingsValues, NetmaskAndPrefix)
{
    struct {
        const char* mask;
        int prefix;
    } masks[] = {{"255.255.255.255", 32}, {"255.255.255.0", 24}, {"255.255.0.0", 16}, {"255.0.0.0", 8},
                 {"255.255.128.0", 17}, {"255.255.255.252", 30}, {"128.0.0.0", 1},
                 // not a contiguous mask, or not a mask at all
                 {"255.0.255.0", 24}, {"0.0.0.0", 24}, {"255.255.0", 24}, {"255.255.255.0.1", 24},
                 {"256.255.255.0", 24}, {"abc", 24}, {"", 24}, {"255.255.255.0x", 24}};
    for (auto& c : masks) {
        EXPECT_EQ(NetworkSettings::netmaskToPrefix(c.mask), c.prefix) << c.mask;
    }
    // The way back, with the same fallback: 0, 33 and -1 lie outside 1 to 32 and give the /24
    // mask. For 17, two full bytes and one more bit make 255.255.128.0.
    struct {
        int prefix;
        const char* mask;
    } prefixes[] = {{8, "255.0.0.0"}, {16, "255.255.0.0"}, {24, "255.255.255.0"}, {32, "255.255.255.255"},
                    {17, "255.255.128.0"}, {0, "255.255.255.0"}, {33, "255.255.255.0"}, {-1, "255.255.255.0"}};
    for (auto& c : prefixes) {
        EXPECT_EQ(NetworkSettings::prefixToNetmask(c.prefix), c.mask) << c.prefix;
    }
}

TEST(NetworkSettingsValues, ReadValue)
{
    // The key is found anywhere in the line, so "ssid" also matches inside "bssid"; loaders must
    // pick the right line before they call this. Quotes are taken off only when the value starts
    // with one, and then the last quote ends it: "a"b" gives a"b.
    struct {
        const char* line;
        const char* key;
        bool oneWord;
        const char* expected;   // "-" keeps the old value
    } cases[] = {
        {"    ssid=\"Home Net\"", "ssid", false, "Home Net"},
        {"    psk=\"a\"b\"", "psk", false, "a\"b"},
        {"    psk=plain", "psk", false, "plain"},
        {"address 10.0.0.5 extra", "address", true, "10.0.0.5"},
        {"address   10.0.0.5", "address", true, "10.0.0.5"},
        {"hostname \"box\"", "hostname", true, "box"},
        {"ssid=", "ssid", false, "-"},
        {"ssid", "ssid", false, "-"},
        {"address ", "address", true, "-"},
        {"nothing here", "ssid", false, "-"},
        {"    bssid=00:11:22:33:44:55", "ssid", false, "00:11:22:33:44:55"},
        // A quote in an unquoted value stands: taken away, each load after a save
        // would take one more.
        {"hostname ab\"cd\"", "hostname", true, "ab\"cd\""},
        {"hostname ab\"cd", "hostname", true, "ab\"cd"},
        {"    ssid=\"open", "ssid", false, "open"},
    };
    for (auto& c : cases) {
        // A marker no case expects as a real value. If it is still there afterwards, readValue
        // found nothing and left the caller's value alone, which lets callers preset a default.
        std::string out = "-";
        NetworkSettings::readValue(c.line, c.key, out, c.oneWord);
        EXPECT_EQ(out, c.expected) << c.line;
    }
}

TEST(NetworkSettingsValues, Differences)
{
    // eth0 is static and wlan0 is on DHCP, so the same kind of change can be tried on both: a new
    // address counts on eth0 but not on wlan0.
    NetworkSettings base;
    base.eth0.dhcp = false;
    base.eth0.address = "10.0.0.5";
    struct {
        const char* what;
        void (*change)(NetworkSettings&);
        // Expected results of ethIsDifferent, wlanIsDifferent and isDifferent, in that order.
        // Hostname and nameserver belong to neither interface, so they set only the last one. The
        // enabled switch counts for wlan0 but not for eth0.
        bool eth, wlan, any;
    } cases[] = {
        {"nothing", [](NetworkSettings&) {}, false, false, false},
        {"hostname", [](NetworkSettings& n) { n.hostname = "x"; }, false, false, true},
        {"nameserver", [](NetworkSettings& n) { n.nameserver = "1.1.1.1"; }, false, false, true},
        {"eth0 dhcp", [](NetworkSettings& n) { n.eth0.dhcp = true; }, true, false, true},
        {"eth0 static address", [](NetworkSettings& n) { n.eth0.address = "10.0.0.6"; }, true, false, true},
        {"eth0 enabled", [](NetworkSettings& n) { n.eth0.enabled = false; }, false, false, false},
        {"wlan0 enabled", [](NetworkSettings& n) { n.wlan0.enabled = false; }, false, true, true},
        {"wlan0 psk", [](NetworkSettings& n) { n.wlan0.wpaPsk = "k"; }, false, true, true},
        {"wlan0 ssid", [](NetworkSettings& n) { n.wlan0.wpaSsid = "s"; }, false, true, true},
        {"wlan0 dhcp address", [](NetworkSettings& n) { n.wlan0.address = "1.2.3.4"; }, false, false, false},
        {"wlan0 static address",
         [](NetworkSettings& n) {
             // Only the mode changes, and that alone makes wlan0 different, though both sides have
             // empty addresses.
             n.wlan0.dhcp = false;
         },
         false, true, true},
    };
    for (auto& c : cases) {
        // A fresh copy for each case, so that one change can't hide or cause the result of the
        // next.
        NetworkSettings other = base;
        c.change(other);
        EXPECT_EQ(base.ethIsDifferent(other), c.eth) << c.what;
        EXPECT_EQ(base.wlanIsDifferent(other), c.wlan) << c.what;
        EXPECT_EQ(base.isDifferent(other), c.any) << c.what;
    }
    NetworkSettings a = base, b = base;
    // With both sides static the mode is equal, so the gateway is the only thing left that can
    // differ.
    a.wlan0.dhcp = b.wlan0.dhcp = false;
    b.wlan0.gateway = "1.2.3.1";
    EXPECT_TRUE(a.wlanIsDifferent(b));
}

//------------------------------------------------------------------------------
// Raspbian back-end

TEST_F(NetSettings, RaspbianSaveWritesEveryFileExactly)
{
    root.writeFile("/etc/hosts", "127.0.0.1\tlocalhost\n127.0.0.1\toldname\n\n::1\tlocalhost ip6-localhost\n"
                                 "192.168.1.20\tnas\n");
    root.writeFile("/etc/resolv.conf", "nameserver 8.8.8.8\n");
    LiveNet n = sample();
    n.saveOnRaspbian();

    // The name is written without a line break at the end.
    EXPECT_EQ(root.readFile("/etc/hostname"), "atari1");
    EXPECT_EQ(root.readFile("/etc/hosts"), "127.0.0.1\tlocalhost\n127.0.0.1\tatari1\n"
                                           "::1\tlocalhost ip6-localhost\n192.168.1.20\tnas\n");
    EXPECT_FALSE(root.exists("/etc/hosts.new"));
    EXPECT_EQ(root.readFile("/etc/dhcpcd.conf"), kDhcpcdFixedLines +
                                                     "interface eth0\n"
                                                     "static ip_address=10.0.0.5/16\n"
                                                     "static routers=10.0.0.1\n"
                                                     "static domain_name_servers=192.168.1.1\n\n");
    // A static eth0 reads "inet manual" here, unlike on Yocto, where it reads "inet static". On
    // this back-end the address is loaded back from dhcpcd.conf, though the address lines are
    // written here as well.
    EXPECT_EQ(root.readFile("/etc/network/interfaces"), kInterfacesOpening +
                                                            "allow-hotplug eth0\n"
                                                            "iface eth0 inet manual\n"
                                                            "hostname atari1\n"
                                                            "address 10.0.0.5\n"
                                                            "netmask 255.255.0.0\n"
                                                            "gateway 10.0.0.1\n"
                                                            "\n"
                                                            "# The wireless network interface\n"
                                                            "allow-hotplug wlan0\n"
                                                            "iface wlan0 inet dhcp\n"
                                                            "hostname atari1\n"
                                                            "    wpa-conf " + kWpa + "\n"
                                                            "\n");
    EXPECT_EQ(root.readFile(kWpa), wpaText("Home Net", "s3cret-Key!"));
    struct stat st {};
    ASSERT_EQ(stat(root.at(kWpa).c_str(), &st), 0);
    // The mask 0777 strips the file type bits from st_mode and leaves the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the key file is for root only";
    // The new nameserver goes in front of the old text, because the resolver tries nameservers in
    // the order they are listed. The text from before the save is also kept in /tmp/resolv.old.
    EXPECT_EQ(root.readFile("/etc/resolv.conf"), "nameserver 192.168.1.1\n\nnameserver 8.8.8.8\n");
    EXPECT_EQ(root.readFile("/tmp/resolv.old"), "nameserver 8.8.8.8\n");
    // The nameserver is stored in Settings too, since the Yocto load takes it from there.
    EXPECT_EQ(Settings().getString("NAMESERVER", "?"), "192.168.1.1");

    EXPECT_EQ(python("dhcpcd", "/etc/dhcpcd.conf"), "global 10\ninterface eth0\n  ip_address=10.0.0.5/16\n"
                                                      "  routers=10.0.0.1\n  domain_name_servers=192.168.1.1\n");
    // The parser lists the options of an interface by name, so their order differs from that in
    // the file.
    EXPECT_EQ(python("interfaces", "/etc/network/interfaces"),
              "auto lo\niface lo loopback\nallow-hotplug eth0\niface eth0 manual\n  address 10.0.0.5\n"
              "  gateway 10.0.0.1\n  hostname atari1\n  netmask 255.255.0.0\nallow-hotplug wlan0\n"
              "iface wlan0 dhcp\n  hostname atari1\n  wpa-conf " + kWpa + "\n");
}

TEST_F(NetSettings, RaspbianBothStaticRoundTrip)
{
    root.writeFile("/etc/hosts", "");
    LiveNet n = sample();
    // A mask that doesn't end on a byte boundary. dhcpcd.conf holds only the prefix, so the value
    // has to survive the way from mask to /17 and back.
    n.eth0.netmask = "255.255.128.0";
    n.wlan0.dhcp = false;
    n.wlan0.address = "172.16.0.9";
    n.wlan0.netmask = "255.255.255.0";
    n.wlan0.gateway = "172.16.0.1";
    n.saveOnRaspbian();

    std::string dhcpcd = root.readFile("/etc/dhcpcd.conf");
    EXPECT_NE(dhcpcd.find("static ip_address=10.0.0.5/17\n"), std::string::npos) << dhcpcd;
    EXPECT_EQ(python("dhcpcd", "/etc/dhcpcd.conf"),
              "global 10\ninterface eth0\n  ip_address=10.0.0.5/17\n  routers=10.0.0.1\n"
              "  domain_name_servers=192.168.1.1\ninterface wlan0\n  ip_address=172.16.0.9/24\n"
              "  routers=172.16.0.1\n  domain_name_servers=192.168.1.1\n");
    // Only asks whether the parser accepts the file: on a failure the text would start with "exit
    // " instead.
    EXPECT_EQ(python("interfaces", "/etc/network/interfaces").substr(0, 6), "auto l");

    LiveNet back;
    back.loadOnRaspbian();
    // Holds without adjusting n, because both interfaces are static and no live address comes into
    // play.
    expectSame(back, n);

    // A DHCP wlan0 gets its live address back, and no dhcpcd block.
    n.wlan0.dhcp = true;
    // This save goes over the files of the first one, so the old wlan0 block must vanish and not
    // just stay unused.
    n.saveOnRaspbian();
    EXPECT_EQ(root.readFile("/etc/dhcpcd.conf").find("interface wlan0"), std::string::npos);
    back.loadOnRaspbian();
    EXPECT_TRUE(back.wlan0.dhcp);
    EXPECT_EQ(back.wlan0.address, "192.168.7.9");
    EXPECT_EQ(back.wlan0.netmask, "255.255.255.0");
    EXPECT_FALSE(back.eth0.dhcp);
    EXPECT_EQ(back.eth0.address, "10.0.0.5");
}

TEST_F(NetSettings, RaspbianLoadFixtures)
{
    struct Case {
        const char* what;
        std::string dhcpcd;
        bool ethDhcp;
        const char* ethAddress;
        // Derived from the prefix. An address without one gets the /24 mask; a prefix without an
        // address sets neither of the two.
        const char* ethMask;
        const char* ethGateway;
        // A single value for the whole file: the last line wins, whichever of the two interfaces
        // it belongs to, and several servers stay together as one text.
        const char* nameserver;
    } cases[] = {
        {"no interface block: DHCP with live addresses", kDhcpcdFixedLines, true, "10.1.2.3", "255.255.0.0",
         "", ""},
        {"address without prefix keeps the address", "interface eth0\nstatic ip_address=10.0.0.5\n", false,
         "10.0.0.5", "255.255.255.0", "", ""},
        {"a prefix without an address sets nothing", "interface eth0\nstatic ip_address=/16\nstatic routers=10.0.0.1\n",
         false, "", "", "10.0.0.1", ""},
        {"blanks around keys and values", "  interface\teth0  \n\tstatic ip_address= 10.0.0.5/16 \n"
                                          "  static routers=10.0.0.1\t\n  # interface wlan0\n"
                                          " static domain_name_servers=10.0.0.2 10.0.0.3 \n",
         false, "10.0.0.5", "255.255.0.0", "10.0.0.1", "10.0.0.2 10.0.0.3"},
        {"the keyword counts only at the line start",
         "interface eth0\nstatic ip_address=10.0.0.5/24\nstatic domain_name_servers=10.0.0.2\n"
         "static routers=10.0.0.1 # interface eth0\nnohook interface wlan0\nstatic ip_address=9.9.9.9/8 # wlan0\n",
         false, "9.9.9.9", "255.0.0.0", "10.0.0.1 # interface eth0", "10.0.0.2"},
        {"eth0.1 is another interface", "interface eth0\nstatic ip_address=10.0.0.5/24\ninterface eth0.1\n"
                                        "static ip_address=9.9.9.9/8\n",
         false, "10.0.0.5", "255.255.255.0", "", ""},
        {"a later block of the interface starts it over, its nameserver too",
         "interface eth0\nstatic domain_name_servers=1.1.1.1\nstatic ip_address=9.9.9.9/8\n"
         "interface eth0\nstatic ip_address=10.0.0.5/24\n",
         false, "10.0.0.5", "255.255.255.0", "", ""},
        {"CR LF and comments", "# interface eth0\r\ninterface eth0\r\nstatic ip_address=10.0.0.5/8\r\n"
                               "#static routers=9.9.9.9\r\nstatic routers=10.0.0.1\r\n"
                               "static domain_name_servers=10.0.0.2\r\n",
         false, "10.0.0.5", "255.0.0.0", "10.0.0.1", "10.0.0.2"},
        {"another interface's block is not eth0's",
         "interface eth0\nstatic ip_address=10.0.0.5/24\ninterface usb0\nstatic ip_address=9.9.9.9/8\n", false,
         "10.0.0.5", "255.255.255.0", "", ""},
        {"last nameserver wins, wlan0 block counts too",
         "interface eth0\nstatic domain_name_servers=1.1.1.1\ninterface wlan0\nstatic domain_name_servers=2.2.2.2\n",
         false, "", "", "", "2.2.2.2"},
    };
    for (const Case& c : cases) {
        root.writeFile("/etc/dhcpcd.conf", c.dhcpcd);
        // A new object for each fixture, so empty expectations are not met or missed through
        // values of the case before.
        LiveNet n;
        n.loadOnRaspbian();
        EXPECT_EQ(n.eth0.dhcp, c.ethDhcp) << c.what;
        EXPECT_EQ(n.eth0.address, c.ethAddress) << c.what;
        EXPECT_EQ(n.eth0.netmask, c.ethMask) << c.what;
        EXPECT_EQ(n.eth0.gateway, c.ethGateway) << c.what;
        EXPECT_EQ(n.nameserver, c.nameserver) << c.what;
    }
}

TEST_F(NetSettings, HostnameAndMissingFiles)
{
    // Even an empty file is enough, but it has to exist, or the load stops before it gets to the
    // hostname.
    root.writeFile("/etc/dhcpcd.conf", "");
    struct {
        const char* file;   // nullptr: no /etc/hostname
        // The first line counts, without its CR or LF. Names are cut to 31 characters: the 40
        // digits come back as three runs of 0 to 9 and one more 0.
        const char* hostname;
    } cases[] = {{"box\r\nsecond\n", "box"}, {nullptr, "Quorvane"}, {"", "Quorvane"},
                 {"0123456789012345678901234567890123456789", "0123456789012345678901234567890"}};
    for (auto& c : cases) {
        if (c.file) {
            root.writeFile("/etc/hostname", c.file);
        } else {
            remove(root.at("/etc/hostname").c_str());
        }
        LiveNet n;
        // Shows that a load without a usable name sets the default and doesn't keep what the
        // object held.
        n.hostname = "junk";
        n.loadOnRaspbian();
        EXPECT_EQ(n.hostname, c.hostname) << (c.file ? c.file : "(none)");
    }

    // Without dhcpcd.conf nothing else is read.
    remove(root.at("/etc/dhcpcd.conf").c_str());
    root.writeFile("/etc/hostname", "box");
    // Present and readable, so the empty SSID below proves that the load gave up before this file.
    root.writeFile(kWpa, "ssid=\"x\"\n");
    LiveNet n;
    n.loadOnRaspbian();
    EXPECT_EQ(n.hostname, "Quorvane");
    EXPECT_EQ(n.wlan0.wpaSsid, "");
    EXPECT_NE(log().find("NetworkSettings::loadOnRaspbian - failed to open network settings file."),
              std::string::npos);
}

TEST_F(NetSettings, WpaSupplicantLines)
{
    root.writeFile("/etc/dhcpcd.conf", "");
    root.writeFile(kWpa, "ctrl_interface=DIR=/var/run/wpa_supplicant\nnetwork={\n    ssid=\"First\"\r\n"
                         "    psk=\"pass word\"\n}\n");
    LiveNet n;
    n.loadOnRaspbian();
    // The CR after the closing quote is not part of the value, and the blank in the key below is
    // kept.
    EXPECT_EQ(n.wlan0.wpaSsid, "First");
    EXPECT_EQ(n.wlan0.wpaPsk, "pass word");

    // Only the keys themselves count, the last one wins.
    root.writeFile(kWpa, "network={\n    ssid=\"First\"\n    bssid=00:11:22:33:44:55\n    scan_ssid=1\n"
                         "\tpsk=\"my ssid key\"\n    key_mgmt=WPA-PSK\n  # ssid=\"Old\"\n}\n"
                         "network={\n    ssid=\"Second\"\n}\n");
    // Four lines contain "ssid" without being the SSID: bssid, scan_ssid, a key with the word in
    // it, and a comment. SSID and key are tracked separately, not per network block: the second
    // block has no key, so the one from the first block stays.
    n.loadOnRaspbian();
    EXPECT_EQ(n.wlan0.wpaSsid, "Second");
    EXPECT_EQ(n.wlan0.wpaPsk, "my ssid key");

    remove(root.at(kWpa).c_str());
    n.loadOnRaspbian();
    // The object held "Second" until now, so a missing wpa file clears the SSID instead of keeping
    // the old one.
    EXPECT_EQ(n.wlan0.wpaSsid, "");
    EXPECT_NE(log().find("NetworkSettings::loadWpaSupplicant - failed to open wpa supplicant file, this might be OK"),
              std::string::npos);
}

TEST_F(NetSettings, HostsKeepsLongLinesWhole)
{
    // The address and tab are 9 characters, and 9 + 244 = 253. A reader that takes a line in
    // pieces must not split this one or drop its end.
    std::string longLine = "10.0.0.7\t" + std::string(244, 'a') + "\n";   // 253 characters and its newline
    root.writeFile("/etc/hosts", longLine + "10.0.0.8\tnext\nx\n");
    LiveNet n = sample();
    n.saveOnRaspbian();
    EXPECT_EQ(root.readFile("/etc/hosts"), "127.0.0.1\tlocalhost\n127.0.0.1\tatari1\n" + longLine +
                                               "10.0.0.8\tnext\nx\n");
}

TEST_F(NetSettings, RaspbianUnwritableFilesAreSkippedOneByOne)
{
    // No /etc/network and no wpa directory: those two files fail, the others are written.
    TempRoot bare;
    // Gives the bare root an /etc, so the files that lie directly in it can be written.
    bare.writeFile("/etc/hosts", "");
    // The newest root is the one in use, so the log has to be moved there too.
    Debug::setDefaultLogFile();
    LiveNet n = sample();
    n.saveOnRaspbian();
    EXPECT_EQ(bare.readFile("/etc/hostname"), "atari1");
    EXPECT_TRUE(bare.exists("/etc/dhcpcd.conf"));
    EXPECT_TRUE(bare.exists("/etc/resolv.conf"));
    std::string text = bare.readFile("/var/log/qv.log");
    // On Yocto the wpa file lies directly in /etc, so its write succeeds here and leaves no such
    // message.
    if (!flavour::isYocto) {
        EXPECT_NE(text.find("NetworkSettings::saveWpaSupplicant - failed to open wpa supplication file."),
                  std::string::npos);
    }
    EXPECT_NE(text.find("NetworkSettings::raspbianSaveToNetworkInterfaces - failed to open network settings file."),
              std::string::npos);
}

//------------------------------------------------------------------------------
// Yocto back-end

TEST_F(NetSettings, YoctoSaveWritesExactlyAndLoadsBack)
{
    // This back-end keeps the hostname as an option in the interfaces file and must leave
    // /etc/hostname alone.
    root.writeFile("/etc/hostname", "untouched");
    LiveNet n = sample();
    n.saveOnYocto();
    // The blank after the wpa-conf path is part of the expected bytes, and a blank line stands
    // before it. The parser check further down shows that the option still belongs to wlan0.
    EXPECT_EQ(root.readFile("/etc/network/interfaces"), kInterfacesOpening +
                                                            "auto eth0\n"
                                                            "iface eth0 inet static\n"
                                                            "hostname atari1\n"
                                                            "address 10.0.0.5\n"
                                                            "netmask 255.255.0.0\n"
                                                            "gateway 10.0.0.1\n"
                                                            "\n"
                                                            "# The wireless network interface\n"
                                                            "auto wlan0\n"
                                                            "iface wlan0 inet dhcp\n"
                                                            "hostname atari1\n"
                                                            "\n"
                                                            "wpa-conf " + kWpa + " \n\n");
    EXPECT_EQ(root.readFile(kWpa), wpaText("Home Net", "s3cret-Key!"));
    EXPECT_EQ(root.readFile("/etc/hostname"), "untouched");
    EXPECT_FALSE(root.exists("/etc/dhcpcd.conf"));
    // There was no resolv.conf before the save, so the new entry and its blank line are all it
    // holds.
    EXPECT_EQ(root.readFile("/etc/resolv.conf"), "nameserver 192.168.1.1\n\n");
    EXPECT_EQ(python("interfaces", "/etc/network/interfaces"),
              "auto lo\niface lo loopback\nauto eth0\niface eth0 static\n  address 10.0.0.5\n"
              "  gateway 10.0.0.1\n  hostname atari1\n  netmask 255.255.0.0\nauto wlan0\n"
              "iface wlan0 dhcp\n  hostname atari1\n  wpa-conf " + kWpa + "\n");

    LiveNet back;
    back.loadOnYocto();
    n.wlan0.address = "192.168.7.9";   // live address of the DHCP interface
    n.wlan0.netmask = "255.255.255.0";
    expectSame(back, n);
}

TEST_F(NetSettings, YoctoLoadFixture)
{
    root.writeFile("/etc/network/interfaces",
                   "# hostname commented\n"
                   "auto lo\niface lo inet loopback\n"
                   "address 1.1.1.1\n"   // no eth0/wlan0 selected yet
                   "auto wlan0\niface wlan0 inet static\n  address 172.16.0.9\n  netmask 255.255.255.0\n"
                   "  gateway 172.16.0.1\n  hostname  mybox extra\n"
                   "iface eth0 inet dhcp\n");
    // The interfaces file carries no nameserver on this back-end; the load gets it from Settings.
    Settings().setString("NAMESERVER", "9.9.9.9");
    LiveNet n;
    n.loadOnYocto();
    EXPECT_EQ(n.hostname, "mybox");
    EXPECT_EQ(n.nameserver, "9.9.9.9");
    EXPECT_FALSE(n.wlan0.dhcp);
    EXPECT_EQ(n.wlan0.address, "172.16.0.9");
    EXPECT_EQ(n.wlan0.netmask, "255.255.255.0");
    EXPECT_EQ(n.wlan0.gateway, "172.16.0.1");
    EXPECT_TRUE(n.eth0.dhcp);
    // eth0 is on DHCP, so this is the live address from LiveNet.
    EXPECT_EQ(n.eth0.address, "10.1.2.3");

    // A later iface line of another interface leaves the earlier block alone.
    root.writeFile("/etc/network/interfaces", "iface wlan0 inet static\naddress 172.16.0.9\niface usb0 inet dhcp\n"
                                              "address 9.9.9.9\n");
    n.loadOnYocto();
    EXPECT_FALSE(n.wlan0.dhcp);
    EXPECT_EQ(n.wlan0.address, "172.16.0.9");

    // A quoted empty name names nothing: saved back as "hostname " it would load as the default.
    for (const char* line : {"hostname \"\n", "hostname \"\"\n", "hostname\n"}) {
        // Three ways to have no name: an unclosed quote, an empty pair of quotes, and no value at
        // all.
        root.writeFile("/etc/network/interfaces", std::string("iface eth0 inet dhcp\n") + line);
        n.loadOnYocto();
        EXPECT_EQ(n.hostname, "Quorvane") << line;
    }
}

TEST_F(NetSettings, YoctoFailedInterfacesWriteWritesNothingElse)
{
    TempRoot bare;
    Debug::setDefaultLogFile();
    LiveNet n = sample();
    // The interfaces file comes first here, and its failure ends the save. The Raspbian back-end
    // instead goes on to the next file.
    n.saveOnYocto();
    EXPECT_FALSE(bare.exists(kWpa));
    EXPECT_FALSE(bare.exists("/etc/resolv.conf"));
    // The fallback comes back, so the failed save stored no nameserver in Settings either.
    EXPECT_EQ(Settings().getString("NAMESERVER", "unset"), "unset");
    EXPECT_NE(bare.readFile("/var/log/qv.log").find("NetworkSettings::saveOnYocto - failed to open network settings file."),
              std::string::npos);

    LiveNet missing;
    missing.loadOnYocto();
    EXPECT_NE(bare.readFile("/var/log/qv.log").find("NetworkSettings::loadOnYocto - failed to open network settings file."),
              std::string::npos);
}

//------------------------------------------------------------------------------
// Both: the flavour's pair, resolv.conf, secrets

TEST_F(NetSettings, LoadAndSaveUseTheFlavoursBackEnd)
{
    root.writeFile("/etc/hosts", "");
    LiveNet n = sample();
    n.wlan0.enabled = false;
    ASSERT_TRUE(n.save());
    // The fallback is true, so false can only come from what save() stored.
    EXPECT_FALSE(Settings().getBool("WIFI_ENABLED", true));
    // Comparing with the flavour constant lets one test serve both builds: the file must exist on
    // Raspbian and must be absent on Yocto.
    EXPECT_EQ(root.exists("/etc/dhcpcd.conf"), flavour::networkSettingsRaspbian);
    EXPECT_EQ(root.exists("/etc/hostname"), flavour::networkSettingsRaspbian);
    std::string interfaces = root.readFile("/etc/network/interfaces");
    EXPECT_EQ(interfaces.find("allow-hotplug eth0") != std::string::npos, flavour::networkSettingsRaspbian);

    LiveNet back;
    back.load();
    // The Wi-Fi switch is in none of the network files; it returns through the WIFI_ENABLED
    // setting.
    EXPECT_FALSE(back.wlan0.enabled);
    n.wlan0.address = "192.168.7.9";   // live address of the DHCP interface
    n.wlan0.netmask = "255.255.255.0";
    expectSame(back, n);
}

TEST_F(NetSettings, ResolvConf)
{
    root.writeFile("/etc/resolv.conf", "search lan\nnameserver 8.8.8.8\n");
    NetworkSettings n;
    n.nameserver = "10.0.0.2";
    n.updateResolvConf(false);   // both on DHCP
    EXPECT_EQ(root.readFile("/etc/resolv.conf"), "search lan\nnameserver 8.8.8.8\n");
    EXPECT_NE(log().find("NetworkSettings::updateResolvConf -- didn't update resolv.conf - network settings are DHCP"),
              std::string::npos);

    // One static interface is enough for the update to go ahead; eth0 is still on DHCP.
    n.wlan0.dhcp = false;
    // With the DHCP condition out of the way, the empty nameserver is now the only reason to leave
    // the file alone.
    n.nameserver = "";
    n.updateResolvConf(false);
    EXPECT_EQ(root.readFile("/etc/resolv.conf"), "search lan\nnameserver 8.8.8.8\n");
    EXPECT_NE(log().find("didn't update resolv.conf - nameserver string is empty"), std::string::npos);

    n.nameserver = "10.0.0.2";
    n.updateResolvConf(false);
    // An update doesn't look for an entry that is already there, so two calls leave the line in
    // the file twice.
    n.updateResolvConf(false);
    EXPECT_EQ(root.readFile("/etc/resolv.conf"),
              "nameserver 10.0.0.2\n\nnameserver 10.0.0.2\n\nsearch lan\nnameserver 8.8.8.8\n");
    EXPECT_NE(log().find("NetworkSettings::updateResolvConf -- updated resolv.conf with 10.0.0.2"), std::string::npos);

    // A missing resolv.conf just gets the one line; a nameserver that would add lines is refused.
    remove(root.at("/etc/resolv.conf").c_str());
    n.updateResolvConf(false);
    EXPECT_EQ(root.readFile("/etc/resolv.conf"), "nameserver 10.0.0.2\n\n");
    n.nameserver = "10.0.0.2\noptions evil";
    // The line break would turn one value into two lines, the second being an option of its own.
    // The file must stay byte for byte as it was.
    n.updateResolvConf(false);
    EXPECT_EQ(root.readFile("/etc/resolv.conf"), "nameserver 10.0.0.2\n\n");
}

TEST_F(NetSettings, KeyNeverLoggedAndLineBreaksRefused)
{
    root.writeFile("/etc/hosts", "");
    root.writeFile("/etc/dhcpcd.conf", "");
    root.writeFile("/etc/network/interfaces", "");
    LiveNet n = sample();
    n.wlan0.wpaPsk = "TopSecretKey42";
    ASSERT_TRUE(n.save());
    LiveNet back;
    back.load();
    back.dumpToLog();
    back.updateResolvConf(true);
    // Proves that the key was really loaded, so its absence from the log is not just due to an
    // empty field.
    EXPECT_EQ(back.wlan0.wpaPsk, "TopSecretKey42");

    // Each case puts one control character into one field: a line feed, a carriage return or a
    // zero byte. Written out, a line break would start a new line in a configuration file.
    struct {
        const char* what;
        void (*spoil)(NetworkSettings&);
    } cases[] = {
        {"hostname", [](NetworkSettings& s) { s.hostname = "box\nup rm -rf /"; }},
        {"psk", [](NetworkSettings& s) { s.wlan0.wpaPsk = "TopSecretKey42\"\n}\nnetwork={"; }},
        {"ssid", [](NetworkSettings& s) { s.wlan0.wpaSsid = "a\rb"; }},
        {"gateway", [](NetworkSettings& s) { s.eth0.gateway = "10.0.0.1\npre-up reboot"; }},
        {"nameserver", [](NetworkSettings& s) { s.nameserver = std::string("1.1.1.1\0x", 9); }},
    };
    // Taken after the good save above, as the state that each refused save has to leave untouched.
    std::string interfaces = root.readFile("/etc/network/interfaces");
    std::string wpa = root.readFile(kWpa);
    for (auto& c : cases) {
        LiveNet bad = sample();
        bad.wlan0.wpaPsk = "TopSecretKey42";
        c.spoil(bad);
        // One bad field refuses the whole save. The check must come before the first write, or
        // some files would already hold new values.
        EXPECT_FALSE(bad.save()) << c.what;
        EXPECT_EQ(root.readFile("/etc/network/interfaces"), interfaces) << c.what;
        EXPECT_EQ(root.readFile(kWpa), wpa) << c.what;
    }
    EXPECT_NE(log().find("NetworkSettings::save - wlan0 PSK contains control characters, nothing saved"),
              std::string::npos);
    // Also shows that the log really has the Wi-Fi settings in it, which gives the next check its
    // meaning.
    EXPECT_NE(log().find("Home Net"), std::string::npos) << "the SSID is logged";
    EXPECT_EQ(log().find("TopSecretKey42"), std::string::npos) << "the key is not";
}

//------------------------------------------------------------------------------
// The core's uses

namespace {
// Takes the place of the mount queue's handlers and notes the action of each request instead of
// carrying it out.
struct QueueRecorder {
    std::mutex mtx;
    std::vector<uint32_t> actions;
    QueueRecorder()
    {
        MountQueue::setHandlers(
            [this](MountRequest& r) {
                // The handler may be called from another thread than the test's own, so the list
                // is guarded.
                std::lock_guard<std::mutex> lock(mtx);
                actions.push_back(r.action);
                // The running count serves as the result, 1 for the first request, so it is never
                // zero. The second handler reports any request as done at once.
                return (int32_t)actions.size();
            },
            [](int32_t) { return (int)MOUNT_STATE_DONE; });
    }
    // The first handler holds a pointer to this object, so it must be taken out before the object
    // goes away.
    ~QueueRecorder() { MountQueue::setHandlers(nullptr, nullptr); }
};

// Static eth0 in the flavour's own files.
void writeStaticEth0(NetworkSettings& n)
{
    // Only fields are set here. The files come from the save() that callers make afterwards, which
    // leaves them room to change more first.
    n.hostname = "atari1";
    n.nameserver = "192.168.1.1";
    n.eth0.dhcp = false;
    n.eth0.address = "10.0.0.5";
    n.eth0.netmask = "255.255.255.0";
    n.eth0.gateway = "10.0.0.1";
    n.wlan0.wpaSsid = "Home Net";
    n.wlan0.wpaPsk = "k3y";
}
}  // namespace

TEST_F(NetSettings, CoreStartRewritesResolvConfAndBringsDisabledWifiDown)
{
    root.writeFile("/etc/hosts", "");
    // The plain class is enough: the start step makes its own settings from the files, so a
    // LiveNet here would have no effect on it.
    NetworkSettings n;
    writeStaticEth0(n);
    ASSERT_TRUE(n.save());
    root.writeFile("/etc/resolv.conf", "nameserver 8.8.8.8\n");

    struct Case {
        bool wifi;
        // Requests the start should queue: none with Wi-Fi on, one restart of wlan0 with Wi-Fi
        // off.
        std::vector<uint32_t> queued;
    } cases[] = {{true, {}}, {false, {MOUNT_ACTION_RESTART_WLAN0}}};
    CCoreThread::setStartupHook(NetworkSettings::applyAtCoreStart);
    for (const Case& c : cases) {
        Settings().setBool("WIFI_ENABLED", c.wifi);
        // Seeded again for each round, because every start puts the nameserver in front once more
        // and the second round would find two.
        root.writeFile("/etc/resolv.conf", "nameserver 8.8.8.8\n");
        // Must be in place before the core is built, or a request made during the start would be
        // missed.
        QueueRecorder queue;
        {
            // Building the core runs the start step. The inner scope ends it again, so the checks
            // below run after the core object is gone.
            CCoreThread core(nullptr, nullptr, nullptr);
        }
        EXPECT_EQ(queue.actions, c.queued) << c.wifi;
        EXPECT_EQ(root.readFile("/etc/resolv.conf"), "nameserver 192.168.1.1\n\nnameserver 8.8.8.8\n");
    }
    // The hook is global and would otherwise run in later tests that build a core.
    CCoreThread::setStartupHook(nullptr);
}

TEST_F(NetSettings, RecoveryPutsBothInterfacesOnDhcp)
{
    root.writeFile("/etc/hosts", "");
    NetworkSettings n;
    writeStaticEth0(n);
    // Both interfaces start out static, so the recovery has something to change on each.
    n.wlan0.dhcp = false;
    n.wlan0.address = "172.16.0.9";
    n.wlan0.netmask = "255.255.255.0";
    n.wlan0.gateway = "172.16.0.1";
    ASSERT_TRUE(n.save());
    // The save above put its own nameserver first. Starting again from a known text shows whether
    // the recovery touches the file.
    root.writeFile("/etc/resolv.conf", "nameserver 8.8.8.8\n");

    NetworkSettings::setAllToDhcpAndSave();

    NetworkSettings back;
    back.load();
    EXPECT_TRUE(back.eth0.dhcp);
    EXPECT_TRUE(back.wlan0.dhcp);
    EXPECT_EQ(back.wlan0.wpaSsid, "Home Net") << "the Wi-Fi network stays";
    EXPECT_EQ(back.wlan0.wpaPsk, "k3y");
    EXPECT_EQ(root.readFile("/etc/resolv.conf"), "nameserver 8.8.8.8\n") << "DHCP leaves resolv.conf alone";
    if (flavour::networkSettingsRaspbian) {
        // No interface block is left, only the global lines.
        EXPECT_EQ(root.readFile("/etc/dhcpcd.conf"), kDhcpcdFixedLines);
    }
    // Not even the live addresses may be written for a DHCP interface.
    EXPECT_EQ(root.readFile("/etc/network/interfaces").find("address"), std::string::npos);
}

// The whole program: main installs the start step, so even the hardware-info run
// (no mount thread, the wlan0 request is dropped) puts the static nameserver first.
TEST_F(NetSettings, ProgramStartPutsTheStaticNameserverFirst)
{
    root.writeFile("/etc/hosts", "");
    NetworkSettings n;
    writeStaticEth0(n);
    n.wlan0.enabled = false;
    ASSERT_TRUE(n.save());
    root.writeFile("/etc/resolv.conf", "nameserver 8.8.8.8\n");

    // The program runs as a separate process, so it learns of the test root through QV_ROOT. The
    // timeout turns a hang into a nonzero exit code, which fails the check below.
    std::string cmd = "QV_ROOT='" + root.path() + "' timeout 30 " + programShellCommand(builtProgram("quorvane-sim")) + " hwinfo > /dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(root.readFile("/etc/resolv.conf"), "nameserver 192.168.1.1\n\nnameserver 8.8.8.8\n");
    EXPECT_NE(log().find("NetworkSettings::load() - starting to load settings"), std::string::npos);
}

// A save that dies in its first write (the file size limit kills it there) leaves
// every file as it was: each is written beside itself and renamed over it. The next
// start removes the temporary file.
TEST_F(NetSettings, SaveKilledInAWriteLeavesEveryFileWhole)
{
    // Known old contents for each file that either back-end writes, so the comparison after the
    // crash covers both flavours.
    const std::vector<std::pair<std::string, std::string>> old = {
        {"/etc/hostname", "oldname"},
        {"/etc/hosts", "127.0.0.1\tlocalhost\n127.0.0.1\toldname\n"},
        {"/etc/dhcpcd.conf", "hostname\n"},
        {"/etc/network/interfaces", "auto lo\n"},
        {kWpa, wpaText("old net", "old-key-1")},
        {"/etc/resolv.conf", "nameserver 8.8.8.8\n"},
    };
    for (const auto& f : old) {
        root.writeFile(f.first, f.second);
    }
    // The size limit and the death by signal must hit only a child process, not the test program.
    pid_t child = fork();
    if (child == 0) {
        struct rlimit none = {0, 0};
        // Four bytes is less than any first file needs: on Raspbian it is the hostname "atari1"
        // with six bytes, on Yocto the much longer interfaces file.
        struct rlimit small = {4, 4};
        // Keeps the killed child from leaving a core dump behind.
        setrlimit(RLIMIT_CORE, &none);
        setrlimit(RLIMIT_FSIZE, &small);
        // The default action ends the process. If the signal were ignored, the write would just
        // return an error and save() could carry on.
        signal(SIGXFSZ, SIG_DFL);
        flags.logLevel = LOG_OFF;   // the log is past the limit already
        LiveNet n = sample();
        n.save();
        // Reached only if the save was not killed, and then the check on the signal fails. _exit
        // skips the destructors and exit handlers copied from the parent, so the child can't
        // remove the parent's test root.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // WTERMSIG has a meaning only when WIFSIGNALED is true, hence the order.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the save was killed in a write";
    for (const auto& f : old) {
        EXPECT_EQ(f.second, root.readFile(f.first)) << f.first;
    }
    // The back-ends start with different files. The temporary name is a dot, the file's own name
    // and ".qvsave", in the same directory, so that the rename stays within one file system.
    std::string first = flavour::networkSettingsRaspbian ? "/etc/.hostname.qvsave" : "/etc/network/.interfaces.qvsave";
    EXPECT_TRUE(root.exists(first));
    NetworkSettings::removeInterruptedWrites();
    EXPECT_FALSE(root.exists(first));
    // The clean-up may remove the temporary file only; the real files are compared once more to
    // show it.
    for (const auto& f : old) {
        EXPECT_EQ(f.second, root.readFile(f.first)) << f.first;
    }
}
