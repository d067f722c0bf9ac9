/*
 * Reads the eth0 and wlan0 setup, host name, nameserver and WiFi credentials from the system's
 * configuration files, and writes them back by generating those files anew. A build flavour flag
 * selects the Raspbian or the Yocto set of files for both directions. Loading resets both
 * interfaces, parses the main file, then adds the WiFi credentials and the live addresses of DHCP
 * interfaces, in that order. Saving first checks the text values for control characters and only
 * then touches a file. Since a save keeps nothing of the old interface files, an object should be
 * loaded before it is changed and saved.
 */
#include "config/NetworkSettings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/AtomicFile.h"
#include "core/Debug.h"
#include "core/Flavour.h"
#include "core/MountQueue.h"
#include "core/PathRoot.h"
#include "core/Settings.h"

// Both flavours replace the interfaces file whole, so the loopback stanza has to be part of the
// generated text or a save would remove it.
const char* const kInterfacesHead =
    "# The loopback network interface\n"
    "auto lo\n"
    "iface lo inet loopback\n\n"
    "# The primary network interface\n";

// Global dhcpcd options, repeated on each save because the file is replaced whole. They must stay
// ahead of the interface blocks: dhcpcd applies what follows an "interface" line to that interface
// only.
const char* const kDhcpcdHead =
    "# Inform the DHCP server of our hostname for DDNS.\n"
    "hostname\n\n"
    "# Use the hardware address of the interface for the Client ID.\n"
    "clientid\n\n"
    "# Persist interface configuration when dhcpcd exits.\n"
    "persistent\n\n"
    "# Rapid commit support.\n"
    "option rapid_commit\n\n"
    "# A list of options to request from the DHCP server.\n"
    "option domain_name_servers, domain_name, domain_search, host_name\n"
    "option classless_static_routes\n\n"
    "# Most distributions have NTP support.\n"
    "option ntp_servers\n\n"
    "# A ServerID is required by RFC2131.\n"
    "require dhcp_server_identifier\n\n"
    "# Generate Stable Private IPv6 Addresses instead of hardware based ones\n"
    "slaac private\n\n"
    "# A hook script is provided to lookup the hostname if not set by the DHCP\n"
    "# server, but it should not be run by default.\n"
    "nohook lookup-hostname\n\n";

namespace {
const char* const kDefaultHostname = "Quorvane";
const char* const kDhcpcdConf = "/etc/dhcpcd.conf";
const char* const kInterfaces = "/etc/network/interfaces";
const char* const kResolvConf = "/etc/resolv.conf";
const char* const kResolvOld = "/tmp/resolv.old";
const char* const kHostname = "/etc/hostname";
const char* const kHosts = "/etc/hosts";
const size_t kHostnameMax = 31;

const char* const kWirelessComment = "# The wireless network interface\n";


// Lines with their line ends, the last one also without.
bool readLines(const std::string& path, std::vector<std::string>& lines)
{
    // The "e" opens the file close-on-exec, so child processes do not inherit the descriptor.
    FILE* f = fopen(PathRoot::apply(path).c_str(), "rte");
    if (!f) {
        return false;
    }
    // Cleared only once the file is open; on failure the caller's vector stays as it was. An empty
    // file gives true and no lines.
    lines.clear();
    std::string line;
    // An int, not a char, so that a 0xFF byte in the file is not taken for EOF.
    int c;
    while ((c = fgetc(f)) != EOF) {
        line.push_back((char)c);
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    fclose(f);
    return true;
}

// Line ends stay in the lines, so joining them gives the file's content unchanged. On failure out
// is not touched.
bool readWhole(const std::string& path, std::string& out)
{
    std::vector<std::string> lines;
    if (!readLines(path, lines)) {
        return false;
    }
    out.clear();
    for (const std::string& l : lines) {
        out += l;
    }
    return true;
}

// Replaces the file whole, so a crash leaves the old or the new version. mode applies
// to a new file and is forced on an old one, so a file that holds a secret never stays
// readable by others.
bool writeWhole(const std::string& path, const std::string& text, mode_t mode, bool forceMode)
{
    return AtomicFile::replace(PathRoot::apply(path), text, mode, forceMode);
}

// For files without secrets: 0644 is not forced on an existing file, unlike the 0600 that
// saveWpaSupplicant asks for.
bool writeText(const std::string& path, const std::string& text)
{
    return writeWhole(path, text, 0644, false);
}

// Line ends are not blanks here, so text has to go through cutAtLineEnd before it is trimmed or
// split.
const char* const kBlanks = " \t";

std::string trimmed(const std::string& text)
{
    size_t b = text.find_first_not_of(kBlanks);
    if (b == std::string::npos) {
        return std::string();
    }
    size_t e = text.find_last_not_of(kBlanks);
    return text.substr(b, e - b + 1);
}

// The words of a line, split at blanks.
std::vector<std::string> wordsOf(const std::string& line)
{
    std::vector<std::string> words;
    size_t pos = 0;
    while ((pos = line.find_first_not_of(kBlanks, pos)) != std::string::npos) {
        size_t end = line.find_first_of(kBlanks, pos);
        words.push_back(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        // After the last word end is npos; the next search from npos finds nothing and ends the
        // loop. Runs of blanks never give empty words.
        pos = end;
    }
    return words;
}

// A key counts only where the line's structure puts one: at its start. The value is
// the rest of the line without the blanks around it.
bool valueOfKey(const std::string& text, const char* key, std::string& value)
{
    size_t length = strlen(key);
    if (text.compare(0, length, key) != 0) {
        return false;
    }
    value = trimmed(text.substr(length));
    return true;
}

// A configuration line without its line end and leading blanks; empty for a comment.
std::string contentOf(std::string line)
{
    // The line end goes first, as trimmed would stop at it and keep the blanks in front of it.
    // Only a leading '#' makes a comment; a later one stays in the text.
    NetworkSettings::cutAtLineEnd(line);
    line = trimmed(line);
    return !line.empty() && line[0] == '#' ? std::string() : line;
}

// Each interface takes five places in the record. The one at offset itself is skipped and the next
// four are the address parts, so offset 5 reads bytes 6 to 9.
std::string dotted(const IfaceAddresses& rec, int offset)
{
    char text[20];
    snprintf(text, sizeof(text), "%d.%d.%d.%d", rec.bytes[offset + 1], rec.bytes[offset + 2], rec.bytes[offset + 3],
             rec.bytes[offset + 4]);
    return text;
}

// Line breaks or other control characters in a value would add lines of their own
// to the configuration files (ifupdown runs commands from such lines). A tab is a blank.
bool hasControlChar(const std::string& value)
{
    for (char c : value) {
        // Where char is signed, bytes from 0x80 up (UTF-8 in an SSID, for example) would be
        // negative and pass for control characters without this cast.
        unsigned char u = (unsigned char)c;
        if ((u < 0x20 && u != '\t') || u == 0x7F) {
            return true;
        }
    }
    return false;
}

// A static interface is "manual" for ifupdown, because on this flavour dhcpcd gets the fixed
// address from dhcpcdBlock. loadOnRaspbian reads the addresses back from dhcpcd.conf, not from
// this block.
std::string raspbianBlock(const char* name, const NetInterfaceConfig& iface, const std::string& hostname,
                          bool wireless)
{
    std::string s = std::string("allow-hotplug ") + name + "\n";
    s += std::string("iface ") + name + " inet " + (iface.dhcp ? "dhcp" : "manual") + "\n";
    s += "hostname " + hostname + "\n";
    if (!iface.dhcp) {
        s += "address " + iface.address + "\n";
        s += "netmask " + iface.netmask + "\n";
        s += "gateway " + iface.gateway + "\n";
    }
    if (wireless) {
        s += std::string("    wpa-conf ") + flavour::wpaSupplicantFile + "\n";
    }
    return s + "\n";
}

// Here the interfaces file is the only place the addresses are kept, so the words written must be
// those loadOnYocto looks for: "dhcp" or "static" as the fourth word, then address, netmask and
// gateway lines.
std::string yoctoBlock(const char* name, const NetInterfaceConfig& iface, const std::string& hostname)
{
    std::string s = std::string("auto ") + name + "\n";
    s += std::string("iface ") + name + " inet " + (iface.dhcp ? "dhcp\n" : "static\n");
    s += "hostname " + hostname + "\n";
    if (!iface.dhcp) {
        s += "address " + iface.address + "\n";
        s += "netmask " + iface.netmask + "\n";
        s += "gateway " + iface.gateway + "\n";
    }
    return s + "\n";
}

std::string dhcpcdBlock(const char* name, const NetInterfaceConfig& iface, const std::string& nameserver)
{
    // DHCP is stored as the absence of a block: loadOnRaspbian resets both interfaces to DHCP and
    // leaves that mode only on a static line it knows.
    if (iface.dhcp) {
        return "";
    }
    std::string s = std::string("interface ") + name + "\n";
    // Without an address there is nothing the prefix could belong to.
    if (!iface.address.empty()) {
        s += "static ip_address=" + iface.address + "/" +
             std::to_string(NetworkSettings::netmaskToPrefix(iface.netmask)) + "\n";
    }
    // Written even when empty. The loader leaves DHCP mode on a "routers=" line without a value
    // too, so a static interface with no address yet is still static after a reload.
    s += "static routers=" + iface.gateway + "\n";
    s += "static domain_name_servers=" + nameserver + "\n\n";
    return s;
}
}  // namespace

// Sets defaults only and reads no file; load() has to be called to get the system's settings.
NetworkSettings::NetworkSettings() : hostname(kDefaultHostname)
{
    resetInterface(eth0);
    resetInterface(wlan0);
}

// Leaves enabled alone, as that comes from the settings store and not from the parsed files. The
// SSID and key are cleared too, so loadWpaSupplicant must run after the last reset.
void NetworkSettings::resetInterface(NetInterfaceConfig& iface)
{
    iface.dhcp = true;
    iface.address.clear();
    iface.netmask.clear();
    iface.gateway.clear();
    iface.wpaSsid.clear();
    iface.wpaPsk.clear();
}

void NetworkSettings::load()
{
    Debug::out(LOG_INFO, "NetworkSettings::load() - starting to load settings");
    if (flavour::networkSettingsRaspbian) {
        loadOnRaspbian();
    } else {
        loadOnYocto();
    }
    Settings s;
    // Read here for both flavours, also after a loader gave up on a file it could not open. WiFi
    // counts as enabled if nothing was stored.
    wlan0.enabled = s.getBool("WIFI_ENABLED", true);
}

bool NetworkSettings::save()
{
    Debug::out(LOG_INFO, "NetworkSettings::save() - starting to save settings");
    // The check comes before the first write, so a rejected value leaves every file and the stored
    // WiFi switch as they were.
    if (!valuesAreWritable()) {
        return false;
    }
    bool written = flavour::networkSettingsRaspbian ? saveOnRaspbian() : saveOnYocto();
    Settings s;
    // Stored even if a file could not be written; the return value speaks only for the files.
    s.setBool("WIFI_ENABLED", wlan0.enabled);
    return written;
}

// Checks the address fields of DHCP interfaces as well, although they are not written in that
// mode. One bad field blocks the whole save.
bool NetworkSettings::valuesAreWritable() const
{
    struct Field {
        const char* name;
        const std::string* value;
    } fields[] = {
        {"hostname", &hostname},         {"nameserver", &nameserver},     {"eth0 address", &eth0.address},
        {"eth0 netmask", &eth0.netmask}, {"eth0 gateway", &eth0.gateway}, {"wlan0 address", &wlan0.address},
        {"wlan0 netmask", &wlan0.netmask}, {"wlan0 gateway", &wlan0.gateway}, {"wlan0 SSID", &wlan0.wpaSsid},
        {"wlan0 PSK", &wlan0.wpaPsk},
    };
    for (const Field& f : fields) {
        if (hasControlChar(*f.value)) {
            // The value itself stays out of the log: it may be the key.
            Debug::out(LOG_ERROR, "NetworkSettings::save - %s contains control characters, nothing saved", f.name);
            return false;
        }
    }
    return true;
}

bool NetworkSettings::isDifferent(const NetworkSettings& other) const
{
    return nameserver != other.nameserver || hostname != other.hostname || ethIsDifferent(other) ||
           wlanIsDifferent(other);
}

bool NetworkSettings::ethIsDifferent(const NetworkSettings& other) const
{
    if (eth0.dhcp != other.eth0.dhcp) {
        return true;
    }
    // Both sides have the same mode from here on. Under DHCP the address fields hold live values
    // from fillLiveAddresses, so a new lease must not count as a changed setting.
    if (eth0.dhcp) {
        return false;
    }
    return eth0.address != other.eth0.address || eth0.netmask != other.eth0.netmask ||
           eth0.gateway != other.eth0.gateway;
}

bool NetworkSettings::wlanIsDifferent(const NetworkSettings& other) const
{
    // The switch, SSID and key matter under DHCP too, so they are compared before the DHCP
    // shortcut below.
    if (wlan0.enabled != other.wlan0.enabled || wlan0.dhcp != other.wlan0.dhcp ||
        wlan0.wpaSsid != other.wlan0.wpaSsid || wlan0.wpaPsk != other.wlan0.wpaPsk) {
        return true;
    }
    if (wlan0.dhcp) {
        return false;
    }
    return wlan0.address != other.wlan0.address || wlan0.netmask != other.wlan0.netmask ||
           wlan0.gateway != other.wlan0.gateway;
}

//------------------------------------------------------------------------------
// Helpers

void NetworkSettings::cutAtLineEnd(std::string& line)
{
    // Cuts at the first of the two characters, so a "\r\n" ending goes completely.
    size_t pos = line.find_first_of("\r\n");
    if (pos != std::string::npos) {
        line.erase(pos);
    }
}

// Finds the first occurrence of key anywhere in the line, so callers first make sure that the line
// starts with it. Exactly one separator is skipped: for ssid="My Net" the value starts at 4 + 1 =
// 5 and comes out as My Net. Without a value out keeps its content; a quoted empty value does set
// it to an empty string.
void NetworkSettings::readValue(const std::string& line, const char* key, std::string& out, bool oneWord)
{
    size_t pos = line.find(key);
    if (pos == std::string::npos) {
        return;
    }
    size_t start = pos + strlen(key) + 1;   // past the '=' or blank
    // A line that ends right after the key has no separator: "hostname" gives start 9 with size 8,
    // and substr would throw beyond the end.
    if (start > line.size()) {
        return;
    }
    std::string value = line.substr(start);
    // With oneWord the value ends at the next blank, even inside quotes. SSID and key are read
    // without it because blanks can belong to them.
    if (oneWord) {
        const char* blanks = " \t\r\n\v\f";
        size_t b = value.find_first_not_of(blanks);
        if (b == std::string::npos) {
            return;
        }
        size_t e = value.find_first_of(blanks, b);
        value = value.substr(b, e == std::string::npos ? std::string::npos : e - b);
    }
    if (value.empty()) {
        return;
    }
    // A quoted value loses its quotes; in an unquoted one a quote is part of the value.
    if (value[0] == '"') {
        value.erase(0, 1);
        // The last quote is the closing one, so quotes inside the value survive: "a"b" becomes
        // a"b. This matches saveWpaSupplicant, which adds outer quotes and escapes nothing.
        size_t quote = value.rfind('"');
        if (quote != std::string::npos) {
            value.erase(quote, 1);
        }
    }
    out = value;
}

// Any contiguous mask gives its real prefix length; anything else is taken as /24.
int NetworkSettings::netmaskToPrefix(const std::string& netmask)
{
    unsigned parts[4];
    char tail;
    // The extra %c catches text after the fourth number: the count is then 5 and the mask is
    // refused.
    if (sscanf(netmask.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) {
        return 24;
    }
    uint32_t mask = 0;
    for (unsigned p : parts) {
        if (p > 255) {
            return 24;
        }
        mask = (mask << 8) | p;
    }
    for (int prefix = 1; prefix <= 32; prefix++) {
        // Shifting a 32-bit value by 32 is undefined in C++, hence the separate case for prefix
        // 32.
        uint32_t expected = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
        if (mask == expected) {
            return prefix;
        }
    }
    return 24;
}

// Inverse of netmaskToPrefix for 1 to 32: 22 gives 255.255.252.0. Other numbers fall back to /24,
// including the 0 that atoi returns for text without digits.
std::string NetworkSettings::prefixToNetmask(int prefix)
{
    if (prefix < 1 || prefix > 32) {
        return "255.255.255.0";
    }
    uint32_t mask = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
    char text[20];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", (unsigned)(mask >> 24), (unsigned)((mask >> 16) & 0xFF),
             (unsigned)((mask >> 8) & 0xFF), (unsigned)(mask & 0xFF));
    return text;
}

int NetworkSettings::readLiveAddresses(IfaceAddresses& addresses, IfaceAddresses* netmasks)
{
    return Utils::getIpAdds(addresses, netmasks);
}

//------------------------------------------------------------------------------
// Loading

void NetworkSettings::loadOnRaspbian()
{
    // An interface without a block in the file is a DHCP one, so both start from that state,
    // whatever the object held before.
    resetInterface(eth0);
    resetInterface(wlan0);

    Debug::out(LOG_DEBUG, "NetworkSettings::loadOnRaspbian() - reading from file %s", kDhcpcdConf);
    std::vector<std::string> lines;
    if (!readLines(kDhcpcdConf, lines)) {
        Debug::out(LOG_ERROR, "NetworkSettings::loadOnRaspbian - failed to open network settings file.\n");
        return;
    }

    // The nameserver is one field: the last domain_name_servers line of a block that
    // still counts (a later block of the same interface starts it over).
    struct BlockNameserver {
        // Line numbers start at 1, so -1 marks a block without a nameserver and loses against any
        // real line.
        int line = -1;
        std::string value;
    } blockNameserver[2];
    NetInterfaceConfig* iface = nullptr;
    int lineNo = 0;
    for (const std::string& raw : lines) {
        lineNo++;
        std::string line = contentOf(raw);
        // Drops blank lines and comments, which contentOf returns empty. What passes has at least
        // one word, so words[0] below is valid.
        if (line.size() <= 1) {
            continue;
        }
        std::vector<std::string> words = wordsOf(line);
        if (words[0] == "interface") {
            // A block of another interface ends the current one without touching it.
            std::string name = words.size() > 1 ? words[1] : "";
            iface = name == "eth0" ? &eth0 : (name == "wlan0" ? &wlan0 : nullptr);
            if (iface) {
                // A repeated block replaces the earlier one completely instead of merging with it.
                resetInterface(*iface);
                blockNameserver[iface == &eth0 ? 0 : 1] = BlockNameserver();
            }
            continue;
        }
        // Static lines ahead of the first interface line, or in the block of another interface,
        // belong to neither eth0 nor wlan0.
        if (!iface || words[0] != "static") {
            continue;
        }
        // Works on the rest of the line rather than on the split words, because a nameserver value
        // may list several addresses separated by blanks.
        std::string option = trimmed(line.substr(strlen("static")));
        std::string value;
        if (valueOfKey(option, "ip_address=", value)) {
            iface->dhcp = false;
            size_t slash = value.find('/');
            std::string address = trimmed(value.substr(0, slash));
            if (!address.empty()) {
                iface->address = address;
                iface->netmask = slash == std::string::npos ? "255.255.255.0"
                                                            : prefixToNetmask(atoi(value.c_str() + slash + 1));
            }
        } else if (valueOfKey(option, "routers=", value)) {
            iface->dhcp = false;
            iface->gateway = value;
        } else if (valueOfKey(option, "domain_name_servers=", value)) {
            iface->dhcp = false;
            blockNameserver[iface == &eth0 ? 0 : 1] = BlockNameserver{lineNo, value};
        }
    }
    const BlockNameserver& last = blockNameserver[0].line > blockNameserver[1].line ? blockNameserver[0]
                                                                                     : blockNameserver[1];
    // With no nameserver line in either block the field keeps the value it had before the load.
    if (last.line >= 0) {
        nameserver = last.value;
    }

    loadWpaSupplicant();
    // Needs the final dhcp flags, so it can only follow the parsing.
    fillLiveAddresses();
    readHostname();
    dumpToLog();
}

void NetworkSettings::loadOnYocto()
{
    resetInterface(eth0);
    resetInterface(wlan0);

    Debug::out(LOG_DEBUG, "NetworkSettings::loadOnYocto() - reading from file %s", kInterfaces);
    std::vector<std::string> lines;
    if (!readLines(kInterfaces, lines)) {
        Debug::out(LOG_ERROR, "NetworkSettings::loadOnYocto - failed to open network settings file.\n");
        return;
    }

    // The hostname line is optional, so the default is set first. Such a line counts in any
    // stanza, and the last one with a name wins.
    hostname = kDefaultHostname;
    NetInterfaceConfig* iface = nullptr;
    for (const std::string& raw : lines) {
        std::string line = contentOf(raw);
        if (line.size() < 2) {
            continue;
        }
        std::vector<std::string> words = wordsOf(line);
        if (words[0] == "iface") {
            std::string name = words.size() > 1 ? words[1] : "";
            // Another interface, such as lo, sets this to null, so its address lines are skipped
            // until the next iface line.
            iface = name == "eth0" ? &eth0 : (name == "wlan0" ? &wlan0 : nullptr);
            if (!iface) {
                continue;
            }
            resetInterface(*iface);
            // "iface eth0 inet static" has the mode as its fourth word. A method other than dhcp
            // or static leaves the DHCP mode set by the reset.
            if (words.size() > 3 && words[2] == "inet") {
                if (words[3] == "dhcp") {
                    iface->dhcp = true;
                } else if (words[3] == "static") {
                    iface->dhcp = false;
                }
            }
            continue;
        }
        if (words[0] == "hostname") {
            // An empty name ("") names nothing, as an empty /etc/hostname does.
            std::string name;
            readValue(line, "hostname", name, true);
            if (!name.empty()) {
                hostname = name;
            }
            continue;
        }
        if (!iface) {
            continue;
        }
        const struct {
            const char* key;
            // References into the current interface, so readValue below stores straight into it.
            std::string& field;
        } fields[] = {{"address", iface->address}, {"netmask", iface->netmask}, {"gateway", iface->gateway}};
        for (const auto& f : fields) {
            if (words[0] == f.key) {
                readValue(line, f.key, f.field, true);
            }
        }
    }

    loadWpaSupplicant();
    // The interfaces file written on this flavour carries no nameserver, so it comes from the
    // settings store.
    loadNameserver();
    fillLiveAddresses();
    dumpToLog();
}

// A file that cannot be opened leaves SSID and key empty from the reset. If several network blocks
// are present, the last ssid and psk lines win.
void NetworkSettings::loadWpaSupplicant()
{
    std::vector<std::string> lines;
    if (!readLines(flavour::wpaSupplicantFile, lines)) {
        Debug::out(LOG_ERROR, "NetworkSettings::loadWpaSupplicant - failed to open wpa supplicant file, this might be OK\n");
        return;
    }
    // Only the ssid and psk keys themselves: not bssid, scan_ssid, nor a value holding those letters.
    for (const std::string& raw : lines) {
        std::string line = contentOf(raw);
        if (line.compare(0, 5, "ssid=") == 0) {
            readValue(line, "ssid", wlan0.wpaSsid, false);
        } else if (line.compare(0, 4, "psk=") == 0) {
            readValue(line, "psk", wlan0.wpaPsk, false);
        }
    }
}

// Puts the addresses in use into the fields of DHCP interfaces. They do not reach the
// configuration files, since the block builders write addresses for static interfaces only.
void NetworkSettings::fillLiveAddresses()
{
    if (!eth0.dhcp && !wlan0.dhcp) {
        return;
    }
    IfaceAddresses addresses;
    IfaceAddresses netmasks;
    readLiveAddresses(addresses, &netmasks);
    struct Live {
        NetInterfaceConfig* iface;
        // Start of each interface's five places in the record, as dotted expects them.
        int offset;
    } live[] = {{&eth0, 0}, {&wlan0, 5}};
    for (const Live& l : live) {
        if (!l.iface->dhcp) {
            continue;
        }
        l.iface->address = dotted(addresses, l.offset);
        l.iface->netmask = dotted(netmasks, l.offset);
        // The record has addresses and netmasks only, so the gateway is left empty.
        l.iface->gateway.clear();
    }
}

void NetworkSettings::readHostname()
{
    hostname = kDefaultHostname;
    std::vector<std::string> lines;
    if (!readLines(kHostname, lines) || lines.empty()) {
        return;
    }
    // The cut comes before the line end is removed, so a 31-character name followed by a newline
    // is kept whole.
    std::string line = lines[0].substr(0, kHostnameMax);
    cutAtLineEnd(line);
    // An empty first line names nothing; saved back it would read as no file at all.
    if (!line.empty()) {
        hostname = line;
    }
}

void NetworkSettings::loadNameserver()
{
    Settings s;
    nameserver = s.getString("NAMESERVER", "");
}

//------------------------------------------------------------------------------
// Saving

bool NetworkSettings::saveOnRaspbian()
{
    Debug::out(LOG_DEBUG, "NetworkSettings::saveOnRaspbian()");
    bool ok = writeHostnameAndHosts();
    // The call stands left of "&& ok" on purpose: the other way round, one failure would keep the
    // remaining files from being written.
    ok = saveDhcpcdRaspbian() && ok;
    ok = raspbianSaveToNetworkInterfaces() && ok;
    ok = saveWpaSupplicant() && ok;
    saveNameserver();
    return ok;
}

// The host name goes into the interface stanzas here, not into /etc/hostname. If this file cannot
// be written, the WiFi credentials and the nameserver are not saved either.
bool NetworkSettings::saveOnYocto()
{
    Debug::out(LOG_DEBUG, "NetworkSettings::saveOnYocto() - writing file %s", kInterfaces);
    std::string text = kInterfacesHead;
    text += yoctoBlock("eth0", eth0, hostname);
    text += kWirelessComment;
    text += yoctoBlock("wlan0", wlan0, hostname);
    // ifupdown ignores blank lines, so this still belongs to the wlan0 stanza although that block
    // ends with one. It has to follow directly: after another iface line it would apply to that
    // interface.
    text += std::string("wpa-conf ") + flavour::wpaSupplicantFile + " \n\n";
    if (!writeText(kInterfaces, text)) {
        Debug::out(LOG_ERROR, "NetworkSettings::saveOnYocto - failed to open network settings file.\n");
        return false;
    }
    bool ok = saveWpaSupplicant();
    saveNameserver();
    return ok;
}

bool NetworkSettings::writeHostnameAndHosts()
{
    if (!writeText(kHostname, hostname)) {
        return false;
    }
    // Whole lines, so a long line is never split or joined with the next.
    std::vector<std::string> oldLines;
    if (!readLines(kHosts, oldLines)) {
        return true;   // no hosts file to update
    }
    // The new lines go in front, so an old last line without a line end stays last and nothing is
    // joined to it.
    std::string text = "127.0.0.1\tlocalhost\n127.0.0.1\t" + hostname + "\n";
    for (const std::string& line : oldLines) {
        if (line.size() > 1 && line.compare(0, 9, "127.0.0.1") != 0) {
            text += line;
        }
    }
    if (!writeText(kHosts, text)) {
        Debug::out(LOG_ERROR, "NetworkSettings::writeHostnameAndHosts - failed to replace %s", kHosts);
        return false;
    }
    return true;
}

bool NetworkSettings::saveDhcpcdRaspbian()
{
    Debug::out(LOG_DEBUG, "NetworkSettings::saveDhcpcdRaspbian() - writing to file %s", kDhcpcdConf);
    std::string text = kDhcpcdHead;
    text += dhcpcdBlock("eth0", eth0, nameserver);
    text += dhcpcdBlock("wlan0", wlan0, nameserver);
    if (!writeText(kDhcpcdConf, text)) {
        Debug::out(LOG_ERROR, "NetworkSettings::saveDhcpcdRaspbian - failed to open network settings file.\n");
        return false;
    }
    return true;
}

bool NetworkSettings::raspbianSaveToNetworkInterfaces()
{
    Debug::out(LOG_DEBUG, "NetworkSettings::raspbianSaveToNetworkInterfaces() - writing to file %s", kInterfaces);
    std::string text = kInterfacesHead;
    text += raspbianBlock("eth0", eth0, hostname, false);
    text += kWirelessComment;
    text += raspbianBlock("wlan0", wlan0, hostname, true);
    if (!writeText(kInterfaces, text)) {
        Debug::out(LOG_ERROR, "NetworkSettings::raspbianSaveToNetworkInterfaces - failed to open network settings file.\n");
        return false;
    }
    return true;
}

// Replaces the whole file with one network block. Both values are always quoted, which lets
// readValue return them with their blanks, and an empty one reads back as empty.
bool NetworkSettings::saveWpaSupplicant()
{
    std::string text = flavour::wpaSupplicantHeader;
    text += "network={\n";
    text += "    ssid=\"" + wlan0.wpaSsid + "\"\n";
    text += "    psk=\"" + wlan0.wpaPsk + "\"\n";
    text += "}\n\n";
    // The key is in clear here (wpa_supplicant needs it), so only root may read the file.
    if (!writeWhole(flavour::wpaSupplicantFile, text, 0600, true)) {
        Debug::out(LOG_ERROR, "NetworkSettings::saveWpaSupplicant - failed to open wpa supplication file.\n");
        return false;
    }
    return true;
}

void NetworkSettings::saveNameserver()
{
    Settings s;
    s.setString("NAMESERVER", nameserver.c_str());
    // No reload: the object already holds the values being saved. A failure in here is logged but
    // does not change the result of save().
    updateResolvConf(false);
}

// Works on the object's current fields; pass true if they have not been loaded yet. It takes at
// least one static interface and a nameserver to write anything.
void NetworkSettings::updateResolvConf(bool reload)
{
    if (reload) {
        load();
    }
    if (eth0.dhcp && wlan0.dhcp) {
        Debug::out(LOG_ERROR, "NetworkSettings::updateResolvConf -- didn't update resolv.conf - network settings are DHCP");
        return;
    }
    if (nameserver.empty()) {
        Debug::out(LOG_ERROR, "NetworkSettings::updateResolvConf -- didn't update resolv.conf - nameserver string is empty");
        return;
    }
    // The nameserver may come from the settings store; it must stay one line.
    if (hasControlChar(nameserver)) {
        Debug::out(LOG_ERROR, "NetworkSettings::updateResolvConf -- didn't update resolv.conf - nameserver contains control characters");
        return;
    }
    Debug::out(LOG_ERROR, "NetworkSettings::updateResolvConf -- updated resolv.conf with %s", nameserver.c_str());

    // Copied rather than moved: /tmp may be another file system, and the old
    // content must survive until the new file holds it.
    std::string old;
    // If the file cannot be read, old stays empty and the new file holds just the nameserver line.
    readWhole(kResolvConf, old);
    if (!writeText(kResolvOld, old)) {
        Debug::out(LOG_ERROR, "NetworkSettings::updateResolvConf - failed to write %s", kResolvOld);
    }
    // The resolver asks servers in file order, so the configured one goes ahead of the old
    // content.
    if (!writeText(kResolvConf, "nameserver " + nameserver + "\n\n" + old)) {
        Debug::out(LOG_ERROR, "NetworkSettings::updateResolvConf - failed to write %s", kResolvConf);
    }
}

// Logs the SSID but leaves out the key, which must not end up in a log.
void NetworkSettings::dumpToLog() const
{
    Debug::out(LOG_DEBUG, "Network settings");
    struct Entry {
        const char* name;
        const NetInterfaceConfig* iface;
    } entries[] = {{"eth0", &eth0}, {"wlan0", &wlan0}};
    for (const Entry& e : entries) {
        Debug::out(LOG_DEBUG, "%s:", e.name);
        Debug::out(LOG_DEBUG, "  DHCP     : %s", e.iface->dhcp ? "enabled" : "disabled");
        Debug::out(LOG_DEBUG, "  hostname : %s", hostname.c_str());
        Debug::out(LOG_DEBUG, "  address  : %s", e.iface->address.c_str());
        Debug::out(LOG_DEBUG, "  netmask  : %s", e.iface->netmask.c_str());
        Debug::out(LOG_DEBUG, "  gateway  : %s", e.iface->gateway.c_str());
        if (e.iface == &wlan0) {
            Debug::out(LOG_DEBUG, "  SSID     : %s", wlan0.wpaSsid.c_str());
        }
    }
    Debug::out(LOG_DEBUG, "nameserver : %s", nameserver.c_str());
}

//------------------------------------------------------------------------------
// The core's uses

void NetworkSettings::removeInterruptedWrites()
{
    // Has to name every file this code writes through writeWhole or writeText; a newly added one
    // belongs in this list too.
    for (const char* path : {kInterfaces, kDhcpcdConf, kHostname, kHosts, flavour::wpaSupplicantFile, kResolvConf,
                             kResolvOld}) {
        if (AtomicFile::removeLeftover(PathRoot::apply(path))) {
            Debug::out(LOG_INFO, "NetworkSettings: removed the temporary file of %s, left by an interrupted write", path);
        }
    }
}

void NetworkSettings::applyAtCoreStart()
{
    NetworkSettings ns;
    ns.load();
    // Passes false because load() has just run on this object.
    ns.updateResolvConf(false);
    if (!ns.wlan0.enabled) {
        MountRequest request;
        request.action = MOUNT_ACTION_RESTART_WLAN0;
        // Only queues the request; the restart is not carried out in this call.
        MountQueue::add(request);
    }
}

void NetworkSettings::setAllToDhcpAndSave()
{
    NetworkSettings ns;
    // Loaded first because save() generates whole files: without it the host name, SSID, key and
    // WiFi switch would be replaced by the values of a fresh object.
    ns.load();
    ns.eth0.dhcp = true;
    ns.wlan0.dhcp = true;
    // With both interfaces on DHCP the generated files contain no addresses, and updateResolvConf
    // returns without touching resolv.conf.
    ns.save();
}
