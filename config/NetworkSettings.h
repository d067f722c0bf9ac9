#pragma once
#include <string>

#include "core/Utils.h"

struct NetInterfaceConfig {
    bool enabled = true;   // wlan0 only: the WIFI_ENABLED setting
    bool dhcp = true;
    std::string address;
    std::string netmask;
    std::string gateway;
    std::string wpaSsid;   // wlan0 only
    std::string wpaPsk;    // wlan0 only; never logged
};

// The fixed opening lines of /etc/network/interfaces and /etc/dhcpcd.conf.
extern const char* const kInterfacesHead;
extern const char* const kDhcpcdHead;

// The Linux network configuration of eth0 and wlan0, the nameserver and the
// hostname, read from and written to the system's files. Both back-ends are in
// every build; the flavour picks which pair load() and save() use.
class NetworkSettings {
public:
    NetworkSettings();
    virtual ~NetworkSettings() = default;
    NetworkSettings(const NetworkSettings&) = default;
    NetworkSettings& operator=(const NetworkSettings&) = default;

    void load();
    // false (and nothing written) when a value would break the line structure of the
    // files (valuesAreWritable), and false when a file could not be written.
    bool save();
    bool valuesAreWritable() const;

    bool isDifferent(const NetworkSettings& other) const;
    bool ethIsDifferent(const NetworkSettings& other) const;
    bool wlanIsDifferent(const NetworkSettings& other) const;

    void updateResolvConf(bool reload);
    void dumpToLog() const;

    // The back-ends; load() and save() call the flavour's pair.
    void loadOnRaspbian();
    void loadOnYocto();
    // false when a file could not be written (the log says which).
    bool saveOnRaspbian();
    bool saveOnYocto();

    static void resetInterface(NetInterfaceConfig& iface);
    static int netmaskToPrefix(const std::string& netmask);
    static std::string prefixToNetmask(int prefix);
    static void cutAtLineEnd(std::string& line);
    static void readValue(const std::string& line, const char* key, std::string& out, bool oneWord);

    // The core's uses: the start step (resolv.conf for a static nameserver, a
    // disabled Wi-Fi brought down) and the recovery wipe (both interfaces on DHCP).
    static void applyAtCoreStart();
    // At start: the temporary files of saves a crash cut short (the files themselves are whole).
    static void removeInterruptedWrites();
    static void setAllToDhcpAndSave();

    NetInterfaceConfig eth0;
    NetInterfaceConfig wlan0;
    std::string nameserver;
    std::string hostname;

protected:
    // Live IPv4 addresses and netmasks of eth0 and wlan0; tests replace the interface list.
    virtual int readLiveAddresses(IfaceAddresses& addresses, IfaceAddresses* netmasks);

private:
    void loadWpaSupplicant();
    void fillLiveAddresses();
    void readHostname();
    void loadNameserver();
    void saveNameserver();
    bool writeHostnameAndHosts();
    bool saveDhcpcdRaspbian();
    bool raspbianSaveToNetworkInterfaces();
    bool saveWpaSupplicant();
};
