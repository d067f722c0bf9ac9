#include "drives/DateService.h"
