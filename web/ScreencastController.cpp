/*
 * Answers requests for the ST's screen with raw bytes: headers first, then the data copied from
 * the screencast service into buffers the controller owns. Without a service the buffers are sent
 * as they are.
 */
#include "web/ScreencastController.h"

#include <civetweb.h>
#include <cstring>

#include "drives/ScreencastService.h"

// The trailing () zeroes both buffers, so an answer sent before anything was copied in holds zeros
// and not stray memory.
ScreencastController::ScreencastController(ScreencastService* screencast)
    : screencast(screencast),
      palette(new uint8_t[ScreencastService::kPaletteSize]()),
      screen(new uint8_t[ScreencastService::kScreenSize]())
{
}

ScreencastController::~ScreencastController()
{
    delete[] palette;
    delete[] screen;
}

void ScreencastController::sendHeaders(mg_connection* conn, int length)
{
    mg_printf(conn, "HTTP/1.1 200 OK\r\n");
    mg_printf(conn, "Content-Type: application/binary\r\n");
    mg_printf(conn, "Cache: no-cache\r\n");
    mg_printf(conn, "Content-Length: %d\r\n", length);
    mg_printf(conn, "\r\n");
}

bool ScreencastController::getScreenAction(mg_connection* conn, const mg_request_info* info)
{
    (void)info;
    uint8_t mode = 0;
    if (screencast) {
        mode = (uint8_t)screencast->getScreenMode();
        screencast->getPalette(palette);
        screencast->getScreen(screen);
    }
    // The length announced here has to equal the three writes below: one mode byte, the palette,
    // then the screen.
    sendHeaders(conn, kScreenAnswerSize);
    mg_write(conn, &mode, 1);
    mg_write(conn, palette, ScreencastService::kPaletteSize);
    mg_write(conn, screen, ScreencastService::kScreenSize);
    return true;
}

bool ScreencastController::getPaletteAction(mg_connection* conn, const mg_request_info* info)
{
    (void)info;
    if (screencast) {
        screencast->getPalette(palette);
    }
    sendHeaders(conn, ScreencastService::kPaletteSize);
    mg_write(conn, palette, ScreencastService::kPaletteSize);
    return true;
}
