/*
 * Tests how BrekkoDevice learns its memory sizes from the configuration markup the simulated belt
 * returns over serial frames with CRC-32. makeDevice clears the simulator's recording, so
 * queries() counts only the requests with id 18 and sub-id 0 that the device under test sent. The
 * getters ask the belt lazily and keep a non-empty answer, but an empty or unreadable one is asked
 * for again by the next getter. start() takes the log area from the external flash. Update-mode
 * options, the unimplemented load and save calls and the static parser parseMemorySizes are
 * covered alongside.
 */
#include "Device/LogCapture.h"
#include "Tarvo/Device/DescriptorStore.h"
#include "Tarvo/Device/Dravik/Brekko/BrekkoDevice.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Storage/LogLibraryDescriptorStore.h"
#include "Tarvo/Vuduzudad/Port/NetworkPort.h"
#include "Tarvo/Vuduzudad/Port/PortInfo.h"
#include "Tarvo/Vuduzudad/Protocol/DizHost.h"
#include "Tarvo/Vuduzudad/Protocol/DizLayerRegistration.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "support/BrekkoModel.h"
#include "support/DizDeviceScript.h"
#include "support/DizHostStack.h"
#include "support/DizSimulator.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tests_Wrist_test_brekko_device {
namespace {

using DeviceTest::LogCapture;
using Tree = boost::property_tree::ptree;

// The belt on the simulator with the stack of its shipped entries: the
// Bluetooth layer adds no framing, so the serial frames with their CRC-32
// travel as they are.
class BrekkoRig : public testing::Test {
protected:
    void SetUp() override
    {
        using namespace Vuduzudad;
        sim = std::make_unique<TestSupport::DizSimulator>(TestSupport::DizSimulator::Stack::SerialFrameCrc32);
        TestSupport::DizDeviceScript::Identity identity;
        identity.name = "Tesmor";
        identity.serial = "TESMOR0000000001";
        script = std::make_unique<TestSupport::DizDeviceScript>(*sim, identity);
        model = std::make_unique<TestSupport::BrekkoModel>(*sim);
        registerDizLayers(ProtocolFactory::appInstance());
        ASSERT_NO_FATAL_FAILURE(TestSupport::connectToSimulator(*sim, io, info, port));
        ASSERT_NO_FATAL_FAILURE(
            TestSupport::stackDizHost(port, {"BleFrame", "SerialFrame", "CRC32Protocol", "DIZ"}, host));
        sim->setConnectionId(identity.connectionId);
        // The descriptors are kept where the start-up keeps them.
        dataDirectory = std::filesystem::temp_directory_path() / ("brekko-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dataDirectory);
        Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
        library.setDataDirectory(dataDirectory.string());
        library.load();
        Vuduzudad::setDescriptorStore(std::make_shared<Tarvo::LogLibraryDescriptorStore>(library));
    }

    void TearDown() override
    {
        // The device goes first, before the descriptor store and the data directory are removed.
        // The DIZ host is unstacked and the port closed before the scripts and the simulator are
        // destroyed.
        device.reset();
        Vuduzudad::setDescriptorStore(nullptr);
        Tarvo::LogLibrary::appInstance().setDataDirectory("");
        std::error_code ignored;
        std::filesystem::remove_all(dataDirectory, ignored);
        TestSupport::unstackDizHost(host, port);
        if (port)
            port->close();
        model.reset();
        script.reset();
        sim.reset();
    }

    BrekkoDevice& makeDevice(bool updateMode = false)
    {
        // Options are set only for update mode. Clearing the recording afterwards makes the
        // recorded requests start from here.
        device = std::make_unique<BrekkoDevice>(host);
        if (updateMode) {
            Tree options;
            options.put("firmware.bootupdate", "true");
            options.put("firmware.upload", "true");
            device->setOptions(options);
        }
        sim->clearRecording();
        return *device;
    }

    std::size_t queries() const
    {
        // Adds one per configuration query; the comparison's bool counts as 0 or 1.
        std::size_t n = 0;
        for (const DizPacket& p : sim->requests())
            n += p.header.id == 18 && p.header.subId == 0;
        return n;
    }

    std::unique_ptr<TestSupport::DizSimulator> sim;
    std::unique_ptr<TestSupport::DizDeviceScript> script;
    std::unique_ptr<TestSupport::BrekkoModel> model;
    std::shared_ptr<boost::asio::io_context> io;
    std::unique_ptr<Vuduzudad::NetworkPortInfo> info;
    std::shared_ptr<Vuduzudad::NetworkPort> port;
    std::shared_ptr<Vuduzudad::DizHost> host;
    std::unique_ptr<BrekkoDevice> device;
    std::filesystem::path dataDirectory;
};

TEST_F(BrekkoRig, SizesComeFromTheConfigurationAnswerOnce)
{
    BrekkoDevice& belt = makeDevice();
    belt.start();
    // The log area is the external flash less 262144, here 8388608 - 262144 = 8126464. Five
    // getters and start() together sent one query, so the sizes are kept after the first answer.
    EXPECT_EQ(8388608u - 262144u, belt.getLogAreaSize());
    EXPECT_EQ(65536u, belt.getRamSize());
    EXPECT_EQ(0u, belt.getFlashSize());
    EXPECT_EQ(8388608u, belt.getExtFlashSize());
    EXPECT_EQ(0u, belt.getEepromSize());
    EXPECT_EQ(1u, queries());
    EXPECT_EQ("BrekkoDevice", belt.getClassName());
}

TEST_F(BrekkoRig, ANorFlashWinsAndOddBytesCountZero)
{
    // The NOR flash is taken as external flash over the larger NAND. A later RAM replaces "abc",
    // the EEPROM above 32 bits reads as 0, and the untyped 77 is not returned for the empty name.
    model->setMemories({{"NANDFLASH", "8388608"},
                        {"NORFLASH", "4194304"},
                        {"RAM", "abc"},
                        {"ROM", "-1"},
                        {"EEPROM", "4294967296"},
                        {"", "77"},
                        {"RAM", "32768"}});
    BrekkoDevice& belt = makeDevice();
    EXPECT_EQ(4194304u, belt.getExtFlashSize());
    // A later element of a type replaces the earlier one.
    EXPECT_EQ(32768u, belt.getRamSize());
    EXPECT_EQ(0u, belt.getFlashSize());
    EXPECT_EQ(0u, belt.getEepromSize());
    EXPECT_EQ(0u, belt.getMemorySize(""));
    EXPECT_EQ(1u, queries());

    // A NOR flash of 0 loses to the NAND. readMemorySizesFromDevice asks again even though sizes
    // are kept, and start() then takes 2097152 - 262144 = 1835008.
    model->setMemories({{"NORFLASH", "0"}, {"NANDFLASH", "2097152"}});
    belt.readMemorySizesFromDevice();
    EXPECT_EQ(2097152u, belt.getExtFlashSize());
    belt.start();
    EXPECT_EQ(2097152u - 262144u, belt.getLogAreaSize());
}

TEST_F(BrekkoRig, AnEmptyTableIsAskedForAgain)
{
    // With no memory elements nothing is kept, so each of the two getters sends its own query.
    model->setMemories({});
    BrekkoDevice& belt = makeDevice();
    EXPECT_EQ(0u, belt.getRamSize());
    EXPECT_EQ(0u, belt.getEepromSize());
    EXPECT_EQ(2u, queries());
    // A small external flash leaves no log area.
    model->setMemories({{"NANDFLASH", "262144"}});
    belt.start();
    EXPECT_EQ(0u, belt.getLogAreaSize());
    EXPECT_EQ(3u, queries());
}

TEST_F(BrekkoRig, InUpdateModeNothingIsAsked)
{
    // With boot update and upload on, nothing is sent, not even by start(), and every size stays
    // 0.
    BrekkoDevice& belt = makeDevice(true);
    belt.start();
    EXPECT_EQ(0u, belt.getLogAreaSize());
    EXPECT_EQ(0u, belt.getRamSize());
    EXPECT_EQ(0u, belt.getExtFlashSize());
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(BrekkoRig, LoadAndSaveAreNotImplementedAndSendNothing)
{
    BrekkoDevice& belt = makeDevice();
    Tree tree;
    EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, belt.loadDevice());
    EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, belt.saveDevice());
    EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, belt.loadSettings(tree));
    EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, belt.saveSettings(tree));
    EXPECT_TRUE(sim->requests().empty());
}

// The codec only ever hands out well-formed markup: an answer that is not
// comes from a belt whose markup read is replaced.
class UnreadableAnswerBelt : public BrekkoDevice {
public:
    using BrekkoDevice::BrekkoDevice;
    // Each markup read counts as a question and hands back the current answer, cut off after the
    // opening tags.
    DeviceResult getZmlData(const std::string&, std::string& response) override
    {
        ++asked;
        response = answer;
        return DEVICE_RESULT_OK;
    }
    std::string answer = "<zml><DeviceConfiguration><SubdeviceConfiguration>";
    int asked = 0;
};

TEST_F(BrekkoRig, AnUnreadableAnswerLogsOnceAndGivesZero)
{
    UnreadableAnswerBelt belt(host);
    LogCapture log;
    // The unreadable answer is logged once per question, leaves the size at 0 and is not kept.
    EXPECT_EQ(0u, belt.getRamSize());
    EXPECT_EQ(1, belt.asked);
    EXPECT_EQ(1u, LogCapture::count("BrekkoDevice::readMemorySizesFromDevice: Failed to convert to property_tree"));
    EXPECT_EQ(0u, belt.getExtFlashSize());
    EXPECT_EQ(3, belt.asked); // NORFLASH, then NANDFLASH: each asks again
    EXPECT_EQ(3u, LogCapture::count("BrekkoDevice::readMemorySizesFromDevice: Failed to convert to property_tree"));

    // Whitespace around the number is trimmed: " 1024\n" reads as 1024.
    belt.answer = "<zml><DeviceConfiguration><SubdeviceConfiguration><Memory><Type>RAM</Type>"
                  "<Bytes> 1024\n</Bytes></Memory></SubdeviceConfiguration></DeviceConfiguration></zml>";
    belt.readMemorySizesFromDevice();
    EXPECT_EQ(1024u, belt.getRamSize());
}

TEST(BrekkoMemorySizes, AnswersOfTheBelt)
{
    // parseMemorySizes throws on markup it cannot read and returns an empty map without the
    // configuration path. It skips non-Memory elements and Memory elements without Type, gives 0
    // where Bytes is missing, and keeps the 32-bit maximum.
    EXPECT_THROW(BrekkoDevice::parseMemorySizes("not xml <"), std::exception);
    EXPECT_TRUE(BrekkoDevice::parseMemorySizes("<zml/>").empty());
    const auto sizes = BrekkoDevice::parseMemorySizes(
        "<zml><DeviceConfiguration><SubdeviceConfiguration><Other/><Memory><Type>RAM</Type></Memory>"
        "<Memory><Bytes>5</Bytes></Memory><Memory><Type>EEPROM</Type><Bytes>4294967295</Bytes></Memory>"
        "</SubdeviceConfiguration></DeviceConfiguration></zml>");
    EXPECT_EQ((std::map<std::string, uint32_t>{{"RAM", 0u}, {"EEPROM", 4294967295u}}), sizes);
}

} // namespace
} // namespace tests_Wrist_test_brekko_device
