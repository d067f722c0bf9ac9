#pragma once
#include "web/IApiResource.h"

class VirtualKeyboardService;

// /api/v1/keyboard: key presses and releases (Linux key codes) for the ST.
class KbdResource : public IApiResource {
public:
    // Highest Linux input key code.
    static const int kMaxKeyCode = 0x2ff;

    explicit KbdResource(VirtualKeyboardService* keyboard) : keyboard(keyboard) {}
    bool dispatch(mg_connection* conn, const mg_request_info* info, const std::string& rest) override;

private:
    VirtualKeyboardService* keyboard;
};
