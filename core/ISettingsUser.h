#pragma once

enum SettingsUserType {
    SETTINGSUSER_NONE = 0,
    SETTINGSUSER_ACSI_MEDIA = 1,
    SETTINGSUSER_TRANSLATED_DISK = 2,
    SETTINGSUSER_SHARED_DRIVE = 3,
    SETTINGSUSER_FLOPPY_CONFIG = 4,
    SETTINGSUSER_FLOPPY_IMAGES = 5,
    SETTINGSUSER_FLOPPY_SLOT = 6,
    SETTINGSUSER_SCSI_IDS = 7,
};

// An object that caches settings and reloads them when a writer raises its type.
class ISettingsUser {
public:
    virtual void reloadSettings(int type) = 0;

protected:
    ~ISettingsUser() = default;
};
