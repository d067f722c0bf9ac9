/*
 * Turns typed values into short texts and back. The getters parse what readValue returns and fall
 * back on the caller's default, while the setters format a text, pass it to writeValue and only
 * log a failure. Both paths check the key first, because it becomes part of a file path. A
 * Settings object has no data of its own, so callers can create one wherever they need it. The
 * object that creates a missing settings folder also fills it with the defaults.
 */
#include "core/Settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/CommandLineFlags.h"
#include "core/AtomicFile.h"
#include "core/Debug.h"
#include "core/PathRoot.h"

namespace {
const char* kSettingsDir = "/qv/settings";
const size_t kMaxStringLength = 255;

// The umask can only be read by setting it, so it is swapped and put back at once. The static does
// this a single time and keeps the result, so later umask changes are not seen. A umask of 022
// gives 0644.
mode_t defaultFileMode()
{
    static const mode_t mode = [] {
        mode_t mask = umask(022);
        umask(mask);
        return (mode_t)(0666 & ~mask);
    }();
    return mode;
}
}

std::string Settings::settingsDir()
{
    return PathRoot::apply(kSettingsDir);
}

Settings::Settings()
{
    std::string dir = settingsDir();
    // Only the caller whose mkdir succeeds stores the defaults. An existing folder fails with
    // EEXIST, the normal case, and its values stay untouched.
    if (mkdir(dir.c_str(), 0775) == 0) {
        Debug::out(LOG_DEBUG, "Settings: directory %s was created.", dir.c_str());
        storeDefaultValues();
    } else if (errno != EEXIST) {
        Debug::out(LOG_ERROR, "Settings: failed to create settings directory - %s", strerror(errno));
    }
}

bool Settings::isValidKey(const char* key)
{
    if (!key || !key[0]) {
        return false;
    }
    // The key is appended to the folder path, so a slash would make it name a file somewhere else.
    if (strchr(key, '/')) {
        return false;
    }
    return strcmp(key, ".") != 0 && strcmp(key, "..") != 0;
}

bool Settings::readValue(const char* key, std::string& value)
{
    if (!isValidKey(key)) {
        Debug::out(LOG_ERROR, "Settings - refusing invalid key name '%s'", key ? key : "(null)");
        return false;
    }
    std::string path = settingsDir() + "/" + key;
    FILE* f = fopen(path.c_str(), "rte");
    if (!f) {
        return false;
    }
    char buffer[kMaxStringLength + 1];
    // Only the first line counts, cut at 255 characters, and its newline stays in the value. An
    // empty file yields nothing, so it reads like a missing key and the getters return their
    // default.
    char* got = fgets(buffer, sizeof(buffer), f);
    fclose(f);
    if (!got) {
        return false;
    }
    value = buffer;
    return true;
}

namespace {
// mkostemp needs the six X at the very end of the name and overwrites them.
const char* const kTempSuffix = ".XXXXXX";

// "." + key + "." and six more characters: the name writeValue's temporary file gets.
bool isTemporaryName(const char* name)
{
    // For key ABC the name .ABC.x1y2z3 has length 11 and the suffix 7, so the second dot is
    // expected at index 4. The length test demands at least one key character.
    size_t length = strlen(name);
    size_t suffix = strlen(kTempSuffix);
    return name[0] == '.' && length > suffix + 1 && name[length - suffix] == '.';
}
}

// The names of writes still in progress match as well. Removing one would make its rename fail,
// which is why nothing else may be writing.
void Settings::removeInterruptedWrites()
{
    std::string dir = settingsDir();
    DIR* d = opendir(dir.c_str());
    if (!d) {
        return;
    }
    while (struct dirent* de = readdir(d)) {
        if (!isTemporaryName(de->d_name)) {
            continue;
        }
        std::string path = dir + "/" + de->d_name;
        if (unlink(path.c_str()) == 0) {
            Debug::out(LOG_INFO, "Settings: removed %s, left by an interrupted write", path.c_str());
        }
    }
    closedir(d);
}

// Written to a temporary file in the same directory and renamed over the key,
// so a reader never sees a truncated or empty value; a random temporary name,
// as several threads may write the same key at once.
bool Settings::writeValue(const char* key, const std::string& value)
{
    if (!isValidKey(key)) {
        Debug::out(LOG_ERROR, "Settings - refusing invalid key name '%s'", key ? key : "(null)");
        return false;
    }
    std::string dir = settingsDir();
    std::string finalPath = dir + "/" + key;
    std::string tmpPath = dir + "/." + key + kTempSuffix;
    std::vector<char> tmpl(tmpPath.begin(), tmpPath.end());
    tmpl.push_back(0);

    // The template is changed in place into the real name, so it has to be a writable,
    // zero-terminated buffer. Being in the same folder keeps the later rename within one file
    // system, where it is atomic.
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // mkostemp creates the file for its owner alone. Other keys are opened up to the usual mode,
    // this one stays at 0600, and that is settled before any data is written.
    bool secret = strcmp(key, "SHARED_PASSWORD") == 0;
    bool ok = fchmod(fd, secret ? 0600 : defaultFileMode()) == 0;

    const char* p = value.data();
    size_t left = value.size();
    // write may take only part of the data, so the loop advances by what was accepted. An empty
    // value skips the loop and leaves an empty file.
    while (ok && left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= (size_t)n;
    }
    // The data must reach the disk before the rename, or a power cut could leave the key naming a
    // file without its content.
    if (ok && fsync(fd) != 0) {
        ok = false;
    }
    if (close(fd) != 0) {
        ok = false;
    }
    if (ok && rename(tmpl.data(), finalPath.c_str()) != 0) {
        ok = false;
    }
    // The old value is still in place here, and only the temporary file has to go.
    if (!ok) {
        unlink(tmpl.data());
        return false;
    }
    // The rename changes the folder rather than the file, so the folder needs a sync of its own.
    AtomicFile::syncFolderOf(finalPath);
    return true;
}

bool Settings::getBool(const char* key, bool defValue)
{
    std::string v;
    int n = 0;
    // A text without a leading number counts as not set. Of the numbers only 1 is true, so a
    // stored 2 gives false, not the default.
    if (!readValue(key, v) || sscanf(v.c_str(), "%d", &n) != 1) {
        return defValue;
    }
    return n == 1;
}

void Settings::setBool(const char* key, bool value)
{
    if (!writeValue(key, value ? "1\n" : "0\n")) {
        Debug::out(LOG_ERROR, "Settings::setBool -- could not write key %s", key ? key : "");
    }
}

int Settings::getInt(const char* key, int defValue)
{
    std::string v;
    int n = 0;
    if (!readValue(key, v) || sscanf(v.c_str(), "%d", &n) != 1) {
        return defValue;
    }
    return n;
}

void Settings::setInt(const char* key, int value)
{
    char text[32];
    snprintf(text, sizeof(text), "%d\n", value);
    if (!writeValue(key, text)) {
        Debug::out(LOG_ERROR, "Settings::setInt -- could not write key %s", key ? key : "");
    }
}

float Settings::getFloat(const char* key, float defValue)
{
    std::string v;
    float f = 0;
    if (!readValue(key, v) || sscanf(v.c_str(), "%f", &f) != 1) {
        return defValue;
    }
    return f;
}

void Settings::setFloat(const char* key, float value)
{
    char text[64];
    // Six decimals are kept: 0.1234567 is stored as 0.123457.
    snprintf(text, sizeof(text), "%f\n", value);
    if (!writeValue(key, text)) {
        Debug::out(LOG_ERROR, "Settings::setFloat -- could not write key %s", key ? key : "");
    }
}

std::string Settings::getString(const char* key, const char* defValue)
{
    std::string v;
    if (!readValue(key, v)) {
        return defValue ? defValue : "";
    }
    return v;
}

void Settings::setString(const char* key, const char* value)
{
    if (!writeValue(key, value ? value : "")) {
        Debug::out(LOG_ERROR, "Settings::setString -- could not write key %s", key ? key : "");
    }
}

char Settings::getChar(const char* key, char defValue)
{
    std::string v;
    if (!readValue(key, v) || v.empty()) {
        return defValue;
    }
    return v[0];
}

void Settings::setChar(const char* key, char value)
{
    if (!writeValue(key, std::string(1, value))) {
        Debug::out(LOG_ERROR, "Settings::setChar -- could not write key %s", key ? key : "");
    }
}

// Overwrites these keys whether or not they exist. Afterwards only ACSI ID 1 is in use, as a
// translated drive.
void Settings::storeDefaultValues()
{
    Debug::out(LOG_DEBUG,
               "Settings::storeDefaultValues() - storing default settings, because it seems we miss those setting...");
    char key[32];
    for (int id = 0; id < 8; id++) {
        snprintf(key, sizeof(key), "ACSI_DEVTYPE_%d", id);
        setInt(key, id == 1 ? DEVTYPE_TRANSLATED : DEVTYPE_OFF);
    }
    setChar("DRIVELETTER_FIRST", 'C');
    setChar("DRIVELETTER_SHARED", 'P');
    setChar("DRIVELETTER_CONFDRIVE", 'O');
    setBool("MOUNT_RAW_NOT_TRANS", false);
    setBool("SHARED_ENABLED", false);
    setBool("SHARED_NFS_NOT_SAMBA", false);
}

void Settings::loadAcsiIDs(AcsiIdInfo& out, bool storeDefaultsIfNone)
{
    out.enabledIdBits = 0;
    out.gotDevTypeRaw = out.gotDevTypeTranslated = out.gotDevTypeSd = false;
    out.sdCardAcsiId = 0xFF;

    char key[32];
    for (int id = 0; id < 8; id++) {
        int type;
        // Test mode ignores the stored types and uses a fixed layout, which gives enabledIdBits
        // 0x03.
        if (flags.test) {
            type = (id == 0) ? DEVTYPE_TRANSLATED : (id == 1 ? DEVTYPE_SD : DEVTYPE_OFF);
        } else {
            snprintf(key, sizeof(key), "ACSI_DEVTYPE_%d", id);
            type = getInt(key, DEVTYPE_OFF);
            if (type < 0) {
                type = DEVTYPE_OFF;
            }
        }
        out.acsiIdDevType[id] = (uint8_t)type;
        // With several SD entries the highest ID wins, and 0xFF remains when there is none.
        if (type == DEVTYPE_SD) {
            out.sdCardAcsiId = (uint8_t)id;
            out.gotDevTypeSd = true;
        }
        if (type != DEVTYPE_OFF) {
            out.enabledIdBits |= (uint8_t)(1 << id);
        }
        if (type == DEVTYPE_RAW) {
            out.gotDevTypeRaw = true;
        }
        if (type == DEVTYPE_TRANSLATED) {
            out.gotDevTypeTranslated = true;
        }
    }

    // With no known type on any ID the defaults are stored, which also resets the drive letters
    // and the shared drive switches. The second pass gets false, so it cannot recurse again even
    // if storing failed.
    if (!out.gotDevTypeRaw && !out.gotDevTypeTranslated && !out.gotDevTypeSd && storeDefaultsIfNone) {
        storeDefaultValues();
        loadAcsiIDs(out, false);
    }
}

void Settings::loadFloppyConfig(FloppyConfig& out)
{
    out.enabled = getBool("FLOPPYCONF_ENABLED", true);
    out.id = getInt("FLOPPYCONF_DRIVEID", 0);
    out.writeProtected = getBool("FLOPPYCONF_WRITEPROTECTED", false);
    out.soundEnabled = getBool("FLOPPYCONF_SOUND_ENABLED", true);
}

// Each key is replaced separately, so a load running meanwhile can see a mix of new and old
// values.
void Settings::saveFloppyConfig(const FloppyConfig& config)
{
    setBool("FLOPPYCONF_ENABLED", config.enabled);
    setInt("FLOPPYCONF_DRIVEID", config.id);
    setBool("FLOPPYCONF_WRITEPROTECTED", config.writeProtected);
    setBool("FLOPPYCONF_SOUND_ENABLED", config.soundEnabled);
}
