#pragma once
#include <memory>

#include "core/FloppySlots.h"

class CCoreThread;
class DateService;
class FloppyService;
class FloppySetup;
class ImageList;
class ImageSilo;
class ImageStorage;
class NetAdapter;
class Scsi;
class ScreencastService;
class TranslatedDisk;
class VirtualKeyboardService;
class VirtualMouseService;
class WebServer;

// The program put together: which services run, which module plugs into which
// slot of the core's dispatch, which hook goes where, and the order in which the
// threads start and stop. The subsystems know only interfaces; this is the one
// place that knows them all.
class DeviceAssembly {
public:
    // What the core asks of the other subsystems, the same in every mode that
    // runs the core loop.
    static void wireCoreHooks(CCoreThread* core);

    DeviceAssembly() = default;
    // The web server is the last thing to go, after the program's final log line.
    ~DeviceAssembly();
    DeviceAssembly(const DeviceAssembly&) = delete;
    DeviceAssembly& operator=(const DeviceAssembly&) = delete;

    // The device at work: builds and starts everything, runs the core loop until
    // a signal ends it, then stops and takes down everything again.
    void run();

private:
    struct ThreadEntry;

    void startServices();
    void startWebServer();
    void prepareConfigDrive();
    void plugCoreModules();
    void wireFloppy();
    void wireFrontDisplay();
    void stopServices();
    void takeDownModules();

    VirtualKeyboardService* keyboardService = nullptr;
    VirtualMouseService* mouseService = nullptr;
    DateService* dateService = nullptr;
    FloppyService* floppyService = nullptr;
    ScreencastService* screencastService = nullptr;
    WebServer* webServer = nullptr;
    CCoreThread* core = nullptr;
    Scsi* scsi = nullptr;
    TranslatedDisk* translatedDisk = nullptr;
    NetAdapter* netAdapter = nullptr;
    ImageSilo* imageSilo = nullptr;
    ImageList* imageList = nullptr;
    ImageStorage* imageStorage = nullptr;
    FloppySetup* floppySetup = nullptr;
    std::unique_ptr<IFloppyLed> floppyLed;
};
