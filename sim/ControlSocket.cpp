/*
 * Serves text requests on a Unix stream socket by turning each line into a call on the simulated
 * chips or host. One thread accepts connections and gives each its own serving thread, which
 * collects bytes up to a newline, passes the line to handleRequest and sends the reply before
 * taking the next line. Replies begin with ok, error or timeout. The client list is shared under
 * clientsMtx; a finished thread marks itself done there and is joined later by the accept thread
 * or by stop. Since connections run side by side, several threads can be in handleRequest at once.
 */
#include "sim/ControlSocket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/Debug.h"
#include "core/Utils.h"
#include "sim/FrontDisplayReport.h"
#include "sim/SimChips.h"
#include "sim/SimHostSystem.h"

namespace {
// The largest transfer the ST makes is 32767 sectors; its data goes in hex, two digits a byte.
const size_t kMaxTransferBytes = 32767u * 512u;
// Two hex digits a byte make 2 * 32767 * 512 = 33553408 characters; the extra 256 leave room for
// the verb, the command and the words between.
const size_t kMaxLine = 2 * kMaxTransferBytes + 256;
const size_t kReadChunk = 256 * 1024;
const uint32_t kStTimeoutMs = 5000;

int hexDigit(char c)
{
    return (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
}

// Turns pairs of digits into bytes, so 1f becomes 1 << 4 | 15 = 31. Empty text succeeds with no
// bytes, so callers that need data check for it themselves. After a false result out may be partly
// filled.
bool fromHex(std::string_view text, std::vector<uint8_t>& out)
{
    if (text.size() % 2) return false;
    out.resize(text.size() / 2);
    for (size_t i = 0; i < out.size(); i++) {
        int hi = hexDigit(text[2 * i]);
        int lo = hexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = (uint8_t)(hi << 4 | lo);
    }
    return true;
}

// The whole word must be a decimal number from lo to hi: 12x stops at the x and is refused. A
// number too large for long is clamped by strtol and then fails the small upper bounds used here.
// value is left alone on failure.
bool toInt(const std::string& text, int lo, int hi, int& value)
{
    if (text.empty()) return false;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (*end || v < lo || v > hi) return false;
    value = (int)v;
    return true;
}

// The next word of a line, or an empty view at its end.
std::string_view nextWord(std::string_view line, size_t& pos)
{
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) pos++;
    size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') pos++;
    return line.substr(start, pos - start);
}

// Words after "st", taken from the line in place: its data can be 32 MB of hex.
std::string handleSt(std::string_view line, size_t pos)
{
    std::string_view cmdHex = nextWord(line, pos);
    std::vector<uint8_t> cmd, out;
    if (!fromHex(cmdHex, cmd) || cmd.size() < 6 || cmd.size() > 14) {
        return "error command must be 6 to 14 bytes of hex";
    }
    // The data part is optional, but once any word follows the command it must be out with at
    // least one byte.
    std::string_view word = nextWord(line, pos);
    if (!word.empty()) {
        std::string_view outHex = nextWord(line, pos);
        if (word != "out" || outHex.empty() || !fromHex(outHex, out)) {
            return "error expected: out <hex>";
        }
    }
    word = nextWord(line, pos);
    if (!word.empty()) {
        return "error unexpected '" + std::string(word) + "'";
    }
    StResult r = SimChips::get().stCommand(cmd, out, kStTimeoutMs);
    if (r.timedOut) {
        return "timeout";
    }
    char st[8];
    snprintf(st, sizeof(st), "%02x", r.status);
    std::string reply = std::string("ok status ") + st + " xfer " + Utils::toHex(r.xfer, 10) + " in ";
    reply.reserve(reply.size() + r.dataIn.size() * 2 + 1);
    reply += Utils::toHex(r.dataIn.data(), r.dataIn.size());
    return reply;
}
}

ControlSocket& ControlSocket::get()
{
    static ControlSocket instance;
    return instance;
}

std::string ControlSocket::handleRequest(std::string_view line)
{
    size_t pos = 0;
    // st is handled before the stream below is built, because building it copies the whole line.
    if (nextWord(line, pos) == "st") {
        return handleSt(line, pos);
    }
    std::istringstream in{std::string(line)};
    std::string verb;
    in >> verb;
    SimChips& sim = SimChips::get();

    if (verb == "tilka-track") {
        std::string a, b, extra;
        int side = 0, track = 0;
        in >> a >> b;
        // Tilka passes on any side byte; the host answers sides other than 0 and 1 with the empty track.
        if (!toInt(a, 0, 255, side) || !toInt(b, 0, 255, track) || (in >> extra)) {
            return "error usage: tilka-track <side 0-255> <track 0-255>";
        }
        std::vector<uint8_t> bytes;
        if (!sim.tilkaTrack(side, track, bytes, kStTimeoutMs)) {
            return "timeout";
        }
        return "ok " + Utils::toHex(bytes.data(), bytes.size());
    }
    if (verb == "tilka-write") {
        std::string a, b, c, dataHex, extra;
        int side = 0, track = 0, sector = 0;
        in >> a >> b >> c >> dataHex;
        std::vector<uint8_t> data;
        // The last test is there to find nothing: a word left over after the expected ones makes
        // the request an error.
        if (!toInt(a, 0, 1, side) || !toInt(b, 0, 127, track) || !toInt(c, 0, 255, sector) ||
            !fromHex(dataHex, data) || data.size() != 512 || (in >> extra)) {
            return "error usage: tilka-write <side 0-1> <track 0-127> <sector> <hex of 512 bytes>";
        }
        if (!sim.tilkaWrite(side, track, sector, data.data(), kStTimeoutMs)) {
            return "timeout";
        }
        return "ok";
    }
    if (verb == "ruvo-fw") {
        std::string rest;
        std::getline(in, rest);
        // Parsing starts from the values in force, and the result is stored only when the words
        // parse, so a refused request leaves the model as it was.
        RuvoModel::FwValues values = sim.ruvoFw();
        std::string error;
        if (!RuvoModel::parseFwWords(rest, values, error)) {
            return "error " + error;
        }
        sim.setRuvoFw(values);
        return "ok";
    }
    if (verb == "last-fw") {
        std::string which, extra;
        in >> which;
        if ((which != "ruvo" && which != "tilka") || (in >> extra)) {
            return "error usage: last-fw ruvo|tilka";
        }
        std::vector<uint8_t> bytes = sim.lastFw(which == "ruvo" ? 0 : 1);
        return "ok " + Utils::toHex(bytes.data(), bytes.size());
    }
    if (verb == "events") {
        return "ok " + sim.eventsJson();
    }
    if (verb == "host") {
        std::string extra;
        if (in >> extra) {
            return "error usage: host";
        }
        return "ok " + SimHostSystem::get().takeActionsJson();
    }
    if (verb == "display") {
        std::string extra;
        if (in >> extra) {
            return "error usage: display";
        }
        return "ok " + FrontDisplayReport::json();
    }
    return "error unknown request '" + verb + "'";
}

bool ControlSocket::start(const std::string& path)
{
    stop();
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    // The path must be shorter than sun_path, so that a zero left by memset still ends it.
    if (path.size() >= sizeof(addr.sun_path)) {
        Debug::out(LOG_ERROR, "ControlSocket::start - socket path too long: %s", path.c_str());
        return false;
    }
    std::string dir, file;
    Utils::splitFilenameFromPath(path, dir, file);
    Utils::mkpath(dir.c_str(), 0755);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Debug::out(LOG_ERROR, "ControlSocket::start - socket: %s", strerror(errno));
        return false;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());
    // bind fails when the name already exists, as it does after a run that ended without stop.
    unlink(path.c_str());
    if (bind(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0 || listen(fd, 8) != 0) {
        Debug::out(LOG_ERROR, "ControlSocket::start - cannot listen on %s: %s", path.c_str(), strerror(errno));
        ::close(fd);
        return false;
    }
    socketPath = path;
    listenFd = fd;
    stopping = false;
    acceptThread = std::thread(&ControlSocket::acceptLoop, this);
    return true;
}

// The order matters. The accept thread is joined first, so no client can be added afterwards, and
// then the list is emptied. The clients are joined after the lock is released, because serve takes
// the same lock at its end and could otherwise never finish. Without a listening socket the call
// does nothing, so it can be repeated.
void ControlSocket::stop()
{
    if (listenFd < 0) {
        return;
    }
    stopping = true;
    if (acceptThread.joinable()) {
        acceptThread.join();
    }
    std::list<Client> all;
    {
        std::lock_guard<std::mutex> lock(clientsMtx);
        for (Client& c : clients) {
            // shutdown makes a thread blocked in send return instead of waiting for a far end that
            // does not read.
            if (!*c.done) shutdown(c.fd, SHUT_RDWR);
        }
        all.swap(clients);
    }
    for (Client& c : all) {
        c.thread.join();
    }
    ::close(listenFd);
    listenFd = -1;
    unlink(socketPath.c_str());
}

void ControlSocket::acceptLoop()
{
    while (!stopping) {
        struct pollfd p = {listenFd, POLLIN, 0};
        // The 100 ms limit lets the loop notice stopping even when nobody connects.
        int r = poll(&p, 1, 100);
        if (r <= 0) {
            continue;
        }
        int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            continue;
        }
        reapFinished();
        std::lock_guard<std::mutex> lock(clientsMtx);
        auto done = std::make_shared<std::atomic<bool>>(false);
        clients.push_back(Client{c, done, std::thread(&ControlSocket::serve, this, c, done)});
    }
}

void ControlSocket::reapFinished()
{
    std::lock_guard<std::mutex> lock(clientsMtx);
    for (auto it = clients.begin(); it != clients.end();) {
        // Joining under the lock cannot deadlock: serve sets done while holding this lock, so once
        // it reads true here the thread has already let go of it.
        if (*it->done) {
            it->thread.join();
            it = clients.erase(it);
        } else {
            ++it;
        }
    }
}

void ControlSocket::serve(int fd, std::shared_ptr<std::atomic<bool>> done)
{
    std::string pending;
    size_t scanned = 0;   // bytes of pending already searched for the newline
    std::vector<char> buf(kReadChunk);
    bool open = true;
    while (open && !stopping) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        pending.append(buf.data(), (size_t)n);
        size_t nl;
        // One read can bring several lines or a piece of one. Complete lines are answered in
        // order, and the search resumes at scanned, so a line of many megabytes is not searched
        // from its start after each read.
        while (open && (nl = pending.find('\n', scanned)) != std::string::npos) {
            size_t len = nl;
            if (len > 0 && pending[len - 1] == '\r') len--;
            std::string reply = handleRequest(std::string_view(pending.data(), len)) + "\n";
            // The request was a view into pending, so the line is erased only after its reply is
            // built.
            pending.erase(0, nl + 1);
            scanned = 0;
            size_t sent = 0;
            while (sent < reply.size()) {
                ssize_t w = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (w <= 0) {
                    open = false;
                    break;
                }
                sent += (size_t)w;
            }
        }
        scanned = pending.size();
        // Only the unfinished rest is measured here, as complete lines have already been taken
        // out.
        if (pending.size() > kMaxLine) {
            const char* err = "error line too long\n";
            send(fd, err, strlen(err), MSG_NOSIGNAL);
            break;
        }
    }
    // Closed under the lock, so stop() never shuts down a descriptor number reused meanwhile.
    std::lock_guard<std::mutex> lock(clientsMtx);
    ::close(fd);
    *done = true;
}
