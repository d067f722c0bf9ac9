/*
 * Gives the system clock as a number and as text; the text is built from the virtual getTime(), so
 * an override changes both.
 */
#include "drives/DateService.h"

#include "core/Debug.h"

void DateService::start()
{
    state = kStateReady;
    Debug::out(LOG_DEBUG, "DateService: init done.");
}

void DateService::stop()
{
}

time_t DateService::getTime()
{
    return time(nullptr);
}

std::string DateService::getTimeString()
{
    time_t now = getTime();
    struct tm local;
    if (!localtime_r(&now, &local)) {
        return std::string();
    }
    char text[64];
    size_t n = strftime(text, sizeof(text), "%a, %d.%m.%Y %H:%M:%S", &local);
    return std::string(text, n);
}
