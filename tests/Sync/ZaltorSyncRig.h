#pragma once

// A full device sync of the file-system dive computer, end to end: the
// simulator's Zaltor model (identity, a FAT volume with logs in its three
// log directories, settings) on the local TCP device link with the stack of
// the shipped entries (DIZ alone); the mapping document made from the
// shipped "Vaskel Zaltor" entry on that link; the real device manager,
// engine, ZaltorDevice, facade; the stand-in web service with the
// user-device resource; the real log library in a temporary data directory.
// The unplug test uses the same rig.

#include "support/DeviceSyncRig.h"
#include "support/ZaltorModel.h"

#include <set>

namespace ZaltorSyncTest {

using boost::property_tree::ptree;
namespace fs = std::filesystem;
using SyncTest::RecordingEngine;

const std::string kAppKey = "AppKeyZa4Qq7Tt2Nn9";
const std::string kEmail = "zaltor.owner@example.org";
const std::string kUserKey = "UserKeyZa3Kk8";
const std::string kSerial = "ZA00000000000777";

// A log of the model: directory, device file name, time.
struct ModelLog {
    std::string directory;
    std::string name;
    std::string time;
};

inline std::vector<ModelLog> standardLogs()
{
    return {{"zaevlog", "EV0001.LOG", "2016-03-01T07:00:00"},
            {"rndlogs", "RND0001.LOG", "2016-03-01T07:30:00"},
            {"dives", "0001.LOG", "2016-03-01T09:15:00"},
            {"dives", "0002.LOG", "2016-03-01T11:40:00"},
            {"dives", "0003.LOG", "2016-03-02T10:05:00"}};
}

class ZaltorSyncRig : public SyncTest::DeviceSyncRig {
public:
    explicit ZaltorSyncRig(std::vector<ModelLog> logs = standardLogs())
        : DeviceSyncRig({kAppKey, kEmail, kUserKey, kSerial, "Vaskel Zaltor"}), logs(std::move(logs))
    {
        makeDevice();
    }

    ~ZaltorSyncRig() override { stopEngine(); }

    void makeDevice()
    {
        TestSupport::DizDeviceScript::Identity id = deviceIdentity("ZALTOR", 1, 2, 3);
        id.maxPacketSize = 256;
        makeSimulator(id, TestSupport::DizSimulator::Stack::DizOnly);
        model = std::make_unique<TestSupport::ZaltorModel>(*sim);
        ptree settings;
        settings.put("zml.DeviceSettings.Name", "Reef diver");
        settings.put("zml.DeviceSettings.Units.Depth", 1);
        settings.put("zml.DeviceSettings.Diving.Salinity", 1025);
        model->setSettings(settings);
        for (const ModelLog& log : logs)
            model->addLog(log.directory, log.name, kSerial, log.time, 30);
    }

    // Opens of log files for reading the device saw.
    std::size_t fileReads() const { return model->fileReads(); }

    // Every model log once in the library, with its ".zml" on disk; no
    // stray ".zml" or temporary file in the data directory.
    void expectEveryLogOnce() const
    {
        std::multiset<std::string> names;
        std::set<std::string> files;
        for (const auto& [key, log] : libraryLogs()) {
            if (key != "Log")
                continue;
            names.insert(log.get<std::string>("DeviceFilename", ""));
            const std::string file = log.get<std::string>("Filename", "");
            EXPECT_TRUE(!file.empty() && fs::is_regular_file(data / file)) << file;
            files.insert(file);
        }
        std::multiset<std::string> expected;
        for (const ModelLog& log : logs)
            expected.insert(log.name);
        EXPECT_EQ(expected, names);
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(data, error)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zml") == 0) {
                EXPECT_EQ(1u, files.count(name)) << "stray " << name;
            }
            EXPECT_EQ(std::string::npos, name.find(".tmp")) << name;
            EXPECT_EQ(std::string::npos, name.find('~')) << name;
        }
    }

    std::vector<ModelLog> logs;
    std::unique_ptr<TestSupport::ZaltorModel> model;
};

} // namespace ZaltorSyncTest
