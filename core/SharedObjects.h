#pragma once
#include <pthread.h>

// Process-wide records shared by the threads; the lock guarding each field is named next to it.
struct SharedObjects {
    pthread_mutex_t mtxScsi;            // guards the SCSI target
    pthread_mutex_t mtxFloppy;          // guards the image list, storage and slots
    pthread_mutex_t mtxConfigStreams;   // guards the three config streams and their transfers
};

extern SharedObjects shared;

// Called first thing by main, before any other thread exists.
void initSharedObjectMutexes();
