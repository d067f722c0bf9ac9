/*
 * Declares the controller that sends the ST's screen, or its palette alone, as binary data from
 * two buffers it allocates and frees itself.
 */
#pragma once
#include <cstdint>

#include "web/IWebController.h"

class ScreencastService;
struct mg_connection;
struct mg_request_info;

// /app/screencast/getscreen and getpalette: the last frame the ST sent.
class ScreencastController : public IWebController {
public:
    // Adds up to 32033 bytes.
    static const int kScreenAnswerSize = 1 + 32 + 32000;   // mode, palette, screen

    explicit ScreencastController(ScreencastService* screencast);
    ~ScreencastController() override;
    // The destructor deletes raw buffers, so a copy would free them twice.
    ScreencastController(const ScreencastController&) = delete;
    ScreencastController& operator=(const ScreencastController&) = delete;

    bool getScreenAction(mg_connection* conn, const mg_request_info* info);
    bool getPaletteAction(mg_connection* conn, const mg_request_info* info);

private:
    static void sendHeaders(mg_connection* conn, int length);

    ScreencastService* screencast;
    uint8_t* palette;
    uint8_t* screen;
};
