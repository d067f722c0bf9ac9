/*
 * Provides the start-up steps of the program: command words become global flags, hardware settings
 * are loaded into hwInfo, and a pid file lets a second copy notice the first. Words from the
 * default arguments file and from the command line go through the same parser. The interrupt
 * handler works through shared variables, raising quitRequested and killing the shell child if
 * there is one.
 */
#include "core/ProgramEntry.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/HwInfo.h"
#include "core/PathRoot.h"
#include "core/Settings.h"

const char* kPidFilePath = "/var/run/quorvane.pid";
HwInfo hwInfo;

// Has to run before any parsing, because the parser only switches flags on or sets the log level
// and never restores a default.
void initializeFlags()
{
    flags.justShowHelp = false;
    flags.logLevel = LOG_ERROR;
    flags.justDoReset = false;
    flags.noReset = false;
    flags.test = false;
    flags.terminalToolMode = false;
    flags.getHwInfo = false;
    flags.noTilka = false;
    flags.ikbdLogs = false;
    flags.fakeOldAppVersion = false;
    flags.displayMode = false;
    flags.gotRuvoFwVersion = false;
    flags.gotTilkaFwVersion = false;
}

// Reads just the first line of the file, at most 1023 characters, and splits it in place. The
// words point into the local buffer, so they are valid only during the parser call.
void loadDefaultArgsFromFile()
{
    std::string path = PathRoot::apply("/qv/default_args");
    FILE* f = fopen(path.c_str(), "rte");
    if (!f) {
        printf("No default app arguments.\n");
        return;
    }
    char line[1024] = {0};
    char* got = fgets(line, sizeof(line), f);
    fclose(f);
    if (!got) {
        return;
    }

    char* argv[64];
    // The parser starts at index 1, so this entry merely fills the program name's place.
    argv[0] = const_cast<char*>("fake.exe");
    argv[1] = line;
    int argc = 2;
    for (char* p = line; *p; p++) {
        // Each separator becomes a string end and the next word starts right after it. The line
        // "ll3 test" with its newline gives "ll3", "test" and an empty word, which the parser
        // skips; doubled blanks give empty words too.
        if (*p == ' ' || *p == '\r' || *p == '\n') {
            *p = 0;
            if (argc == 64) {
                break;   // the 63rd word ends here; the rest of the line is dropped
            }
            argv[argc++] = p + 1;
        }
    }
    parseCmdLineArguments(argc, argv);
}

void parseCmdLineArguments(int argc, char* argv[])
{
    for (int i = 1; i < argc; i++) {
        const char* word = argv[i];
        if (!word || !word[0]) {
            continue;
        }
        if (strcmp(word, "help") == 0 || strcmp(word, "--help") == 0 || strcmp(word, "/?") == 0 ||
            strcmp(word, "?") == 0) {
            flags.justShowHelp = true;
        } else if (strncmp(word, "ll", 2) == 0) {
            // Only the first digit counts and it is capped at 3, so ll7 gives 3 and ll12 gives 1.
            // Without a digit the word is accepted and the level stays as it was.
            if (word[2] >= '0' && word[2] <= '9') {
                int level = word[2] - '0';
                flags.logLevel = level > 3 ? 3 : level;
            }
        } else if (strcmp(word, "reset") == 0) {
            flags.justDoReset = true;
        } else if (strcmp(word, "noreset") == 0) {
            flags.noReset = true;
        } else if (strcmp(word, "test") == 0) {
            printf("Testing setup active!\n");
            flags.test = true;
        } else if (strcmp(word, "qv_conf") == 0) {
            flags.terminalToolMode = true;
        } else if (strcmp(word, "hwinfo") == 0) {
            flags.getHwInfo = true;
        } else if (strcmp(word, "notilka") == 0) {
            flags.noTilka = true;
        } else if (strcmp(word, "ikbdlogs") == 0) {
            flags.ikbdLogs = true;
        } else if (strcmp(word, "fakeold") == 0) {
            flags.fakeOldAppVersion = true;
        } else if (strcmp(word, "display") == 0) {
            flags.displayMode = true;
        } else {
            printf(">>> UNKNOWN APP ARGUMENT: '%s' <<<\n", word);
        }
    }
}

void printHelp()
{
    printf("\nPossible command line args:\n");
    printf("reset    - reset Ruvo and Tilka, release lines, quit\n");
    printf("noreset  - when starting, don't reset Ruvo and Tilka\n");
    printf("llx      - set log level to x (default is 2, max is 3)\n");
    printf("test     - some default config for device testing\n");
    printf("qv_conf  - use this app as qv_conf on RPi (the app must be running normally, too)\n");
    printf("hwinfo   - get HW version and HDD interface type\n");
    printf("ikbdlogs - write IKBD logs to /var/log/ikbdlog.txt\n");
    printf("fakeold  - fake old app version for reinstall tests\n");
    printf("display  - show string on front display, if possible\n");
}

void loadHwConfigFromSettings()
{
    Settings s;
    hwInfo.hwVersion = s.getInt("HW_VERSION", 1);
    hwInfo.hddIface = s.getInt("HW_HDD_IFACE", HDD_IFACE_ACSI);
    hwInfo.scsiMachine = s.getInt("HW_SCSI_MACHINE", SCSI_MACHINE_UNKNOWN);
    // Not read from the settings, so each load starts with no mismatch.
    hwInfo.xilinxHwFwMismatch = false;
}

// Returns true only when the pid file names another process running the same executable. In the
// other cases it tries to write our own pid and returns false, even if that write fails, so
// calling it also claims the file.
bool otherInstanceIsRunning()
{
    std::string pidPath = PathRoot::apply(kPidFilePath);
    FILE* f = fopen(pidPath.c_str(), "rte");
    int ownPid = getpid();

    if (!f) {
        Debug::out(LOG_DEBUG, "otherInstanceIsRunning - couldn't open %s, returning false", pidPath.c_str());
    } else {
        int otherPid = 0;
        int n = fscanf(f, "%d", &otherPid);
        fclose(f);
        if (n != 1) {
            Debug::out(LOG_ERROR, "otherInstanceIsRunning - can't read pid in %s, returning false", pidPath.c_str());
        } else {
            Debug::out(LOG_DEBUG, "otherInstanceIsRunning - %s pid=%d (own pid=%d)", pidPath.c_str(), otherPid, ownPid);
            // A stale file that names ourselves (pid reuse after a reboot) is no other instance.
            if (otherPid != ownPid && otherPid > 0) {
                char ownExe[4096], otherExe[4096];
                char otherLink[64];
                // A pid alone proves little, since it may have been reused. For pid 4321 the link
                // /proc/4321/exe names the program behind it; if that process is gone, readlink
                // fails and the file is taken over.
                snprintf(otherLink, sizeof(otherLink), "/proc/%d/exe", otherPid);
                ssize_t a = readlink("/proc/self/exe", ownExe, sizeof(ownExe));
                if (a < 0) {
                    Debug::out(LOG_ERROR, "otherInstanceIsRunning readlink(%s): %s", "/proc/self/exe", strerror(errno));
                }
                // When our own link could not be read there is nothing to compare with, so the
                // second readlink is skipped.
                ssize_t b = a < 0 ? -1 : readlink(otherLink, otherExe, sizeof(otherExe));
                if (a >= 0 && b < 0) {
                    Debug::out(LOG_ERROR, "otherInstanceIsRunning readlink(%s): %s", otherLink, strerror(errno));
                }
                // readlink adds no terminating zero, so the lengths have to match before exactly
                // that many bytes are compared.
                if (a >= 0 && b >= 0 && a == b && memcmp(ownExe, otherExe, (size_t)a) == 0) {
                    Debug::out(LOG_DEBUG, "otherInstanceIsRunning - found another instance of %.*s with pid %d", (int)a,
                               ownExe, otherPid);
                    // Leaves before the write below, so the file keeps the running instance's pid.
                    return true;
                }
            }
        }
    }

    f = fopen(pidPath.c_str(), "wte");
    if (!f) {
        Debug::out(LOG_ERROR, "otherInstanceIsRunning - failed to open %s for writing", pidPath.c_str());
        return false;
    }
    fprintf(f, "%d", ownPid);
    // The text is buffered until the file closes, so a full disk may show up only here.
    if (fclose(f) != 0) {
        Debug::out(LOG_ERROR, "otherInstanceIsRunning -- FAILED to write pid %d to %s : %s", ownPid, pidPath.c_str(),
                   strerror(errno));
    } else {
        Debug::out(LOG_DEBUG, "otherInstanceIsRunning -- pid %d written to %s", ownPid, pidPath.c_str());
    }
    return false;
}

// Deletes the file without looking at the pid in it, so only the instance that claimed it should
// call this.
void removePidFile()
{
    unlink(PathRoot::apply(kPidFilePath).c_str());
}

// Only async-signal-safe work here: set the flag and stop the shell child.
void sigintHandler(int)
{
    quitRequested = 1;
    int child = shellChildPid.load();
    // Zero or a negative pid would make kill signal a whole process group or more, not one child.
    if (child > 0) {
        kill(child, SIGKILL);
    }
}

void printOutThreadCreationResult(int result, const char* name, unsigned long thread)
{
    if (result != 0) {
        Debug::out(LOG_ERROR, "Failed to create %s thread, %s won't work...", name, name);
        // The thread handle is undefined after a failed creation, so it must not reach
        // pthread_setname_np.
        return;
    }
    Debug::out(LOG_DEBUG, "%s thread created", name);
    pthread_setname_np((pthread_t)thread, name);
}
