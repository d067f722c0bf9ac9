/*
 * Sets the system clock from an NTP server and falls back to a date read from a web page. The work
 * is a state machine: process() performs one step, and nextProcessTime holds the time of the next
 * one. Up to three NTP requests are sent in a round; when they bring no usable time, a page is
 * queued for download and its status polled. Success or failure of the web step leads back to the
 * start state after a long or a short pause. The service port and page address are shared settings
 * under a mutex and are copied out before use.
 */
#include "services/TimeSync.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "core/Debug.h"
#include "core/DownloadQueue.h"
#include "core/HostSystem.h"
#include "core/PathRoot.h"
#include "core/Settings.h"
#include "core/Utils.h"

// A web request carries the address of this variable as its status mirror, and
// checkWebRequestResult polls it. It is atomic so that it can change on another thread.
std::atomic<uint8_t> timeSyncWebStatus{DOWNLOAD_STATE_QUEUED};

namespace {

// NTP packet: 48 bytes; byte 0 = leap 0, version 1, mode 0; the transmit
// timestamp's seconds are the big-endian u32 at offset 40.
constexpr int kNtpPacketSize = 48;
// The version sits in bits 3 to 5, so version 1 gives 1 << 3 = 0x08.
constexpr uint8_t kNtpRequestByte0 = 0x08;
constexpr int kNtpTransmitSeconds = 40;
constexpr uint32_t kNtpToUnixSeconds = 2208988800u;   // 1900 to 1970
constexpr int kMaxDatagram = 1500;
constexpr int kMinYear = 2018;
constexpr int kMaxYear = 2050;

const char* const kTimePagePath = "/quorvane/time.php";
const char* const kTimePageFile = "/tmp/time.php";
const char* const kTimeSyncLog = "/tmp/timesync.log";

// Guards the port and the page address below.
std::mutex endpointMutex;
uint16_t ntpPort = TimeSync::kNtpPort;
std::string timePageUrl = TimeSync::defaultTimePageUrl();

const char* flagText(bool b)
{
    return b ? "true" : "false";
}

}  // namespace

TimeSync::TimeSync() : nextProcessTime(Utils::getEndTime(kFirstStepMs)), eState(TS_STATE_START) {}

TimeSync::~TimeSync()
{
    closeSocket();
}

void TimeSync::setServiceEndpoints(uint16_t port, const std::string& url)
{
    std::lock_guard<std::mutex> lock(endpointMutex);
    ntpPort = port;
    timePageUrl = url;
}

std::string TimeSync::defaultTimePageUrl()
{
    return std::string(kMakerServiceUrl) + kTimePagePath;
}

bool TimeSync::waitingForReply() const
{
    // These are the only states in which process() acts on replyReady.
    return eState == TS_STATE_NTP_SENT_1 || eState == TS_STATE_NTP_SENT_2 || eState == TS_STATE_NTP_SENT_3;
}

void TimeSync::closeSocket()
{
    // A negative sock means no socket is open, so closing twice does no harm.
    if (sock >= 0) {
        close(sock);
        sock = -1;
    }
}

void TimeSync::process(bool replyReady)
{
    Debug::out(LOG_DEBUG, "TimeSync::process(%s) entering with eState=%d nextProcessTime=%u", flagText(replyReady),
               eState, nextProcessTime);
    switch (eState) {
    // Dropping the socket here gives the next round a new one, so late replies to this round
    // cannot reach it.
    case TS_STATE_SYNCED:
        closeSocket();
        nextProcessTime = Utils::getEndTime(kResyncMs);
        eState = TS_STATE_START;
        break;
    case 2:
    case TS_STATE_WEB_FAILED:
        closeSocket();
        nextProcessTime = Utils::getEndTime(kRetryMs);
        eState = TS_STATE_START;
        break;
    case TS_STATE_NTP_SENT_1:
    case TS_STATE_NTP_SENT_2:
        // Without a reply the request is repeated, and sendNtpPacket moves on to the next SENT
        // state.
        if (replyReady) {
            recvNtpPacket();
        } else {
            sendNtpPacket();
        }
        break;
    case TS_STATE_NTP_SENT_3:
        if (replyReady) {
            recvNtpPacket();
        } else {
            // The third request also went unanswered. nextProcessTime is left as it is, and the
            // web fallback follows on the next step.
            eState = TS_STATE_NTP_FAILED;
        }
        break;
    case TS_STATE_NTP_FAILED:
    case 8:
        sendWebRequest();
        break;
    case TS_STATE_WEB_PENDING:
        checkWebRequestResult();
        break;
    default:
        // TS_STATE_START has no case of its own and lands here; values from 11 up are left
        // untouched.
        if (eState < 11) {
            sendNtpPacket();
        }
        break;
    }
    Debug::out(LOG_DEBUG, "TimeSync::process(%s) exiting with eState=%d nextProcessTime=%u", flagText(replyReady),
               eState, nextProcessTime);
}

void TimeSync::sendNtpPacket()
{
    uint8_t request[kNtpPacketSize] = {0};
    request[0] = kNtpRequestByte0;

    // The socket is opened for the first request of a round and kept for the repeats, so an answer
    // to an earlier request is still received.
    if (sock < 0) {
        sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sock < 0) {
            Debug::out(LOG_ERROR, "TimeSync::sendNtpPacket(): socket : %s", strerror(errno));
            sock = -1;
            eState = TS_STATE_NTP_FAILED;
            return;
        }
    }

    Settings s;
    std::string server = s.getString("TIME_NTP_SERVER", kDefaultNtpServer);
    uint16_t port;
    {
        std::lock_guard<std::mutex> lock(endpointMutex);
        port = ntpPort;
    }
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // Only a numeric IPv4 address is accepted. A host name is not looked up; it sends the round to
    // the web fallback.
    if (inet_pton(AF_INET, server.c_str(), &to.sin_addr) != 1) {
        Debug::out(LOG_ERROR, "TimeSync::sendNtpPacket(): '%s' is not an IPv4 address", server.c_str());
        eState = TS_STATE_NTP_FAILED;
        return;
    }
    // Kept in network byte order, so recvNtpPacket can compare it directly with the sender of a
    // reply.
    serverAddr = to.sin_addr.s_addr;

    Debug::out(LOG_DEBUG, "TimeSync: requesting date from NTP %s:%d", server.c_str(), (int)port);
    if (sendto(sock, request, sizeof(request), 0, (struct sockaddr*)&to, sizeof(to)) != (ssize_t)sizeof(request)) {
        Debug::out(LOG_DEBUG, "TimeSync: could not set UDP packet: %s", strerror(errno));
        eState = TS_STATE_NTP_FAILED;
        return;
    }

    // The state counts the requests sent: the first leads to SENT_1, the repeats to SENT_2 and
    // SENT_3. It moves on only after a successful send.
    if (eState == TS_STATE_NTP_SENT_1) {
        eState = TS_STATE_NTP_SENT_2;
    } else if (eState == TS_STATE_NTP_SENT_2) {
        eState = TS_STATE_NTP_SENT_3;
    } else {
        eState = TS_STATE_NTP_SENT_1;
    }
    nextProcessTime = Utils::getEndTime(kReplyWaitMs);
}

void TimeSync::recvNtpPacket()
{
    uint8_t reply[kMaxDatagram];
    struct sockaddr_storage from;
    socklen_t fromLen = sizeof(from);
    memset(&from, 0, sizeof(from));
    ssize_t got = recvfrom(sock, reply, sizeof(reply), 0, (struct sockaddr*)&from, &fromLen);
    if (got < 0) {
        Debug::out(LOG_ERROR, "TimeSync: could not recieve packet: %s", strerror(errno));
        eState = TS_STATE_NTP_FAILED;
        return;
    }

    char fromText[INET_ADDRSTRLEN] = {0};
    unsigned short fromPort = 0;
    const struct sockaddr_in* in = (const struct sockaddr_in*)&from;
    // The address fields are meaningful only for an IPv4 sender with a complete address, so this
    // is settled before they are used.
    bool fromIpv4 = from.ss_family == AF_INET && fromLen >= sizeof(struct sockaddr_in);
    if (fromIpv4) {
        inet_ntop(AF_INET, &in->sin_addr, fromText, sizeof(fromText));
        fromPort = ntohs(in->sin_port);
    }
    Debug::out(LOG_DEBUG, "TimeSync: NTP Packet received from %s:%hu %ldbytes", fromText, fromPort, (long)got);

    // Only the server asked may set the clock, and only with a whole packet; anything
    // else is dropped while the current try keeps waiting.
    uint16_t expectedPort;
    {
        std::lock_guard<std::mutex> lock(endpointMutex);
        expectedPort = ntpPort;
    }
    if (!fromIpv4 || in->sin_addr.s_addr != serverAddr || fromPort != expectedPort) {
        Debug::out(LOG_ERROR, "TimeSync: packet not from the NTP server asked, ignored");
        // State and deadline stay unchanged, so a stray packet neither uses up a try nor extends
        // the wait.
        return;
    }
    if (got < kNtpPacketSize) {
        Debug::out(LOG_ERROR, "TimeSync: NTP packet too short (%ld bytes), ignored", (long)got);
        return;
    }

    uint32_t ntpSeconds = Utils::getDword(reply + kNtpTransmitSeconds);
    // For example, 3913056000 - 2208988800 = 1704067200, the start of 2024 in UTC. When the NTP
    // counter wraps to 0 in 2036, the unsigned subtraction wraps as well and still gives the right
    // second.
    uint32_t unixSeconds = ntpSeconds - kNtpToUnixSeconds;   // 32-bit on purpose: good until 2106
    // A C library without 64-bit time (the older flavours) cannot hold a time past
    // 2038-01-19: refuse it as that, not as a wrapped date in 1901.
    if (sizeof(time_t) < sizeof(int64_t) && unixSeconds > (uint32_t)INT32_MAX) {
        Debug::out(LOG_ERROR, "TimeSync: NTP time %u is past 2038, beyond this system's 32-bit time, syncByNtp fail",
                   (unsigned)unixSeconds);
        eState = TS_STATE_NTP_FAILED;
        return;
    }
    time_t ntpTime = (time_t)unixSeconds;

    struct tm local;
    struct tm utc;
    localtime_r(&ntpTime, &local);
    gmtime_r(&ntpTime, &utc);
    char localText[64];
    strftime(localText, sizeof(localText), "%c", &local);
    Debug::out(LOG_DEBUG, "TimeSync: NTP time is %s", localText);
    Debug::out(LOG_DEBUG, "TimeSync: System time is %ld seconds off", (long)(time(nullptr) - ntpTime));
    int year = utc.tm_year + 1900;
    Debug::out(LOG_DEBUG, "TimeSync: date from NTP is: %04d-%02d-%02d", year, utc.tm_mon + 1, utc.tm_mday);

    // The year is taken from the UTC breakdown, so the time zone cannot push a date across the
    // limits. Both limit years are accepted.
    if (year < kMinYear || year > kMaxYear) {
        Debug::out(LOG_ERROR,
                   "TimeSync: NTP year %04d seems to be invalid (it's not between 2018 and 2050), syncByNtp fail", year);
        eState = TS_STATE_NTP_FAILED;
        return;
    }

    struct timeval tv;
    tv.tv_sec = ntpTime;
    // Only whole seconds of the reply are used, so the clock is set to the start of that second.
    tv.tv_usec = 0;
    if (HostSystem::get().setClock(tv) != 0) {
        Debug::out(LOG_ERROR, "TimeSync: settimeofday(): %s", strerror(errno));
        eState = TS_STATE_NTP_FAILED;
        return;
    }
    Debug::out(LOG_DEBUG, "TimeSync: date set to %d", (int)unixSeconds);
    eState = TS_STATE_SYNCED;
}

void TimeSync::sendWebRequest()
{
    // Reset before the request is queued: a result left from an earlier download would be taken
    // for this one, and a reset after queueing could wipe out a new result.
    timeSyncWebStatus = DOWNLOAD_STATE_QUEUED;
    DownloadRequest request;
    {
        std::lock_guard<std::mutex> lock(endpointMutex);
        request.srcUrl = timePageUrl;
    }
    request.dstDir = PathRoot::apply("/tmp/");
    request.downloadType = DOWNLOAD_TYPE_TIME;
    request.checksum = 0;
    request.statusMirror = &timeSyncWebStatus;
    Debug::out(LOG_DEBUG, "TimeSync::sendWebRequest() %s", request.srcUrl.c_str());
    eState = TS_STATE_WEB_PENDING;
    nextProcessTime = Utils::getEndTime(kWebPollMs);
    DownloadQueue::add(request);
}

void TimeSync::checkWebRequestResult()
{
    uint8_t status = timeSyncWebStatus;
    if (status == DOWNLOAD_STATE_FAILED) {
        Debug::out(LOG_DEBUG, "TimeSync: couldn't get the time from web server...");
        eState = TS_STATE_WEB_FAILED;
        return;
    }
    // Any status other than failed or done means the download is still under way, so the state
    // stays and only the next poll is scheduled.
    if (status != DOWNLOAD_STATE_DONE) {
        nextProcessTime = Utils::getEndTime(kWebPollMs);
        return;
    }
    Debug::out(LOG_DEBUG, "TimeSync: set time from downloaded /tmp/file.php");
    // A page without a usable date, or a date the tool refuses, is a failed sync:
    // the next try comes in a minute, not in half an hour.
    eState = setTimeFromPage() ? TS_STATE_SYNCED : TS_STATE_WEB_FAILED;
}

// Takes the last non-empty line of the page, splits it at spaces and hands the third field to the
// date tool. Returns false when the file cannot be opened, the field is missing or the tool
// reports an error.
bool TimeSync::setTimeFromPage()
{
    FILE* page = fopen(PathRoot::apply(kTimePageFile).c_str(), "rte");
    if (!page) {
        Debug::out(LOG_ERROR, "TimeSync::checkWebRequestResult - cannot open %s", kTimePageFile);
        return false;
    }
    std::string last;
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t got;
    while ((got = getline(&buffer, &capacity, page)) >= 0) {
        std::string line(buffer, (size_t)got);
        // The newline is removed before the carriage return, so lines ending in either style are
        // reduced to their text and blank ones count as empty.
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            last = line;
        }
    }
    // getline allocates and enlarges this one buffer across all its calls, so a single free after
    // the loop is enough, even for an empty file.
    free(buffer);
    fclose(page);
    std::vector<std::string> fields;
    Utils::splitString(last, ' ', fields);
    if (fields.size() < 3 || fields[2].empty()) {
        Debug::out(LOG_ERROR, "TimeSync::checkWebRequestResult - no date in the time page");
        return false;
    }
    // The date is the argument of the set option, never an option of its own.
    std::string log = PathRoot::apply(kTimeSyncLog);
    int res = HostSystem::get().runWithOutput({"date", "-s", fields[2]}, log, log);
    if (res != 0) {
        Debug::out(LOG_ERROR, "TimeSync::checkWebRequestResult - date tool failed (%d)", res);
        return false;
    }
    return true;
}
