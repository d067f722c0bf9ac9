#include "web/WebServer.h"
