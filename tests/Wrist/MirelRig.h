#pragma once

// A third-generation wrist computer on the DIZ simulator over the local TCP
// link: the real port, layers and DIZ host, the scripted identity and the
// Mirel model (real serial, descriptors, settings, log book, POIs, binary
// areas over PMEM), and the device under test, a MirelDevice with the
// options of a test mapping entry. The real log library in a temporary data
// directory keeps the descriptors, the sync marks, and is where area files
// are staged.

#include "Device/LogCapture.h"
#include "Tarvo/Device/DescriptorStore.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"
#include "Tarvo/Device/Matcher/DevicesDocument.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Storage/LogLibraryDescriptorStore.h"
#include "Tarvo/Vuduzudad/Port/NetworkPort.h"
#include "Tarvo/Vuduzudad/Port/PortInfo.h"
#include "Tarvo/Vuduzudad/Protocol/DizHost.h"
#include "Tarvo/Vuduzudad/Protocol/DizLayerRegistration.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "support/DizDeviceScript.h"
#include "support/DizHostStack.h"
#include "support/DizSimulator.h"
#include "support/MirelFamilyScript.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/filesystem.hpp>

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace MirelTest {

using Bytes = std::vector<uint8_t>;
using Tree = boost::property_tree::ptree;
using DeviceTest::LogCapture;

// The options of the test mapping entry.
inline Tree mirelEntryOptions()
{
    std::ifstream in(std::string(TARVO_TEST_DATA) + "/mirel_devices.xml");
    const auto document = Vuduzudad::loadDevicesDocument(Vuduzudad::readDevicesXml(in));
    for (const auto& entry : document.entries)
        if (entry.name == "Mirel" && entry.options)
            return *entry.options;
    ADD_FAILURE() << "no test mapping entry";
    return Tree();
}

inline Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every progress value a device reports, in order.
struct ProgressRecorder {
    std::mutex lock;
    std::vector<float> values;
    static void callback(void* user, Task::DeviceTask*, float fraction)
    {
        auto* self = static_cast<ProgressRecorder*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->values.push_back(fraction);
    }
};

class MirelRig : public testing::Test {
protected:
    static constexpr uint16_t kConnectionId = 0x4321;

    void SetUp() override
    {
        using namespace Vuduzudad;
        sim = std::make_unique<TestSupport::DizSimulator>();
        // The log library is one per process: each test's device is another
        // device to it.
        static int serial = 0;
        const std::string number = std::to_string(++serial);
        identity.name = "Mirel";
        identity.serial = "MIREL" + std::string(11 - number.size(), '0') + number;
        identity.software[0] = 1;
        identity.software[1] = 6;
        identity.software[2] = 10;
        identity.hardware[0] = 65;
        identity.connectionId = kConnectionId;
        script = std::make_unique<TestSupport::DizDeviceScript>(*sim, identity);
        mirel = std::make_unique<TestSupport::MirelFamilyScript>(*sim);
        registerDizLayers(ProtocolFactory::appInstance());
        ASSERT_NO_FATAL_FAILURE(TestSupport::connectToSimulator(*sim, io, info, port));
        ASSERT_NO_FATAL_FAILURE(TestSupport::stackDizHost(
            port, TestSupport::dizLayerKeys(TestSupport::DizSimulator::Stack::UsbFrame), host));

        dataDirectory = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("mirel-%%%%-%%%%");
        boost::filesystem::create_directories(dataDirectory);
        Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
        library.setDataDirectory(dataDirectory.string());
        library.load();
        Vuduzudad::setDescriptorStore(std::make_shared<Tarvo::LogLibraryDescriptorStore>(library));
        sim->setConnectionId(kConnectionId);
    }

    void TearDown() override
    {
        device.reset();
        Vuduzudad::setDescriptorStore(nullptr);
        TestSupport::unstackDizHost(host, port);
        if (port)
            port->close();
        mirel.reset();
        script.reset();
        sim.reset();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dataDirectory, ignored);
    }

    // The device under test on the current identity.
    MirelDevice& makeDevice()
    {
        device.reset();
        device = std::make_unique<MirelDevice>(host);
        device->setModel("Mirel");
        device->setOptions(mirelEntryOptions());
        return *device;
    }

    // The tasks of `target` on a clock `scale` times faster than real time,
    // so a silent device costs milliseconds.
    static void speedUp(EndDevice& target, uint64_t scale = 250)
    {
        const uint64_t start = EndDevice::steadyMilliseconds();
        target.setClock([start, scale] { return start + (EndDevice::steadyMilliseconds() - start) * scale; });
    }

    std::vector<DizPacket> requestsOf(uint8_t id, int subId = -1) const
    {
        std::vector<DizPacket> out;
        for (const auto& p : sim->requests())
            if (p.header.id == id && (subId < 0 || p.header.subId == subId))
                out.push_back(p);
        return out;
    }

    void failWith(int id, int subId, uint8_t flags, int count = -1)
    {
        TestSupport::DizSimulator::Fault fault;
        fault.id = id;
        fault.subId = subId;
        fault.errorFlags = flags;
        fault.count = count;
        sim->addFault(fault);
    }

    // Descriptors the cache holds for this device before it connects.
    void cacheDescriptors(const Bytes& bytes)
    {
        auto store = Vuduzudad::getDescriptorStore();
        ASSERT_TRUE(store);
        Tree id;
        id.put("serial", identity.serial);
        id.put("model", "Mirel");
        id.put("version.software", "1.6.10");
        if (!store->hasDevice(identity.serial))
            store->addDevice(id);
        ASSERT_TRUE(store->setDeviceDescriptors(identity.serial, "1.6.10", bytes));
    }

    std::string stagedFile(const std::string& area) const
    {
        return (dataDirectory / "BinaryAreas" / (area + ".bin")).string();
    }

    TestSupport::DizDeviceScript::Identity identity;
    std::unique_ptr<TestSupport::DizSimulator> sim;
    std::unique_ptr<TestSupport::DizDeviceScript> script;
    std::unique_ptr<TestSupport::MirelFamilyScript> mirel;
    std::shared_ptr<boost::asio::io_context> io;
    std::unique_ptr<Vuduzudad::NetworkPortInfo> info;
    std::shared_ptr<Vuduzudad::NetworkPort> port;
    std::shared_ptr<Vuduzudad::DizHost> host;
    std::unique_ptr<MirelDevice> device;
    boost::filesystem::path dataDirectory;
};

} // namespace MirelTest
