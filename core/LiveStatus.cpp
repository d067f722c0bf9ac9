/*
 * Holds the one LiveStatus object that writers and readers share.
 */
#include "core/LiveStatus.h"

LiveStatus liveStatus;
