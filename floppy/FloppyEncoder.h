#pragma once

void* floppyEncodeThreadCode(void* arg);
void floppyEncoder_stop();
