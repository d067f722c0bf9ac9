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
#include <dirent.h>
#include <fcntl.h>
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

// One scratch root for the whole run, with folders of 100, 1000 and 10000 entries.
class BenchRoot {
public:
    static BenchRoot& get()
    {
        static BenchRoot instance;
        return instance;
    }
    std::string folder(int entries, bool longNames)
    {
        // Folder names that are 8.3 already, so the Atari path names them as they are.
        std::string name = std::string(longNames ? "L" : "S") + std::to_string(entries);
        std::string path = root + "/mnt/sda1/" + name;
        if (!made[name]) {
            mkdir(path.c_str(), 0755);
            for (int i = 0; i < entries; i++) {
                char file[128];
                if (longNames) {
                    snprintf(file, sizeof(file), "%s/a quite long file name number %05d.document", path.c_str(), i);
                } else {
                    snprintf(file, sizeof(file), "%s/F%07d.TXT", path.c_str(), i);
                }
                int fd = open(file, O_CREAT | O_WRONLY, 0644);
                if (fd >= 0) {
                    ssize_t w = write(fd, "data", 4);
                    (void)w;
                    close(fd);
                }
            }
            made[name] = true;
        }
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
    ~BenchRoot()
    {
        std::string cmd = "rm -rf '" + root + "'";
        int r = system(cmd.c_str());
        (void)r;
    }

private:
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
};

//---------------------------------------------------------------------------
// Host side

void BM_Search_Linux(benchmark::State& state)
{
    std::string dir = BenchRoot::get().folder((int)state.range(0), state.range(1) != 0);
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
// do them; the folder's 8.3 names are cached after the first search (steady state).
void BM_Search_Translated(benchmark::State& state)
{
    BenchRoot& br = BenchRoot::get();
    std::string dir = br.folder((int)state.range(0), state.range(1) != 0);
    std::string atariDir = dir.substr(dir.rfind('/') + 1);
    for (char& c : atariDir) c = (char)toupper(c);
    TranslatedDisk* td = TranslatedDisk::createInstance(nullptr, nullptr, nullptr);
    td->attachToHostPath(br.path() + "/mnt/sda1", TRANSLATED_DRIVE_USB, "/dev/sda1");
    DirTranslator translator;
    std::unique_ptr<FindStorage> storage(new FindStorage());
    std::unique_ptr<AcsiDataTrans> reply(new AcsiDataTrans());
    for (auto _ : state) {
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
        if (storage->count != state.range(0) + 2) {
            state.SkipWithError("search did not list the folder");
            break;
        }
    }
    TranslatedDisk::deleteInstance();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The first search of a folder after attach: its 8.3 names are made too.
void BM_Search_TranslatedFirstTime(benchmark::State& state)
{
    std::string dir = BenchRoot::get().folder((int)state.range(0), state.range(1) != 0);
    std::unique_ptr<FindStorage> storage(new FindStorage());
    for (auto _ : state) {
        DirTranslator translator;
        storage->clear();
        translator.buildGemdosFindstorageData(*storage, dir + "/*.*", FA_DIR, false, false);
        if (storage->count != state.range(0) + 2) {
            state.SkipWithError("search did not list the folder");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void searchArgs(benchmark::internal::Benchmark* b)
{
    for (int n : {100, 1000, 10000}) {
        b->Args({n, 0});
        b->Args({n, 1});
    }
    b->ArgNames({"entries", "long"});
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

void BM_Bus_Search(benchmark::State& state)
{
    std::string dir = BenchRoot::get().folder((int)state.range(0), state.range(1) != 0);
    std::string atariDir = dir.substr(dir.rfind('/') + 1);
    SimBus& bus = SimBus::get();
    for (auto _ : state) {
        std::vector<uint8_t> dta = {0, 1, 0, 0};
        std::vector<uint8_t> prefix = dta;
        prefix.push_back(FA_DIR);
        bus.call(GEMDOS_Fsfirst, {}, SimBus::block(prefix, "\\" + atariDir + "\\*.*"));
        int index = 0;
        while (true) {
            std::vector<uint8_t> p = dta;
            p.push_back((uint8_t)(index >> 8));
            p.push_back((uint8_t)index);
            StResult r = bus.call(GEMDOS_Fsnext, p);
            if (r.status != 0) break;
            index += (r.dataIn[0] << 8) | r.dataIn[1];
        }
        if (index != state.range(0) + 2) {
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
    for (auto _ : state) {
        uint8_t h = bus.call(GEMDOS_Fopen, {}, SimBus::block({0}, "\\BIG.BIN")).status;
        for (uint32_t done = 0; done < kFileSize; done += chunk) {
            bus.call(GEMDOS_Fread, {h, (uint8_t)(chunk >> 16), (uint8_t)(chunk >> 8), (uint8_t)chunk, 0});
        }
        bus.call(GEMDOS_Fclose, {h}, std::vector<uint8_t>(16, 0));
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_Bus_Write(benchmark::State& state)
{
    SimBus& bus = SimBus::get();
    uint32_t chunk = (uint32_t)state.range(0);
    std::vector<uint8_t> data(chunk, 'w');
    for (auto _ : state) {
        uint8_t h = bus.call(GEMDOS_Fcreate, {}, SimBus::block({0}, "\\W_BUS.BIN")).status;
        for (uint32_t done = 0; done < kFileSize; done += chunk) {
            bus.call(GEMDOS_Fwrite, {h, (uint8_t)(chunk >> 16), (uint8_t)(chunk >> 8), (uint8_t)chunk}, data);
        }
        bus.call(GEMDOS_Fclose, {h}, std::vector<uint8_t>(16, 0));
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

BENCHMARK(BM_Bus_Search)->Args({1000, 1})->ArgNames({"entries", "long"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bus_Read)->Arg(32768)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bus_Write)->Arg(32768)->Arg(512)->Unit(benchmark::kMillisecond);

}   // namespace
