/*
 * Runs the simulator as a separate process, plays the ST against it over a control socket, and
 * compares the host folder with what the commands should have left there. A test fills a temporary
 * root with settings and files, starts the simulator on that root, waits until it answers, and
 * makes P: current so that paths without a letter land in the shared folder. Commands travel as a
 * few parameter bytes and, where a path is needed, a 512-byte block. The reply is a status, which
 * for open and create is the file handle, and data.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/AcsiModule.h"
#include "core/Settings.h"
#include "drives/FindStorage.h"
#include "drives/TranslatedDisk.h"
#include "sim/StClient.h"
#include "tests/support/SimProgram.h"
#include "tests/support/TempRoot.h"

namespace {

using Reply = SimReply;

// quorvane-sim as its own process, driven through its control socket: the ST
// side of every command travels as one "st" request line.
struct QuorvaneSim : SimProgram {
    explicit QuorvaneSim(const TempRoot& root) : SimProgram(root) {}
    // The chips must be up: the identify command answers once the core loop runs.
    bool connectWhenReady() { return SimProgram::connectWhenReady(StClient::tagged(1, MODULE_TRANSLATED_DISK, TRAN_CMD_IDENTIFY, {})); }
    // Requests carry ACSI ID 1 and the translated disk's module, which fits the ACSI_DEVTYPE_1
    // setting that both tests write before the start.
    Reply st(uint8_t function, std::vector<uint8_t> params = {}, const std::vector<uint8_t>& out = {})
    {
        return SimProgram::st(StClient::tagged(1, MODULE_TRANSLATED_DISK, function, params), out);
    }
};

// Prefix bytes, path and optional second path, each path with its zero byte, filled up with zeros
// to 512. The final resize would also cut a longer block, so prefix and paths must fit in
// together.
std::vector<uint8_t> block(std::vector<uint8_t> prefix, const std::string& path, const std::string& second = "")
{
    std::vector<uint8_t> b = prefix;
    b.insert(b.end(), path.begin(), path.end());
    b.push_back(0);
    if (!second.empty()) {
        b.insert(b.end(), second.begin(), second.end());
        b.push_back(0);
    }
    b.resize(512, 0);
    return b;
}

// Big-endian, the byte order of the ST: 00 00 10 00 is 4096. Nothing checks the length, so at + 3
// must lie inside the data.
uint32_t get32(const std::vector<uint8_t>& d, size_t at)
{
    return ((uint32_t)d[at] << 24) | ((uint32_t)d[at + 1] << 16) | ((uint32_t)d[at + 2] << 8) | d[at + 3];
}

// Maps each path below dir to its content. Folders are keys with a trailing slash and empty
// content, so an empty folder still counts; the recursion hands the prefix on, which gives keys
// such as NEWDIR/RENAMED.BIN. A folder that cannot be opened yields an empty map.
std::map<std::string, std::string> hostTree(const std::string& dir, const std::string& prefix = "")
{
    std::map<std::string, std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        // lstat looks at the entry itself, so a link to a folder is not walked into.
        lstat(path.c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            out[prefix + name + "/"] = "";
            for (auto& kv : hostTree(path, prefix + name + "/")) out.insert(kv);
        } else {
            FILE* f = fopen(path.c_str(), "rb");
            std::string content;
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), f)) > 0) content.append(buf, n);
            fclose(f);
            out[prefix + name] = content;
        }
    }
    closedir(d);
    return out;
}

}   // namespace

// The whole path: quorvane-sim's core loop, dispatch, data transfer and simulated
// Ruvo, with the translated drive on the shared-drive folder.
TEST(TranslatedDiskSim, StWorksOnAFolderWithLongNamesThroughTheControlSocket)
{
    TempRoot root;
    for (const char* d : {"/qv/app/configdrive", "/mnt/shared/Some Long Folder Name/deeper level"}) root.mkdirs(d);
    root.writeFile("/qv/app/configdrive/README.TXT", "config");
    Settings s;
    s.setChar("DRIVELETTER_FIRST", 'C');
    s.setChar("DRIVELETTER_SHARED", 'P');
    s.setChar("DRIVELETTER_CONFDRIVE", 'O');
    s.setInt("ACSI_DEVTYPE_1", DEVTYPE_TRANSLATED);
    s.setBool("SHARED_ENABLED", true);
    s.setString("SHARED_ADDRESS", "nas");
    s.setString("SHARED_PATH", "/export");

    const int kFiles = 1200;
    for (int i = 0; i < kFiles; i++) {
        root.writeFile("/mnt/shared/Some Long Folder Name/document number " + std::to_string(i) + ".markdown",
                       "doc " + std::to_string(i));
    }
    root.writeFile("/mnt/shared/Some Long Folder Name/deeper level/inner file.text", "inner");
    root.writeFile("/mnt/shared/short.txt", "short");
    std::map<std::string, std::string> expected = hostTree(root.at("/mnt/shared"));

    QuorvaneSim sim(root);
    ASSERT_TRUE(sim.connectWhenReady());
    ASSERT_EQ(0, sim.st(GEMDOS_Dsetdrv, {15}).status);

    // List the root, then the big folder, with Fsfirst + Fsnext.
    auto list = [&](uint32_t dta, const std::string& path) {
        // Fsfirst only starts the search under the DTA address; the entries come from Fsnext, page
        // by page, until it answers with a status other than 0. A failed Fsfirst gives an empty
        // list.
        std::vector<std::pair<std::string, uint32_t>> entries;
        std::vector<uint8_t> prefix = {(uint8_t)(dta >> 24), (uint8_t)(dta >> 16), (uint8_t)(dta >> 8), (uint8_t)dta, FA_DIR};
        if (sim.st(GEMDOS_Fsfirst, {}, block(prefix, path)).status != 0) return entries;
        while (true) {
            // The last two bytes say how many entries the caller already has. One byte would not
            // do for a folder of 1203: after 1100 entries they are 4 and 0x4C.
            Reply r = sim.st(GEMDOS_Fsnext, {prefix[0], prefix[1], prefix[2], prefix[3], (uint8_t)(entries.size() >> 8),
                                            (uint8_t)entries.size()});
            if (r.status != 0) break;
            int n = (r.in[0] << 8) | r.in[1];
            for (int i = 0; i < n; i++) {
                const uint8_t* e = &r.in[2 + i * findentry::kSizeOf];
                entries.push_back({std::string((const char*)e + findentry::kName), get32(r.in, 2 + i * 23 + 5)});
            }
        }
        return entries;
    };
    auto top = list(0x10000, "\\*.*");
    std::set<std::string> topNames;
    for (auto& e : top) topNames.insert(e.first);
    // Eight characters, a dot and the next three: "Some Long Folder Name" becomes SOME_LON.G_F.
    // Unlike the subfolder below, the root is listed without "." and "..".
    EXPECT_EQ((std::set<std::string>{"SOME_LON.G_F", "SHORT.TXT"}), topNames);

    auto big = list(0x20000, "\\SOME_LON.G_F\\*.*");
    ASSERT_EQ((size_t)kFiles + 3, big.size());   // ".", "..", the subfolder and the files
    std::set<std::string> bigNames;
    for (auto& e : big) bigNames.insert(e.first);
    // The documents share their first characters, so equal sizes show that each one got a short
    // name of its own.
    EXPECT_EQ(big.size(), bigNames.size());
    EXPECT_TRUE(bigNames.count("DEEPER_L.EVE"));
    EXPECT_TRUE(bigNames.count("DOCUME~1.MAR"));

    // A listed long name opens its host file.
    Reply r = sim.st(GEMDOS_Fopen, {}, block({0}, "\\SOME_LON.G_F\\DEEPER_L.EVE\\INNER_~1.TEX"));
    // A status below 40 is a handle; the test takes anything from 40 up as a failed open.
    ASSERT_LT(r.status, 40);
    uint8_t h = r.status;
    r = sim.st(GEMDOS_Fread, {h, 0, 0, 16, 0});
    EXPECT_EQ("inner", std::string(r.in.begin(), r.in.begin() + 5));
    EXPECT_EQ(0, sim.st(GEMDOS_Fclose, {h}, std::vector<uint8_t>(16, 0)).status);

    // New folder, a file written in odd-sized chunks, sought and read back.
    EXPECT_EQ(0, sim.st(GEMDOS_Dcreate, {}, block({}, "\\NEWDIR")).status);
    r = sim.st(GEMDOS_Fcreate, {}, block({0}, "\\NEWDIR\\OUT.BIN"));
    ASSERT_LT(r.status, 40);
    h = r.status;
    std::vector<uint8_t> written;
    for (uint32_t n : {1u, 7u, 333u, 511u, 513u, 1023u, 20001u, 5u}) {
        std::vector<uint8_t> chunk(n);
        // The pattern depends on the file position at which the chunk starts, so a chunk that
        // lands in the wrong place shows.
        for (uint32_t i = 0; i < n; i++) chunk[i] = (uint8_t)(written.size() + i * 31);
        written.insert(written.end(), chunk.begin(), chunk.end());
        // The data goes out in multiples of 16, so 333 bytes travel as 336. The real length is in
        // the parameters, and the padding must not reach the file.
        chunk.resize((n + 15) & ~15u, 0);
        EXPECT_EQ(0, sim.st(GEMDOS_Fwrite, {h, (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n}, chunk).status) << n;
    }
    r = sim.st(GEMDOS_Fseek, {0, 0, 0x10, 0x00, h, 0});   // to 4096 from the start
    EXPECT_EQ(4096u, get32(r.in, 0));
    // The chunks add up to 22394 bytes, so 18298 are left after position 4096.
    EXPECT_EQ(written.size() - 4096, get32(r.in, 4));
    r = sim.st(GEMDOS_Fread, {h, 0, 0x20, 0x00, 0});   // 8192 bytes
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(std::vector<uint8_t>(written.begin() + 4096, written.begin() + 4096 + 8192), r.in);
    sim.st(GEMDOS_Fseek, {0, 0, 0, 0, h, 0});
    std::vector<uint8_t> readBack;
    while (true) {
        r = sim.st(GEMDOS_Fread, {h, 0, 0x10, 0x00, 0});   // 4096 per call
        // The reply can be longer than the data, so the true count is asked for separately. Five
        // full reads and one of 1914 bytes make up the 22394, and the short one ends the loop.
        uint32_t count = get32(sim.st(GD_CUSTOM_getRWdataCnt, {h}).in, 0);
        readBack.insert(readBack.end(), r.in.begin(), r.in.begin() + count);
        if (count < 4096) break;
    }
    EXPECT_EQ(written, readBack);
    EXPECT_EQ(0, sim.st(GEMDOS_Fclose, {h}, std::vector<uint8_t>(16, 0)).status);

    // Rename and delete.
    EXPECT_EQ(0, sim.st(GEMDOS_Frename, {}, block({}, "\\NEWDIR\\OUT.BIN", "\\NEWDIR\\RENAMED.BIN")).status);
    EXPECT_EQ(0, sim.st(GEMDOS_Fdelete, {}, block({}, "\\SOME_LON.G_F\\DOCUME~1.MAR")).status);
    EXPECT_EQ(0, sim.st(GEMDOS_Fdelete, {}, block({}, "\\short.txt")).status);

    // The host folder holds exactly what the ST made of it.
    std::map<std::string, std::string> now = hostTree(root.at("/mnt/shared"));
    std::map<std::string, std::string> want = expected;
    want.erase("short.txt");
    want["NEWDIR/"] = "";
    want["NEWDIR/RENAMED.BIN"] = std::string(written.begin(), written.end());
    // Which document got DOCUME~1 depends on the host's listing order: exactly one is gone.
    int missing = 0;
    for (auto& kv : want) {
        if (!now.count(kv.first)) {
            missing++;
            EXPECT_EQ(0u, kv.first.find("Some Long Folder Name/document number ")) << kv.first;
        }
    }
    EXPECT_EQ(1, missing);
    EXPECT_EQ(want.size() - 1, now.size());
    for (auto& kv : now) {
        ASSERT_TRUE(want.count(kv.first)) << kv.first;
        EXPECT_EQ(want[kv.first], kv.second) << kv.first;
    }
}

// What the ST was told is written is in the kernel: a kill -9 right after the
// answer loses none of it.
TEST(TranslatedDiskSim, AnsweredFwriteSurvivesAKill)
{
    TempRoot root;
    root.mkdirs("/qv/app/configdrive");
    root.mkdirs("/mnt/shared");
    Settings s;
    s.setChar("DRIVELETTER_FIRST", 'C');
    s.setChar("DRIVELETTER_SHARED", 'P');
    s.setChar("DRIVELETTER_CONFDRIVE", 'O');
    s.setInt("ACSI_DEVTYPE_1", DEVTYPE_TRANSLATED);
    s.setBool("SHARED_ENABLED", true);
    s.setString("SHARED_ADDRESS", "nas");
    s.setString("SHARED_PATH", "/export");

    QuorvaneSim sim(root);
    ASSERT_TRUE(sim.connectWhenReady());
    ASSERT_EQ(0, sim.st(GEMDOS_Dsetdrv, {15}).status);
    Reply r = sim.st(GEMDOS_Fcreate, {}, block({0}, "\\KEPT.BIN"));
    ASSERT_LT(r.status, 40);
    uint8_t h = r.status;
    std::string written;
    for (uint32_t n : {100u, 1000u, 77u}) {
        std::vector<uint8_t> chunk(n);
        // The alphabet runs on across the chunk borders: the second chunk starts at offset 100,
        // which is a w.
        for (uint32_t i = 0; i < n; i++) chunk[i] = (uint8_t)('a' + (written.size() + i) % 26);
        written.append(chunk.begin(), chunk.end());
        chunk.resize((n + 15) & ~15u, 0);
        ASSERT_EQ(0, sim.st(GEMDOS_Fwrite, {h, (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n}, chunk).status);
    }
    // SIGKILL leaves the process no chance to flush or close, so bytes held in its own buffers
    // would be gone.
    ASSERT_EQ(0, kill(sim.processId(), SIGKILL));
    int code = 0;
    ASSERT_TRUE(sim.exitedWithin(5000, &code));
    std::string kept = root.readFile("/mnt/shared/KEPT.BIN");
    EXPECT_EQ(kept.size(), written.size());
    EXPECT_TRUE(kept == written);
}
