#pragma once
#include <mutex>
#include <string>
#include <vector>

// Records what a correct host never does on the chip link. Normal flows leave it
// empty. Each finding is a short text naming the chip and what went wrong.
class ProtocolChecker {
public:
    static constexpr size_t kMaxFindings = 200;

    void add(const std::string& finding);
    std::vector<std::string> findings() const;
    void clear();

private:
    mutable std::mutex mtx;
    std::vector<std::string> list;
    size_t dropped = 0;
};
