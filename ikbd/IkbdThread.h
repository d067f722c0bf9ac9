#pragma once

void* ikbdThreadCode(void* arg);
