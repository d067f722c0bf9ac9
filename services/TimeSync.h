#pragma once
#include <atomic>
#include <cstdint>
#include <string>

// Status mirror of the web time download (the download states).
extern std::atomic<uint8_t> timeSyncWebStatus;

// Keeps the system clock right: up to three NTP requests 5 s apart, then the
// maker's time page through the download thread; again 30 min after a success
// or 60 s after a failure. Driven by the periodic thread.
class TimeSync {
public:
    enum State {
        TS_STATE_START = 0,
        TS_STATE_SYNCED = 1,
        TS_STATE_NTP_SENT_1 = 4,
        TS_STATE_NTP_SENT_2 = 5,
        TS_STATE_NTP_SENT_3 = 6,
        TS_STATE_NTP_FAILED = 7,
        TS_STATE_WEB_PENDING = 9,
        TS_STATE_WEB_FAILED = 10,
    };

    static const uint32_t kFirstStepMs = 1000;
    static const uint32_t kReplyWaitMs = 5000;
    static const uint32_t kResyncMs = 1800000;
    static const uint32_t kRetryMs = 60000;
    static const uint32_t kWebPollMs = 300;
    static const uint16_t kNtpPort = 123;

    TimeSync();
    ~TimeSync();
    TimeSync(const TimeSync&) = delete;
    TimeSync& operator=(const TimeSync&) = delete;

    void process(bool replyReady);
    bool waitingForReply() const;
    int getSocket() const { return sock; }
    uint32_t getNextProcessTime() const { return nextProcessTime; }
    int getState() const { return eState; }

    // Where the NTP server listens and where the time page lives (tests point both at loopback).
    static void setServiceEndpoints(uint16_t ntpPort, const std::string& timePageUrl);
    static std::string defaultTimePageUrl();

private:
    void sendNtpPacket();
    void recvNtpPacket();
    void sendWebRequest();
    void checkWebRequestResult();
    void closeSocket();
    bool setTimeFromPage();

    uint32_t nextProcessTime;
    int eState;
    int sock = -1;
    uint32_t serverAddr = 0;   // network order, of the request sent last
};
