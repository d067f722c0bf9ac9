#pragma once

class DateService;
class FloppyService;
class ScreencastService;

// The core object: owns the chip link and the ACSI modules and runs the core loop.
class CCoreThread {
public:
    CCoreThread(DateService* dateService, FloppyService* floppyService, ScreencastService* screencastService);
    ~CCoreThread();

    void run();
    void reportHwInfo();
};
