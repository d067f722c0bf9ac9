#pragma once
#include <atomic>
#include <pthread.h>

class IScsiTarget;
class IFloppySlots;
class ImageList;
class ImageStorage;
class ConfigStream;
class AcsiDataTrans;

// Process-wide records shared by the threads; the lock guarding each field is named next to it.
// The pointers are set by the assembly (main) and cleared before the objects go.
struct SharedObjects {
    IScsiTarget* scsi = nullptr;              // mtxScsi
    pthread_mutex_t mtxScsi;                  // guards the SCSI target

    ImageList* imageList = nullptr;           // mtxFloppy
    ImageStorage* imageStorage = nullptr;     // mtxFloppy
    IFloppySlots* imageSilo = nullptr;        // mtxFloppy
    pthread_mutex_t mtxFloppy;                // guards the image list, storage and slots

    ConfigStream* configStreamAcsi = nullptr;       // mtxConfigStreams
    ConfigStream* configStreamWeb = nullptr;        // mtxConfigStreams
    ConfigStream* configStreamTerminal = nullptr;   // mtxConfigStreams
    AcsiDataTrans* dataTransWeb = nullptr;          // mtxConfigStreams
    AcsiDataTrans* dataTransTerminal = nullptr;     // mtxConfigStreams
    int fifoWeb[2] = {-1, -1};
    int fifoTerminal[2] = {-1, -1};
    pthread_mutex_t mtxConfigStreams;         // guards the three config streams and their transfers

    // Flags: one writer at a time, read by the periodic thread without a lock.
    std::atomic<bool> mountRawNotTrans{false};
    std::atomic<bool> remountUsbMedia{false};
    std::atomic<bool> rescanUsbMedia{false};
};

extern SharedObjects shared;

// Called first thing by main, before any other thread exists.
void initSharedObjectMutexes();
