#pragma once

void* periodicThreadCode(void* arg);
