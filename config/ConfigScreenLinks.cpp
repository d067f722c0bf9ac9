/*
 * Holds the one ConfigScreenLinks instance, created on the first get().
 */
#include "config/ConfigScreenLinks.h"

ConfigScreenLinks& ConfigScreenLinks::get()
{
    static ConfigScreenLinks links;
    return links;
}
