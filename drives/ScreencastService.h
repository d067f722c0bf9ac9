#pragma once
#include <atomic>
#include <cstdint>
#include <pthread.h>

// The latest frame the ST sent: video memory, palette and screen mode. The core
// thread writes it, web workers read it; the copies run under one process-wide
// mutex, taken last (no other lock is taken while it is held).
class ScreencastService {
public:
    static constexpr int kScreenSize = 32000;
    static constexpr int kPaletteSize = 32;   // 16 palette words, big-endian
    enum ScreenMode { SCREEN_MODE_LOW = 0, SCREEN_MODE_MEDIUM = 1, SCREEN_MODE_HIGH = 2 };

    ScreencastService() = default;
    ~ScreencastService();
    ScreencastService(const ScreencastService&) = delete;
    ScreencastService& operator=(const ScreencastService&) = delete;

    void start();
    void stop();

    void setScreenMode(int mode) { screenMode = mode; }
    int getScreenMode() const { return screenMode; }

    void setPalette(const uint8_t* src);   // kPaletteSize bytes
    void getPalette(uint8_t* out);         // kPaletteSize bytes
    void setScreen(const uint8_t* src);    // kScreenSize bytes
    void getScreen(uint8_t* out);          // kScreenSize bytes

    int getFrameSkip() const;

private:
    void freeBuffers();

    static pthread_mutex_t mtxScreencast;
    uint8_t* screen = nullptr;
    uint8_t* palette = nullptr;
    std::atomic<int> screenMode{SCREEN_MODE_LOW};
};
