/*
 * Runs host name lookups in the background on glibc's getaddrinfo_a, so that the caller can start
 * one and poll for its result. addRequest picks a slot and starts the lookup,
 * resolveCheckAndProcess polls it and, once it has finished, copies the IPv4 addresses and
 * canonical name into the slot, and resolveClear frees the slot. A running lookup's block belongs
 * to its slot; if it can't be cancelled when the slot is given up, it moves to the orphans list,
 * which later addRequest calls and the destructor empty.
 */
#include "hostsvc/Resolver.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>

#include "core/Debug.h"
#include "core/Utils.h"

namespace {

void freeLookup(ResolveLookup* lookup)
{
    if (lookup->cb.ar_result) {
        freeaddrinfo(lookup->cb.ar_result);
    }
    delete lookup;
}

// A lookup that is no longer wanted: cancelled and freed, or, when the C library
// is still writing into it, kept aside until it has finished.
void dropLookup(ResolveSlots& slots, ResolveRequest& r)
{
    // The slot gives up its pointer first, so the block has one owner from here on. The state is
    // read again after a failed cancel because the lookup may have finished in between, and then
    // it can be freed at once.
    if (!r.lookup) {
        return;
    }
    ResolveLookup* lookup = r.lookup;
    r.lookup = nullptr;
    if (gai_error(&lookup->cb) == EAI_INPROGRESS && gai_cancel(&lookup->cb) != EAI_CANCELED &&
        gai_error(&lookup->cb) == EAI_INPROGRESS) {
        slots.orphans.push_back(lookup);
        return;
    }
    freeLookup(lookup);
}

void reapOrphans(ResolveSlots& slots)
{
    // The index advances only past lookups that are kept, since erase shifts the next one into the
    // current position.
    for (size_t i = 0; i < slots.orphans.size();) {
        if (gai_error(&slots.orphans[i]->cb) == EAI_INPROGRESS) {
            i++;
            continue;
        }
        freeLookup(slots.orphans[i]);
        slots.orphans.erase(slots.orphans.begin() + (long)i);
    }
}

// Both buffers hold 256 bytes. strncpy adds no terminator when the source fills its limit, so the
// last byte is set by hand and longer names are cut to 255 characters.
void copyName(char* dest, const char* src)
{
    strncpy(dest, src, 255);
    dest[255] = 0;
}

}  // namespace

ResolveSlots::ResolveSlots() = default;

// Dropping the slots comes first because it can add to orphans. gai_suspend may return early, for
// instance on a signal, so the state is checked again before each block is freed.
ResolveSlots::~ResolveSlots()
{
    for (ResolveRequest& r : slot) {
        dropLookup(*this, r);
    }
    // Lookups that could not be cancelled still own their blocks; wait for them.
    for (ResolveLookup* lookup : orphans) {
        const struct gaicb* list[1] = {&lookup->cb};
        while (gai_error(&lookup->cb) == EAI_INPROGRESS) {
            gai_suspend(list, 1, nullptr);
        }
        freeLookup(lookup);
    }
    orphans.clear();
}

bool resolveParseDottedQuad(const char* name, uint8_t out[4])
{
    const char* p = name;
    for (int i = 0; i < 4; i++) {
        if (!isdigit((unsigned char)*p)) {
            return false;
        }
        int value = 0;
        while (isdigit((unsigned char)*p)) {
            // Accumulation stops once the value passes 255, so a long run of digits can't
            // overflow: "99999" stays at 999 and is then rejected.
            if (value <= 255) {
                value = value * 10 + (*p - '0');
            }
            p++;
        }
        if (value > 255) {
            return false;
        }
        out[i] = (uint8_t)value;
        if (i < 3) {
            if (*p != '.') {
                return false;
            }
            p++;
        }
    }
    return true;
}

bool resolveIndexIsValid(int index)
{
    return index >= 0 && index < ResolveSlots::kCount;
}

int addRequest(ResolveSlots& slots, const char* name)
{
    reapOrphans(slots);

    int index = -1;
    for (int i = 0; i < ResolveSlots::kCount; i++) {
        if (slots.slot[i].startTime == 0) {
            index = i;
            break;
        }
    }
    // With no free slot, the scan settles on the earliest start time and takes that slot over,
    // even if its result was not read yet.
    if (index < 0) {
        index = 0;
        for (int i = 1; i < ResolveSlots::kCount; i++) {
            if (Utils::isAfter(slots.slot[index].startTime, slots.slot[i].startTime)) {
                index = i;
            }
        }
    }

    ResolveRequest& r = slots.slot[index];
    dropLookup(slots, r);
    uint32_t now = Utils::getCurrentMs();
    // A start time of 0 marks a free slot, so a clock reading of 0 is stored as 1.
    r.startTime = now != 0 ? now : 1;
    r.done = 0;
    r.processed = 0;
    r.error = 0;
    r.count = 0;
    r.canonName[0] = 0;
    copyName(r.hostName, name);

    uint8_t quad[4];
    if (resolveParseDottedQuad(r.hostName, quad)) {
        memcpy(r.data[0], quad, 4);
        r.count = 1;
        copyName(r.canonName, r.hostName);
        r.done = 1;
        r.processed = 1;
        return index;
    }

    ResolveLookup* lookup = new ResolveLookup();
    memset(lookup, 0, sizeof(*lookup));
    // The lookup gets its own copy of the name because the slot's hostName may be overwritten by a
    // new request while the C library is still reading it.
    copyName(lookup->name, r.hostName);
    lookup->hints.ai_flags = AI_CANONNAME;
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->cb.ar_name = lookup->name;
    lookup->cb.ar_request = &lookup->hints;
    struct gaicb* list[1] = {&lookup->cb};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
        Debug::out(LOG_DEBUG, "addRequest() failed");
        delete lookup;
        return -1;
    }
    r.lookup = lookup;
    Debug::out(LOG_DEBUG, "addRequest() - resolving %s under index %d", r.hostName, index);
    return index;
}

bool resolveIsDone(ResolveSlots& slots, int index)
{
    if (!resolveIndexIsValid(index)) {
        return false;
    }
    ResolveRequest& r = slots.slot[index];
    if (r.startTime == 0) {
        return false;
    }
    if (r.done) {
        return true;
    }
    if (!r.lookup) {
        return false;   // the start failed; the slot waits to be reused
    }
    int res = gai_error(&r.lookup->cb);
    if (res == EAI_INPROGRESS) {
        return false;
    }
    // The outcome is stored once, 0 for success or an EAI code, and done keeps later polls from
    // asking about a block that may have been freed.
    r.error = res;
    r.done = 1;
    return true;
}

// An index out of range counts as processed, so a caller waiting on it doesn't wait forever.
bool resolveIsProcessed(ResolveSlots& slots, int index)
{
    if (!resolveIndexIsValid(index)) {
        return true;
    }
    return slots.slot[index].done && slots.slot[index].processed;
}

void resolveProcessResults(ResolveSlots& slots, int index)
{
    if (!resolveIndexIsValid(index)) {
        return;
    }
    ResolveRequest& r = slots.slot[index];
    if (!r.done) {
        return;
    }
    if (r.error == 0 && r.lookup && r.lookup->cb.ar_result) {
        struct addrinfo* first = r.lookup->cb.ar_result;
        if (first->ai_canonname) {
            copyName(r.canonName, first->ai_canonname);
        }
        for (struct addrinfo* it = first; it; it = it->ai_next) {
            if (it->ai_family != AF_INET || !it->ai_addr) {
                continue;
            }
            const uint8_t* a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<struct sockaddr_in*>(it->ai_addr)->sin_addr);
            // The hints name no socket type, so getaddrinfo can list one address several times,
            // once per type. Comparing with the stored entries keeps each address once, up to 32.
            bool known = false;
            for (int i = 0; i < r.count && !known; i++) {
                known = memcmp(r.data[i], a, 4) == 0;
            }
            if (!known && r.count < ResolveRequest::kMaxAddresses) {
                memcpy(r.data[r.count++], a, 4);
            }
        }
    }
    if (r.lookup) {
        freeLookup(r.lookup);   // finished: the C library no longer touches it
        r.lookup = nullptr;
    }
    // Set after a failed lookup too, which then shows as processed with a count of 0 and its code
    // in error.
    r.processed = 1;
}

bool resolveCheckAndProcess(ResolveSlots& slots, int index)
{
    if (!resolveIsDone(slots, index)) {
        return false;
    }
    if (!slots.slot[index].processed) {
        resolveProcessResults(slots, index);
    }
    return true;
}

void resolveClear(ResolveSlots& slots, int index)
{
    if (!resolveIndexIsValid(index)) {
        return;
    }
    ResolveRequest& r = slots.slot[index];
    // Has to come before the slot is marked free, as it still needs the lookup pointer to cancel,
    // free or set aside the block.
    dropLookup(slots, r);
    r.startTime = 0;
    r.done = 0;
    r.processed = 0;
    r.count = 0;
    r.canonName[0] = 0;
}

void resolveRequestShow(ResolveSlots& slots, int index)
{
    if (!resolveIndexIsValid(index)) {
        return;
    }
    ResolveRequest& r = slots.slot[index];
    if (r.error != 0) {
        Debug::out(LOG_DEBUG, "resolveRequestShow(%d) - %s : %s", index, r.hostName, gai_strerror(r.error));
        return;
    }
    std::string ips;
    for (int i = 0; i < r.count; i++) {
        char one[20];
        snprintf(one, sizeof(one), "%d.%d.%d.%d ", r.data[i][0], r.data[i][1], r.data[i][2], r.data[i][3]);
        ips += one;
    }
    Debug::out(LOG_DEBUG, "resolveRequestShow(%d) - %s -> %s : %s", index, r.hostName, r.canonName, ips.c_str());
}
