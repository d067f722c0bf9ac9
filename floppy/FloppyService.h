#pragma once
#include <string>

class IFloppyLed;
class ImageSilo;

// The web interface's way to the image slots: names, putting an uploaded image
// into a slot, choosing the active slot. Takes shared.mtxFloppy around each call.
class FloppyService {
public:
    void start() {}
    void stop() {}

    void setImageSilo(ImageSilo* silo);
    void setCoreThread(IFloppyLed* core);
    bool isInitialized() const { return initialized; }

    std::string getImageName(int slot);
    bool setImage(int slot, const std::string& path);
    bool setActiveSlot(int slot);
    int getActiveSlot();

private:
    ImageSilo* imageSilo = nullptr;
    IFloppyLed* coreThread = nullptr;
    bool initialized = false;
};
