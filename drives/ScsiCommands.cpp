// The command set of the disk target: ACSI 6-byte commands and ICD commands.
#include <cstdio>
#include <cstring>

#include "core/AcsiDataTrans.h"
#include "core/Debug.h"
#include "core/Utils.h"
#include "drives/Scsi.h"

using namespace ScsiSense;

// Opcode -> handler, for LUN 0. Anything not listed is an invalid command.
const Scsi::CommandEntry Scsi::kAcsiCommands[] = {
    {ScsiOp::TEST_UNIT_READY, &Scsi::testUnitReady},
    {ScsiOp::RESERVE, &Scsi::testUnitReady},
    {ScsiOp::RELEASE, &Scsi::testUnitReady},
    {ScsiOp::SEND_DIAGNOSTIC, &Scsi::testUnitReady},
    {ScsiOp::REQUEST_SENSE, &Scsi::requestSenseLun0},
    {ScsiOp::FORMAT_UNIT, &Scsi::formatUnit},
    {ScsiOp::READ6, &Scsi::read6},
    {ScsiOp::WRITE6, &Scsi::write6},
    {ScsiOp::INQUIRY, &Scsi::inquiryLun0},
    {ScsiOp::MODE_SENSE6, &Scsi::modeSense6},
};

// ICD commands carry the opcode in cmd[1], one byte later than the ACSI form. Apart from
// inquiryIcd, the handlers that read parameters here use these unshifted positions.
const Scsi::CommandEntry Scsi::kIcdCommands[] = {
    {ScsiOp::INQUIRY, &Scsi::inquiryIcd},
    {ScsiOp::READ_CAPACITY, &Scsi::readCapacity},
    {ScsiOp::READ10, &Scsi::read10},
    {ScsiOp::WRITE10, &Scsi::write10},
    {ScsiOp::VERIFY10, &Scsi::verify10},
};

namespace {
const uint32_t kMaxTransferBytes = 0x1000000;   // 16 MB: the 24-bit count of the chip

// MODE SENSE pages 0x0A and 0x0B: code, length 6, six zero bytes.
const uint8_t kModePage0A[8] = {0x0A, 0x06, 0, 0, 0, 0, 0, 0};
const uint8_t kModePage0B[8] = {0x0B, 0x06, 0, 0, 0, 0, 0, 0};
// The page code that asks for all pages at once.
const uint8_t kModePageAll = 0x3F;
// The header before the pages; its first byte holds the length and the other three stay zero.
const int kModeHeaderSize = 4;

bool isOneOf(uint8_t op, std::initializer_list<uint8_t> ops)
{
    for (uint8_t o : ops) {
        if (o == op) {
            return true;
        }
    }
    return false;
}
}  // namespace

// Gives text for the log only. A name here does not mean the command is served: START_STOP_UNIT,
// READ_LONG and WRITE_LONG are in neither table and end as invalid commands.
const char* Scsi::getCommandName(uint8_t opcode)
{
    switch (opcode) {
    case ScsiOp::TEST_UNIT_READY: return "TEST_UNIT_READY";
    case ScsiOp::REQUEST_SENSE: return "REQUEST_SENSE";
    case ScsiOp::FORMAT_UNIT: return "FORMAT_UNIT";
    case ScsiOp::READ6: return "READ(6)";
    case ScsiOp::WRITE6: return "WRITE(6)";
    case ScsiOp::INQUIRY: return "INQUIRY";
    case ScsiOp::RESERVE: return "RESERVE";
    case ScsiOp::RELEASE: return "RELEASE";
    case ScsiOp::MODE_SENSE6: return "MODE_SENSE";
    case ScsiOp::START_STOP_UNIT: return "START_STOP_UNIT";
    case ScsiOp::SEND_DIAGNOSTIC: return "SEND_DIAGNOSTIC";
    case ScsiOp::READ_CAPACITY: return "READ_CAPACITY";
    case ScsiOp::READ10: return "READ(10)";
    case ScsiOp::WRITE10: return "WRITE(10)";
    case ScsiOp::VERIFY10: return "VERIFY";
    case ScsiOp::READ_LONG: return "READ_LONG";
    case ScsiOp::WRITE_LONG: return "WRITE_LONG";
    default: return "UNKNOWN";
    }
}

// Runs one command from start to finish: it selects ID and medium, decodes the opcode and LUN,
// lets a handler store the result, and then sends data and status. Handlers can rely on dataTrans
// and dataMedia not being null, because both are checked before any handler is reached.
void Scsi::processCommand(uint8_t* command)
{
    // Work on a copy: the ICD shift rewrites the bytes.
    memcpy(cmdBytes, command, 14);
    cmd = cmdBytes;
    // The top three bits of the first byte are the ID, the lower five the opcode or the ICD mark.
    // 0x48 is ID 2 with opcode 0x08; 0xBF is ID 5 with 0x1F, so the real opcode follows in the
    // next byte.
    acsiId = cmd[0] >> 5;
    int slot = devInfo[acsiId].slotIndex;
    dataMedia = (slot >= 0 && slot < kSlots) ? attachedMedia[slot].media : nullptr;

    if (!dataTrans) {
        Debug::out(LOG_ERROR,
                   "Scsi::processCommand was called without valid dataTrans, can't tell ST that his went wrong...");
        return;
    }
    // Drops what an earlier command left behind, so that it can't be sent with this reply.
    dataTrans->clear();

    if (!dataMedia) {
        Debug::out(LOG_ERROR,
                   "Scsi::processCommand was called without valid dataMedia, will return error CHECK CONDITION "
                   "acsiId=%d attachedMediaIndex=%d",
                   acsiId, slot);
        dataTrans->setStatus(SCSI_ST_CHECK_CONDITION);
        dataTrans->sendDataAndStatus();
        return;
    }

    bool isIcd = (cmd[0] & 0x1F) == 0x1F;
    uint8_t opcode = isIcd ? cmd[1] : (uint8_t)(cmd[0] & 0x1F);
    uint8_t lun = isIcd ? (uint8_t)(cmd[2] >> 5) : (uint8_t)(cmd[1] >> 5);
    Debug::out(LOG_DEBUG, "Scsi::processCommand -- isIcd: %d, ACSI ID: %d, LUN: %d, CMD: 0x%02x - %s", isIcd ? 1 : 0,
               acsiId, lun, opcode, getCommandName(opcode));

    // Set again for each command, since a streamed transfer before this one may have cleared it.
    sendDataAtEnd = true;

    // Just LUN 0 exists. The other LUNs still answer REQUEST SENSE and INQUIRY, which is how a
    // host finds out that nothing is there.
    if (lun != 0) {
        // requestSense and inquiry expect the 6-byte layout, so an ICD command is moved into it
        // first. opcode, lun and acsiId were taken before and are not affected.
        if (isIcd) {
            shiftIcdCommand();
        }
        if (opcode == ScsiOp::REQUEST_SENSE) {
            requestSense(lun);
        } else if (opcode == ScsiOp::INQUIRY) {
            inquiry(lun);
        } else {
            storeError(KEY_ILLEGAL_REQUEST, ASC_LUN_NOT_SUPPORTED);
            Debug::out(LOG_DEBUG, "Scsi::processCommand() - non-zero LUN, failing");
        }
    } else if (isIcd) {
        ProcICD(lun, opcode);
    } else {
        ProcScsi6(lun, opcode);
    }

    if (sendDataAtEnd) {
        Debug::out(LOG_DEBUG, "Scsi::processCommand -- now the acsiDataTrans will handle transfer to Ruvo");
        dataTrans->sendDataAndStatus();
    } else {
        Debug::out(LOG_DEBUG, "Scsi::processCommand -- data was already sent to Ruvo, just send status (0x%02x) to Ruvo",
                   devInfo[acsiId].status);
        // The stored status is used because a streamed transfer learns of a medium error only
        // after its data have begun to flow.
        dataTrans->sendStatusAfterWrite(devInfo[acsiId].status);
    }
}

// Joins two sources of a change: the flag of the medium itself and the unitAttention set when
// another medium was bound to the ID. Both are cleared in one go, so a change seen by both is
// reported once and the repeated command goes through.
bool Scsi::takeMediumChange(bool honourPendingAttention)
{
    bool changed = dataMedia->mediaChanged();
    if (honourPendingAttention && devInfo[acsiId].unitAttention) {
        changed = true;
        devInfo[acsiId].unitAttention = false;
    }
    if (changed) {
        dataMedia->setMediaChanged(false);
    }
    return changed;
}

// The order of the checks decides which error the ST sees: missing medium, then changed medium,
// then access rights, then unknown opcode. The handler runs only if all of them pass.
void Scsi::ProcScsi6(uint8_t, uint8_t opcode)
{
    DevInfo& dev = devInfo[acsiId];
    // Comes before the change check, so a read or write without a medium does not use up a pending
    // change; it is still reported later.
    if (!dataMedia->isInit() && isOneOf(opcode, {ScsiOp::FORMAT_UNIT, ScsiOp::READ6, ScsiOp::WRITE6})) {
        storeError(KEY_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
        return;
    }
    // INQUIRY and REQUEST SENSE must work while a change is pending. The && keeps takeMediumChange
    // from being called for them, as the call itself clears the flags.
    if (opcode != ScsiOp::INQUIRY && opcode != ScsiOp::REQUEST_SENSE && takeMediumChange(true)) {
        storeError(KEY_UNIT_ATTENTION, ASC_MEDIUM_MAY_HAVE_CHANGED);
        return;
    }
    if (dev.accessType == MEDIA_ACCESS_READ_ONLY && isOneOf(opcode, {ScsiOp::FORMAT_UNIT, ScsiOp::WRITE6})) {
        storeError(KEY_ILLEGAL_REQUEST, ASC_INVALID_COMMAND);
        return;
    }
    if (dev.accessType == MEDIA_ACCESS_NO_DATA &&
        isOneOf(opcode, {ScsiOp::FORMAT_UNIT, ScsiOp::WRITE6, ScsiOp::READ6})) {
        storeError(KEY_ILLEGAL_REQUEST, ASC_INVALID_COMMAND);
        return;
    }
    for (const CommandEntry& e : kAcsiCommands) {
        if (e.opcode == opcode) {
            (this->*e.handler)();
            return;
        }
    }
    storeError(KEY_ILLEGAL_REQUEST, ASC_INVALID_COMMAND);
}

// Same order of checks as ProcScsi6, with the ICD opcodes. INQUIRY is the one command let through
// while a change is pending.
void Scsi::ProcICD(uint8_t, uint8_t opcode)
{
    DevInfo& dev = devInfo[acsiId];
    if (!dataMedia->isInit() && isOneOf(opcode, {ScsiOp::READ_CAPACITY, ScsiOp::READ10, ScsiOp::WRITE10})) {
        storeError(KEY_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
        Debug::out(LOG_DEBUG, "Scsi::ProcICD - dataMedia is not init, returning status according to init");
        return;
    }
    if (opcode != ScsiOp::INQUIRY && takeMediumChange(true)) {
        storeError(KEY_UNIT_ATTENTION, ASC_MEDIUM_MAY_HAVE_CHANGED);
        Debug::out(LOG_DEBUG,
                   "Scsi::ProcICD - media changed, and this isn't INQUIRY command, returning UNIT ATTENTION");
        return;
    }
    if (dev.accessType == MEDIA_ACCESS_READ_ONLY && opcode == ScsiOp::WRITE10) {
        storeError(KEY_ILLEGAL_REQUEST, ASC_INVALID_COMMAND);
        Debug::out(LOG_DEBUG, "Scsi::ProcICD - tried to WRITE on READ ONLY media, fail");
        return;
    }
    if (dev.accessType == MEDIA_ACCESS_NO_DATA && isOneOf(opcode, {ScsiOp::READ10, ScsiOp::WRITE10, ScsiOp::VERIFY10})) {
        storeError(KEY_ILLEGAL_REQUEST, ASC_INVALID_COMMAND);
        Debug::out(LOG_DEBUG, "Scsi::ProcICD - READ / WRITE / VERIFY on empty media, fail");
        return;
    }
    for (const CommandEntry& e : kIcdCommands) {
        if (e.opcode == opcode) {
            (this->*e.handler)();
            return;
        }
    }
    storeError(KEY_ILLEGAL_REQUEST, ASC_INVALID_COMMAND);
}

// Moves bytes 1 to 6 down by one, so the opcode lands in cmd[0] and the allocation length in
// cmd[4], as in a 6-byte command. The ranges overlap, hence memmove. Run it once per command; a
// second shift would misplace every field.
void Scsi::shiftIcdCommand()
{
    memmove(cmd, cmd + 1, 6);
}

// Each result goes to two places: dataTrans sends the status for this command, and DevInfo keeps
// status and sense for a later REQUEST SENSE on the same ID. Storing a good result therefore also
// wipes the sense of an earlier error.
void Scsi::storeSenseAndStatus(uint8_t status, uint8_t key, uint8_t asc, uint8_t ascq)
{
    DevInfo& dev = devInfo[acsiId];
    dev.status = status;
    dev.senseKey = key;
    dev.asc = asc;
    dev.ascq = ascq;
    dataTrans->setStatus(status);
}

// The table also uses this for RESERVE, RELEASE and SEND_DIAGNOSTIC, so these only report whether
// the medium is ready and do nothing else.
void Scsi::testUnitReady()
{
    if (dataMedia->isInit()) {
        storeGood();
    } else {
        storeError(KEY_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
    }
}

void Scsi::inquiryIcd()
{
    shiftIcdCommand();
    inquiry(0);
}

// Describes the ID to the host. The reply is built at full size and then cut or padded to the
// length asked for. A pending unitAttention of the ID is left alone, so the next command that
// checks for it still reports it.
void Scsi::inquiry(uint8_t lun)
{
    if (dataMedia->mediaChanged()) {
        storeGood();
        dataMedia->setMediaChanged(false);
    }
    if (cmd[1] & 0x01) {   // EVPD pages are not offered
        storeError(KEY_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        return;
    }

    uint8_t reply[InquiryData::kSize];
    memset(reply, 0, sizeof(reply));
    // 0x7F tells the host that no device can exist at this LUN; 0x00 is a disk.
    reply[InquiryData::kDeviceType] = (lun != 0) ? 0x7F : 0x00;
    reply[InquiryData::kRemovable] = 0x80;
    reply[InquiryData::kVersion] = 0x02;
    reply[InquiryData::kResponseFormat] = 0x02;
    // This length counts the bytes after itself. It is byte 4, so 5 bytes of the total are not
    // included.
    reply[InquiryData::kAdditionalLength] = InquiryData::kSize - 5;
    memcpy(reply + InquiryData::kVendor, "TAVRIK  ", 8);

    const AttachedMedia* am = getAttachedMediaForId(acsiId);
    int type = am ? am->sourceType : MEDIA_SOURCE_NONE;
    // Each text is padded to four characters, because the product field below has a fixed width.
    char typeText[8];
    switch (type) {
    case MEDIA_SOURCE_IMAGE: strcpy(typeText, "IMG "); break;
    case MEDIA_SOURCE_TRANSLATEDBOOT: strcpy(typeText, "QVDD"); break;
    case MEDIA_SOURCE_DEVICE: strcpy(typeText, "RAW "); break;
    case MEDIA_SOURCE_SD_CARD: strcpy(typeText, "SD  "); break;
    default: snprintf(typeText, sizeof(typeText), "%4d", type % 10000); break;
    }
    char product[17];
    // Adds up to exactly 16 characters: 9 for the name and its space, 1 for the ID, 1 space, 4 for
    // the type and 1 space. The 17th byte is for the terminator, which is not copied into the
    // reply.
    snprintf(product, sizeof(product), "Quorvane %c %.4s ", '0' + acsiId, typeText);
    memcpy(reply + InquiryData::kProduct, product, 16);
    memcpy(reply + InquiryData::kRevision, "2.20", 4);
    memcpy(reply + InquiryData::kDate, "05/10/18", 8);

    uint32_t n = cmd[4];
    // A short request gets just the start of the reply, and 0 gets no data. A longer one is filled
    // up, so that the ST receives as many bytes as it asked for.
    if (n <= (uint32_t)InquiryData::kSize) {
        dataTrans->addDataBfr(reply, (int)n, false);
    } else {
        dataTrans->addDataBfr(reply, InquiryData::kSize, false);
        dataTrans->padDataToCount(n);
    }
    storeGood();
}

void Scsi::requestSense(uint8_t lun)
{
    if (dataMedia->mediaChanged()) {
        storeGood();
        dataMedia->setMediaChanged(false);
    }

    DevInfo& dev = devInfo[acsiId];
    uint8_t key = dev.senseKey;
    uint8_t asc = dev.asc;
    uint8_t ascq = dev.ascq;
    if (lun != 0) {
        // The stored sense belongs to LUN 0, so another LUN gets a fixed answer. A pending
        // unitAttention stays set in this case.
        key = KEY_ILLEGAL_REQUEST;
        asc = ASC_LUN_NOT_SUPPORTED;
        ascq = 0;
    } else if (dev.unitAttention) {   // a pending change is reported here, once
        key = KEY_UNIT_ATTENTION;
        asc = ASC_MEDIUM_MAY_HAVE_CHANGED;
        ascq = 0;
        dev.unitAttention = false;
    }

    uint32_t n = cmd[4];
    for (uint32_t i = 0; i < n; i++) {
        uint8_t v = 0;
        switch (i) {
        case SenseData::kResponseCode: v = SenseData::kCurrentValid; break;
        case SenseData::kKey: v = key; break;
        case SenseData::kAdditionalLength: v = (uint8_t)(n - 7); break;
        case SenseData::kAsc: v = asc; break;
        case SenseData::kAscq: v = ascq; break;
        default: break;
        }
        dataTrans->addDataByte(v);
    }
    // Sense is handed out once: this clears it, and the next REQUEST SENSE reports no error unless
    // a command failed in between.
    storeGood();
}

// Builds the pages first, because the header has to state their length, and then sends exactly n
// bytes. A smaller n cuts the reply off, a larger one is filled with zeros.
void Scsi::modeSense6()
{
    // The mask removes the two upper bits, which choose the kind of values; the reply is the same
    // for each kind.
    uint8_t page = cmd[2] & 0x3F;
    uint32_t n = cmd[4];
    // Exactly large enough for both pages of 8 bytes; another page needs a larger buffer.
    uint8_t pages[16];
    int pagesLen = 0;
    if (page == 0x0A || page == kModePageAll) {
        memcpy(pages + pagesLen, kModePage0A, sizeof(kModePage0A));
        pagesLen += (int)sizeof(kModePage0A);
    }
    if (page == 0x0B || page == kModePageAll) {
        memcpy(pages + pagesLen, kModePage0B, sizeof(kModePage0B));
        pagesLen += (int)sizeof(kModePage0B);
    }
    if (pagesLen == 0) {
        storeError(KEY_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        return;
    }

    for (uint32_t i = 0; i < n; i++) {
        uint8_t v = 0;
        if (i == 0) {
            // The length does not count its own byte, so the 4-byte header adds 3. One page gives
            // 8 + 3 = 11, both give 16 + 3 = 19.
            v = (uint8_t)(pagesLen + 3);
        } else if (i >= (uint32_t)kModeHeaderSize && i < (uint32_t)(kModeHeaderSize + pagesLen)) {
            v = pages[i - kModeHeaderSize];
        }
        dataTrans->addDataByte(v);
    }
    storeGood();
}

// Sends two 32-bit values, the last sector number and the sector size. A medium of 1000 sectors
// reports 999, because numbering starts at 0.
void Scsi::readCapacity()
{
    int64_t bytes = 0;
    int64_t sectors = 0;
    if (dataMedia->isInit()) {
        dataMedia->getCapacity(bytes, sectors);
    }
    // The last LBA; nothing for an empty medium, and the 32-bit maximum for a
    // medium too large to express.
    uint32_t lastLba = 0;
    if (sectors > 0) {
        lastLba = (sectors - 1 > 0xFFFFFFFFLL) ? 0xFFFFFFFFu : (uint32_t)(sectors - 1);
    }
    dataTrans->addDataDword(lastLba);
    dataTrans->addDataDword(IMedia::kSectorSize);
    storeGood();
}

// Clears only the first 100 sectors, one at a time, and leaves the rest of the medium as it was.
// On a write error it stops, with the sectors before it already cleared.
void Scsi::formatUnit()
{
    memset(dataBuffer, 0, IMedia::kSectorSize);
    for (int64_t s = 0; s < 100; s++) {
        if (!dataMedia->writeSectors(s, 1, dataBuffer)) {
            storeError(KEY_MEDIUM_ERROR, ASC_NO_ADDITIONAL_SENSE);
            return;
        }
    }
    storeGood();
}

void Scsi::readWrite6(bool read)
{
    // The sector number has 21 bits; the mask removes the LUN from the upper bits of cmd[1]. Bytes
    // 0x01, 0x02, 0x03 give sector 0x010203, which is 66051.
    int64_t sectorNo = ((int64_t)(cmd[1] & 0x1F) << 16) | ((int64_t)cmd[2] << 8) | cmd[3];
    // In the 6-byte form a count of 0 stands for 256 sectors. In the 10-byte form 0 means that
    // nothing is transferred.
    uint32_t count = cmd[4] ? cmd[4] : 256;
    readWriteGeneric(read, sectorNo, count);
}

void Scsi::readWrite10(bool read)
{
    // The command is not shifted here: the sector number fills cmd[3] to cmd[6] and the count is
    // in cmd[8] and cmd[9].
    int64_t sectorNo = Utils::getDword(cmd + 3);
    uint32_t count = Utils::getWord(cmd + 8);
    readWriteGeneric(read, sectorNo, count);
}

void Scsi::verify10()
{
    // Without this bit the ST sends no data to compare, and the command succeeds without touching
    // the medium.
    bool byteCheck = (cmd[2] & 0x02) != 0;
    int64_t sectorNo = Utils::getDword(cmd + 3);
    uint32_t count = Utils::getWord(cmd + 8);
    if (!byteCheck) {
        storeGood();
        return;
    }
    if (compareSectors(sectorNo, count)) {
        storeGood();
    } else {
        storeError(KEY_MISCOMPARE, ASC_MISCOMPARE_DURING_VERIFY);
    }
}

// Common path of the four read and write commands. It checks size and range before any data move,
// picks the buffered or the streamed way, and stores the final status, so the sector methods only
// return success or failure.
bool Scsi::readWriteGeneric(bool read, int64_t sectorNo, uint32_t count)
{
    // A transfer of exactly 16 MB is refused too, since a 24-bit count ends at 0xFFFFFF. With
    // 512-byte sectors, 32767 sectors pass and 32768 do not.
    if ((uint64_t)count * IMedia::kSectorSize >= kMaxTransferBytes) {
        Debug::out(LOG_ERROR, "Scsi::readWriteGeneric() - tried to transfer more than 16 MB of data of once, fail");
        storeError(KEY_ILLEGAL_REQUEST, ASC_NO_ADDITIONAL_SENSE);
        return false;
    }
    int64_t bytes = 0;
    int64_t sectors = 0;
    dataMedia->getCapacity(bytes, sectors);
    // Subtracting instead of adding keeps the sum from overflowing. On a medium of 1000 sectors,
    // 10 sectors from 990 pass and 11 do not. A count of 0 at sector 1000 is accepted.
    if (sectorNo < 0 || sectorNo > sectors || (int64_t)count > sectors - sectorNo) {
        Debug::out(LOG_ERROR, "Scsi::readWriteGeneric() - tried to go out of range");
        storeError(KEY_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
        return false;
    }

    bool ok;
    // A smaller count is sure to fit into dataBuffer in one piece.
    if (count < kStreamChunkSectors) {
        ok = read ? readSectors_small(sectorNo, count) : writeSectors_small(sectorNo, count);
    } else {
        ok = read ? readSectors(sectorNo, count) : writeSectors(sectorNo, count);
    }
    if (ok) {
        storeGood();
    } else {
        storeError(KEY_MEDIUM_ERROR, ASC_NO_ADDITIONAL_SENSE);
    }
    return ok;
}

// Only queues the data; processCommand sends them together with the status. A failed read queues
// nothing, so the error goes out without data.
bool Scsi::readSectors_small(int64_t sectorNo, uint32_t count)
{
    if (count == 0) {
        return true;
    }
    if (!dataMedia->readSectors(sectorNo, count, dataBuffer)) {
        Debug::out(LOG_DEBUG, "Scsi::readSectors_small() - failed for startSectorNo: 0x%x, sectorCountNow: 0x%x",
                   (unsigned)sectorNo, count);
        return false;
    }
    dataTrans->addDataBfr(dataBuffer, (int)(count * IMedia::kSectorSize), false);
    return true;
}

// All data are received before the medium is touched, so a broken transfer writes nothing.
bool Scsi::writeSectors_small(int64_t sectorNo, uint32_t count)
{
    if (count == 0) {
        return true;   // nothing to receive: the status alone ends the command
    }
    if (!dataTrans->recvData(dataBuffer, count * IMedia::kSectorSize)) {
        Debug::out(LOG_ERROR, "Scsi::writeSectors() - recvData() failed");
        return false;
    }
    if (!dataMedia->writeSectors(sectorNo, count, dataBuffer)) {
        Debug::out(LOG_ERROR, "Scsi::writeSectors() - dataMedia->writeSectors() failed");
        return false;
    }
    return true;
}

// Sends while reading, one block at a time: 5000 sectors go as 2048, 2048 and 904. The caller must
// have limited the count to what the chip can be told.
bool Scsi::readSectors(int64_t sectorNo, uint32_t count)
{
    if (!dataTrans->sendData_start(count * IMedia::kSectorSize, 0, false)) {
        Debug::out(LOG_ERROR, "Scsi::readSectors() - sendData_start() failed");
        return false;
    }
    // Set only after the start succeeded. If the start fails, the error still goes out the normal
    // way through sendDataAndStatus.
    sendDataAtEnd = false;

    // Once the chip was told the byte count, every announced block is sent,
    // zeros after a failed read, so the link stays in step; the error follows
    // in the status.
    bool ok = true;
    while (count > 0) {
        uint32_t now = count < kStreamChunkSectors ? count : kStreamChunkSectors;
        if (ok && !dataMedia->readSectors(sectorNo, now, dataBuffer)) {
            Debug::out(LOG_DEBUG,
                       "Scsi::readSectors() - dataMedia->readSectors() failed for startSectorNo: 0x%x, "
                       "sectorCountNow: 0x%x",
                       (unsigned)sectorNo, now);
            ok = false;
        }
        if (!ok) {
            memset(dataBuffer, 0, now * IMedia::kSectorSize);
        }
        // If the link itself fails, there is no point in sending the rest, so the loop ends at
        // once.
        if (!dataTrans->sendData_transferBlock(dataBuffer, now * IMedia::kSectorSize)) {
            Debug::out(LOG_DEBUG,
                       "Scsi::readSectors() - dataTrans->sendData_transferBlock() failed for startSectorNo: 0x%x, "
                       "sectorCountNow: 0x%x",
                       (unsigned)sectorNo, now);
            return false;
        }
        sectorNo += now;
        count -= now;
    }
    return ok;
}

// Writes each block as it arrives. When a later block fails, the ones before it are already on the
// medium; the ST learns only that the command as a whole failed.
bool Scsi::writeSectors(int64_t sectorNo, uint32_t count)
{
    if (!dataTrans->recvData_start(count * IMedia::kSectorSize)) {
        Debug::out(LOG_ERROR, "Scsi::writeSectors() - recvData_start() failed");
        return false;
    }
    sendDataAtEnd = false;

    // After a failed write the rest is still received (and dropped) so the
    // link stays in step; the error follows in the status.
    bool ok = true;
    while (count > 0) {
        uint32_t now = count < kStreamChunkSectors ? count : kStreamChunkSectors;
        if (!dataTrans->recvData_transferBlock(dataBuffer, now * IMedia::kSectorSize)) {
            Debug::out(LOG_ERROR, "Scsi::writeSectors() - dataTrans->recvData_transferBlock() failed");
            return false;
        }
        if (ok && !dataMedia->writeSectors(sectorNo, now, dataBuffer)) {
            Debug::out(LOG_ERROR, "Scsi::writeSectors() - dataMedia->writeSectors() failed");
            ok = false;
        }
        sectorNo += now;
        count -= now;
    }
    return ok;
}

// Returns true only if every block arrived, could be read from the medium and was equal. verify10
// reports any other outcome as a miscompare.
bool Scsi::compareSectors(int64_t sectorNo, uint32_t count)
{
    if (count == 0) {
        return true;
    }
    if (!dataTrans->recvData_start(count * IMedia::kSectorSize)) {
        Debug::out(LOG_ERROR, "Scsi::compareSectors() - recvData_start() failed");
        return false;
    }

    // A mismatch does not end the exchange early: the announced data are all received.
    bool same = true;
    while (count > 0) {
        uint32_t now = count < kStreamChunkSectors ? count : kStreamChunkSectors;
        uint32_t bytes = now * IMedia::kSectorSize;
        if (!dataTrans->recvData_transferBlock(dataBuffer, bytes)) {
            Debug::out(LOG_ERROR, "Scsi::compareSectors() - dataTrans->recvData_transferBlock() failed");
            return false;
        }
        // After the first difference or read error the medium is not read again; the remaining
        // passes only take in data.
        if (same && !dataMedia->readSectors(sectorNo, now, dataBuffer2)) {
            Debug::out(LOG_ERROR, "Scsi::compareSectors() - dataMedia->readSectors() failed");
            same = false;
        }
        if (same && memcmp(dataBuffer, dataBuffer2, bytes) != 0) {
            Debug::out(LOG_ERROR, "Scsi::compareSectors() - data mismatch");
            same = false;
        }
        sectorNo += now;
        count -= now;
    }
    return same;
}
