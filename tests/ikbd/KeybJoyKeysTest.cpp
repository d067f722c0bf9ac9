/*
 * Loads the key sets that let the keyboard act as two joysticks, then checks their names, codes,
 * lookups, validation and saving. A stored string lists left, down, right, up and fire separated
 * by percent signs, while the arrays in memory run up, down, left, right, fire. Loading reorders
 * the names and asks the translator for a Linux and an ST code for each, and saving puts the names
 * back in stored order.
 */
#include <gtest/gtest.h>

#include "core/Settings.h"
#include "ikbd/KeyTranslator.h"
#include "ikbd/KeybJoyKeys.h"
#include "tests/support/TempRoot.h"

namespace {

class KeybJoyKeysTest : public ::testing::Test {
protected:
    // Must come before any load: codes are worked out while loading, not when they are looked up.
    void SetUp() override { keys.setKeyTranslator(&translator); }

    void load(int set, const char* stored)
    {
        // The string goes through the settings store, so loadKeys reads it as it would a user's
        // own choice.
        Settings s;
        s.setString(set == 0 ? "KEYBOARD_KEYS_JOY0" : "KEYBOARD_KEYS_JOY1", stored);
        keys.loadKeys(set);
    }

    TempRoot root;
    KeyTranslator translator;
    KeybJoyKeys keys;
};

struct LoadCase {
    const char* name;
    const char* stored;   // null: nothing stored, the default applies
    int set;
    std::vector<std::string> names;   // up, down, left, right, fire
    std::vector<int> linuxCodes;
    std::vector<int> stCodes;
};

TEST_F(KeybJoyKeysTest, LoadedSets)
{
    // The default cases come first because they need settings in which nothing is stored yet. A
    // string without five parts is read by character: LEFT%DOWN... gives left L, down E, right F,
    // up T and fire %, and % is no key name, so its code is 57. AB fills only left and down; the
    // other codes become -1.
    const LoadCase cases[] = {
        {"default set 0", nullptr, 0, {"W", "S", "A", "D", "LSHIFT"}, {17, 31, 30, 32, 42}, {17, 31, 30, 32, 42}},
        {"default set 1", nullptr, 1, {"UP", "DOWN", "LEFT", "RIGHT", "RSHIFT"}, {103, 108, 105, 106, 54},
         {0x48, 0x50, 0x4B, 0x4D, 54}},
        {"four parts: five characters", "LEFT%DOWN%RIGHT%UP", 1, {"T", "E", "L", "F", "%"}, {20, 18, 38, 33, 57},
         {20, 18, 38, 33, 57}},
        {"Help and Undo name ST keys only", "HELP%UNDO%F11%F12%help", 0, {"F12", "UNDO", "HELP", "F11", "help"},
         {88, 57, 57, 87, 57}, {0x61, 0x61, 0x62, 0x62, 57}},
        {"too short: missing names stay empty", "AB", 0, {"", "B", "A", "", ""}, {-1, 48, 30, -1, -1},
         {-1, 48, 30, -1, -1}},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored) {
            load(c.set, c.stored);
        } else {
            keys.loadAll();
        }
        const JoyKeys& k = keys.joyKeys[c.set];
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(k.names[i], c.names[(size_t)i]) << i;
            EXPECT_EQ(keys.getKeyCodes(true, c.set)[i], c.linuxCodes[(size_t)i]) << i;
            EXPECT_EQ(keys.getKeyCodes(false, c.set)[i], c.stCodes[(size_t)i]) << i;
        }
    }
}

TEST_F(KeybJoyKeysTest, LookupsByCode)
{
    keys.loadAll();
    EXPECT_TRUE(keys.isKeybJoyKeyPc(0, 17));
    EXPECT_FALSE(keys.isKeybJoyKeyPc(1, 17));
    EXPECT_TRUE(keys.isKeybJoyKeySt(1, 0x48));
    // 0x48 is the ST code of the up key; its Linux code is 103, so the two kinds must not be
    // mixed.
    EXPECT_FALSE(keys.isKeybJoyKeyPc(1, 0x48));
    EXPECT_TRUE(keys.isKeyUp(true, 1, 103));
    EXPECT_TRUE(keys.isKeyDown(false, 1, 0x50));
    EXPECT_TRUE(keys.isKeyLeft(true, 0, 30));
    EXPECT_TRUE(keys.isKeyRight(true, 0, 32));
    EXPECT_TRUE(keys.isKeyFire(false, 0, 42));
    EXPECT_FALSE(keys.isKeyFire(false, 0, 17));
    // Only sets 0 and 1 exist; another number gives null or false.
    EXPECT_EQ(keys.getKeyCodes(true, 2), nullptr);
    EXPECT_FALSE(keys.isKeyInSet(true, -1, 17));
    EXPECT_FALSE(keys.isKeyUp(true, 2, 17));
}

TEST_F(KeybJoyKeysTest, WithoutTranslatorTheCodesStay)
{
    KeybJoyKeys bare;
    bare.loadKeys(0);
    EXPECT_EQ(bare.joyKeys[0].names[0], "W");
    EXPECT_EQ(bare.getKeyCodes(true, 0)[0], 0);
}

struct ValidateCase {
    const char* name;
    const char* set0;
    const char* set1;
    bool set0Valid;
    bool bothValid;
};

TEST_F(KeybJoyKeysTest, Validation)
{
    // An empty name makes its own set invalid but does not count as a clash between the sets,
    // hence false and then true in the third case.
    const ValidateCase cases[] = {
        {"defaults", "A%S%D%W%LSHIFT", "LEFT%DOWN%RIGHT%UP%RSHIFT", true, true},
        {"two equal names", "A%S%A%W%LSHIFT", "LEFT%DOWN%RIGHT%UP%RSHIFT", false, false},
        {"empty name", "A%S%%W%LSHIFT", "LEFT%DOWN%RIGHT%UP%RSHIFT", false, true},
        {"a key in both sets", "A%S%D%W%LSHIFT", "LEFT%DOWN%RIGHT%UP%A", true, false},
    };
    for (const ValidateCase& c : cases) {
        SCOPED_TRACE(c.name);
        load(0, c.set0);
        load(1, c.set1);
        EXPECT_EQ(keys.validateSet(0), c.set0Valid);
        EXPECT_TRUE(keys.validateSet(1));
        EXPECT_EQ(keys.validateBothSets(), c.bothValid);
    }
    EXPECT_FALSE(keys.validateSet(2));
}

TEST_F(KeybJoyKeysTest, SavedSetsReadBackInTheStoredOrder)
{
    keys.loadAll();
    // Only the name is changed; saving works from the names, so the codes need no update first.
    keys.joyKeys[0].names[KeybJoyKeys::KEY_FIRE] = "SPACE";
    keys.saveAll();
    Settings s;
    EXPECT_EQ(s.getString("KEYBOARD_KEYS_JOY0", ""), "A%S%D%W%SPACE");
    EXPECT_EQ(s.getString("KEYBOARD_KEYS_JOY1", ""), "LEFT%DOWN%RIGHT%UP%RSHIFT");
}

}  // namespace
