/*
 * Remembers the last command with its status and any data bound for the ST, so that a repeated
 * command can be answered from the copy. A caller compares the new command first, then restores
 * the command fields, data and status.
 */
#include "core/RetryModule.h"

#include <cstring>

#include "core/AcsiDataTrans.h"

RetryModule::RetryModule()
{
    memset(command, 0, sizeof(command));
    data = new uint8_t[kBufferSize]();
}

RetryModule::~RetryModule()
{
    delete[] data;
}

bool RetryModule::isThisRetryOfLastCommand(const uint8_t* cmd, bool icd) const
{
    // An ICD command is compared over 11 bytes, a plain one over 6; bytes after that may differ.
    return memcmp(command, cmd, icd ? 11 : 6) == 0;
}

void RetryModule::makeCopyOfCommand(const uint8_t* command14, bool icd, uint8_t op, uint8_t t1, uint8_t t2,
                                    uint8_t mod)
{
    memcpy(command, command14, kCommandSize);
    isIcd = icd;
    opcode = op;
    tag1 = t1;
    tag2 = t2;
    module = mod;
}

void RetryModule::restoreCommand(uint8_t* command14, bool& icd, uint8_t& op, uint8_t& t1, uint8_t& t2,
                                 uint8_t& mod) const
{
    memcpy(command14, command, kCommandSize);
    icd = isIcd;
    op = opcode;
    t1 = tag1;
    t2 = tag2;
    mod = module;
}

void RetryModule::copyDataAndStatus(int direction, uint32_t cnt, const uint8_t* src, bool wasSet, uint8_t st)
{
    dataDirection = direction;
    // The full count is kept even when the copy below is cut to kBufferSize; restoreDataAndStatus
    // limits it.
    count = cnt;
    statusWasSet = wasSet;
    status = st;
    if (direction == TRANSFER_TO_ST && src) {
        memcpy(data, src, cnt < kBufferSize ? cnt : kBufferSize);
    }
}

void RetryModule::restoreDataAndStatus(int& direction, uint32_t& cnt, uint8_t* dst, bool& wasSet,
                                       uint8_t& st) const
{
    direction = dataDirection;
    cnt = count < kBufferSize ? count : kBufferSize;
    wasSet = statusWasSet;
    st = status;
    if (direction == TRANSFER_TO_ST && dst) {
        // dst needs room for cnt bytes, which can reach kBufferSize.
        memcpy(dst, data, cnt);
    }
}
