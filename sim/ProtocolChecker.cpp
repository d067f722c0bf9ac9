/*
 * Collects findings under one mutex, keeping the first kMaxFindings and only counting later ones
 * until clear() resets both.
 */
#include "sim/ProtocolChecker.h"

void ProtocolChecker::add(const std::string& finding)
{
    std::lock_guard<std::mutex> lock(mtx);
    if (list.size() < kMaxFindings) {
        list.push_back(finding);
    } else {
        dropped++;
    }
}

std::vector<std::string> ProtocolChecker::findings() const
{
    std::lock_guard<std::mutex> lock(mtx);
    std::vector<std::string> out = list;
    // Added to the copy only, so the stored list stays within its limit.
    if (dropped) {
        out.push_back("... and " + std::to_string(dropped) + " more");
    }
    return out;
}

void ProtocolChecker::clear()
{
    std::lock_guard<std::mutex> lock(mtx);
    list.clear();
    dropped = 0;
}
