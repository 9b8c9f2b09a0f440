// Seeded histories of 3 to 8 syncs per family on the full-sync rigs (see
// HistoryEngine.h): logs recorded (two of one start where the device's
// memory holds them), the device's memory gone round or cleared, points
// made, moved and deleted on the watch and on the web, the program started
// again on the same data folder, a web that answers 409 to any move of a
// start it holds, a setting changed on the watch or on the web, the
// engine's own firmware update run on the device (the first generation and
// the Mirel; forced or offered, stopped at one of its phases: see
// HistoryFirmware.h), the web's custom modes and rules changed by another
// device of the user, the older "Corvane"'s firmware going from 1.8 to 2.0
// and back with the same log memory, and faults on the device and on the
// web. A history says each event it skipped and why, and names each faulted
// sync whose fault met nothing (judged as a sync without a fault). A failing
// history prints its seed and its steps; a test replays them as they are.
// CI runs a fixed set of seeds; TARVO_FAULT_MATRIX=full runs kFullSeeds per
// family; TARVO_HISTORY_SEEDS=a,b,c-d runs those only (scripts/histories
// shards a long run), and TARVO_HISTORY_STEPS="step|step|..." the history
// those steps make.

#include "FaultMatrix/HistoryEngine.h"
#include "Markup/BzmlTestUtil.h"
#include "support/TreeChildren.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>

namespace tests_FaultMatrix_test_histories {
using namespace FaultMatrix;

namespace {

constexpr uint64_t kCiSeeds = 5;
constexpr uint64_t kFullSeeds = 60;

// ------------------------------------------------------------ Mirel

class MirelHistory : public HistoryDevice {
public:
    bool open()
    {
        m_session = std::make_unique<MirelSession>();
        return m_session->open([this](MirelSession& s) {
            // The device serves the points and the settings written to it
            // whole, from the moment it took them, as a device does: an
            // update writes and reads the settings again within one run.
            s.rig->mirel->markup().keepPoiWrites();
            s.rig->mirel->markup().keepSettingsWrites();
            m_pois = {devicePoint("Harbour", 60.1, "2016-02-01T10:00:00", 0),
                      devicePoint("Spring", 61.0, "2016-03-04T09:30:00", 1),
                      devicePoint("Old mill", 60.2, "2016-01-03T12:30:00", 2)};
            s.rig->mirel->setPois(m_pois);
            // As the session set them.
            m_settings.put("zml.DeviceSettings.Name", "Trail watch");
            m_settings.put("zml.DeviceSettings.Volume", 2);
            m_settings.put("zml.DeviceSettings.Rules.Id", 7);
            m_custom = WebCustom::fromFixture(mirelDeviceRules());
        });
    }

    // The device's own rule list as the session put it on the web.
    static json mirelDeviceRules()
    {
        std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/tests/support/data/pathova/rules_1001.json");
        json rule = json::parse(in);
        rule["Binary"] = json::array({4, 5});
        return json::array({rule});
    }

    WebCustom* webCustom() override { return &m_custom; }
    std::string customStores() override
    {
        const View v = m_session->view();
        return "custom modes " + v.device.at("CustomModes") + ", apps " + v.device.at("Apps");
    }

    HistoryFirmware* firmware(const HistoryFirmware::ArmWeb& armWeb) override
    {
        if (!m_firmware) {
            // The timeline the device keeps, which the update backs up.
            boost::property_tree::ptree sample;
            sample.put("Source", "gps");
            sample.put("TimeISO8601", "2016-03-01T08:00:00");
            boost::property_tree::ptree timeline;
            timeline.put_child("Samples", boost::property_tree::ptree()).push_back({"Sample", sample});
            m_session->rig->mirel->markup().setContentPart("zml.TimelinePart", timeline);
            FirmwareDevice device;
            device.identity = m_session->rig->deviceIdentity("Mirel", 1, 6, 10);
            device.identity.hardware[0] = 'B';
            device.settingsReadId = DIZ_MSG_ID_SETTINGS;
            device.settingsReadSubId = 0;
            device.settingsWriteId = DIZ_MSG_ID_SETTINGS;
            device.settingsWriteSubId = 1;
            // What the new firmware starts with: its own settings, no
            // points.
            device.factory = [this] {
                m_settings = boost::property_tree::ptree();
                m_settings.put("zml.DeviceSettings.Name", "Mirel");
                m_settings.put("zml.DeviceSettings.Volume", 0);
                m_session->rig->mirel->setSettings(m_settings);
                m_pois.clear();
                publish();
            };
            m_firmware = std::make_unique<HistoryFirmware>(*m_session->rig, device, armWeb);
        }
        return m_firmware.get();
    }

    Session& session() override { return *m_session; }
    SyncTest::DeviceSyncRig& rig() override { return *m_session->rig; }
    TestSupport::MoveStore* moves() override { return &m_session->rig->moves; }

    std::string recordLog() override
    {
        auto& r = *m_session->rig;
        const std::string time = TestSupport::MirelLogBook::timeAfter("2016-04-01T08:00:00", 7 * ++m_made);
        r.book->addExercise(time, TestSupport::MirelLogBook::exercise(time, 8));
        r.exerciseTimes.push_back(time);
        return time;
    }
    std::string recordLogAt(const std::string& time) override
    {
        auto& r = *m_session->rig;
        r.book->addExercise(time, TestSupport::MirelLogBook::exercise(time, 9));
        r.exerciseTimes.push_back(time);
        return time;
    }
    // The newest log's start again, with more samples than any log made
    // before it: an entry of the log book of its own, of the same Time.
    std::string recordTwin() override
    {
        auto& r = *m_session->rig;
        if (r.exerciseTimes.empty())
            return {};
        const std::string time = r.exerciseTimes.back();
        r.book->addExercise(time, TestSupport::MirelLogBook::exercise(time, uint32_t(30 + ++m_twins)));
        r.exerciseTimes.push_back(time);
        return time;
    }
    std::vector<std::string> logs() override { return m_session->rig->exerciseTimes; }
    // The oldest entry only: another of its Time (a twin, or a log of the
    // hour the clock went back) stays.
    void dropOldest() override
    {
        auto& r = *m_session->rig;
        r.book->removeOldest();
        r.exerciseTimes.erase(r.exerciseTimes.begin());
    }
    void clearLogs() override
    {
        m_session->rig->book->clear();
        m_session->rig->exerciseTimes.clear();
    }

    bool canDeletePoints() const override { return true; }
    void makePoint(const std::string& name, double latitude) override
    {
        m_pois.push_back(devicePoint(name, latitude, "2016-05-01T10:00:00", 1));
        publish();
    }
    void deletePoint(const std::string& name) override
    {
        for (auto& poi : m_pois)
            if (poi.get<std::string>("Name", "") == name)
                poi.put("Flags", 2);
        publish();
    }
    std::map<std::string, double> points() override
    {
        std::map<std::string, double> out;
        for (const auto& poi : m_pois)
            if (poi.get<int>("Flags", 0) != 2)
                out[poi.get<std::string>("Name", "?")] = poi.get<double>("Location.Latitude", 0.0);
        return out;
    }
    std::set<std::string> pendingPoints() override { return flagged(1); }
    std::set<std::string> deletingPoints() override { return flagged(2); }

    // The device serves what the sync's last whole write of the points
    // holds, or nothing after an erase that no whole write followed.
    void afterSync() override
    {
        const std::vector<DizPacket> requests = m_session->rig->sim->requests();
        bool erased = false, written = false;
        for (std::size_t i = m_mark; i < requests.size(); ++i) {
            const DizPacket& p = requests[i];
            if (p.header.id != DIZ_MSG_ID_APP_CUSTOM)
                continue;
            if (p.header.subId == 4) {
                erased = true;
                written = false;
            } else if (p.header.subId == 37 && p.header.dataSize >= 6 && (p.data[4] | p.data[5]) != 0) {
                written = true;
            }
        }
        m_mark = requests.size();
        // The settings are what the device serves: the last whole write it
        // took, or what a reset or the user put there since.
        const boost::property_tree::ptree served = m_session->rig->mirel->markup().servedSettings();
        if (!served.empty())
            m_settings = served;
        const auto write = m_session->rig->mirel->markup().write(DIZ_MSG_ID_APP_CUSTOM, 37);
        const bool newPoints = write.sequence > m_poisSeen;
        m_poisSeen = std::max(m_poisSeen, write.sequence);
        if (written && write.complete && write.decoded && newPoints) {
            m_pois.clear();
            for (const auto& [key, point] : TestSupport::childrenOf(write.tree, "zml"))
                m_pois.push_back(point);
        } else if (erased) {
            m_pois.clear();
        }
    }

    bool hasSetting() const override { return true; }
    void changeSetting(int volume) override
    {
        m_settings.put("zml.DeviceSettings.Volume", volume);
        m_session->rig->mirel->setSettings(m_settings);
    }
    std::optional<int> setting() override
    {
        const auto volume = m_settings.get_optional<int>("zml.DeviceSettings.Volume");
        return volume ? std::optional<int>(*volume) : std::nullopt;
    }

    bool restart(const std::function<void()>& whileDown) override
    {
        return restartOn(*m_session->rig, true, whileDown);
    }

    static bool restartOn(SyncTest::DeviceSyncRig& rig, bool satellite, const std::function<void()>& whileDown)
    {
        const std::size_t connected = rig.client.log.count("deviceConnected");
        rig.stopEngine();
        if (whileDown)
            whileDown();
        rig.start();
        if (::testing::Test::HasFatalFailure() || !rig.connected(connected + 1))
            return false;
        return !satellite || rig.engine->downloadSgee() == 0;
    }

private:
    std::set<std::string> flagged(int flags)
    {
        std::set<std::string> out;
        for (const auto& poi : m_pois)
            if (poi.get<int>("Flags", 0) == flags)
                out.insert(poi.get<std::string>("Name", "?"));
        return out;
    }
    void publish()
    {
        m_session->rig->mirel->setPois(m_pois);
        m_mark = m_session->rig->sim->requests().size();
    }

    std::unique_ptr<MirelSession> m_session;
    std::vector<boost::property_tree::ptree> m_pois;
    std::size_t m_mark = 0;
    boost::property_tree::ptree m_settings;
    // The script's last whole points write already looked at.
    std::size_t m_poisSeen = 0;
    int m_made = 0;
    int m_twins = 0;
    WebCustom m_custom;
    // After the session: its watcher uses the rig.
    std::unique_ptr<HistoryFirmware> m_firmware;
};

// ------------------------------------------------------------ first generation

// A waypoint record the first generation marks new, at `latitude` N 24 E.
std::vector<uint8_t> corvanePoint(const std::string& name, double latitude)
{
    std::vector<uint8_t> r = CorvaneFullSyncTest::newDeviceWaypoint(name.substr(0, 15));
    const int32_t lat = int32_t(std::lround(latitude * 1e7));
    for (int i = 0; i < 4; ++i)
        r[std::size_t(39 + i)] = uint8_t(uint32_t(lat) >> (8 * i));
    return r;
}

// A device whose memory holds a log a day as PMEM exercises: what the first
// generation and the pod share. `setExercises` hands the list to the
// family's model; `header` is the layout of its firmware's logs.
template <typename SessionT>
class PmemHistory : public HistoryDevice {
public:
    PmemHistory(const PMemTest::HeaderLayout& header) : m_header(header) {}

    Session& session() override { return *m_session; }
    SyncTest::DeviceSyncRig& rig() override { return *m_session->rig; }
    TestSupport::MoveStore* moves() override { return &m_session->rig->moves; }

    std::string recordLog() override
    {
        ++m_day;
        m_exercises.push_back(SyncTest::pmemExercise(m_header, uint8_t(m_day), 8));
        m_session->rig->exerciseTimes.push_back(SyncTest::exerciseTime(uint8_t(m_day)));
        setExercises(*m_session);
        return m_session->rig->exerciseTimes.back();
    }
    std::vector<std::string> logs() override { return m_session->rig->exerciseTimes; }
    // The newest log's start again, with more samples than any log made
    // before it: a content of its own.
    std::string recordTwin() override
    {
        const std::vector<std::string>& times = m_session->rig->exerciseTimes;
        if (times.empty() || times.back() != SyncTest::exerciseTime(uint8_t(m_day)))
            return {};
        m_exercises.push_back(SyncTest::pmemExercise(m_header, uint8_t(m_day), uint32_t(8 + ++m_twins)));
        m_session->rig->exerciseTimes.push_back(times.back());
        setExercises(*m_session);
        return m_session->rig->exerciseTimes.back();
    }
    void dropOldest() override
    {
        m_exercises.erase(m_exercises.begin());
        m_session->rig->exerciseTimes.erase(m_session->rig->exerciseTimes.begin());
        setExercises(*m_session);
    }
    void clearLogs() override
    {
        m_exercises.clear();
        m_session->rig->exerciseTimes.clear();
        setExercises(*m_session);
    }
    bool restart(const std::function<void()>& whileDown) override
    {
        return MirelHistory::restartOn(*m_session->rig, true, whileDown);
    }

protected:
    virtual void setExercises(SessionT& session) = 0;

    // Two logs on the device before the first sync.
    void firstLogs(SessionT& s)
    {
        m_exercises = SyncTest::pmemExercises(m_header, 2, 8, s.rig->exerciseTimes);
        setExercises(s);
        m_day = 2;
    }

    std::unique_ptr<SessionT> m_session;
    std::vector<TestSupport::DravikFamilyScript::Exercise> m_exercises;

private:
    PMemTest::HeaderLayout m_header;
    int m_day = 0;
    int m_twins = 0;
};

class CorvaneHistory : public PmemHistory<CorvaneSession> {
public:
    // The "Wistel", or with `legacyMinor` a "Corvane" on firmware 1.minor.
    explicit CorvaneHistory(int legacyMinor = 0)
        : PmemHistory(PMemTest::kHeader20), m_legacyMinor(legacyMinor), m_minor(legacyMinor)
    {
    }

    bool open()
    {
        CorvaneFullSyncTest::CorvaneSetup setup;
        if (m_legacyMinor > 0) {
            setup.legacy = true;
            setup.minor = uint8_t(m_legacyMinor);
        }
        m_session = std::make_unique<CorvaneSession>(setup);
        return m_session->open([this](CorvaneSession& s) {
            firstLogs(s);
            m_custom = WebCustom::fromFixture(MirelHistory::mirelDeviceRules());
        });
    }

    WebCustom* webCustom() override { return &m_custom; }
    // The firmware 1.x of the older "Corvane" takes the custom modes as an
    // image of their own and no rules; later firmware keeps both in its
    // memory.
    std::string customStores() override
    {
        const View v = m_session->view();
        if (!takesRules())
            return "custom mode image " + v.device.at("custom mode image");
        // The older "Corvane" on 2.x keeps its rule store lower in its memory.
        const std::string rules =
            m_legacyMinor == 0 ? v.device.at("rules") : digest(m_session->rig->family->pmemRange(160000, 20000));
        return "custom modes " + v.device.at("custom modes") + ", rules " + rules;
    }
    bool takesRules() const override { return m_legacyMinor == 0 || m_major >= 2; }
    std::string firmwareName() const override
    {
        return m_legacyMinor == 0 ? std::string() : " on " + std::to_string(m_major) + "." + std::to_string(m_minor);
    }

    // The older firmware's "Corvane" goes from 1.8 to 2.0 and back, whose
    // log definitions read the same log headers otherwise; the update kept
    // the user's settings (moved to the new firmware's record) and
    // waypoints.
    bool canChangeFirmwareVersion() const override { return m_legacyMinor > 0; }
    bool changeFirmwareVersion(int major, int minor) override
    {
        CorvaneFullSyncTest::CorvaneSyncRig& r = *m_session->rig;
        const std::vector<uint8_t> before = r.model->settings();
        const std::vector<std::vector<uint8_t>> waypoints = r.model->waypoints();
        TestSupport::DizDeviceScript::Identity id = r.deviceIdentity("Corvane", uint8_t(major), uint8_t(minor), 3);
        id.hardware[0] = 'G';
        r.identity->setIdentity(id);
        if (m_firmware)
            m_firmware->setIdentity(id);
        r.model->setFirmwareVersion(uint8_t(major), uint8_t(minor));
        std::vector<uint8_t> after = r.model->settings();
        // Weight, birth year and heart rates.
        const std::size_t from = weightAt(before), to = weightAt(after);
        for (std::size_t i = 0; i < 6 && from + i < before.size() && to + i < after.size(); ++i)
            after[to + i] = before[from + i];
        r.model->setSettings(after);
        r.model->setWaypoints(waypoints);
        m_major = major;
        m_minor = minor;
        const std::size_t connected = r.client.log.count("deviceConnected");
        const std::size_t losses = r.client.log.count("deviceDisconnected");
        r.sim->disconnect();
        if (!r.replug(losses + 1) || !r.connected(connected + 1))
            return false;
        // The program reads the device as the new firmware.
        const auto device = r.engine->getCurrentDevice();
        int32_t found[3] = {0, 0, 0};
        return device && device->getSoftwareVersion(found[0], found[1], found[2]) && found[0] == major &&
               found[1] == minor;
    }

    bool canDeletePoints() const override { return false; }
    void makePoint(const std::string& name, double latitude) override
    {
        std::vector<std::vector<uint8_t>> records = m_session->rig->model->waypoints();
        records.push_back(corvanePoint(name, latitude));
        m_session->rig->model->setWaypoints(records);
    }
    void deletePoint(const std::string&) override {}
    std::map<std::string, double> points() override
    {
        std::map<std::string, double> out;
        for (const auto& record : m_session->rig->model->waypoints()) {
            if (record.size() < 47)
                continue;
            uint32_t lat = 0;
            for (int i = 0; i < 4; ++i)
                lat |= uint32_t(record[std::size_t(39 + i)]) << (8 * i);
            out[waypointName(record)] = double(int32_t(lat)) / 1e7;
        }
        return out;
    }
    std::set<std::string> pendingPoints() override
    {
        std::set<std::string> out;
        for (const auto& record : m_session->rig->model->waypoints())
            if (record.size() > 50 && record[50] == 1)
                out.insert(waypointName(record));
        return out;
    }
    std::set<std::string> deletingPoints() override { return {}; }

    // The user's weight, whole kilograms over 60: on the watch in its
    // settings record (hundredths of a kilogram), on the web in kilograms.
    bool hasSetting() const override { return true; }
    void changeSetting(int value) override
    {
        std::vector<uint8_t> record = m_session->rig->model->settings();
        const std::size_t at = weightAt(record);
        const unsigned hundredths = unsigned(60 + value) * 100;
        record[at] = uint8_t(hundredths);
        record[at + 1] = uint8_t(hundredths >> 8);
        m_session->rig->model->setSettings(record);
    }
    std::optional<int> setting() override
    {
        const std::vector<uint8_t> record = m_session->rig->model->settings();
        const std::size_t at = weightAt(record);
        if (record.size() < at + 2)
            return std::nullopt;
        return int(record[at] | (record[at + 1] << 8)) / 100 - 60;
    }
    HistoryFirmware* firmware(const HistoryFirmware::ArmWeb& armWeb) override
    {
        if (!m_firmware) {
            CorvaneFullSyncTest::CorvaneSyncRig& r = *m_session->rig;
            // The device's markup paths hold no timeline or history node:
            // its descriptor list names its settings only, whole in one
            // answer.
            const std::vector<uint8_t> paths =
                MarkupTest::message({MarkupTest::descriptorChunk(1, "<PTH>zml.DeviceSettings\n<QRY>\n")});
            std::vector<uint8_t> answer = {uint8_t(paths.size()), uint8_t(paths.size() >> 8), 0, 0, 1, 0};
            answer.insert(answer.end(), paths.begin(), paths.end());
            r.sim->setReply(18, 2, answer);
            FirmwareDevice device;
            device.identity = identityNow();
            device.settingsReadId = DIZ_MSG_ID_APP_CUSTOM;
            device.settingsReadSubId = 0;
            device.settingsWriteId = DIZ_MSG_ID_APP_CUSTOM;
            device.settingsWriteSubId = 1;
            // What the new firmware starts with: the factory's weight, no
            // waypoints.
            device.factory = [this] {
                changeSetting(0);
                m_session->rig->model->setWaypoints({});
            };
            m_firmware = std::make_unique<HistoryFirmware>(r, device, armWeb);
        }
        return m_firmware.get();
    }
    bool hasWebSetting() const override { return true; }
    void changeWebSetting(int value) override
    {
        m_session->rig->store.changeOnWeb(m_session->rig->account.serial, "Weight", 60 + value);
    }
    std::optional<int> webSetting() override
    {
        SyncTest::DeviceSyncRig& r = *m_session->rig;
        if (!r.store.isRegistered(r.account.serial))
            return std::nullopt;
        const json settings = r.store.document(r.account.serial).value("Settings", json::object());
        if (!settings.contains("Weight") || !settings["Weight"].is_number())
            return std::nullopt;
        return int(std::lround(settings["Weight"].get<double>())) - 60;
    }

protected:
    void setExercises(CorvaneSession& s) override
    {
        s.rig->family->setExercises(m_exercises);
        // The older firmware serves its log memory also as a file.
        if (m_legacyMinor > 0)
            s.rig->family->setExtFlash(TestSupport::DravikFamilyScript::fatImage(
                CorvaneFullSyncTest::kLegacyLogAreaSize, "CVPMEM.DAT",
                s.rig->family->pmemPrefix(TestSupport::DravikFamilyScript::kLogAreaStart + 0x10000)));
    }

private:
    // The identity the device answers with now, as the rig made it or the
    // firmware version step changed it.
    TestSupport::DizDeviceScript::Identity identityNow() const
    {
        TestSupport::DizDeviceScript::Identity id =
            m_legacyMinor == 0 ? m_session->rig->deviceIdentity("Wistel", 1, 6, 10)
                               : m_session->rig->deviceIdentity("Corvane", uint8_t(m_major), uint8_t(m_minor), 3);
        id.hardware[0] = 'G';
        return id;
    }

    int m_legacyMinor = 0;
    // The older "Corvane"'s firmware now.
    int m_major = 1;
    int m_minor = 0;
    WebCustom m_custom;
    // After the session: its watcher uses the rig.
    std::unique_ptr<HistoryFirmware> m_firmware;

    // Where the weight lies in the settings record of the firmware.
    static std::size_t weightAt(const std::vector<uint8_t>& record)
    {
        return record.size() == 69 ? 30 : record.size() == 70 ? 31 : 48;
    }
};

// A device of `Base` that keeps no points.
template <typename Base>
class WithoutPoints : public Base {
public:
    using Base::Base;

    bool canDeletePoints() const override { return false; }
    void makePoint(const std::string&, double) override {}
    void deletePoint(const std::string&) override {}
    std::map<std::string, double> points() override { return {}; }
    std::set<std::string> pendingPoints() override { return {}; }
    std::set<std::string> deletingPoints() override { return {}; }
};

// ------------------------------------------------------------ the pod

// The pod's logs in its memory's ring; it keeps no points.
class VekoHistory : public WithoutPoints<PmemHistory<VekoSession>> {
public:
    VekoHistory() : WithoutPoints(PMemTest::kHeader18) {}

    bool open()
    {
        m_session = std::make_unique<VekoSession>();
        return m_session->open([this](VekoSession& s) {
            s.rig->sim->setRecording(true);
            firstLogs(s);
        });
    }

    // The pod takes the custom modes, and names their rules by index only.
    WebCustom* webCustom() override { return &m_custom; }
    bool takesRules() const override { return false; }
    std::string customStores() override { return "custom mode image " + m_session->view().device.at("custom mode image"); }

protected:
    void setExercises(VekoSession& s) override { s.rig->pod->setExercises(m_exercises); }

private:
    WebCustom m_custom = WebCustom::fromFixture(json::array());
};

// ------------------------------------------------------------ the dive computer

// Dives in the device's "dives" directory, each file named by its number
// from 0001. A cleared memory numbers its dives from 0001 again: each new
// dive takes the place of the file of that name, which held a dive the
// library has. The volume keeps every other file: its memory does not go
// round.
class ZaltorHistory : public WithoutPoints<HistoryDevice> {
public:
    bool open()
    {
        m_session = std::make_unique<ZaltorSession>();
        return m_session->open();
    }

    Session& session() override { return *m_session; }
    SyncTest::DeviceSyncRig& rig() override { return *m_session->rig; }
    TestSupport::MoveStore* moves() override { return nullptr; }

    std::string recordLog() override
    {
        return writeDive(TestSupport::MirelLogBook::timeAfter("2016-05-01T09:00:00", 90 * ++m_made), 12);
    }
    // A dive file of a number of its own whose recorded start is the same
    // second as the newest dive's, with more samples than any dive made
    // before it.
    std::string recordTwin() override
    {
        const auto& held = m_session->rig->logs;
        const auto newest = std::find_if(held.rbegin(), held.rend(),
                                         [](const ZaltorSyncTest::ModelLog& log) { return log.directory == "dives"; });
        if (newest == held.rend())
            return {};
        // A copy: writing the dive moves the rig's list.
        const std::string start = newest->time;
        return writeDive(start, unsigned(40 + ++m_twins));
    }
    std::vector<std::string> logs() override
    {
        std::vector<std::string> out;
        for (const auto& log : m_session->rig->logs)
            out.push_back(log.time);
        return out;
    }
    void dropOldest() override {}
    bool memoryGoesRound() const override { return false; }
    void clearLogs() override { m_number = 0; }

    bool restart(const std::function<void()>& whileDown) override
    {
        return MirelHistory::restartOn(*m_session->rig, false, whileDown);
    }
    int cleanResult() const override { return 2; }

private:
    // The next number's file, in place of the dive it held.
    std::string writeDive(const std::string& time, unsigned samples)
    {
        auto& r = *m_session->rig;
        char name[16];
        std::snprintf(name, sizeof name, "%04d.LOG", ++m_number);
        r.logs.erase(std::remove_if(r.logs.begin(), r.logs.end(),
                                    [&](const ZaltorSyncTest::ModelLog& log) {
                                        return log.directory == "dives" && log.name == name;
                                    }),
                     r.logs.end());
        r.model->addLog("dives", name, ZaltorSyncTest::kSerial, time, samples);
        r.logs.push_back({"dives", name, time});
        return time;
    }

    std::unique_ptr<ZaltorSession> m_session;
    // The standard logs hold dives 0001 to 0003.
    int m_number = 3;
    int m_made = 0;
    int m_twins = 0;
};

// ------------------------------------------------------------ the runner

// Where the user changes the device's setting between syncs.
enum class Settings { None, Watch, BothSides };

struct HistoryFamily {
    std::string name;
    std::size_t rigFamily = 0; // in rigFamilies(): the references
    bool watchDeletes = false;
    std::function<std::unique_ptr<HistoryDevice>()> open;
    // The device keeps points.
    bool points = true;
    Settings settings = Settings::None;
    // Firmware updates between syncs.
    bool firmware = false;
    // The web's custom modes and rules changed between syncs.
    bool customModes = false;
    // The firmware's version changed between syncs (1.8 to 2.0 and back).
    bool firmwareVersions = false;
    // The seeds of a CI run.
    uint64_t ciSeeds = kCiSeeds;
    // Two logs of one start made between syncs.
    bool twins = false;
};

std::vector<HistoryFamily> historyFamilies()
{
    std::vector<HistoryFamily> families = {{"Mirel", 0, true,
             []() -> std::unique_ptr<HistoryDevice> {
                 auto device = std::make_unique<MirelHistory>();
                 return device->open() ? std::move(device) : nullptr;
             },
             true, Settings::Watch, true, true},
            {"Corvane", 1, false,
             []() -> std::unique_ptr<HistoryDevice> {
                 auto device = std::make_unique<CorvaneHistory>();
                 return device->open() ? std::move(device) : nullptr;
             },
             true, Settings::BothSides, true, true},
            {"Veko", 4, false,
             []() -> std::unique_ptr<HistoryDevice> {
                 auto device = std::make_unique<VekoHistory>();
                 return device->open() ? std::move(device) : nullptr;
             },
             false, Settings::None, false, true},
            {"Zaltor", 5, false,
             []() -> std::unique_ptr<HistoryDevice> {
                 auto device = std::make_unique<ZaltorHistory>();
                 return device->open() ? std::move(device) : nullptr;
             },
             false},
            // The older firmware's "Corvane", whose firmware goes from 1.8 to
            // 2.0 and back with the same log memory; fewer seeds in CI, the
            // rest of its history is the "Wistel"'s.
            {"Corvane18", 2, false,
             []() -> std::unique_ptr<HistoryDevice> {
                 auto device = std::make_unique<CorvaneHistory>(8);
                 return device->open() ? std::move(device) : nullptr;
             },
             true, Settings::BothSides, true, true, true, 2}};
    // Every family's log memory holds two logs of one start: the rings of
    // the first generation and the pod, the Mirel's log book (two entries
    // of one Time) and the Zaltor's dive folder (two files).
    for (HistoryFamily& family : families)
        family.twins = true;
    return families;
}

// The request classes and web request kinds a history's faults may strike,
// from a clean sync of the family.
struct FaultPlaces {
    std::vector<std::string> deviceClasses;
    std::vector<std::string> webRequests;
};

FaultPlaces faultPlaces(const HistoryFamily& h)
{
    FaultPlaces places;
    const RigFamily f = rigFamilies()[h.rigFamily];
    DeviceReference device;
    deviceReference(f, device);
    for (const RequestClass& rc : device.classes)
        places.deviceClasses.push_back(rc.what());
    Reference web;
    referenceRun(f.family, web);
    std::set<std::string> seen;
    for (const std::string& key : web.keys)
        if (seen.insert(key).second)
            places.webRequests.push_back(key);
    return places;
}

// A request's key without the firmware version it names: a history's
// firmware updates move the device to later builds, and a fault for a
// request stays the fault for it.
std::string withoutVersion(const std::string& key)
{
    static const std::regex version("eswversion=[^&]*");
    return std::regex_replace(key, version, "eswversion=");
}

// The web of a history: at most one fault armed for a sync (the first
// request of its kind meets it), and from "web 409" on a service that
// answers 409 to any move whose start it holds.
class HistoryWeb {
public:
    explicit HistoryWeb(HistoryDevice& device) : m_device(device)
    {
        auto state = m_state;
        TestSupport::MoveStore* moves = device.moves();
        device.session().server().setFault(
            [state, moves](const RecordedRequest& r, std::size_t, const WebStandIn::RoutedAnswer& routed) {
                std::optional<WebCase> strike;
                bool conflicts = false;
                {
                    std::lock_guard<std::mutex> lock(state->lock);
                    if (state->update && withoutVersion(requestKey(r)) == withoutVersion(state->update->key) &&
                        ++state->updateSeen == state->updateNth) {
                        strike = state->update;
                        state->update.reset();
                        state->updateStruck = true;
                    } else if (state->armed && withoutVersion(requestKey(r)) == withoutVersion(state->armed->key)) {
                        strike = state->armed;
                        state->armed.reset();
                        state->struck = true;
                    } else if (state->armedPath && r.path.rfind(state->armedPath->second, 0) == 0) {
                        strike = WebCase{state->armedPath->first, 0, requestKey(r), {}};
                        state->armedPath.reset();
                        state->struck = true;
                    }
                    conflicts = state->conflicts;
                }
                // A web that holds one move per start answers 409 to another,
                // also when a fault then meets that answer.
                const WebStandIn::RoutedAnswer answer = [&]() {
                    if (conflicts && moves != nullptr && r.method == "POST" && r.path == "/moves/") {
                        const json move = json::parse(r.body, nullptr, false);
                        if (move.is_object() && moves->heldStartTimes().count(move.value("LocalStartTime", "")))
                            return StandInReply::text(409, "{\"Error\":\"conflict\"}");
                    }
                    return routed();
                };
                if (strike)
                    return faultyAnswer(*strike, answer);
                return answer();
            });
    }
    ~HistoryWeb() { m_device.session().server().setFault(nullptr); }

    void arm(const WebCase& c)
    {
        std::lock_guard<std::mutex> lock(m_state->lock);
        m_state->armed = c;
    }
    // The first request whose path starts with `prefix` meets `kind`.
    void armPath(WebFault kind, const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(m_state->lock);
        m_state->armedPath = std::make_pair(kind, prefix);
    }
    void disarm()
    {
        std::lock_guard<std::mutex> lock(m_state->lock);
        m_state->armed.reset();
        m_state->armedPath.reset();
    }
    // The n-th request of the case's kind a firmware update sends meets it
    // (the update's own, apart from the faults of its stops).
    void armUpdate(const WebCase& c, std::size_t nth)
    {
        std::lock_guard<std::mutex> lock(m_state->lock);
        m_state->update = c;
        m_state->updateNth = nth;
        m_state->updateSeen = 0;
        m_state->updateStruck = false;
    }
    // Disarms it; whether it met its request.
    bool disarmUpdate()
    {
        std::lock_guard<std::mutex> lock(m_state->lock);
        m_state->update.reset();
        const bool struck = m_state->updateStruck;
        m_state->updateStruck = false;
        return struck;
    }
    // Whether an armed fault met its request since the last call.
    bool takeStruck()
    {
        std::lock_guard<std::mutex> lock(m_state->lock);
        const bool struck = m_state->struck;
        m_state->struck = false;
        return struck;
    }
    void conflictsFromNowOn()
    {
        std::lock_guard<std::mutex> lock(m_state->lock);
        m_state->conflicts = true;
    }

private:
    struct State {
        std::mutex lock;
        std::optional<WebCase> armed;
        std::optional<std::pair<WebFault, std::string>> armedPath;
        std::optional<WebCase> update;
        std::size_t updateNth = 1, updateSeen = 0;
        bool updateStruck = false;
        bool conflicts = false;
        bool struck = false;
    };
    HistoryDevice& m_device;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

std::optional<DeviceFault> deviceFaultNamed(const std::string& name)
{
    for (DeviceFault kind : kFaults)
        if (name == faultName(kind))
            return kind;
    return std::nullopt;
}

// A latitude of a point's own, from its name.
double latitudeOf(const std::string& name)
{
    unsigned sum = 0;
    for (char c : name)
        sum = sum * 31 + unsigned(uint8_t(c));
    return 60.0 + double(sum % 500) / 1000.0;
}

struct HistoryResult {
    std::vector<std::string> failures;
    int syncs = 0;
    bool started = true;
    // Events by kind (a step's words before its value): run, and skipped
    // with the reason said in `skips`.
    std::map<std::string, std::size_t> ran;
    std::map<std::string, std::size_t> skipped;
    std::vector<std::string> skips;
    // Firmware update runs by where they were to stop, and what they
    // ended with ("restore refused: 0").
    std::map<std::string, std::size_t> updates;
    // Faulted syncs whose faults met no request they could change: judged
    // as syncs without a fault, each named in `unstruckSyncs`.
    std::size_t unstruck = 0;
    std::vector<std::string> unstruckSyncs;
};

// The kind of a step: its words before its value ("web point", "device
// fault refused", "firmware forced", "sync").
std::string stepKind(const std::string& step)
{
    static const char* kinds[] = {"watch setting", "web setting", "watch point", "watch delete", "web point",
                                  "web delete",    "web move",    "web modes",   "web rules",    "firmware version",
                                  "device fault",  "web fault",   "firmware",    "update web fault"};
    for (const char* kind : kinds)
        if (step.rfind(kind, 0) == 0)
            return kind;
    return step;
}

// One history: its steps in order, the model judging every sync.
HistoryResult runHistory(const HistoryFamily& h, const HistorySteps& steps)
{
    HistoryResult result;
    std::unique_ptr<HistoryDevice> device = h.open();
    if (!device) {
        result.started = false;
        result.failures.push_back("the rig did not start");
        return result;
    }
    HistoryWeb web(*device);
    HistoryModel model;
    SyncTest::DeviceSyncRig& rig = device->rig();
    // What each side holds at the start is what the model starts from.
    model.points = webPointsOf(rig);
    for (const auto& [name, latitude] : device->points())
        model.points[name] = latitude;
    for (const std::string& name : device->deletingPoints()) {
        model.points.erase(name);
        model.deleted[name] = "watch";
    }
    if (!h.points)
        model.points.clear();
    // Points the other side has not taken yet (not to be deleted or moved
    // until a sync without a fault carried them).
    std::set<std::string> unsettled;
    for (const auto& [name, latitude] : model.points)
        unsettled.insert(name);
    const auto settled = [&]() {
        std::vector<std::string> out;
        for (const auto& [name, latitude] : model.points)
            if (!unsettled.count(name))
                out.push_back(name);
        return out;
    };
    const auto pick = [&](const std::string& step, std::size_t prefix) -> std::string {
        const std::vector<std::string> names = settled();
        if (names.empty())
            return {};
        if (step.size() > prefix && step[prefix] == '?')
            return names[std::strtoul(step.c_str() + prefix + 1, nullptr, 10) % names.size()];
        return step.substr(prefix);
    };
    std::unique_ptr<LastingDeviceFault> deviceFault;
    bool webFaulted = false;
    // The web fault for the next firmware update's own requests, and its
    // step.
    std::optional<std::pair<WebCase, std::size_t>> updateFault;
    std::string updateFaultStep;
    std::string faultsArmed;
    const auto note = [&](const std::string& text) {
        result.failures.push_back("sync " + std::to_string(result.syncs + 1) + ": " + text);
    };
    const bool verbose = std::getenv("TARVO_HISTORY_VERBOSE") != nullptr;
    // The step in hand did not run: said, and counted by its kind.
    bool stepSkipped = false;
    std::string current;
    const auto skip = [&](const std::string& why) {
        stepSkipped = true;
        result.skips.push_back("before sync " + std::to_string(result.syncs + 1) + ": \"" + current +
                               "\" skipped: " + why);
        if (verbose)
            std::printf("  %s\n", result.skips.back().c_str());
    };
    const auto count = [&](std::size_t i) {
        if (i > 0)
            ++(stepSkipped ? result.skipped : result.ran)[stepKind(steps[i - 1])];
        stepSkipped = false;
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string& step = steps[i];
        count(i);
        current = step;
        if (step == "log") {
            device->recordLog();
        } else if (step == "log twin") {
            const std::string start = device->recordTwin();
            if (start.empty())
                skip("the device holds no log, or cannot hold two of one start");
            else
                ++model.twins[start];
        } else if (step == "log dst") {
            // At the newest stored log's local time.
            const std::vector<std::string> held = device->logs();
            const auto stored = std::find_if(held.rbegin(), held.rend(),
                                             [&](const std::string& log) { return model.library.count(log) > 0; });
            if (stored == held.rend() || device->recordLogAt(*stored).empty())
                skip("no stored log on the device, or the device records none at a time it held");
        } else if (step == "wrap" || step == "clear") {
            // Only logs the library holds go (as many of a start as the
            // device holds).
            const std::vector<std::string> held = device->logs();
            const std::multiset<std::string> heldSet(held.begin(), held.end());
            const auto stored = [&](const std::string& log) {
                return model.library.count(log) >= heldSet.count(log);
            };
            const bool all = std::all_of(held.begin(), held.end(), stored);
            if (step == "wrap" && !device->memoryGoesRound())
                skip("the device's memory does not go round");
            else if (step == "clear" && all)
                device->clearLogs();
            else if (step == "wrap" && !held.empty() && stored(held.front()))
                device->dropOldest();
            else if (!device->logs().empty() || step == "clear")
                skip("the device holds a log no sync has stored yet");
            else
                skip("the device holds no log");
        } else if (step == "restart") {
            if (!device->restart()) {
                note("the program did not find the device after it started again");
                return result;
            }
        } else if (step.rfind("watch setting ", 0) == 0 || step.rfind("web setting ", 0) == 0) {
            const bool onWeb = step.rfind("web setting ", 0) == 0;
            const std::string side = onWeb ? "web" : "watch";
            // A change on one side while the other side's is still to be
            // carried over has no one right outcome: the user would not
            // know which stays.
            const bool contested = model.setting && !model.settingCarried && model.settingSide != side;
            if (!(onWeb ? device->hasWebSetting() : device->hasSetting()))
                skip("the " + side + " keeps no such setting of this device");
            else if (contested)
                skip("the " + model.settingSide + "'s change is not carried yet: which one stays is no one's to say");
            else {
                const int value = std::stoi(step.substr(onWeb ? 12 : 14));
                if (onWeb) {
                    device->changeWebSetting(value);
                    model.setting = device->webSetting();
                } else {
                    device->changeSetting(value);
                    model.setting = device->setting();
                }
                model.settingSide = side;
                model.settingCarried = false;
                // The user's own value now, whatever a pending restore
                // held: it must not turn it back.
                model.settingRestorePending = false;
            }
        } else if (step.rfind("firmware ", 0) == 0 && step.rfind("firmware version ", 0) != 0) {
            // "firmware <forced|offered> <stop>", or one of the earlier three.
            bool forced = false;
            std::optional<UpdateStop> stop;
            if (step == "firmware done" || step == "firmware 7" || step == "firmware 9") {
                stop = step == "firmware done" ? UpdateStop::None
                     : step == "firmware 7"    ? UpdateStop::Upload
                                               : UpdateStop::RestoreRefused;
            } else {
                const std::string rest = step.substr(9);
                const std::size_t space = rest.find(' ');
                const std::string how = rest.substr(0, space);
                forced = how == "forced";
                if (space != std::string::npos && (forced || how == "offered"))
                    stop = updateStopNamed(rest.substr(space + 1));
            }
            if (!stop) {
                note("a step the runner does not know: " + step);
                return result;
            }
            HistoryFirmware* firmware =
                device->firmware([&web](WebFault kind, const std::string& prefix) { web.armPath(kind, prefix); });
            // A web fault waiting for the update waits no longer than this
            // step.
            const auto dropUpdateFault = [&] {
                if (updateFault)
                    ++result.updates["update web fault not met"];
                updateFault.reset();
            };
            if (!firmware) {
                skip("the device takes no firmware update here");
                dropUpdateFault();
                continue;
            }
            if (result.syncs == 0) {
                skip("no sync before it: the program has not met the device yet");
                dropUpdateFault();
                continue;
            }
            const std::optional<int> before = device->setting();
            const std::map<std::string, double> pointsBefore = device->points();
            const std::size_t requestsBefore = device->session().server().requests().size();
            if (updateFault)
                web.armUpdate(updateFault->first, updateFault->second);
            HistoryFirmware::Run run = firmware->run(forced, *stop);
            const bool updateStruck = web.disarmUpdate();
            if (updateFault) {
                ++result.updates[std::string("update web fault ") + (updateStruck ? "struck" : "not met")];
                if (verbose)
                    std::printf("  %s %s\n", updateFaultStep.c_str(), updateStruck ? "struck" : "never struck");
                updateFault.reset();
            }
            if (verbose) {
                const std::vector<RecordedRequest> sent = device->session().server().requests();
                for (std::size_t n = requestsBefore; n < sent.size(); ++n)
                    std::printf("  update request %s\n", requestKey(sent[n]).c_str());
            }
            web.disarm();
            // The stops on the web strike there.
            run.struck = web.takeStruck() || run.struck;
            // What the run wrote is what the device holds.
            device->afterSync();
            ++result.updates[nameOf(*stop) + (run.struck || *stop == UpdateStop::None ? "" : " (not met)") + ": " +
                             run.text()];
            if (verbose) {
                std::string held;
                for (const auto& [name, latitude] : device->points())
                    held += " " + name;
                std::printf("%s: ended %s%s, setting %d\n  device points%s new %s\n  web points %zu\n", step.c_str(),
                            run.text().c_str(), run.struck ? "" : " (its stop not met)",
                            device->setting().value_or(-1), held.c_str(), listText(device->pendingPoints()).c_str(),
                            webPointsOf(rig).size());
                // What the engine said of the run.
                std::istringstream log(device->session().logText());
                for (std::string line; std::getline(log, line);)
                    if (line.find("ERROR") != std::string::npos)
                        std::printf("  %s\n", line.c_str());
            }
            if (!run.back) {
                note("the device was not found again after the firmware update (" + step + ", ended " + run.text() +
                     ")");
                return result;
            }
            // The model judges by what the device holds now: the user's
            // setting (as the watch held it before, where the user never
            // changed it) and the points the watch held must be back on
            // the watch by the next sync without a fault, from the restore
            // or a sync.
            if (!model.setting && before) {
                model.setting = before;
                model.settingSide = "watch";
                model.settingCarried = false;
            }
            if (model.setting && device->setting() != model.setting)
                model.settingRestorePending = true;
            const std::map<std::string, double> held = device->points();
            for (const auto& [name, latitude] : pointsBefore)
                if (!held.count(name) && model.points.count(name))
                    model.inBackup.insert(name);
        } else if (step == "old library") {
            // The index as the previous release wrote it: without the keys
            // this release keeps with each log.
            const std::filesystem::path index = rig.data / Tarvo::LogLibrary::kIndexFileName;
            // Each log of the index written here carries a mark of this
            // restart: the program read the index again when its logs hold
            // the mark. (The keys cannot tell: the program may learn some
            // of them again as soon as the device is connected.)
            const std::string mark = "step " + std::to_string(i);
            std::size_t marked = 0;
            const bool restarted = device->restart([&] {
                // No sync has written one yet.
                if (!std::filesystem::exists(index))
                    return;
                boost::property_tree::ptree tree;
                boost::property_tree::read_xml(index.string(), tree, boost::property_tree::xml_parser::trim_whitespace);
                const std::size_t taken = asPreviousRelease(tree);
                marked = markLogs(tree, mark);
                if (std::getenv("TARVO_HISTORY_VERBOSE") != nullptr)
                    std::printf("old library: %zu keys taken out\n", taken);
                boost::property_tree::write_xml(index.string(), tree, std::locale(),
                                                boost::property_tree::xml_writer_make_settings<std::string>('\t', 1));
            });
            if (!restarted) {
                note("the program did not find the device after it started again");
                return result;
            }
            std::size_t read = 0;
            for (const auto& [key, log] : rig.libraryLogs())
                read += key == "Log" && log.get<std::string>(kRestartMarkKey, "") == mark;
            if (read != marked) {
                note("the program did not read its library again at its start");
                return result;
            }
        } else if (step.rfind("web modes ", 0) == 0 || step.rfind("web rules ", 0) == 0) {
            if (WebCustom* custom = device->webCustom()) {
                const int n = std::stoi(step.substr(10));
                if (step.rfind("web modes ", 0) == 0)
                    custom->changeModes(n);
                else
                    custom->changeRules(n);
                custom->apply(rig);
            } else {
                skip("the web keeps no custom modes or rules for this device");
            }
        } else if (step.rfind("firmware version ", 0) == 0) {
            const std::string version = step.substr(17);
            const std::size_t dot = version.find('.');
            if (dot == std::string::npos) {
                note("a step the runner does not know: " + step);
                return result;
            }
            if (!device->canChangeFirmwareVersion())
                skip("the device runs one firmware here");
            else if (!device->changeFirmwareVersion(std::stoi(version.substr(0, dot)), std::stoi(version.substr(dot + 1)))) {
                note("the device was not found again on firmware " + version);
                return result;
            }
        } else if (step == "web 409") {
            if (!device->moves())
                skip("the device's logs do not go to the web");
            else
                model.webOneMovePerStart = true;
            web.conflictsFromNowOn();
        } else if (step.rfind("watch point ", 0) == 0) {
            const std::string name = step.substr(12);
            device->makePoint(name, latitudeOf(name));
            model.points[name] = latitudeOf(name);
            unsettled.insert(name);
        } else if (step.rfind("watch delete ", 0) == 0) {
            const std::string name = device->canDeletePoints() ? pick(step, 13) : std::string();
            if (!device->canDeletePoints()) {
                skip("the watch deletes no points");
            } else if (name.empty()) {
                skip("no point both sides hold yet");
            } else if (!device->points().count(name)) {
                skip("the watch does not hold \"" + name + "\"");
            } else {
                device->deletePoint(name);
                model.points.erase(name);
                model.deleted[name] = "watch";
            }
        } else if (step.rfind("web point ", 0) == 0) {
            const std::string name = step.substr(10);
            editWebPoints(
                rig, [&](json& points) { points.push_back(webPoint(name, latitudeOf(name), "2016-05-02T10:00:00")); },
                device->webCustom());
            model.points[name] = latitudeOf(name);
            unsettled.insert(name);
        } else if (step.rfind("web delete ", 0) == 0 || step.rfind("web move ", 0) == 0) {
            const bool remove = step.rfind("web delete ", 0) == 0;
            const std::string name = pick(step, remove ? 11 : 9);
            if (name.empty()) {
                skip("no point both sides hold yet");
                continue;
            }
            editWebPoints(rig, [&](json& points) {
                json kept = json::array();
                for (json& point : points) {
                    if (point.value("Name", "") == name) {
                        if (remove)
                            continue;
                        point["Latitude"] = point.value("Latitude", 0.0) + 0.25;
                        model.points[name] = point["Latitude"].get<double>();
                    }
                    kept.push_back(point);
                }
                points = kept;
            }, device->webCustom());
            if (remove) {
                model.points.erase(name);
                model.deleted[name] = "web";
            } else {
                unsettled.insert(name);
            }
        } else if (step.rfind("device fault ", 0) == 0) {
            std::istringstream in(step.substr(13));
            std::string kind, place;
            in >> kind >> place;
            const auto fault = deviceFaultNamed(kind);
            const std::size_t slash = place.find('/');
            if (!fault || slash == std::string::npos) {
                note("a step the runner does not know: " + step);
                return result;
            }
            deviceFault = std::make_unique<LastingDeviceFault>(rig, *fault, uint8_t(std::stoi(place.substr(0, slash))),
                                                               uint8_t(std::stoi(place.substr(slash + 1))));
            faultsArmed += (faultsArmed.empty() ? "" : " and ") + step;
        } else if (step.rfind("update web fault ", 0) == 0) {
            // "update web fault <kind> <request>[ #n]"
            std::string rest = step.substr(17);
            std::size_t nth = 1;
            const std::size_t hash = rest.rfind(" #");
            if (hash != std::string::npos) {
                nth = std::strtoul(rest.c_str() + hash + 2, nullptr, 10);
                rest.erase(hash);
            }
            std::optional<WebFault> kind;
            for (WebFault k : everyWebFault())
                if (rest.rfind(std::string(nameOf(k)) + " ", 0) == 0)
                    kind = k;
            if (!kind || nth == 0) {
                note("a step the runner does not know: " + step);
                return result;
            }
            if (updateFault)
                skip("a web fault waits for the next update already");
            else {
                updateFault = std::make_pair(WebCase{*kind, 0, rest.substr(std::strlen(nameOf(*kind)) + 1), {}}, nth);
                updateFaultStep = step;
            }
        } else if (step.rfind("web fault ", 0) == 0) {
            const std::string rest = step.substr(10);
            bool known = false;
            for (WebFault kind : everyWebFault()) {
                const std::string name = std::string(nameOf(kind)) + " ";
                if (rest.rfind(name, 0) == 0) {
                    web.arm({kind, 0, rest.substr(name.size()), {}});
                    webFaulted = known = true;
                    faultsArmed += (faultsArmed.empty() ? "" : " and ") + step;
                }
            }
            if (!known) {
                note("a step the runner does not know: " + step);
                return result;
            }
        } else if (step == "sync") {
            const bool armed = deviceFault || webFaulted;
            model.sawDevice(device->logs());
            // A refused or silent fault counts as struck once armed: the
            // simulator's count tells whether a request met it.
            const std::size_t faultedBefore = rig.sim->faultedRequests();
            if (deviceFault)
                deviceFault->arm();
            const int returned = device->session().sync();
            const bool lost = deviceFault && deviceFault->tookDevice();
            if (deviceFault)
                deviceFault->disarm();
            web.disarm();
            const auto counted = [&] { ++result.syncs; };
            if (returned == -1) {
                stopStuckSync(rig);
                note("the sync never ended");
                counted();
                return result;
            }
            device->afterSync();
            if (!findAgain(rig, lost)) {
                note("the device was not found again");
                counted();
                return result;
            }
            // A sync whose faults met no request they could change is a
            // sync without a fault, and judged as one.
            const bool deviceStruck =
                deviceFault && deviceFault->struck() && rig.sim->faultedRequests() > faultedBefore;
            const bool webStruck = web.takeStruck();
            const bool healthy = !deviceStruck && !webStruck;
            if (armed && healthy) {
                ++result.unstruck;
                result.unstruckSyncs.push_back("sync " + std::to_string(result.syncs + 1) + ": " + faultsArmed +
                                               " never struck; judged as a sync without a fault");
                if (verbose)
                    std::printf("  %s\n", result.unstruckSyncs.back().c_str());
            }
            const View view = device->session().view();
            const HistoryModel::Points points = HistoryModel::pointsOf(*device);
            if (std::getenv("TARVO_HISTORY_VERBOSE") != nullptr) {
                std::string web, held;
                for (const auto& [name, latitude] : points.web)
                    web += " " + name + "@" + std::to_string(latitude);
                for (const auto& [name, latitude] : points.held)
                    held += " " + name + "@" + std::to_string(latitude);
                std::printf("sync %d%s%s -> %d %s\n  library %s\n  web moves %s\n  web points%s\n  device points%s "
                            "new %s deleting %s\n  setting %d\n",
                            result.syncs + 1, deviceStruck ? " (device fault struck)" : "",
                            webStruck ? " (web fault struck)" : "", view.result, listText(view.steps).c_str(),
                            listText(view.library).c_str(), listText(view.webMoves).c_str(), web.c_str(),
                            held.c_str(), listText(points.pending).c_str(), listText(points.deleting).c_str(),
                            points.setting.value_or(-1));
                if (rig.store.isRegistered(rig.account.serial))
                    std::printf("  web settings %s\n",
                                rig.store.document(rig.account.serial).value("Settings", json::object()).dump().c_str());
            }
            for (const HistoryFailure& f : model.judge(view, points, healthy, device->cleanResult()))
                note("rule " + std::to_string(f.rule) + ": " + f.text);
            counted();
            if (healthy)
                unsettled.clear();
            deviceFault.reset();
            webFaulted = false;
            faultsArmed.clear();
        } else {
            note("a step the runner does not know: " + step);
            return result;
        }
    }
    count(steps.size());
    return result;
}

std::vector<uint64_t> seeds(uint64_t ciSeeds) { return historySeeds(ciSeeds, kFullSeeds); }

void runHistories(const HistoryFamily& h)
{
    const FaultPlaces places = faultPlaces(h);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::size_t failing = 0, open = 0, syncs = 0, run = 0, unstruck = 0;
    std::map<int, std::size_t> byRule;
    std::map<std::string, std::size_t> ran, skipped, updates;
    // TARVO_HISTORY_STEPS="step|step|..." replays one history as printed.
    if (const std::optional<HistorySteps> given = givenHistorySteps()) {
        const HistorySteps& steps = *given;
        const HistoryResult result = runHistory(h, steps);
        for (const std::string& text : result.skips)
            std::printf("    %s\n", text.c_str());
        for (const std::string& text : result.unstruckSyncs)
            std::printf("    %s\n", text.c_str());
        for (const std::string& f : result.failures)
            std::printf("    %s\n", f.c_str());
        EXPECT_TRUE(result.failures.empty()) << stepsText(steps);
        return;
    }
    // What a firmware update sends to merge its backup with the web: the
    // device's settings and points (its closing sync sends them again).
    std::vector<std::string> updateRequests;
    for (const std::string& key : places.webRequests)
        if (key.rfind("GET /userdevices/", 0) == 0 || key.rfind("PUT /userdevices/", 0) == 0 ||
            key.rfind("GET /routes/", 0) == 0)
            updateRequests.push_back(key);
    for (uint64_t seed : seeds(h.ciSeeds)) {
        const HistorySteps steps = makeHistory(seed, h.watchDeletes, h.points, h.settings != Settings::None,
                                               h.settings == Settings::BothSides, h.firmware, places.deviceClasses,
                                               places.webRequests, h.customModes, h.firmwareVersions, h.twins,
                                               updateRequests);
        if (std::getenv("TARVO_HISTORY_VERBOSE") != nullptr)
            std::printf("%s seed %llu: %s\n", h.name.c_str(), (unsigned long long)seed, stepsText(steps).c_str());
        const HistoryResult result = runHistory(h, steps);
        ++run;
        syncs += std::size_t(result.syncs);
        unstruck += result.unstruck;
        for (const auto& [kind, n] : result.ran)
            ran[kind] += n;
        for (const auto& [kind, n] : result.skipped)
            skipped[kind] += n;
        for (const auto& [phase, n] : result.updates)
            updates[phase] += n;
        for (const std::string& text : result.skips)
            std::printf("%s seed %llu %s\n", h.name.c_str(), (unsigned long long)seed, text.c_str());
        for (const std::string& text : result.unstruckSyncs)
            std::printf("%s seed %llu %s\n", h.name.c_str(), (unsigned long long)seed, text.c_str());
        if (result.failures.empty()) {
            if (isOpenHistory(h.name + " seed " + std::to_string(seed)))
                std::printf("MENDED %s seed %llu (take it off the open list)\n", h.name.c_str(),
                            (unsigned long long)seed);
            continue;
        }
        const bool known = isOpenHistory(h.name + " seed " + std::to_string(seed));
        open += known;
        failing += !known || strictMatrix();
        std::set<int> rules;
        for (const std::string& f : result.failures) {
            const std::size_t at = f.find("rule ");
            if (at != std::string::npos)
                rules.insert(f[at + 5] - '0');
        }
        for (int rule : rules)
            ++byRule[rule];
        std::printf("%s %s seed %llu, steps to replay:\n  %s\n", known ? "OPEN" : "FAILED", h.name.c_str(),
                    (unsigned long long)seed, stepsText(steps).c_str());
        for (const std::string& f : result.failures)
            std::printf("    %s\n", f.c_str());
    }
    const auto counts = [](const std::map<std::string, std::size_t>& by) {
        std::string out;
        for (const auto& [what, n] : by)
            out += (out.empty() ? "" : ", ") + what + " " + std::to_string(n);
        return out.empty() ? std::string("none") : out;
    };
    std::printf("\nhistories: %-10s seeds %zu, syncs %zu, unstruck %zu, failing %zu, open %zu, rule1 %zu, rule2 %zu, "
                "rule4 %zu\n  events run: %s\n  events skipped: %s\n  updates by stop: %s\n",
                h.name.c_str(), run, syncs, unstruck, failing + open, open, byRule[1], byRule[2], byRule[4],
                counts(ran).c_str(), counts(skipped).c_str(), counts(updates).c_str());
    // The same for scripts/histories, which adds up the shards of a run.
    const auto tally = [](const std::map<std::string, std::size_t>& by) {
        std::string out;
        for (const auto& [what, n] : by)
            out += (out.empty() ? "" : ";") + what + "=" + std::to_string(n);
        return out;
    };
    std::printf("histories-tally\t%s\tseeds=%zu\tsyncs=%zu\tunstruck=%zu\tfailing=%zu\topen=%zu\tran=%s\tskipped=%s\t"
                "updates=%s\n",
                h.name.c_str(), run, syncs, unstruck, failing, open, tally(ran).c_str(), tally(skipped).c_str(),
                tally(updates).c_str());
    EXPECT_EQ(failing, 0u) << "see the histories above";
}

// The model fails a sync exactly where something went wrong: each row one
// thing, and the rules it must break.
TEST(FaultMatrixRules, AHistoryModelBreaksTheRuleOfEachFault)
{
    const struct {
        const char* what;
        std::function<void(HistoryModel&, View&, HistoryModel::Points&)> change;
        bool healthy;
        std::set<int> rules;
    } rows[] = {
        {"all as it should be", [](HistoryModel&, View&, HistoryModel::Points&) {}, true, {}},
        {"a log left the library (and a load that said OK lacks it)",
         [](HistoryModel&, View& v, HistoryModel::Points&) { v.library.clear(); }, false, {1, 2}},
        {"a log twice in the library", [](HistoryModel&, View& v, HistoryModel::Points&) { v.library.insert("L1"); },
         true, {4}},
        {"a log never uploaded",
         [](HistoryModel& m, View& v, HistoryModel::Points&) { m.webMoves.clear(), v.webMoves.clear(), v.uploaded.clear(); }, true, {4}},
        {"a log not uploaded while a fault lasts",
         [](HistoryModel& m, View& v, HistoryModel::Points&) { m.webMoves.clear(), v.webMoves.clear(), v.uploaded.clear(); }, false, {}},
        {"a point deleted on the web back there",
         [](HistoryModel&, View&, HistoryModel::Points& p) { p.web["B"] = 60.2; }, false, {1}},
        {"a point moved on the web, not on the device",
         [](HistoryModel&, View&, HistoryModel::Points& p) { p.held["A"] = 60.35; }, true, {4}},
        {"a point made on the watch neither on the web nor marked new",
         [](HistoryModel&, View&, HistoryModel::Points& p) { p.web.erase("A"); }, false, {1}},
        {"the device told synced for a log the library lacks",
         [](HistoryModel&, View& v, HistoryModel::Points&) { v.marked.insert("L2"); }, false, {2}},
        {"a setting changed on the watch turned back",
         [](HistoryModel& m, View&, HistoryModel::Points& p) { m.setting = 4, p.setting = 2; }, false, {1}},
        {"a setting changed on the web turned back there",
         [](HistoryModel& m, View&, HistoryModel::Points& p) { m.setting = 4, m.settingSide = "web", p.webSetting = 2; },
         false, {1}},
        {"a setting changed on the web not on the watch after a sync without a fault",
         [](HistoryModel& m, View&, HistoryModel::Points& p) {
             m.setting = 4, m.settingSide = "web", p.webSetting = 4, p.setting = 2;
         },
         true, {4}},
        {"a setting changed on the web not yet on the watch while a fault lasts",
         [](HistoryModel& m, View&, HistoryModel::Points& p) {
             m.setting = 4, m.settingSide = "web", p.webSetting = 4, p.setting = 2;
         },
         false, {}},
        {"a sync without a fault that says it failed",
         [](HistoryModel&, View& v, HistoryModel::Points&) { v.result = 2; }, true, {4}},
        {"custom modes changed on the web, the device's stores as before",
         [](HistoryModel& m, View&, HistoryModel::Points& p) {
             m.customByWeb = {{"modes 1", "image 1"}}, p.webCustom = "modes 2", p.deviceCustom = "image 1";
         },
         true, {4}},
        {"custom modes changed on the web, the device's stores as before while a fault lasts",
         [](HistoryModel& m, View&, HistoryModel::Points& p) {
             m.customByWeb = {{"modes 1", "image 1"}}, p.webCustom = "modes 2", p.deviceCustom = "image 1";
         },
         false, {}},
        {"custom modes changed back on the web, the device's stores not as they were for them",
         [](HistoryModel& m, View&, HistoryModel::Points& p) {
             m.customByWeb = {{"modes 1", "image 1"}, {"modes 2", "image 2"}}, p.webCustom = "modes 1",
             p.deviceCustom = "image 2";
         },
         true, {4}},
        {"a firmware update's restore still to bring the setting back while a fault lasts",
         [](HistoryModel& m, View&, HistoryModel::Points& p) {
             m.setting = 4, m.settingCarried = true, m.settingRestorePending = true, p.setting = 0, p.webSetting = 4;
         },
         false, {}},
        {"a firmware update's restore that a sync without a fault did not bring back",
         [](HistoryModel& m, View&, HistoryModel::Points& p) {
             m.setting = 4, m.settingCarried = true, m.settingRestorePending = true, p.setting = 0, p.webSetting = 4;
         },
         true, {1}},
        {"the web given the new firmware's setting while its restore is pending",
         [](HistoryModel& m, View&, HistoryModel::Points& p) {
             m.setting = 4, m.settingCarried = true, m.settingRestorePending = true, p.setting = 0, p.webSetting = 0;
         },
         false, {1}},
        {"a point in a pending restore's backup only, while a fault lasts",
         [](HistoryModel& m, View&, HistoryModel::Points& p) { m.inBackup = {"A"}, p.web.clear(), p.held.clear(); },
         false, {}},
        {"a point in a pending restore's backup only after a sync without a fault",
         [](HistoryModel& m, View&, HistoryModel::Points& p) { m.inBackup = {"A"}, p.web.clear(), p.held.clear(); },
         true, {1, 4}},
        {"two logs of one start, both in the library and on the web",
         [](HistoryModel& m, View& v, HistoryModel::Points&) {
             m.twins = {{"L1", 1}}, v.library = v.webMoves = v.uploaded = {"L1", "L1"};
         },
         true, {}},
        {"two logs of one start, one of them in the library",
         [](HistoryModel& m, View&, HistoryModel::Points&) { m.twins = {{"L1", 1}}; }, true, {4}},
        {"two logs of one start on a web that holds one move per start",
         [](HistoryModel& m, View& v, HistoryModel::Points&) {
             m.twins = {{"L1", 1}}, m.webOneMovePerStart = true, v.library = {"L1", "L1"}, v.result = 2;
         },
         true, {}},
        {"two logs of one start, both recorded uploaded on a web that holds one",
         [](HistoryModel& m, View& v, HistoryModel::Points&) {
             m.twins = {{"L1", 1}}, m.webOneMovePerStart = true, v.library = v.uploaded = {"L1", "L1"}, v.result = 2;
         },
         true, {2}},
        {"custom modes changed on the web and on the device",
         [](HistoryModel& m, View&, HistoryModel::Points& p) {
             m.customByWeb = {{"modes 1", "image 1"}}, p.webCustom = "modes 2", p.deviceCustom = "image 2";
         },
         true, {}},
    };
    for (const auto& row : rows) {
        HistoryModel model;
        model.logs = {"L1"};
        model.points = {{"A", 60.1}};
        model.deleted = {{"B", "web"}};
        model.library = {"L1"};
        model.webMoves = {"L1"};
        View v;
        v.result = 0;
        v.steps = {"0|0", "1|0", "2|0", "3|0"};
        v.library = v.webMoves = v.deviceLogs = v.marked = v.uploaded = {"L1"};
        HistoryModel::Points points{{{"A", 60.1}}, {{"A", 60.1}}, {}, {}, {}, {}, {}, {}};
        row.change(model, v, points);
        std::set<int> broken;
        for (const HistoryFailure& f : model.judge(v, points, row.healthy, 0))
            broken.insert(f.rule);
        EXPECT_EQ(broken, row.rules) << row.what;
    }
}

// The device's time once a jumping clock has ended: never back from where
// the jumps left it, and running on from there, so that a later wait for an
// answer that does not come still ends (a device left on a clock that
// stands still waits for ever).
TEST(FaultMatrixRules, ADeviceTimeRunsOnAfterItsJumpingClockEnds)
{
    class Bare : public ::EndDevice {
    public:
        bool queryDevice() override { return false; }
        std::string getName() override { return ""; }
        std::string getSerialNumber() override { return ""; }
        std::string getClassName() override { return "Bare"; }
        std::string getDeviceFamily() override { return ""; }
    } device;
    std::atomic<std::size_t> faulted{0};
    uint64_t jumped = 0;
    {
        JumpingClock clock(device, [&] { return faulted.load(); });
        const uint64_t start = device.nowMilliseconds();
        faulted = 1;
        // The clock jumps once the device has read it twice; a bound only.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (device.nowMilliseconds() < start + 600000 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        jumped = device.nowMilliseconds();
        ASSERT_GE(jumped, start + 600000) << "the clock never jumped";
    }
    const uint64_t released = device.nowMilliseconds();
    EXPECT_GE(released, jumped) << "the device's time ran back";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (device.nowMilliseconds() == released && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(device.nowMilliseconds(), released) << "the device's time stands still";
}

// A history that once broke a rule, replayed as it is; one on the open
// list ("replay <name>") is judged and reported, not failed. `updatesRun`:
// the firmware updates the history must have run, as its tally names them
// ("reset refused: 8"), that a replay of a stop its rig missed does not
// pass unseen.
void replay(const std::string& name, std::size_t family, const HistorySteps& steps,
            const std::map<std::string, std::size_t>& updatesRun = {})
{
    const HistoryResult result = runHistory(historyFamilies()[family], steps);
    for (const auto& [update, n] : updatesRun) {
        const auto ran = result.updates.find(update);
        EXPECT_EQ(ran == result.updates.end() ? 0 : ran->second, n) << "update \"" << update << "\" of " << name;
    }
    const bool open = isOpenHistory("replay " + name);
    for (const std::string& text : result.skips)
        std::printf("replay %s %s\n", name.c_str(), text.c_str());
    for (const std::string& text : result.unstruckSyncs)
        std::printf("replay %s %s\n", name.c_str(), text.c_str());
    for (const std::string& f : result.failures)
        std::printf("%s replay %s: %s\n", open ? "OPEN" : "FAILED", name.c_str(), f.c_str());
    if (result.failures.empty() && open)
        std::printf("MENDED replay %s (take it off the open list)\n", name.c_str());
    if (!open || strictMatrix()) {
        EXPECT_TRUE(result.failures.empty()) << "steps " << stepsText(steps);
    }
}

// The dive computer's memory cleared: its dives are numbered from 0001
// again, and a new dive takes the file name and the size of one the
// library holds (0004.LOG); it is a dive of its own all the same.
// A move an earlier version stored (its area not kept), then a move of its
// time recorded after the clock went back an hour: the new move is stored
// beside it, not taken for it at every sync.
TEST(HistoryReplays, MirelOldLibraryThenALogOfAStoredStart)
{
    replay("MirelOldLibraryThenALogOfAStoredStart", 0, {"sync", "old library", "log dst", "sync", "sync"});
}

// The same with a twin the web refused (it holds one move per start): the
// device's synced flag, written by time, reached the refused twin too. A
// third move of that start recorded since is stored, not taken for it.
TEST(HistoryReplays, MirelOldLibraryThenAThirdLogOfAStartTheWebHoldsOnce)
{
    replay("MirelOldLibraryThenAThirdLogOfAStartTheWebHoldsOnce", 0,
           {"web 409", "log twin", "sync", "old library", "log twin", "sync"});
}

// The move an earlier version stored (its area not kept) goes round on the
// device after a twin of it was stored; a third move of that start recorded
// since is a move of its own, to be stored.
TEST(HistoryReplays, MirelOldLibraryThenATwinAfterTheFirstWentRound)
{
    replay("MirelOldLibraryThenATwinAfterTheFirstWentRound", 0,
           {"log", "sync", "old library", "log twin", "sync", "wrap", "wrap", "wrap", "log twin", "sync"});
}

// Two dives of one start, also where the second takes the file of a dive a
// clear left behind, each stored.
TEST(HistoryReplays, ZaltorTwinDivesBeforeAndAfterAClear)
{
    replay("ZaltorTwinDivesBeforeAndAfterAClear", 3,
           {"log", "log twin", "sync", "clear", "log twin", "sync", "log", "log twin", "sync"});
}

TEST(HistoryReplays, ZaltorDiveNumberedAgainAfterAClear)
{
    replay("ZaltorDiveNumberedAgainAfterAClear", 3, {"log", "sync", "clear", "log", "log", "log", "log", "sync"});
}

// What a history could not do is said and counted, not passed over: the
// dive computer's memory does not go round and its logs stay in the
// library; and a faulted sync whose fault met no request is named, counted
// and judged as a sync without a fault.
TEST(HistoryReplays, ZaltorSaysWhatItSkippedAndWhichFaultNeverStruck)
{
    const HistoryResult result =
        runHistory(historyFamilies()[3], {"sync", "wrap", "web 409", "device fault refused 99/99", "sync"});
    EXPECT_TRUE(result.failures.empty());
    EXPECT_EQ(result.skipped, (std::map<std::string, std::size_t>{{"wrap", 1}, {"web 409", 1}}));
    EXPECT_EQ(result.skips.size(), 2u);
    EXPECT_EQ(result.ran.count("wrap"), 0u);
    EXPECT_EQ(result.ran.at("sync"), 2u);
    EXPECT_EQ(result.unstruck, 1u);
    ASSERT_EQ(result.unstruckSyncs.size(), 1u);
    EXPECT_NE(result.unstruckSyncs[0].find("device fault refused 99/99"), std::string::npos);
}

// The pod records a log while it stays on its cable after a sync: the next
// sync of the same connection must read it (the memory file keeps its name
// and, within a sector, its size).
TEST(HistoryReplays, VekoLogRecordedBetweenSyncsOfOneConnection)
{
    replay("VekoLogRecordedBetweenSyncsOfOneConnection", 2, {"sync", "log", "sync"});
}

// A sync whose settings step failed after the web took the device's
// settings (the web's answer to the full settings read empty) leaves the
// next sync to bring all of the web's settings to the device: a weight the
// user set on the watch in between is turned back on both sides.
TEST(HistoryReplays, CorvaneWatchSettingAfterAFailedSettingsStep)
{
    replay("CorvaneWatchSettingAfterAFailedSettingsStep", 1,
           {"sync",
            "web fault empty body GET /userdevices/CV00000000000042?includeallcustommodes=false&model=Wistel&"
            "eswversion=1.6.10",
            "sync", "watch setting 4", "sync"});
}

// The same after the program started again between the failed sync and the
// change on the watch: what the failed sync kept for the next is on disk.
TEST(HistoryReplays, CorvaneWatchSettingAfterAFailedSettingsStepAndARestart)
{
    replay("CorvaneWatchSettingAfterAFailedSettingsStepAndARestart", 1,
           {"sync",
            "web fault empty body GET /userdevices/CV00000000000042?includeallcustommodes=false&model=Wistel&"
            "eswversion=1.6.10",
            "sync", "restart", "watch setting 4", "sync"});
}

// A sync after the failed one whose request never reached the web (all of
// its settings not answered) took nothing: the setting made on the watch
// before it is still told by what the device gave at the failed sync.
TEST(HistoryReplays, CorvaneWatchSettingAfterAFailedSettingsStepAndASyncTheWebNeverAnswered)
{
    replay("CorvaneWatchSettingAfterAFailedSettingsStepAndASyncTheWebNeverAnswered", 1,
           {"sync",
            "web fault empty body GET /userdevices/CV00000000000042?includeallcustommodes=false&model=Wistel&"
            "eswversion=1.6.10",
            "sync", "watch setting 4",
            "web fault 503 GET /userdevices/CV00000000000042?includeallcustommodes=false&model=Wistel&"
            "eswversion=1.6.10",
            "sync", "sync"});
}

// A sync whose load could not read a waypoint (its answer emptied) leaves
// the settings awaiting the device after the web took them: the next sync
// writes the web's settings over the weight the user set on the watch since.
TEST(HistoryReplays, CorvaneWatchSettingAfterAnUnreadWaypoint)
{
    replay("CorvaneWatchSettingAfterAnUnreadWaypoint", 1,
           {"device fault nothing 11/3", "sync", "watch setting 4", "sync"});
}

// The upload of the device's settings went out and no answer came (the web
// never took it), with the program started again before the next sync: the
// weight set on the watch before it is neither turned back on the watch nor
// left off the web.
TEST(HistoryReplays, CorvaneWatchSettingSentWithoutAnAnswer)
{
    replay("CorvaneWatchSettingSentWithoutAnAnswer", 1,
           {"sync", "watch setting 2", "web fault unanswered PUT /userdevices/CV00000000000042?resetchangedsettings=true",
            "sync", "restart", "sync"});
}

// Each way a firmware update of the Mirel ends: the backup written back by
// the update, or left to the next sync (which a fault may meet first),
// with the volume set on the watch and points made on both sides between.
TEST(HistoryReplays, MirelFirmwareUpdatesEndingEachWay)
{
    replay("MirelFirmwareUpdatesEndingEachWay", 0,
           {"watch setting 3", "sync", "firmware 9", "watch point M-1", "web point M-2", "sync", "firmware 7",
            "device fault refused 18/1", "sync", "sync", "firmware done", "log", "sync"});
}

// The web's custom modes and rules changed between syncs, and back to an
// earlier content, on each family that keeps them; a web point's change
// between leaves them as they are on the web.
// A restore the device refused (its settings writes not carried out) after
// the volume was set on the watch: the device keeps the new firmware's own
// settings, and the restore at the next sync brings the user's volume back.
TEST(HistoryReplays, MirelWatchSettingBackAfterARefusedRestore)
{
    replay("MirelWatchSettingBackAfterARefusedRestore", 0,
           {"sync", "watch setting 4", "sync", "firmware offered restore refused", "sync"});
}

TEST(HistoryReplays, MirelCustomModesAndRulesChangedOnTheWeb)
{
    replay("MirelCustomModesAndRulesChangedOnTheWeb", 0,
           {"sync", "web modes 1", "sync", "web rules 1", "web point C-1", "sync", "web modes 2", "web rules 2",
            "sync", "web modes 1", "web rules 1", "sync"});
}

TEST(HistoryReplays, CorvaneCustomModesAndRulesChangedOnTheWeb)
{
    replay("CorvaneCustomModesAndRulesChangedOnTheWeb", 1,
           {"sync", "web modes 1", "sync", "web rules 1", "web point C-1", "sync", "web modes 2", "web rules 2",
            "sync", "web modes 1", "web rules 1", "sync"});
}

TEST(HistoryReplays, VekoCustomModesChangedOnTheWeb)
{
    replay("VekoCustomModesChangedOnTheWeb", 2, {"sync", "web modes 1", "sync", "web modes 2", "sync", "web modes 1", "sync"});
}

// The older "Corvane" read on firmware 1.8, then with the same log memory on
// 2.0, whose log definition reads the headers otherwise, and back: its logs
// are the stored ones (no copy in the library or on the web), and the web's
// custom modes and rules reach it as each firmware takes them.
TEST(HistoryReplays, Corvane18FirmwareVersionsWithTheSameLogMemory)
{
    replay("Corvane18FirmwareVersionsWithTheSameLogMemory", 4,
           {"sync", "firmware version 2.0", "log", "sync", "web modes 1", "web rules 1", "sync",
            "firmware version 1.8", "log", "web modes 2", "sync"});
}

// A firmware update whose restore the device refused leaves it pending,
// and the user then sets the setting on the watch: the restore that the
// next sync makes must keep the user's new value, on the watch and on the
// web (the backup holds the older one).
TEST(HistoryReplays, CorvaneWatchSettingWhileARestoreIsPending)
{
    replay("CorvaneWatchSettingWhileARestoreIsPending", 1,
           {"sync", "firmware offered restore refused", "watch setting 4", "sync", "sync"});
}

TEST(HistoryReplays, MirelWatchSettingWhileARestoreIsPending)
{
    replay("MirelWatchSettingWhileARestoreIsPending", 0,
           {"sync", "firmware forced restore refused", "watch setting 4", "sync", "sync"});
}

// The same when the device went away during the restore.
TEST(HistoryReplays, CorvaneWatchSettingAfterARestoreTheDeviceLeft)
{
    replay("CorvaneWatchSettingAfterARestoreTheDeviceLeft", 1,
           {"sync", "firmware offered restore lost", "watch setting 4", "sync", "sync"});
}

// A second update started while the first one's backup waits for its
// restore: it writes that backup back first and then reads the device for
// its own, which must hold the user's volume (the device took the write at
// once), and neither run may leave the watch on the new firmware's own.
// Seed 2371 met it with a second update whose closing sync failed.
TEST(HistoryReplays, MirelSecondUpdateWhileARestoreWaits)
{
    replay("MirelSecondUpdateWhileARestoreWaits", 0,
           {"sync", "watch setting 4", "sync", "firmware offered restore refused", "firmware offered done", "sync"});
}

// An update may follow a sync whose settings step failed before it carried
// the change made on the watch: the update's backup must hold the watch's
// value, not the web's older one.
TEST(HistoryReplays, CorvaneUpdateAfterASettingsStepThatCarriedNothing)
{
    replay("CorvaneUpdateAfterASettingsStepThatCarriedNothing", 1,
           {"sync", "watch setting 4",
            "web fault 503 GET /userdevices/CV00000000000042?onlychangedsettings=true&includeallcustommodes=false&"
            "model=Wistel&eswversion=1.6.10",
            "sync", "firmware offered done", "sync", "sync"});
}

// The device did not come back within the restart wait after the upload:
// it comes back later on the new firmware's factory settings, and the next
// syncs must bring the user's settings back rather than send the factory's
// to the web.
TEST(HistoryReplays, CorvaneDeviceBackAfterTheRestartWait)
{
    replay("CorvaneDeviceBackAfterTheRestartWait", 1,
           {"sync", "watch setting 2", "sync", "firmware forced restart wait", "sync", "sync"});
}

// A save that wrote the web's weight (65 kg) into the watch's settings
// record and then lost the device at the waypoint write: the weight the
// watch holds next is the web's, not the user's, and the web's later change
// (63 kg) reaches both sides. On firmware 2.0 and 1.8.
TEST(HistoryReplays, CorvaneWebSettingAfterASaveLostPastTheSettingsRecord)
{
    replay("CorvaneWebSettingAfterASaveLostPastTheSettingsRecord", 1,
           {"sync", "web setting 5", "device fault lost 11/24", "sync", "web setting 3", "sync"});
}

TEST(HistoryReplays, Corvane18WebSettingAfterASaveLostPastTheSettingsRecord)
{
    replay("Corvane18WebSettingAfterASaveLostPastTheSettingsRecord", 4,
           {"sync", "web setting 5", "device fault lost 11/24", "sync", "web setting 3", "sync"});
}

// The changed settings' read answered 404 for a device the web holds: the
// device is not registered again, which would put its own weight over the
// one changed on the web.
TEST(HistoryReplays, CorvaneWebSettingAfterTheChangedSettingsAnswered404)
{
    replay("CorvaneWebSettingAfterTheChangedSettingsAnswered404", 1,
           {"sync", "web setting 5",
            "web fault 404 GET /userdevices/CV00000000000042?onlychangedsettings=true&includeallcustommodes=false&"
            "model=Wistel&eswversion=1.6.10",
            "sync", "sync"});
}

// Seeded histories that met the two faults above among everything else: a
// save that lost the device at a waypoint or route write after the settings
// record (1010, 1409, 1424, 1470; 1409 also on firmware 1.8), and the
// changed settings' read answered 404 (1885).
TEST(HistoryReplays, CorvaneSeed1010)
{
    replay("CorvaneSeed1010", 1,
           {"web 409", "web point P10-1", "log", "old library", "device fault refused 11/27", "sync",
            "web delete ?83", "watch point P10-5", "sync", "web setting 5", "log", "web rules 1",
            "device fault lost 11/24", "sync", "wrap", "web setting 3", "web move ?93", "web rules 2", "sync"});
}

TEST(HistoryReplays, CorvaneSeed1409)
{
    replay("CorvaneSeed1409", 1,
           {"restart", "web fault empty body GET /routes/p/1?compressdata=true&type=routepoints&maxpoints=1000",
            "sync", "web setting 2", "web delete ?11", "web rules 3", "device fault lost 11/4", "sync",
            "web setting 3", "firmware 9", "log", "device fault silent 11/11", "sync", "web delete ?98",
            "old library", "web delete ?55", "web modes 1", "sync", "web setting 2", "log", "wrap",
            "web fault 500 POST /moves/", "sync", "log", "web delete ?74", "web move ?22", "sync", "web rules 1",
            "web fault 500 GET /userdevices/CV00000000000042?includeallcustommodes=false&model=Wistel&"
            "eswversion=1.6.10",
            "sync", "log", "web rules 1", "sync"});
}

TEST(HistoryReplays, CorvaneSeed1424)
{
    replay("CorvaneSeed1424", 1,
           {"web 409", "wrap", "watch point P424-2", "web setting 1", "device fault short 11/4", "sync",
            "old library", "web setting 3", "web rules 3", "device fault nothing 11/9", "sync", "web setting 1",
            "device fault lost 11/4", "sync", "web delete ?53", "watch point P424-8", "web setting 4", "sync"});
}

TEST(HistoryReplays, CorvaneSeed1470)
{
    replay("CorvaneSeed1470", 1,
           {"web 409", "web fault wrong shape GET /members/private", "sync", "watch point P470-1", "log",
            "web point P470-3", "web fault cut JSON GET /members/private", "sync", "log", "web setting 4",
            "old library", "device fault lost 11/1", "sync", "web delete ?81", "web setting 1",
            "web fault null GET /rules/1002", "sync", "wrap", "web point P470-10",
            "web fault empty body PUT /userdevices/CV00000000000042?resetchangedsettings=true", "sync",
            "watch setting 2", "wrap", "sync"});
}

TEST(HistoryReplays, CorvaneSeed1885)
{
    replay("CorvaneSeed1885", 1,
           {"watch point P885-1", "web point P885-2",
            "web fault 500 GET /userdevices/CV00000000000042?includeallcustommodes=false&model=Wistel&"
            "eswversion=1.6.10",
            "sync", "firmware 7", "log", "web rules 3", "device fault refused 11/5", "sync", "web move ?8", "wrap",
            "sync", "log", "web delete ?87", "web rules 1",
            "web fault unanswered GET /userdevices/CV00000000000042?onlychangedsettings=true&"
            "includeallcustommodes=false&model=Wistel&eswversion=1.6.10",
            "sync", "web point P885-9", "web setting 1", "old library",
            "web fault 404 GET /userdevices/CV00000000000042?onlychangedsettings=true&includeallcustommodes=false&"
            "model=Wistel&eswversion=1.6.10",
            "sync", "wrap",
            "web fault 500 GET /userdevices/CV00000000000042?includeallcustommodes=false&model=Wistel&"
            "eswversion=1.6.10",
            "sync", "log", "web delete ?3", "sync", "sync"});
}

TEST(HistoryReplays, Corvane18Seed1409)
{
    replay("Corvane18Seed1409", 4,
           {"restart", "web fault empty body GET /routes/p/1?compressdata=true&type=routepoints&maxpoints=1000",
            "sync", "web setting 2", "web delete ?11", "web rules 3", "device fault lost 11/16", "sync",
            "web setting 3", "firmware 9", "log", "web modes 1", "device fault silent 11/22", "sync",
            "web delete ?98", "old library", "web delete ?55", "firmware version 2.0", "sync", "web setting 2",
            "log", "wrap", "firmware version 1.8", "web fault 500 POST /moves/", "sync", "log", "web delete ?74",
            "web move ?22", "web rules 1", "sync", "firmware version 2.0",
            "web fault 500 GET /userdevices/CV00000000000042?includeallcustommodes=false&model=Corvane&"
            "eswversion=1.8.3",
            "sync", "log", "sync"});
}

// An update that merged the backup with the web and then ended early (its
// image download failed): the next sync's settings request fails before
// anything is sent (503 on the changes-only GET), and the weight set on the
// watch after the update is neither turned back on the watch nor left off
// the web by the sync after.
TEST(HistoryReplays, CorvaneWatchSettingAfterAnUpdateThatEndedEarly)
{
    replay("CorvaneWatchSettingAfterAnUpdateThatEndedEarly", 1,
           {"sync", "firmware offered download", "watch setting 4",
            "web fault 503 GET "
            "/userdevices/CV00000000000042?onlychangedsettings=true&includeallcustommodes=false&model=Wistel&"
            "eswversion=1.6.10",
            "sync", "sync"});
}

// A forced update whose merge with the web failed (the web answered 503)
// restores the device's own backup: a point made on the watch that
// no sync took to the web yet goes back still marked new, and the next sync
// takes it to the web rather than erase it as deleted there. On firmware
// 2.0 and 1.8, and on the Mirel from an offered update.
TEST(HistoryReplays, CorvaneWatchPointAfterAnUpdateWhoseWebMergeFailed)
{
    replay("CorvaneWatchPointAfterAnUpdateWhoseWebMergeFailed", 1,
           {"sync", "watch point P1", "firmware forced web merge", "sync"});
}

TEST(HistoryReplays, Corvane18WatchPointAfterAnUpdateWhoseWebMergeFailed)
{
    replay("Corvane18WatchPointAfterAnUpdateWhoseWebMergeFailed", 4,
           {"sync", "watch point P1", "firmware forced web merge", "sync"});
}

TEST(HistoryReplays, MirelWatchPointAfterAnUpdateWhoseWebMergeFailed)
{
    replay("MirelWatchPointAfterAnUpdateWhoseWebMergeFailed", 0,
           {"sync", "watch point P1", "firmware offered web merge", "sync"});
}

// A sync whose settings upload went without an answer (503) after a weight
// changed on the web (5), then the web's weight changed again (2) and an
// update merged the watch's settings with all of the web's and ended early
// (its download failed): the web took the merge and forgot its changes, so
// the next sync must not take the unanswered upload's 5 as the web's change
// over the 2. On firmware 2.0 and 1.8 (seed 1709 met it).
TEST(HistoryReplays, CorvaneWebSettingAfterAnUnansweredUploadAndAnUpdateThatEndedEarly)
{
    replay("CorvaneWebSettingAfterAnUnansweredUploadAndAnUpdateThatEndedEarly", 1,
           {"sync", "web setting 5", "web fault 503 PUT /userdevices/CV00000000000042?resetchangedsettings=true",
            "sync", "web setting 2", "firmware offered download", "sync", "sync"});
}

TEST(HistoryReplays, Corvane18WebSettingAfterAnUnansweredUploadAndAnUpdateThatEndedEarly)
{
    replay("Corvane18WebSettingAfterAnUnansweredUploadAndAnUpdateThatEndedEarly", 4,
           {"sync", "web setting 5", "web fault 503 PUT /userdevices/CV00000000000042?resetchangedsettings=true",
            "sync", "web setting 2", "firmware offered update mode", "sync", "sync"});
}

// A weight set on the watch (3) went out in a settings upload the web
// answered 503, then an update merged the watch's settings with the web's:
// whether the web took that upload, all of its settings cannot tell, and
// the web's older weight must not go into the backup the restore writes
// (the update done, or its restore refused and done at the next sync), nor
// stay once the update stopped early. On firmware 2.0 and 1.8.
TEST(HistoryReplays, CorvaneWatchSettingAfterAnUnansweredUploadAndAnUpdate)
{
    replay("CorvaneWatchSettingAfterAnUnansweredUploadAndAnUpdate", 1,
           {"sync", "watch setting 3", "web fault 503 PUT /userdevices/CV00000000000042?resetchangedsettings=true",
            "sync", "firmware offered done", "sync", "sync"});
}

TEST(HistoryReplays, Corvane18WatchSettingAfterAnUnansweredUploadAndAnUpdate)
{
    replay("Corvane18WatchSettingAfterAnUnansweredUploadAndAnUpdate", 4,
           {"sync", "watch setting 3", "web fault 503 PUT /userdevices/CV00000000000042?resetchangedsettings=true",
            "sync", "firmware forced restore refused", "sync", "sync"});
}

// A forced update whose first read of the watch's settings was refused,
// with no backup stored by an earlier update: the volume set on the watch
// and a point deleted there since the last sync come back from the update
// as the user left them, not as the new firmware's defaults and the web's
// copy of the point.
TEST(HistoryReplays, MirelWatchSettingAndPointAfterAForcedUpdateWhoseBackupReadWasRefused)
{
    replay("MirelWatchSettingAndPointAfterAForcedUpdateWhoseBackupReadWasRefused", 0,
           {"sync", "watch setting 3", "watch delete ?1", "firmware forced backup read", "sync"});
}

// The same on the first generation, whose settings read is another request.
TEST(HistoryReplays, CorvaneWatchSettingAfterAForcedUpdateWhoseBackupReadWasRefused)
{
    replay("CorvaneWatchSettingAfterAForcedUpdateWhoseBackupReadWasRefused", 1,
           {"sync", "watch setting 4", "firmware forced backup read", "sync"});
}

// A forced update whose device refused every read of its settings, with
// no backup stored by an earlier update: the volume that the last sync
// carried comes back from the update, not the new firmware's default.
TEST(HistoryReplays, MirelWatchSettingAfterAForcedUpdateThatCouldNotReadIt)
{
    replay("MirelWatchSettingAfterAForcedUpdateThatCouldNotReadIt", 0,
           {"sync", "watch setting 3", "sync", "firmware forced backup unreadable", "sync"});
}

// An update whose reset after the upload the watch refused: the watch stays
// in its boot loader until the recovery check resets it, and it comes back
// through the engine's restart hand-over on the new firmware's defaults.
// The volume the user sets on it then must stay at the next sync, around
// which the backup goes back. On the Mirel, the first generation and
// firmware 1.8; the Mirel also after an earlier update whose restore the
// watch refused.
TEST(HistoryReplays, MirelWatchSettingAfterARecoveryResetOutOfTheBootLoader)
{
    replay("MirelWatchSettingAfterARecoveryResetOutOfTheBootLoader", 0,
           {"sync", "watch setting 2", "sync", "firmware offered reset refused", "watch setting 4", "sync", "sync"},
           {{"reset refused: 8", 1}});
}

TEST(HistoryReplays, MirelWatchSettingAfterARecoveryResetAndAnEarlierRefusedRestore)
{
    replay("MirelWatchSettingAfterARecoveryResetAndAnEarlierRefusedRestore", 0,
           {"sync", "watch setting 2", "sync", "firmware offered restore refused", "firmware forced reset refused",
            "watch setting 4", "sync", "sync"},
           {{"restore refused: 9", 1}, {"reset refused: 8", 1}});
}

TEST(HistoryReplays, CorvaneWatchSettingAfterARecoveryResetOutOfTheBootLoader)
{
    replay("CorvaneWatchSettingAfterARecoveryResetOutOfTheBootLoader", 1,
           {"sync", "watch setting 2", "sync", "firmware offered reset refused", "watch setting 4", "sync", "sync"},
           {{"reset refused: 8", 1}});
}

TEST(HistoryReplays, Corvane18WatchSettingAfterARecoveryResetOutOfTheBootLoader)
{
    replay("Corvane18WatchSettingAfterARecoveryResetOutOfTheBootLoader", 4,
           {"sync", "watch setting 2", "sync", "firmware offered reset refused", "watch setting 4", "sync", "sync"},
           {{"reset refused: 8", 1}});
}

// The web's points could not be had in an update's merge with the web (its
// first changes-only request failed): the merge goes on without them, and
// the backup holds the device's own points. A point made on the watch that
// no sync took to the web yet must go back marked as the device's, or the
// closing sync takes it as deleted on the web and erases it from the watch.
// On the Mirel, the first generation and firmware 1.8 (seed 1083 of the
// latter two met it with a wrong-shaped answer and a restore the device
// left).
TEST(HistoryReplays, MirelWatchPointAfterAnUpdateWhoseMergeHadNoWebPoints)
{
    replay("MirelWatchPointAfterAnUpdateWhoseMergeHadNoWebPoints", 0,
           {"sync", "watch point P1",
            "update web fault 503 GET /userdevices/MS00000000000042?onlychangedsettings=true&"
            "includeallcustommodes=false&model=Mirel&eswversion=1.6.10",
            "firmware offered done", "sync"},
           {{"update web fault struck", 1}});
}

TEST(HistoryReplays, CorvaneWatchPointAfterAnUpdateWhoseMergeHadNoWebPoints)
{
    replay("CorvaneWatchPointAfterAnUpdateWhoseMergeHadNoWebPoints", 1,
           {"sync", "watch point P1",
            "update web fault wrong shape GET /userdevices/CV00000000000042?onlychangedsettings=true&"
            "includeallcustommodes=false&model=Wistel&eswversion=1.6.10",
            "firmware offered restore lost", "sync"},
           {{"update web fault struck", 1}});
}

TEST(HistoryReplays, Corvane18WatchPointAfterAnUpdateWhoseMergeHadNoWebPoints)
{
    replay("Corvane18WatchPointAfterAnUpdateWhoseMergeHadNoWebPoints", 4,
           {"sync", "watch point P1",
            "update web fault cut JSON GET /userdevices/CV00000000000042?onlychangedsettings=true&"
            "includeallcustommodes=false&model=Corvane&eswversion=1.8.3",
            "firmware forced done", "sync"},
           {{"update web fault struck", 1}});
}

// An update's merge with the web asks for the whole document first, which
// the web answered 404 for a device it holds: the device is not registered
// again, which would put its own weight over the one changed on the web.
// On the first generation and firmware 1.8.
TEST(HistoryReplays, CorvaneWebSettingAfterAnUpdateWhoseMergeWasAnswered404)
{
    replay("CorvaneWebSettingAfterAnUpdateWhoseMergeWasAnswered404", 1,
           {"sync", "web setting 5", "sync", "web setting 2",
            "update web fault 404 GET /userdevices/CV00000000000042?includeallcustommodes=false&model=Wistel&"
            "eswversion=1.6.10",
            "firmware forced done", "sync"},
           {{"update web fault struck", 1}});
}

TEST(HistoryReplays, Corvane18WebSettingAfterAnUpdateWhoseMergeWasAnswered404)
{
    replay("Corvane18WebSettingAfterAnUpdateWhoseMergeWasAnswered404", 4,
           {"sync", "web setting 5", "sync", "web setting 2",
            "update web fault 404 GET /userdevices/CV00000000000042?includeallcustommodes=false&model=Corvane&"
            "eswversion=1.8.3",
            "firmware offered done", "sync"},
           {{"update web fault struck", 1}});
}

TEST(Histories, Mirel) { runHistories(historyFamilies()[0]); }
TEST(Histories, Corvane) { runHistories(historyFamilies()[1]); }
TEST(Histories, Veko) { runHistories(historyFamilies()[2]); }
TEST(Histories, Zaltor) { runHistories(historyFamilies()[3]); }
TEST(Histories, Corvane18) { runHistories(historyFamilies()[4]); }

} // namespace
} // namespace tests_FaultMatrix_test_histories

