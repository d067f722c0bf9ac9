#pragma once
// A scratch root with a raw disk image on ACSI ID 0 (and, when asked, the
// translated drive on ID 1 over the folder /mnt/sda1), served by a real core
// loop on its own thread against the simulated chips, or only the image for the
// plain-file side of a ratio. Built before and removed after each run, so no
// other benchmark meets it.
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "core/CCoreThread.h"
#include "core/PathRoot.h"
#include "core/Settings.h"
#include "drives/Scsi.h"
#include "drives/ScsiDefs.h"
#include "drives/TranslatedDisk.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "sim/StClient.h"

class SimDiskRig {
public:
    static constexpr int kId = 0;
    static constexpr int kTranslatedId = 1;

    enum Serving { IMAGE_ONLY, DISK, DISK_AND_TRANSLATED_DRIVE };

    explicit SimDiskRig(Serving serving = DISK, uint32_t imageSectors = 40000)
    {
        bool withTranslatedDrive = serving == DISK_AND_TRANSLATED_DRIVE;
        const char* oldRoot = getenv("QV_ROOT");
        if (oldRoot) {
            previousRoot = oldRoot;
            hadPreviousRoot = true;
        }
        char tmpl[] = "/tmp/qvbench.XXXXXX";
        if (!mkdtemp(tmpl)) {
            return;
        }
        root = tmpl;
        setenv("QV_ROOT", root.c_str(), 1);
        PathRoot::reload();
        for (const char* d : {"/qv", "/tmp", "/var/log", "/var/run", "/mnt/sda1"}) {
            std::filesystem::create_directories(root + d);
        }
        image = root + "/disk.img";
        int fd = ::open(image.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0 || ftruncate(fd, (off_t)imageSectors * 512) != 0) {
            return;
        }
        ::close(fd);
        Settings s;
        for (int id = 0; id < 8; id++) {
            std::string key = "ACSI_DEVTYPE_" + std::to_string(id);
            int type = id == kId ? DEVTYPE_RAW : DEVTYPE_OFF;
            if (withTranslatedDrive && id == kTranslatedId) {
                type = DEVTYPE_TRANSLATED;
            }
            s.setInt(key.c_str(), type);
        }
        s.setString("HDDIMAGE", image.c_str());
        s.setChar("DRIVELETTER_FIRST", 'C');
        s.setChar("DRIVELETTER_SHARED", 'P');
        s.setChar("DRIVELETTER_CONFDRIVE", 'O');
        if (serving == IMAGE_ONLY) {
            ok = true;
            return;
        }
        // The translated drive is a process-wide singleton: never take another run's.
        if (withTranslatedDrive && TranslatedDisk::getInstance()) {
            return;
        }

        runner = new CoreLoopRunner();
        scsi = new Scsi();
        scsi->setAcsiDataTrans(runner->core().getDataTrans());
        runner->core().plugScsiTarget(scsi);
        if (withTranslatedDrive) {
            TranslatedDisk* td = TranslatedDisk::createInstance(runner->core().getDataTrans(), nullptr, nullptr);
            runner->core().plugTranslatedDisk(td, TranslatedDisk::mutex(), [] {
                TranslatedDisk::getInstance()->raisePendingReload();
            });
            td->attachToHostPath(root + "/mnt/sda1", TRANSLATED_DRIVE_USB, "/dev/sda1");
            ownsTranslatedDisk = true;
        }
        ok = runner->start() && scsi->getAttachedMediaForId(kId) != nullptr;
    }

    ~SimDiskRig()
    {
        if (runner) {
            runner->stop();
        }
        delete runner;
        delete scsi;
        if (ownsTranslatedDisk) {
            TranslatedDisk::deleteInstance();
        }
        if (!root.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
            if (hadPreviousRoot) {
                setenv("QV_ROOT", previousRoot.c_str(), 1);
            } else {
                unsetenv("QV_ROOT");
            }
            PathRoot::reload();
        }
    }

    SimDiskRig(const SimDiskRig&) = delete;
    SimDiskRig& operator=(const SimDiskRig&) = delete;

    static std::vector<uint8_t> rw10(uint8_t op, uint32_t lba, uint16_t count)
    {
        return StClient::icd(kId, {op, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8),
                                   (uint8_t)lba, 0, (uint8_t)(count >> 8), (uint8_t)count, 0});
    }

    // The simulated Ruvo reports its firmware only between commands, and the
    // core resets a chip that has been silent for 3 s: let it report first.
    static void letRuvoReport()
    {
        int before = SimChips::get().inspect([](RuvoModel& r, TilkaModel&) { return r.fwExchanges; });
        SimChips::get().waitFor([before](RuvoModel& r, TilkaModel&) { return r.fwExchanges > before; }, 2500);
    }

    // The whole process's CPU time, core thread included.
    static double processCpuSeconds()
    {
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
               ru.ru_stime.tv_usec / 1e6;
    }

    std::string root;
    std::string image;
    CoreLoopRunner* runner = nullptr;
    Scsi* scsi = nullptr;
    bool ok = false;

private:
    std::string previousRoot;
    bool hadPreviousRoot = false;
    bool ownsTranslatedDisk = false;
};
