/*
 * Plays the ST side of the translated disk for tests. Every request passes through call(), which
 * tags it with the ACSI ID, module and function and sends it through the StClient. Short arguments
 * travel in the command, while paths and file data go in a data block after it. Numbers are
 * big-endian both ways. readAll() and list() chain several calls and depend on the position or
 * index carried from one to the next.
 */
#pragma once
// What the ST driver sends for module 3, as helpers for the tests: builds the
// commands and parameter blocks and reads the replies.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/AcsiModule.h"
#include "drives/FindStorage.h"
#include "drives/TranslatedDisk.h"
#include "sim/StClient.h"

struct StEntry {
    uint8_t attributes;
    uint16_t time;
    uint16_t date;
    uint32_t size;
    std::string name;
};

class StDriver {
public:
    static const int kAcsiId = 1;

    StResult call(uint8_t function, std::vector<uint8_t> params = {}, std::vector<uint8_t> out = {},
                  bool retry = false) const
    {
        return st.send(StClient::tagged(kAcsiId, MODULE_TRANSLATED_DISK, function, params, retry), out);
    }

    // A 512-byte block: the prefix bytes, then the zero-terminated path(s).
    static std::vector<uint8_t> block(std::vector<uint8_t> prefix, const std::string& path,
                                      const std::string& second = std::string(), bool withSecond = false)
    {
        // Put together as text: g++ 12 at -O3 on 32-bit ARM warns falsely on growing a one-byte vector.
        std::string b(prefix.begin(), prefix.end());
        // Each path gets its own terminator before the padding. resize also cuts, so prefix, paths
        // and terminators must fit in 512 bytes, or the end of the path is lost.
        b += path;
        b += '\0';
        if (withSecond) {
            b += second;
            b += '\0';
        }
        b.resize(512, '\0');
        return std::vector<uint8_t>(b.begin(), b.end());
    }

    static std::vector<uint8_t> be32(uint32_t v)
    {
        return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    }
    // There is no bounds check: d must hold four bytes from at, so a reply without data must not
    // get here.
    static uint32_t get32(const std::vector<uint8_t>& d, size_t at)
    {
        return ((uint32_t)d[at] << 24) | ((uint32_t)d[at + 1] << 16) | ((uint32_t)d[at + 2] << 8) | d[at + 3];
    }
    static uint16_t get16(const std::vector<uint8_t>& d, size_t at) { return (uint16_t)((d[at] << 8) | d[at + 1]); }

    uint8_t open(const std::string& path, uint8_t mode = 0) const { return call(GEMDOS_Fopen, {}, block({mode}, path)).status; }
    uint8_t create(const std::string& path, uint8_t attributes = 0) const
    {
        return call(GEMDOS_Fcreate, {}, block({attributes}, path)).status;
    }
    uint8_t close(uint8_t handle) const { return call(GEMDOS_Fclose, {handle}, std::vector<uint8_t>(16, 0)).status; }
    uint8_t write(uint8_t handle, const std::vector<uint8_t>& data, bool retry = false) const
    {
        uint32_t n = (uint32_t)data.size();
        std::vector<uint8_t> out = data;
        // The data is padded to a multiple of 16 while the command carries the real length: 100
        // bytes go out as 112 with a count of 100. The count has 24 bits, so data must stay below
        // 16 MB.
        out.resize((n + 15) & ~15u, 0);
        return call(GEMDOS_Fwrite, {handle, (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n}, out, retry).status;
    }
    StResult read(uint8_t handle, uint32_t n, int8_t seekOffset = 0) const
    {
        return call(GEMDOS_Fread, {handle, (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n, (uint8_t)seekOffset});
    }
    // GEMDOS Fread as the driver does it: ask for a multiple of 16, step back over the extra.
    std::vector<uint8_t> readAll(uint8_t handle, uint32_t chunk) const
    {
        std::vector<uint8_t> all;
        int8_t back = 0;
        // Only a read that yields less than chunk ends the loop, so chunk must be above zero, and
        // a file that is an exact multiple of it takes one more, empty read.
        while (true) {
            StResult r = read(handle, chunk, back);
            uint32_t got = std::min<uint32_t>((uint32_t)r.dataIn.size(), chunk);
            uint32_t count = rwCount(handle);
            got = std::min(got, count);
            all.insert(all.end(), r.dataIn.begin(), r.dataIn.begin() + got);
            // back is minus the bytes counted but not kept. With a chunk of 100, 112 bytes
            // received and a count of 112, got is 100 and back is -12, which the next read carries
            // as its seekOffset. The difference has to fit a signed byte.
            back = (int8_t)-(int)(count - got);
            if (got < chunk) {
                // No further read follows to carry the correction, so it is sent as a seek; mode 1
                // is relative to the current position.
                if (back) seek(handle, back, 1);
                return all;
            }
        }
    }
    StResult seek(uint8_t handle, int32_t offset, uint8_t mode) const
    {
        std::vector<uint8_t> p = be32((uint32_t)offset);
        p.push_back(handle);
        p.push_back(mode);
        return call(GEMDOS_Fseek, p);
    }
    uint32_t rwCount(uint8_t handle) const { return get32(call(GD_CUSTOM_getRWdataCnt, {handle}).dataIn, 0); }

    uint8_t fsfirst(uint32_t dta, const std::string& path, uint8_t attributes) const
    {
        std::vector<uint8_t> prefix = be32(dta);
        prefix.push_back(attributes);
        return call(GEMDOS_Fsfirst, {}, block(prefix, path)).status;
    }
    // Fsfirst then Fsnext until "no more files", as the driver walks a search.
    std::vector<StEntry> list(uint32_t dta, const std::string& path, uint8_t attributes, int* fsnextCalls = nullptr) const
    {
        std::vector<StEntry> all;
        // A failed search returns an empty list and leaves *fsnextCalls untouched.
        if (fsfirst(dta, path, attributes) != 0) {
            return all;
        }
        int calls = 0;
        while (true) {
            std::vector<uint8_t> p = be32(dta);
            // The number of entries collected so far is the index to continue from, high byte
            // first: 300 is sent as 1, 44.
            p.push_back((uint8_t)(all.size() >> 8));
            p.push_back((uint8_t)all.size());
            StResult r = call(GEMDOS_Fsnext, p);
            // Counted before the status check, so the call that ends the search is included.
            calls++;
            if (r.status != 0) {
                break;
            }
            int n = get16(r.dataIn, 0);
            for (int i = 0; i < n; i++) {
                // Entries follow a two-byte count. Attributes, time, date and size take 1 + 2 + 2
                // + 4 bytes, which puts the name at offset 9; strnlen stops at 14 in case no
                // terminator is there.
                size_t at = 2 + (size_t)i * findentry::kSizeOf;
                StEntry e;
                e.attributes = r.dataIn[at];
                e.time = get16(r.dataIn, at + 1);
                e.date = get16(r.dataIn, at + 3);
                e.size = get32(r.dataIn, at + 5);
                e.name = std::string((const char*)&r.dataIn[at + 9], strnlen((const char*)&r.dataIn[at + 9], 14));
                all.push_back(e);
            }
        }
        if (fsnextCalls) *fsnextCalls = calls;
        return all;
    }

    StClient st;
};
