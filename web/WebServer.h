#pragma once

class VirtualKeyboardService;
class VirtualMouseService;
class FloppyService;
class DateService;
class ScreencastService;

class WebServer {
public:
    void addApiModule(VirtualKeyboardService*, VirtualMouseService*, FloppyService*) {}
    void addAppModule(DateService*, FloppyService*, ScreencastService*) {}
    void start() {}
    void stop() {}
};
