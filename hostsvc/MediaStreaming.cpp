#include "hostsvc/MediaStreaming.h"
