/*
 * Holds the latest screen and palette between the side that delivers them and the side that reads
 * them. Setters and getters copy whole buffers under one mutex, so a reader does not get a mix of
 * two screens. The buffers exist from start() to stop(); outside that time, data handed in is
 * dropped and readers get zeros.
 */
#include "drives/ScreencastService.h"

#include <cstring>

#include "core/Debug.h"
#include "core/Settings.h"

pthread_mutex_t ScreencastService::mtxScreencast = PTHREAD_MUTEX_INITIALIZER;

namespace {
// Monochrome frames show as black ink on white, whatever palette the ST has.
const uint8_t kMonoBackground[2] = {0xFF, 0xFF};
const uint8_t kMonoInk[2] = {0x00, 0x00};
}

ScreencastService::~ScreencastService()
{
    freeBuffers();
}

void ScreencastService::start()
{
    pthread_mutex_lock(&mtxScreencast);
    // A repeated start frees the old buffers first; afterwards the first palette entry is white
    // and all else is zero.
    delete[] palette;
    delete[] screen;
    palette = new uint8_t[kPaletteSize]();
    palette[0] = 0xFF;
    palette[1] = 0xFF;
    screen = new uint8_t[kScreenSize]();
    pthread_mutex_unlock(&mtxScreencast);
    Debug::out(LOG_DEBUG, "ScreencastService: init done.");
}

void ScreencastService::stop()
{
    freeBuffers();
}

void ScreencastService::freeBuffers()
{
    pthread_mutex_lock(&mtxScreencast);
    delete[] palette;
    delete[] screen;
    // Cleared under the same lock, since the setters and getters take null as the sign that there
    // is no buffer.
    palette = nullptr;
    screen = nullptr;
    pthread_mutex_unlock(&mtxScreencast);
}

void ScreencastService::setPalette(const uint8_t* src)
{
    pthread_mutex_lock(&mtxScreencast);
    if (palette) {
        memcpy(palette, src, kPaletteSize);
        // Entries are 2 bytes: in high mode the first two are replaced and the rest stay as sent.
        // The mode at the time of this call counts.
        if (screenMode == SCREEN_MODE_HIGH) {
            memcpy(palette, kMonoBackground, 2);
            memcpy(palette + 2, kMonoInk, 2);
        }
    }
    pthread_mutex_unlock(&mtxScreencast);
}

// Without buffers (not started, or stopped) the reader gets a black frame.
void ScreencastService::getPalette(uint8_t* out)
{
    pthread_mutex_lock(&mtxScreencast);
    if (palette) {
        memcpy(out, palette, kPaletteSize);
    } else {
        memset(out, 0, kPaletteSize);
    }
    pthread_mutex_unlock(&mtxScreencast);
}

void ScreencastService::setScreen(const uint8_t* src)
{
    pthread_mutex_lock(&mtxScreencast);
    if (screen) {
        memcpy(screen, src, kScreenSize);
    }
    pthread_mutex_unlock(&mtxScreencast);
}

void ScreencastService::getScreen(uint8_t* out)
{
    pthread_mutex_lock(&mtxScreencast);
    if (screen) {
        memcpy(out, screen, kScreenSize);
    } else {
        memset(out, 0, kScreenSize);
    }
    pthread_mutex_unlock(&mtxScreencast);
}

int ScreencastService::getFrameSkip() const
{
    // Read anew on each call; this class keeps no copy.
    Settings s;
    return s.getInt("SCREENCAST_FRAMESKIP", 20);
}
