#pragma once
#include <cstdint>

// Keeps the last command and the last answer sent to the ST, so that a command
// the ST repeats (module byte bit 7) can be answered again without running it.
class RetryModule {
public:
    static constexpr int kCommandSize = 14;
    static constexpr uint32_t kBufferSize = 1048576;

    RetryModule();
    ~RetryModule();
    RetryModule(const RetryModule&) = delete;
    RetryModule& operator=(const RetryModule&) = delete;

    bool isThisRetryOfLastCommand(const uint8_t* command, bool isIcd) const;
    void makeCopyOfCommand(const uint8_t* command14, bool isIcd, uint8_t opcode, uint8_t tag1, uint8_t tag2,
                           uint8_t module);
    void restoreCommand(uint8_t* command14, bool& isIcd, uint8_t& opcode, uint8_t& tag1, uint8_t& tag2,
                        uint8_t& module) const;
    void copyDataAndStatus(int direction, uint32_t count, const uint8_t* data, bool statusWasSet, uint8_t status);
    void restoreDataAndStatus(int& direction, uint32_t& count, uint8_t* data, bool& statusWasSet,
                              uint8_t& status) const;
    int getDataDirection() const { return dataDirection; }

private:
    uint8_t command[kCommandSize];
    bool isIcd = false;
    uint8_t opcode = 0;
    uint8_t tag1 = 0;
    uint8_t tag2 = 0;
    uint8_t module = 0;
    int dataDirection = 0;
    uint32_t count = 0;
    uint8_t* data;
    bool statusWasSet = false;
    uint8_t status = 0;
};
