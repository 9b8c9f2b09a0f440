#pragma once

// A Dravik-family device on the DIZ simulator over the local TCP link: the
// real port, layers and DIZ host, a scripted wrist computer (identity,
// memories, status) with the family model (PMEM ring, slice and record
// commands, raw memory, external flash, ages), and the device under test, a
// class deriving from DravikDevice that only places its log area, with the
// options of a test mapping entry carrying the shipped "Tessal" log
// definition. The real log library, in a temporary data directory, answers
// whether a log is known.

#include "Device/LogCapture.h"
#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Device/Dravik/DravikDevice.h"
#include "Tarvo/Device/Dravik/ExerciseLogStore.h"
#include "Tarvo/Device/Logging/PMEM/PMemExerciseParser.h"
#include "Tarvo/Device/Matcher/DevicesDocument.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Vuduzudad/Port/NetworkPort.h"
#include "Tarvo/Vuduzudad/Port/PortInfo.h"
#include "Tarvo/Vuduzudad/Protocol/DizHost.h"
#include "Tarvo/Vuduzudad/Protocol/DizLayerRegistration.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "support/DizDeviceScript.h"
#include "support/DizHostStack.h"
#include "support/DizSimulator.h"
#include "support/DravikFamilyScript.h"
#include "support/PMemRecordPacker.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace WristTest {

using Bytes = std::vector<uint8_t>;
using Tree = boost::property_tree::ptree;

// Only the log area differs between the family's classes; the external
// flash is the log area behind its fixed offset.
class TestDravikDevice : public DravikDevice {
public:
    TestDravikDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, uint32_t logAreaSize)
        : DravikDevice(std::move(host))
    {
        setLogAreaSize(logAreaSize);
    }
    uint32_t getExtFlashSize() override { return getLogAreaOffset() + getLogAreaSize(); }
};

// The "log" option of the shipped "Tessal" entry.
inline const Tree& shippedTessalLog()
{
    static const Tree log = [] {
        std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/config/Devices.xml");
        const auto document = Vuduzudad::loadDevicesDocument(Vuduzudad::readDevicesXml(in));
        for (const auto& entry : document.entries)
            if (entry.name == "Tessal" && entry.options && entry.options->get_child_optional("log"))
                return entry.options->get_child("log");
        throw std::runtime_error("no shipped Tessal log definition");
    }();
    return log;
}

// The options of the test mapping entry with the shipped log definition.
inline Tree testEntryOptions()
{
    std::ifstream in(std::string(TARVO_TEST_DATA) + "/dravik_devices.xml");
    const auto document = Vuduzudad::loadDevicesDocument(Vuduzudad::readDevicesXml(in));
    for (const auto& entry : document.entries) {
        if (entry.name != "Tessal" || !entry.options)
            continue;
        EXPECT_EQ(entry.portType, Vuduzudad::PORT_TYPE_NETWORK);
        Tree options = *entry.options;
        options.put_child("log", shippedTessalLog());
        return options;
    }
    ADD_FAILURE() << "no test mapping entry";
    return Tree();
}

// An exercise as the device logs it: descriptors (time, altitude, one more
// field), the header of the shipped definition's layout with its start time
// and sample count, and `samples` periodic records a second apart.
inline std::vector<Bytes> exercise(uint8_t day, uint8_t hour, uint32_t samples = 3)
{
    using namespace PMemTest;
    std::vector<Bytes> records;
    records.push_back(descriptorRecord({{6, 0, 4}, {12, 4, 2}, {102, 6, 4}}));
    Packer header = headerPayload(kHeader20, 2014, 5, day, hour, 20, 30);
    header.u32(kHeader20.logItemCount, samples);
    records.push_back(header.record(1));
    for (uint32_t i = 0; i < samples; ++i)
        records.push_back(Packer().u32(0, 1000 * (i + 1)).u16(4, uint16_t(100 + i)).u32(6, 0).record(2));
    return records;
}

// "2014-05-DDTHH:20:30", the start time the header above gives.
inline std::string startTime(uint8_t day, uint8_t hour)
{
    char text[32];
    std::snprintf(text, sizeof text, "2014-05-%02uT%02u:20:30", unsigned(day), unsigned(hour));
    return text;
}

class DravikRig : public testing::Test {
protected:
    // Room for a FAT volume whose log file reaches just past the ring's table.
    static constexpr uint32_t kLogAreaSize = 0x150000;
    static constexpr uint16_t kConnectionId = 0x1234;

    void SetUp() override
    {
        using namespace Vuduzudad;
        sim = std::make_unique<TestSupport::DizSimulator>();
        TestSupport::DizDeviceScript::Identity identity;
        identity.name = "Tessal";
        // The log library is one per process: each test's device is another
        // device to it.
        static int serial = 0;
        const std::string number = std::to_string(++serial);
        identity.serial = "DRAVIK" + std::string(10 - number.size(), '0') + number;
        identity.connectionId = kConnectionId;
        script = std::make_unique<TestSupport::DizDeviceScript>(*sim, identity);
        family = std::make_unique<TestSupport::DravikFamilyScript>(*sim);
        registerDizLayers(ProtocolFactory::appInstance());
        ASSERT_NO_FATAL_FAILURE(TestSupport::connectToSimulator(*sim, io, info, port));
        ASSERT_NO_FATAL_FAILURE(TestSupport::stackDizHost(
            port, TestSupport::dizLayerKeys(TestSupport::DizSimulator::Stack::UsbFrame), host));

        dataDirectory = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("dravik-%%%%-%%%%");
        boost::filesystem::create_directories(dataDirectory);
        Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
        library.setDataDirectory(dataDirectory.string());
        library.load();

        device = makeDevice(kLogAreaSize);
        sim->setConnectionId(kConnectionId);
    }

    void TearDown() override
    {
        device.reset();
        TestSupport::unstackDizHost(host, port);
        if (port)
            port->close();
        family.reset();
        script.reset();
        sim.reset();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dataDirectory, ignored);
    }

    std::unique_ptr<TestDravikDevice> makeDevice(uint32_t logAreaSize)
    {
        auto made = std::make_unique<TestDravikDevice>(host, logAreaSize);
        made->setModel("Tessal");
        made->setOptions(testEntryOptions());
        return made;
    }

    // The tasks of `target` on a clock `scale` times faster than real time,
    // so a silent device costs milliseconds.
    static void speedUp(EndDevice& target, uint64_t scale = 250)
    {
        const uint64_t start = EndDevice::steadyMilliseconds();
        target.setClock([start, scale] { return start + (EndDevice::steadyMilliseconds() - start) * scale; });
    }

    // The tasks of `target` on a clock that stands still: a test whose
    // device answers everything waits out no time-out, so a reply that a
    // loaded machine delivers late is never taken for a silent device.
    static void stopClock(EndDevice& target)
    {
        const uint64_t start = EndDevice::steadyMilliseconds();
        target.setClock([start] { return start; });
    }

    // Enters the log that starts at `time` for the device in the library.
    void knowLog(const std::string& time)
    {
        Tree entry;
        entry.put("LogTime", time);
        Tarvo::LogLibrary::appInstance().addDeviceLog(device->getDeviceInfoTree(), entry);
    }

    // Enters the log of `records` as this version stores one: under its
    // start time, with the key of its header as the walk reads it.
    void knowExercise(const std::vector<Bytes>& records)
    {
        Logging::PMemExerciseParser parser(shippedTessalLog(), "");
        for (const Bytes& record : records) {
            if (parser.hasHeader())
                break;
            parser.processDataBuffer(record.data(), uint32_t(record.size()));
        }
        ASSERT_TRUE(parser.hasHeader());
        const Tree header = parser.getHeaderBlock();
        Tree entry;
        entry.put("LogTime", Util::TimeToString(Util::StringToTime(header.get<std::string>("DateTime")), true));
        entry.put("HeaderKey", ExerciseLogStore::headerKey(header));
        Tarvo::LogLibrary::appInstance().addDeviceLog(device->getDeviceInfoTree(), entry);
    }

    // The next application command `subId` is refused (FAILED flag).
    void refuseOnce(uint8_t subId)
    {
        TestSupport::DizSimulator::Fault refused;
        refused.id = DIZ_MSG_ID_APP_CUSTOM;
        refused.subId = subId;
        refused.count = 1;
        refused.errorFlags = DIZ_ERROR_FLAG_FAILED;
        sim->addFault(refused);
    }

    // How many messages the simulator received since its recording was
    // cleared, up to and including the `nth` request `subId` of class `id`;
    // 0 when there was none. setDisconnectAfter with it drops the link at
    // that request of a load that runs the same way.
    std::size_t messagesThrough(uint8_t id, uint8_t subId, std::size_t nth) const
    {
        const std::vector<DizPacket> received = sim->received();
        for (std::size_t i = 0; i < received.size(); ++i) {
            const DizPacket& p = received[i];
            const bool request = (p.header.flags & DIZ_FLAG_ACK) == 0 && p.header.errorFlags == 0;
            if (request && p.header.id == id && p.header.subId == subId && --nth == 0)
                return i + 1;
        }
        return 0;
    }

    // Takes every log of the device out of the library again.
    void forgetLogs()
    {
        Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
        const std::string serial = device->getSerialNumber();
        for (const auto& entry : library.getDeviceLogs(serial))
            library.removeDeviceLog(serial, entry.second.get<std::string>("LogTime"));
    }

    std::vector<DizPacket> requestsOf(uint8_t id, int subId = -1) const
    {
        std::vector<DizPacket> out;
        for (const auto& p : sim->requests())
            if (p.header.id == id && (subId < 0 || p.header.subId == subId))
                out.push_back(p);
        return out;
    }

    std::unique_ptr<TestSupport::DizSimulator> sim;
    std::unique_ptr<TestSupport::DizDeviceScript> script;
    std::unique_ptr<TestSupport::DravikFamilyScript> family;
    std::shared_ptr<boost::asio::io_context> io;
    std::unique_ptr<Vuduzudad::NetworkPortInfo> info;
    std::shared_ptr<Vuduzudad::NetworkPort> port;
    std::shared_ptr<Vuduzudad::DizHost> host;
    std::unique_ptr<TestDravikDevice> device;
    boost::filesystem::path dataDirectory;
};

} // namespace WristTest
