/*
 * Checks how the program reads its arguments, guards against a second instance, starts and stops.
 * Some tests call the parser, the default-args loader, the pid file check and the signal handler
 * in this process and look at the global flags. Others run the simulator executable in a temporary
 * root and judge its output, log, pid file and exit code. The flags outlive a test, so the fixture
 * resets them before and after each one.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "core/CommandLineFlags.h"
#include "core/ProgramEntry.h"
#include "tests/support/ProgramCommand.h"
#include "tests/support/ShellCommand.h"
#include "tests/support/TempRoot.h"

namespace {

// The parser expects an argv, whose first entry is the program's name and is not read as an
// option, so a word is put in front. No null pointer closes the array; the count alone bounds it.
void parse(std::vector<const char*> words)
{
    words.insert(words.begin(), "prog");
    parseCmdLineArguments((int)words.size(), const_cast<char**>(words.data()));
}

// Runs the simulator program in the given root; returns its stdout.
std::string runProgram(const TempRoot& root, const std::string& args, int* exitCode = nullptr)
{
    // Output and errors go to one file inside the root, and input comes from /dev/null so the
    // program cannot wait for a terminal. The paths are quoted but args is not: it may hold
    // several words, and the caller has to quote what the shell would expand.
    std::string out = root.at("/stdout.txt");
    std::string cmd = "QV_ROOT=" + shellQuote(root.path()) + " " + programShellCommand(QV_SIM_EXE) + " " + args + " > " +
                      shellQuote(out) + " 2>&1 < /dev/null";
    int status = system(cmd.c_str());
    // If the shell did not exit normally, there is no exit code to give and -1 is stored.
    if (exitCode) {
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return root.readFile("/stdout.txt");
}

const char* kHelpText =
    "\nPossible command line args:\n"
    "reset    - reset Ruvo and Tilka, release lines, quit\n"
    "noreset  - when starting, don't reset Ruvo and Tilka\n"
    "llx      - set log level to x (default is 2, max is 3)\n"
    "test     - some default config for device testing\n"
    "qv_conf  - use this app as qv_conf on RPi (the app must be running normally, too)\n"
    "hwinfo   - get HW version and HDD interface type\n"
    "ikbdlogs - write IKBD logs to /var/log/ikbdlog.txt\n"
    "fakeold  - fake old app version for reinstall tests\n"
    "display  - show string on front display, if possible\n";

// Under qemu-user /proc/<pid>/exe of every other emulated process names the emulator,
// so whether a process runs this same executable cannot be seen there.
const char* kEmulatorHidesTheExecutable = "the other-instance check is not run under the emulator: "
                                          "/proc/<pid>/exe names the emulator";

struct ProgramEntryTest : ::testing::Test {
    TempRoot root;
    void SetUp() override { initializeFlags(); }
    void TearDown() override { initializeFlags(); }
};

}  // namespace

TEST_F(ProgramEntryTest, LogLevelWords)
{
    // A digit above 3 is lowered to 3, a missing digit or a letter gives the default 2, and text
    // after the digit is ignored.
    struct Case {
        const char* word;
        int level;
    } cases[] = {{"ll7", 3}, {"ll0", 0}, {"ll1", 1}, {"ll", 2}, {"llx", 2}, {"ll3extra", 3}};
    for (const Case& c : cases) {
        // Without this reset "ll" could pass or fail on the level left by the case before it.
        initializeFlags();
        parse({c.word});
        EXPECT_EQ(flags.logLevel, c.level) << c.word;
    }
}

TEST_F(ProgramEntryTest, SwitchesAndUnknownWords)
{
    testing::internal::CaptureStdout();
    parse({"noreset", "", "notilka", "ikbdlogs", "fakeold", "hwinfo", "Reset", "test"});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(flags.noReset && flags.noTilka && flags.ikbdLogs && flags.fakeOldAppVersion && flags.getHwInfo);
    EXPECT_TRUE(flags.test);
    EXPECT_FALSE(flags.justDoReset);   // matching is case-sensitive
    // The whole output is compared, so the empty word and the known switches must not print a
    // complaint.
    EXPECT_EQ(out, ">>> UNKNOWN APP ARGUMENT: 'Reset' <<<\nTesting setup active!\n");
    for (const char* w : {"help", "--help", "/?", "?"}) {
        initializeFlags();
        parse({w});
        EXPECT_TRUE(flags.justShowHelp) << w;
    }
}

TEST_F(ProgramEntryTest, DefaultArgsAreReadBeforeTheCommandLine)
{
    root.writeFile("/qv/default_args", "noreset ll3\n");
    testing::internal::CaptureStdout();
    loadDefaultArgsFromFile();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");   // the empty word after the newline is skipped silently
    EXPECT_TRUE(flags.noReset);
    EXPECT_EQ(flags.logLevel, 3);
    // Read after the file, so ll1 replaces the ll3 found there; this order is what lets the
    // command line win.
    parse({"ll1"});
    EXPECT_EQ(flags.logLevel, 1);

    std::remove(root.at("/qv/default_args").c_str());
    testing::internal::CaptureStdout();
    loadDefaultArgsFromFile();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No default app arguments.\n");
}

// 63 words are taken; the last one ends at its blank like the others and the
// rest of the line is dropped without a word about it.
TEST_F(ProgramEntryTest, DefaultArgsTakeSixtyThreeWords)
{
    std::string line;
    // These 62 words and notilka make 63. The two after it are words 64 and 65, and their flags
    // must stay off.
    for (int i = 0; i < 62; i++) {
        line += "noreset ";
    }
    line += "notilka ikbdlogs fakeold\n";
    root.writeFile("/qv/default_args", line);
    testing::internal::CaptureStdout();
    loadDefaultArgsFromFile();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_TRUE(flags.noReset);
    EXPECT_TRUE(flags.noTilka);
    EXPECT_FALSE(flags.ikbdLogs);
    EXPECT_FALSE(flags.fakeOldAppVersion);
}

TEST_F(ProgramEntryTest, PidFileDecidesAboutOtherInstances)
{
    std::string pidFile = "/var/run/quorvane.pid";
    auto pidText = [&] { return root.readFile(pidFile); };
    std::string own = std::to_string(getpid());

    // No file, a garbage file, a pid that does not exist, our own pid (stale file
    // after a reboot), a pid running another program: all start, and the file gets our pid.
    pid_t other = fork();
    if (other == 0) {
        execlp("sleep", "sleep", "30", (char*)nullptr);
        // Reached only if exec fails; _exit ends the forked copy without running the test
        // program's own exit handlers.
        _exit(1);
    }
    // Until exec has happened /proc/<pid>/exe still names this test program.
    char ownExe[4096] = {0}, otherExe[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", ownExe, sizeof(ownExe) - 1), 0);
    // Polls for about a second at 1 ms steps. Going on too early would make the child look like a
    // second instance of this program.
    for (int i = 0; i < 1000; i++) {
        ssize_t n = readlink(("/proc/" + std::to_string(other) + "/exe").c_str(), otherExe, sizeof(otherExe) - 1);
        // readlink does not end its result with a zero, so the string is built from the returned
        // length.
        if (n > 0 && std::string(otherExe, (size_t)n) != ownExe) {
            break;
        }
        usleep(1000);
    }
    std::vector<std::string> contents = {"", "garbage", "999999", own, std::to_string(other)};
    for (size_t i = 0; i < contents.size(); i++) {
        // The first round has no file at all, which is a different case from a file with nothing
        // in it.
        if (i == 0) {
            std::remove(root.at(pidFile).c_str());
        } else {
            root.writeFile(pidFile, contents[i]);
        }
        // The call does more than answer: when it returns false it has also written our pid into
        // the file.
        EXPECT_FALSE(otherInstanceIsRunning()) << contents[i];
        EXPECT_EQ(pidText(), own);
    }
    kill(other, SIGKILL);
    // Collects the killed child; until then it would remain as a zombie with its pid still taken.
    waitpid(other, nullptr, 0);

    // A live process running this same executable is another instance.
    if (!underEmulator()) {
        // The twin is forked without exec, so its /proc entry names this same executable. It stays
        // alive by blocking on a read from the pipe.
        int toChild[2];
        ASSERT_EQ(pipe(toChild), 0);
        pid_t twin = fork();
        if (twin == 0) {
            char c;
            // The child drops its own copy of the write end; while it held one, its read would
            // never see the end of the pipe.
            close(toChild[1]);
            (void)!read(toChild[0], &c, 1);
            _exit(0);
        }
        close(toChild[0]);
        root.writeFile(pidFile, std::to_string(twin));
        EXPECT_TRUE(otherInstanceIsRunning());
        EXPECT_EQ(pidText(), std::to_string(twin));   // left as it is
        // Closing the last write end gives the twin end-of-file, so it exits and can be waited
        // for.
        close(toChild[1]);
        waitpid(twin, nullptr, 0);
    }

    removePidFile();
    EXPECT_FALSE(root.exists(pidFile));
    // Skipping comes last, so the checks that do work under the emulator have already run.
    if (underEmulator()) {
        GTEST_SKIP() << kEmulatorHidesTheExecutable;
    }
}

TEST_F(ProgramEntryTest, SignalHandlerOnlySetsTheFlag)
{
    quitRequested = 0;
    sigintHandler(SIGINT);
    EXPECT_EQ(quitRequested, 1);
    // The flag is global and is cleared again so that it does not stay set for later tests.
    quitRequested = 0;
}

TEST_F(ProgramEntryTest, HelpWordsPrintTheOptionListAndExit)
{
    // The inner quotes keep the shell from treating ? as a file name pattern. In the last case
    // help has to win over reset.
    for (const char* args : {"help", "--help", "'/?'", "'?'", "reset help"}) {
        int code = -1;
        std::string out = runProgram(root, args, &code);
        EXPECT_EQ(code, 0);
        EXPECT_NE(out.find(kHelpText), std::string::npos) << args << "\n" << out;
        EXPECT_EQ(out.find("Quorvane main app starting"), std::string::npos);
    }
    // Help asked for in the default arguments must also hold when the command line names another
    // mode.
    root.writeFile("/qv/default_args", "ll1 help");
    std::string out = runProgram(root, "hwinfo");
    EXPECT_NE(out.find(kHelpText), std::string::npos);
}

TEST_F(ProgramEntryTest, DisplayModeForms)
{
    root.writeFile("/qv/default_args", "ll3");
    std::string out = runProgram(root, "display Hello");
    EXPECT_EQ(out.find("default app arguments"), std::string::npos);
    EXPECT_EQ(out.find("starting on"), std::string::npos);
    // Without a text to show, alone or after another word, the mode must likewise print no
    // "starting on" line and leave no pid file.
    for (const char* args : {"display", "reset display"}) {
        out = runProgram(root, args);
        EXPECT_EQ(out.find("starting on"), std::string::npos) << args;
        EXPECT_FALSE(root.exists("/var/run/quorvane.pid"));
    }
}

TEST_F(ProgramEntryTest, NormalModeStartsRefusesASecondInstanceAndStopsInOrder)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "GPIO needs root";
    }
    std::string out = root.at("/first.txt");
    // Forked here rather than through runProgram because the test needs the program's own pid, to
    // compare with the pid file and to send it a signal while it runs.
    pid_t first = fork();
    if (first == 0) {
        setenv("QV_ROOT", root.path().c_str(), 1);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execProgram(QV_SIM_EXE, {"noreset", "ll3"});
        // 127 makes a failed exec show up as a bad exit code in the check below.
        _exit(127);
    }
    // Looks up to 500 times with 10 ms between tries, so it gives up after roughly 5 seconds.
    auto waitFor = [&](const std::string& text) {
        for (int i = 0; i < 500; i++) {
            if (root.readFile("/var/log/qv.log").find(text) != std::string::npos) {
                return true;
            }
            usleep(10000);
        }
        return false;
    };
    // stdout goes to a file (fully buffered), so watch the log instead.
    ASSERT_TRUE(waitFor("periodic thread created")) << root.readFile("/var/log/qv.log");
    EXPECT_EQ(root.readFile("/var/run/quorvane.pid"), std::to_string(first));

    if (!underEmulator()) {
        // Runs in the same root and so finds the pid file of the first instance, which is still
        // alive.
        std::string second = runProgram(root, "noreset");
        EXPECT_NE(second.find("Other instance of Quorvane is running, terminate it before starting a new one!"),
                  std::string::npos)
            << second;
    }

    kill(first, SIGINT);
    int status = 0;
    // The wait has to come before first.txt is read: buffered output is complete only once the
    // program has exited.
    waitpid(first, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string text = root.readFile("/first.txt");
    const char* order[] = {"Exit from main loop",          "Stoping screecast service",
                           "Stoping floppy service",       "Stoping date service",
                           "Stoping virtual keyboard service", "Stoping virtual mouse service",
                           "Stoping mount thread",         "Stoping download thread",
                           "Stoping ikbd thread",          "Stoping floppy encoder thread",
                           "Stoping periodic thread",      "Downloader clean up before quit",
                           "Terminated"};
    size_t pos = 0;
    for (const char* line : order) {
        // Each search starts where the previous line was found, so a line printed too early counts
        // as missing. A missing line leaves pos alone, and the remaining ones are still checked.
        size_t at = text.find(line, pos);
        EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << text;
        if (at != std::string::npos) {
            pos = at;
        }
    }
    // A normal stop also removes the pid file.
    EXPECT_FALSE(root.exists("/var/run/quorvane.pid"));
    std::string log = root.readFile("/var/log/qv.log");
    EXPECT_NE(log.find("Quorvane starting, version: "), std::string::npos);
    EXPECT_NE(log.find("Quorvane terminated."), std::string::npos);
    EXPECT_NE(log.find("qv mount thread created"), std::string::npos);
    if (underEmulator()) {
        GTEST_SKIP() << kEmulatorHidesTheExecutable;
    }
}
