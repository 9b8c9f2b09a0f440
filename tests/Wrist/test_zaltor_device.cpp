#include "ZaltorRig.h"

#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Device/Logging/BZML/ZmlParser.h"
#include "Tarvo/Storage/LogLibraryDetail.h"
#include "Tarvo/Tasks/DizFileTasks.h"

#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

namespace ZaltorTest {

namespace tests_Wrist_test_zaltor_device {
namespace {

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST_F(ZaltorRig, FixedAnswersSendNothing)
{
    const std::size_t before = sim->requests().size();
    EXPECT_TRUE(device->isValid());
    EXPECT_EQ("ZaltorDevice", device->getClassName());
    EXPECT_EQ("Zaltor", device->getDeviceFamily());
    EXPECT_EQ(131072u, device->getRamSize());
    EXPECT_EQ(1048576u, device->getFlashSize());
    EXPECT_EQ(67108864u, device->getExtFlashSize());
    EXPECT_EQ(131072u, device->getEepromSize());
    uint8_t byte = 0;
    EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, device->readRam(0, &byte, 1));
    EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, device->readFlash(0, &byte, 1));
    EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, device->saveDevice());
    const uint8_t image[3] = {1, 2, 3};
    EXPECT_EQ(DEVICE_RESULT_OK, device->setExtFlash(image, sizeof(image)));
    EXPECT_EQ(before, sim->requests().size());
}

TEST_F(ZaltorRig, StoresANewDiveLogUnderItsNameWithItsLibraryEntry)
{
    model->addLog("dives", "0001.LOG", "123", "2016-03-01T09:15:00", 40);
    const Bytes original = model->file("dives/0001.LOG");
    ASSERT_GT(original.size(), std::size_t(identity.maxPacketSize));
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDiveLogs());

    const fs::path stored = dataDirectory / "dive-123-0001-2016-03-01T09_15_00.zml";
    ASSERT_TRUE(fs::exists(stored));
    const std::string text = readText(stored);
    EXPECT_EQ(0u, text.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>"));
    EXPECT_NE(std::string::npos, text.find("\n\t<DeviceLog>"));
    // The stored markup is the decoded file.
    BZML::ZmlParser parser;
    Tree expected = parser.decode(original.data(), original.size());
    Tree written;
    std::istringstream in(text);
    boost::property_tree::read_xml(in, written, boost::property_tree::xml_parser::trim_whitespace);
    EXPECT_EQ(expected.get<std::string>("zml.DeviceLog.Header.DateTime"),
              written.get<std::string>("zml.DeviceLog.Header.DateTime"));
    EXPECT_EQ(40u, written.get_child("zml.DeviceLog.Samples").size());

    const Tree logs = libraryLogs();
    ASSERT_EQ(1u, logs.count("Log"));
    const Tree& entry = logs.get_child("Log");
    EXPECT_EQ("2016-03-01T09:15:00", entry.get<std::string>("LogTime"));
    EXPECT_EQ(stored.filename().string(), entry.get<std::string>("Filename"));
    EXPECT_EQ("0001.LOG", entry.get<std::string>("DeviceFilename"));
    EXPECT_EQ("dive", entry.get<std::string>("LogType"));
    EXPECT_EQ(19u, entry.get<std::string>("SyncedTime").size());

    // Open for reading, size, pieces of at most the packet less 8 bytes,
    // close: the whole exchange of one file.
    std::vector<std::pair<int, uint32_t>> sequence;
    for (const DizPacket& p : fileRequests())
        if (p.header.subId <= DIZ_MSG_SUBID_FILE_SIZE)
            sequence.emplace_back(p.header.subId, p.header.subId == DIZ_MSG_SUBID_FILE_READ
                                                      ? uint32_t(p.data[4] | (p.data[5] << 8))
                                                      : uint32_t(p.data.size() >= 4 ? p.data[0] : 0));
    ASSERT_GE(sequence.size(), 5u);
    EXPECT_EQ(std::make_pair(int(DIZ_MSG_SUBID_FILE_OPEN), 0u), sequence.front()); // mode 0
    EXPECT_EQ(DIZ_MSG_SUBID_FILE_SIZE, sequence[1].first);
    EXPECT_EQ(DIZ_MSG_SUBID_FILE_CLOSE, sequence.back().first);
    uint32_t total = 0;
    for (std::size_t i = 2; i + 1 < sequence.size(); ++i) {
        EXPECT_EQ(DIZ_MSG_SUBID_FILE_READ, sequence[i].first);
        EXPECT_LE(sequence[i].second, identity.maxPacketSize - 8);
        total += sequence[i].second;
    }
    EXPECT_EQ(original.size(), total);
}

TEST_F(ZaltorRig, StoredNames)
{
    struct Case {
        const char* type;
        const char* serial;
        const char* deviceName;
        const char* time;
        const char* expected;
    };
    const Case cases[] = {
        {"dive", "123", "0001.LOG", "2016-03-01T09:15:00", "dive-123-0001-2016-03-01T09_15_00.zml"},
        // The name carries the time to the second.
        {"event", "123", "EV.BIN", "2016-03-01T09:15:00.250", "event-123-EV-2016-03-01T09_15_00.zml"},
        // A dot inside the base stays, ".zml" is appended.
        {"dive", "123", "A.B.LOG", "2016-03-01T09:15:00", "dive-123-A.B-2016-03-01T09_15_00.zml"},
        // Device text never makes a path.
        {"rnd", "12/../3", "0001.LOG", "2016-03-01T09:15:00", "rnd-12_.._3-0001-2016-03-01T09_15_00.zml"},
        {"dive", "..", "../x.LOG", "2016-03-01T09:15:00", "dive-_-.._x-2016-03-01T09_15_00.zml"},
        {"dive", "123", "NODOT", "2016-03-01T09:15:00", ""},
    };
    for (const Case& c : cases) {
        const std::string name = ZaltorDevice::storedLogName(c.type, c.serial, c.deviceName, c.time);
        EXPECT_EQ(c.expected, name) << c.serial << " " << c.deviceName;
        if (!name.empty()) {
            EXPECT_TRUE(Util::isSafeFileName(name)) << name;
        }
    }
}

TEST_F(ZaltorRig, SkipRulesAndLetterCase)
{
    model->addLog("dives", "0002.LOG", "123", "2016-03-02T10:00:00");
    model->addLog("dives", "0003.LOG", "123", "2016-03-03T10:00:00");
    // A listing of the device's own: exact and lower-case count file,
    // entries with the type bit 2 (directories and others).
    model->setListing("0:/dives", {{1, "FILECNT.DAT"},
                                   {2, "SUB"},
                                   {3, "ODD.LOG"},
                                   {6, "X.LOG"},
                                   {1, "filecnt.dat"},
                                   {1, "0002.LOG"},
                                   {1, "0003.LOG"}});
    // The FAT volume keeps short names in upper case: the lower-case entry
    // of the listing opens this file.
    model->putFile("dives/FILECNT.DAT",
                   TestSupport::ZaltorModel::logFile("DeviceLog", "123", "2016-03-04T10:00:00"));
    // Read earlier under the same name in another letter case.
    storeEarlier("0002.log", "2016-03-02T10:00:00", "dive-123-0002-2016-03-02T10_00_00.zml");

    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDiveLogs());
    // The log read earlier kept no key, and its file is gone: its name with
    // its start tells that it is this log, which keeps its key from then on.
    const std::vector<std::string> opened{"0:/dives/filecnt.dat", "0:/dives/0002.LOG", "0:/dives/0003.LOG"};
    EXPECT_EQ(opened, openedFiles());
    const std::vector<std::string> names = storedDeviceNames();
    EXPECT_EQ((std::vector<std::string>{"0002.log", "filecnt.dat", "0003.LOG"}), names);
    const std::vector<std::string> files = dataFiles();
    // Each file is read again and known by its content: nothing is stored.
    sim->clearRecording();
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDiveLogs());
    EXPECT_EQ(opened, openedFiles());
    EXPECT_EQ(names, storedDeviceNames());
    EXPECT_EQ(files, dataFiles());
}

// A device may give a stored dive's name, and even its size, to a new dive:
// the new one is read and stored as a log of its own, whether the stored
// one was stored with its content key or by an older version that kept
// none; after that neither is stored again.
TEST_F(ZaltorRig, ANewDiveUnderAStoredDivesNameIsStored)
{
    struct Row {
        const char* name;
        const char* storedTime;
        bool storedWithoutKey;
        const char* newTime;
        // The new dive has the stored one's depth and sample count, and so
        // its size.
        bool sameSize;
    };
    const Row rows[] = {
        {"0001.LOG", "2016-03-01T09:00:00", false, "2016-04-01T10:00:00", false},
        {"0002.LOG", "2016-03-02T09:00:00", false, "2016-03-02T09:00:00", false},
        {"0003.LOG", "2016-03-03T09:00:00", true, "2016-04-03T10:00:00", false},
        {"0004.LOG", "2016-03-04T09:00:00", false, "2016-03-09T09:00:00", true},
    };
    for (const Row& row : rows) {
        if (row.storedWithoutKey) {
            storeEarlier(row.name, row.storedTime, "dive-earlier.zml");
        } else {
            model->addLog("dives", row.name, "123", row.storedTime);
            ASSERT_EQ(DEVICE_RESULT_OK, device->loadDiveLogs()) << row.name;
        }
        const std::string path = std::string("dives/") + row.name;
        const std::size_t before = model->file(path).size();
        model->putFile(path, row.sameSize ? TestSupport::ZaltorModel::logFile("DeviceLog", "123", row.newTime)
                                          : TestSupport::ZaltorModel::logFile("DeviceLog", "123", row.newTime, 2400, 9));
        if (row.sameSize) {
            ASSERT_EQ(before, model->file(path).size()) << row.name;
        }
    }
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDiveLogs());
    EXPECT_EQ(0u, device->logsLeftOut());
    for (const Row& row : rows) {
        std::vector<std::string> times;
        for (const auto& child : libraryLogs())
            if (child.second.get<std::string>("DeviceFilename", "") == row.name)
                times.push_back(child.second.get<std::string>("LogTime"));
        std::sort(times.begin(), times.end());
        const std::string second = std::string(row.newTime) == row.storedTime ? std::string(row.newTime) + "#2"
                                                                            : std::string(row.newTime);
        EXPECT_EQ((std::vector<std::string>{row.storedTime, second}), times) << row.name;
    }

    const std::vector<std::string> files = dataFiles();
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDiveLogs());
    EXPECT_EQ(8u, libraryLogs().count("Log"));
    EXPECT_EQ(files, dataFiles());
    EXPECT_EQ(0u, device->logsLeftOut());
}


// A file read whole once is known at the next walk by its mark: its size
// and two small parts of it read after a seek each, never the whole file.
// An entry without a true mark of the file (stored by an earlier release, or
// with a mark that reads as none or belongs to another size) has its file
// read whole once more, learns the file's mark from it, and the walk after
// that reads it whole no more.
TEST_F(ZaltorRig, AStoredFileIsKnownByItsMarkWithoutAWholeRead)
{
    const struct {
        const char* what;
        // The entry's mark: kept, erased, or this text.
        const char* mark;
        bool erase;
    } rows[] = {
        {"its own mark", nullptr, false},
        {"no mark", nullptr, true},
        {"a mark that reads as none", "1234:56", false},
        {"the mark of another size", "9:8:0000000000000000000000000000000000000000000000000000000000000000", false},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const std::string name = "000" + std::to_string(i + 1) + ".LOG";
        model->addLog("dives", name, "123", "2016-03-0" + std::to_string(i + 1) + "T09:00:00", 40);
    }
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDiveLogs());
    ASSERT_EQ(std::size(rows), model->fileWholeReads());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const std::string name = "000" + std::to_string(i + 1) + ".LOG";
        const std::string logTime = "2016-03-0" + std::to_string(i + 1) + "T09:00:00";
        const std::string mark = ZaltorDevice::fileMarkOf(model->file("dives/" + name));
        ASSERT_FALSE(mark.empty());
        for (const auto& [key, log] : libraryLogs())
            if (log.get<std::string>("DeviceFilename") == name) {
                EXPECT_EQ(mark, log.get<std::string>(ZaltorDevice::kDeviceFileMarkKey, "")) << name;
            }
        Tree set;
        Tree remove;
        if (rows[i].erase)
            remove.put(ZaltorDevice::kDeviceFileMarkKey, "");
        else if (rows[i].mark)
            set.put(ZaltorDevice::kDeviceFileMarkKey, rows[i].mark);
        ASSERT_TRUE(Tarvo::LogLibrary::appInstance().updateDeviceLogInfo(identity.serial, logTime, set, remove, true));
    }
    const std::vector<std::string> files = dataFiles();

    for (int walk = 0; walk < 2; ++walk) {
        SCOPED_TRACE(walk);
        const std::size_t wholeReads = model->fileWholeReads();
        const std::size_t seeks = model->fileSeeks();
        ASSERT_EQ(DEVICE_RESULT_OK, device->loadDiveLogs());
        EXPECT_EQ(0u, device->logsLeftOut());
        EXPECT_EQ(files, dataFiles());
        EXPECT_EQ(std::size(rows), libraryLogs().count("Log"));
        // Only the entries without a true mark have their file read whole,
        // once; every file of a stored size is looked at by two seeks.
        EXPECT_EQ(walk == 0 ? std::size(rows) - 1 : 0u, model->fileWholeReads() - wholeReads);
        EXPECT_EQ(walk == 0 ? 2u : 2u * std::size(rows), model->fileSeeks() - seeks);
        for (const auto& [key, log] : libraryLogs()) {
            const std::string device = log.get<std::string>("DeviceFilename");
            EXPECT_EQ(ZaltorDevice::fileMarkOf(model->file("dives/" + device)),
                      log.get<std::string>(ZaltorDevice::kDeviceFileMarkKey, ""))
                << device;
        }
    }
}

// A device that refuses the seek to a part of a file still gives it whole:
// each stored file is then read whole and known by its content, and the
// walk leaves nothing out.
TEST_F(ZaltorRig, ADeviceThatRefusesSeeksHasItsFilesReadWhole)
{
    model->addLog("dives", "0001.LOG", "123", "2016-03-01T09:00:00", 40);
    model->addLog("dives", "0002.LOG", "123", "2016-03-02T09:00:00", 40);
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDiveLogs());
    const std::vector<std::string> files = dataFiles();
    model->refuseSeeks(true);
    const std::size_t wholeReads = model->fileWholeReads();
    LogCapture log;
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDiveLogs());
    EXPECT_EQ(0u, device->logsLeftOut());
    EXPECT_EQ(2u, model->fileWholeReads() - wholeReads);
    EXPECT_EQ(2u, LogCapture::count("it is read whole"));
    EXPECT_EQ(files, dataFiles());
    EXPECT_EQ(2u, libraryLogs().count("Log"));
    EXPECT_EQ(fileRequests(DIZ_MSG_SUBID_FILE_OPEN).size(), fileRequests(DIZ_MSG_SUBID_FILE_CLOSE).size());
}

TEST_F(ZaltorRig, ProgressCountsEveryEntryButReportsOnlyStoredOrKnownLogs)
{
    ProgressRecorder progress;
    device->setProgressCB(&ProgressRecorder::callback, &progress);
    model->addLog("dives", "0001.LOG", "123", "2016-03-01T09:00:00");
    model->addLog("dives", "0002.LOG", "123", "2016-03-02T09:00:00");
    storeEarlier("0001.LOG", "2016-03-01T09:00:00", "dive-123-0001-2016-03-01T09_00_00.zml");
    // FILECNT.DAT, a directory, a log read earlier, the new log. A file is
    // known only once it is read, so the log read earlier counts too.
    model->setListing("0:/dives", {{1, "FILECNT.DAT"}, {2, "SUB"}, {1, "0001.LOG"}, {1, "0002.LOG"}});
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDiveLogs());
    EXPECT_EQ((std::vector<float>{0.75f, 1.0f, 1.0f}), progress.values);
    EXPECT_EQ(2u, libraryLogs().count("Log"));

    // A log the library holds by its time under another device name is not
    // stored again and still counts.
    progress.values.clear();
    model->addLog("dives", "RENAMED.LOG", "123", "2016-03-02T09:00:00");
    model->setListing("0:/dives", {{1, "RENAMED.LOG"}, {1, "FILECNT.DAT"}});
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDiveLogs());
    EXPECT_EQ((std::vector<float>{0.5f, 1.0f}), progress.values);
    EXPECT_EQ(2u, libraryLogs().count("Log"));
}

TEST_F(ZaltorRig, AnEmptyDirectorySavesNothingAndReportsTheEnd)
{
    ProgressRecorder progress;
    device->setProgressCB(&ProgressRecorder::callback, &progress);
    const fs::path index = dataDirectory / Tarvo::LogLibrary::kIndexFileName;
    const bool existed = fs::exists(index);
    const auto before = existed ? fs::last_write_time(index) : fs::file_time_type();
    model->setListing("0:/rndlogs", {});
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadRndLogs());
    EXPECT_EQ((std::vector<float>{1.0f}), progress.values);
    EXPECT_EQ(existed, fs::exists(index));
    if (existed) {
        EXPECT_EQ(before, fs::last_write_time(index));
    }
    // The data tree holds the identity alone.
    EXPECT_EQ(1u, device->getTree().size());
    EXPECT_EQ(identity.serial, device->getTree().get<std::string>("device.serial"));
}

TEST_F(ZaltorRig, EachDirectoryGoesToItsKind)
{
    model->addLog("zaevlog", "E1.LOG", "123", "2016-03-01T08:00:00");
    model->addLog("rndlogs", "R1.LOG", "123", "2016-03-01T08:30:00");
    model->addLog("dives", "D1.LOG", "123", "2016-03-01T09:00:00");
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDevice());
    EXPECT_EQ((std::vector<std::string>{"dive-123-D1-2016-03-01T09_00_00.zml",
                                        "event-123-E1-2016-03-01T08_00_00.zml",
                                        "rnd-123-R1-2016-03-01T08_30_00.zml"}),
              dataFiles());
    std::map<std::string, std::string> types;
    for (const auto& child : libraryLogs())
        types[child.second.get<std::string>("DeviceFilename")] = child.second.get<std::string>("LogType");
    EXPECT_EQ((std::map<std::string, std::string>{{"D1.LOG", "dive"}, {"E1.LOG", "event"}, {"R1.LOG", "rnd"}}),
              types);

    // Nothing is stored a second time: each file is read once and known by
    // its content.
    sim->clearRecording();
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDevice());
    EXPECT_EQ(3u, openedFiles().size());
    EXPECT_EQ(3u, libraryLogs().count("Log"));
    EXPECT_EQ(3u, dataFiles().size());
}

TEST_F(ZaltorRig, AFailingDirectoryFailsAloneAndAllThreeFailTheLoad)
{
    model->addLog("dives", "D1.LOG", "123", "2016-03-01T09:00:00");
    model->removeDirectory("rndlogs");
    EXPECT_NE(DEVICE_RESULT_OK, device->loadRndLogs());
    LogCapture log;
    // The load stored what it could and says it is incomplete.
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDevice());
    EXPECT_EQ((std::vector<std::string>{"D1.LOG"}), storedDeviceNames());
    EXPECT_EQ(1u, device->logsLeftOut());
    EXPECT_TRUE(LogCapture::contains("Zaltor: the log directory 0:/rndlogs could not be listed"));

    model->removeDirectory("zaevlog");
    model->removeDirectory("dives");
    EXPECT_EQ(DEVICE_RESULT_ERROR, device->loadDevice());
    EXPECT_EQ((std::vector<std::string>{"D1.LOG"}), storedDeviceNames());
}

// A listing that fails part way leaves out the logs it named that are not
// stored; with none named the directory still counts as one.
TEST_F(ZaltorRig, AListingFailingPartWayCountsTheUnstoredLogsItNamed)
{
    for (const char* name : {"D1.LOG", "D2.LOG", "D3.LOG", "D4.LOG", "D5.LOG"})
        model->addLog("dives", name, "123", std::string("2016-03-0") + name[1] + "T09:00:00");
    model->setListing("0:/dives", {{1, "D1.LOG"}});
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDevice());
    ASSERT_EQ((std::vector<std::string>{"D1.LOG"}), storedDeviceNames());
    model->setListing("0:/dives", {{1, "FILECNT.DAT"}, {1, "D1.LOG"}, {1, "D2.LOG"}, {1, "D3.LOG"}, {1, "D4.LOG"},
                                   {1, "D5.LOG"}});
    struct Case {
        unsigned failingReply;
        uint32_t leftOut;
        const char* says;
    };
    for (const Case& c : {Case{2, 2, "2 logs it named are not stored, counted as 2 left out;"},
                          Case{0, 1, "0 logs it named are not stored, counted as 1 left out since how many it "
                                     "holds is not known;"}}) {
        SCOPED_TRACE(c.failingReply);
        model->failListingFrom("0:/dives", c.failingReply);
        LogCapture log;
        ASSERT_EQ(DEVICE_RESULT_OK, device->loadDevice());
        EXPECT_EQ(c.leftOut, device->logsLeftOut());
        EXPECT_TRUE(LogCapture::contains("Zaltor: the log directory 0:/dives could not be listed ("));
        EXPECT_TRUE(LogCapture::contains(c.says));
        EXPECT_EQ((std::vector<std::string>{"D1.LOG"}), storedDeviceNames());
    }
}

TEST_F(ZaltorRig, AFileFailingMidReadIsClosedAndSkipped)
{
    model->addLog("dives", "0001.LOG", "123", "2016-03-01T09:00:00", 40);
    model->addLog("dives", "0002.LOG", "123", "2016-03-02T09:00:00");
    model->failReadsFrom("0:/dives/0001.LOG", 1);
    LogCapture log;
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDevice());
    EXPECT_EQ(1u, LogCapture::count("Zaltor: reading of log 0001.LOG failed"));
    EXPECT_EQ((std::vector<std::string>{"0002.LOG"}), storedDeviceNames());
    EXPECT_EQ(1u, device->logsLeftOut());
    EXPECT_TRUE(LogCapture::contains("Zaltor: 1 logs of 0:/dives could not be read or stored; they are tried "
                                     "again at the next sync"));
    // Each open has its close, the failed one included.
    EXPECT_EQ(fileRequests(DIZ_MSG_SUBID_FILE_OPEN).size(), fileRequests(DIZ_MSG_SUBID_FILE_CLOSE).size());
    const std::vector<DizPacket> requests = fileRequests();
    bool failedThenClosed = false;
    for (std::size_t i = 0; i + 1 < requests.size(); ++i)
        if (requests[i].header.subId == DIZ_MSG_SUBID_FILE_READ &&
            requests[i + 1].header.subId == DIZ_MSG_SUBID_FILE_CLOSE && i > 0 &&
            requests[i - 1].header.subId == DIZ_MSG_SUBID_FILE_READ)
            failedThenClosed = true;
    EXPECT_TRUE(failedThenClosed);
}

TEST_F(ZaltorRig, BadFilesFailAloneAndNothingStoredIsLost)
{
    using TestSupport::ZaltorModel;
    model->addLog("dives", "GOOD.LOG", "123", "2016-03-01T09:00:00");
    storeEarlier("OLD.LOG", "2015-01-01T00:00:00", "dive-123-OLD-2015-01-01T00_00_00.zml");
    Util::writeFileAtomically((dataDirectory / "dive-123-OLD-2015-01-01T00_00_00.zml").string(), "kept");
    // A file of another log that has this name already: never overwritten.
    Util::writeFileAtomically((dataDirectory / "dive-123-TAKEN-2016-03-05T09_00_00.zml").string(), "other");
    model->addLog("dives", "TAKEN.LOG", "123", "2016-03-05T09:00:00");
    model->putFile("dives/JUNK.LOG", Bytes{'Z', 'B', 'E', 'M', '0', '1', '0', '2', 0xFF, 0xFF, 0x01});
    model->putFile("dives/NOHDR.LOG", ZaltorModel::logFile("DeviceLog", "123", "", 0));
    model->putFile("dives/NOTIME.LOG", ZaltorModel::logFile("DeviceLog", "123", "", 1830));
    model->putFile("dives/NOSER.LOG", ZaltorModel::logFile("DeviceLog", "", "2016-03-02T09:00:00"));
    model->putFile("dives/BADTIME.LOG", ZaltorModel::logFile("DeviceLog", "123", "2016-13-45T99:00:00"));
    model->putFile("dives/HUGE.LOG", ZaltorModel::logFile("DeviceLog", "123", "2016-03-03T09:00:00"));
    model->claimSize("0:/dives/HUGE.LOG", 0xFFFFFFFFu);
    model->putFile("dives/EMPTY.LOG", Bytes());
    model->addLog("dives", "NODOT", "123", "2016-03-04T09:00:00");
    model->putFile("dives/EVIL.LOG", ZaltorModel::logFile("DeviceLog", "../../x", "2016-03-06T09:00:00"));
    model->addLog("dives", "AB.LOG", "123", "2016-03-07T09:00:00");
    model->addLog("dives", "AC.LOG", "123", "2016-03-07T09:00:01");
    model->aliasFile("0:/dives/A.B.LOG", "dives/AB.LOG");
    model->aliasFile("0:/dives/A.C.LOG", "dives/AC.LOG");
    model->setListing("0:/dives", {{1, "JUNK.LOG"}, {1, "NOHDR.LOG"}, {1, "NOTIME.LOG"}, {1, "NOSER.LOG"},
                                   {1, "BADTIME.LOG"}, {1, "HUGE.LOG"}, {1, "EMPTY.LOG"}, {1, "NODOT"},
                                   {1, "../../etc/x.LOG"}, {1, "EVIL.LOG"}, {1, "A.B.LOG"}, {1, "A.C.LOG"},
                                   {1, "TAKEN.LOG"}, {1, "GOOD.LOG"}});
    LogCapture log;
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDiveLogs());
    EXPECT_EQ(1u, LogCapture::count("Zaltor: Failed to parse log JUNK.LOG"));
    EXPECT_EQ(1u, LogCapture::count("Zaltor: Log is missing header, skipping it"));
    EXPECT_EQ(1u, LogCapture::count("NOTIME.LOG lacks its DateTime"));
    EXPECT_EQ(1u, LogCapture::count("NOSER.LOG lacks its SerialNumber"));
    EXPECT_EQ(1u, LogCapture::count("BADTIME.LOG has a time that does not read"));
    EXPECT_EQ(1u, LogCapture::count("HUGE.LOG claims 4294967295 bytes"));
    EXPECT_EQ(1u, LogCapture::count("Zaltor: Unexcpected log filename -> skiping file"));
    // Each file that did not reach the library, the one that reads as
    // empty among them: a blank size answer reads the same.
    EXPECT_EQ(9u, device->logsLeftOut());
    EXPECT_EQ(1u, LogCapture::count("Zaltor: log EMPTY.LOG reads as empty; left out"));

    EXPECT_EQ((std::vector<std::string>{"OLD.LOG", "EVIL.LOG", "A.B.LOG", "A.C.LOG", "TAKEN.LOG", "GOOD.LOG"}),
              storedDeviceNames());
    EXPECT_EQ((std::vector<std::string>{"dive-.._.._x-EVIL-2016-03-06T09_00_00.zml",
                                        "dive-123-A.B-2016-03-07T09_00_00.zml",
                                        "dive-123-A.C-2016-03-07T09_00_01.zml",
                                        "dive-123-GOOD-2016-03-01T09_00_00.zml",
                                        "dive-123-OLD-2015-01-01T00_00_00.zml",
                                        "dive-123-TAKEN-2016-03-05T09_00_00-1.zml",
                                        "dive-123-TAKEN-2016-03-05T09_00_00.zml"}),
              dataFiles());
    EXPECT_EQ("kept", readText(dataDirectory / "dive-123-OLD-2015-01-01T00_00_00.zml"));
    EXPECT_EQ("other", readText(dataDirectory / "dive-123-TAKEN-2016-03-05T09_00_00.zml"));
    EXPECT_FALSE(fs::exists(dataDirectory.parent_path() / "x.LOG"));
    // Every file opened was closed (the one outside the directory did not
    // open).
    EXPECT_EQ(fileRequests(DIZ_MSG_SUBID_FILE_OPEN).size() - 1, fileRequests(DIZ_MSG_SUBID_FILE_CLOSE).size());
}

TEST_F(ZaltorRig, ALogWithoutDeviceFilenameDoesNotEndTheSearch)
{
    // Entries of another kind (no device file name) before the match.
    storeEarlier("", "2015-01-01T00:00:00", "other.zml");
    storeEarlier("0001.LOG", "2016-03-01T09:00:00", "dive-123-0001-2016-03-01T09_00_00.zml");
    EXPECT_TRUE(device->isLogRead("0001.log"));
    EXPECT_FALSE(device->isLogRead("0002.LOG"));
    // By directory: the dive log's name says nothing of an event log's.
    EXPECT_TRUE(device->isLogRead("0001.LOG", "dive"));
    EXPECT_FALSE(device->isLogRead("0001.LOG", "event"));
}

// Logs are told apart by directory and name: a dive named like an event log
// is a log of its own. One starting when an event log or another dive does
// is not skipped as read either: the library enters it under a start of its
// own, and the next load reads nothing again.
TEST_F(ZaltorRig, ADiveNamedOrTimedLikeAnEventLogIsNoEventLog)
{
    model->addLog("zaevlog", "0001.LOG", "123", "2016-03-01T08:00:00");
    model->addLog("dives", "0001.LOG", "123", "2016-03-01T09:00:00");
    model->addLog("dives", "0002.LOG", "123", "2016-03-01T08:00:00");
    // Two dives of one directory starting in the same second.
    model->addLog("dives", "0005.LOG", "123", "2016-03-01T09:00:00", 4);
    // A millisecond start: the name drops the fraction, the entry keeps it.
    model->addLog("rndlogs", "R1.LOG", "123", "2016-03-01T08:30:00.125");
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDevice());
    EXPECT_EQ((std::vector<std::string>{"dive-123-0001-2016-03-01T09_00_00.zml",
                                        "dive-123-0002-2016-03-01T08_00_00.zml",
                                        "dive-123-0005-2016-03-01T09_00_00.zml",
                                        "event-123-0001-2016-03-01T08_00_00.zml",
                                        "rnd-123-R1-2016-03-01T08_30_00.zml"}),
              dataFiles());
    std::vector<std::string> times;
    for (const auto& child : libraryLogs())
        times.push_back(child.second.get<std::string>("LogType") + " " + child.second.get<std::string>("LogTime"));
    std::sort(times.begin(), times.end());
    EXPECT_EQ((std::vector<std::string>{"dive 2016-03-01T08:00:00#2", "dive 2016-03-01T09:00:00",
                                        "dive 2016-03-01T09:00:00#2", "event 2016-03-01T08:00:00",
                                        "rnd 2016-03-01T08:30:00.125"}),
              times);
    EXPECT_EQ(0u, device->logsLeftOut());

    // Nothing is stored again.
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDevice());
    EXPECT_EQ(5u, libraryLogs().count("Log"));
    EXPECT_EQ(5u, dataFiles().size());
    EXPECT_EQ(0u, device->logsLeftOut());
}

TEST_F(ZaltorRig, SettingsLoadAndSave)
{
    Tree settings;
    settings.put("zml.DeviceSettings.Name", "Reef");
    settings.put("zml.DeviceSettings.Units.Depth", 1);
    settings.put("zml.DeviceSettings.Diving.Salinity", 1025);
    model->setSettings(settings);

    Tree tree;
    tree.put("zml.Old", "gone");
    tree.put("device.serial", "kept");
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadSettings(tree));
    EXPECT_EQ("Reef", tree.get<std::string>("zml.DeviceSettings.Name"));
    EXPECT_EQ(1025, tree.get<int>("zml.DeviceSettings.Diving.Salinity"));
    EXPECT_FALSE(tree.get_child_optional("zml.Old"));
    EXPECT_EQ("kept", tree.get<std::string>("device.serial"));
    std::vector<int> subIds;
    for (const DizPacket& p : sim->requests())
        if (p.header.id == DIZ_MSG_ID_SETTINGS)
            subIds.push_back(p.header.subId);
    ASSERT_FALSE(subIds.empty());
    EXPECT_EQ(4, subIds.front());
    EXPECT_EQ(0, subIds.back());

    // Saved: the whole tree with the device's descriptors, on 17/1.
    tree.put("zml.DeviceSettings.Name", "Wreck");
    ASSERT_EQ(DEVICE_RESULT_OK, device->saveSettings(tree));
    TestSupport::DizMarkupScript::Write written = model->writtenSettings();
    ASSERT_TRUE(written.complete);
    ASSERT_TRUE(written.decoded);
    EXPECT_EQ("Wreck", written.tree.get<std::string>("zml.DeviceSettings.Name"));
    EXPECT_EQ(1025, written.tree.get<int>("zml.DeviceSettings.Diving.Salinity"));

    // Plans when there are no settings.
    Tree plans;
    Tree plan;
    plan.put("Name", "Deep");
    plan.put("Depth", 40);
    plans.add_child("zml.Plans.Plan", plan);
    ASSERT_EQ(DEVICE_RESULT_OK, device->saveSettings(plans));
    written = model->writtenSettings();
    ASSERT_TRUE(written.decoded);
    EXPECT_EQ("Deep", written.tree.get<std::string>("zml.Plans.Plan.Name"));
}

TEST_F(ZaltorRig, SettingsThatAreMissingOrDoNotEncodeAreNotWritten)
{
    LogCapture log;
    auto writes = [this] {
        std::size_t n = 0;
        for (const DizPacket& p : sim->requests())
            n += p.header.id == DIZ_MSG_ID_SETTINGS && p.header.subId == 1;
        return n;
    };
    Tree none;
    none.put("device.serial", "x");
    EXPECT_EQ(DEVICE_RESULT_OK, device->saveSettings(none));
    EXPECT_TRUE(LogCapture::contains("Not saving settings to device because they are not available."));
    Tree unknown;
    unknown.put("zml.DeviceSettings.Unknown", 3);
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, device->saveSettings(unknown));
    EXPECT_EQ(1u, LogCapture::count("ZaltorDevice::saveSettings: could not encode settings"));
    EXPECT_EQ(0u, writes());

    // An answer that does not decode.
    model->markup().setSettingsMessage(Bytes{'Z', 'B', 'E', 'M', '0', '1', '0', '2', 0x07, 0x40, 0x01});
    Tree tree;
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, device->loadSettings(tree));
    EXPECT_TRUE(LogCapture::contains("ZaltorDevice::loadSettings: Failed to decode content"));
    // A settings read that fails.
    TestSupport::DizSimulator::Fault fault;
    fault.id = DIZ_MSG_ID_SETTINGS;
    fault.subId = 0;
    fault.errorFlags = DIZ_ERROR_FLAG_FAILED;
    sim->addFault(fault);
    EXPECT_NE(DEVICE_RESULT_OK, device->loadSettings(tree));
}

TEST_F(ZaltorRig, AnImageFileGivesTheSameLibrary)
{
    model->addLog("zaevlog", "E1.LOG", "123", "2016-03-01T08:00:00");
    model->addLog("dives", "D1.LOG", "123", "2016-03-01T09:00:00", 60);
    const fs::path image = dataDirectory.parent_path() / ("zaltor-image-" + identity.serial + ".img");
    ASSERT_TRUE(model->saveImage(image.string()));
    ASSERT_TRUE(device->setImageFile(image.string()));
    sim->clearRecording();
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDevice());
    EXPECT_TRUE(fileRequests().empty());
    EXPECT_EQ((std::vector<std::string>{"dive-123-D1-2016-03-01T09_00_00.zml",
                                        "event-123-E1-2016-03-01T08_00_00.zml"}),
              dataFiles());
    std::vector<ZaltorDevice::DirEntry> entries;
    ASSERT_EQ(DEVICE_RESULT_OK, device->getDirectoryEntries("0:/", entries));
    std::map<std::string, uint32_t> types;
    for (const auto& e : entries)
        types[e.name] = e.type;
    EXPECT_EQ(1u, types["FILECNT.DAT"]);
    EXPECT_EQ(2u, types["DIVES"] | types["dives"]);

    // Back to the device.
    EXPECT_FALSE(device->setImageFile(""));
    ASSERT_EQ(DEVICE_RESULT_OK, device->getDirectoryEntries("0:/dives", entries));
    EXPECT_FALSE(fileRequests(DIZ_MSG_SUBID_FILE_DIRECTORY_OPEN).empty());
    fs::remove(image);
}

TEST_F(ZaltorRig, SaveFileAndReset)
{
    Bytes content(450);
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = uint8_t(i * 7);
    ASSERT_EQ(DEVICE_RESULT_OK, device->saveFile("0:/dives/NEW.DAT", content.data(), uint32_t(content.size())));
    EXPECT_EQ(content, model->file("dives/NEW.DAT"));
    const std::vector<DizPacket> opens = fileRequests(DIZ_MSG_SUBID_FILE_OPEN);
    ASSERT_EQ(1u, opens.size());
    EXPECT_EQ(1, opens[0].data[0]);
    const std::vector<DizPacket> writes = fileRequests(DIZ_MSG_SUBID_FILE_WRITE);
    EXPECT_EQ(3u, writes.size());
    for (const DizPacket& p : writes)
        EXPECT_LE(p.header.dataSize - 8u, identity.maxPacketSize - 8u);

    // A failing piece: closed, its result.
    TestSupport::DizSimulator::Fault fault;
    fault.id = DIZ_MSG_ID_FILE;
    fault.subId = DIZ_MSG_SUBID_FILE_WRITE;
    fault.errorFlags = DIZ_ERROR_FLAG_FAILED;
    sim->addFault(fault);
    sim->clearRecording();
    EXPECT_NE(DEVICE_RESULT_OK, device->saveFile("0:/dives/NEW2.DAT", content.data(), uint32_t(content.size())));
    ASSERT_FALSE(fileRequests().empty());
    EXPECT_EQ(DIZ_MSG_SUBID_FILE_CLOSE, fileRequests().back().header.subId);
    sim->clearFaults();

    sim->clearRecording();
    EXPECT_EQ(DEVICE_RESULT_OK, device->resetDevice());
    bool reset = false;
    for (const DizPacket& p : sim->requests())
        reset |= p.header.id == DIZ_MSG_ID_SYSTEM && p.header.subId == DIZ_MSG_SUBID_RESET;
    EXPECT_TRUE(reset);
    fault.id = DIZ_MSG_ID_SYSTEM;
    fault.subId = DIZ_MSG_SUBID_RESET;
    sim->addFault(fault);
    EXPECT_EQ(DEVICE_RESULT_ERROR, device->resetDevice());
}
} // namespace tests_Wrist_test_zaltor_device

} // namespace ZaltorTest

namespace ZaltorTest {

namespace tests_Wrist_test_zaltor_device {
namespace {

// The entries a forked load makes before it is killed; the one it is
// killed at, counted from 1.
int g_entries = 0;
int g_killAt = 0;

void killAtEntry(const Tree&, const Tree&)
{
    if (++g_entries == g_killAt)
        ::_exit(0);
}

// The files the index on disk names.
std::vector<std::string> namedFiles(const fs::path& directory)
{
    Tree index;
    boost::property_tree::read_xml((directory / Tarvo::LogLibrary::kIndexFileName).string(), index);
    std::vector<std::string> out;
    for (const auto& [key, device] : index.get_child("Devices", Tree()))
        for (const auto& [logKey, log] : device.get_child("Logs", Tree()))
            for (const char* name : {"Filename", "ZmlFilename"})
                if (auto file = log.get_optional<std::string>(name))
                    out.push_back(*file);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

} // namespace

TEST_F(ZaltorRig, ALogKilledBetweenItsFileAndItsEntryIsTakenOverAndNotStoredAgain)
{
    // An event log, a dive of the same second and two more dives; the load
    // is killed as it would enter each of them in turn, its file written.
    model->addLog("zaevlog", "E1.LOG", "123", "2016-03-01T08:00:00");
    model->addLog("dives", "D0.LOG", "123", "2016-03-01T08:00:00");
    model->addLog("dives", "D1.LOG", "123", "2016-03-01T09:00:00", 20);
    model->addLog("dives", "D2.LOG", "123", "2016-03-01T10:00:00");
    const fs::path image = dataDirectory.parent_path() / ("zaltor-crash-" + identity.serial + ".img");
    ASSERT_TRUE(model->saveImage(image.string()));
    Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
    const std::vector<std::string> all = {"D0.LOG", "D1.LOG", "D2.LOG", "E1.LOG"};
    for (int killAt = 1; killAt <= 4; ++killAt) {
        SCOPED_TRACE("killed at entry " + std::to_string(killAt));
        for (const auto& entry : fs::directory_iterator(dataDirectory))
            fs::remove_all(entry.path());
        std::ofstream(dataDirectory / Tarvo::LogLibrary::kIndexFileName)
            << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Devices/>\n";
        ASSERT_TRUE(library.load());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(30);
            g_killAt = killAt;
            Tarvo::LibraryDetail::setEntryObserverForTesting(&killAtEntry);
            if (device->setImageFile(image.string()))
                device->loadDevice();
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        // The next start names every file there, the one written last
        // included; the next sync stores the other logs, each once.
        ASSERT_TRUE(library.load());
        EXPECT_EQ(namedFiles(dataDirectory), dataFiles());
        EXPECT_EQ(libraryLogs().size(), std::size_t(killAt));
        ASSERT_TRUE(device->setImageFile(image.string()));
        ASSERT_EQ(DEVICE_RESULT_OK, device->loadDevice());
        std::vector<std::string> stored = storedDeviceNames();
        std::sort(stored.begin(), stored.end());
        EXPECT_EQ(all, stored);
        EXPECT_EQ(all.size(), dataFiles().size());
        EXPECT_EQ(namedFiles(dataDirectory), dataFiles());
        EXPECT_FALSE(device->setImageFile(""));
    }
    fs::remove(image);
}
} // namespace tests_Wrist_test_zaltor_device

} // namespace ZaltorTest
