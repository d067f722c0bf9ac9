/*
 * Defines the single shared record and initialises its three mutexes.
 */
#include "core/SharedObjects.h"

SharedObjects shared;

void initSharedObjectMutexes()
{
    pthread_mutex_init(&shared.mtxScsi, nullptr);
    pthread_mutex_init(&shared.mtxFloppy, nullptr);
    pthread_mutex_init(&shared.mtxConfigStreams, nullptr);
}
