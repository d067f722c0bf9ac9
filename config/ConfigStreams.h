#pragma once

class AcsiDataTrans;
class SettingsReloadRegistry;

// The three config streams of the whole run, published in `shared`: the ST's
// answers through the core's data transfer, the terminal and web streams each
// through a transfer object of their own that writes to their reply FIFO.
class ConfigStreams {
public:
    static void create(AcsiDataTrans* coreDataTrans, SettingsReloadRegistry* registry);
    // After the core loop and every thread that serves the FIFOs have ended.
    static void destroy();
};
