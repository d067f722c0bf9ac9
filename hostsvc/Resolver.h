#pragma once
#include <cstdint>
#include <netdb.h>
#include <vector>

// The block an asynchronous lookup writes into. It lives on the heap so that a
// lookup which cannot be cancelled keeps it until the C library is done with it.
struct ResolveLookup {
    struct gaicb cb;
    struct addrinfo hints;
    char name[256];
};

// One of the ten lookup slots the ST can start and poll.
struct ResolveRequest {
    static constexpr int kMaxAddresses = 32;

    uint32_t startTime = 0;   // 0: free
    uint8_t done = 0;
    uint8_t processed = 0;
    int error = 0;
    char hostName[256] = {0};
    char canonName[256] = {0};
    int count = 0;
    uint8_t data[kMaxAddresses][4] = {{0}};   // IPv4, network order
    ResolveLookup* lookup = nullptr;
};

// The ten slots, plus the lookups that were still running when their slot was reused.
struct ResolveSlots {
    static constexpr int kCount = 10;

    ResolveSlots();
    ~ResolveSlots();
    ResolveSlots(const ResolveSlots&) = delete;
    ResolveSlots& operator=(const ResolveSlots&) = delete;

    ResolveRequest slot[kCount];
    std::vector<ResolveLookup*> orphans;
};

// True when name starts with four dot-separated decimal numbers 0..255; the rest is ignored.
bool resolveParseDottedQuad(const char* name, uint8_t out[4]);

int addRequest(ResolveSlots& slots, const char* name);
bool resolveIndexIsValid(int index);
bool resolveIsDone(ResolveSlots& slots, int index);
bool resolveIsProcessed(ResolveSlots& slots, int index);
void resolveProcessResults(ResolveSlots& slots, int index);
bool resolveCheckAndProcess(ResolveSlots& slots, int index);
void resolveClear(ResolveSlots& slots, int index);
void resolveRequestShow(ResolveSlots& slots, int index);
