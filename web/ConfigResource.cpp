/*
 * Serves the configuration routes: log level, status, and a web terminal run over two FIFOs. For
 * the terminal, a handler opens the FIFOs if needed, takes webFifoMutex, and lets exchange send a
 * command and collect the screen text in reply, which is then sent to the browser. The descriptors
 * belong to the whole process, so the mutex keeps one request's answer from being read by another.
 */
#include "web/ConfigResource.h"

#include <cjson/cJSON.h>
#include <civetweb.h>
#include <fcntl.h>
#include <unistd.h>

#include "config/ConfigDefs.h"
#include "config/ConfigFifo.h"
#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/PathRoot.h"
#include "web/ApiHelpers.h"
#include "web/StatusReportSource.h"

using namespace ApiHelpers;

namespace {
// Shared by every web request; guarded by webFifoMutex.
int fdWebRequest = -1;
int fdWebReply = -1;
std::mutex webFifoMutex;

// One accepted loglevel value and the settings it stands for.
struct LogLevelChoice {
    const char* value;
    int level;
    bool ikbdLogs;
};
// "ll3" and "ikbdlogs" share LOG_DEBUG and differ in the flag; choosing another entry turns
// ikbdLogs off again.
const LogLevelChoice kLogLevels[] = {
    {"", LOG_INFO, false},
    {"ll1", LOG_INFO, false},
    {"ll2", LOG_ERROR, false},
    {"ll3", LOG_DEBUG, false},
    {"ikbdlogs", LOG_DEBUG, true},
};

// Non-blocking: with nobody serving the pair a full FIFO fails the request
// instead of holding the mutex for good.
int openFifo(const char* path)
{
    // On Linux, O_RDWR opens a FIFO without waiting for a peer, and holding both ends prevents
    // SIGPIPE when the peer leaves.
    return open(PathRoot::apply(path).c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}
}   // namespace

ConfigResource::ConfigResource() : reply(kBufferSize), work(kBufferSize) {}

ConfigResource::~ConfigResource()
{
    // This closes the descriptors for other ConfigResource objects too; the next openFifos call
    // opens them again.
    closeFifos();
}

void ConfigResource::closeFifos()
{
    std::lock_guard<std::mutex> lock(webFifoMutex);
    if (fdWebRequest >= 0) {
        close(fdWebRequest);
    }
    if (fdWebReply >= 0) {
        close(fdWebReply);
    }
    fdWebRequest = -1;
    fdWebReply = -1;
}

void ConfigResource::openFifos()
{
    std::lock_guard<std::mutex> lock(webFifoMutex);
    // The descriptors stay open between requests. A failed open leaves -1, which makes exchange
    // fail and lets the next request try again.
    if (fdWebRequest < 1) {
        fdWebRequest = openFifo(ConfigFifo::kWebRequest);
    }
    if (fdWebReply < 1) {
        fdWebReply = openFifo(ConfigFifo::kWebReply);
    }
}

bool ConfigResource::dispatch(mg_connection* conn, const mg_request_info* info, const std::string& rest)
{
    Debug::out(LOG_DEBUG, "ConfigResource::dispatch");
    // From here on the method is GET or POST, so the else branch for the terminal can only be a
    // POST.
    if (!isGet(info) && !isPost(info)) {
        sendMethodNotAllowed(conn, info, false);
        return true;
    }
    if (isPost(info) && rest == "loglevel") {
        onLogLevel(conn);
        return true;
    }
    if (rest == "terminal") {
        if (isGet(info)) {
            onTerminalGet(conn);
        } else {
            onTerminalPost(conn);
        }
        return true;
    }
    if (isGet(info) && rest.empty()) {
        Debug::out(LOG_DEBUG, "/config GET");
        sendJson(conn, std::string("{\"config\":[") + "]}");
        return true;
    }
    if (isGet(info) && rest == "status") {
        Debug::out(LOG_DEBUG, "/config/status GET");
        sendJson(conn, StatusReportSource::get(StatusReportSource::kFormJson));
        return true;
    }
    // No route matched and nothing has been sent, so false leaves the answer to the caller.
    return false;
}

void ConfigResource::onLogLevel(mg_connection* conn)
{
    Debug::out(LOG_DEBUG, "/config/loglevel POST");
    std::string body = readBody(conn, 1024);
    std::string value;
    getVar(body, "loglevel", 1024, value);
    for (const LogLevelChoice& choice : kLogLevels) {
        if (value == choice.value) {
            flags.logLevel = choice.level;
            flags.ikbdLogs = choice.ikbdLogs;
            Debug::out(LOG_INFO, "Log level changed from web to level %d", choice.level);
            mg_printf(conn, "HTTP/1.1 200 OK\r\n\r\n");
            return;
        }
    }
    mg_printf(conn, "HTTP/1.1 400 unknown loglevel\r\n");
}

// The caller must hold webFifoMutex and keep it until it has finished with reply, which the next
// exchange overwrites.
bool ConfigResource::exchange(uint8_t cmd, uint8_t param)
{
    // Cleared first, so a failure before the text is read does not leave the previous screen
    // behind.
    reply[0] = 0;
    if (fdWebRequest < 0 || fdWebReply < 0) {
        return false;
    }
    emptyFd(fdWebReply);   // a late answer to a request that timed out
    uint8_t request[ConfigFifo::kRequestSize] = {1, cmd, param};
    // Three bytes are far below PIPE_BUF, so the write goes in whole or fails; half a request
    // cannot stay in the FIFO.
    if (write(fdWebRequest, request, sizeof(request)) != (ssize_t)sizeof(request)) {
        return false;
    }
    // The answer starts with a two-byte length in the machine's own byte order, followed by that
    // many bytes. At most 65535 can come, which fits the 102400 bytes of reply. A length of 0 is a
    // success with empty text.
    uint16_t count = 0;
    if (!receiveStream((int)sizeof(count), (uint8_t*)&count, fdWebReply)) {
        return false;
    }
    int length = 0;
    if (count > 0) {
        if ((int)count >= kBufferSize || !receiveStream(count, reply.data(), fdWebReply)) {
            return false;
        }
        length = translateVT52toVT100(reply.data(), work.data(), count, kBufferSize - 1);
    }
    // sendTerminalText measures the text with strlen, so it needs this zero.
    reply[(size_t)length] = 0;
    return true;
}

void ConfigResource::onTerminalGet(mg_connection* conn)
{
    Debug::out(LOG_DEBUG, "/config/terminal GET");
    // openFifos takes webFifoMutex itself, and the mutex is not recursive, so it must be called
    // before the lock below.
    openFifos();
    std::lock_guard<std::mutex> lock(webFifoMutex);
    // The result is not checked: the refresh that follows overwrites reply and decides whether the
    // request succeeds.
    exchange(CFG_CMD_SET_RESOLUTION, 2);
    if (!exchange(CFG_CMD_REFRESH, 0)) {
        Debug::out(LOG_ERROR, "could not send config command");
        mg_printf(conn, "HTTP/1.1 500 Server Error - could not send config command\r\n\r\n");
        return;
    }
    // Still under the lock, because reply is shared by requests running at the same time.
    sendTerminalText(conn, (const char*)reply.data());
}

void ConfigResource::onTerminalPost(mg_connection* conn)
{
    Debug::out(LOG_DEBUG, "/config/terminal POST");
    if (refuseNonJson(conn)) {
        return;
    }
    std::string body = readBody(conn, 1023);
    if (body.empty()) {
        mg_printf(conn, "HTTP/1.1 200 OK\r\n\r\n");
        return;
    }
    // The key may be a character of a password: logged as having come, never by value.
    Debug::out(LOG_DEBUG, "json: a key arrived");
    cJSON* root = cJSON_Parse(body.c_str());
    if (!root) {
        Debug::out(LOG_ERROR, "json malformed");
        mg_printf(conn, "HTTP/1.1 400 Bad Request - json malformed\r\n\r\n");
        return;
    }
    cJSON* key = cJSON_GetObjectItem(root, "key");
    if (!key) {
        Debug::out(LOG_ERROR, "key code missing");
        mg_printf(conn, "HTTP/1.1 400 Bad Request - key code missing\r\n\r\n");
        cJSON_Delete(root);
        return;
    }
    // Read before the delete, since root owns key. A JSON string has valueint 0 and is refused
    // below; 321 is refused too, as one byte would turn it into 65.
    int keyCode = key->valueint;
    cJSON_Delete(root);
    // The request carries the key in one byte; a wider value would become another key.
    if (keyCode <= 0 || keyCode > 0xff) {
        Debug::out(LOG_ERROR, "invalid key code: %d", keyCode);
        mg_printf(conn, "HTTP/1.1 400 Bad Request - invalid key code\r\n\r\n");
        return;
    }
    // Opened before locking, as in onTerminalGet. The body was read and checked earlier, so a slow
    // client does not hold the mutex.
    openFifos();
    std::lock_guard<std::mutex> lock(webFifoMutex);
    if (!exchange(CFG_CMD_KEYDOWN, (uint8_t)keyCode)) {
        Debug::out(LOG_ERROR, "could not send config command");
        mg_printf(conn, "HTTP/1.1 500 Server Error - could not send config command\r\n\r\n");
        return;
    }
    sendTerminalText(conn, (const char*)reply.data());
}
