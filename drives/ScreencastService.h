#pragma once

class ScreencastService {
public:
    void start() {}
    void stop() {}
};
