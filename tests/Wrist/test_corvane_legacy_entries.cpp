// The shipped "Corvane" entries (the first generation on older firmware) on
// the local TCP device link, found through the real device manager, port,
// stack, DIZ host and identity query: the firmware version a device reports
// picks the entry and so the class that is created, and that class's own
// version test keeps the device or drops it, as the sync engine asks it.

#include "Tarvo/Device/DeviceManager.h"
#include "Tarvo/Device/Dravik/WristRegistration.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "Tarvo/Vuduzudad/Registration.h"
#include "Device/LogCapture.h"
#include "support/DeviceEvents.h"
#include "support/DizDeviceScript.h"
#include "support/DizSimulator.h"
#include "support/LinkMapping.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tests_Wrist_test_corvane_legacy_entries {
namespace {

using DeviceTest::LogCapture;

struct Row {
    uint8_t major, minor;
    uint16_t build;
    const char* created; // "" when no entry matches
    bool kept;
};

const Row kRows[] = {
    {0, 9, 0, "CorvaneDevice_Legacy_1_0", false}, {1, 0, 3, "CorvaneDevice_Legacy_1_0", true},
    {1, 5, 9, "CorvaneDevice_Legacy_1_5", true},  {1, 6, 0, "CorvaneDevice_Legacy_1_8", true},
    {1, 8, 9, "CorvaneDevice_Legacy_1_8", true},  {1, 9, 2, "CorvaneDevice_Legacy_2_0", false},
    {2, 0, 0, "CorvaneDevice_Legacy_2_0", true},  {2, 5, 9, "CorvaneDevice_Legacy_2_0", true},
    {2, 6, 0, "", false},
};

TEST(CorvaneLegacyEntries, ReportedFirmwarePicksTheClassWhichKeepsOrDropsTheDevice)
{
    Wrist::registerDeviceClasses();
    Vuduzudad::vuduzudadInitialize();
    for (const Row& row : kRows) {
        const std::string version =
            std::to_string(row.major) + "." + std::to_string(row.minor) + "." + std::to_string(row.build);
        SCOPED_TRACE(version);
        TestSupport::DizSimulator sim;
        TestSupport::DizDeviceScript::Identity identity;
        identity.name = "Corvane";
        identity.serial = "CVLEGACY00000042";
        identity.software[0] = row.major;
        identity.software[1] = row.minor;
        identity.software[2] = uint8_t(row.build);
        identity.software[3] = uint8_t(row.build >> 8);
        TestSupport::DizDeviceScript script(sim, identity);

        std::ifstream shipped(std::string(TARVO_SOURCE_DIR) + "/config/Devices.xml");
        std::istringstream mapping(TestSupport::mappingOnLink(shipped, "Corvane", sim.port()));
        ASSERT_FALSE(mapping.str().empty());

        LogCapture log;
        TestSupport::DeviceEvents events;
        DeviceManager& manager = DeviceManager::appInstance();
        manager.reset();
        Vuduzudad::PortManager::appInstance().removePortHost(Vuduzudad::PORT_TYPE_NETWORK);
        manager.init(mapping);
        manager.setDeviceFoundCallback(&TestSupport::DeviceEvents::onFound, &events);
        manager.setCycleInterval(std::chrono::milliseconds(10));
        manager.start();
        ASSERT_TRUE(TestSupport::eventually(
            [&] { return events.foundCount() > 0 || LogCapture::contains("Could not create device for port"); },
            20000));

        if (*row.created == '\0') {
            EXPECT_EQ(events.foundCount(), 0u);
        } else {
            ASSERT_EQ(events.foundCount(), 1u);
            const std::shared_ptr<EndDevice> device = events.found.front();
            EXPECT_EQ(device->getClassName(), row.created);
            EXPECT_EQ(device->getModel(), "Corvane");
            // What the sync engine asks of every device it is handed.
            const std::string line = std::string(row.created) + "::isValid: " +
                                     (row.kept ? "valid legacy class for device" : "not correct legacy class for device");
            const std::size_t before = LogCapture::count(line);
            EXPECT_EQ(device->isValid(), row.kept);
            EXPECT_EQ(LogCapture::count(line), before + 1);
        }
        manager.setDeviceFoundCallback(nullptr, nullptr);
        manager.reset();
    }
    DeviceManager::appInstance().setCycleInterval(DeviceManager::kCycleInterval);
}

} // namespace
} // namespace tests_Wrist_test_corvane_legacy_entries
