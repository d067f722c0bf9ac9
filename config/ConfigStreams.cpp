/*
 * Builds the ST, web and terminal config streams, publishes them in shared and later takes them
 * down. Building and deleting happen outside mtxConfigStreams, which is held just long enough to
 * swap the pointers. create overwrites those pointers without freeing old ones, so a second create
 * needs a destroy before it.
 */
#include "config/ConfigStreams.h"

#include <pthread.h>

#include "config/ConfigStream.h"
#include "core/AcsiDataTrans.h"
#include "core/SharedObjects.h"

void ConfigStreams::create(AcsiDataTrans* coreDataTrans, SettingsReloadRegistry* registry)
{
    ConfigStream* st = new ConfigStream(CFG_STREAM_ST);
    st->setAcsiDataTrans(coreDataTrans);
    st->setSettingsReloadRegistry(registry);

    AcsiDataTrans* webTrans = new AcsiDataTrans();
    ConfigStream* web = new ConfigStream(CFG_STREAM_WEB);
    web->setAcsiDataTrans(webTrans);
    web->setSettingsReloadRegistry(registry);

    AcsiDataTrans* termTrans = new AcsiDataTrans();
    ConfigStream* term = new ConfigStream(CFG_STREAM_TERMINAL);
    term->setAcsiDataTrans(termTrans);
    term->setSettingsReloadRegistry(registry);

    // Published once fully wired, so a thread holding the lock never meets a stream without its
    // transfer object.
    pthread_mutex_lock(&shared.mtxConfigStreams);
    shared.configStreamAcsi = st;
    shared.configStreamWeb = web;
    shared.dataTransWeb = webTrans;
    shared.configStreamTerminal = term;
    shared.dataTransTerminal = termTrans;
    pthread_mutex_unlock(&shared.mtxConfigStreams);
}

void ConfigStreams::destroy()
{
    pthread_mutex_lock(&shared.mtxConfigStreams);
    ConfigStream* st = shared.configStreamAcsi;
    ConfigStream* web = shared.configStreamWeb;
    ConfigStream* term = shared.configStreamTerminal;
    AcsiDataTrans* webTrans = shared.dataTransWeb;
    AcsiDataTrans* termTrans = shared.dataTransTerminal;
    shared.configStreamAcsi = nullptr;
    shared.configStreamWeb = nullptr;
    shared.configStreamTerminal = nullptr;
    shared.dataTransWeb = nullptr;
    shared.dataTransTerminal = nullptr;
    pthread_mutex_unlock(&shared.mtxConfigStreams);

    // Each stream goes before the transfer object it points to; the ST's transfer came from
    // create's caller and isn't freed here.
    delete st;
    delete web;
    delete webTrans;
    delete term;
    delete termTrans;
}
