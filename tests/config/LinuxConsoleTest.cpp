/*
 * Drives the Linux console command of ConfigStream in both directions: keys go to a shell on a
 * pseudo terminal, and the shell's output comes back as text an ST can show. The fixture sends its
 * requests through the simulated core, while the last test reaches the same command through a FIFO
 * server and client. A request carries one key, 0 being a plain poll, and its reply carries
 * pending output. start() has to run before console(), and tests that compare exact output first
 * wait until it is pending.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "config/ConfigKeyCode.h"
#include "config/ConfigStream.h"
#include "core/AcsiDataTrans.h"
#include "core/AcsiModule.h"
#include "core/CCoreThread.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "sim/StClient.h"
#include "tests/config/ConfigClients.h"
#include "tests/support/TempRoot.h"

using configclients::FifoClient;
using configclients::FifoServer;
using configclients::ShellOnPty;

namespace {

const uint8_t kEsc = 0x1B;

// A reply as the ST receives it: the bytes, zero-padded to a multiple of 16.
std::vector<uint8_t> padded(const std::string& bytes)
{
    std::vector<uint8_t> v(bytes.begin(), bytes.end());
    // Rounds the size up: 7 bytes give (7 + 15) / 16 * 16 = 16, 936 give 944, and an empty string
    // stays empty.
    v.resize((v.size() + 15) / 16 * 16, 0);
    return v;
}

// printf format that prints exactly these bytes (ESC as an octal escape).
std::string printfOf(const std::string& bytes)
{
    // Characters other than ESC pass unchanged, so the input must not hold a quote, percent sign
    // or backslash, which the shell or printf would interpret.
    std::string f;
    for (char c : bytes) {
        f += c == (char)kEsc ? std::string("\\033") : std::string(1, c);
    }
    return "printf '" + f + "'";
}

// Module 1 through the real core dispatch and simulated Ruvo, console behind it.
class LinuxConsoleSimTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves only this helper, not the calling test. The stream gets its data
    // transfer object and its module slot before the runner starts serving requests.
    void start(bool rawShell)
    {
        shell.reset(new ShellOnPty(rawShell));
        ASSERT_TRUE(shell->ok());
        runner.reset(new CoreLoopRunner());
        stream.setAcsiDataTrans(runner->core().getDataTrans());
        runner->core().plugModule(MODULE_CONFIG_STREAM, &stream);
        ASSERT_TRUE(runner->start());
    }
    void TearDown() override
    {
        // The runner stops before the shell goes, so no request is being served when the terminal
        // disappears. runner is null if start() gave up early.
        if (runner) {
            runner->stop();
        }
        shell.reset();
        std::vector<std::string> findings = SimChips::get().findings();
        EXPECT_TRUE(findings.empty()) << findings[0];
    }
    StResult console(uint8_t key = 0)
    {
        StResult r = st.send(StClient::tagged(1, MODULE_CONFIG_STREAM, CFG_CMD_LINUXCONSOLE_GETSTREAM, {key}));
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(0, r.status);
        return r;
    }
    // Polls with empty keys until the collected text holds what is awaited.
    std::string collectUntil(const std::string& awaited, std::string collected = "")
    {
        // On timeout the text so far is returned, so the caller has to check it. Passing in
        // earlier output lets the awaited text span several replies.
        uint32_t deadline = Utils::getCurrentMs() + 5000;
        while (collected.find(awaited) == std::string::npos && !Utils::isPast(deadline)) {
            collected += configclients::streamText(console().dataIn);
            usleep(10000);
        }
        return collected;
    }

    TempRoot root;
    std::unique_ptr<ShellOnPty> shell;
    ConfigStream stream{CFG_STREAM_ST};   // outlives the runner
    std::unique_ptr<CoreLoopRunner> runner;
    StClient st;
};

}   // namespace

TEST_F(LinuxConsoleSimTest, KeysReachTheShellAsTerminalSequences)
{
    start(true);
    std::string keyFile = root.at("/tmp/keys");
    // cat replaces the shell and writes its input to a file, so the file records the exact bytes a
    // key produced and nothing is printed back.
    ASSERT_TRUE(shell->writeLine("printf ready; exec cat > " + keyFile));
    ASSERT_TRUE(shell->waitForPending(5));
    // The explicit length 7 keeps the two zero bytes that end the text; a plain literal would stop
    // at the first one.
    EXPECT_EQ(padded(std::string("ready\0\0", 7)), console().dataIn);

    struct Case {
        uint8_t key;
        std::string bytes;
    };
    // An empty string means the key sends nothing. The bytes of all cases are compared as one
    // sequence, so a stray byte shows up as a mismatch.
    const std::vector<Case> cases = {
        {KEY_UP, "\033[A"},      {KEY_DOWN, "\033[B"},     {KEY_LEFT, "\033[D"},     {KEY_RIGHT, "\033[C"},
        {KEY_ENTER, "\n"},       {KEY_ESC, "\033"},        {KEY_DELETE, "\033[3~"},  {KEY_BACKSP, "\x7f"},
        {KEY_TAB, "\t"},         {KEY_INSERT, "\033[2~"},  {KEY_HOME, "\033[1~"},    {KEY_NONE_147, ""},
        {KEY_GO_HOME_148, ""},   {KEY_F1, "\033[11~"},     {KEY_F2, "\033[12~"},     {KEY_F3, "\033[13~"},
        {KEY_F4, "\033[14~"},    {KEY_F5, "\033[15~"},     {KEY_F6, "\033[17~"},     {KEY_F7, "\033[18~"},
        {KEY_F8, "\033[19~"},    {KEY_F9, "\033[20~"},     {KEY_F10, "\033[21~"},    {KEY_END, "\x95"},
        {KEY_SHIFT_TAB, "\xa0"}, {'a', "a"},               {0, ""},                  {'Z', "Z"},
    };
    std::string expected;
    for (const Case& c : cases) {
        StResult r = console(c.key);
        EXPECT_EQ(padded(std::string(2, '\0')), r.dataIn) << "key " << (int)c.key << ": nothing printed";
        expected += c.bytes;
    }
    uint32_t deadline = Utils::getCurrentMs() + 5000;
    // cat writes the file in its own time, so wait for the expected size before comparing.
    while (root.readFile("/tmp/keys").size() < expected.size() && !Utils::isPast(deadline)) {
        usleep(5000);
    }
    EXPECT_EQ(expected, root.readFile("/tmp/keys"));
}

TEST_F(LinuxConsoleSimTest, OutputLosesWhatAVt52ScreenCannotShow)
{
    start(true);
    struct Case {
        std::string printed;
        std::string shown;
    };
    // Colour sequences vanish, while erase-line sequences turn into their VT52 forms: no parameter
    // or 0 gives ESC K, 1 gives ESC o and 2 gives ESC l.
    const std::vector<Case> cases = {
        {"ls\033[0ma", "lsa"},
        {"<\033[01;32m>", "<>"},                      // two parameters
        {"<\033[38;5;208m>", "<>"},                   // 256 colours, three digits
        {"<\033[48;5;7m>", "<>"},
        {"\033[K|\033[0K|\033[1K|\033[2K", "\033K|\033K|\033o|\033l"},
        {"\033[2JHello!", "2JHello!"},                // no 'm' close behind: only ESC [ goes
        {"\033(B\033", "\033(B\033"},                 // not CSI: kept
        {"<\033[7K>", "<>"},                          // unknown erase parameter: gone
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(shell->writeLine(printfOf(c.printed)));
        // Counts raw bytes, before filtering: the first case waits for 7 and is answered with 3
        // letters and two zero bytes, padded to 16.
        ASSERT_TRUE(shell->waitForPending((int)c.printed.size())) << c.shown;
        EXPECT_EQ(padded(c.shown + std::string(2, '\0')), console().dataIn) << c.shown;
    }
    EXPECT_EQ(padded(std::string(2, '\0')), console().dataIn) << "nothing left";
}

TEST_F(LinuxConsoleSimTest, LongOutputComesInFullRepliesMarkedForMore)
{
    start(true);
    ASSERT_TRUE(shell->writeLine("printf '%4000s' '' | tr ' ' x"));
    ASSERT_TRUE(shell->waitForPending(4000));

    // 4000 bytes split into 1533 + 1533 + 934. A full reply is 1533 bytes of text, two zeros and
    // the 0xDA mark; the last one has 934 + 2 = 936 bytes, padded to 944, and no mark.
    std::vector<uint8_t> full(1536, 0);
    memset(full.data(), 'x', 1533);
    full[1535] = 0xDA;
    EXPECT_EQ(full, console().dataIn);
    EXPECT_EQ(full, console().dataIn);
    EXPECT_EQ(padded(std::string(934, 'x') + std::string(2, '\0')), console().dataIn);
}

TEST_F(LinuxConsoleSimTest, TypedCommandRunsInAnInteractiveShell)
{
    start(false);
    std::string out = collectUntil("$ ");
    // Replies to keys may already hold echoed text, so they are collected too. The backspace
    // removes the x, which leaves "echo hi" to run.
    for (char c : std::string("echo hix")) {
        out += configclients::streamText(console((uint8_t)c).dataIn);
    }
    out += configclients::streamText(console(KEY_BACKSP).dataIn);
    out += configclients::streamText(console(KEY_ENTER).dataIn);
    // The leading line break tells the command's output from the echoed command line, where "hi"
    // follows a space.
    out = collectUntil("\r\nhi\r\n", out);
    EXPECT_NE(std::string::npos, out.find("\r\nhi\r\n")) << out;
}

TEST_F(LinuxConsoleSimTest, ShellThatEndedGivesTwoZeroBytes)
{
    start(true);
    shell->end();
    EXPECT_EQ(padded(std::string(2, '\0')), console('a').dataIn);
    EXPECT_EQ(padded(std::string(2, '\0')), console().dataIn);
}

TEST_F(LinuxConsoleSimTest, NoConsoleAnswersNothing)
{
    start(true);
    // With descriptor 0 there is no console: the status is still 0 but the reply has no data,
    // unlike the two zero bytes of a silent console.
    linuxConsole_fdMaster = 0;
    EXPECT_TRUE(console('a').dataIn.empty());
}

// The same console through the terminal tool's FIFO pair.
TEST(LinuxConsoleFifoTest, KeysAndOutputThroughTheTerminalFifo)
{
    TempRoot root;
    ShellOnPty shell(true);
    ASSERT_TRUE(shell.ok());
    qv_conf_createFifoPairs();
    AcsiDataTrans trans;
    ConfigStream stream(CFG_STREAM_TERMINAL);
    stream.setAcsiDataTrans(&trans);
    {
        // The inner block ends the server and the client before the descriptors below are closed.
        FifoServer server(stream);
        FifoClient client(root.at(ConfigFifo::kTermRequest), root.at(ConfigFifo::kTermReply));
        ASSERT_TRUE(client.ok());

        ASSERT_TRUE(shell.writeLine(printfOf("ls\033[0ma")));
        ASSERT_TRUE(shell.waitForPending(7));
        EXPECT_EQ(padded(std::string("lsa\0\0", 5)), client.send(CFG_CMD_LINUXCONSOLE_GETSTREAM, 0));

        std::string out;
        for (char c : std::string("echo ok")) {
            out += configclients::streamText(client.send(CFG_CMD_LINUXCONSOLE_GETSTREAM, (uint8_t)c));
        }
        out += configclients::streamText(client.send(CFG_CMD_LINUXCONSOLE_GETSTREAM, KEY_ENTER));
        uint32_t deadline = Utils::getCurrentMs() + 5000;
        while (out.find("ok\n") == std::string::npos && !Utils::isPast(deadline)) {
            out += configclients::streamText(client.send(CFG_CMD_LINUXCONSOLE_GETSTREAM, 0));
            usleep(10000);
        }
        // An exact match is possible because the raw terminal neither echoes the keys nor turns
        // the newline into CR LF.
        EXPECT_EQ("ok\n", out);
    }
    for (int* pair : {shared.fifoTerminal, shared.fifoWeb}) {
        for (int i = 0; i < 2; i++) {
            if (pair[i] >= 0) close(pair[i]);
            // Keeps a closed descriptor number from staying in the shared state, where it could be
            // used or closed again.
            pair[i] = -1;
        }
    }
}
