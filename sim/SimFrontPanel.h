#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

// The front panel of the simulated device: an SSD1306 OLED (128x32) on the
// bit-banged I2C bus (GPIO 5 SCL, GPIO 6 SDA, both pulled up), the beeper on
// GPIO 12 and the button on GPIO 13 (pulled up, low while pressed). The bus is
// decoded from the pin changes into the controller's command and data bytes.
class SimFrontPanel {
public:
    static const int kPinScl = 5;
    static const int kPinSda = 6;
    static const int kPinBeeper = 12;
    static const int kPinButton = 13;
    static const uint8_t kAddress = 0x3C;
    static const int kWidth = 128;
    static const int kPages = 4;
    static const int kRamSize = kWidth * kPages;

    static SimFrontPanel& get();

    // Back to power-on: device present, no stretching, blank RAM, nothing recorded.
    void reset();

    // The hardware seam hands these pins over; true when the pin is one of ours.
    static bool handles(int pin) { return pin == kPinScl || pin == kPinSda || pin == kPinButton; }
    void pinMode(int pin, bool output);
    void pinWrite(int pin, bool high);
    bool pinRead(int pin);

    // Test controls.
    void setDevicePresent(bool present);
    // The device holds SCL low for this many reads after the host released it, on every clock.
    void setClockStretch(int reads);
    void setButtonPressed(bool pressed);

    // What arrived: command bytes (arguments included) in order, the RAM, and counts.
    std::vector<uint8_t> commands();
    std::vector<uint8_t> ram();
    bool pixel(int x, int y);
    int transactions();        // addressed to the display and acknowledged
    int nackedAddresses();     // start + address byte that nobody acknowledged
    int dataBytes();
    int stretchedReads();
    // Full frames received (every 512 data bytes).
    int frames() { return dataBytes() / kRamSize; }
    bool waitForFrames(int count, uint32_t timeoutMs);

    // Beeper: the length in ms of every high pulse so far.
    std::vector<uint32_t> beeps();
    bool waitForBeeps(size_t count, uint32_t timeoutMs);

    void beeperEdge(bool high);

private:
    SimFrontPanel();
    bool lineLevel(int pin) const;
    void onEdges(bool oldScl, bool oldSda);
    void onByte(uint8_t byte);
    void onCommandByte(uint8_t byte);
    void onDataByte(uint8_t byte);

    std::mutex mtx;
    std::condition_variable cv;

    bool hostOutput[2] = {false, false};   // SCL, SDA driven by the host (low)
    bool hostLatch[2] = {false, false};
    bool devicePullsSda = false;
    int stretchLeft = 0;
    int stretchReads = 0;
    int stretchCount = 0;
    bool present = true;
    bool buttonPressed = false;

    // Bus decoder.
    enum Phase { IDLE, ADDRESS, CONTROL, PAYLOAD, IGNORE };
    Phase phase = IDLE;
    int bitCount = 0;
    uint8_t shift = 0;
    bool ackPending = false;   // ACK driven during the ninth clock
    bool dataStream = false;

    // Controller.
    std::vector<uint8_t> commandLog;
    int argsLeft = 0;
    uint8_t pendingCommand = 0;
    std::vector<uint8_t> args;
    uint8_t gddram[kRamSize] = {0};
    int colStart = 0, colEnd = kWidth - 1, pageStart = 0, pageEnd = kPages - 1;
    int column = 0, page = 0;
    int acked = 0, nacked = 0, data = 0;

    // Beeper.
    bool beeperHigh = false;
    std::chrono::steady_clock::time_point beeperSince;
    std::vector<uint32_t> beepLengths;
};
