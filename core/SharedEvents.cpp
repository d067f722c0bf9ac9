/*
 * Defines the single set of event bytes the threads share.
 */
#include "core/SharedEvents.h"

SharedEvents events;
