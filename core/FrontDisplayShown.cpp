/*
 * Keeps the last drawn screen; one lock covers number and rows, so readers get a matching copy.
 */
#include "core/FrontDisplayShown.h"

FrontDisplayShown frontDisplayShown;

void FrontDisplayShown::set(int screen, const std::vector<std::string>& rows)
{
    std::lock_guard<std::mutex> lock(mtx);
    shown.screen = screen;
    shown.rows = rows;
}

FrontDisplayShown::Picture FrontDisplayShown::get()
{
    std::lock_guard<std::mutex> lock(mtx);
    return shown;
}
