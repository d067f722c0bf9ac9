/*
 * Kills a program in the middle of its file writes and checks that its files survive, first on
 * disk and then after a restart. One try runs the writes to the end under strace, which yields the
 * calls made and the new version of the files. The other tries each die at a randomly picked call
 * and are compared with the old and that new version. They run in parallel, each in its own root,
 * and share just the environment, which a lock guards. The results are collected first and
 * reported as test failures afterwards.
 */
#include "tests/support/CrashTries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "core/PathRoot.h"
#include "core/Utils.h"
#include "tests/support/SimProgram.h"
#include "tests/support/SyscallKiller.h"
#include "tests/support/TempRoot.h"

namespace fs = std::filesystem;

namespace {

// QV_ROOT is one variable for the whole test process: a root is made, filled and
// given to a starting program while no other try can change it.
std::mutex& environmentLock()
{
    // Being local, it is built at first use, which C++ makes safe even when several threads arrive
    // together.
    static std::mutex lock;
    return lock;
}

std::unique_ptr<SimProgram> startIn(const TempRoot& root, const std::vector<std::string>& args, const char* output)
{
    // Held until the program object is constructed, so another try cannot put its own root into
    // the environment between setenv and the start.
    std::lock_guard<std::mutex> lock(environmentLock());
    setenv("QV_ROOT", root.path().c_str(), 1);
    // Port 0 asks the system for a free port, so programs running side by side do not compete for
    // one.
    setenv("QV_WEB_PORTS", "127.0.0.1:0", 1);
    PathRoot::reload();
    return std::unique_ptr<SimProgram>(new SimProgram(root, args, root.at(output)));
}

bool hasSanitizerReport(const TempRoot& root, const char* output)
{
    // Address and thread sanitizers put "Sanitizer" in their reports, while the undefined
    // behaviour sanitizer may print just "runtime error".
    std::string text = root.readFile(output);
    return text.find("Sanitizer") != std::string::npos || text.find("runtime error") != std::string::npos;
}

// Without reaping it: SimProgram does that.
bool hasEnded(const SimProgram& sim)
{
    // With WNOHANG, waitid also returns 0 when the child is still running. The zeroed si_pid tells
    // the two apart, and WNOWAIT leaves the ended child to be reaped later.
    siginfo_t info = {};
    return sim.started() && waitid(P_PID, (id_t)sim.processId(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == sim.processId();
}

// The wait after the signal also reaps the process, so the files can no longer change once this
// returns.
void killNow(SimProgram& sim)
{
    if (sim.started()) {
        kill(sim.processId(), SIGKILL);
        sim.exitedWithin(10000);
    }
}

// Waits for the program to die at its call, or for the writes to settle. A write left
// unanswered means it is dying: its socket closes before the tracer lets it end.
bool diedWhileSettling(SimProgram& sim, CrashCase& c, const TempRoot& root, bool allTold, int ms)
{
    uint32_t deadline = Utils::getCurrentMs() + (uint32_t)ms;
    while (!Utils::isPast(deadline)) {
        if (hasEnded(sim)) {
            return true;
        }
        // Settled files end the wait only if every write was acknowledged. Otherwise the loop goes
        // on until the program has died or the time is up.
        if (allTold && c.settled(root)) {
            return hasEnded(sim);
        }
        Utils::sleepMs(10);
    }
    return hasEnded(sim);
}

std::string describe(const FileState& f)
{
    return f.exists ? std::to_string(f.content.size()) + " bytes" : std::string("missing");
}

// Each file the old or the new version; the new one when every write was told done.
void checkVersions(const FileSnapshot& now, const FileSnapshot& before, const FileSnapshot& after, bool allTold,
                   const std::set<std::string>& skip, const char* when, std::vector<std::string>& failures)
{
    // The three snapshots must cover the same paths, since at() throws for an unknown one.
    // Example: a file was missing before and has 120 bytes in the new version. Missing after the
    // kill is fine while a write is unacknowledged, but a failure once all were told done; 60
    // bytes fails in both cases.
    for (const auto& f : now) {
        if (skip.count(f.first)) {
            continue;
        }
        const FileState& o = before.at(f.first);
        const FileState& n = after.at(f.first);
        if (allTold && f.second != n) {
            failures.push_back(f.first + " " + when + " is not the new version the ST was told is written (" +
                               describe(f.second) + ", the new one " + describe(n) + ")");
        } else if (f.second != o && f.second != n) {
            failures.push_back(f.first + " " + when + " is neither the old nor the new version (" + describe(f.second) +
                               ", old " + describe(o) + ", new " + describe(n) + ")");
        }
    }
}

// One whole try. A null point means the recording run, which fills recorded and newVersion; with a
// point, newVersion is only read, which lets parallel tries share it.
CrashTry runOne(CrashCase& c, const CrashRunOptions& options, int number, const SyscallPoint* point,
                std::vector<SyscallPoint>* recorded, FileSnapshot* newVersion)
{
    uint32_t started = Utils::getCurrentMs();
    CrashTry t;
    t.number = number;
    t.killPoint = point ? point->name + " #" + std::to_string(point->occurrence) + " of a thread (" +
                              point->text.substr(0, 120) + ")"
                        : std::string();
    std::unique_ptr<TempRoot> root;
    std::unique_ptr<SimProgram> sim;
    {
        // The lock covers both making and filling the root, because prepare works through the
        // process-wide root setting.
        std::lock_guard<std::mutex> lock(environmentLock());
        root.reset(new TempRoot());
        c.prepare(*root);
    }
    sim = startIn(*root, c.programArgs(), "/tmp/killed.out");
    auto fail = [&](const std::string& what) { t.failures.push_back(what); };
    FileSnapshot before;

    if (!sim->connect() || !c.ready(*sim, *root)) {
        fail("the program did not get ready");
    } else if (!c.beforeWrites(*sim, *root)) {
        fail("the steps before the writes failed");
    } else {
        // Taken once the program is ready and the preparing steps are done, so files it writes
        // while starting belong to the old version.
        before = snapshotFiles(*root, c.versionedFiles());
        std::string traceDir = root->path() + "/.strace";
        fs::create_directories(traceDir);
        // Attached only now, so calls from the start and the preparing steps are neither recorded
        // nor counted towards the kill point's occurrence.
        SyscallKiller tracer(sim->processId(), c.watchedPaths(*root), point, traceDir);
        if (!tracer.attached(20000)) {
            fail("strace did not attach: " + tracer.diagnostics());
        } else {
            // The number of writes acknowledged before the program stopped answering. Fewer than
            // writes() means either version of a file is acceptable.
            t.told = c.write(*sim, *root);
            t.diedAtPoint = diedWhileSettling(*sim, c, *root, t.told == c.writes(), options.settleMs);
            if (!t.diedAtPoint && !c.settled(*root)) {
                fail("the writes did not reach their files within " + std::to_string(options.settleMs) + " ms");
            }
            // Killed while still traced: detaching from a program that is dying can hang the tracer.
            kill(sim->processId(), SIGKILL);
            std::vector<SyscallPoint> calls = tracer.finish();
            if (recorded) {
                *recorded = calls;
            }
        }
        if (point == nullptr && t.diedAtPoint) {
            fail("the program died during the writes without being killed");
        }
    }
    // Covers the paths that never reached the kill above. After that kill, the process is not yet
    // reaped, so a second signal does no harm and the wait still collects it.
    killNow(*sim);
    if (hasSanitizerReport(*root, "/tmp/killed.out")) {
        fail("sanitizer report: " + root->readFile("/tmp/killed.out"));
    }
    // Only a recording run without failures may define the new version, as each later try is
    // measured against it.
    if (!point && t.failures.empty()) {
        c.learnNewVersion(*root, t.failures);
        *newVersion = snapshotFiles(*root, c.versionedFiles());
    }
    bool allTold = t.told == c.writes();
    if (t.failures.empty()) {
        t.temporaryAtKill = !temporaryFiles(*root).empty();
        // Kept for checkRestarted, which can then compare what the restart made of the files with
        // what the kill left.
        FileSnapshot atKill = snapshotFiles(*root, c.versionedFiles());
        checkVersions(atKill, before, *newVersion, allTold, {}, "after the kill", t.failures);
        c.checkFiles(*root, t.told, t.failures);

        // The restarted program's log starts empty, so ready() sees its own lines.
        rename(root->at("/var/log/qv.log").c_str(), root->at("/var/log/qv-killed.log").c_str());
        // The same root is used again without prepare, so the program has to cope with exactly
        // what the kill left behind.
        std::unique_ptr<SimProgram> again = startIn(*root, c.programArgs(), "/tmp/restarted.out");
        if (!again->connect() || !c.ready(*again, *root)) {
            fail("the restarted program did not get ready");
        } else {
            // Files the program rewrites on each start are left out here, since after a restart
            // they may match neither version.
            checkVersions(snapshotFiles(*root, c.versionedFiles()), before, *newVersion, allTold, c.rewrittenAtStart(),
                          "after the restart", t.failures);
            c.checkRestarted(*again, *root, t.told, atKill, t.failures);
            for (const std::string& left : temporaryFiles(*root)) {
                fail("temporary file left after the restart: " + left);
            }
        }
        if (!again->quit()) {
            fail("the restarted program did not end cleanly on SIGINT");
        }
        if (hasSanitizerReport(*root, "/tmp/restarted.out")) {
            fail("sanitizer report: " + root->readFile("/tmp/restarted.out"));
        }
    }
    // The program object goes before the folder it ran in. The lock then covers the removal of the
    // root and also keeps the result lines of parallel tries from mixing.
    sim.reset();
    std::lock_guard<std::mutex> lock(environmentLock());
    root.reset();
    std::cout << "try " << t.number << (point ? ": " + t.killPoint : std::string(": to the end")) << ": "
              << (t.diedAtPoint ? "died there" : "killed after the writes") << ", " << t.told << " told, "
              << (Utils::getCurrentMs() - started) << " ms" << (t.failures.empty() ? "" : ", FAILED") << std::endl;
    return t;
}

}  // namespace

std::vector<CrashTry> runCrashTries(CrashCase& c, const CrashRunOptions& options)
{
    std::vector<CrashTry> tries;
    if (!SyscallKiller::available()) {
        CrashTry t;
        t.failures.push_back("strace is needed for the crash tries (scripts/install-deps installs it)");
        tries.push_back(t);
        return tries;
    }
    std::vector<SyscallPoint> calls;
    FileSnapshot newVersion;
    // Runs alone, because the other tries need both its calls and its new version.
    tries.push_back(runOne(c, options, 1, nullptr, &calls, &newVersion));
    if (!tries[0].failures.empty()) {
        return tries;
    }
    if (calls.empty()) {
        tries[0].failures.push_back("the writes made no call that changes a file");
        return tries;
    }

    // Calls that change nothing under test only repeat the state of the call before:
    // the log's lines and opens for reading.
    std::vector<SyscallPoint> candidates;
    for (const SyscallPoint& p : calls) {
        // An openat without O_WRONLY, O_RDWR or O_CREAT cannot change a file, so it is dropped,
        // while a call such as rename passes this test whatever its text.
        bool readOnlyOpen = p.name == "openat" && p.text.find("O_WRONLY") == std::string::npos &&
                            p.text.find("O_RDWR") == std::string::npos && p.text.find("O_CREAT") == std::string::npos;
        if (!readOnlyOpen && p.text.find("/var/log/") == std::string::npos) {
            candidates.push_back(p);
        }
    }
    if (candidates.empty()) {
        tries[0].failures.push_back("the writes made no call that changes a file");
        return tries;
    }
    unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    std::vector<SyscallPoint> points;
    // The recording try is already one of the total: 10 tries need 9 points. The same call may be
    // drawn more than once.
    for (int i = 1; i < options.tries; i++) {
        points.push_back(candidates[std::uniform_int_distribution<size_t>(0, candidates.size() - 1)(random)]);
    }
    std::cout << "crash tries: " << calls.size() << " calls in the writes, " << candidates.size()
              << " of them kill points, picked with seed " << seed
              << std::endl;

    // Sized before the threads start, so the vector does not reallocate while they write, and each
    // thread fills different elements.
    tries.resize(options.tries);
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < std::max(1, options.parallel); w++) {
        workers.emplace_back([&] {
            // The atomic counter gives each index to one worker. Index 0 becomes tries[1] with
            // number 2, since the recording run holds the first place.
            for (size_t i; (i = next++) < points.size();) {
                tries[i + 1] = runOne(c, options, (int)i + 2, &points[i], nullptr, &newVersion);
            }
        });
    }
    // The workers use local variables by reference, so all must have ended before this function
    // returns.
    for (std::thread& w : workers) {
        w.join();
    }
    return tries;
}

void expectCrashTriesPassed(const std::vector<CrashTry>& tries)
{
    // At least a third of the killed tries must have died at their call: with 10 tries there are 9
    // kills, so 3 pass (9 >= 9) and 2 do not (6 < 9). A lone failed recording try gives 0 >= 0 and
    // reports just its own failures.
    int died = 0, withTemporary = 0;
    for (const CrashTry& t : tries) {
        died += t.diedAtPoint ? 1 : 0;
        withTemporary += t.temporaryAtKill ? 1 : 0;
        for (const std::string& f : t.failures) {
            ADD_FAILURE() << "try " << t.number << (t.killPoint.empty() ? " (writes to the end)" : ", killed at ")
                          << t.killPoint << ", " << t.told << " writes told done: " << f;
        }
    }
    std::cout << "crash tries: " << tries.size() << " tries, " << died << " killed during the writes, "
              << withTemporary << " with a temporary file at the kill" << std::endl;
    // Most picked calls come again in the next try, but a call made just after the writes
    // settled (a floppy save's folder sync) may lose the race with the test's own kill.
    EXPECT_GE(died * 3, (int)tries.size() - 1) << "too few tries were killed during the writes";
}

FileSnapshot snapshotFiles(const TempRoot& root, const std::vector<std::string>& paths)
{
    FileSnapshot s;
    for (const std::string& p : paths) {
        // The entry is made before the file is looked for, so a missing file is in the snapshot
        // too and can be compared.
        FileState& f = s[p];
        f.exists = root.exists(p);
        if (f.exists) {
            f.content = root.readFile(p);
        }
    }
    return s;
}

std::vector<std::string> temporaryFiles(const TempRoot& root)
{
    std::vector<std::string> found;
    std::error_code ec;
    std::string settings = root.at("/qv/settings");
    // With the error code, a folder that cannot be read ends the walk instead of throwing.
    for (auto it = fs::recursive_directory_iterator(root.path(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::string dir = it->path().parent_path().string();
        // The size checks require a name in front of the suffix, so "a.new" counts and a bare
        // ".new" does not. Hidden names count only directly in the settings folder.
        bool temporary = (name.size() > 7 && name.compare(name.size() - 7, 7, ".qvsave") == 0) ||
                         (name.size() > 4 && name.compare(name.size() - 4, 4, ".new") == 0) ||
                         (dir == settings && name[0] == '.');
        if (temporary) {
            // Cuts the root off, leaving the path as the device would see it, such as
            // /qv/settings/.x.
            found.push_back(it->path().string().substr(root.path().size()));
        }
    }
    return found;
}
