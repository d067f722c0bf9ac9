#pragma once
// Crash tries: quorvane-sim writes something for the ST and is killed with SIGKILL at
// a random moment of it, then started again on the same root; the case checks that
// every file is its old or its new version, that what the ST was told is written is
// there, and that no temporary file is left.
#include <map>
#include <set>
#include <string>
#include <vector>

class SimProgram;
class TempRoot;

// Files by their absolute path inside the root; a missing file is kept as missing.
struct FileState {
    bool exists = false;
    std::string content;
    bool operator==(const FileState& o) const { return exists == o.exists && content == o.content; }
    bool operator!=(const FileState& o) const { return !(*this == o); }
};
using FileSnapshot = std::map<std::string, FileState>;
FileSnapshot snapshotFiles(const TempRoot& root, const std::vector<std::string>& paths);

// What one try saw and found.
struct CrashTry {
    int number = 0;
    std::string killPoint;          // the call it was to die at; empty for the first try
    bool diedAtPoint = false;       // ended by that call, not by the test after the writes
    int told = 0;                   // writes the ST got an answer for
    bool temporaryAtKill = false;   // a temporary file lay there right after the kill
    std::vector<std::string> failures;
};

// One write path, driven through the program's control socket.
class CrashCase {
public:
    virtual ~CrashCase() = default;
    virtual std::vector<std::string> programArgs() const { return {}; }
    // Lays the old version into the fresh root (QV_ROOT names it meanwhile).
    virtual void prepare(const TempRoot& root) = 0;
    // Waits until the program takes the writes (chips up, image loaded); false on time-out.
    virtual bool ready(SimProgram& sim, const TempRoot& root) = 0;
    // Steps whose own writes are not under test, such as opening a screen.
    virtual bool beforeWrites(SimProgram&, const TempRoot&) { return true; }
    // When not empty, only calls on these paths are candidates for the kill.
    virtual std::vector<std::string> watchedPaths(const TempRoot&) const { return {}; }
    // Files that are each the old or the new version, whole: the old version is what they
    // hold once beforeWrites() is done, the new one what they hold after the first try.
    virtual std::vector<std::string> versionedFiles() const { return {}; }
    // Of those, the ones the program itself rewrites at start: checkRestarted() checks them.
    virtual std::set<std::string> rewrittenAtStart() const { return {}; }
    // The writes, up to the first one left unanswered; returns how many the ST was told are done.
    virtual int write(SimProgram& sim, const TempRoot& root) = 0;
    // How many writes write() makes: when all were told done, every versioned file is new.
    virtual int writes() const { return 1; }
    // After the last answer: true once the writes have reached their files (a floppy is saved later).
    virtual bool settled(const TempRoot&) { return true; }
    // After the first, complete try: takes what the root holds as the new version.
    virtual void learnNewVersion(const TempRoot&, std::vector<std::string>&) {}
    // Right after the kill, beyond the versioned files.
    virtual void checkFiles(const TempRoot&, int /*told*/, std::vector<std::string>& /*failures*/) {}
    // The restarted program, once ready; atKill holds the versioned files as the kill left them.
    virtual void checkRestarted(SimProgram&, const TempRoot&, int /*told*/, const FileSnapshot& /*atKill*/,
                                std::vector<std::string>& /*failures*/)
    {
    }
};

struct CrashRunOptions {
    int tries = 20;
    int parallel = 4;
    int settleMs = 15000;   // longest wait after the last answer for settled() or the kill
};

// The first try runs the writes to the end under the tracer and records the calls
// they make; every later try is killed at one of those calls, picked at random.
std::vector<CrashTry> runCrashTries(CrashCase& c, const CrashRunOptions& options = CrashRunOptions());

// Reports every failure of every try (and how many tries hit the writes) to gtest.
void expectCrashTriesPassed(const std::vector<CrashTry>& tries);

// Files below the root that the program's writes leave only while they run.
std::vector<std::string> temporaryFiles(const TempRoot& root);
