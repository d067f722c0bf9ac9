/*
 * Checks the terminal side of the config stream, from the byte translators up to the whole tool
 * running on a pseudo-terminal. A request is three bytes written to one FIFO; a server thread
 * turns it into a stream command under shared.mtxConfigStreams, and the reply comes back on a
 * second FIFO as a two-byte count followed by that many bytes. The fixture opens both ends, but a
 * test starts the server itself, once the FIFOs hold what it wants to find there. The server's log
 * of requests lets the tool tests wait until a key has really arrived.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <sys/wait.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/ConfigDefs.h"
#include "config/ConfigFifo.h"
#include "config/ConfigKeyCode.h"
#include "config/ConfigStream.h"
#include "config/TerminalTool.h"
#include "core/AcsiDataTrans.h"
#include "core/CommandLineFlags.h"
#include "core/SharedObjects.h"
#include "core/Utils.h"
#include "tests/support/ProgramCommand.h"
#include "tests/support/TempRoot.h"

namespace {

// The application side of one FIFO pair, served the way the periodic thread
// does: three request bytes become the command {0, 'Q', 'V', b0, b1, b2}.
class FifoServer {
public:
    FifoServer(ConfigStream& s, int* pair) : stream(s), fds(pair)
    {
        // Started in the constructor body, when the stop flag, mutex and log the loop uses are
        // already constructed.
        thread = std::thread([this] { loop(); });
    }
    // The join waits for the request in hand, or for the poll timeout of at most 20 ms, so the
    // stream and descriptors may go away afterwards.
    ~FifoServer()
    {
        stop = true;
        thread.join();
    }
    // The (command, parameter) pairs served so far.
    std::vector<std::pair<uint8_t, uint8_t>> requests()
    {
        // Returns a copy, so callers can walk it without the lock while the server thread keeps
        // appending.
        std::lock_guard<std::mutex> lock(logMutex);
        return log;
    }
    bool served(uint8_t cmd, uint8_t param)
    {
        for (const auto& r : requests()) {
            if (r.first == cmd && r.second == param) return true;
        }
        return false;
    }

private:
    void loop()
    {
        while (!stop) {
            struct pollfd p = {fds[0], POLLIN, 0};
            // The short timeout is what lets the loop notice the stop flag when no client is
            // sending.
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            int waiting = 0;
            // A partial request stays in the FIFO until its third byte is there, which keeps later
            // requests aligned on three bytes.
            if (ioctl(fds[0], FIONREAD, &waiting) < 0 || waiting < 3) {
                continue;
            }
            uint8_t req[3];
            if (read(fds[0], req, 3) != 3) {
                continue;
            }
            {
                // Logged before the stream handles it: a logged request has been taken from the
                // FIFO, but its reply may still be on the way. The module byte req[0] is not
                // logged. The inner scope releases the log before the stream mutex is taken.
                std::lock_guard<std::mutex> lock(logMutex);
                log.push_back({req[1], req[2]});
            }
            // For example {1, CFG_CMD_KEYDOWN, 'q'} becomes {0, 'Q', 'V', 1, CFG_CMD_KEYDOWN,
            // 'q'}.
            uint8_t cdb[6] = {0, 'Q', 'V', req[0], req[1], req[2]};
            pthread_mutex_lock(&shared.mtxConfigStreams);
            stream.handleConfigStream(cdb, fds[1]);
            pthread_mutex_unlock(&shared.mtxConfigStreams);
        }
    }

    ConfigStream& stream;
    // Points at the shared array itself, so the descriptors must stay open until the thread has
    // been joined.
    int* fds;
    std::atomic<bool> stop{false};
    std::mutex logMutex;
    std::vector<std::pair<uint8_t, uint8_t>> log;
    std::thread thread;
};

// Gives each test fresh FIFO pairs under a temporary root, with the client ends open and no server
// running yet.
class ConfigFifoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qv_conf_createFifoPairs();
        ASSERT_GE(shared.fifoTerminal[0], 0);
        ASSERT_GE(shared.fifoTerminal[1], 0);
        ASSERT_GE(shared.fifoWeb[0], 0);
        stream.setAcsiDataTrans(&trans);
        // The client side, opened the way the terminal tool opens it.
        clientOut = open(root.at(ConfigFifo::kTermRequest).c_str(), O_RDWR);
        // On Linux, opening a FIFO with O_RDWR returns at once without a peer, and neither end
        // sees end of file while this descriptor is open.
        clientIn = open(root.at(ConfigFifo::kTermReply).c_str(), O_RDWR);
        ASSERT_GE(clientOut, 0);
        ASSERT_GE(clientIn, 0);
    }
    void TearDown() override
    {
        // The server goes first: its thread still polls and writes to the descriptors closed
        // below.
        server.reset();
        for (int* pair : {shared.fifoTerminal, shared.fifoWeb}) {
            for (int i = 0; i < 2; i++) {
                if (pair[i] >= 0) {
                    close(pair[i]);
                }
                // The pairs are global, so -1 keeps a closed descriptor number from being used or
                // closed again by a later test.
                pair[i] = -1;
            }
        }
        close(clientOut);
        close(clientIn);
        // A send without an answer raises this global flag; left set, it would carry over into the
        // next test.
        quitRequested = 0;
    }
    // Kept out of SetUp so that a test can run without a server or plant bytes in the FIFOs first.
    // Call it once per test: reset() gets a new, already running server before it stops the old
    // one.
    void serve() { server.reset(new FifoServer(stream, shared.fifoTerminal)); }

    // On success the translated reply is in data and its length in outLen; work is the scratch
    // buffer for the translation. Each call overwrites the previous reply.
    bool send(uint8_t cmd, uint8_t param = 0)
    {
        return sendCmd(cmd, param, clientOut, clientIn, data.data(), work.data(), outLen);
    }
    std::string reply() const { return std::string((const char*)data.data(), (size_t)outLen); }

    // Declared first, so it exists before the other members are built and outlives them.
    TempRoot root;
    AcsiDataTrans trans;
    ConfigStream stream{CFG_STREAM_TERMINAL};
    std::unique_ptr<FifoServer> server;
    int clientOut = -1;
    int clientIn = -1;
    std::vector<uint8_t> data = std::vector<uint8_t>(ConfigFifo::kTerminalBufferSize);
    std::vector<uint8_t> work = std::vector<uint8_t>(ConfigFifo::kTerminalBufferSize);
    int outLen = 0;
};

// The translation leaves its result in the input buffer and uses the second one as work space. The
// text must fit in kTerminalBufferSize, as it is copied without a check.
std::string vt100Of(const std::string& vt52)
{
    std::vector<uint8_t> d(ConfigFifo::kTerminalBufferSize), w(ConfigFifo::kTerminalBufferSize);
    memcpy(d.data(), vt52.data(), vt52.size());
    int n = translateVT52toVT100(d.data(), w.data(), (int)vt52.size());
    return std::string((const char*)d.data(), (size_t)n);
}

// Feeds the bytes through a pipe as if they had been typed together, and reports how many the
// decoder left unread. If the pipe fails it returns 0xFF and leaves leftOver alone, so the
// caller's starting value of -1 shows up as a failure too.
uint8_t keyOf(const std::string& bytes, int& leftOver)
{
    int p[2];
    if (pipe(p) != 0) {
        return 0xFF;
    }
    if (write(p[1], bytes.data(), bytes.size()) != (ssize_t)bytes.size()) {
        return 0xFF;
    }
    uint8_t key = getKeyFromTerminal((int)bytes.size(), p[0]);
    leftOver = 0;
    ioctl(p[0], FIONREAD, &leftOver);
    close(p[0]);
    close(p[1]);
    return key;
}

}   // namespace

TEST(ConfigFifoTranslate, Vt52ToVt100)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // Position bytes carry an offset of 32: row 33 - 32 = 1 and column 52 - 32 = 20 give "1;20H".
    // The string with a zero byte needs its explicit length, or the literal would end at the "x".
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {std::string("\033Y") + (char)33 + (char)52, "\033[1;20H"},
        {std::string("\033Y") + (char)32 + (char)52, "\033[0;20H"},
        {"\033E", "\033[37m\033[40m\033[2J\033[H"},
        {"\033e\033f", "\033[?25h\033[?25l"},
        {"\033pX\033q", "\033[30m\033[47mX\033[37m\033[40m"},
        {"a\033zb", "ab"},                // unknown sequence dropped
        {std::string("x\0y", 3), std::string("x\0y", 3)},
        {"\033Y!", ""},                   // cut position sequence
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.out, vt100Of(c.in)) << c.in;
    }
    // Two colour sequences of 5 bytes, the clear of 4 and the home of 3: the longest growth in
    // this table, used by the next test.
    EXPECT_EQ(17u, vt100Of("\033E").size());
}

TEST(ConfigFifoTranslate, OutputIsBoundedByTheWorkBuffer)
{
    std::vector<uint8_t> d(ConfigFifo::kTerminalBufferSize), w(ConfigFifo::kTerminalBufferSize);
    for (size_t i = 0; i + 1 < d.size(); i += 2) {
        d[i] = 0x1B;
        d[i + 1] = 'E';   // 2 bytes in, 17 out
    }
    int n = translateVT52toVT100(d.data(), w.data(), (int)d.size());
    EXPECT_LE(n, ConfigFifo::kTerminalBufferSize);
    // Up to 16 bytes may stay unused, because one more 17-byte expansion would not fit. A smaller
    // result would mean the translation stopped too early.
    EXPECT_GT(n, ConfigFifo::kTerminalBufferSize - 17);
}

TEST(TerminalKeys, DecodesTerminalSequences)
{
    struct Case {
        std::string bytes;
        uint8_t key;
    };
    // A result of 0 means no key. "\033[16~" lies between the codes of F5 and F6 and must not be
    // taken for either.
    const std::vector<Case> cases = {
        {"\033", KEY_ESC},        {"\033[A", KEY_UP},      {"\033[B", KEY_DOWN},     {"\033[C", KEY_RIGHT},
        {"\033[D", KEY_LEFT},     {"\033[Z", KEY_SHIFT_TAB}, {"\033[1~", KEY_HOME},  {"\033[2~", KEY_INSERT},
        {"\033[3~", KEY_DELETE},  {"\033[4~", KEY_END},    {"\033OP", KEY_F1},       {"\033OS", KEY_F4},
        {"\033[15~", KEY_F5},     {"\033[17~", KEY_F6},    {"\033[19~", KEY_F8},     {"\033[21~", KEY_F10},
        {"\033[9~", 0},           {"\033[16~", 0},         {"\t", KEY_TAB},          {"\n", KEY_ENTER},
        {"\x7f", KEY_BACKSP},     {"a", 'a'},              {"\033OX", 0},
    };
    for (const Case& c : cases) {
        int left = -1;
        // The message drops the first byte, mostly an escape that would disturb the output; for a
        // one-byte case the rest is just empty.
        EXPECT_EQ(c.key, keyOf(c.bytes, left)) << "sequence of " << c.bytes.size() << " bytes: " << c.bytes.substr(1);
        // Unknown sequences must be consumed whole as well, or their tail would come back as typed
        // characters.
        EXPECT_EQ(0, left);
    }
}

TEST(TerminalKeys, TwoSequencesInOneReadGiveTheSecondOnTheNextPass)
{
    int p[2];
    ASSERT_EQ(0, pipe(p));
    ASSERT_EQ(6, write(p[1], "\033[A\033[B", 6));
    // With six bytes waiting the first arrow is read and dropped: the result is 0, and exactly its
    // three bytes are gone from the pipe.
    EXPECT_EQ(0, getKeyFromTerminal(6, p[0]));
    int left = 0;
    ioctl(p[0], FIONREAD, &left);
    EXPECT_EQ(3, left);
    // Now the count matches a single sequence, so the second arrow decodes normally.
    EXPECT_EQ(KEY_DOWN, getKeyFromTerminal(left, p[0]));
    close(p[0]);
    close(p[1]);
}

TEST_F(ConfigFifoTest, CountedRepliesThroughTheFifoPair)
{
    serve();
    ASSERT_TRUE(send(CFG_CMD_IDENTIFY));
    // 23 characters of text, padded with zero bytes to 32.
    ASSERT_EQ(32, outLen);
    EXPECT_EQ("Quorvane config console", reply().substr(0, 23));

    ASSERT_TRUE(send(123)) << "unknown command: one zero byte";
    EXPECT_EQ(1, outLen);
    EXPECT_EQ(0, data[0]);

    ASSERT_TRUE(send(CFG_CMD_SET_RESOLUTION, 2));
    EXPECT_EQ(1, outLen);
    EXPECT_EQ(80, stream.getScreenColumns());

    ASSERT_TRUE(send(CFG_CMD_REFRESH));
    std::string t = reply();
    // 6 bytes to hide the cursor plus the 17 of the translated clear screen make the 23 compared
    // here.
    EXPECT_EQ("\033[?25l\033[37m\033[40m\033[2J\033[H", t.substr(0, 23));
    // The focused item is drawn in swapped colours, so this finds both the item's position and the
    // focus.
    EXPECT_NE(std::string::npos, t.find("\033[4;30H\033[30m\033[47m[ ACSI IDs config  ]\033[37m\033[40m"));

    ASSERT_TRUE(send(CFG_CMD_SET_CFG_VALUE)) << "no data phase on a FIFO: answered at once";
    EXPECT_EQ(1, outLen);
}

TEST_F(ConfigFifoTest, StaleReplyIsDiscardedFirst)
{
    uint16_t staleCount = 4;
    // Written through the server's own end, count first and in host byte order, like a reply
    // nobody collected. Unless the client drains it, the next command would get "old!" and every
    // later reply would be one behind.
    ASSERT_EQ(2, write(shared.fifoTerminal[1], &staleCount, 2));
    ASSERT_EQ(4, write(shared.fifoTerminal[1], "old!", 4));
    // Started only now, so the old bytes are certain to lie in front of the new reply.
    serve();
    ASSERT_TRUE(send(CFG_CMD_IDENTIFY));
    EXPECT_EQ(32, outLen);
    EXPECT_EQ("Quorvane", reply().substr(0, 8));
}

TEST_F(ConfigFifoTest, RequestForAnotherModuleGetsNoReply)
{
    serve();
    // The first byte selects the module; the requests that get answers here carry 1.
    uint8_t req[3] = {2, CFG_CMD_IDENTIFY, 0};
    ASSERT_EQ(3, write(clientOut, req, 3));
    uint8_t b;
    EXPECT_FALSE(receiveStream(1, &b, clientIn)) << "nothing within a second";
    // Also shows that the ignored request was consumed whole and left no bytes to shift the next
    // one.
    ASSERT_TRUE(send(CFG_CMD_IDENTIFY)) << "the pair still works";
}

TEST_F(ConfigFifoTest, TerminalToolEndsWhenTheAppIsGone)
{
    // Nobody serves the FIFOs and no pid file names a running app.
    EXPECT_FALSE(send(CFG_CMD_REFRESH));
    EXPECT_EQ(1, quitRequested.load());
    EXPECT_FALSE(root.exists("/var/run/quorvane.pid")) << "the check must not leave the tool's pid behind";
}

TEST_F(ConfigFifoTest, OnlyOwnFifosAreUsedAndKeptOwnerOnly)
{
    struct stat st;
    ASSERT_EQ(0, stat(root.at(ConfigFifo::kWebRequest).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // An existing FIFO is reused, also one an older run left open to everyone.
    chmod(root.at(ConfigFifo::kTermRequest).c_str(), 0666);
    int again[2] = {-1, -1};
    qv_conf_createFifos(again, ConfigFifo::kTermRequest, ConfigFifo::kTermReply);
    ASSERT_GE(again[0], 0);
    EXPECT_GE(again[1], 0);
    // The request end must be non-blocking, so a read on an empty FIFO returns instead of hanging
    // its caller.
    EXPECT_TRUE(fcntl(again[0], F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(0, stat(root.at(ConfigFifo::kTermRequest).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    close(again[0]);
    close(again[1]);

    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
    };
    // Target for the symbolic link case; the last check of this test proves that nothing was
    // written through the link.
    root.writeFile("/tmp/elsewhere", "");
    const std::vector<Case> cases = {
        {"missing folder", [](const std::string&) {}},
        {"regular file", [&](const std::string& p) { root.writeFile(p, "not a fifo"); }},
        {"symbolic link", [&](const std::string& p) { ASSERT_EQ(0, symlink(root.at("/tmp/elsewhere").c_str(), root.at(p).c_str())); }},
    };
    for (const Case& c : cases) {
        // Only "missing folder" starts with an 'm', so that case alone gets a path whose directory
        // does not exist.
        std::string first = std::string(c.name[0] == 'm' ? "/no/such/dir" : "/tmp") + "/planted_1";
        // Removes what the previous case planted under the same name; when there is nothing, the
        // failure does not matter.
        unlink(root.at(first).c_str());
        c.plant(first);
        int bad[2] = {-1, -1};
        qv_conf_createFifos(bad, first.c_str(), "/tmp/planted_2");
        EXPECT_EQ(-1, bad[0]) << c.name;
        // The second path has nothing wrong with it, yet it must stay closed: a pair is opened as
        // a whole or not at all.
        EXPECT_EQ(-1, bad[1]) << c.name;
    }
    EXPECT_EQ("", root.readFile("/tmp/elsewhere"));
}

// An independent client: python3 writes the 3-byte request and reads the counted reply.
TEST_F(ConfigFifoTest, PythonClientReadsTheCountedReply)
{
    serve();
    std::string script = root.at("/tmp/client.py");
    // The script shares no code with the client functions. It loops on each read because a FIFO
    // may hand over fewer bytes than asked for, and '=H' unpacks the count in host byte order.
    root.writeFile("/tmp/client.py",
                   "import os, struct, sys\n"
                   "req = os.open(sys.argv[1], os.O_RDWR)\n"
                   "rep = os.open(sys.argv[2], os.O_RDWR)\n"
                   "for cmd in (0, 3, 200):\n"
                   "    os.write(req, bytes([1, cmd, 0]))\n"
                   "    raw = b''\n"
                   "    while len(raw) < 2: raw += os.read(rep, 2 - len(raw))\n"
                   "    (n,) = struct.unpack('=H', raw)\n"
                   "    body = b''\n"
                   "    while len(body) < n: body += os.read(rep, n - len(body))\n"
                   "    print(n, body.hex())\n");
    // The time limit turns a missing reply into a non-zero exit status, which the pclose check
    // reports, instead of a test that hangs.
    std::string command = "timeout 20 python3 " + script + " " + root.at(ConfigFifo::kTermRequest) + " " +
                          root.at(ConfigFifo::kTermReply);
    FILE* p = popen(command.c_str(), "r");
    ASSERT_TRUE(p);
    char line[256];
    std::vector<std::string> lines;
    while (fgets(line, sizeof(line), p)) {
        // fgets keeps the newline, so the expected lines end with one.
        lines.push_back(line);
    }
    EXPECT_EQ(0, pclose(p));
    ASSERT_EQ(3u, lines.size());
    // 46 hex digits for the 23 characters and 18 zeros for 9 padding bytes: 32 bytes in all.
    std::string identify = "51756f7276616e6520636f6e66696720636f6e736f6c65" + std::string(18, '0');
    EXPECT_EQ("32 " + identify + "\n", lines[0]);
    EXPECT_EQ("16 00cf" + std::string(28, '0') + "\n", lines[1]);
    EXPECT_EQ("1 00\n", lines[2]);
}

// The terminal tool as the user runs it: quorvane-sim in qv_conf mode on a pseudo-terminal.
TEST_F(ConfigFifoTest, TerminalToolOnAPseudoTerminal)
{
    std::string program = builtProgram("quorvane-sim");
    ASSERT_EQ(0, access(program.c_str(), X_OK)) << program;

    serve();
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("SHELL", "/bin/true", 1);   // no interactive shell child in a test
        setenv("PATH", "/nonexistent", 1);  // the closing "reset" finds nothing to run
        execProgram(program, {"qv_conf"});
        // Reached only if the program could not be started; _exit keeps the child from running the
        // test program's own cleanup.
        _exit(127);
    }

    std::string seen;
    // Collects output until the text appears, the tool's end closes or ten seconds pass. It
    // searches everything gathered so far, because a sequence can be split between two reads.
    auto waitFor = [&](const std::string& what) {
        uint32_t end = Utils::getEndTime(10000);
        while (seen.find(what) == std::string::npos && !Utils::isPast(end)) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[4096];
                ssize_t r = read(master, buf, sizeof(buf));
                if (r <= 0) {
                    break;
                }
                seen.append(buf, (size_t)r);
            }
        }
        return seen.find(what) != std::string::npos;
    };

    EXPECT_TRUE(waitFor("\033[30m\033[47m[ ACSI IDs config  ]")) << "first screen";
    EXPECT_EQ(80, stream.getScreenColumns()) << "the tool asked for 80 columns";
    // Forgets the first screen, so the next match can only come from output read after the key.
    seen.clear();
    // Sent in one write so the escape is not taken for a lone Esc key.
    ASSERT_EQ(3, write(master, "\033[B", 3));
    EXPECT_TRUE(waitFor("\033[6;30H\033[30m\033[47m[ Translated disks ]")) << "focus moved down";

    // F8: keys go to the shell console; F8 again: back to the screens, no command for F8 itself.
    // Each key is typed once the tool has shown it took the one before (its next periodic request).
    auto waitServed = [&](uint8_t cmd, uint8_t param, size_t from) {
        uint32_t until = Utils::getEndTime(5000);
        while (!Utils::isPast(until)) {
            std::vector<std::pair<uint8_t, uint8_t>> r = server->requests();
            // Starts at the mark because the same command and parameter, such as a periodic
            // refresh, may well be in the log from earlier.
            for (size_t i = from; i < r.size(); i++) {
                if (r[i].first == cmd && r[i].second == param) return true;
            }
            Utils::sleepMs(20);
        }
        return false;
    };
    // The mark is taken before the key is typed; taken afterwards, it could already lie behind the
    // request being waited for.
    size_t mark = server->requests().size();
    ASSERT_EQ(5, write(master, "\033[19~", 5));
    ASSERT_TRUE(waitServed(CFG_CMD_LINUXCONSOLE_GETSTREAM, 0, mark)) << "console mode refreshes";
    mark = server->requests().size();
    ASSERT_EQ(1, write(master, "l", 1));
    // In console mode the key travels as the parameter of the stream request, while 0 stands for a
    // plain refresh.
    EXPECT_TRUE(waitServed(CFG_CMD_LINUXCONSOLE_GETSTREAM, 'l', mark));
    mark = server->requests().size();
    ASSERT_EQ(5, write(master, "\033[19~", 5));
    ASSERT_TRUE(waitServed(CFG_CMD_REFRESH, 0, mark)) << "back to the screens";
    mark = server->requests().size();
    ASSERT_EQ(1, write(master, "q", 1));
    EXPECT_TRUE(waitServed(CFG_CMD_KEYDOWN, 'q', mark));
    for (const auto& r : server->requests()) {
        EXPECT_NE(KEY_F8, r.second) << "F8 is the tool's own key";
    }

    ASSERT_EQ(5, write(master, "\033[21~", 5));   // F10

    // -1 does not count as a normal exit, so a wait that runs out of time ends in the kill below.
    int status = -1;
    uint32_t end = Utils::getEndTime(10000);
    while (waitpid(pid, &status, WNOHANG) == 0 && !Utils::isPast(end)) {
        char buf[4096];
        // Reading on keeps the tool from blocking on a full terminal while it closes down. Once
        // its end is closed the read fails, and the pause avoids a busy loop until the process can
        // be collected.
        if (read(master, buf, sizeof(buf)) < 0) {
            Utils::sleepMs(20);
        }
    }
    if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the tool did not end on F10";
    }
    close(master);
}

// The tool's terminal as the user has it: no echo while it runs, the user's own settings after it.
TEST_F(ConfigFifoTest, TerminalToolHidesKeysAndRestoresTheTerminal)
{
    std::string program = builtProgram("quorvane-sim");
    ASSERT_EQ(0, access(program.c_str(), X_OK)) << program;

    serve();
    // The test keeps the terminal end open too, to read its settings at any time.
    int master = -1, slave = -1;
    // openpty rather than forkpty, because the parent needs the terminal end as well.
    ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
    struct termios before;
    ASSERT_EQ(0, tcgetattr(slave, &before));
    // Without echo and line mode at the start, the later checks for their absence and return would
    // prove nothing.
    ASSERT_TRUE((before.c_lflag & ECHO) && (before.c_lflag & ICANON));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only a session leader can take a controlling terminal, so this must come before
        // TIOCSCTTY.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        close(master);
        setenv("SHELL", "/bin/true", 1);
        setenv("PATH", "/nonexistent", 1);   // the closing "reset" finds nothing to run
        execProgram(program, {"qv_conf"});
        _exit(127);
    }

    std::string seen;
    auto waitFor = [&](const std::string& what, size_t from) {
        uint32_t end = Utils::getEndTime(10000);
        // Searching from an offset lets seen keep the whole output, which the echo check needs
        // later.
        while (seen.find(what, from) == std::string::npos && !Utils::isPast(end)) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[4096];
                ssize_t r = read(master, buf, sizeof(buf));
                if (r <= 0) {
                    break;
                }
                seen.append(buf, (size_t)r);
            }
        }
        return seen.find(what, from) != std::string::npos;
    };
    ASSERT_TRUE(waitFor("[ ACSI IDs config  ]", 0)) << "first screen";
    struct termios running;
    // The settings belong to the terminal, not to a descriptor, so this end shows what the tool
    // has set.
    ASSERT_EQ(0, tcgetattr(slave, &running));
    EXPECT_FALSE(running.c_lflag & ECHO);
    EXPECT_FALSE(running.c_lflag & ICANON);

    // Typed keys reach the tool; the terminal does not show them before the next redraw.
    size_t mark = seen.size();
    // If echoed, these letters would stand side by side in the output.
    ASSERT_EQ(6, write(master, "zqxjzq", 6));
    uint32_t until = Utils::getEndTime(5000);
    while (!server->served(CFG_CMD_KEYDOWN, 'q') && !Utils::isPast(until)) {
        Utils::sleepMs(20);
    }
    // 'z' was typed ahead of the first 'q', so it must be in the log by now.
    EXPECT_TRUE(server->served(CFG_CMD_KEYDOWN, 'z'));
    // Nothing has been read since the mark, so this is the same offset: the wait takes in all
    // output from the typing up to a full redraw.
    size_t redraw = seen.size();
    EXPECT_TRUE(waitFor("\033[2J", redraw)) << "the periodic full redraw";
    EXPECT_EQ(std::string::npos, seen.find("zqxj", mark)) << "keys echoed";

    // Ctrl+C ends the tool, and the user gets the terminal back as it was.
    kill(pid, SIGINT);
    // As a status, -1 is neither an exit nor a death by signal, so only a wait that timed out
    // leads to the kill.
    int status = -1;
    uint32_t end = Utils::getEndTime(10000);
    while (waitpid(pid, &status, WNOHANG) == 0 && !Utils::isPast(end)) {
        struct pollfd p = {master, POLLIN, 0};   // the test's own end keeps the terminal open: no end of file
        char buf[4096];
        if (poll(&p, 1, 20) > 0 && read(master, buf, sizeof(buf)) <= 0) {
            Utils::sleepMs(20);
        }
    }
    // A tool that died from the signal has already been collected and must not be waited for
    // again; the check after this block reports it.
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the tool did not end on Ctrl+C";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "killed by the signal instead of ending its loop";
    struct termios after;
    // Still readable after the tool has gone, because the test holds its own descriptor on the
    // terminal.
    ASSERT_EQ(0, tcgetattr(slave, &after));
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    EXPECT_EQ(before.c_oflag, after.c_oflag);
    close(slave);
    close(master);
}
