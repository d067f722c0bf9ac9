/*
 * Translates between Linux key codes, ST scan codes and key names through two arrays indexed by
 * Linux code. The constructor fills them from the two constant tables, and addToTable can change
 * single entries later. Lookups by Linux code index directly, while lookups by ST code or name
 * scan from 0 and return the first match. Failed lookups fall back to the space bar instead of
 * reporting an error, so callers can't tell a miss from a real space.
 */
#include "ikbd/KeyTranslator.h"

#include "core/Debug.h"

namespace {

struct KeyEntry {
    int linuxCode;
    int stCode;
    const char* name;
};

// Where the Linux code equals the ST code.
const KeyEntry sameCodeKeys[] = {
    {1, 1, "ESC"},       {2, 2, "1"},        {3, 3, "2"},       {4, 4, "3"},          {5, 5, "4"},
    {6, 6, "5"},         {7, 7, "6"},        {8, 8, "7"},       {9, 9, "8"},          {10, 10, "9"},
    {11, 11, "0"},       {12, 12, "-"},      {13, 13, "="},     {14, 14, "BACKSPACE"}, {15, 15, "TAB"},
    {16, 16, "Q"},       {17, 17, "W"},      {18, 18, "E"},     {19, 19, "R"},        {20, 20, "T"},
    {21, 21, "Y"},       {22, 22, "U"},      {23, 23, "I"},     {24, 24, "O"},        {25, 25, "P"},
    {26, 26, "["},       {27, 27, "]"},      {28, 28, "ENTER"}, {29, 29, "LCTRL"},    {30, 30, "A"},
    {31, 31, "S"},       {32, 32, "D"},      {33, 33, "F"},     {34, 34, "G"},        {35, 35, "H"},
    {36, 36, "J"},       {37, 37, "K"},      {38, 38, "L"},     {39, 39, ";"},        {40, 40, "'"},
    {42, 42, "LSHIFT"},  {44, 44, "Z"},      {45, 45, "X"},     {46, 46, "C"},        {47, 47, "V"},
    {48, 48, "B"},       {49, 49, "N"},      {50, 50, "M"},     {51, 51, ","},        {52, 52, "."},
    {53, 53, "/"},       {54, 54, "RSHIFT"}, {56, 56, "LALT"},  {57, 57, " "},        {58, 58, "CAPS"},
    {59, 59, "F1"},      {60, 60, "F2"},     {61, 61, "F3"},    {62, 62, "F4"},       {63, 63, "F5"},
    {64, 64, "F6"},      {65, 65, "F7"},     {66, 66, "F8"},    {67, 67, "F9"},       {68, 68, "F10"},
    {74, 74, "KPMINUS"}, {78, 78, "KPPLUS"},
};

// Keys that sit elsewhere on the ST keyboard.
const KeyEntry movedKeys[] = {
    {41, 0x2B, "#"},          {43, 0x60, "\\"},       {55, 0x66, "KPASTERISK"}, {71, 0x67, "KP7"},
    {72, 0x68, "KP8"},        {73, 0x69, "KP9"},      {75, 0x6A, "KP4"},        {76, 0x6B, "KP5"},
    {77, 0x6C, "KP6"},        {79, 0x6D, "KP1"},      {80, 0x6E, "KP2"},        {81, 0x6F, "KP3"},
    {82, 0x70, "KP0"},        {83, 0x71, "KPDOT"},    {87, 0x62, "F11"},        {88, 0x61, "F12"},
    {96, 0x72, "KPENTER"},    {97, 0x1D, "RCTRL"},    {98, 0x65, "KPSLASH"},    {100, 0x38, "RALT"},
    {102, 0x47, "HOME"},      {103, 0x48, "UP"},      {105, 0x4B, "LEFT"},      {106, 0x4D, "RIGHT"},
    {108, 0x50, "DOWN"},      {110, 0x52, "INSERT"},  {111, 0x53, "DELETE"},    {179, 0x63, "KPLPARENT"},
    {180, 0x64, "KPRPARENT"},
};

}  // namespace

KeyTranslator::KeyTranslator()
{
    fillTable();
}

void KeyTranslator::fillTable()
{
    // Empties every slot first, so a second call also drops pairs added through addToTable.
    for (int i = 0; i < TABLE_SIZE; i++) {
        stCodes[i] = 0;
        names[i].clear();
    }
    for (const KeyEntry& e : sameCodeKeys) {
        addToTable(e.linuxCode, e.stCode, e.name);
    }
    for (const KeyEntry& e : movedKeys) {
        addToTable(e.linuxCode, e.stCode, e.name);
    }
}

// A later call for the same Linux code replaces both its ST code and its name. Out-of-range codes
// are logged and change nothing.
void KeyTranslator::addToTable(int linuxCode, int stCode, const std::string& name)
{
    if (linuxCode < 0 || linuxCode >= TABLE_SIZE) {
        Debug::out(LOG_ERROR, "addToTable -- Can't add pair %d - %d - out of range.", linuxCode, stCode);
        return;
    }
    stCodes[linuxCode] = (uint32_t)stCode;
    names[linuxCode] = name;
}

// Only codes outside the table become space. A code inside it without a mapping, such as 84, gives
// 0.
int KeyTranslator::pcKeyToSt(int linuxCode) const
{
    if (linuxCode < 0 || linuxCode >= TABLE_SIZE) {
        return (int)stCodes[SPACE_KEY];
    }
    return (int)stCodes[linuxCode];
}

// Several Linux codes can share an ST code, and the lowest wins: 0x1D is set for both 29 (LCTRL)
// and 97 (RCTRL), so it gives 29.
int KeyTranslator::stKeyToPc(int stCode) const
{
    for (int i = 0; i < TABLE_SIZE; i++) {
        if ((int)stCodes[i] == stCode) {
            return i;
        }
    }
    return SPACE_KEY;
}

// Names must match exactly, including case. Unmapped slots have empty names, so an empty name
// finds the first of those and not the space bar; callers need to handle it beforehand.
int KeyTranslator::indexByName(const std::string& name) const
{
    for (int i = 0; i < TABLE_SIZE; i++) {
        if (names[i] == name) {
            return i;
        }
    }
    return SPACE_KEY;
}

int KeyTranslator::stKeyByName(const std::string& name) const
{
    // The ST's own key caps: Help sits where F11 is mapped, Undo where F12 is.
    const std::string& lookup = name == "HELP" ? std::string("F11") : (name == "UNDO" ? std::string("F12") : name);
    // HELP goes through F11 and Linux code 87 to ST code 0x62; UNDO goes through F12 and 88 to
    // 0x61.
    int linuxCode = indexByName(lookup);
    return pcKeyToSt(linuxCode);
}

// The reference points into the table, so it is valid only as long as the translator, and its text
// changes if the slot is refilled.
const std::string& KeyTranslator::keyName(int linuxCode) const
{
    if (linuxCode < 0 || linuxCode >= TABLE_SIZE) {
        return names[SPACE_KEY];
    }
    return names[linuxCode];
}
