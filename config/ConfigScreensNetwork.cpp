// The network settings screen of the configuration tool: eth0 and wlan0 as the
// Linux network files hold them.
#include <string>

#include "config/ConfigDefs.h"
#include "config/ConfigScreenLayout.h"
#include "config/ConfigStream.h"
#include "config/ConfigWidget.h"
#include "config/NetworkSettings.h"
#include "core/MountQueue.h"
#include "core/Utils.h"

namespace {
// Limits only which characters can be typed. "1.2.3" passes this filter, so saveNetwork() still
// has to run the fields through checkIp().
const int kIpText = TEXT_OPTION_ALLOW_NUMBERS | TEXT_OPTION_ALLOW_DOT;
const int kNameText = TEXT_OPTION_ALLOW_LETTERS | TEXT_OPTION_ALLOW_NUMBERS;

// These ids tie the rows of kNetworkRows to the get and set calls below. Each must stay unique on
// this screen, and 5 and 6 are already taken by the Save and Cancel buttons.
const int kIdHostname = 9;
const int kIdEthAddress = 10;
const int kIdEthNetmask = 11;
const int kIdEthGateway = 12;
const int kIdDns = 13;
const int kIdEthDhcp = 14;
const int kIdWlanAddress = 15;
const int kIdWlanNetmask = 16;
const int kIdWlanGateway = 17;
const int kIdWlanDhcp = 18;
const int kIdWlanSsid = 19;
const int kIdWlanPsk = 20;
const int kIdWlanEnabled = 21;

// Placeholder text for a row. buildNetworkScreen() puts the loaded value over it right after the
// rows are added.
const char kEmptyField[] = "      ";

const ScreenRow kNetworkRows[] = {
    {3, 3, WIDGET_LABEL, "Hostname", 10, -1, 0, 0, -1, -1, 0, false},
    {3, 19, WIDGET_EDITLINE, kEmptyField, 15, kIdHostname, kNameText, 0, -1, -1, 0, false},
    {4, 3, WIDGET_LABEL, "DNS", 40, -1, 0, 0, -1, -1, 0, false},
    {4, 19, WIDGET_EDITLINE, kEmptyField, 15, kIdDns, kIpText, 0, -1, -1, 0, false},
    {6, 3, WIDGET_LABEL, "Ethernet", 10, -1, 0, 0, -1, -1, 0, false},
    {7, 6, WIDGET_LABEL, "Use DHCP", 10, -1, 0, 0, -1, -1, 0, false},
    {7, 19, WIDGET_CHECKBOX, " ", 1, kIdEthDhcp, 0, 0, -1, -1, 0, false},
    {8, 6, WIDGET_LABEL, "IP address", 40, -1, 0, 0, -1, -1, 0, false},
    {8, 19, WIDGET_EDITLINE, kEmptyField, 15, kIdEthAddress, kIpText, 0, -1, -1, 0, false},
    {9, 6, WIDGET_LABEL, "Mask", 40, -1, 0, 0, -1, -1, 0, false},
    {9, 19, WIDGET_EDITLINE, kEmptyField, 15, kIdEthNetmask, kIpText, 0, -1, -1, 0, false},
    {10, 6, WIDGET_LABEL, "Gateway", 40, -1, 0, 0, -1, -1, 0, false},
    {10, 19, WIDGET_EDITLINE, kEmptyField, 15, kIdEthGateway, kIpText, 0, -1, -1, 0, false},
    {12, 3, WIDGET_LABEL, "Wifi", 10, -1, 0, 0, -1, -1, 0, false},
    {13, 6, WIDGET_LABEL, "Enable", 10, -1, 0, 0, -1, -1, 0, false},
    {13, 19, WIDGET_CHECKBOX, " ", 1, kIdWlanEnabled, 0, 0, -1, -1, 0, false},
    {14, 6, WIDGET_LABEL, "WPA SSID", 20, -1, 0, 0, -1, -1, 0, false},
    {14, 19, WIDGET_EDITLINE, "     ", 31, kIdWlanSsid, TEXT_OPTION_ALLOW_ALL, 15, -1, -1, 0, false},
    {15, 6, WIDGET_LABEL, "WPA PSK", 20, -1, 0, 0, -1, -1, 0, false},
    {15, 19, WIDGET_EDITLINE_PASS, kEmptyField, 63, kIdWlanPsk, TEXT_OPTION_ALLOW_ALL, 15, -1, -1, 0, false},
    {17, 6, WIDGET_LABEL, "Use DHCP", 10, -1, 0, 0, -1, -1, 0, false},
    {17, 19, WIDGET_CHECKBOX, " ", 1, kIdWlanDhcp, 0, 0, -1, -1, 0, false},
    {18, 6, WIDGET_LABEL, "IP address", 40, -1, 0, 0, -1, -1, 0, false},
    {18, 19, WIDGET_EDITLINE, kEmptyField, 15, kIdWlanAddress, kIpText, 0, -1, -1, 0, false},
    {19, 6, WIDGET_LABEL, "Mask", 40, -1, 0, 0, -1, -1, 0, false},
    {19, 19, WIDGET_EDITLINE, kEmptyField, 15, kIdWlanNetmask, kIpText, 0, -1, -1, 0, false},
    {20, 6, WIDGET_LABEL, "Gateway", 40, -1, 0, 0, -1, -1, 0, false},
    {20, 19, WIDGET_EDITLINE, kEmptyField, 15, kIdWlanGateway, kIpText, 0, -1, -1, 0, false},
    {22, 9, WIDGET_BUTTON, "  Save  ", 8, 5, 0, 0, -1, -1, CS_SAVE_NETWORK, false},
    {22, 20, WIDGET_BUTTON, " Cancel ", 8, 6, 0, 0, -1, -1, CS_GO_HOME, false},
};

// Stands in when the hostname field is left empty, so an empty name is not passed on to the
// settings.
const char kDefaultHostname[] = "Quorvane";

// Static address, netmask and gateway of one interface, as three field ids.
struct AddressFields {
    int address;
    int netmask;
    int gateway;
};
// Having the same three ids for both interfaces lets saveNetwork() read them in one loop. The
// order must follow AddressFields: address, netmask, gateway.
const AddressFields kEthFields = {kIdEthAddress, kIdEthNetmask, kIdEthGateway};
const AddressFields kWlanFields = {kIdWlanAddress, kIdWlanNetmask, kIdWlanGateway};

// Only puts a request in the queue. The restart is not carried out here, so the caller must have
// the network files written before it calls this.
void queueRestart(uint32_t action)
{
    MountRequest request;
    request.action = action;
    MountQueue::add(request);
}
}  // namespace

// The rows have to be added before any value is set, since the setters find their widget by id.
// Values come fresh from NetworkSettings on each build, so edits left unsaved on an earlier visit
// are not shown.
void ConfigStream::buildNetworkScreen()
{
    beginScreen("Network settings", false);
    addScreenRows(*this, kNetworkRows);

    NetworkSettings ns;
    ns.load();
    setTextById(kIdHostname, ns.hostname);
    setTextById(kIdDns, ns.nameserver);
    setBoolById(kIdEthDhcp, ns.eth0.dhcp);
    setTextById(kIdEthAddress, ns.eth0.address);
    setTextById(kIdEthNetmask, ns.eth0.netmask);
    setTextById(kIdEthGateway, ns.eth0.gateway);
    setBoolById(kIdWlanEnabled, ns.wlan0.enabled);
    setTextById(kIdWlanSsid, ns.wlan0.wpaSsid);
    setTextById(kIdWlanPsk, ns.wlan0.wpaPsk);
    setBoolById(kIdWlanDhcp, ns.wlan0.dhcp);
    setTextById(kIdWlanAddress, ns.wlan0.address);
    setTextById(kIdWlanNetmask, ns.wlan0.netmask);
    setTextById(kIdWlanGateway, ns.wlan0.gateway);
    focusFirstFocusable();
}

// Works in stages: read the fields, check them, compare with the stored settings, write, then
// queue restarts. Each failed check shows a message and returns before the main menu is built, and
// nothing is written until all the checks have passed.
void ConfigStream::saveNetwork()
{
    NetInterfaceConfig eth, wlan;
    getBoolById(kIdEthDhcp, eth.dhcp);
    getBoolById(kIdWlanEnabled, wlan.enabled);
    getBoolById(kIdWlanDhcp, wlan.dhcp);
    // Pairs each interface with its field ids. The pointers refer to the locals eth and wlan, so
    // the loop fills those directly.
    struct {
        NetInterfaceConfig* iface;
        const AddressFields* fields;
    } statics[] = {{&eth, &kEthFields}, {&wlan, &kWlanFields}};
    for (auto& s : statics) {
        getTextById(s.fields->address, s.iface->address);
        getTextById(s.fields->netmask, s.iface->netmask);
        getTextById(s.fields->gateway, s.iface->gateway);
    }
    std::string dns, hostname;
    getTextById(kIdDns, dns);
    getTextById(kIdHostname, hostname);
    if (hostname.empty()) {
        hostname = kDefaultHostname;
    }

    // One static interface is enough to require a DNS address: with eth0 on DHCP and wlan0 static,
    // an empty field is refused. The Wifi "Enable" box plays no part in this. With DHCP on both,
    // the && stops before checkIp() and the text goes on as typed.
    if ((!eth.dhcp || !wlan.dhcp) && !checkIp(dns, dns, false)) {
        showMessageScreen("Warning",
                          "If ethermet or wifi doesn't use DHCP,\n\ryou must specify a valid DNS!\n\r"
                          "Please fix this and try again.");
        return;
    }
    auto addressesValid = [](NetInterfaceConfig& iface) {
        // In the two lines after this one the call stands to the left of "&& ok", so netmask and
        // gateway go through checkIp() even when the address has already failed.
        bool ok = checkIp(iface.address, iface.address, false);
        ok = checkIp(iface.netmask, iface.netmask, false) && ok;
        ok = checkIp(iface.gateway, iface.gateway, false) && ok;
        return ok;
    };
    // With DHCP on, the static fields are neither checked nor stored, so leftover or empty text in
    // them does not block saving.
    if (!eth.dhcp && !addressesValid(eth)) {
        showMessageScreen("Warning",
                          "Some ethernet network address\n\rhas invalid format or is empty.\n\r"
                          "Please fix this and try again.");
        return;
    }
    if (!wlan.dhcp && !addressesValid(wlan)) {
        showMessageScreen("Warning",
                          "Some wifi network address\n\rhas invalid format or is empty.\n\r"
                          "Please fix this and try again.");
        return;
    }

    // Both start from the same stored settings. current stays as the baseline while changed takes
    // the edits, so whatever is not overwritten below is equal in both and does not count as a
    // difference.
    NetworkSettings current, changed;
    current.load();
    changed.load();
    changed.nameserver = dns;
    changed.hostname = hostname;
    changed.eth0.dhcp = eth.dhcp;
    // Under DHCP the loaded static values stay in changed, so switching DHCP on does not replace
    // them with the text in the fields.
    if (!eth.dhcp) {
        changed.eth0.address = eth.address;
        changed.eth0.netmask = eth.netmask;
        changed.eth0.gateway = eth.gateway;
    }
    changed.wlan0.enabled = wlan.enabled;
    // SSID and passphrase go straight into changed with no format check of their own;
    // valuesAreWritable() below is the test they still have to pass.
    getTextById(kIdWlanSsid, changed.wlan0.wpaSsid);
    getTextById(kIdWlanPsk, changed.wlan0.wpaPsk);
    changed.wlan0.dhcp = wlan.dhcp;
    if (!wlan.dhcp) {
        changed.wlan0.address = wlan.address;
        changed.wlan0.netmask = wlan.netmask;
        changed.wlan0.gateway = wlan.gateway;
    }

    // If nothing was edited, the write and the restarts are both skipped and the user simply
    // returns to the main menu.
    if (changed.isDifferent(current)) {
        // Asked separately for each interface, so that a change to wlan0 alone does not interrupt
        // a connection running over eth0.
        bool ethDiffers = changed.ethIsDifferent(current);
        bool wlanDiffers = changed.wlanIsDifferent(current);
        if (!changed.valuesAreWritable()) {
            // Nothing was written: restarting the interfaces would change nothing.
            showMessageScreen("Warning",
                              "Some value holds a character that\n\rthe network files cannot keep.\n\r"
                              "Please fix this and try again.");
            return;
        }
        if (!changed.save()) {
            // Restarting on files only partly written could cut the device off the network.
            showMessageScreen("Warning", "Saving the network settings failed.\n\rThe interfaces were not restarted.");
            return;
        }
        // The sync comes before the restarts are queued, because the interfaces are to come up
        // again on the new files.
        Utils::forceSync();
        if (ethDiffers) {
            queueRestart(MOUNT_ACTION_RESTART_ETH0);
        }
        if (wlanDiffers) {
            queueRestart(MOUNT_ACTION_RESTART_WLAN0);
        }
    }
    buildMainMenu();
}
