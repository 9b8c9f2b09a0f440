#pragma once

// The file-system dive computer on the DIZ simulator over the local TCP link
// with its shipped stack (DIZ alone): the real port, layer and DIZ host, the
// scripted identity and the Zaltor model (a FAT volume of log files,
// settings), and the device under test. The real log library in a temporary
// data directory is where the logs go.

#include "Device/LogCapture.h"
#include "Tarvo/Device/Zaltor/ZaltorDevice.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Vuduzudad/Port/NetworkPort.h"
#include "Tarvo/Vuduzudad/Port/PortInfo.h"
#include "Tarvo/Vuduzudad/Protocol/DizHost.h"
#include "Tarvo/Vuduzudad/Protocol/DizLayerRegistration.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "support/DizDeviceScript.h"
#include "support/DizHostStack.h"
#include "support/DizSimulator.h"
#include "support/ZaltorModel.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ZaltorTest {

using Bytes = std::vector<uint8_t>;
using Tree = boost::property_tree::ptree;
using DeviceTest::LogCapture;
namespace fs = std::filesystem;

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

class ZaltorRig : public testing::Test {
protected:
    static constexpr uint16_t kConnectionId = 0x2468;

    void SetUp() override
    {
        using namespace Vuduzudad;
        sim = std::make_unique<TestSupport::DizSimulator>(TestSupport::DizSimulator::Stack::DizOnly);
        static int serial = 0;
        const std::string number = std::to_string(++serial);
        identity.name = "ZALTOR";
        identity.serial = "ZA" + std::string(14 - number.size(), '0') + number;
        identity.maxPacketSize = 200;
        identity.connectionId = kConnectionId;
        script = std::make_unique<TestSupport::DizDeviceScript>(*sim, identity);
        model = std::make_unique<TestSupport::ZaltorModel>(*sim);
        registerDizLayers(ProtocolFactory::appInstance());
        ASSERT_NO_FATAL_FAILURE(TestSupport::connectToSimulator(*sim, io, info, port));
        ASSERT_NO_FATAL_FAILURE(TestSupport::stackDizHost(
            port, TestSupport::dizLayerKeys(TestSupport::DizSimulator::Stack::DizOnly), host));
        sim->setConnectionId(kConnectionId);

        dataDirectory = fs::temp_directory_path() / ("zaltor-" + identity.serial + "-" + std::to_string(::getpid()));
        fs::remove_all(dataDirectory);
        fs::create_directories(dataDirectory);
        Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
        library.setDataDirectory(dataDirectory.string());
        library.load();
        device = std::make_unique<ZaltorDevice>(host);
    }

    void TearDown() override
    {
        device.reset();
        TestSupport::unstackDizHost(host, port);
        if (port)
            port->close();
        model.reset();
        script.reset();
        sim.reset();
        Tarvo::LogLibrary::appInstance().setDataDirectory("");
        std::error_code ignored;
        fs::remove_all(dataDirectory, ignored);
    }

    // Requests of the FILE class with that sub-id, or all of it.
    std::vector<DizPacket> fileRequests(int subId = -1) const
    {
        std::vector<DizPacket> out;
        for (const auto& p : sim->requests())
            if (p.header.id == DIZ_MSG_ID_FILE && (subId < 0 || p.header.subId == subId))
                out.push_back(p);
        return out;
    }

    // The names of the files the host opened, in order.
    std::vector<std::string> openedFiles() const
    {
        std::vector<std::string> out;
        for (const auto& p : fileRequests(DIZ_MSG_SUBID_FILE_OPEN)) {
            const char* text = reinterpret_cast<const char*>(p.data.data() + 4);
            out.emplace_back(text, strnlen(text, p.header.dataSize - 4));
        }
        return out;
    }

    Tree libraryLogs() const { return Tarvo::LogLibrary::appInstance().getDeviceLogs(identity.serial); }

    // Library entries of the device by their device file name.
    std::vector<std::string> storedDeviceNames() const
    {
        std::vector<std::string> out;
        for (const auto& child : libraryLogs())
            if (child.first == "Log")
                out.push_back(child.second.get<std::string>("DeviceFilename", ""));
        return out;
    }

    // Files of the data directory other than the index and its backup.
    std::vector<std::string> dataFiles() const
    {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dataDirectory)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(Tarvo::LogLibrary::kIndexFileName, 0) != 0)
                out.push_back(name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // A log of this device already in the library.
    void storeEarlier(const std::string& deviceName, const std::string& time, const std::string& fileName)
    {
        Tree info;
        info.put("LogTime", time);
        info.put("Filename", fileName);
        if (!deviceName.empty())
            info.put("DeviceFilename", deviceName);
        info.put("LogType", "dive");
        Tarvo::LogLibrary::appInstance().addDeviceLog(device->getDeviceInfoTree(), info);
    }

    std::unique_ptr<TestSupport::DizSimulator> sim;
    TestSupport::DizDeviceScript::Identity identity;
    std::unique_ptr<TestSupport::DizDeviceScript> script;
    std::unique_ptr<TestSupport::ZaltorModel> model;
    std::shared_ptr<boost::asio::io_context> io;
    std::unique_ptr<Vuduzudad::NetworkPortInfo> info;
    std::shared_ptr<Vuduzudad::NetworkPort> port;
    std::shared_ptr<Vuduzudad::DizHost> host;
    fs::path dataDirectory;
    std::unique_ptr<ZaltorDevice> device;
};

} // namespace ZaltorTest
