// Program entry of quorvane (real chips) and quorvane-sim (simulated chips).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <pty.h>
#include <string>
#include <unistd.h>

#include "config/ConfigStream.h"
#include "config/ConfigScreenLinks.h"
#include "config/ConfigStreams.h"
#include "config/NetworkSettings.h"
#include "config/TerminalTool.h"
#include "core/AcsiModule.h"
#include "core/CCoreThread.h"
#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/Flavour.h"
#include "core/Gpio.h"
#include "platform/Hardware.h"
#include "core/HostSystem.h"
#include "core/PathRoot.h"
#include "core/ProgramEntry.h"
#include "core/Settings.h"
#include "core/SharedObjects.h"
#include "core/Utils.h"
#include "core/Version.h"
#include "drives/DateService.h"
#include "drives/Scsi.h"
#include "drives/ScreencastService.h"
#include "drives/TranslatedDisk.h"
#include "floppy/FloppyEncoder.h"
#include "floppy/FloppyService.h"
#include "floppy/FloppySetup.h"
#include "floppy/ImageList.h"
#include "floppy/ImageStorage.h"
#include "floppy/ImageSilo.h"
#include "hostsvc/MediaStreaming.h"
#include "hostsvc/NetAdapter.h"
#include "ikbd/IkbdCoreLinks.h"
#include "ikbd/IkbdThread.h"
#include "ikbd/VirtualKeyboardService.h"
#include "ikbd/VirtualMouseService.h"
#include "services/DisplayThread.h"
#include "services/Downloader.h"
#include "services/Mounter.h"
#include "services/PeriodicThread.h"
#include "services/Update.h"
#include "web/ApiModule.h"
#include "web/AppModule.h"
#include "web/WebServer.h"

namespace {

// Draws straight from the calling thread, with no display thread involved: main calls it before
// flags, log and threads are set up, and quits afterwards.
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

// Starts an interactive shell on a new pseudo-terminal. The parent keeps the master end in
// linuxConsole_fdMaster and the child's pid in shellChildPid; if the fork fails, the pid is 0 and
// the descriptor stays as it was.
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
        // The atari terminal type works only if its terminfo entry is installed, so vt52 is the
        // fallback. This runs in the child, so the parent's TERM does not change.
        const char* term = access(PathRoot::apply("/etc/terminfo/a/atari").c_str(), R_OK) == 0 ? "atari" : "vt52";
        if (setenv("TERM", term, 1) != 0) {
            fprintf(stderr, "Failed to setenv(\"TERM\", \"%s\"): %s\n", term, strerror(errno));
        }
        execl(shell, shell, "-i", (char*)nullptr);
        // Reached only when execl fails. _exit ends the child without running the exit handlers or
        // flushing the stdio buffers it got from the parent.
        _exit(0);
    }
    linuxConsole_fdMaster = master;
    shellChildPid = pid;
}

// The floppy service lights the slot LED through the core.
class CoreFloppyLed : public IFloppyLed {
public:
    // Borrows the core, which must outlive this object's use by the floppy service. Main deletes
    // the service before the core.
    explicit CoreFloppyLed(CCoreThread* c) : core(c) {}
    void setFloppyImageLed(int slot) override { core->setFloppyImageLed(slot); }

private:
    CCoreThread* core;
};

// Network settings: the core's start step and its recovery wipe back to DHCP.
void wireNetworkSettings(CCoreThread* core)
{
    // Changes one field of the current hooks and writes the whole set back. Starting from an empty
    // Hooks would drop those that Update::fillCoreHooks put in earlier.
    CCoreThread::Hooks hooks = core->getHooks();
    hooks.setNetworkToDhcp = NetworkSettings::setAllToDhcpAndSave;
    core->setHooks(hooks);
}

// A worker thread of main. The thread handle means something only while started is true, which is
// what joinThread checks.
struct ThreadEntry {
    const char* name;
    void* (*code)(void*);
    pthread_t thread;
    bool started;
};

void startThread(ThreadEntry& t)
{
    // pthread_create returns the error number itself and does not set errno. A failure is
    // reported, and the program goes on without that thread.
    int res = pthread_create(&t.thread, nullptr, t.code, nullptr);
    t.started = (res == 0);
    printOutThreadCreationResult(res, t.name, (unsigned long)t.thread);
}

// Waits for the thread to end; a thread that never started, or was already joined, is skipped.
// With bySignal it first sends SIGINT to that one thread. This relies on the handler main
// installed, since the default action would end the whole process. Without bySignal the caller
// must have asked the thread to stop already, or the join can wait forever.
void joinThread(ThreadEntry& t, bool bySignal)
{
    if (!t.started) {
        return;
    }
    if (bySignal) {
        pthread_kill(t.thread, SIGINT);
    }
    pthread_join(t.thread, nullptr);
    t.started = false;
}

}  // namespace

// Handles the short modes first (display message, help, terminal tool, hardware info, reset), each
// returning before the services are built. The normal run then builds and wires the objects,
// starts the threads, stays in core->run() and takes everything down in an order set by who still
// holds a pointer to whom. Every path returns 0, a failed GPIO open included.
int main(int argc, char* argv[])
{
    // Comes first because the code below and the threads lock these mutexes.
    initSharedObjectMutexes();
    printf("\033[H\033[2J\n");

    if (argc == 3 && strcmp(argv[1], "display") == 0) {
        showMessageOnFrontDisplay(argc, argv);
        return 0;
    }

    // Order matters: defaults first, then the arguments from the file, then the command line, so
    // that what the user typed is applied last.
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

    // The terminal tool keeps the default signal actions, so Ctrl+C ends it at once.
    if (!flags.terminalToolMode) {
        if (signal(SIGINT, sigintHandler) == SIG_ERR) {
            printf("Cannot register SIGINT handler!\n");
        }
        if (signal(SIGHUP, sigintHandler) == SIG_ERR) {
            printf("Cannot register SIGHUP handler!\n");
        }
    }

    // Forked before main opens GPIO and starts its threads, so the shell inherits no GPIO
    // descriptors from here and the fork cannot copy a lock held by one of those threads. The
    // reset and hardware info modes need no console.
    if (!flags.justDoReset && !flags.getHwInfo) {
        forkShellChild();
    }

    // Placed before the instance check and the GPIO open, so a main app that is already running
    // does not stop the tool here. It logs to its own file.
    if (flags.terminalToolMode) {
        printf("QV_CONF tool - Raspberry Pi version.\nPress Ctrl+C to quit.\n");
        Debug::setLogFile("/var/log/qv_conf.log");
        qv_conf_mainLoop();
        return 0;
    }

    // Static, and set before either core below is created, so it covers the hardware info run as
    // well as the normal one.
    CCoreThread::setStartupHook(NetworkSettings::applyAtCoreStart);

    // Runs a core without date, floppy and screencast services, hence the three null pointers. If
    // GPIO cannot be opened, both result lines are still printed, as UNKNOWN.
    if (flags.getHwInfo) {
        if (!gpio_open()) {
            printf("\nHW_VER: UNKNOWN\n");
            printf("\nHDD_IF: UNKNOWN\n");
            return 0;
        }
        Debug::out(LOG_INFO, ">>> Starting app as HW INFO tool <<<\n");
        CCoreThread* core = new CCoreThread(nullptr, nullptr, nullptr);
        wireNetworkSettings(core);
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

    // Has to run before the display thread is considered, because that choice reads
    // rpiInfo.revisionNumber.
    Version::getRaspberryPiInfo();
    Update::createNewScripts();

    if (otherInstanceIsRunning()) {
        Debug::out(LOG_ERROR, "Other instance of Quorvane is running, terminate it before starting a new one!");
        printf("\nOther instance of Quorvane is running, terminate it before starting a new one!\n\n");
        return 0;
    }

    // Only after the instance check: another running instance could still be in the middle of such
    // a write.
    Settings::removeInterruptedWrites();
    NetworkSettings::removeInterruptedWrites();

    if (!gpio_open()) {
        return 0;
    }

    // Needs GPIO open for the reset pulses, and sits behind the instance check so that it does not
    // reset chips another instance is using.
    if (flags.justDoReset) {
        Utils::resetRuvoAndTilka();
        gpio_close();
        printf("\nJust did reset and quit...\n");
        return 0;
    }

    printf("Starting threads\n");
    // Done before the services and workers start, because changing the process environment while
    // other threads read it is not thread-safe.
    Utils::setTimezoneVariable_inThisContext();
    Downloader::initBackground();
    // Mount requests queued before the mount thread runs wait in its queue.
    Mounter::installHooks();

    // The services come before the web server and the core because both are handed pointers to
    // them. At shutdown the web server is therefore stopped before they are deleted.
    VirtualKeyboardService* keyboardService = new VirtualKeyboardService();
    VirtualMouseService* mouseService = new VirtualMouseService();
    keyboardService->start();
    mouseService->start();
    DateService* dateService = new DateService();
    dateService->start();
    FloppyService* floppyService = new FloppyService();
    floppyService->start();
    ScreencastService* screencastService = new ScreencastService();
    screencastService->start();

    // From here on a write to a FIFO, pipe or socket whose reader is gone must
    // fail with an error instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    WebServer* webServer = new WebServer();
    webServer->addModule(new ApiModule(keyboardService, mouseService, floppyService));
    webServer->addModule(new AppModule(dateService, floppyService, screencastService));
    webServer->start();

    std::string configDrive = PathRoot::apply("/tmp/configdrive");
    IHostSystem& sys = HostSystem::get();
    sys.shell("rm -rf " + configDrive);
    sys.shell("mkdir " + configDrive);
    sys.shell("cp -r " + PathRoot::apply("/qv/app/configdrive") + "/* " + configDrive);

    CCoreThread* core = new CCoreThread(dateService, floppyService, screencastService);
    // Update helpers: the current versions, the core's update control files and
    // the chips' firmware dates for the update screen.
    Update::initialize();
    CCoreThread::Hooks coreHooks = core->getHooks();
    Update::fillCoreHooks(coreHooks);
    core->setHooks(coreHooks);
    wireNetworkSettings(core);
    Scsi* scsi = new Scsi();
    // The modules answer through the core's own transfer object, so each is given it before being
    // plugged in.
    scsi->setAcsiDataTrans(core->getDataTrans());
    core->plugScsiTarget(scsi);
    core->getSettingsReloadRegistry()->addSettingsUser(scsi, SETTINGSUSER_ACSI_MEDIA);
    TranslatedDisk* translatedDisk =
        TranslatedDisk::createInstance(core->getDataTrans(), dateService, screencastService);
    translatedDisk->setSettingsReloadRegistry(core->getSettingsReloadRegistry());
    core->getSettingsReloadRegistry()->addSettingsUser(translatedDisk, SETTINGSUSER_TRANSLATED_DISK);
    core->getSettingsReloadRegistry()->addSettingsUser(translatedDisk, SETTINGSUSER_SHARED_DRIVE);
    // The core gets the drive together with the mutex that guards it. The callback looks the
    // instance up on each call instead of keeping a pointer, and does nothing when there is none.
    core->plugTranslatedDisk(translatedDisk, TranslatedDisk::mutex(), [] {
        if (TranslatedDisk* td = TranslatedDisk::getInstance()) {
            td->raisePendingReload();
        }
    });

    // Network adapter: module 4, no module lock.
    NetAdapter* netAdapter = new NetAdapter();
    netAdapter->setAcsiDataTrans(core->getDataTrans());
    core->plugModule(MODULE_NET_ADAPTER, netAdapter);
    // Configuration tool: module 1 answers the ST through the core's transfer; the
    // terminal and web streams answer on their FIFOs.
    ConfigStreams::create(core->getDataTrans(), core->getSettingsReloadRegistry());
    // ConfigStreams::create has to run first, as it provides shared.configStreamAcsi.
    core->plugModule(MODULE_CONFIG_STREAM, shared.configStreamAcsi);
    // Keys are no hotkeys while the ST's configuration tool is in use.
    ikbdSetConfigStreamClock([]() -> uint32_t {
        // Reads the shared pointer on each call; 0 is the answer while there is no stream. At
        // shutdown the IKBD thread is joined before the streams are destroyed.
        return shared.configStreamAcsi ? shared.configStreamAcsi->getLastCmdTimestamp() : 0;
    });

    // Media streaming (module 6): no module lock; it takes the translated drive's
    // mutex itself while it maps a path.
    MediaStreaming* mediaStreaming = MediaStreaming::getInstance();
    mediaStreaming->setDataTrans(core->getDataTrans());
    core->plugModule(MODULE_MEDIA_STREAMING, mediaStreaming);

    // Floppy: the image slots in front of the encoder thread, for the core's
    // track service, the floppy service and the special images.
    ImageSilo* imageSilo = new ImageSilo();
    imageSilo->setSettingsReloadRegistry(core->getSettingsReloadRegistry());
    // The web server and floppy service are already running, so the pointer is published under the
    // mutex. The lock covers just the store, not the construction.
    pthread_mutex_lock(&shared.mtxFloppy);
    shared.imageSilo = imageSilo;
    pthread_mutex_unlock(&shared.mtxFloppy);
    core->setWrittenSectorSink(&FloppyEncoder::global());
    // Lives on main's stack, and the floppy service keeps its address. That holds because the
    // service is stopped and deleted before main returns.
    CoreFloppyLed floppyLed(core);
    floppyService->setImageSilo(imageSilo);
    floppyService->setCoreThread(&floppyLed);

    // Floppy setup module 5 with the image list and the image store.
    ImageList* imageList = new ImageList();
    ImageStorage* imageStorage = new ImageStorage();
    pthread_mutex_lock(&shared.mtxFloppy);
    shared.imageList = imageList;
    shared.imageStorage = imageStorage;
    pthread_mutex_unlock(&shared.mtxFloppy);
    FloppySetup* floppySetup = new FloppySetup();
    floppySetup->setAcsiDataTrans(core->getDataTrans());
    floppySetup->setSettingsReloadRegistry(core->getSettingsReloadRegistry());
    core->plugModule(MODULE_FLOPPY_SETUP, floppySetup);

    // Front display and beeper: the status lines of the core, the translated
    // drive, the image slots and the IKBD go into the display's line table, also
    // where the display thread never runs; its requests are dropped then.
    {
        CCoreThread::Hooks displayHooks = core->getHooks();
        displayHooks.displaySetLine = [](int line, const char* text) { display_setLine(line, text); };
        displayHooks.beeperFloppySeek = [](int clicks) { beeper_floppySeek(clicks); };
        core->setHooks(displayHooks);

        // The drive's mutex is the one given to the core above. Once the hook is in place, the
        // update sends out the lines that could not reach the display before.
        TranslatedDisk::mutexLock();
        translatedDisk->setDisplayLineHook([](int line, const char* text) { display_setLine(line, text); });
        translatedDisk->updateFrontDisplay();
        TranslatedDisk::mutexUnlock();

        ImageSilo::Hooks siloHooks;
        siloHooks.displaySetLine = [](int line, const char* text) { display_setLine(line, text); };
        siloHooks.displayShowScreen = [](int screen) { display_showScreen(screen); };
        siloHooks.beeperBeep = [](int sound) { beeper_beep(sound); };
        pthread_mutex_lock(&shared.mtxFloppy);
        imageSilo->setHooks(siloHooks);
        pthread_mutex_unlock(&shared.mtxFloppy);

        ikbdSetDisplayLineSink(display_setLine);
        periodicSetDisplayLineSink(display_setLine);
    }

    // The floppy screen asks the display thread to reread the seek-sound setting.
    ConfigScreenLinks::get().beeperReloadSettings = [] { beeper_reloadSettings(); };

    // The entries start out as not started, so joinThread can be called on them whether or not
    // their thread was ever created.
    ThreadEntry mountThread{"qv mount", mountThreadCode, {}, false};
    ThreadEntry downloadThread{"qv download", downloadThreadCode, {}, false};
    ThreadEntry ikbdThread{"qv ikbd", ikbdThreadCode, {}, false};
    ThreadEntry encoderThread{"qv floppy encode", floppyEncodeThreadCode, {}, false};
    ThreadEntry periodicThread{"periodic", periodicThreadCode, {}, false};
    ThreadEntry displayThread{"display", displayThreadCode, {}, false};
    // Started only now, after the shared objects and hooks they use are in place.
    startThread(mountThread);
    startThread(downloadThread);
    startThread(ikbdThread);
    startThread(encoderThread);
    startThread(periodicThread);

    if (flavour::hasDisplayThread) {
        // The revision is compared as a number: a01041 passes, while an unreadable or unparsed
        // revision is 0 and leaves the display thread off.
        if (rpiInfo.revisionNumber > 0xA01040u) {
            Debug::out(LOG_INFO, "Running on RPi 2 or newer (%x), starting displayThread.", rpiInfo.revisionNumber);
            // The pins get their directions before the thread that uses them exists.
            hw::pinMode(PIN_BEEPER, hw::PIN_OUTPUT);
            hw::pinMode(PIN_BUTTON, hw::PIN_INPUT);
            startThread(displayThread);
        } else {
            Debug::out(LOG_INFO, "Running on RPi 1 (%x), not starting displayThread.", rpiInfo.revisionNumber);
        }
    }

    printf("Entering main loop...\n");
    // Blocks for the life of the program. The shutdown below begins when it returns.
    core->run();
    printf("\n\nExit from main loop\n");

    // First to stop, because its modules hold pointers to the services deleted next. The server
    // object itself is deleted at the very end.
    webServer->stop();
    printf("Stoping screecast service\n");
    screencastService->stop();
    delete screencastService;
    printf("Stoping floppy service\n");
    floppyService->stop();
    delete floppyService;
    printf("Stoping date service\n");
    dateService->stop();
    delete dateService;
    printf("Stoping virtual keyboard service\n");
    keyboardService->stop();
    delete keyboardService;
    printf("Stoping virtual mouse service\n");
    mouseService->stop();
    delete mouseService;

    printf("Stoping mount thread\n");
    // The stop request must precede the join, or the join would wait for a thread that was never
    // told to end. The download and encoder threads follow the same pattern; the IKBD, periodic
    // and display threads get SIGINT instead.
    Mounter::stop();
    joinThread(mountThread, false);
    printf("Stoping download thread\n");
    Downloader::stopBackground();
    joinThread(downloadThread, false);
    printf("Stoping ikbd thread\n");
    joinThread(ikbdThread, true);
    printf("Stoping floppy encoder thread\n");
    floppyEncoder_stop();
    joinThread(encoderThread, false);
    printf("Stoping periodic thread\n");
    joinThread(periodicThread, true);
    if (displayThread.started) {
        printf("Stopping display thread\n");
        joinThread(displayThread, true);
    }

    // The shared pointers are cleared under the mutex before the objects are deleted, so a later
    // reader finds null and not freed memory.
    pthread_mutex_lock(&shared.mtxFloppy);
    shared.imageSilo = nullptr;
    shared.imageList = nullptr;
    shared.imageStorage = nullptr;
    pthread_mutex_unlock(&shared.mtxFloppy);
    // Unplugged before the delete, so that the core, which still exists, holds no pointer to a
    // deleted module. The setup module goes before the list and storage published for it.
    core->plugModule(MODULE_FLOPPY_SETUP, nullptr);
    delete floppySetup;
    delete imageList;
    delete imageStorage;
    // Detaches the encoder from the core before the image slots it works with are deleted.
    core->setWrittenSectorSink(nullptr);
    delete imageSilo;

    // The plugged module is one of the streams that destroy() ends, so the core has to let go of
    // it first.
    core->plugModule(MODULE_CONFIG_STREAM, nullptr);
    ConfigStreams::destroy();

    // Only now: the periodic, IKBD and display threads used the shared objects and GPIO.
    MediaStreaming::deleteInstance();   // ends its decoders
    TranslatedDisk::deleteInstance();
    delete core;
    delete scsi;   // after the core: it withdraws the published target
    delete netAdapter;
    gpio_close();

    printf("Downloader clean up before quit\n");
    // The counterpart of initBackground, run after the download thread has been joined so that no
    // transfer is using what it releases.
    Downloader::cleanupBeforeQuit();

    // Removed after GPIO is closed, so the file is present for as long as this process drives the
    // pins.
    removePidFile();
    Debug::out(LOG_INFO, "Quorvane terminated.");
    printf("Terminated\n");
    delete webServer;
    return 0;
}
