#include "tests/drives/ScsiHarness.h"

#include <cstring>

#include "core/HwInfo.h"
#include "core/SharedObjects.h"
#include "tests/drives/StubLink.h"

namespace drivestest {

ScsiHarness::ScsiHarness()
{
    hwInfo.hddIface = HDD_IFACE_ACSI;
    root.mkdirs("/qv/app/configdrive/drivers");
}

ScsiHarness::~ScsiHarness()
{
    scsi.reset();
}

void ScsiHarness::setDevTypes(const std::vector<int>& types)
{
    for (int id = 0; id < 8; id++) {
        std::string key = "ACSI_DEVTYPE_" + std::to_string(id);
        settings.setInt(key.c_str(), id < (int)types.size() ? types[id] : 0);
    }
}

void ScsiHarness::writeBootFiles(size_t driverSize)
{
    std::vector<uint8_t> l1 = patternBytes(512, 11);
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

void ScsiHarness::start()
{
    scsi.reset(new Scsi());
    scsi->setAcsiDataTrans(&dataTrans);
}

std::string ScsiHarness::image(const std::string& name, const std::vector<uint8_t>& content)
{
    std::string p = root.at("/tmp/" + name);
    writeBytes(p, content);
    return p;
}

StReply ScsiHarness::exec(const std::vector<uint8_t>& command, const std::vector<uint8_t>& dataOut)
{
    uint8_t cmd[14] = {0};
    memcpy(cmd, command.data(), command.size() < 14 ? command.size() : 14);
    stubLink.reset();
    stubLink.dataOut = dataOut;
    pthread_mutex_lock(&shared.mtxScsi);
    scsi->processCommand(cmd);
    pthread_mutex_unlock(&shared.mtxScsi);

    StReply r;
    r.data = stubLink.dataIn;
    r.received = (uint32_t)stubLink.outPos;
    r.status = stubLink.statusCount == 1 ? stubLink.status : -1;
    if (!stubLink.commands.empty()) {
        r.streamed = stubLink.commands[0].code == DATA_CMD_SEND_NOSTATUS;
        r.announced = stubLink.commands[0].count;
    }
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

}  // namespace drivestest
