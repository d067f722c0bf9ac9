#include "app/DeviceAssembly.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>

#include "config/ConfigScreenLinks.h"
#include "config/ConfigStream.h"
#include "config/ConfigStreams.h"
#include "config/NetworkSettings.h"
#include "core/AcsiModule.h"
#include "core/CCoreThread.h"
#include "core/Debug.h"
#include "core/Flavour.h"
#include "core/Gpio.h"
#include "core/HostSystem.h"
#include "core/HwInfo.h"
#include "core/PathRoot.h"
#include "core/ProgramEntry.h"
#include "core/SharedObjects.h"
#include "core/Utils.h"
#include "drives/DateService.h"
#include "drives/Scsi.h"
#include "drives/ScreencastService.h"
#include "drives/TranslatedDisk.h"
#include "floppy/FloppyEncoder.h"
#include "floppy/FloppyService.h"
#include "floppy/FloppySetup.h"
#include "floppy/ImageList.h"
#include "floppy/ImageSilo.h"
#include "floppy/ImageStorage.h"
#include "hostsvc/MediaStreaming.h"
#include "hostsvc/NetAdapter.h"
#include "ikbd/IkbdCoreLinks.h"
#include "ikbd/IkbdThread.h"
#include "ikbd/VirtualKeyboardService.h"
#include "ikbd/VirtualMouseService.h"
#include "platform/Hardware.h"
#include "services/DisplayThread.h"
#include "services/Downloader.h"
#include "services/Mounter.h"
#include "services/PeriodicThread.h"
#include "services/Update.h"
#include "web/ApiModule.h"
#include "web/AppModule.h"
#include "web/WebServer.h"

namespace {

// The floppy service lights the slot LED through the core.
class CoreFloppyLed : public IFloppyLed {
public:
    explicit CoreFloppyLed(CCoreThread* c) : core(c) {}
    void setFloppyImageLed(int slot) override { core->setFloppyImageLed(slot); }

private:
    CCoreThread* core;
};

}  // namespace

struct DeviceAssembly::ThreadEntry {
    const char* name;
    void* (*code)(void*);
    pthread_t thread;
    bool started;

    void start()
    {
        int res = pthread_create(&thread, nullptr, code, nullptr);
        started = (res == 0);
        printOutThreadCreationResult(res, name, (unsigned long)thread);
    }

    void join(bool bySignal)
    {
        if (!started) {
            return;
        }
        if (bySignal) {
            pthread_kill(thread, SIGINT);
        }
        pthread_join(thread, nullptr);
        started = false;
    }
};

// The update helpers (current versions, the update control files of a Xilinx
// mismatch or a recovery, the chips' firmware dates), the recovery wipe of the
// network settings back to DHCP, and the front display's lines and seek sound
// (dropped where the display thread does not run).
void DeviceAssembly::wireCoreHooks(CCoreThread* core)
{
    Update::initialize();
    CCoreThread::Hooks hooks = core->getHooks();
    Update::fillCoreHooks(hooks);
    hooks.setNetworkToDhcp = NetworkSettings::setAllToDhcpAndSave;
    hooks.displaySetLine = [](int line, const char* text) { display_setLine(line, text); };
    hooks.beeperFloppySeek = [](int clicks) { beeper_floppySeek(clicks); };
    core->setHooks(hooks);
}

DeviceAssembly::~DeviceAssembly()
{
    delete webServer;
}

void DeviceAssembly::run()
{
    startServices();
    startWebServer();
    prepareConfigDrive();
    plugCoreModules();
    wireFloppy();
    wireFrontDisplay();

    ThreadEntry mountThread{"qv mount", mountThreadCode, {}, false};
    ThreadEntry downloadThread{"qv download", downloadThreadCode, {}, false};
    ThreadEntry ikbdThread{"qv ikbd", ikbdThreadCode, {}, false};
    ThreadEntry encoderThread{"qv floppy encode", floppyEncodeThreadCode, {}, false};
    ThreadEntry periodicThread{"periodic", periodicThreadCode, {}, false};
    ThreadEntry displayThread{"display", displayThreadCode, {}, false};
    mountThread.start();
    downloadThread.start();
    ikbdThread.start();
    encoderThread.start();
    periodicThread.start();

    if (flavour::hasDisplayThread) {
        if (rpiInfo.revisionNumber > 0xA01040u) {
            Debug::out(LOG_INFO, "Running on RPi 2 or newer (%x), starting displayThread.", rpiInfo.revisionNumber);
            hw::pinMode(PIN_BEEPER, hw::PIN_OUTPUT);
            hw::pinMode(PIN_BUTTON, hw::PIN_INPUT);
            displayThread.start();
        } else {
            Debug::out(LOG_INFO, "Running on RPi 1 (%x), not starting displayThread.", rpiInfo.revisionNumber);
        }
    }

    printf("Entering main loop...\n");
    core->run();
    printf("\n\nExit from main loop\n");

    webServer->stop();
    stopServices();

    printf("Stoping mount thread\n");
    Mounter::stop();
    mountThread.join(false);
    printf("Stoping download thread\n");
    Downloader::stopBackground();
    downloadThread.join(false);
    printf("Stoping ikbd thread\n");
    ikbdThread.join(true);
    printf("Stoping floppy encoder thread\n");
    floppyEncoder_stop();
    encoderThread.join(false);
    printf("Stoping periodic thread\n");
    periodicThread.join(true);
    if (displayThread.started) {
        printf("Stopping display thread\n");
        displayThread.join(true);
    }

    takeDownModules();

    printf("Downloader clean up before quit\n");
    Downloader::cleanupBeforeQuit();
}

void DeviceAssembly::startServices()
{
    Utils::setTimezoneVariable_inThisContext();
    Downloader::initBackground();
    // Mount requests queued before the mount thread runs wait in its queue.
    Mounter::installHooks();

    keyboardService = new VirtualKeyboardService();
    mouseService = new VirtualMouseService();
    keyboardService->start();
    mouseService->start();
    dateService = new DateService();
    dateService->start();
    floppyService = new FloppyService();
    floppyService->start();
    screencastService = new ScreencastService();
    screencastService->start();
}

void DeviceAssembly::startWebServer()
{
    // From here on a write to a FIFO, pipe or socket whose reader is gone must
    // fail with an error instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    webServer = new WebServer();
    webServer->addModule(new ApiModule(keyboardService, mouseService, floppyService));
    webServer->addModule(new AppModule(dateService, floppyService, screencastService));
    webServer->start();
}

void DeviceAssembly::prepareConfigDrive()
{
    std::string configDrive = PathRoot::applyAsShellWord("/tmp/configdrive");
    IHostSystem& sys = HostSystem::get();
    sys.shell("rm -rf " + configDrive);
    sys.shell("mkdir " + configDrive);
    sys.shell("cp -r " + PathRoot::applyAsShellWord("/qv/app/configdrive") + "/* " + configDrive);
}

// The ACSI modules in the core's dispatch: the disk target, the translated drive
// (module 3), the network adapter (4), the configuration tool (1) and media
// streaming (6); floppy setup (5) follows with the floppy wiring.
void DeviceAssembly::plugCoreModules()
{
    core = new CCoreThread(dateService, floppyService, screencastService);
    wireCoreHooks(core);
    scsi = new Scsi();
    scsi->setAcsiDataTrans(core->getDataTrans());
    core->plugScsiTarget(scsi);
    core->getSettingsReloadRegistry()->addSettingsUser(scsi, SETTINGSUSER_ACSI_MEDIA);
    translatedDisk = TranslatedDisk::createInstance(core->getDataTrans(), dateService, screencastService);
    translatedDisk->setSettingsReloadRegistry(core->getSettingsReloadRegistry());
    core->getSettingsReloadRegistry()->addSettingsUser(translatedDisk, SETTINGSUSER_TRANSLATED_DISK);
    core->getSettingsReloadRegistry()->addSettingsUser(translatedDisk, SETTINGSUSER_SHARED_DRIVE);
    core->plugTranslatedDisk(translatedDisk, TranslatedDisk::mutex(), [] {
        if (TranslatedDisk* td = TranslatedDisk::getInstance()) {
            td->raisePendingReload();
        }
    });

    // Network adapter: module 4, no module lock.
    netAdapter = new NetAdapter();
    netAdapter->setAcsiDataTrans(core->getDataTrans());
    core->plugModule(MODULE_NET_ADAPTER, netAdapter);
    // Configuration tool: module 1 answers the ST through the core's transfer; the
    // terminal and web streams answer on their FIFOs.
    ConfigStreams::create(core->getDataTrans(), core->getSettingsReloadRegistry());
    core->plugModule(MODULE_CONFIG_STREAM, shared.configStreamAcsi);
    // Keys are no hotkeys while the ST's configuration tool is in use.
    ikbdSetConfigStreamClock([]() -> uint32_t {
        return shared.configStreamAcsi ? shared.configStreamAcsi->getLastCmdTimestamp() : 0;
    });

    // Media streaming (module 6): no module lock; it takes the translated drive's
    // mutex itself while it maps a path.
    MediaStreaming* mediaStreaming = MediaStreaming::getInstance();
    mediaStreaming->setDataTrans(core->getDataTrans());
    core->plugModule(MODULE_MEDIA_STREAMING, mediaStreaming);
}

void DeviceAssembly::wireFloppy()
{
    // Floppy: the image slots in front of the encoder thread, for the core's
    // track service, the floppy service and the special images.
    imageSilo = new ImageSilo();
    imageSilo->setSettingsReloadRegistry(core->getSettingsReloadRegistry());
    pthread_mutex_lock(&shared.mtxFloppy);
    shared.imageSilo = imageSilo;
    pthread_mutex_unlock(&shared.mtxFloppy);
    core->setWrittenSectorSink(&FloppyEncoder::global());
    floppyLed.reset(new CoreFloppyLed(core));
    floppyService->setImageSilo(imageSilo);
    floppyService->setCoreThread(floppyLed.get());

    // Floppy setup module 5 with the image list and the image store.
    imageList = new ImageList();
    imageStorage = new ImageStorage();
    pthread_mutex_lock(&shared.mtxFloppy);
    shared.imageList = imageList;
    shared.imageStorage = imageStorage;
    pthread_mutex_unlock(&shared.mtxFloppy);
    floppySetup = new FloppySetup();
    floppySetup->setAcsiDataTrans(core->getDataTrans());
    floppySetup->setSettingsReloadRegistry(core->getSettingsReloadRegistry());
    core->plugModule(MODULE_FLOPPY_SETUP, floppySetup);
}

// Front display and beeper: the status lines of the translated drive, the image
// slots and the IKBD go into the display's line table (the core's come through its
// hooks), also where the display thread never runs; its requests are dropped then.
void DeviceAssembly::wireFrontDisplay()
{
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

    // The floppy screen asks the display thread to reread the seek-sound setting.
    ConfigScreenLinks::get().beeperReloadSettings = [] { beeper_reloadSettings(); };
}

void DeviceAssembly::stopServices()
{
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
}

void DeviceAssembly::takeDownModules()
{
    pthread_mutex_lock(&shared.mtxFloppy);
    shared.imageSilo = nullptr;
    shared.imageList = nullptr;
    shared.imageStorage = nullptr;
    pthread_mutex_unlock(&shared.mtxFloppy);
    core->plugModule(MODULE_FLOPPY_SETUP, nullptr);
    delete floppySetup;
    delete imageList;
    delete imageStorage;
    core->setWrittenSectorSink(nullptr);
    delete imageSilo;

    core->plugModule(MODULE_CONFIG_STREAM, nullptr);
    ConfigStreams::destroy();

    // Only now: the periodic, IKBD and display threads used the shared objects and GPIO.
    MediaStreaming::deleteInstance();   // ends its decoders
    TranslatedDisk::deleteInstance();
    delete core;
    delete scsi;   // after the core: it withdraws the published target
    delete netAdapter;
    gpio_close();
}
