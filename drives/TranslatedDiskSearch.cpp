// The searches of the translated drive: Fsfirst and Fsnext, each search kept in a
// slot found by the DTA address the ST passes.
#include "drives/TranslatedDisk.h"

#include <algorithm>

#include "core/AcsiDataTrans.h"
#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/Utils.h"

namespace {
const int kMaxFsnextEntries = 22;   // 22 x 23 bytes + the count word fit in 510 bytes
}   // namespace

// Gives the first slot whose table carries this DTA, or -1. Fsfirst and both Fsnext calls reach a
// search this way, so one DTA must not sit in two slots; onFsfirst keeps to that by looking here
// before it takes another slot.
int TranslatedDisk::getFindStorageIndexByDta(uint32_t dta) const
{
    for (int i = 0; i < kFindStorageSlots; i++) {
        if (findStorageSlots[i] && findStorageSlots[i]->dta == dta) {
            return i;
        }
    }
    return -1;
}

// A table with dta 0 counts as free and is taken first; a new one is allocated only when there is
// none. Returns -1 when each slot holds a search, and onFsfirst then gives up the oldest one.
int TranslatedDisk::getEmptyFindStorageIndex()
{
    for (int i = 0; i < kFindStorageSlots; i++) {
        if (findStorageSlots[i] && findStorageSlots[i]->dta == 0) {
            return i;
        }
    }
    for (int i = 0; i < kFindStorageSlots; i++) {
        if (!findStorageSlots[i]) {
            findStorageSlots[i] = new FindStorage();
            findStorageSlots[i]->clear();
            return i;
        }
    }
    return -1;
}

// Ends all searches but keeps the tables allocated, so that getEmptyFindStorageIndex can hand them
// out again.
void TranslatedDisk::resetFindStorageSlots()
{
    for (FindStorage* slot : findStorageSlots) {
        if (slot) {
            slot->clear();
        }
    }
}

void TranslatedDisk::deleteFindStorageSlots()
{
    // The loop variable refers to the array element itself, so the nullptr lands in the array.
    // Without it getEmptyFindStorageIndex would read freed memory.
    for (FindStorage*& slot : findStorageSlots) {
        delete slot;
        slot = nullptr;
    }
}

//---------------------------------------------------------------------------
// GEMDOS: Fsfirst and Fsnext

std::string TranslatedDisk::attributesToString(uint8_t attributes)
{
    static const char* names[] = {"FA_READONLY ", "FA_HIDDEN ", "FA_SYSTEM ", "FA_VOLUME ", "FA_DIR ", "FA_ARCHIVE "};
    std::string text;
    // Bit n selects names[n]: 0x11 has bits 0 and 4 set and gives "FA_READONLY FA_DIR ".
    for (int bit = 0; bit < 6; bit++) {
        if (attributes & (1 << bit)) {
            text += names[bit];
        }
    }
    return text.empty() ? "(none)" : text;
}

// Builds the search in the scratch table and moves it into a slot only once it has entries, so a
// failed search leaves the slots untouched. The answer is a status alone; the entries themselves
// go out through onFsnext.
void TranslatedDisk::onFsfirst(uint8_t*)
{
    findStorage->clear();
    if (!receiveParamBlock("TranslatedDisk::onFsfirst - failed to receive data...")) {
        return;
    }
    // The parameter block holds the DTA in bytes 0 to 3, the attributes in byte 4 and the search
    // string from byte 5 on.
    uint32_t dta = Utils::getDword(dataBuffer);
    uint8_t findAttributes = dataBuffer[4];
    char* atariSearchString = (char*)dataBuffer + 5;
    replaceNonAllowedCharacters(atariSearchString);
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFsfirst(%08x) - atari search string: %s, find attribs: 0x%02x", dta,
               atariSearchString, findAttributes);
    if (flags.logLevel > LOG_ERROR) {
        Debug::out(LOG_DEBUG, "find attribs: 0x%02x -> %s", findAttributes, attributesToString(findAttributes).c_str());
    }

    StPath p;
    if (!translateOrAnswer(atariSearchString, p,
                           {"TranslatedDisk::onFsfirst - atari search string: %s -- failed to create host path",
                            nullptr, nullptr})) {
        return;
    }
    const std::string& hostSearchPath = p.hostPath;
    int driveIndex = p.driveIndex;
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFsfirst - atari search string: %s, host search string: %s",
               atariSearchString, hostSearchPath.c_str());

    std::string dir, pattern;
    Utils::splitFilenameFromPath(hostSearchPath, dir, pattern);
    bool rootDir = isRootDir(dir);
    bool useZipDirs = useZipDir && p.zipDirNestingLevel <= 2;

    if (!drives[driveIndex].dirTranslator.buildGemdosFindstorageData(*findStorage, hostSearchPath, findAttributes,
                                                                      rootDir, useZipDirs)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFsfirst - host search string: %s -- failed to build gemdos find storage data",
                   hostSearchPath.c_str());
        dataTrans->setStatus(EFILNF);
        return;
    }
    if (findStorage->count == 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFsfirst - host search string: %s 0 entries found", hostSearchPath.c_str());
        dataTrans->setStatus(EFILNF);
        return;
    }
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFsfirst - host search string: %s -- found %d dir entries",
               hostSearchPath.c_str(), findStorage->count);

    int slot = getFindStorageIndexByDta(dta);
    if (slot >= 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFsfirst - DTA %08x is in findStorage, reusing...", dta);
    } else {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFsfirst - DTA %08x not in findStorage, will try to find empty findStorage slot",
                   dta);
        slot = getEmptyFindStorageIndex();
    }
    if (slot < 0) {
        // Programs that stop a search early never free their slot: take the one unused longest.
        slot = 0;
        // Only a strictly older slot replaces the candidate, so a tie goes to the lower index:
        // last uses 50, 20, 20 give slot 1.
        for (int i = 1; i < kFindStorageSlots; i++) {
            if (findStorageLastUse[i] < findStorageLastUse[slot]) {
                slot = i;
            }
        }
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFsfirst - all storage slots in use, reusing the oldest (%d)", slot);
    }
    // The scratch table becomes the slot and the slot's old table the next scratch.
    FindStorage* filled = findStorage;
    // Swapping pointers saves copying the table. The slot's pointer is not null here: a slot found
    // by its DTA or given up as the oldest is allocated, and getEmptyFindStorageIndex allocates
    // the one it returns.
    findStorage = findStorageSlots[slot];
    findStorageSlots[slot] = filled;
    filled->dta = dta;
    findStorage->clear();
    touchFindStorage(slot);
    dataTrans->setStatus(E_OK);
}

// The ST names the first entry it wants, and the slot keeps no read position. With 50 entries,
// index 0 gives 22, index 22 gives 22, index 44 gives the last 6, and index 50 ends the search
// with ENMFIL.
void TranslatedDisk::onFsnext(uint8_t* cmd)
{
    uint32_t dta = Utils::getDword(cmd + 5);
    uint16_t dirIndex = Utils::getWord(cmd + 9);
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFsnext -- DTA: %08x, dirIndex: %d", dta, dirIndex);
    int slot = getFindStorageIndexByDta(dta);
    if (slot < 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFsnext(%08x) - the findBuffer for this DTA not found!", dta);
        dataTrans->setStatus(ENMFIL);
        return;
    }
    FindStorage* fs = findStorageSlots[slot];
    if (dirIndex >= fs->count) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFsnext(%08x) - no more DTA remaining", dta);
        fs->clear();
        dataTrans->setStatus(ENMFIL);
        return;
    }
    int n = std::min(fs->count - dirIndex, kMaxFsnextEntries);
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFsnext(%08x) - sending %d DTAs to ST", dta, n);
    // The count goes ahead of the entries, as the last block may hold fewer than
    // kMaxFsnextEntries.
    dataTrans->addDataWord((uint16_t)n);
    dataTrans->addDataBfr(fs->entry(dirIndex), n * findentry::kSizeOf, true);
    touchFindStorage(slot);
    dataTrans->setStatus(E_OK);
}

// Gives up a search before its end, which frees the slot without an eviction. An unknown DTA is
// answered with EIHNDL here, not with the ENMFIL of onFsnext.
void TranslatedDisk::onFsnext_last(uint8_t* cmd)
{
    uint32_t dta = Utils::getDword(cmd + 5);
    int slot = getFindStorageIndexByDta(dta);
    if (slot < 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFsnext_last(%08x) - the findBuffer for this DTA not found!", dta);
        dataTrans->setStatus(EIHNDL);
        return;
    }
    findStorageSlots[slot]->clear();
    dataTrans->setStatus(E_OK);
}
