#pragma once
#include "web/IApiResource.h"

class VirtualMouseService;

// /api/v1/mouse: relative moves and button presses of the ST's virtual mouse.
class MouseResource : public IApiResource {
public:
    explicit MouseResource(VirtualMouseService* mouse) : mouse(mouse) {}
    bool dispatch(mg_connection* conn, const mg_request_info* info, const std::string& rest) override;

private:
    VirtualMouseService* mouse;
};
