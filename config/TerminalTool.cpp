#include "config/TerminalTool.h"

#include <cstdio>

void qv_conf_mainLoop()
{
    printf("The terminal configuration tool is not available in this build yet.\n");
}
