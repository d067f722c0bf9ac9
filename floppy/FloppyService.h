#pragma once

class FloppyService {
public:
    void start() {}
    void stop() {}
};
