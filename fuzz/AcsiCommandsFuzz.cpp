// ACSI commands from the ST, sent through the simulated Ruvo to a real core
// loop with every module plugged in as the program plugs them: the disk target
// (an image, the translated boot medium), the translated drive (a USB folder,
// the config drive), the configuration stream, the network adapter, the floppy
// setup with the image slots, list and store, and media streaming. Each command
// carries its data-out blocks. A finding is a crash, a command the ST got no
// answer to, or anything the protocol checker saw the host do wrong.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "config/ConfigStream.h"
#include "config/ConfigStreams.h"
#include "core/AcsiModule.h"
#include "core/CCoreThread.h"
#include "core/Settings.h"
#include "core/SettingsReloadRegistry.h"
#include "core/SharedObjects.h"
#include "drives/Scsi.h"
#include "drives/TranslatedBootMedia.h"
#include "drives/TranslatedDisk.h"
#include "floppy/FloppyEncoder.h"
#include "floppy/FloppySetup.h"
#include "floppy/ImageList.h"
#include "floppy/ImageSilo.h"
#include "floppy/ImageStorage.h"
#include "fuzz/support/FuzzEnvironment.h"
#include "hostsvc/MediaStreaming.h"
#include "hostsvc/NetAdapter.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "sim/StClient.h"

namespace fs = std::filesystem;

namespace {

// Stays plugged into the core for the whole run; the module behind it is made
// anew for every input, so each input meets the state a fresh start has. Its
// lock also tells when the core has left the module after the last answer.
class ModuleSlot : public IScsiTarget, public ISettingsUser {
public:
    void processCommand(uint8_t* command) override
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        if (module) {
            module->processCommand(command);
        }
    }
    void setNextCommandIsRetry(bool retry) override
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        if (module) {
            module->setNextCommandIsRetry(retry);
        }
    }
    void detachAllMedia() override
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        if (target) {
            target->detachAllMedia();
        }
    }
    void updateTranslatedBootMedia() override
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        if (target) {
            target->updateTranslatedBootMedia();
        }
    }
    void reloadSettings(int type) override
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        if (user) {
            user->reloadSettings(type);
        }
    }
    void set(IAcsiModule* m, IScsiTarget* t = nullptr, ISettingsUser* u = nullptr)
    {
        module = m;
        target = t;
        user = u;
    }

    std::recursive_mutex mtx;

private:
    IAcsiModule* module = nullptr;
    IScsiTarget* target = nullptr;
    ISettingsUser* user = nullptr;
};

enum Slot { SLOT_SCSI, SLOT_TRANSLATED, SLOT_CONFIG, SLOT_NET, SLOT_FLOPPY, SLOT_MEDIA, SLOT_COUNT };

CoreLoopRunner* runner = nullptr;
ModuleSlot slots[SLOT_COUNT];
std::string templateRoot;   // the root's files as every input starts with them

struct Modules {
    Scsi* scsi = nullptr;
    NetAdapter* net = nullptr;
    FloppySetup* floppySetup = nullptr;
    ImageSilo* silo = nullptr;
    ImageList* list = nullptr;
    ImageStorage* storage = nullptr;
} current;

// Files the ST can find: a folder with long and short names, a ZIP, an image.
void writeTemplateFiles(TempRoot& root)
{
    Settings s;
    s.setInt("ACSI_DEVTYPE_0", DEVTYPE_RAW);
    s.setInt("ACSI_DEVTYPE_1", DEVTYPE_TRANSLATED);
    s.setInt("ACSI_DEVTYPE_2", DEVTYPE_SD);
    s.setString("HDDIMAGE", root.at("/data/disk.img").c_str());
    s.setChar("DRIVELETTER_FIRST", 'C');
    s.setChar("DRIVELETTER_CONFDRIVE", 'O');
    s.setChar("DRIVELETTER_SHARED", 'P');

    std::string sector(512, '\0');
    std::string disk;
    for (int i = 0; i < 256; i++) {
        sector[0] = (char)i;
        disk += sector;
    }
    root.writeFile("/data/disk.img", disk);
    root.writeFile(TranslatedBootMedia::kLevel1Path, std::string(512, 'L'));
    root.writeFile(TranslatedBootMedia::kLevel2Path, std::string(512, 'M'));
    root.writeFile(TranslatedBootMedia::kDriverPath, std::string(2000, 'D'));
    root.writeFile("/mnt/sda1/README.TXT", "hello from the drive\r\n");
    root.writeFile("/mnt/sda1/A long file name.document", std::string(3000, 'x'));
    root.writeFile("/mnt/sda1/GAMES/GAME.ST", std::string(80 * 2 * 9 * 512, '\0'));
    root.writeFile("/mnt/sda1/GAMES/Second Game.msa", std::string(20, '\x0e'));
    root.mkdirs("/mnt/sda1/EMPTY");
    // A stored ZIP (method 0) with one file, A.TXT = "zip!".
    static const unsigned char kZip[] = {
        0x50, 0x4b, 0x03, 0x04, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x50, 0xe3, 0x06,
        0x96, 0x01, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x41, 0x2e,
        0x54, 0x58, 0x54, 0x7a, 0x69, 0x70, 0x21, 0x50, 0x4b, 0x01, 0x02, 0x14, 0x03, 0x14, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x50, 0xe3, 0x06, 0x96, 0x01, 0x04, 0x00, 0x00, 0x00, 0x04,
        0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,
        0x01, 0x00, 0x00, 0x00, 0x00, 0x41, 0x2e, 0x54, 0x58, 0x54, 0x50, 0x4b, 0x05, 0x06, 0x00, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x33, 0x00, 0x00, 0x00, 0x27, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    root.writeFile("/mnt/sda1/ARCHIVE.ZIP", std::string((const char*)kZip, sizeof(kZip)));
    root.writeFile("/tmp/configdrive/QV_CONF.TOS", std::string(600, 'c'));
    root.writeFile(ImageList::kListPath,
                   "url,checksum,games\nhttp://example.invalid/A_001.zip,0x1a2b,Arkanoid,Barbarian\n"
                   "http://example.invalid/B_002.zip,0x0003,Bubble Bobble\n");
}

const char* const kRestoredDirs[] = {"/qv", "/data", "/mnt", "/tmp/configdrive", "/var/run", "/etc"};

// A copy of a folder tree. libFuzzer's timer signal can interrupt the copy's
// system calls, which the library reports instead of repeating: so it is tried again.
void copyTree(const std::string& from, const std::string& to)
{
    for (int attempt = 0; attempt < 10; attempt++) {
        std::error_code ec;
        fs::remove_all(to, ec);
        if (!fs::exists(from, ec)) {
            return;
        }
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (!ec) {
            return;
        }
    }
    fprintf(stderr, "ACSI harness: cannot copy %s to %s\n", from.c_str(), to.c_str());
    abort();
}

// Back to the template: what the last input wrote, created or deleted is gone.
// In /tmp only the simulator's control socket stays.
void restoreRoot(TempRoot& root)
{
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(root.at("/tmp"), ec)) {
        std::error_code entryEc;
        if (!e.is_socket(entryEc)) {
            fs::remove_all(e.path(), entryEc);
        }
    }
    for (const char* dir : kRestoredDirs) {
        copyTree(templateRoot + dir, root.at(dir));
    }
}

void destroyModules()
{
    for (ModuleSlot& s : slots) {
        s.set(nullptr);
    }
    pthread_mutex_lock(&shared.mtxFloppy);
    shared.imageSilo = nullptr;
    shared.imageList = nullptr;
    shared.imageStorage = nullptr;
    pthread_mutex_unlock(&shared.mtxFloppy);
    delete current.floppySetup;
    delete current.silo;
    delete current.list;
    delete current.storage;
    delete current.net;
    delete current.scsi;
    current = Modules();
    ConfigStreams::destroy();
    MediaStreaming::deleteInstance();
    TranslatedDisk::deleteInstance();
}

void createModules()
{
    CCoreThread& core = runner->core();
    AcsiDataTrans* dt = core.getDataTrans();
    SettingsReloadRegistry* registry = core.getSettingsReloadRegistry();
    // The core's own copy of the IDs and the floppy setup, from the restored settings.
    core.reloadSettings(SETTINGSUSER_ACSI_MEDIA);
    core.reloadSettings(SETTINGSUSER_FLOPPY_CONFIG);

    current.scsi = new Scsi();
    current.scsi->setAcsiDataTrans(dt);
    current.scsi->reloadSettings(SETTINGSUSER_ACSI_MEDIA);
    slots[SLOT_SCSI].set(current.scsi, current.scsi, current.scsi);

    TranslatedDisk* td = TranslatedDisk::createInstance(dt, nullptr, nullptr);
    td->setSettingsReloadRegistry(registry);
    td->attachToHostPath(FuzzEnvironment::get().root().at("/mnt/sda1"), TRANSLATED_DRIVE_USB, "/dev/sda1");
    slots[SLOT_TRANSLATED].set(td, nullptr, td);

    current.net = new NetAdapter();
    current.net->setAcsiDataTrans(dt);
    slots[SLOT_NET].set(current.net);

    ConfigStreams::create(dt, registry);
    slots[SLOT_CONFIG].set(shared.configStreamAcsi);

    MediaStreaming* media = MediaStreaming::getInstance();
    media->setDataTrans(dt);
    slots[SLOT_MEDIA].set(media);

    current.silo = new ImageSilo();
    current.silo->setSettingsReloadRegistry(registry);
    current.list = new ImageList();
    current.storage = new ImageStorage();
    pthread_mutex_lock(&shared.mtxFloppy);
    shared.imageSilo = current.silo;
    shared.imageList = current.list;
    shared.imageStorage = current.storage;
    pthread_mutex_unlock(&shared.mtxFloppy);
    current.floppySetup = new FloppySetup();
    current.floppySetup->setAcsiDataTrans(dt);
    current.floppySetup->setSettingsReloadRegistry(registry);
    slots[SLOT_FLOPPY].set(current.floppySetup);
}

// Waits until the core has left every module, then makes them anew on the template.
void freshModules()
{
    std::vector<std::unique_lock<std::recursive_mutex>> locks;
    for (ModuleSlot& s : slots) {
        locks.emplace_back(s.mtx);
    }
    pthread_mutex_lock(TranslatedDisk::mutex());
    destroyModules();
    pthread_mutex_unlock(TranslatedDisk::mutex());
    restoreRoot(FuzzEnvironment::get().root());
    pthread_mutex_lock(TranslatedDisk::mutex());
    createModules();
    pthread_mutex_unlock(TranslatedDisk::mutex());
}

[[noreturn]] void finding(const char* what, const std::vector<uint8_t>& command)
{
    fprintf(stderr, "ACSI finding: %s; command:", what);
    for (uint8_t b : command) {
        fprintf(stderr, " %02x", b);
    }
    fprintf(stderr, "\n");
    for (const std::string& f : SimChips::get().findings()) {
        fprintf(stderr, "  checker: %s\n", f.c_str());
    }
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzEnvironment& env = FuzzEnvironment::start(argc, argv);
    writeTemplateFiles(env.root());
    templateRoot = env.root().at("/.template");
    for (const char* dir : kRestoredDirs) {
        fs::create_directories(fs::path(templateRoot + dir).parent_path());
        copyTree(env.root().at(dir), templateRoot + dir);
    }

    runner = new CoreLoopRunner();
    CCoreThread& core = runner->core();
    core.plugScsiTarget(&slots[SLOT_SCSI]);
    core.getSettingsReloadRegistry()->addSettingsUser(&slots[SLOT_SCSI], SETTINGSUSER_ACSI_MEDIA);
    core.plugTranslatedDisk(&slots[SLOT_TRANSLATED], TranslatedDisk::mutex(), [] {
        if (TranslatedDisk* td = TranslatedDisk::getInstance()) {
            td->raisePendingReload();
        }
    });
    core.getSettingsReloadRegistry()->addSettingsUser(&slots[SLOT_TRANSLATED], SETTINGSUSER_TRANSLATED_DISK);
    core.getSettingsReloadRegistry()->addSettingsUser(&slots[SLOT_TRANSLATED], SETTINGSUSER_SHARED_DRIVE);
    core.plugModule(MODULE_CONFIG_STREAM, &slots[SLOT_CONFIG]);
    core.plugModule(MODULE_NET_ADAPTER, &slots[SLOT_NET]);
    core.plugModule(MODULE_FLOPPY_SETUP, &slots[SLOT_FLOPPY]);
    core.plugModule(MODULE_MEDIA_STREAMING, &slots[SLOT_MEDIA]);
    createModules();
    if (!runner->start()) {
        fprintf(stderr, "ACSI harness: the simulated chips did not come up\n");
        abort();
    }
    // The loop stops before the slots it calls into go away at exit.
    atexit([] { runner->stop(); });
    return 0;
}

// Each command: a byte giving its length (6 + n % 9, so 6 to 14 bytes), the
// command bytes, a 16-bit big-endian count of data-out bytes (taken modulo
// 64 KiB + 1), then those bytes: what the ST supplies when the host asks for data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzEnvironment::get().host().clear();
    freshModules();
    SimChips::get().clearFindings();
    StClient st(5000);
    size_t pos = 0;
    while (pos < size) {
        size_t length = 6 + data[pos++] % 9;
        std::vector<uint8_t> command(data + pos, data + std::min(size, pos + length));
        pos += command.size();
        if (command.empty()) {
            break;
        }
        size_t outLength = 0;
        if (pos + 2 <= size) {
            outLength = (size_t)(data[pos] << 8 | data[pos + 1]);
            pos += 2;
        }
        std::vector<uint8_t> out(data + pos, data + std::min(size, pos + outLength));
        pos += out.size();
        StResult r = st.send(command, out);
        if (r.timedOut) {
            finding("no answer within 5 s", command);
        }
        if (!SimChips::get().findings().empty()) {
            finding("the protocol checker saw the host go wrong", command);
        }
    }
    return 0;
}
