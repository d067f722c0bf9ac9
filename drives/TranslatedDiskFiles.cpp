// GEMDOS functions of the translated drive on open files: create, open, close,
// read, write, seek, date and time, and the device's own position queries.
#include "drives/TranslatedDisk.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "core/AcsiDataTrans.h"
#include "core/Debug.h"
#include "core/Utils.h"

namespace {

// Serves GEMDOS file calls from a table of open host files. Create and open translate the path,
// place a stdio stream in a free entry of files and answer with its index. Later commands carry
// that handle, look the entry up with findFileHandleSlot and work on its stream, until close
// empties the entry again. Between commands an entry remembers the direction and size of its last
// transfer and whether it was written to. lastFwrite, shared by all entries, lets a repeated write
// start again where the first attempt did.
const uint32_t kFcloseBlockSize = 16;
const long kMsdosSuperMagic = 0x4d44;

// Kept in lastOp. FILE_OP_NONE means the stream has just been opened or positioned, so either
// direction may follow without another seek.
enum FileOp { FILE_OP_NONE = 0, FILE_OP_READ = 1, FILE_OP_WRITE = 2 };

// Rounds up to a multiple of 16: 100 becomes (100 + 15) & ~15 = 112, while 112 and 0 stay as they
// are.
uint32_t roundUp16(uint32_t value)
{
    return (value + 15) & ~15u;
}

// If the file system can't be queried, the answer is false and the file is treated as not being on
// FAT.
bool isOnFatFileSystem(int fd)
{
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && fs.f_type == kMsdosSuperMagic;
}

}   // namespace

// An entry is free when it has no stream. The lowest free index is returned, or -1 when the table
// is full, which the callers answer with ENHNDL.
int TranslatedDisk::findEmptyFileSlot() const
{
    for (int i = 0; i < kFileSlots; i++) {
        if (!files[i].hostFile) {
            return i;
        }
    }
    return -1;
}

// The ST's handle is the slot's index: that is what Fclose and the rest name.
void TranslatedDisk::takeFileSlot(int slot, FILE* hostFile, const std::string& hostPath)
{
    TranslatedFile& file = files[slot];
    // Starts from a fresh entry, so lastOp, written and lastDataCount of the file that used this
    // slot before don't carry over.
    file = TranslatedFile();
    file.hostFile = hostFile;
    file.atariHandle = (uint8_t)slot;
    file.hostPath = hostPath;
}

// The stream is tested as well as the handle, so an entry that has been closed can't be found
// through a stale handle.
int TranslatedDisk::findFileHandleSlot(int atariHandle) const
{
    for (int i = 0; i < kFileSlots; i++) {
        if (files[i].hostFile && files[i].atariHandle == atariHandle) {
            return i;
        }
    }
    return -1;
}

// Measures by seeking to the end and back. At position 100 in a file of 250 bytes the result is
// 150; at or beyond the end it is 0, as it is when the position can't be read. The seeks count as
// positioning calls for stdio, and getByteCountToEndOfFile resets lastOp for that reason.
uint32_t TranslatedDisk::bytesToEndOfFile(FILE* f) const
{
    if (!f) {
        return 0;
    }
    off_t position = ftello(f);
    if (position < 0 || fseeko(f, 0, SEEK_END) != 0) {
        return 0;
    }
    off_t end = ftello(f);
    fseeko(f, position, SEEK_SET);
    return end > position ? (uint32_t)(end - position) : 0;
}

// stdio wants a positioning call between reading and writing the same stream.
void TranslatedDisk::switchDirection(TranslatedFile& file, int op)
{
    // Example: a write after a read moves by 0 bytes from the current position, which changes
    // nothing but satisfies stdio. Two reads in a row, or the first transfer after opening, need
    // no seek.
    if (file.lastOp != FILE_OP_NONE && file.lastOp != op) {
        fseeko(file.hostFile, 0, SEEK_CUR);
    }
    file.lastOp = op;
}

// The block holds the attributes in its first byte and the path after it. An existing regular file
// is emptied, as GEMDOS expects of a create call, while anything else under that name is refused.
void TranslatedDisk::onFcreate(uint8_t*)
{
    if (!receiveParamBlock("TranslatedDisk::onFcreate - failed to receive data...")) {
        return;
    }
    uint8_t attributes = dataBuffer[0];
    char* atariPath = (char*)dataBuffer + 1;
    if (containsWildcards(atariPath)) {
        dataTrans->setStatus(EACCDN);
        return;
    }
    StPath p;
    if (!translateOrAnswer(atariPath, p,
                           {"TranslatedDisk::onFcreate - %s - createFullAtariPath failed",
                            "TranslatedDisk::onFcreate -- waiting for mount, call this function again to succeed later.",
                            "TranslatedDisk::onFcreate - %s - it's read only"})) {
        return;
    }
    const std::string& hostPath = p.hostPath;
    // The slot is looked for before fopen touches the disk. If the table is full, no file is
    // created and an existing one keeps its contents.
    int slot = findEmptyFileSlot();
    if (slot < 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFcreate - %s - no empty slot", atariPath);
        dataTrans->setStatus(ENHNDL);
        return;
    }
    struct stat st;
    // A missing file is fine here, so only a successful stat can refuse the name. Without the test
    // a create call could open a pipe or a device node.
    if (stat(hostPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFcreate - %s - exists and is not a regular file", atariPath);
        dataTrans->setStatus(EACCDN);
        return;
    }
    DirTranslator& names = drives[p.driveIndex].dirTranslator;
    DirTranslator::EntryChange change = names.beforeEntryChange(hostPath);
    FILE* f = fopen(hostPath.c_str(), "wb+e");
    if (!f) {
        int err = errno;
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFcreate - %s - fopen failed : %s (ERROR %d)", atariPath, strerror(err),
                   err);
        // The mode creates missing files, so ENOENT points to a missing folder and becomes EPTHNF.
        // Running out of host descriptors is reported like a full table, with ENHNDL.
        dataTrans->setStatus(err == ENOENT ? EPTHNF : ((err == ENFILE || err == EMFILE) ? ENHNDL : EACCDN));
        return;
    }
    names.afterEntryChange(change, true);
    // Only FAT keeps these attributes; elsewhere there is nothing to set.
    if (isOnFatFileSystem(fileno(f))) {
        uint32_t fatAttributes = attributes & (FA_READONLY | FA_HIDDEN | FA_SYSTEM | FA_VOLUME | FA_DIR | FA_ARCHIVE);
        if (ioctl(fileno(f), FAT_IOCTL_SET_ATTRIBUTES, &fatAttributes) != 0) {
            Debug::out(LOG_ERROR, "TranslatedDisk::onFcreate -- failed to set (FAT) files attributes on %s",
                       hostPath.c_str());
        } else {
            Debug::out(LOG_DEBUG, "TranslatedDisk::onFcreate -- attributes %x set on %s", fatAttributes, hostPath.c_str());
        }
    }
    fclose(f);
    // This mode opens for reading and writing without emptying the file. The slot is taken only
    // once the reopening has worked, so a failure here leaves the table unchanged.
    f = fopen(hostPath.c_str(), "rb+e");
    if (!f) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFcreate - %s - fopen failed for reopening", atariPath);
        dataTrans->setStatus(EACCDN);
        return;
    }
    takeFileSlot(slot, f, hostPath);
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFcreate - %s - success, index is: %d", atariPath, slot);
    dataTrans->setStatus((uint8_t)slot);
}

// The low three bits of the first byte are the mode and the path follows it. Modes 1 and 2 open
// the stream for both reading and writing, the others for reading only.
void TranslatedDisk::onFopen(uint8_t*)
{
    if (!receiveParamBlock("TranslatedDisk::onFopen - failed to receive data...")) {
        return;
    }
    int mode = dataBuffer[0] & 0x07;
    char* atariPath = (char*)dataBuffer + 1;
    StPath p;
    if (!translateOrAnswer(
            atariPath, p,
            {"TranslatedDisk::onFopen - %s - createFullAtariPath failed",
             "TranslatedDisk::onFopen -- waiting for mount, call this function again to succeed later.",
             mode != 0 ? "TranslatedDisk::onFopen - %s - fopen mode is write, but file is read only, fail! " : nullptr})) {
        return;
    }
    const std::string& hostPath = p.hostPath;
    int slot = findEmptyFileSlot();
    if (slot < 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFopen - %s - no empty slot, failed", atariPath);
        dataTrans->setStatus(ENHNDL);
        return;
    }
    bool write = mode == 1 || mode == 2;
    struct stat st;
    bool exists = stat(hostPath.c_str(), &st) == 0;
    // Only a read of a missing file is caught here. A write mode goes on to fopen, whose rb+ does
    // not create files, so a missing file then ends with EACCDN.
    if (!write && !exists) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFopen - %s - fopen mode is just read, but the file does not exist, failed!",
                   atariPath);
        dataTrans->setStatus(EFILNF);
        return;
    }
    // Folders, pipes and device nodes open on Linux, but they are no GEMDOS files
    // (a pipe would stall the core thread, a device node reach the device itself).
    if (exists && !S_ISREG(st.st_mode)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFopen - %s - not a regular file, failed!", atariPath);
        dataTrans->setStatus(write ? EACCDN : EFILNF);
        return;
    }
    FILE* f = fopen(hostPath.c_str(), write ? "rb+e" : "rbe");
    if (!f) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFopen - %s - fopen failed!", atariPath);
        dataTrans->setStatus(EACCDN);
        return;
    }
    takeFileSlot(slot, f, hostPath);
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFopen - %s - success, index is %d", atariPath, slot);
    dataTrans->setStatus((uint8_t)slot);
}

// Any failure on the way to the disk turns the status into EINTRN, so the ST learns that data may
// be lost. The entry is emptied in either case.
void TranslatedDisk::onFclose(uint8_t* cmd)
{
    int handle = cmd[5];
    int slot = findFileHandleSlot(handle);
    if (slot < 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFclose - handle %d not found, not handled", handle);
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    // If the block can't be received, the file stays open and its entry is kept, so the handle
    // remains valid for another attempt.
    if (!dataTrans->recvData(dataBuffer, kFcloseBlockSize)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFclose - failed to receive data...");
        dataTrans->setStatus(EINTRN);
        return;
    }
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFclose - closing handle %d (index %d)", handle, slot);
    TranslatedFile& file = files[slot];
    bool ok = true;
    // The order matters: fflush hands stdio's buffer to the kernel, and only then can fsync bring
    // it to the disk. A file that was only read skips both.
    if (file.written) {
        // Data from the ST reaches the disk now, and a failed write is reported.
        ok = fflush(file.hostFile) == 0;
        // The call stands before && ok so that it runs even when the step before it failed. The
        // same holds for fclose below, which must always release the stream.
        ok = (fsync(fileno(file.hostFile)) == 0) && ok;
    }
    ok = (fclose(file.hostFile) == 0) && ok;
    if (!ok) {
        Debug::out(LOG_ERROR, "TranslatedDisk::onFclose - writing %s failed: %s", file.hostPath.c_str(), strerror(errno));
    }
    // fclose ends the stream even when it reports an error, so the entry must not keep the
    // pointer.
    file = TranslatedFile();
    dataTrans->setStatus(ok ? E_OK : EINTRN);
}

// The command carries the handle, a 24-bit count and a small seek to make before reading. The
// number of bytes read is kept for onRWDataCnt.
void TranslatedDisk::onFread(uint8_t* cmd)
{
    int handle = cmd[5];
    uint32_t byteCount = Utils::get24bits(cmd + 6);
    // The byte is signed: 0xFE means moving back by 2 bytes, 0x05 moving on by 5.
    int seekOffset = (int8_t)cmd[9];
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFread - atariHandle: %d, byteCount: %d, seekOffset: %d", handle,
               (int)byteCount, seekOffset);
    int slot = findFileHandleSlot(handle);
    if (slot < 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFread - atari handle %d not found, not handling", handle);
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    // A 24-bit count can reach 16777215, so it is limited before it is used as a length for
    // dataBuffer.
    if (byteCount > kMaxTransfer) {
        Debug::out(LOG_DEBUG,
                   "TranslatedDisk::onFread - trying to transfer more than MAX SECTORS in one transfer (byteCount: %d)",
                   (int)byteCount);
        dataTrans->setStatus(EINTRN);
        return;
    }
    TranslatedFile& file = files[slot];
    if (seekOffset != 0) {
        if (fseeko(file.hostFile, seekOffset, SEEK_CUR) != 0) {
            Debug::out(LOG_DEBUG, "TranslatedDisk::onFread - fseek %d failed", seekOffset);
            dataTrans->setStatus(EINTRN);
            return;
        }
        // The seek just made is the positioning call stdio wants, so switchDirection has no need
        // to add one.
        file.lastOp = FILE_OP_NONE;
    }
    switchDirection(file, FILE_OP_READ);
    size_t got = fread(dataBuffer, 1, roundUp16(byteCount), file.hostFile);
    dataTrans->addDataBfr(dataBuffer, (int)got, true);
    file.lastDataCount = (uint32_t)got;
    if (got == byteCount) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFread - all %d bytes transfered", (int)got);
        dataTrans->setStatus(E_OK);
    } else {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFread - only %d bytes out of %d bytes transfered", (int)got,
                   (int)byteCount);
        dataTrans->setStatus(TRAN_STATUS_PARTIAL);
    }
}

namespace {
// After a failed flush: how many bytes the kernel took since positionBefore. What
// is left in the stream's buffer is dropped, so the file position matches the file.
size_t bytesInKernelSince(FILE* f, off_t positionBefore, size_t buffered)
{
    // This is the kernel's own offset, past the bytes it accepted; ftello would also count what is
    // still in the buffer.
    off_t now = lseek(fileno(f), 0, SEEK_CUR);
    // Without this the rejected bytes could still be written by a later flush or by fclose, after
    // the ST has been told they were not.
    __fpurge(f);
    clearerr(f);
    // Example: the write began at 1000 with 512 bytes, and the kernel's offset is now 1256. Then
    // 256 bytes were taken and the stream continues at 1256. A failed lseek gives -1, which counts
    // as nothing taken.
    off_t taken = now < positionBefore ? 0 : now - positionBefore;
    if (now >= 0) {
        fseeko(f, now, SEEK_SET);
    }
    // The result never exceeds what the stream had accepted for this write.
    return taken < (off_t)buffered ? (size_t)taken : buffered;
}
}  // namespace

// The steps depend on their order: settle the direction, find the start position, record it,
// receive the data, write and flush. The count reported to the ST is what the kernel took, not
// what stdio buffered.
void TranslatedDisk::onFwrite(uint8_t* cmd)
{
    int handle = cmd[5];
    uint32_t byteCount = Utils::get24bits(cmd + 6);
    int slot = findFileHandleSlot(handle);
    if (slot < 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFwrite - atariHandle %d not found, not handled", handle);
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    if (byteCount > kMaxTransfer) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFwrite - trying to transfer more than MAX SECTORS count of bytes (%d)",
                   (int)byteCount);
        dataTrans->setStatus(EINTRN);
        return;
    }
    TranslatedFile& file = files[slot];
    switchDirection(file, FILE_OP_WRITE);
    off_t positionBefore = ftello(file.hostFile);
    // A repeated Fwrite (its answer was lost) carries the same data again:
    // it goes to where the first attempt started, so it lands in the file once.
    bool retryOfLast = commandIsRetry && lastFwrite.valid && lastFwrite.slot == slot &&
                       lastFwrite.byteCount == byteCount;
    // Example: 512 bytes were written from position 1024 and the answer was lost, so the position
    // is now 1536. The repeated command moves back to 1024 and writes the same bytes over
    // themselves. If the first attempt failed before writing, the position still matches and no
    // seek is made.
    if (retryOfLast && positionBefore != lastFwrite.positionBefore) {
        if (fseeko(file.hostFile, lastFwrite.positionBefore, SEEK_SET) != 0) {
            dataTrans->setStatus(EINTRN);
            return;
        }
        positionBefore = lastFwrite.positionBefore;
    }
    // Recorded before the data is received, so a transfer that breaks off can also be repeated
    // from the same position.
    lastFwrite.valid = true;
    lastFwrite.slot = slot;
    lastFwrite.byteCount = byteCount;
    lastFwrite.positionBefore = positionBefore;

    // The transfer comes in multiples of 16 bytes, but only byteCount of them go to the file. For
    // 100 bytes, 112 are received and the last 12 are dropped.
    if (!dataTrans->recvData(dataBuffer, roundUp16(byteCount))) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFwrite - failed to get data from Ruvo");
        dataTrans->setStatus(EINTRN);
        return;
    }
    size_t written = fwrite(dataBuffer, 1, byteCount, file.hostFile);
    // The answer tells the ST its bytes are written: they must be in the kernel by then.
    if (fflush(file.hostFile) != 0) {
        written = bytesInKernelSince(file.hostFile, positionBefore, written);
    }
    // Makes onFclose flush and sync this file. It is set even after a partial write, since some
    // bytes may have reached the kernel.
    file.written = true;
    file.lastDataCount = (uint32_t)written;
    if (written == byteCount) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFwrite - all %d bytes were written", (int)written);
        dataTrans->setStatus(E_OK);
    } else {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFwrite - didn't write all data - only %d bytes out of %d were written",
                   (int)written, (int)byteCount);
        dataTrans->setStatus(TRAN_STATUS_PARTIAL);
    }
}

// The offset is signed, so -10 with mode 2 means 10 bytes before the end. Modes other than 1 and 2
// count from the start. The reply gives the new position and the bytes left after it.
void TranslatedDisk::onFseek(uint8_t* cmd)
{
    int32_t offset = (int32_t)Utils::getDword(cmd + 5);
    int handle = cmd[9];
    int seekMode = cmd[10];
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFseek - atariHandle: %d, offset: %d, seekMode: %d", handle, (int)offset,
               seekMode);
    int slot = findFileHandleSlot(handle);
    if (slot < 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFseek - atariHandle %d not found, not handled", handle);
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    TranslatedFile& file = files[slot];
    int whence = seekMode == 1 ? SEEK_CUR : (seekMode == 2 ? SEEK_END : SEEK_SET);
    // A target before the start of the file makes fseeko fail; the position then stays where it
    // was and the ST gets EINTRN.
    if (fseeko(file.hostFile, offset, whence) != 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFseek - fseek %d, %d failed", (int)offset, seekMode);
        dataTrans->setStatus(EINTRN);
        return;
    }
    file.lastOp = FILE_OP_NONE;
    off_t position = ftello(file.hostFile);
    if (position < 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFseek - ftell failed");
        dataTrans->setStatus(EINTRN);
        return;
    }
    // The helper puts the stream back where it was, so the position already read above is still
    // right when it is sent.
    uint32_t toEnd = bytesToEndOfFile(file.hostFile);
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFseek - ok, current position is %d, and we got %d bytes to end of file",
               (int)position, (int)toEnd);
    dataTrans->addDataDword((uint32_t)position);
    dataTrans->addDataDword(toEnd);
    dataTrans->padDataToMul16();
    dataTrans->setStatus(E_OK);
}

// One byte holds both the handle and the direction: 0x83 means set the time of handle 3, 0x03
// means read it. Time and date follow as two words, in the same order as in the reply.
void TranslatedDisk::onFdatime(uint8_t* cmd)
{
    int handle = cmd[5] & 0x7F;
    bool set = (cmd[5] & 0x80) != 0;
    uint16_t timeWord = Utils::getWord(cmd + 6);
    uint16_t dateWord = Utils::getWord(cmd + 8);
    int slot = findFileHandleSlot(handle);
    if (slot < 0) {
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    TranslatedFile& file = files[slot];
    // Buffered data written later would move the time again.
    fflush(file.hostFile);
    if (set) {
        struct tm t;
        Utils::fileTimeFromAtari(dateWord, timeWord, t);
        t.tm_isdst = 0;
        time_t seconds = mktime(&t);
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFdatime %hu %hu => %d (%04d-%02d-%02d %02d:%02d:%02d)", timeWord,
                   dateWord, (int)seconds, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        // The first entry is the access time and the second the modification time; both get the
        // same value. The change goes through the path kept by takeFileSlot, and this branch sends
        // no data, only a status.
        struct timeval times[2];
        times[0].tv_sec = times[1].tv_sec = seconds;
        times[0].tv_usec = times[1].tv_usec = 0;
        dataTrans->setStatus(utimes(file.hostPath.c_str(), times) == 0 ? E_OK : EINTRN);
        return;
    }
    struct stat st;
    if (stat(file.hostPath.c_str(), &st) != 0) {
        Debug::out(LOG_ERROR, "TranslatedDisk::onFdatime - stat(%s) failed, errno %d", file.hostPath.c_str(), errno);
        dataTrans->setStatus(EINTRN);
        return;
    }
    struct tm local;
    time_t mtime = st.st_mtime;
    localtime_r(&mtime, &local);
    dataTrans->addDataWord(Utils::fileTimeToAtariTime(&local));
    dataTrans->addDataWord(Utils::fileTimeToAtariDate(&local));
    dataTrans->padDataToMul16();
    dataTrans->setStatus(E_OK);
}

// Reports the stream's position, not the kernel's, so bytes that stdio has read ahead are not
// counted.
void TranslatedDisk::onFtell(uint8_t* cmd)
{
    int slot = findFileHandleSlot(cmd[5]);
    if (slot < 0) {
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    off_t position = ftello(files[slot].hostFile);
    if (position < 0) {
        dataTrans->setStatus(EINTRN);
        return;
    }
    dataTrans->addDataDword((uint32_t)position);
    dataTrans->padDataToMul16();
    dataTrans->setStatus(E_OK);
}

// The status of a transfer has no room for a byte count. After TRAN_STATUS_PARTIAL the ST can
// fetch it here; it stays until the next Fread or Fwrite on the handle replaces it.
void TranslatedDisk::onRWDataCnt(uint8_t* cmd)
{
    int slot = findFileHandleSlot(cmd[5]);
    if (slot < 0) {
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    dataTrans->addDataDword(files[slot].lastDataCount);
    dataTrans->padDataToMul16();
    dataTrans->setStatus(E_OK);
}

// Gives the same number as the second value of onFseek, but without moving the file position.
void TranslatedDisk::getByteCountToEndOfFile(uint8_t* cmd)
{
    int handle = cmd[5];
    int slot = findFileHandleSlot(handle);
    if (slot < 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::getByteCountToEndOfFile - atari handle %d not found, not handling", handle);
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    uint32_t toEnd = bytesToEndOfFile(files[slot].hostFile);
    // bytesToEndOfFile has positioned the stream, so the next transfer may go in either direction.
    files[slot].lastOp = FILE_OP_NONE;
    dataTrans->addDataDword(toEnd);
    dataTrans->padDataToMul16();
    Debug::out(LOG_DEBUG, "TranslatedDisk::getByteCountToEndOfFile - for atari handle %d - there are %d bytes until the end of file",
               handle, (int)toEnd);
    dataTrans->setStatus(E_OK);
}
