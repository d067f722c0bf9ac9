#pragma once

void* downloadThreadCode(void* arg);

class Downloader {
public:
    static void initBackground();
    static void stopBackground();
    static void cleanupBeforeQuit();
};
