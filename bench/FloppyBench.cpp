// Floppy encoding and decoding speed. A revolution of the disk lasts 200 ms; the
// "ppm_of_revolution" counter is the time of one iteration in millionths of it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/CommandLineFlags.h"
#include "floppy/FloppyImageSt.h"
#include "floppy/MfmCachedImage.h"

namespace {

// Benchmarks leave the device log alone.
const struct QuietLog {
    // Runs during static initialisation, so the level is set before main starts the benchmarks and
    // holds for the whole process.
    QuietLog() { flags.logLevel = LOG_OFF; }
} quietLog;

const double kRevolutionSeconds = 0.2;

struct RevolutionClock {
    // Time counts from the construction of the object, so a benchmark declares it after its
    // preparation, right before the loop.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    void report(benchmark::State& state) const
    {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // With no iteration done there is nothing to divide by, and the counter is left out.
        // Example: 1000 iterations in 0.02 s take 20 us each, and 0.00002 / 0.2 * 1e6 gives 100
        // ppm.
        if (state.iterations() > 0) {
            state.counters["ppm_of_revolution"] = seconds / (double)state.iterations() / kRevolutionSeconds * 1e6;
        }
    }
};

std::vector<uint8_t> imageBytes(int sectorsPerTrack, bool random)
{
    // 80 tracks with two sides: 9 sectors give 80 * 2 * 9 * 512 = 737280 bytes.
    std::vector<uint8_t> data((size_t)80 * 2 * sectorsPerTrack * 512, 0);
    if (random) {
        // The fixed seed gives the same bytes in each run, which keeps results comparable.
        std::mt19937 rng(1);
        for (auto& b : data) {
            b = (uint8_t)rng();
        }
    }
    return data;
}

// An image file on disk, opened; removed again at the end of the benchmark.
struct BenchImage {
    BenchImage(int sectorsPerTrack, bool random)
    {
        char name[] = "/tmp/qvbench.XXXXXX";
        int fd = mkstemp(name);
        std::vector<uint8_t> data = imageBytes(sectorsPerTrack, random);
        if (fd >= 0) {
            ssize_t n = write(fd, data.data(), data.size());
            (void)n;
            close(fd);
        }
        // mkstemp needs the six X at the end of its template, so the suffix can only be added
        // afterwards, by a rename.
        path = std::string(name) + ".st";
        rename(name, path.c_str());
        image.open(path.c_str());
    }
    ~BenchImage() { unlink(path.c_str()); }
    std::string path;
    FloppyImageSt image;
};

void BM_EncodeTrackSide(benchmark::State& state)
{
    BenchImage img((int)state.range(0), state.range(1) != 0);
    MfmCachedImage mfmImage;
    mfmImage.encodeAndCacheImage(&img.image);
    int track, side;
    RevolutionClock clock;
    for (auto _ : state) {
        // Asked anew in each iteration, so that the single encode call below has this side to work
        // on.
        mfmImage.askToReencodeTrack(40, 1);
        mfmImage.encodeSingleTrack(&img.image, track, side);
        benchmark::ClobberMemory();
    }
    clock.report(state);
}
BENCHMARK(BM_EncodeTrackSide)->ArgNames({"sectors", "random"})->ArgsProduct({{9, 10, 11}, {0, 1}});

void BM_EncodeWhole720kImage(benchmark::State& state)
{
    BenchImage img(9, state.range(0) != 0);
    MfmCachedImage mfmImage;
    int track, side;
    RevolutionClock clock;
    for (auto _ : state) {
        // Clearing inside the loop makes each iteration encode the image from nothing; the cost of
        // clearing is part of the measured time.
        mfmImage.clearWholeCachedImage();
        mfmImage.encodeAndCacheImage(&img.image);
        // One call handles one track side, and a false result means none is waiting, so this
        // drains the whole image.
        while (mfmImage.encodeSingleTrack(&img.image, track, side)) {
        }
        benchmark::ClobberMemory();
    }
    clock.report(state);
}
BENCHMARK(BM_EncodeWhole720kImage)->ArgName("random")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A written data field as the controller writes it: MFM half-cells turned into pulse codes.
std::vector<uint8_t> writtenSectorRecord()
{
    std::vector<uint8_t> cells{1, 0};
    int prev = 0;
    auto byte = [&](uint8_t b) {
        for (int i = 7; i >= 0; i--) {
            int d = (b >> i) & 1;
            // The MFM clock rule: a clock pulse stands only between two zero data bits, hence prev
            // must carry over from byte to byte. After a 1 bit, 0xFB becomes 01 01 01 01 01 00 01
            // 01.
            cells.push_back((!prev && !d) ? 1 : 0);
            cells.push_back((uint8_t)d);
            prev = d;
        }
    };
    std::vector<uint8_t> data(512);
    std::mt19937 rng(2);
    for (auto& b : data) {
        b = (uint8_t)rng();
    }
    for (int i = 0; i < 12; i++) {
        byte(0x00);
    }
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < 3; i++) {
        for (int k = 15; k >= 0; k--) {
            // The sync mark is pushed as raw cells because it breaks the clock rule: the lambda
            // would turn 0xA1 into 0x44A9, while 0x4489 lacks one clock pulse. The checksum still
            // takes it as 0xA1, and prev becomes 1 because that is its last data bit.
            cells.push_back((0x4489 >> k) & 1);
        }
        crc = MfmCachedImage::crcUpdate(crc, 0xA1);
        prev = 1;
    }
    byte(0xFB);
    crc = MfmCachedImage::crcUpdate(crc, 0xFB);
    for (uint8_t b : data) {
        byte(b);
        crc = MfmCachedImage::crcUpdate(crc, b);
    }
    // The checksum covers the three sync bytes, the mark and the data, and goes out high byte
    // first.
    byte((uint8_t)(crc >> 8));
    byte((uint8_t)crc);
    std::vector<uint8_t> record = {40, 5};
    int last = -1, n = 0;
    uint8_t acc = 0;
    for (size_t i = 0; i < cells.size(); i++) {
        if (!cells[i]) {
            continue;
        }
        if (last >= 0) {
            // The code is the number of empty cells between two pulses. The cells built above
            // leave 1 to 3, which fits two bits. Pulses at cells 0, 2, 4, 6 and 8 give four codes
            // of 1, packed as 0x55. acc needs no reset, since four shifts push the old codes out.
            acc = (uint8_t)((acc << 2) | (i - last - 1));
            if (++n == 4) {
                record.push_back(acc);
                n = 0;
            }
        }
        last = (int)i;
    }
    // Moves the remaining codes to the top of the last byte: with n = 1 the shift is 6. With n = 0
    // the shift of 8 leaves a zero byte.
    record.push_back((uint8_t)(acc << (2 * (4 - n))));
    return record;
}

void BM_DecodeWrittenSector(benchmark::State& state)
{
    std::vector<uint8_t> record = writtenSectorRecord();
    MfmCachedImage mfmImage;
    uint8_t out[512];
    // Decoded once before the timing, so a rejected record stops the benchmark instead of being
    // measured as a quick failure.
    bool good = mfmImage.decodeMfmBuffer(record.data(), (int)record.size(), out);
    if (!good) {
        state.SkipWithError("record does not decode");
        return;
    }
    RevolutionClock clock;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mfmImage.decodeMfmBuffer(record.data(), (int)record.size(), out));
    }
    clock.report(state);
}
BENCHMARK(BM_DecodeWrittenSector);

}  // namespace
