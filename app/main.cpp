// Program entry of quorvane (real chips) and quorvane-sim (simulated chips): the
// modes that end early (display message, help, terminal tool, hardware info,
// reset), then the device itself, put together by DeviceAssembly.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include "app/DeviceAssembly.h"
#include "config/NetworkSettings.h"
#include "config/TerminalTool.h"
#include "core/CCoreThread.h"
#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/Flavour.h"
#include "core/Gpio.h"
#include "core/HostSystem.h"
#include "core/PathRoot.h"
#include "core/ProgramEntry.h"
#include "core/Settings.h"
#include "core/SharedObjects.h"
#include "core/Utils.h"
#include "core/Version.h"
#include "services/DisplayThread.h"
#include "services/Update.h"

namespace {

// Handles the one-shot "display" command. The message must be a single argument, so one with
// spaces has to be quoted: "display 'Hello ST'" gives argc 3 and prints argv[2]. No failure is
// passed back: main() exits with 0 either way.
void showMessageOnFrontDisplay(int argc, char* argv[])
{
    if (argc != 3) {
        printf("To use display command: %s display 'Your message'\n", argv[0]);
        return;
    }
    if (!gpio_open()) {
        printf("Failed to open GPIO.\n");
        return;
    }
    display_init();
    display_print(argv[2]);
    display_deinit();
}

// Starts an interactive shell on a new pseudo-terminal and publishes its master end in
// linuxConsole_fdMaster and its process in shellChildPid. If the fork fails, the pid becomes 0 and
// the descriptor keeps its old value. Only the parent returns from here.
void forkShellChild()
{
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        shellChildPid = 0;
        return;
    }
    if (pid == 0) {
        const char* shell = getenv("SHELL");
        if (!shell) {
            shell = "/bin/sh";
        }
        // The shell needs a TERM whose terminfo entry exists: "atari" if that entry is readable
        // under the path root, else "vt52".
        const char* term = access(PathRoot::apply("/etc/terminfo/a/atari").c_str(), R_OK) == 0 ? "atari" : "vt52";
        if (setenv("TERM", term, 1) != 0) {
            fprintf(stderr, "Failed to setenv(\"TERM\", \"%s\"): %s\n", term, strerror(errno));
        }
        // Descriptors without close-on-exec survive execl, so the shell would otherwise keep the
        // program's files open.
        HostSystem::closeInheritedDescriptors();
        execl(shell, shell, "-i", (char*)nullptr);
        // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from
        // the parent, so nothing is run or printed twice.
        _exit(0);
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);   // no later child may hold the console open
    linuxConsole_fdMaster = master;
    shellChildPid = pid;
}

}  // namespace

int main(int argc, char* argv[])
{
#ifdef QV_SIMULATED_CHIPS
    // The simulator runs on a developer's or CI machine, often as root: it writes
    // settings, logs and network files, so only into a root of its own.
    if (PathRoot::get().empty()) {
        fprintf(stderr, "quorvane-sim: set QV_ROOT to the folder it may use as the device's root "
                        "(scripts/setup-and-run makes one); it writes nothing outside it.\n");
        return 2;
    }
#endif
    // Must precede all use of the shared objects; DeviceAssembly, for one, locks shared.mtxFloppy.
    initSharedObjectMutexes();
    printf("\033[H\033[2J\n");

    if (argc == 3 && strcmp(argv[1], "display") == 0) {
        showMessageOnFrontDisplay(argc, argv);
        return 0;
    }

    // Flags get their initial values first, then the arguments from the file, and the command line
    // comes last.
    initializeFlags();
    Debug::setDefaultLogFile();
    loadDefaultArgsFromFile();
    parseCmdLineArguments(argc, argv);

    if (flags.justShowHelp) {
        printHelp();
        return 0;
    }
    if (flags.displayMode) {
        return 0;
    }

    loadHwConfigFromSettings();
    printf("Quorvane main app starting on %s...\n", flavour::distroName);

    // The handler also matters when stopping: DeviceAssembly wakes some threads with SIGINT, whose
    // default action would end the whole process.
    if (!flags.terminalToolMode) {
        if (signal(SIGINT, sigintHandler) == SIG_ERR) {
            printf("Cannot register SIGINT handler!\n");
        }
        if (signal(SIGHUP, sigintHandler) == SIG_ERR) {
            printf("Cannot register SIGHUP handler!\n");
        }
    }

    // Forked before GPIO is opened and before DeviceAssembly starts its threads, so the shell's
    // process starts without either. Reset and hardware info need no console.
    if (!flags.justDoReset && !flags.getHwInfo) {
        forkShellChild();
    }

    if (flags.terminalToolMode) {
        printf("QV_CONF tool - Raspberry Pi version.\nPress Ctrl+C to quit.\n");
        Debug::setLogFile("/var/log/qv_conf.log");
        qv_conf_mainLoop();
        return 0;
    }

    // Set before the first CCoreThread is built, for both the hardware info run and the device.
    CCoreThread::setStartupHook(NetworkSettings::applyAtCoreStart);

    if (flags.getHwInfo) {
        if (!gpio_open()) {
            printf("\nHW_VER: UNKNOWN\n");
            printf("\nHDD_IF: UNKNOWN\n");
            return 0;
        }
        Debug::out(LOG_INFO, ">>> Starting app as HW INFO tool <<<\n");
        // This mode has no date, floppy or screencast service, hence the null pointers; the hooks
        // are the same as on the full device.
        CCoreThread* core = new CCoreThread(nullptr, nullptr, nullptr);
        DeviceAssembly::wireCoreHooks(core);
        core->run();
        delete core;
        gpio_close();
        return 0;
    }

    Debug::printDebugLevel();
    char appVersion[16];
    Version::getAppVersion(appVersion);
    Debug::out(LOG_INFO, "\n\n---------------------------------------------------");
    Debug::out(LOG_INFO, "Quorvane starting, version: %s", appVersion);

    Version::getRaspberryPiInfo();
    Update::createNewScripts();

    // Comes before the clean-up of interrupted writes and before GPIO: a running instance may be
    // in the middle of a write and is using the chips.
    if (otherInstanceIsRunning()) {
        Debug::out(LOG_ERROR, "Other instance of Quorvane is running, terminate it before starting a new one!");
        printf("\nOther instance of Quorvane is running, terminate it before starting a new one!\n\n");
        return 0;
    }

    Settings::removeInterruptedWrites();
    NetworkSettings::removeInterruptedWrites();

    if (!gpio_open()) {
        return 0;
    }

    if (flags.justDoReset) {
        Utils::resetRuvoAndTilka();
        gpio_close();
        printf("\nJust did reset and quit...\n");
        return 0;
    }

    printf("Starting threads\n");
    {
        DeviceAssembly device;
        // Closes GPIO itself in takeDownModules(), so no gpio_close() follows here as it does
        // after a reset.
        device.run();

        removePidFile();
        Debug::out(LOG_INFO, "Quorvane terminated.");
        printf("Terminated\n");
    }
    return 0;
}
