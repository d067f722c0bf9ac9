#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "web/IApiResource.h"

// /api/v1/config/...: log level, the configuration tool as a web terminal over
// the web FIFO pair, and the device status.
class ConfigResource : public IApiResource {
public:
    static const int kBufferSize = 102400;
    ConfigResource();
    ~ConfigResource() override;
    bool dispatch(mg_connection* conn, const mg_request_info* info, const std::string& rest) override;

    void openFifos();
    // Closes the process-wide web FIFO descriptors (tests start over).
    static void closeFifos();

private:
    void onLogLevel(mg_connection* conn);
    void onTerminalGet(mg_connection* conn);
    void onTerminalPost(mg_connection* conn);
    // One request on the web FIFO pair and its reply as VT100 text in reply.
    bool exchange(uint8_t cmd, uint8_t param);

    std::vector<uint8_t> reply;
    std::vector<uint8_t> work;
};
