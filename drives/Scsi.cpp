/*
 * Keeps the table of media and decides which bus ID each one answers on. A medium enters through
 * attachToHostPath, takes a free slot in attachedMedia and is then bound to the first free ID
 * whose configured type accepts it; detaching deletes what was created here and frees both sides.
 * Slot and ID point at each other through boundId and slotIndex, so the two must change together.
 * loadSettings rebuilds the bindings from the configuration. servedIdentity outlives an ordinary
 * detach, so that putting the same medium back stays silent while a different one makes the ST see
 * UNIT ATTENTION.
 */
#include "drives/Scsi.h"

#include <cstring>
#include <pthread.h>

#include "core/Debug.h"
#include "core/Settings.h"
#include "core/SharedObjects.h"
#include "drives/DeviceMedia.h"
#include "drives/ImageFileMedia.h"

namespace {
// These labels fill hostPath for media that have no path on the host, so the lookup by path works
// for them too.
const char* const kSdCardPath = "SD_CARD";
const char* const kTranslatedBootPath = "TRANSLATED BOOT MEDIA";
// Marks an ID whose medium went away: whatever is bound next is a new medium.
const char* const kMediumGone = "\x01gone";

// Two bindings count as the same medium when type and path both match. The text starts with a
// number, so it can never equal kMediumGone.
std::string identityOf(const AttachedMedia& slot)
{
    return std::to_string(slot.sourceType) + ":" + slot.hostPath;
}

// DEVTYPE_RAW is the broad case: it takes images, devices, test media and even MEDIA_SOURCE_NONE,
// but not the two sources that have a type of their own. An ID of a type not listed here accepts
// nothing.
bool fitsDevType(int devType, int sourceType)
{
    switch (devType) {
    case DEVTYPE_RAW: return sourceType != MEDIA_SOURCE_SD_CARD && sourceType != MEDIA_SOURCE_TRANSLATEDBOOT;
    case DEVTYPE_TRANSLATED: return sourceType == MEDIA_SOURCE_TRANSLATEDBOOT;
    case DEVTYPE_SD: return sourceType == MEDIA_SOURCE_SD_CARD;
    default: return false;
    }
}
}  // namespace

// The slots are reset before loadSettings fills them; the other order would wipe the media just
// attached without deleting them.
Scsi::Scsi()
{
    dataBuffer = new uint8_t[kBufferSize];
    dataBuffer2 = new uint8_t[kBufferSize];
    memset(dataBuffer, 0, kBufferSize);
    memset(dataBuffer2, 0, kBufferSize);
    for (int i = 0; i < kSlots; i++) {
        initAttachedMediaSlot(i);
    }
    loadSettings();
}

// Goes by slot and not by ID, so a medium that never got an ID is deleted as well.
Scsi::~Scsi()
{
    for (int i = 0; i < kSlots; i++) {
        detachMediaSlot(i);
    }
    delete[] dataBuffer;
    delete[] dataBuffer2;
}

// The type of the change is ignored and everything is reloaded. The mutex keeps a command from
// using a medium while it is being detached.
void Scsi::reloadSettings(int)
{
    pthread_mutex_lock(&shared.mtxScsi);
    loadSettings();
    pthread_mutex_unlock(&shared.mtxScsi);
}

const char* Scsi::getSourceTypeName(int sourceType)
{
    switch (sourceType) {
    case MEDIA_SOURCE_NONE: return "NONE";
    case MEDIA_SOURCE_IMAGE: return "IMAGE";
    case MEDIA_SOURCE_TRANSLATEDBOOT: return "TRANSLATEDBOOT";
    case MEDIA_SOURCE_DEVICE: return "DEVICE";
    case MEDIA_SOURCE_SD_CARD: return "SD_CARD";
    case MEDIA_SOURCE_TESTMEDIA: return "TESTMEDIA";
    default: return "*UNKNOWN*";
    }
}

void Scsi::loadSettings()
{
    Debug::out(LOG_DEBUG, "Scsi::loadSettings");
    Settings s;
    s.loadAcsiIDs(acsiIdInfo, true);

    // Detaching without mediumGone keeps servedIdentity, so an ID that gets its old medium back
    // below raises no UNIT ATTENTION.
    for (int id = 0; id < kIds; id++) {
        detachMediaFromAcsiId(id);
    }

    // 0xFF means that no ID is set aside for the SD card.
    if (acsiIdInfo.sdCardAcsiId != 0xFF) {
        attachToHostPath(kSdCardPath, MEDIA_SOURCE_SD_CARD, MEDIA_ACCESS_READ_WRITE);
    }
    attachToHostPath(kTranslatedBootPath, MEDIA_SOURCE_TRANSLATEDBOOT, MEDIA_ACCESS_READ_WRITE);

    // HDDIMAGE holds a path and optionally a last word for the access mode. Trailing spaces and
    // line ends go first, or that last word would be empty.
    std::string img = s.getString("HDDIMAGE", "");
    while (!img.empty() && (img.back() == '\n' || img.back() == ' ')) {
        img.pop_back();
    }
    if (img.empty()) {
        return;
    }
    int access = MEDIA_ACCESS_READ_WRITE;
    // For "/a/hd.img RO" the last space is at index 9, the word is RO and the path is cut to
    // "/a/hd.img". For "/a/my disk.img" the last word is no keyword, so the space stays part of
    // the path.
    size_t lastSpace = img.rfind(' ');
    if (lastSpace != std::string::npos) {
        std::string word = img.substr(lastSpace + 1);
        if (word == "READ_ONLY" || word == "READONLY" || word == "RO") {
            access = MEDIA_ACCESS_READ_ONLY;
            img.erase(lastSpace);
        }
    }
    if (!attachToHostPath(img, MEDIA_SOURCE_IMAGE, access)) {
        Debug::out(LOG_ERROR, "Scsi::loadSettings fail to attach HDDIMAGE %s", img.c_str());
    }
}

// Returns true only if the medium ends up on an ID. False can still leave it in a slot; a later
// call with the same path then finds it there and just tries the binding again.
bool Scsi::attachToHostPath(const std::string& hostPath, int sourceType, int accessType)
{
    const char* typeName = getSourceTypeName(sourceType);
    // Released first so that it is bound afresh and told its ID again; otherwise the lookup below
    // could find it bound and stop there.
    if (sourceType == MEDIA_SOURCE_TRANSLATEDBOOT) {
        detachMediaBySourceType(MEDIA_SOURCE_TRANSLATEDBOOT);
    }

    int existing = findAttachedMediaByHostPath(hostPath);
    if (existing >= 0) {
        if (attachedMedia[existing].boundId >= 0) {
            Debug::out(LOG_DEBUG,
                       "Scsi::attachToHostPath - %s(%s) - media was already attached to ACSI ID %d, not doing anything.",
                       hostPath.c_str(), typeName, attachedMedia[existing].boundId);
            return true;
        }
        bool res = attachMediaToAcsiId(existing, sourceType, accessType);
        if (res) {
            Debug::out(LOG_DEBUG, "Scsi::attachToHostPath - %s(%s) - media was already attached, attached to ACSI ID %d",
                       hostPath.c_str(), typeName, attachedMedia[existing].boundId);
        } else {
            Debug::out(LOG_DEBUG,
                       "Scsi::attachToHostPath - %s(%s) - media was already attached, but still not attached to ACSI ID!",
                       hostPath.c_str(), typeName);
        }
        return res;
    }

    int slot = findEmptyAttachedMediaSlot();
    if (slot < 0) {
        Debug::out(LOG_ERROR, "Scsi::attachToHostPath - %s(%s) - no empty slot! Not attaching.", hostPath.c_str(),
                   typeName);
        return false;
    }

    // The slot is filled in only after the switch, so a failed open or an unknown type returns
    // with the slot still free.
    AttachedMedia& am = attachedMedia[slot];
    IMedia* media = nullptr;
    int slotAccess = MEDIA_ACCESS_READ_WRITE;
    bool created = false;
    switch (sourceType) {
    case MEDIA_SOURCE_NONE:
        media = &noMedia;
        slotAccess = MEDIA_ACCESS_NO_DATA;
        break;
    case MEDIA_SOURCE_IMAGE: {
        ImageFileMedia* image = new ImageFileMedia(accessType == MEDIA_ACCESS_READ_ONLY);
        if (!image->open(hostPath.c_str(), false)) {
            Debug::out(LOG_ERROR, "Scsi::attachToHostPath - failed to open image %s! Not attaching.", hostPath.c_str());
            delete image;
            return false;
        }
        media = image;
        slotAccess = accessType;
        created = true;
        break;
    }
    case MEDIA_SOURCE_TRANSLATEDBOOT:
        media = &tranBootMedia;
        slotAccess = MEDIA_ACCESS_READ_ONLY;
        break;
    case MEDIA_SOURCE_DEVICE: {
        DeviceMedia* device = new DeviceMedia();
        if (!device->open(hostPath.c_str(), false)) {
            Debug::out(LOG_ERROR, "Scsi::attachToHostPath - failed to open device %s! Not attaching.",
                       hostPath.c_str());
            delete device;
            return false;
        }
        media = device;
        created = true;
        break;
    }
    case MEDIA_SOURCE_SD_CARD:
        media = &sdMedia;
        break;
    case MEDIA_SOURCE_TESTMEDIA:
        media = &testMedia;
        Debug::out(LOG_DEBUG, "Scsi::attachToHostPath - test media stored at index %d", slot);
        break;
    default:
        Debug::out(LOG_ERROR, "Scsi::attachToHostPath - %s - unknown source type %d, not attaching.", hostPath.c_str(),
                   sourceType);
        return false;
    }

    am.hostPath = hostPath;
    am.sourceType = sourceType;
    am.accessType = slotAccess;
    am.media = media;
    // Only objects made with new in this call may be deleted on detach; the others are members of
    // Scsi.
    am.createdHere = created;
    am.boundId = -1;

    bool res = attachMediaToAcsiId(slot, sourceType, accessType);
    if (res) {
        Debug::out(LOG_DEBUG, "Scsi::attachToHostPath - %s - attached to ACSI ID %d", hostPath.c_str(), am.boundId);
    } else {
        Debug::out(LOG_ERROR, "Scsi::attachToHostPath - %s - media attached, but not attached to ACSI ID!",
                   hostPath.c_str());
    }
    return res;
}

// Takes the lowest free ID that accepts the source type and links slot and ID in both directions.
// If none fits, nothing is changed.
bool Scsi::attachMediaToAcsiId(int slot, int sourceType, int accessType)
{
    for (int id = 0; id < kIds; id++) {
        if (devInfo[id].slotIndex != -1 || !fitsDevType(acsiIdInfo.acsiIdDevType[id], sourceType)) {
            continue;
        }
        DevInfo& dev = devInfo[id];
        AttachedMedia& am = attachedMedia[slot];
        dev.slotIndex = slot;
        dev.accessType = (uint8_t)accessType;
        am.boundId = id;

        // The first binding of an ID is silent, since the ST has cached nothing from it yet. After
        // a.img, binding b.img sets unitAttention and binding a.img again does not; after
        // kMediumGone every binding sets it.
        std::string identity = identityOf(am);
        if (!dev.servedIdentity.empty() && dev.servedIdentity != identity) {
            dev.unitAttention = true;
        }
        dev.servedIdentity = identity;

        if (sourceType == MEDIA_SOURCE_TRANSLATEDBOOT) {
            tranBootMedia.updateBootsectorConfigWithACSIid((uint8_t)id);
        }
        return true;
    }
    return false;
}

// Counts as removal of the medium: the next binding of its ID raises UNIT ATTENTION even if the
// same path returns. An unknown path is ignored.
void Scsi::detachMediaByHostPath(const std::string& hostPath)
{
    int slot = findAttachedMediaByHostPath(hostPath);
    if (slot >= 0) {
        detachMediaSlot(slot, true);
    }
}

void Scsi::detachAllMedia()
{
    for (int id = 0; id < kIds; id++) {
        detachMediaFromAcsiId(id);
    }
}

// Unlike detachAllMedia, this marks the medium as gone, because the same device path can come back
// with other contents.
void Scsi::detachAllDeviceMedia()
{
    for (int id = 0; id < kIds; id++) {
        int slot = devInfo[id].slotIndex;
        if (slot >= 0 && attachedMedia[slot].sourceType == MEDIA_SOURCE_DEVICE) {
            detachMediaFromAcsiId(id, true);
        }
    }
}

// Goes by the configured type and not by the binding, so the boot medium need not be attached. The
// lowest matching ID is used.
void Scsi::updateTranslatedBootMedia()
{
    for (int id = 0; id < kIds; id++) {
        if (acsiIdInfo.acsiIdDevType[id] == DEVTYPE_TRANSLATED) {
            Debug::out(LOG_DEBUG, "Scsi::updateTranslatedBootMedia() - the bus ID of QV_DD is: %d", id);
            tranBootMedia.updateBootsectorConfigWithACSIid((uint8_t)id);
            return;
        }
    }
    Debug::out(LOG_DEBUG, "Scsi::updateTranslatedBootMedia() - could not find QV_DD bus ID, fail");
}

const AttachedMedia* Scsi::getAttachedMediaForId(int id) const
{
    if (id < 0 || id >= kIds || devInfo[id].slotIndex < 0) {
        return nullptr;
    }
    return &attachedMedia[devInfo[id].slotIndex];
}

int Scsi::findAttachedMediaByHostPath(const std::string& hostPath) const
{
    for (int i = 0; i < kSlots; i++) {
        if (attachedMedia[i].hostPath == hostPath) {
            return i;
        }
    }
    return -1;
}

int Scsi::findEmptyAttachedMediaSlot() const
{
    for (int i = 0; i < kSlots; i++) {
        if (!attachedMedia[i].media) {
            return i;
        }
    }
    return -1;
}

// Resets the fields and deletes nothing: a medium owned by the slot must be deleted before this,
// or its pointer is lost.
void Scsi::initAttachedMediaSlot(int slot)
{
    if (slot < 0 || slot >= kSlots) {
        return;
    }
    attachedMedia[slot] = AttachedMedia();
}

// The ID keeps its last status, its sense and a pending unitAttention. It also keeps
// servedIdentity, unless mediumGone replaces it with the marker.
void Scsi::detachMediaFromAcsiId(int id, bool mediumGone)
{
    if (id < 0 || id >= kIds) {
        return;
    }
    int slot = devInfo[id].slotIndex;
    if (slot < 0 || slot >= kSlots) {
        return;
    }
    AttachedMedia& am = attachedMedia[slot];
    if (am.createdHere && am.media) {
        delete am.media;   // closes it, which flushes its writes
    }
    initAttachedMediaSlot(slot);
    devInfo[id].slotIndex = -1;
    devInfo[id].accessType = MEDIA_ACCESS_NO_DATA;
    if (mediumGone) {
        devInfo[id].servedIdentity = kMediumGone;
    }
}

void Scsi::detachMediaSlot(int slot, bool mediumGone)
{
    if (slot < 0 || slot >= kSlots) {
        return;
    }
    // For a bound slot the call below deletes the medium and resets the slot. am refers to that
    // same slot, so the second delete then sees a null pointer and runs only for media without an
    // ID.
    AttachedMedia& am = attachedMedia[slot];
    if (am.boundId >= 0 && am.boundId < kIds) {
        detachMediaFromAcsiId(am.boundId, mediumGone);
    }
    if (am.createdHere && am.media) {
        delete am.media;
    }
    initAttachedMediaSlot(slot);
}

void Scsi::detachMediaBySourceType(int sourceType)
{
    for (int i = 0; i < kSlots; i++) {
        if (attachedMedia[i].media && attachedMedia[i].sourceType == sourceType) {
            detachMediaSlot(i);
            return;
        }
    }
}
