#pragma once

class Update {
public:
    // Runs the device's script-copy helper once at start.
    static void createNewScripts();
};
