#pragma once
#include "core/ISettingsUser.h"

// Connects the writers of settings with their users: users register for a
// reload type, writers raise it, every user of that type reloads (in order of
// registration, on the writer's thread).
class SettingsReloadRegistry {
public:
    static constexpr int kEntries = 16;

    SettingsReloadRegistry();
    void addSettingsUser(ISettingsUser* user, int type);
    void reloadSettings(int type);

private:
    struct Entry {
        ISettingsUser* user;
        int type;
    };
    Entry entries[kEntries];
};
