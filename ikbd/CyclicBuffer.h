#pragma once
#include <cstdint>

// A 256-byte ring; the byte indexes wrap on their own.
class CyclicBuffer {
public:
    static constexpr int CAPACITY = 256;

    void init();
    void add(uint8_t value);   // dropped when full
    uint8_t get();             // 0 when empty
    uint8_t peek() const;      // 0 when empty
    uint8_t peekWithOffset(int offset) const;   // 0 past the end

    int count = 0;

private:
    uint8_t buffer[CAPACITY] = {0};
    uint8_t addPos = 0;
    uint8_t getPos = 0;
};
