#pragma once

// What the recovery, dump and diagnostics tests of the engine share: the
// restarting wrist's rig (support/RestartingWristRig.h) with a Dravik device
// whose flash size the test sets, and a scripted facade.

#include "Tarvo/Device/Dravik/DravikDevice.h"
#include "Tarvo/SyncService/SyncServiceImplementation.h"
#include "support/DeviceEvents.h"
#include "support/RestartingWristRig.h"
#include "support/SyncTestPeers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace SyncTest {

using Tarvo::SyncServiceImplementation;

// A Dravik device whose external flash size the test sets (no class of this
// build reports one).
class SimulatedWrist : public DravikDevice {
public:
    SimulatedWrist(const DizExtendedDeviceInfo& info, std::shared_ptr<Vuduzudad::ProtocolHost> host,
                   std::shared_ptr<std::atomic<uint32_t>> flashSize)
        : DravikDevice(info, std::move(host)), m_flashSize(std::move(flashSize))
    {
    }
    uint32_t getExtFlashSize() override { return m_flashSize->load(); }

private:
    std::shared_ptr<std::atomic<uint32_t>> m_flashSize;
};

struct RestartingWristEngine : RestartingWristRig<SyncServiceImplementation> {
    static constexpr const char* kSerial = "0123456789ABCDEF";

    std::shared_ptr<ScriptedPathovaService::Script> web =
        std::make_shared<ScriptedPathovaService::Script>();
    std::shared_ptr<std::atomic<uint32_t>> flashSize = std::make_shared<std::atomic<uint32_t>>(0);

    void startEngine() override
    {
        engine = std::make_unique<SyncServiceImplementation>(data, config, dir.path() / "tmp");
        engine->setTiming(timing);
        engine->setFacadeFactory(
            [this](Pathova::ServiceType) { return std::make_unique<ScriptedPathovaService>(web); });
        ASSERT_TRUE(engine->init(&client, "APPKEY", Pathova::Testing));
    }

    std::shared_ptr<EndDevice> makeWrist(std::shared_ptr<Vuduzudad::DizHost> host, bool updateMode) override
    {
        DizExtendedDeviceInfo info;
        info.setName(updateMode ? "BSL" : "Wistel");
        info.setSerial(kSerial);
        info.softwareVersion = DizVersion(1, 6, 10);
        info.maxPacketSize = 1024;
        auto device = std::make_shared<SimulatedWrist>(info, std::move(host), flashSize);
        device->setOptions(updateMode ? updateModeOptions : applicationOptions);
        return device;
    }

    std::size_t systemRequests(uint8_t subId) const { return requestsOf(DIZ_MSG_ID_SYSTEM, subId); }
};

} // namespace SyncTest
