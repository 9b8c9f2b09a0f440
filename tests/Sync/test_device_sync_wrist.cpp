// The device sync of a wrist computer on the DIZ simulator over the local
// TCP link (real port, layers and DIZ host): bit 0 of its run-time flag word
// is set before the load and cleared after the satellite step, other bits
// untouched; a sync that ends early leaves it set; a device that cannot say
// its flag still syncs.

#include "DeviceSyncSupport.h"

#include "Tarvo/Device/Dravik/DravikDevice.h"
#include "Tarvo/Vuduzudad/Protocol/DizLayerRegistration.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "support/DizDeviceScript.h"
#include "support/DizHostStack.h"
#include "support/DizSimulator.h"

#include <gtest/gtest.h>

namespace tests_Sync_test_device_sync_wrist {
using namespace DeviceSyncTest;
using SyncTest::LogRecorder;

namespace {

constexpr uint8_t kReadFlag = 25;
constexpr uint8_t kWriteFlag = 26;

// A wrist computer whose load and save are scripted; everything else,
// the run-time flag included, goes over the link.
class WristUnderSync : public DravikDevice {
public:
    WristUnderSync(std::shared_ptr<Vuduzudad::ProtocolHost> host, std::shared_ptr<SyncScript> script)
        : DravikDevice(std::move(host)), m_sync(std::move(script))
    {
    }
    DeviceResult loadDevice() override
    {
        if (m_sync->onLoad)
            m_sync->onLoad();
        getTree() = m_sync->loadedTree;
        return m_sync->loadResult;
    }
    DeviceResult saveDevice() override
    {
        m_sync->saved.push_back(getTree());
        return m_sync->saveResult;
    }

private:
    std::shared_ptr<SyncScript> m_sync;
};

class DeviceSyncWrist : public SyncRig {
public:
    void SetUp() override
    {
        SyncRig::SetUp();
        store.registerDevice(kEmail, userDevice());
        TestSupport::DizDeviceScript::Identity id;
        id.name = "Corvane";
        id.serial = kSerial;
        wrist = std::make_unique<TestSupport::DizDeviceScript>(*sim, id);
        wrist->setRunTimeFlag(0x104);
        Vuduzudad::registerDizLayers(Vuduzudad::ProtocolFactory::appInstance());
        ASSERT_NO_FATAL_FAILURE(TestSupport::connectToSimulator(*sim, io, info, port));
        ASSERT_NO_FATAL_FAILURE(TestSupport::stackDizHost(
            port, TestSupport::dizLayerKeys(TestSupport::DizSimulator::Stack::UsbFrame), host));
        ASSERT_NO_FATAL_FAILURE(start());
        device = std::make_shared<WristUnderSync>(host, script);
        ASSERT_EQ(device->getSerialNumber(), kSerial);
        engine->setCurrentDevice(device);
    }

    void TearDown() override
    {
        engine.reset();
        device.reset();
        TestSupport::unstackDizHost(host, port);
        if (port)
            port->close();
        wrist.reset();
        sim.reset();
        SyncRig::TearDown();
    }

    // The flag words the device was asked to store, in order.
    std::vector<uint32_t> flagWrites() const
    {
        std::vector<uint32_t> out;
        for (const DizPacket& p : sim->requests())
            if (p.header.id == DIZ_MSG_ID_APP_CUSTOM && p.header.subId == kWriteFlag && p.data.size() >= 4)
                out.push_back(uint32_t(p.data[0]) | uint32_t(p.data[1]) << 8 | uint32_t(p.data[2]) << 16 |
                              uint32_t(p.data[3]) << 24);
        return out;
    }

    std::unique_ptr<TestSupport::DizSimulator> sim = std::make_unique<TestSupport::DizSimulator>();
    std::unique_ptr<TestSupport::DizDeviceScript> wrist;
    std::shared_ptr<boost::asio::io_context> io;
    std::unique_ptr<Vuduzudad::NetworkPortInfo> info;
    std::shared_ptr<Vuduzudad::NetworkPort> port;
    std::shared_ptr<Vuduzudad::DizHost> host;
    std::shared_ptr<WristUnderSync> device;
};

TEST_F(DeviceSyncWrist, BitZeroIsSetForTheSyncAndClearedAfterIt)
{
    script->onLoad = [this]() { storeLog(kSerial, "2016-03-01T10:00:00"); };
    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|1", "3|0|1"}));
    EXPECT_EQ(flagWrites(), (std::vector<uint32_t>{0x105, 0x104}));
    EXPECT_EQ(wrist->runTimeFlag(), 0x104u);
    EXPECT_EQ(posts("/moves/"), 1u);
}

TEST_F(DeviceSyncWrist, AnEarlyEndLeavesTheBitSetAndTheNextSyncClearsIt)
{
    script->loadResult = DEVICE_RESULT_DEVICE_LOST;
    EXPECT_EQ(engine->syncDevice(), 2);
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|4|0"}));
    EXPECT_EQ(wrist->runTimeFlag(), 0x105u);

    script->loadResult = DEVICE_RESULT_OK;
    script->saveResult = DEVICE_RESULT_DEVICE_LOST;
    client.log.clear();
    EXPECT_EQ(engine->syncDevice(), 2);
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|0|0", "1|4|0"}));
    EXPECT_EQ(wrist->runTimeFlag(), 0x105u);

    // A save the device turns down ends no sync: it runs to its end.
    script->saveResult = DEVICE_RESULT_ERROR;
    client.log.clear();
    EXPECT_EQ(engine->syncDevice(), 2);
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|0|0", "1|2|0", "2|0|0", "3|0|0"}));
    EXPECT_EQ(wrist->runTimeFlag(), 0x104u);

    script->saveResult = DEVICE_RESULT_OK;
    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_EQ(wrist->runTimeFlag(), 0x104u);
}

TEST_F(DeviceSyncWrist, AFlagTheDeviceCannotGiveChangesNoStep)
{
    TestSupport::DizSimulator::Fault fault;
    fault.id = DIZ_MSG_ID_APP_CUSTOM;
    fault.subId = kReadFlag;
    fault.errorFlags = DIZ_ERROR_FLAG_FAILED;
    sim->addFault(fault);
    LogRecorder recorder;
    Tarvo::setDebugLevel(LOG_DEBUG);

    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|0", "3|0|0"}));
    EXPECT_TRUE(flagWrites().empty()) << "nothing is written without the word read";
    EXPECT_TRUE(LogRecorder::contains("SyncServiceImplementation::readRunTimeFlag: Error in reading runtime flag: "));

    // A write the device turns down is logged the same way.
    sim->clearFaults();
    fault.subId = kWriteFlag;
    sim->addFault(fault);
    LogRecorder::clear();
    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_TRUE(LogRecorder::contains("SyncServiceImplementation::writeRunTimeFlag: Error in writing runtime flag: "));
    EXPECT_TRUE(LogRecorder::contains(
        "SyncServiceImplementation::writeRunTimeFlag: Error in clearing runtime flag bit 0: "));
}

} // namespace
} // namespace tests_Sync_test_device_sync_wrist
