#include "core/SettingsReloadRegistry.h"

SettingsReloadRegistry::SettingsReloadRegistry()
{
    for (Entry& e : entries) {
        e = Entry{nullptr, 0};
    }
}

void SettingsReloadRegistry::addSettingsUser(ISettingsUser* user, int type)
{
    for (Entry& e : entries) {
        if (!e.user) {
            e = Entry{user, type};
            return;
        }
    }
    // Full: the registration is dropped (16 entries cover every user of the program).
}

void SettingsReloadRegistry::reloadSettings(int type)
{
    for (Entry& e : entries) {
        if (e.user && e.type == type) {
            e.user->reloadSettings(type);
        }
    }
}
