#pragma once
#include <cstdint>
#include <string>

// Linux input key codes (0..255) to Atari ST scan codes, with a short name per
// mapped key. The names are the vocabulary of the keyboard-joystick settings.
class KeyTranslator {
public:
    static constexpr int TABLE_SIZE = 256;
    static constexpr int SPACE_KEY = 57;   // Linux and ST code of the space bar: the fallback

    KeyTranslator();

    void fillTable();
    void addToTable(int linuxCode, int stCode, const std::string& name);

    int pcKeyToSt(int linuxCode) const;
    int stKeyToPc(int stCode) const;
    int indexByName(const std::string& name) const;
    int stKeyByName(const std::string& name) const;
    const std::string& keyName(int linuxCode) const;

private:
    uint32_t stCodes[TABLE_SIZE];
    std::string names[TABLE_SIZE];
};
