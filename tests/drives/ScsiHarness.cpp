/*
 * Runs a disk target against the simulated ST and condenses each exchange into an StReply.
 * Settings and boot files are prepared first, because start() constructs the target after them and
 * connects it to the core's data transport and settings registry. exec() then sends commands
 * through the ST client and counts timeouts. stop() takes everything down in reverse order and may
 * be called repeatedly.
 */
#include "tests/drives/ScsiHarness.h"

#include <cstring>

#include "core/AcsiDataTrans.h"
#include "core/CCoreThread.h"
#include "core/HwInfo.h"
#include "sim/SimChips.h"

namespace drivestest {

ScsiHarness::ScsiHarness()
{
    hwInfo.hddIface = HDD_IFACE_ACSI;
    root.mkdirs("/qv/app/configdrive/drivers");
}

ScsiHarness::~ScsiHarness()
{
    stop();
    hwInfo.hddIface = HDD_IFACE_ACSI;
}

void ScsiHarness::setDevTypes(const std::vector<int>& types)
{
    // All eight IDs are written, and those past the end of the list get 0, so nothing stays from
    // an earlier call.
    for (int id = 0; id < 8; id++) {
        std::string key = "ACSI_DEVTYPE_" + std::to_string(id);
        settings.setInt(key.c_str(), id < (int)types.size() ? types[id] : 0);
    }
}

void ScsiHarness::writeBootFiles(size_t driverSize)
{
    std::vector<uint8_t> l1 = patternBytes(512, 11);
    // Lowercasing each X in the pattern leaves the pair at 0x40 as the only XX in the sector.
    for (uint8_t& b : l1) {
        if (b == 'X') {
            b = 'x';
        }
    }
    l1[0x40] = 'X';
    l1[0x41] = 'X';
    writeBytes(root.at(TranslatedBootMedia::kLevel1Path), l1);
    writeBytes(root.at(TranslatedBootMedia::kLevel2Path), patternBytes(512, 12));
    writeBytes(root.at(TranslatedBootMedia::kDriverPath), patternBytes(driverSize, 13));
}

bool ScsiHarness::start(bool withCore)
{
    if (!withCore) {
        scsi.reset(new Scsi());
        return true;
    }
    runner.reset(new CoreLoopRunner());
    scsi.reset(new Scsi());
    scsi->setAcsiDataTrans(runner->core().getDataTrans());
    runner->core().plugScsiTarget(scsi.get());
    runner->core().getSettingsReloadRegistry()->addSettingsUser(scsi.get(), SETTINGSUSER_ACSI_MEDIA);
    SimChips::get().clearFindings();
    return runner->start();
}

void ScsiHarness::stop()
{
    // The core was given a raw pointer to the target, so the runner has to go before scsi is
    // freed.
    if (runner) {
        runner->stop();
        runner.reset();   // unplugs the target
    }
    scsi.reset();
}

std::vector<std::string> ScsiHarness::findings()
{
    return SimChips::get().findings();
}

std::string ScsiHarness::image(const std::string& name, const std::vector<uint8_t>& content)
{
    std::string p = root.at("/tmp/" + name);
    writeBytes(p, content);
    return p;
}

StReply ScsiHarness::exec(const std::vector<uint8_t>& command, const std::vector<uint8_t>& dataOut)
{
    StResult res = st.send(command, dataOut);
    StReply r;
    r.timedOut = res.timedOut;
    timeouts += res.timedOut ? 1 : 0;
    r.data = res.dataIn;
    r.status = res.timedOut ? -1 : res.status;
    r.xferCode = res.xfer[TransferCommand::kCommand];
    r.streamed = r.xferCode == DATA_CMD_SEND_NOSTATUS;
    // The count is 24 bits, high byte first: 0x80, 0x00, 0x00 gives 8388608.
    r.announced = ((uint32_t)res.xfer[4] << 16) | ((uint32_t)res.xfer[5] << 8) | res.xfer[6];
    return r;
}

std::vector<uint8_t> ScsiHarness::sense(int id)
{
    StReply r = exec(acsi6(id, ScsiOp::REQUEST_SENSE, 0, 0, 0, 18));
    if (r.data.size() != 18) {
        return {};
    }
    return {r.data[2], r.data[12], r.data[13]};
}

void ScsiHarness::reloadMediaSettings()
{
    // Needs a runner, so only use this after start() with the core.
    runner->core().getSettingsReloadRegistry()->reloadSettings(SETTINGSUSER_ACSI_MEDIA);
}

}  // namespace drivestest
