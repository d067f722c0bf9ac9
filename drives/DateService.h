#pragma once
#include <atomic>
#include <ctime>
#include <string>

// The device's date and time: for the ST driver (through DateAcsiCommand) and
// as a text for the web pages. Web workers call it without a lock.
class DateService {
public:
    static constexpr int kStateReady = 3;

    virtual ~DateService() = default;

    void start();
    void stop();
    bool isReady() const { return state == kStateReady; }

    // Virtual so that tests can pin the clock.
    virtual time_t getTime();
    std::string getTimeString();

private:
    std::atomic<int> state{0};
};
