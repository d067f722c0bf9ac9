/*
 * Keeps two sets of five keys, loads and saves them as settings, and tells whether a key code
 * belongs to a set or to one direction. The names are what is stored; loadKeys derives the Linux
 * and ST codes from them through the KeyTranslator, which must therefore be set first. The queries
 * compare codes only, so names changed directly in joyKeys have no effect on them until the set is
 * saved and loaded again. The validate methods look at names alone.
 */
#include "ikbd/KeybJoyKeys.h"

#include <vector>

#include "core/Debug.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "ikbd/KeyTranslator.h"

namespace {

// A stored set lists its keys as left, down, right, up, fire.
const int storedOrder[KeybJoyKeys::KEY_COUNT] = {
    KeybJoyKeys::KEY_LEFT, KeybJoyKeys::KEY_DOWN, KeybJoyKeys::KEY_RIGHT, KeybJoyKeys::KEY_UP, KeybJoyKeys::KEY_FIRE,
};
constexpr char STORED_SEPARATOR = '%';
constexpr int NO_KEY = -1;   // the code of an empty name: matches no key

}  // namespace

KeybJoyKeys::KeybJoyKeys()
{
    for (JoyKeys& set : joyKeys) {
        for (int i = 0; i < KEY_COUNT; i++) {
            set.names[i].clear();
            set.linuxCodes[i] = 0;
            set.stCodes[i] = 0;
        }
    }
}

// Only the pointer is kept, so the translator must outlive its use here.
void KeybJoyKeys::setKeyTranslator(KeyTranslator* translator)
{
    keyTranslator = translator;
}

// Every value but 0 selects the second key; loadKeys and saveKeys check the range before they call
// this.
const char* KeybJoyKeys::settingsKey(int set)
{
    return set == 0 ? "KEYBOARD_KEYS_JOY0" : "KEYBOARD_KEYS_JOY1";
}

const char* KeybJoyKeys::defaultValue(int set)
{
    return set == 0 ? "A%S%D%W%LSHIFT" : "LEFT%DOWN%RIGHT%UP%RSHIFT";
}

void KeybJoyKeys::loadKeys(int set)
{
    if (set < 0 || set >= SET_COUNT) {
        return;
    }
    Settings s;
    std::string value = s.getString(settingsKey(set), defaultValue(set));

    std::vector<std::string> parts;
    Utils::splitString(value, STORED_SEPARATOR, parts);
    if (parts.size() != KEY_COUNT) {
        // Not five names: the first five characters are one-character names; missing ones stay empty.
        parts.clear();
        for (int i = 0; i < KEY_COUNT; i++) {
            parts.push_back(i < (int)value.size() ? std::string(1, value[(size_t)i]) : std::string());
        }
    }

    JoyKeys& keys = joyKeys[set];
    for (int i = 0; i < KEY_COUNT; i++) {
        // Turns stored order into index order: A%S%D%W%LSHIFT puts A in left, S in down, D in
        // right, W in up and LSHIFT in fire, so names reads W, S, A, D, LSHIFT.
        keys.names[storedOrder[i]] = parts[(size_t)i];
    }

    // Without a translator the new names are already in place, but the codes keep their earlier
    // values.
    if (!keyTranslator) {
        Debug::out(LOG_ERROR, "KeybJoyKeys::loadKeys -- keyTranslator is NULL, fail!");
        return;
    }
    for (int i = 0; i < KEY_COUNT; i++) {
        const std::string& name = keys.names[i];
        // The empty test comes first because indexByName would match an empty name to an unmapped
        // slot. UP gives Linux code 103 and ST code 0x48; a name the translator doesn't know gives
        // the space bar.
        keys.linuxCodes[i] = name.empty() ? NO_KEY : keyTranslator->indexByName(name);
        keys.stCodes[i] = name.empty() ? NO_KEY : keyTranslator->stKeyByName(name);
    }
}

void KeybJoyKeys::loadAll()
{
    loadKeys(0);
    loadKeys(1);
}

// Writes the names back in the order loadKeys expects. Nothing is validated here, so that is up to
// the caller.
void KeybJoyKeys::saveKeys(int set)
{
    if (set < 0 || set >= SET_COUNT) {
        return;
    }
    std::string value;
    for (int i = 0; i < KEY_COUNT; i++) {
        if (i > 0) {
            value += STORED_SEPARATOR;
        }
        value += joyKeys[set].names[storedOrder[i]];
    }
    Settings s;
    s.setString(settingsKey(set), value.c_str());
}

void KeybJoyKeys::saveAll()
{
    saveKeys(0);
    saveKeys(1);
}

// The pointer leads into joyKeys, so a later loadKeys changes the values behind it.
const int* KeybJoyKeys::getKeyCodes(bool useLinux, int set) const
{
    if (set < 0 || set >= SET_COUNT) {
        return nullptr;
    }
    return useLinux ? joyKeys[set].linuxCodes : joyKeys[set].stCodes;
}

bool KeybJoyKeys::isKeyInSet(bool useLinux, int set, int code) const
{
    const int* codes = getKeyCodes(useLinux, set);
    if (!codes) {
        return false;
    }
    for (int i = 0; i < KEY_COUNT; i++) {
        if (codes[i] == code) {
            return true;
        }
    }
    return false;
}

bool KeybJoyKeys::isKeybJoyKeyPc(int set, int linuxCode) const
{
    return isKeyInSet(true, set, linuxCode);
}

bool KeybJoyKeys::isKeybJoyKeySt(int set, int stCode) const
{
    return isKeyInSet(false, set, stCode);
}

// which isn't range-checked: pass a KeyIndex below KEY_COUNT. An unknown set gives false.
bool KeybJoyKeys::isKey(bool useLinux, int set, int code, int which) const
{
    const int* codes = getKeyCodes(useLinux, set);
    return codes && codes[which] == code;
}

bool KeybJoyKeys::isKeyUp(bool useLinux, int set, int code) const
{
    return isKey(useLinux, set, code, KEY_UP);
}

bool KeybJoyKeys::isKeyDown(bool useLinux, int set, int code) const
{
    return isKey(useLinux, set, code, KEY_DOWN);
}

bool KeybJoyKeys::isKeyLeft(bool useLinux, int set, int code) const
{
    return isKey(useLinux, set, code, KEY_LEFT);
}

bool KeybJoyKeys::isKeyRight(bool useLinux, int set, int code) const
{
    return isKey(useLinux, set, code, KEY_RIGHT);
}

bool KeybJoyKeys::isKeyFire(bool useLinux, int set, int code) const
{
    return isKey(useLinux, set, code, KEY_FIRE);
}

bool KeybJoyKeys::validateSet(int set) const
{
    if (set < 0 || set >= SET_COUNT) {
        return false;
    }
    const std::string* names = joyKeys[set].names;
    for (int i = 0; i < KEY_COUNT; i++) {
        if (names[i].empty()) {
            return false;
        }
        // Starting at i + 1 compares each pair once and never a name with itself.
        for (int j = i + 1; j < KEY_COUNT; j++) {
            if (names[i] == names[j]) {
                return false;
            }
        }
    }
    return true;
}

// Looks for names of set 0 that occur more than once among the ten names of both sets. Each is
// found at least once, as itself, so a count of 2 means a clash. A name doubled only within set 1
// passes here; validateSet finds that.
bool KeybJoyKeys::validateBothSets() const
{
    std::vector<std::string> all;
    for (const JoyKeys& set : joyKeys) {
        all.insert(all.end(), set.names, set.names + KEY_COUNT);
    }
    for (int i = 0; i < KEY_COUNT; i++) {
        int count = 0;
        for (const std::string& name : all) {
            count += name == joyKeys[0].names[i];
        }
        if (count > 1) {
            return false;
        }
    }
    return true;
}
