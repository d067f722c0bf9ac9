#include "floppy/FloppyService.h"
