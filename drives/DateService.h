#pragma once

class DateService {
public:
    void start() {}
    void stop() {}
};
