#pragma once

void qv_conf_mainLoop();
