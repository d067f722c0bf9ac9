// The translated drive beside plain Linux file work, in the same run.
//
// Host side: what the handlers do per GEMDOS call, without the bus: a search
// (path translation, 8.3 names, the 23-byte entries, pages of 22 for Fsnext)
// against readdir + stat; file reads and writes through the open-file streams
// against read/write.
// Through the simulated bus: the same calls as the ST sends them, through the
// core loop, dispatch, data transfer and simulated Ruvo.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/AcsiDataTrans.h"
#include "core/AcsiModule.h"
#include "core/CCoreThread.h"
#include "core/PathRoot.h"
#include "core/Settings.h"
#include "drives/DirTranslator.h"
#include "drives/FindStorage.h"
#include "drives/TranslatedDisk.h"
#include "sim/CoreLoopRunner.h"
#include "sim/StClient.h"

namespace {

const uint32_t kFileSize = 1048576;

// The kinds of names in a benchmark folder.
enum NameKind {
    kPlainNames = 0,    // F0000001.TXT: already 8.3
    kLongNames = 1,     // a quite long file name number 00001.document
    kSharedStem = 2,    // screenshot 00001: no extension, the first 8 characters shared
};

void makeFile(const std::string& path)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, "data", 4);
        (void)w;
        close(fd);
    }
}

std::string entryName(NameKind kind, int i)
{
    char name[64];
    if (kind == kLongNames) {
        snprintf(name, sizeof(name), "a quite long file name number %05d.document", i);
    } else if (kind == kSharedStem) {
        snprintf(name, sizeof(name), "screenshot %05d", i);
    } else {
        snprintf(name, sizeof(name), "F%07d.TXT", i);
    }
    return name;
}

// One scratch root for the whole run, with folders of 100, 1000 and 10000 entries.
class BenchRoot {
public:
    static BenchRoot& get()
    {
        static BenchRoot instance;
        return instance;
    }
    std::string folder(int entries, NameKind kind)
    {
        // Folder names that are 8.3 already, so the Atari path names them as they are.
        std::string name = std::string(1, "SLX"[kind]) + std::to_string(entries);
        std::string path = root + "/mnt/sda1/" + name;
        if (!made[name]) {
            fill(path, entries, kind);
            made[name] = true;
        }
        return path;
    }
    // A folder of its own for each call (one that is changed by the benchmark),
    // its time set an hour back like a folder that has been there for a while.
    std::string freshFolder(int entries, NameKind kind, std::string& atariName)
    {
        atariName = "N" + std::to_string(entries) + "." + std::to_string(++freshCount);
        std::string path = root + "/mnt/sda1/" + atariName;
        fill(path, entries, kind);
        struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        utimensat(AT_FDCWD, path.c_str(), old, 0);
        return path;
    }
    std::string bigFile()
    {
        std::string path = root + "/mnt/sda1/BIG.BIN";
        if (!made["big"]) {
            std::vector<char> data(kFileSize, 'x');
            int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            ssize_t w = write(fd, data.data(), data.size());
            (void)w;
            close(fd);
            made["big"] = true;
        }
        return path;
    }
    const std::string& path() const { return root; }
    void remove(const std::string& path)
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    ~BenchRoot() { remove(root); }

private:
    void fill(const std::string& path, int entries, NameKind kind)
    {
        mkdir(path.c_str(), 0755);
        for (int i = 0; i < entries; i++) {
            makeFile(path + "/" + entryName(kind, i));
        }
    }
    BenchRoot()
    {
        char tmpl[] = "/tmp/qvbench.XXXXXX";
        root = mkdtemp(tmpl);
        setenv("QV_ROOT", root.c_str(), 1);
        PathRoot::reload();
        for (const char* d : {"/qv", "/tmp", "/tmp/configdrive", "/var", "/var/log", "/var/run", "/mnt", "/mnt/sda1"}) {
            mkdir((root + d).c_str(), 0755);
        }
        Settings s;
        s.setChar("DRIVELETTER_FIRST", 'C');
        s.setChar("DRIVELETTER_SHARED", 'P');
        s.setChar("DRIVELETTER_CONFDRIVE", 'O');
        s.setInt("ACSI_DEVTYPE_1", DEVTYPE_TRANSLATED);
    }
    std::string root;
    std::map<std::string, bool> made;
    int freshCount = 0;
};

NameKind kindArg(const benchmark::State& state)
{
    return (NameKind)state.range(1);
}

// Every entry of the 8.3 and long-name folders gets a name; of a shared stem
// only those the rules can place, so there the count only has to stay the same.
bool listedAsExpected(benchmark::State& state, int count, int& firstCount)
{
    if (firstCount < 0) {
        firstCount = count;
    }
    bool ok = kindArg(state) == kSharedStem ? count == firstCount && count > 2 : count == state.range(0) + 2;
    if (!ok) {
        state.SkipWithError("search did not list the folder");
    }
    return ok;
}

//---------------------------------------------------------------------------
// Host side

void BM_Search_Linux(benchmark::State& state)
{
    std::string dir = BenchRoot::get().folder((int)state.range(0), kindArg(state));
    for (auto _ : state) {
        DIR* d = opendir(dir.c_str());
        int n = 0;
        while (struct dirent* e = readdir(d)) {
            struct stat st;
            std::string p = dir + "/" + e->d_name;
            n += stat(p.c_str(), &st) == 0;
        }
        closedir(d);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Fsfirst + all Fsnext pages of one folder on an attached drive, as the handlers
// do them, after a first search has given the folder's names (steady state).
void BM_Search_Translated(benchmark::State& state)
{
    BenchRoot& br = BenchRoot::get();
    std::string dir = br.folder((int)state.range(0), kindArg(state));
    std::string atariDir = dir.substr(dir.rfind('/') + 1);
    for (char& c : atariDir) c = (char)toupper(c);
    TranslatedDisk* td = TranslatedDisk::createInstance(nullptr, nullptr, nullptr);
    td->attachToHostPath(br.path() + "/mnt/sda1", TRANSLATED_DRIVE_USB, "/dev/sda1");
    DirTranslator translator;
    std::unique_ptr<FindStorage> storage(new FindStorage());
    std::unique_ptr<AcsiDataTrans> reply(new AcsiDataTrans());
    auto search = [&] {
        std::string full, host;
        int drive, zip;
        bool waiting;
        td->createFullAtariPathAndFullHostPath("C:\\" + atariDir + "\\*.*", full, drive, host, waiting, zip);
        storage->clear();
        translator.buildGemdosFindstorageData(*storage, host, FA_DIR, false, false);
        for (int i = 0; i < storage->count; i += 22) {
            int n = std::min(22, storage->count - i);
            reply->clear();
            reply->addDataWord((uint16_t)n);
            reply->addDataBfr(storage->entry(i), n * findentry::kSizeOf, true);
        }
    };
    search();   // the first search, outside the timing
    int firstCount = storage->count;
    for (auto _ : state) {
        search();
        if (!listedAsExpected(state, storage->count, firstCount)) {
            break;
        }
    }
    TranslatedDisk::deleteInstance();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The first search of a folder after attach: its 8.3 names are made too.
void BM_Search_TranslatedFirstTime(benchmark::State& state)
{
    std::string dir = BenchRoot::get().folder((int)state.range(0), kindArg(state));
    std::unique_ptr<FindStorage> storage(new FindStorage());
    int firstCount = -1;
    for (auto _ : state) {
        DirTranslator translator;
        storage->clear();
        translator.buildGemdosFindstorageData(*storage, dir + "/*.*", FA_DIR, false, false);
        if (!listedAsExpected(state, storage->count, firstCount)) {
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void searchArgs(benchmark::internal::Benchmark* b)
{
    for (int n : {100, 1000, 10000}) {
        b->Args({n, kPlainNames});
        b->Args({n, kLongNames});
    }
    b->Args({1000, kSharedStem});    // all 1000 get a name
    b->Args({10000, kSharedStem});   // 1000 get a name, 9000 cannot be placed
    b->ArgNames({"entries", "names"});
}

BENCHMARK(BM_Search_Linux)->Apply(searchArgs);
BENCHMARK(BM_Search_Translated)->Apply(searchArgs);
BENCHMARK(BM_Search_TranslatedFirstTime)->Apply(searchArgs);

void BM_Read_Linux(benchmark::State& state)
{
    std::string path = BenchRoot::get().bigFile();
    size_t chunk = (size_t)state.range(0);
    std::vector<char> buf(chunk);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        for (uint32_t done = 0; done < kFileSize; done += chunk) {
            benchmark::DoNotOptimize(read(fd, buf.data(), chunk));
        }
        close(fd);
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

// What Fread does per call: stream read into the receive buffer, then into the reply.
void BM_Read_Translated(benchmark::State& state)
{
    std::string path = BenchRoot::get().bigFile();
    size_t chunk = (size_t)state.range(0);
    std::vector<uint8_t> buf(chunk);
    std::unique_ptr<AcsiDataTrans> reply(new AcsiDataTrans());
    for (auto _ : state) {
        FILE* f = fopen(path.c_str(), "rb");
        for (uint32_t done = 0; done < kFileSize; done += chunk) {
            reply->clear();
            size_t got = fread(buf.data(), 1, chunk, f);
            reply->addDataBfr(buf.data(), (int)got, true);
        }
        fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_Write_Linux(benchmark::State& state)
{
    std::string path = BenchRoot::get().path() + "/mnt/sda1/W_LINUX.BIN";
    size_t chunk = (size_t)state.range(0);
    std::vector<char> buf(chunk, 'w');
    for (auto _ : state) {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        for (uint32_t done = 0; done < kFileSize; done += chunk) {
            benchmark::DoNotOptimize(write(fd, buf.data(), chunk));
        }
        close(fd);
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

// What Fwrite does per call with the received bytes: into the stream, and flushed
// before the answer, so the bytes are in the kernel when the ST hears they are written.
void BM_Write_Translated(benchmark::State& state)
{
    std::string path = BenchRoot::get().path() + "/mnt/sda1/W_TRANS.BIN";
    size_t chunk = (size_t)state.range(0);
    std::vector<uint8_t> buf(chunk, 'w');
    for (auto _ : state) {
        FILE* f = fopen(path.c_str(), "wb+");
        for (uint32_t done = 0; done < kFileSize; done += chunk) {
            benchmark::DoNotOptimize(fwrite(buf.data(), 1, chunk, f));
            fflush(f);
        }
        fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

BENCHMARK(BM_Read_Linux)->Arg(32768)->Arg(512);
BENCHMARK(BM_Read_Translated)->Arg(32768)->Arg(512);
BENCHMARK(BM_Write_Linux)->Arg(32768)->Arg(512);
BENCHMARK(BM_Write_Translated)->Arg(32768)->Arg(512);

//---------------------------------------------------------------------------
// Through the simulated bus: the real handlers, dispatch and data transfer.

class SimBus {
public:
    static SimBus& get()
    {
        static SimBus instance;
        return instance;
    }
    StResult call(uint8_t function, std::vector<uint8_t> params = {}, std::vector<uint8_t> out = {})
    {
        return st.send(StClient::tagged(1, MODULE_TRANSLATED_DISK, function, params), out);
    }
    // The core loop's busy-poll window (0: it sleeps 1 ms after every empty pass).
    void setBusyPollWindowMs(uint32_t ms) { runner->core().setBusyPollWindowMs(ms); }
    static std::vector<uint8_t> block(const std::vector<uint8_t>& prefix, const std::string& path)
    {
        std::vector<uint8_t> b(512, 0);
        for (size_t i = 0; i < prefix.size(); i++) b[i] = prefix[i];
        for (size_t i = 0; i < path.size() && prefix.size() + i < 511; i++) b[prefix.size() + i] = (uint8_t)path[i];
        return b;
    }

private:
    SimBus()
    {
        BenchRoot& br = BenchRoot::get();
        runner.reset(new CoreLoopRunner());
        TranslatedDisk* td = TranslatedDisk::createInstance(runner->core().getDataTrans(), nullptr, nullptr);
        runner->core().plugTranslatedDisk(td, TranslatedDisk::mutex(), [] {
            TranslatedDisk::getInstance()->raisePendingReload();
        });
        td->attachToHostPath(br.path() + "/mnt/sda1", TRANSLATED_DRIVE_USB, "/dev/sda1");
        runner->start();
        call(GEMDOS_Dsetdrv, {2});
    }
    std::unique_ptr<CoreLoopRunner> runner;
    StClient st;
};

// False (and the benchmark stopped) when the bus gave no answer with at least
// `bytes` bytes of data: a timed-out reply holds nothing to read.
bool answered(benchmark::State& state, const StResult& r, size_t bytes = 0)
{
    if (r.timedOut || r.dataIn.size() < bytes) {
        state.SkipWithError(r.timedOut ? "the simulated bus timed out" : "the reply was too short");
        return false;
    }
    return true;
}

// An Fread or Fwrite that moved all its bytes (status E_OK; a read with them in
// its reply), or false (and the benchmark stopped).
bool moved(benchmark::State& state, const StResult& r, size_t readBytes)
{
    if (!answered(state, r, readBytes)) {
        return false;
    }
    if (r.status != E_OK) {
        state.SkipWithError("the transfer did not move all its bytes");
        return false;
    }
    return true;
}

// A handle from Fopen or Fcreate, or -1 (and the benchmark stopped).
int handleFrom(benchmark::State& state, const StResult& r)
{
    if (!answered(state, r)) {
        return -1;
    }
    if (r.status >= TranslatedDisk::kFileSlots) {
        state.SkipWithError("the file did not open");
        return -1;
    }
    return r.status;
}

bool closeHandle(benchmark::State& state, SimBus& bus, int handle)
{
    StResult r = bus.call(GEMDOS_Fclose, {(uint8_t)handle}, std::vector<uint8_t>(16, 0));
    if (!answered(state, r)) {
        return false;
    }
    if (r.status != 0) {
        state.SkipWithError("Fclose failed");
        return false;
    }
    return true;
}

// Fsfirst and every Fsnext page; the entries listed, or -1 (and the benchmark stopped).
int searchOverBus(benchmark::State& state, SimBus& bus, const std::string& atariPattern)
{
    std::vector<uint8_t> dta = {0, 1, 0, 0};
    std::vector<uint8_t> prefix = dta;
    prefix.push_back(FA_DIR);
    if (!answered(state, bus.call(GEMDOS_Fsfirst, {}, SimBus::block(prefix, atariPattern)))) {
        return -1;
    }
    int index = 0;
    while (true) {
        std::vector<uint8_t> p = dta;
        p.push_back((uint8_t)(index >> 8));
        p.push_back((uint8_t)index);
        StResult r = bus.call(GEMDOS_Fsnext, p);
        if (r.timedOut) {
            answered(state, r);
            return -1;
        }
        if (r.status != 0) {
            break;
        }
        if (!answered(state, r, 2)) {
            return -1;
        }
        int n = (r.dataIn[0] << 8) | r.dataIn[1];
        if (n == 0) {
            break;
        }
        index += n;
    }
    return index;
}

void BM_Bus_Search(benchmark::State& state)
{
    std::string dir = BenchRoot::get().folder((int)state.range(0), kindArg(state));
    std::string atariDir = dir.substr(dir.rfind('/') + 1);
    SimBus& bus = SimBus::get();
    bus.setBusyPollWindowMs((uint32_t)state.range(2));
    for (auto _ : state) {
        int listed = searchOverBus(state, bus, "\\" + atariDir + "\\*.*");
        if (listed < 0) {
            break;
        }
        if (listed != state.range(0) + 2) {
            state.SkipWithError("search did not list the folder");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Bus_Read(benchmark::State& state)
{
    BenchRoot::get().bigFile();
    SimBus& bus = SimBus::get();
    uint32_t chunk = (uint32_t)state.range(0);
    bus.setBusyPollWindowMs((uint32_t)state.range(1));
    for (auto _ : state) {
        int h = handleFrom(state, bus.call(GEMDOS_Fopen, {}, SimBus::block({0}, "\\BIG.BIN")));
        if (h < 0) {
            break;
        }
        bool ok = true;
        for (uint32_t done = 0; done < kFileSize && ok; done += chunk) {
            ok = moved(state,
                       bus.call(GEMDOS_Fread, {(uint8_t)h, (uint8_t)(chunk >> 16), (uint8_t)(chunk >> 8), (uint8_t)chunk, 0}),
                       chunk);
        }
        if (!closeHandle(state, bus, h) || !ok) {
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_Bus_Write(benchmark::State& state)
{
    SimBus& bus = SimBus::get();
    uint32_t chunk = (uint32_t)state.range(0);
    bus.setBusyPollWindowMs((uint32_t)state.range(1));
    std::vector<uint8_t> data(chunk, 'w');
    for (auto _ : state) {
        int h = handleFrom(state, bus.call(GEMDOS_Fcreate, {}, SimBus::block({0}, "\\W_BUS.BIN")));
        if (h < 0) {
            break;
        }
        bool ok = true;
        for (uint32_t done = 0; done < kFileSize && ok; done += chunk) {
            ok = moved(state,
                       bus.call(GEMDOS_Fwrite, {(uint8_t)h, (uint8_t)(chunk >> 16), (uint8_t)(chunk >> 8), (uint8_t)chunk},
                                data),
                       0);
        }
        if (!closeHandle(state, bus, h) || !ok) {
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Fcreate + Fclose of a new file, each time another name, in a folder of N
// long-named entries that was searched once before, as a desktop copying
// files into it does.
void BM_Bus_Create(benchmark::State& state)
{
    BenchRoot& br = BenchRoot::get();
    std::string atariDir;
    std::string dir = br.freshFolder((int)state.range(0), kLongNames, atariDir);
    SimBus& bus = SimBus::get();
    bus.setBusyPollWindowMs(CCoreThread::kBusyPollWindowMs);
    int listed = searchOverBus(state, bus, "\\" + atariDir + "\\*.*");
    if (listed >= 0 && listed != state.range(0) + 2) {
        state.SkipWithError("search did not list the folder");
    }
    int n = 0;
    for (auto _ : state) {
        if (listed != state.range(0) + 2) {
            break;
        }
        char path[64];
        snprintf(path, sizeof(path), "\\%s\\C%07d.TXT", atariDir.c_str(), n++);
        int h = handleFrom(state, bus.call(GEMDOS_Fcreate, {}, SimBus::block({0}, path)));
        if (h < 0 || !closeHandle(state, bus, h)) {
            break;
        }
    }
    br.remove(dir);
    state.SetItemsProcessed(state.iterations());
}

// Each with the core loop as it is and with the loop that sleeps after every empty pass.
const int64_t kWindow = CCoreThread::kBusyPollWindowMs;
BENCHMARK(BM_Bus_Search)
    ->Args({1000, kLongNames, 0})
    ->Args({1000, kLongNames, kWindow})
    ->ArgNames({"entries", "names", "window"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bus_Read)->ArgsProduct({{32768, 512}, {0, kWindow}})->ArgNames({"chunk", "window"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bus_Write)->ArgsProduct({{32768, 512}, {0, kWindow}})->ArgNames({"chunk", "window"})->Unit(benchmark::kMillisecond);
// 200 creates, as many as a copy of a folder of files; both folder sizes in one run.
BENCHMARK(BM_Bus_Create)
    ->Arg(10)
    ->Arg(10000)
    ->ArgName("entries")
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}   // namespace
