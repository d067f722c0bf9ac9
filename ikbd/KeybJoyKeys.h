#pragma once
#include <string>

class KeyTranslator;

// One keyboard-joystick key set, each list in the order up, down, left, right, fire.
struct JoyKeys {
    std::string names[5];
    int linuxCodes[5];
    int stCodes[5];
};

// The two key sets that can act as ST joysticks 0 and 1, kept as settings.
class KeybJoyKeys {
public:
    enum KeyIndex { KEY_UP = 0, KEY_DOWN = 1, KEY_LEFT = 2, KEY_RIGHT = 3, KEY_FIRE = 4, KEY_COUNT = 5 };
    static constexpr int SET_COUNT = 2;

    KeybJoyKeys();

    void setKeyTranslator(KeyTranslator* translator);

    void loadKeys(int set);
    void loadAll();
    void saveKeys(int set);
    void saveAll();

    const int* getKeyCodes(bool useLinux, int set) const;   // null for an unknown set
    bool isKeyInSet(bool useLinux, int set, int code) const;
    bool isKeybJoyKeyPc(int set, int linuxCode) const;
    bool isKeybJoyKeySt(int set, int stCode) const;

    bool isKeyUp(bool useLinux, int set, int code) const;
    bool isKeyDown(bool useLinux, int set, int code) const;
    bool isKeyLeft(bool useLinux, int set, int code) const;
    bool isKeyRight(bool useLinux, int set, int code) const;
    bool isKeyFire(bool useLinux, int set, int code) const;

    bool validateSet(int set) const;
    bool validateBothSets() const;

    JoyKeys joyKeys[SET_COUNT];

private:
    bool isKey(bool useLinux, int set, int code, int which) const;
    static const char* settingsKey(int set);
    static const char* defaultValue(int set);

    KeyTranslator* keyTranslator = nullptr;
};
