// Moves of a third-generation wrist computer against the simulator's log
// book: exercises that the PMEM ring writer put into the device's memory
// (in one area, or in two when the slice runs over the end of the ring), the
// load with its filters into binary log files and the real log library on a
// temporary data directory, the file names, failing moves, the marks and
// the pending marks at a later connection.

#include "MirelRig.h"

#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Storage/LogLibraryDetail.h"
#include "Tarvo/Tasks/DizPmemTasks.h"
#include "support/DizSilenceClock.h"
#include "support/MirelLogBook.h"

#include <boost/property_tree/xml_parser.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>

namespace tests_Wrist_test_mirel_moves {
using namespace MirelTest;
using TestSupport::MirelLogBook;
namespace fs = std::filesystem;

namespace {

constexpr const char* kT1 = "2016-03-01T08:00:00";
constexpr const char* kT2 = "2016-03-01T09:30:00";
constexpr const char* kT3 = "2016-03-01T11:15:00";
constexpr const char* kT4 = "2016-03-02T07:00:00";

class MirelMoves : public MirelRig {
protected:
    void SetUp() override
    {
        MirelRig::SetUp();
        if (HasFatalFailure())
            return;
        book = std::make_unique<MirelLogBook>(*mirel);
        // Without a log definition the library keeps each stored file as
        // it came, so its bytes can be compared.
        library().setDevicesFile("");
    }
    void TearDown() override
    {
        library().setDevicesFile("");
        book.reset();
        MirelRig::TearDown();
    }

    static Tarvo::LogLibrary& library() { return Tarvo::LogLibrary::appInstance(); }

    void useShippedLogDefinition()
    {
        library().setDevicesFile(std::string(TARVO_SOURCE_DIR) + "/config/Devices.xml");
        library().setUtf8Test(DravikDevice::Utf8TestFunction(&DravikDevice::supportsUtf8Encoding));
    }

    std::string fileOf(const std::string& time) const
    {
        return (dataDirectory / MirelDevice::moveFileName(identity.serial, time)).string();
    }

    Tree entryOf(const std::string& time) const { return library().getDeviceLog(identity.serial, time); }

    // The index as "library.xml" on disk holds it.
    Tree savedLog(const std::string& time) const
    {
        Tree index;
        boost::property_tree::read_xml((dataDirectory / "library.xml").string(), index);
        for (const auto& device : index.get_child("Devices"))
            if (device.second.get<std::string>("Serial", "") == identity.serial)
                for (const auto& log : device.second.get_child("Logs", Tree()))
                    if (log.second.get<std::string>("LogTime", "") == time)
                        return log.second;
        return Tree();
    }

    // Start addresses of the raw reads, in order.
    std::vector<uint32_t> rawReadAddresses() const
    {
        std::vector<uint32_t> out;
        for (const DizPacket& p : requestsOf(DIZ_MSG_ID_APP_CUSTOM, 23))
            if (p.data.size() >= 4)
                out.push_back(uint32_t(p.data[0]) | uint32_t(p.data[1]) << 8 | uint32_t(p.data[2]) << 16 |
                              uint32_t(p.data[3]) << 24);
        return out;
    }

    // A library log of this device as an upload leaves it.
    void storeUploaded(const std::string& time, const char* marked)
    {
        Tree info;
        info.put("LogTime", time);
        info.put("PVSyncTime", "2016-03-10T12:00:00");
        if (marked)
            info.put("MarkedToDevice", marked);
        Tree id;
        id.put("serial", identity.serial);
        id.put("model", "Mirel");
        id.put("version.software", "1.6.10");
        library().addDeviceLog(id, info);
    }

    std::unique_ptr<MirelLogBook> book;
};

TEST_F(MirelMoves, NewMovesAreStoredAsTheirBytesAndEnteredInTheLibrary)
{
    book->addExercise(kT1, MirelLogBook::exercise(kT1));
    book->addExercise(kT2, MirelLogBook::exercise(kT2, 40), MirelLogBook::Layout::TwoAreas);
    book->addExercise(kT3, MirelLogBook::exercise(kT3));
    book->addExercise(kT4, MirelLogBook::exercise(kT4), MirelLogBook::Layout::OneArea, true);
    ASSERT_GE(book->entries()[1].start2, 0) << "the second move lies in two areas";
    ASSERT_LT(book->entries()[1].start2, book->entries()[1].start1);

    MirelDevice& d = makeDevice();
    ProgressRecorder progress;
    d.setProgressCB(&ProgressRecorder::callback, &progress);
    ASSERT_EQ(d.loadDevice(), DEVICE_RESULT_OK);

    EXPECT_EQ(d.getTree().get<std::string>("device.serial"), identity.serial);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string time = book->entries()[i].time;
        SCOPED_TRACE(time);
        // Area 1 then area 2, back to back, nothing added.
        EXPECT_EQ(readFile(fileOf(time)), book->moveBytes(i));
        const Tree entry = entryOf(time);
        EXPECT_EQ(entry.get<std::string>("Filename", ""), fs::path(fileOf(time)).filename().string());
        EXPECT_EQ(entry.get<std::string>("MarkedToDevice", ""), "false");
        EXPECT_EQ(entry.get<std::string>("SyncedTime", "").size(), 19u);
        EXPECT_EQ(savedLog(time).get<std::string>("MarkedToDevice", ""), "false") << "index saved";
        // The load tree's log-book entry names the file.
        bool named = false;
        for (const auto& e : d.getTree().get_child(MirelDevice::kLogBookEntriesPath))
            named |= e.second.get<std::string>("Time", "") == time &&
                     e.second.get<std::string>("FileName", "") == fileOf(time);
        EXPECT_TRUE(named);
    }
    EXPECT_TRUE(entryOf(kT4).empty()) << "synced on the device: not a new move";
    EXPECT_FALSE(fs::exists(fileOf(kT4)));

    // The two areas of the second move are read area 1 first.
    const auto reads = rawReadAddresses();
    const auto e2 = book->entries()[1];
    auto first = std::find(reads.begin(), reads.end(), uint32_t(e2.start1));
    auto second = std::find(reads.begin(), reads.end(), uint32_t(e2.start2));
    ASSERT_NE(first, reads.end());
    ASSERT_NE(second, reads.end());
    EXPECT_LT(first, second);

    // The moves' progress runs up to 1 and the handler is let go after.
    {
        std::lock_guard<std::mutex> guard(progress.lock);
        ASSERT_FALSE(progress.values.empty());
        EXPECT_FLOAT_EQ(progress.values.back(), 1.0f);
    }
    EXPECT_FALSE(d.progressHandler().armed());
    EXPECT_EQ(d.progressHandler().total(), 0u);

    // A second load finds nothing new and reads no log memory.
    sim->clearRecording();
    ASSERT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
    EXPECT_TRUE(rawReadAddresses().empty());
}

TEST_F(MirelMoves, StoredMovesBecomeZmlDocumentsInTheDataDirectory)
{
    useShippedLogDefinition();
    book->addExercise(kT1, MirelLogBook::exercise(kT1));
    book->addExercise(kT2, MirelLogBook::exercise(kT2, 30), MirelLogBook::Layout::TwoAreas);
    MirelDevice& d = makeDevice();
    ASSERT_EQ(d.loadDevice(), DEVICE_RESULT_OK);

    for (const char* time : {kT1, kT2}) {
        SCOPED_TRACE(time);
        const Tree saved = savedLog(time);
        const std::string zml = saved.get<std::string>("ZmlFilename", "");
        ASSERT_FALSE(zml.empty());
        Tree document;
        boost::property_tree::read_xml((dataDirectory / zml).string(), document);
        EXPECT_EQ(document.get<std::string>("zml.DeviceLog.Header.DateTime", ""), time);
        EXPECT_EQ(saved.get<std::string>("MarkedToDevice", ""), "false");
        EXPECT_FALSE(fs::exists(fileOf(time))) << "the binary file goes once its document is named";
    }
}

TEST_F(MirelMoves, EveryFilterZeroMoveIsLoadedAndAnEmptyBookTouchesNothing)
{
    MirelDevice& d = makeDevice();
    ProgressRecorder progress;
    d.setProgressCB(&ProgressRecorder::callback, &progress);
    // An empty log book: nothing read, no file, progress of the settings only.
    ASSERT_EQ(d.loadDevice(MirelDevice::MOVE_LOAD_ALL), DEVICE_RESULT_OK);
    EXPECT_TRUE(rawReadAddresses().empty());
    EXPECT_TRUE(library().getDeviceLogs(identity.serial).empty());

    book->addExercise(kT1, MirelLogBook::exercise(kT1), MirelLogBook::Layout::OneArea, true);
    book->addExercise(kT2, MirelLogBook::exercise(kT2), MirelLogBook::Layout::OneArea, std::nullopt);
    ASSERT_EQ(d.loadDevice(MirelDevice::MOVE_LOAD_ALL), DEVICE_RESULT_OK);
    EXPECT_FALSE(entryOf(kT1).empty());
    EXPECT_FALSE(entryOf(kT2).empty());
}

// ---- The load list ------------------------------------------------------------------

struct FilterCase {
    const char* name;
    MirelDevice::MoveLoadFilter filter;
    // Entries: "time|flag" with flag t, f or - (absent); a leading '*' marks
    // a Time the library already holds.
    std::vector<const char*> entries;
    std::vector<const char*> chosen;
};

class MirelMovesFilter : public MirelMoves, public testing::WithParamInterface<FilterCase> {};

TEST_P(MirelMovesFilter, ChoosesTheEntries)
{
    MirelDevice& d = makeDevice();
    Tree entries;
    for (std::string row : GetParam().entries) {
        const bool held = row[0] == '*';
        if (held)
            row.erase(0, 1);
        const std::string time = row.substr(0, row.find('|'));
        const char flag = row.back();
        Tree e;
        e.put("Time", time);
        if (flag != '-')
            e.put("IsPvSynced", flag == 't' ? "true" : "false");
        e.put("MemArea.StartAddress1", 1000000);
        e.put("MemArea.EndAddress1", 1000100);
        entries.add_child("Entry", e);
        if (held)
            storeUploaded(time, nullptr);
    }
    entries.put("Other", "ignored");
    const Tree list = d.getLogsToLoad(entries, GetParam().filter);
    std::vector<std::string> chosen;
    for (const auto& item : list)
        if (item.first == "Entry")
            chosen.push_back(item.second.get<std::string>("Time"));
    EXPECT_EQ(chosen, std::vector<std::string>(GetParam().chosen.begin(), GetParam().chosen.end()));
    EXPECT_EQ(list.get<int>("TotalCount"), int(chosen.size()));
    EXPECT_EQ(list.get<int>("TotalSize"), int(chosen.size()) * 100);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MirelMovesFilter,
    testing::Values(
        FilterCase{"AllTakesEveryEntryTheLibraryLacks", MirelDevice::MOVE_LOAD_ALL,
                   {"2016-01-01T10:00:00|t", "2016-01-02T10:00:00|f", "2016-01-03T10:00:00|-", "*2016-01-04T10:00:00|f"},
                   {"2016-01-01T10:00:00", "2016-01-02T10:00:00", "2016-01-03T10:00:00"}},
        FilterCase{"NewTakesOnlyFlaggedNotSynced", MirelDevice::MOVE_LOAD_NEW,
                   {"2016-01-01T10:00:00|t", "2016-01-02T10:00:00|f", "2016-01-03T10:00:00|-", "*2016-01-04T10:00:00|f",
                    "2016-01-05T10:00:00|f"},
                   {"2016-01-02T10:00:00", "2016-01-05T10:00:00"}},
        FilterCase{"LatestTakesEveryEntryOfTheLatestUnsyncedTime", MirelDevice::MOVE_LOAD_LATEST_UNSYNCED,
                   {"2016-01-03T10:00:00|f", "2016-01-05T10:00:00|f", "2016-01-04T10:00:00|f", "2016-01-05T10:00:00|t",
                    "*2016-01-09T10:00:00|f", "2016-01-08T10:00:00|t"},
                   {"2016-01-05T10:00:00", "2016-01-05T10:00:00"}},
        FilterCase{"LatestOfEqualTimesWithFractionsIsTheFirst", MirelDevice::MOVE_LOAD_LATEST_UNSYNCED,
                   {"2016-01-05T10:00:00.000|f", "2016-01-05T10:00:00|f"},
                   {"2016-01-05T10:00:00.000"}},
        FilterCase{"LatestWithNothingUnsynced", MirelDevice::MOVE_LOAD_LATEST_UNSYNCED,
                   {"2016-01-03T10:00:00|t", "2016-01-04T10:00:00|-", "*2016-01-05T10:00:00|f"}, {}},
        FilterCase{"LatestNeverBefore2000", MirelDevice::MOVE_LOAD_LATEST_UNSYNCED,
                   {"1999-12-31T23:59:59|f", "2000-01-01T00:00:00|f"}, {}}),
    [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

struct NameCase {
    const char* serial;
    const char* time;
    const char* name; // "" when the Time does not parse
};

TEST(MirelMovesFileName, IsBuiltFromTheParsedTime)
{
    const NameCase rows[] = {
        {"1234567890", "2015-06-01T10:20:30", "binlog_1234567890-2015-06-01T10_20_30.bin"},
        {"1234567890", "2015-06-01T10:20:30.250", "binlog_1234567890-2015-06-01T10_20_30.bin"},
        // The device's separators do not reach the name.
        {"1234567890", "2015/06/01T10:20:30", "binlog_1234567890-2015-06-01T10_20_30.bin"},
        {"12/34", "2015-06-01T10:20:30", "binlog_12_34-2015-06-01T10_20_30.bin"},
        // Whatever the parse reads, the name holds no path.
        {"1234567890", "../../2015-06-01T10:20:30", "binlog_1234567890-2015-06-01T10_20_30.bin"},
        {"1234567890", "../../etc/passwd", ""},
        {"1234567890", "2015-06-01T10:20:30Z/../../x", ""},
        {"1234567890", "2015-06-01", ""},
        {"1234567890", "", ""},
    };
    for (const NameCase& row : rows)
        EXPECT_EQ(MirelDevice::moveFileName(row.serial, row.time), row.name) << row.time;
}

TEST_F(MirelMoves, TimesThatNameTheSameFileGetSuffixesAndBadTimesAreSkipped)
{
    MirelDevice& d = makeDevice();
    // Another move's file already lies under the plain name of the third.
    const std::string taken = fileOf("2015-07-01T10:00:00");
    ASSERT_TRUE(Util::writeFileFromBuffer(taken, "x", 1));
    Tree entries;
    for (const char* time : {"2015-06-01T10:20:30", "2015-06-01T10:20:30.250", "2015-07-01T10:00:00",
                             "../etc/passwd", "T10:20:30/../x"}) {
        Tree e;
        e.put("Time", time);
        e.put("IsPvSynced", "false");
        e.put("MemArea.StartAddress1", 1000000);
        e.put("MemArea.EndAddress1", 1000010);
        entries.add_child("Entry", e);
    }
    LogCapture log;
    const Tree list = d.getLogsToLoad(entries, MirelDevice::MOVE_LOAD_NEW);
    std::vector<std::string> names;
    for (const auto& item : list)
        if (item.first == "Entry")
            names.push_back(fs::path(item.second.get<std::string>("FileName")).filename().string());
    const std::string prefix = "binlog_" + identity.serial + "-";
    EXPECT_EQ(names, (std::vector<std::string>{prefix + "2015-06-01T10_20_30.bin", prefix + "2015-06-01T10_20_30-1.bin",
                                               prefix + "2015-07-01T10_00_00-1.bin"}));
    for (const auto& item : list) {
        if (item.first == "Entry") {
            EXPECT_EQ(fs::path(item.second.get<std::string>("FileName")).parent_path(), dataDirectory);
        }
    }
    EXPECT_TRUE(log.contains("is no time; skipped"));
    EXPECT_EQ(list.get<int>("LeftOut"), 2);
    EXPECT_EQ(readFile(taken), Bytes{'x'});
}

// A move with the start time of a stored one is another move unless it lies
// where the stored one lay; it is stored under a key of its own and marked
// with the device's time.
TEST_F(MirelMoves, AMoveWithAStoredMovesTimeArrivingLaterIsStoredAndMarked)
{
    book->addExercise(kT1, MirelLogBook::exercise(kT1));
    ASSERT_EQ(makeDevice().loadDevice(), DEVICE_RESULT_OK);
    // The ring's next slice touches the first one's bytes: the stored copy
    // is what the first load read.
    const Bytes first = book->moveBytes(0);
    book->addExercise(kT1, MirelLogBook::exercise(kT1, 40));
    const std::vector<Bytes> moves{first, book->moveBytes(1)};
    sim->clearRecording();
    MirelDevice& d = makeDevice();
    ASSERT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(d.logsLeftOut(), 0u);
    const std::string second = std::string(kT1) + "#2";
    for (const auto& [key, index] : {std::pair<std::string, std::size_t>{kT1, 0}, {second, 1}}) {
        SCOPED_TRACE(key);
        const std::string file = entryOf(key).get<std::string>("Filename", "");
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(readFile((dataDirectory / file).string()), moves[index]);
    }
    const auto reads = rawReadAddresses();
    EXPECT_EQ(std::count(reads.begin(), reads.end(), uint32_t(book->entries()[0].start1)), 0);
    EXPECT_EQ(std::count(reads.begin(), reads.end(), uint32_t(book->entries()[1].start1)), 1);

    // Both are known at the next load, also as the saved index holds them.
    ASSERT_TRUE(library().load());
    sim->clearRecording();
    MirelDevice& again = makeDevice();
    ASSERT_EQ(again.loadDevice(), DEVICE_RESULT_OK);
    EXPECT_TRUE(rawReadAddresses().empty());

    // Uploaded while its mark failed: the mark carries the device's time.
    Tree put;
    put.put("PVSyncTime", "2016-03-10T12:00:00");
    put.put("MarkedToDevice", false);
    ASSERT_TRUE(library().updateDeviceLogInfo(identity.serial, second, put, Tree(), true));
    again.writePendingMoveStatus();
    ASSERT_EQ(book->marks().size(), 1u);
    EXPECT_EQ(book->marks()[0].time, kT1);
    EXPECT_EQ(entryOf(second).count("MarkedToDevice"), 0u);
}

// A library that kept no area with its moves still knows them.
TEST_F(MirelMoves, AMoveStoredWithoutItsAreaIsNotLoadedAgain)
{
    book->addExercise(kT1, MirelLogBook::exercise(kT1));
    storeUploaded(kT1, nullptr);
    MirelDevice& d = makeDevice();
    ASSERT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
    EXPECT_TRUE(rawReadAddresses().empty());
    EXPECT_TRUE(entryOf(std::string(kT1) + "#2").empty());
}

// A move an earlier version stored without its area, uploaded and flagged
// synced on the device, and a second move of its time recorded since (the
// clock went back an hour, and the hour's times came again), flagged not
// synced. The stored move is the flagged one whichever the log book lists
// first: the new move is read and stored beside it, at this load and not
// again at the next; the stored move is never read again.
TEST_F(MirelMoves, AMoveOfAStoredMovesTimeWithoutItsAreaIsStored)
{
    for (const bool newFirst : {false, true}) {
        SCOPED_TRACE(newFirst ? "the new move listed first" : "the stored move listed first");
        book->clear();
        const std::string time = newFirst ? "2016-10-30T02:30:00" : "2016-10-29T02:30:00";
        const auto addStored = [&] {
            book->addExercise(time, MirelLogBook::exercise(time), MirelLogBook::Layout::OneArea, true);
        };
        const auto addNew = [&] { book->addExercise(time, MirelLogBook::exercise(time, 40)); };
        if (newFirst) {
            addNew();
            addStored();
        } else {
            addStored();
            addNew();
        }
        const std::size_t fresh = newFirst ? 0 : 1;
        storeUploaded(time, nullptr);
        sim->clearRecording();
        MirelDevice& d = makeDevice();
        ASSERT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
        EXPECT_EQ(d.logsLeftOut(), 0u);
        const Tree second = entryOf(time + "#2");
        ASSERT_FALSE(second.empty()) << "the new move was not stored";
        EXPECT_EQ(readFile((dataDirectory / second.get<std::string>("Filename", "")).string()),
                  book->moveBytes(fresh));
        const auto reads = rawReadAddresses();
        EXPECT_EQ(std::count(reads.begin(), reads.end(), uint32_t(book->entries()[1 - fresh].start1)), 0);

        sim->clearRecording();
        ASSERT_EQ(makeDevice().loadDevice(), DEVICE_RESULT_OK);
        EXPECT_TRUE(rawReadAddresses().empty());
        EXPECT_TRUE(entryOf(time + "#3").empty());
    }
}

// Two moves of one start stored without their areas: one uploaded and
// marked on the device, its twin refused by the web and never marked. The
// device flags by time, so the mark flagged both entries; a third move of
// that start recorded since, not flagged, is read and stored (as "#3"),
// not taken for the refused twin, and not again at the next load.
TEST_F(MirelMoves, AThirdMoveOfAStartWhoseTwinTheWebRefusedIsStored)
{
    const std::string time = kT1;
    book->addExercise(time, MirelLogBook::exercise(time), MirelLogBook::Layout::OneArea, true);
    book->addExercise(time, MirelLogBook::exercise(time, 40), MirelLogBook::Layout::OneArea, true);
    book->addExercise(time, MirelLogBook::exercise(time, 50));
    storeUploaded(time, nullptr);
    Tree refused;
    refused.put("LogTime", time);
    refused.put("Filename", "twin.bin");
    refused.put("MarkedToDevice", "false");
    refused.put("PVStatusCode", 409);
    refused.put("ContentStatus", "invalid");
    Tree id;
    id.put("serial", identity.serial);
    id.put("model", "Mirel");
    id.put("version.software", "1.6.10");
    library().addDeviceLog(id, refused);
    ASSERT_FALSE(entryOf(time + "#2").empty());

    sim->clearRecording();
    MirelDevice& d = makeDevice();
    ASSERT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(d.logsLeftOut(), 0u);
    const Tree third = entryOf(time + "#3");
    ASSERT_FALSE(third.empty()) << "the third move was not stored";
    EXPECT_EQ(readFile((dataDirectory / third.get<std::string>("Filename", "")).string()), book->moveBytes(2));

    sim->clearRecording();
    ASSERT_EQ(makeDevice().loadDevice(), DEVICE_RESULT_OK);
    EXPECT_TRUE(rawReadAddresses().empty());
    EXPECT_TRUE(entryOf(time + "#4").empty());
}

// A move an earlier version stored (its area not kept), uploaded, its mark
// written or still pending, then a twin of its start recorded with as many
// bytes (the clock went back an hour). Whether the stored move's entry is
// still listed or has gone round, and whether the library keeps its binary
// file or only its ZML document, the stored move stands for its own entry
// alone, known by its recorded bytes: the twin is read and stored, the
// stored move keeps its area, and the next load reads nothing.
TEST_F(MirelMoves, AMoveStoredWithoutItsAreaIsKnownByItsContentNotByAnotherMoveOfItsTime)
{
    int day = 0;
    for (const bool converted : {false, true})
        for (const bool listed : {false, true})
            for (const bool marked : {true, false}) {
                SCOPED_TRACE(std::string(converted ? "document" : "binary file") +
                             (listed ? ", its entry listed" : ", its entry gone round") +
                             (marked ? ", marked" : ", mark pending"));
                if (converted)
                    useShippedLogDefinition();
                else
                    library().setDevicesFile("");
                book->clear();
                const std::string time = "2016-05-1" + std::to_string(day++) + "T10:00:00";
                book->addExercise(time, MirelLogBook::exercise(time));
                MirelDevice& first = makeDevice();
                ASSERT_EQ(first.loadDevice(), DEVICE_RESULT_OK);
                ASSERT_EQ(fs::exists(fileOf(time)), !converted);
                ASSERT_EQ(entryOf(time).get_child_optional("ZmlFilename").has_value(), converted);
                // As the earlier version left it.
                Tree set;
                set.put("PVSyncTime", "2016-05-20T12:00:00");
                Tree remove;
                remove.put("MoveArea", "");
                if (marked)
                    remove.put("MarkedToDevice", "");
                ASSERT_TRUE(library().updateDeviceLogInfo(identity.serial, time, set, remove, true));
                MirelLogBook::Entry stored = book->entries()[0];
                stored.synced = marked;
                book->setEntry(0, stored);

                std::vector<MirelLogBook::Record> twin = MirelLogBook::exercise(time);
                ++twin.back().back();
                book->addExercise(time, twin);
                const MirelLogBook::Entry fresh = book->entries()[1];
                ASSERT_EQ(fresh.end1 - fresh.start1, stored.end1 - stored.start1) << "as many bytes";
                const MirelLogBook::Bytes twinBytes = book->moveBytes(1);
                if (!listed)
                    book->removeOldest();

                MirelDevice& d = makeDevice();
                ASSERT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
                EXPECT_EQ(d.logsLeftOut(), 0u);
                const Tree second = entryOf(time + "#2");
                ASSERT_FALSE(second.empty()) << "the twin was taken for the stored move";
                const std::string twinArea = std::to_string(fresh.start1) + "/" + std::to_string(fresh.end1) + "///";
                EXPECT_EQ(second.get<std::string>("MoveArea", ""), twinArea);
                if (!converted)
                    EXPECT_EQ(readFile((dataDirectory / second.get<std::string>("Filename", "")).string()),
                              twinBytes);
                const std::string storedArea =
                    std::to_string(stored.start1) + "/" + std::to_string(stored.end1) + "///";
                EXPECT_EQ(entryOf(time).get<std::string>("MoveArea", ""), listed ? storedArea : "");

                sim->clearRecording();
                ASSERT_EQ(makeDevice().loadDevice(), DEVICE_RESULT_OK);
                EXPECT_TRUE(rawReadAddresses().empty());
                EXPECT_TRUE(entryOf(time + "#3").empty());
            }
}

// Where the data directory is copied when a move is entered: what a kill at
// that moment would have left on disk.
fs::path gDirectoryAtEntry;

void copyDirectoryAtEntry(const Tree&, const Tree&)
{
    if (fs::exists(gDirectoryAtEntry))
        return;
    fs::copy(Tarvo::LogLibrary::appInstance().getDataDirectory(), gDirectoryAtEntry, fs::copy_options::recursive);
}

// A load killed after a move's file was written and before its entry, the
// move a second one of a stored move's time: the next start enters that
// file as that move, so it is neither read again nor left named by nothing.
TEST_F(MirelMoves, AMoveKilledBeforeItsEntryIsTakenOverAtTheNextStart)
{
    book->addExercise(kT1, MirelLogBook::exercise(kT1));
    ASSERT_EQ(makeDevice().loadDevice(), DEVICE_RESULT_OK);
    const Bytes first = book->moveBytes(0);
    book->addExercise(kT1, MirelLogBook::exercise(kT1, 40));
    const Bytes second = book->moveBytes(1);

    gDirectoryAtEntry = fs::path(dataDirectory.string() + "-at-entry");
    Tarvo::LibraryDetail::setEntryObserverForTesting(&copyDirectoryAtEntry);
    const DeviceResult loaded = makeDevice().loadDevice();
    Tarvo::LibraryDetail::setEntryObserverForTesting(nullptr);
    ASSERT_EQ(loaded, DEVICE_RESULT_OK);
    ASSERT_TRUE(fs::exists(gDirectoryAtEntry));

    // Started again on what the kill left.
    library().setDataDirectory(gDirectoryAtEntry.string());
    ASSERT_TRUE(library().load());
    std::set<std::string> named;
    for (const auto& [key, bytes] : {std::pair<std::string, Bytes>{kT1, first}, {std::string(kT1) + "#2", second}}) {
        SCOPED_TRACE(key);
        const Tree entry = entryOf(key);
        const std::string file = entry.get<std::string>("Filename", "");
        ASSERT_FALSE(file.empty());
        EXPECT_FALSE(entry.get<std::string>("MoveArea", "").empty());
        EXPECT_EQ(readFile((gDirectoryAtEntry / file).string()), bytes);
        named.insert(file);
    }
    for (const auto& file : fs::directory_iterator(gDirectoryAtEntry)) {
        const std::string name = file.path().filename().string();
        if (file.path().extension() == ".bin") {
            EXPECT_TRUE(named.count(name)) << name << " is named by nothing";
        }
    }
    sim->clearRecording();
    ASSERT_EQ(makeDevice().loadDevice(), DEVICE_RESULT_OK);
    EXPECT_TRUE(rawReadAddresses().empty());

    library().setDataDirectory(dataDirectory.string());
    std::error_code ignored;
    fs::remove_all(gDirectoryAtEntry, ignored);
}

// ---- Failing moves and bad entries ---------------------------------------------------------

TEST_F(MirelMoves, AFailingMiddleMoveLeavesTheOthersStored)
{
    book->addExercises(3, kT1);
    const auto times = std::vector<std::string>{book->entries()[0].time, book->entries()[1].time,
                                                book->entries()[2].time};
    book->setUnreadable(times[1]);
    MirelDevice& d = makeDevice();
    LogCapture log;
    // Stored what it could: the load is incomplete, not failed, and says
    // how many moves it left out.
    EXPECT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(d.logsLeftOut(), 1u);
    EXPECT_TRUE(log.contains("MirelDevice::loadMoves: the log (Time=" + times[1] + ") could not be read"));
    EXPECT_FALSE(entryOf(times[0]).empty());
    EXPECT_TRUE(entryOf(times[1]).empty());
    EXPECT_FALSE(entryOf(times[2]).empty());
    EXPECT_EQ(readFile(fileOf(times[2])), book->moveBytes(2));
    EXPECT_FALSE(fs::exists(fileOf(times[1])));
    EXPECT_TRUE(log.contains("MirelDevice::loadMoves: Failed to read memory (from:"));
    EXPECT_FALSE(d.progressHandler().armed());

    // Readable again, the next load takes the one that failed.
    book->setUnreadable("");
    d.resetLogsLeftOut();
    EXPECT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(d.logsLeftOut(), 0u);
    EXPECT_EQ(readFile(fileOf(times[1])), book->moveBytes(1));
}

TEST_F(MirelMoves, AMoveThatReadsAsBlankMemoryIsLeftOutAndReadAgain)
{
    book->addExercises(2, kT1);
    const std::string first = book->entries()[0].time;
    const std::string second = book->entries()[1].time;
    // The first raw read answers with its address echoed and memory that
    // holds no record behind it: nothing but zero bytes, an answer emptied
    // on its way, which fails the read.
    TestSupport::DizSimulator::Fault blank;
    blank.id = DIZ_MSG_ID_APP_CUSTOM;
    blank.subId = 23;
    blank.count = 1;
    blank.rewrite = [](const DizPacket& request, const Bytes& data) {
        Bytes out = data;
        std::size_t echo = 0;
        while (echo < out.size() && echo < request.header.dataSize && out[echo] == request.data[echo])
            ++echo;
        std::fill(out.begin() + std::ptrdiff_t(echo), out.end(), uint8_t(0));
        return out;
    };
    sim->addFault(blank);
    MirelDevice& d = makeDevice();
    LogCapture log;
    EXPECT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(d.logsLeftOut(), 1u);
    EXPECT_TRUE(log.contains("MirelDevice::loadMoves: the log (Time=" + first + ") could not be read ("));
    EXPECT_TRUE(entryOf(first).empty());
    EXPECT_FALSE(fs::exists(fileOf(first)));
    EXPECT_EQ(readFile(fileOf(second)), book->moveBytes(1));

    // Read whole at the next load.
    sim->clearFaults();
    d.resetLogsLeftOut();
    EXPECT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(d.logsLeftOut(), 0u);
    EXPECT_FALSE(entryOf(first).empty());
    EXPECT_EQ(readFile(fileOf(first)), book->moveBytes(0));
}

// A move whose memory reads as erased (0xFF behind the address echo) is no
// move: the device lists it, but its bytes were never written or are
// written no more. A piece of nothing but 0xFF, or a move whose end is
// erased (the zero length that closes its slice is missing), is left out,
// and the next load reads the move whole.
TEST_F(MirelMoves, AMoveThatReadsAsErasedMemoryIsLeftOutAndReadAgain)
{
    book->addExercises(2, kT1);
    const MirelLogBook::Entry first = book->entries()[0];
    const std::string second = book->entries()[1].time;
    ASSERT_LT(first.start2, 0) << "the first move lies in one area";
    const uint32_t firstEnd = uint32_t(first.end1);
    const auto u32 = [](const Bytes& b, std::size_t at) {
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
    };
    struct Row {
        const char* what;
        // The answer to a raw read of the first move, erased as the row says.
        std::function<Bytes(const Bytes&)> erase;
        const char* logged;
    };
    const Row rows[] = {
        {"the first piece erased",
         [&](const Bytes& data) {
             Bytes out = data;
             if (u32(data, 0) == uint32_t(first.start1))
                 std::fill(out.begin() + 8, out.end(), uint8_t(0xFF));
             return out;
         },
         ") could not be read ("},
        {"the move's end erased",
         [&](const Bytes& data) {
             Bytes out = data;
             const uint32_t count = u32(data, 4);
             if (u32(data, 0) + count == firstEnd)
                 std::fill(out.begin() + 8 + count / 2, out.end(), uint8_t(0xFF));
             return out;
         },
         ") ends in erased memory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const auto& e : book->entries())
            library().removeDeviceLog(identity.serial, e.time);
        TestSupport::DizSimulator::Fault erased;
        erased.id = DIZ_MSG_ID_APP_CUSTOM;
        erased.subId = 23;
        erased.rewrite = [&row](const DizPacket&, const Bytes& data) {
            return data.size() < 8 ? data : row.erase(data);
        };
        sim->addFault(erased);
        MirelDevice& d = makeDevice();
        LogCapture log;
        EXPECT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
        EXPECT_EQ(d.logsLeftOut(), 1u);
        EXPECT_TRUE(log.contains("MirelDevice::loadMoves: the log (Time=" + first.time + row.logged));
        EXPECT_TRUE(entryOf(first.time).empty());
        EXPECT_FALSE(fs::exists(fileOf(first.time)));
        EXPECT_EQ(readFile(fileOf(second)), book->moveBytes(1));

        // Read whole at the next load.
        sim->clearFaults();
        d.resetLogsLeftOut();
        EXPECT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
        EXPECT_EQ(d.logsLeftOut(), 0u);
        EXPECT_FALSE(entryOf(first.time).empty());
        EXPECT_EQ(readFile(fileOf(first.time)), book->moveBytes(0));
    }
}

// A move one or two bytes longer than a whole number of read pieces ends
// with a piece of nothing but the zero length that closes its slice: the
// move's own end, not an answer emptied on its way. The move is stored.
TEST_F(MirelMoves, AMoveWhoseLastPieceIsItsClosingLengthIsStored)
{
    book->addExercises(1, kT1);
    const MirelLogBook::Entry entry = book->entries()[0];
    const Bytes move = book->moveBytes(0);
    ASSERT_GE(move.size(), 64u);
    ASSERT_LE(move.size(), 1000u);
    ASSERT_EQ(move[move.size() - 2] | move[move.size() - 1], 0) << "the slice's closing length";
    for (const std::size_t tail : {std::size_t(1), std::size_t(2)}) {
        SCOPED_TRACE(tail);
        // Pieces as long as the move less its tail: the last piece is the tail.
        identity.maxPacketSize = int32_t(move.size() - tail);
        script->setIdentity(identity);
        library().removeDeviceLog(identity.serial, entry.time);
        MirelDevice& d = makeDevice();
        EXPECT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
        EXPECT_EQ(d.logsLeftOut(), 0u);
        EXPECT_FALSE(entryOf(entry.time).empty());
        EXPECT_EQ(readFile(fileOf(entry.time)), move);
    }
}

// Settings the device would not give (a header alone, an id the descriptors
// do not know, a refused read) are part of the load left undone: the moves
// are still read and stored, the settings are marked unread and the save
// writes nothing back. A device that is gone still ends the load.
TEST_F(MirelMoves, UnreadSettingsLeaveTheMovesLoadedAndTheSaveRefused)
{
    book->addExercises(2, kT1);
    const struct {
        const char* name;
        std::optional<Bytes> answer; // none: the read is refused
    } cases[] = {
        {"header only", Bytes{'Z', 'B', 'E', 'M', '0', '1', '0', '2'}},
        {"unknown id only", Bytes{'Z', 'B', 'E', 'M', '0', '1', '0', '2', 0xc8, 0x01, 0x07}},
        {"refused", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : book->entries())
            library().removeDeviceLog(identity.serial, e.time);
        sim->clearFaults();
        MirelDevice& d = makeDevice();
        ASSERT_EQ(d.loadDescriptor(false), DEVICE_RESULT_OK);
        if (c.answer)
            mirel->markup().setSettingsMessage(*c.answer);
        else
            failWith(DIZ_MSG_ID_SETTINGS, 0, DIZ_ERROR_FLAG_FAILED);
        LogCapture log;
        ASSERT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
        EXPECT_TRUE(d.settingsUnread());
        EXPECT_EQ(d.logsLeftOut(), 0u);
        EXPECT_FALSE(d.getTree().get_child_optional("zml.DeviceSettings"));
        for (const auto& e : book->entries())
            EXPECT_FALSE(entryOf(e.time).empty()) << e.time;

        sim->clearRecording();
        EXPECT_EQ(d.saveDevice(), DEVICE_RESULT_ERROR);
        EXPECT_TRUE(log.contains("MirelDevice::saveDevice: the device's settings could not be read"));
        EXPECT_TRUE(requestsOf(DIZ_MSG_ID_SETTINGS, 1).empty());
        EXPECT_TRUE(requestsOf(DIZ_MSG_ID_APP_CUSTOM, 4).empty()) << "no POI erased";
        EXPECT_TRUE(mirel->family().rawWrites().empty());
    }

    // Readable again: the mark goes with the next load.
    sim->clearFaults();
    Tree settings;
    settings.put("zml.DeviceSettings.Name", "Back");
    mirel->setSettings(settings);
    ASSERT_EQ(device->loadDevice(), DEVICE_RESULT_OK);
    EXPECT_FALSE(device->settingsUnread());
    EXPECT_EQ(device->saveDevice(), DEVICE_RESULT_OK);

    // Gone before the settings read: nothing more is read.
    for (const auto& e : book->entries())
        library().removeDeviceLog(identity.serial, e.time);
    MirelDevice& d = makeDevice();
    ASSERT_EQ(d.loadDescriptor(false), DEVICE_RESULT_OK);
    sim->disconnect();
    EXPECT_EQ(d.loadDevice(), DEVICE_RESULT_DEVICE_LOST);
    EXPECT_TRUE(entryOf(book->entries()[0].time).empty());
}

// A device that stops answering during a move's read: that move and the
// ones after it wait for the next sync, without a time-out each; those
// read before stay stored.
TEST_F(MirelMoves, ADeviceThatStopsAnsweringLeavesTheRestOfTheMovesOut)
{
    book->addExercises(3, kT1);
    const std::string first = book->entries()[0].time;
    MirelDevice& d = makeDevice();
    ASSERT_EQ(d.loadSettings(d.getTree()), DEVICE_RESULT_OK);
    const std::size_t readsBefore = rawReadAddresses().size();
    // The first move reads; the device is silent from the second one on.
    struct Silencer {
        TestSupport::DizSimulator* sim;
        bool done = false;
        // The requests received before the silence; the reads after them
        // go unanswered.
        std::atomic<std::size_t> answered{std::numeric_limits<std::size_t>::max()};
    } silencer{sim.get()};
    d.setProgressCB(
        [](void* user, Task::DeviceTask* task, float fraction) {
            auto* s = static_cast<Silencer*>(user);
            if (!s->done && dynamic_cast<Task::DIZ::DizTaskReadPmemRaw*>(task) && fraction >= 0.3f) {
                TestSupport::DizSimulator::Fault silent;
                silent.id = DIZ_MSG_ID_APP_CUSTOM;
                silent.subId = 23;
                silent.silent = true;
                s->sim->addFault(silent);
                s->answered = s->sim->requests().size();
                s->done = true;
            }
        },
        &silencer);
    LogCapture log;
    // Only the unanswered read is waited out: the first move's answers may
    // come however late a loaded machine delivers them.
    const auto unanswered = [&](const std::vector<DizPacket>& requests) {
        return requests.size() > silencer.answered && requests.back().header.subId == 23;
    };
    EXPECT_EQ(TestSupport::runThroughSilence(d, *sim, unanswered, Task::DizTask::kDefaultTimeoutMs,
                                             [&] { return d.loadMoves(d.getTree(), MirelDevice::MOVE_LOAD_ALL); }),
              DEVICE_RESULT_OK);
    ASSERT_TRUE(silencer.done);
    EXPECT_GE(d.logsLeftOut(), 2u);
    EXPECT_EQ(d.logsLeftOut() + (entryOf(first).empty() ? 0u : 1u) +
                  (entryOf(book->entries()[1].time).empty() ? 0u : 1u),
              3u);
    EXPECT_TRUE(log.contains("more left out, tried again at the next sync"));
    EXPECT_TRUE(entryOf(book->entries()[2].time).empty());
    // No read was tried after the first that went unanswered.
    const auto reads = rawReadAddresses();
    for (std::size_t i = readsBefore; i < reads.size(); ++i)
        EXPECT_LT(reads[i], uint32_t(book->entries()[2].start1)) << i;
}

TEST_F(MirelMoves, AMoveWhoseFileCannotBeWrittenLeavesNothingBehind)
{
    book->addExercises(3, kT1);
    const std::string middle = book->entries()[1].time;
    const std::string path = fileOf(middle);
    MirelDevice& d = makeDevice();
    // While the middle move is read, something takes its file's place.
    auto size = [&](std::size_t i) { return float(book->entries()[i].end1 - book->entries()[i].start1); };
    struct Blocker {
        std::string path;
        float from;
        bool done = false;
    } blocker{path, size(0) / (size(0) + size(1) + size(2))};
    d.setProgressCB(
        [](void* user, Task::DeviceTask* task, float fraction) {
            auto* b = static_cast<Blocker*>(user);
            if (!b->done && dynamic_cast<Task::DIZ::DizTaskReadPmemRaw*>(task) && fraction > b->from + 0.01f) {
                fs::create_directories(fs::path(b->path) / "occupied");
                b->done = true;
            }
        },
        &blocker);
    LogCapture log;
    EXPECT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(d.logsLeftOut(), 1u);
    ASSERT_TRUE(blocker.done);
    EXPECT_TRUE(log.contains("MirelDevice::loadMoves: Failed to save log (Time=" + middle + ")"));
    EXPECT_TRUE(entryOf(middle).empty());
    EXPECT_FALSE(entryOf(book->entries()[0].time).empty());
    EXPECT_FALSE(entryOf(book->entries()[2].time).empty());
}

TEST_F(MirelMoves, BadAreasFailTheirMoveOnly)
{
    book->addExercise(kT1, MirelLogBook::exercise(kT1));
    MirelDevice& d = makeDevice();
    const int64_t memoryEnd = int64_t(d.getLogAreaOffset()) + d.getLogAreaSize();
    MirelLogBook::Entry beyond{"2016-04-01T10:00:00", false, memoryEnd - 10, memoryEnd + 10};
    MirelLogBook::Entry below{"2016-04-02T10:00:00", false, 1000, 2000};
    MirelLogBook::Entry huge{"2016-04-03T10:00:00", false, int64_t(d.getLogAreaOffset()),
                             int64_t(d.getLogAreaOffset()) + d.getLogAreaSize() + 1};
    MirelLogBook::Entry secondTooLarge{"2016-04-04T10:00:00", false, int64_t(d.getLogAreaOffset()),
                                       int64_t(d.getLogAreaOffset()) + 100, int64_t(d.getLogAreaOffset()),
                                       memoryEnd};
    MirelLogBook::Entry empty{"2016-04-05T10:00:00", false, 1000000, 1000000};
    MirelLogBook::Entry onlySecond{"2016-04-06T10:00:00", false, -1, -1, 1000000, 1000100};
    for (const auto& e : {beyond, below, huge, secondTooLarge, empty, onlySecond})
        book->addEntry(e);
    book->addExercise(kT3, MirelLogBook::exercise(kT3));

    LogCapture log;
    // Each bad entry is left out before any read, and counts.
    EXPECT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(d.logsLeftOut(), 6u);
    EXPECT_FALSE(entryOf(kT1).empty());
    EXPECT_FALSE(entryOf(kT3).empty());
    for (const auto& e : {beyond, below, huge, secondTooLarge, empty, onlySecond})
        EXPECT_TRUE(entryOf(e.time).empty()) << e.time;
    EXPECT_TRUE(log.contains("area outside the log memory"));
    // No bad area was asked for.
    for (uint32_t address : rawReadAddresses())
        EXPECT_TRUE(address >= MirelLogBook::kRatAddress && address < MirelLogBook::kRatAddress + MirelLogBook::kAreaSize)
            << address;
}

TEST_F(MirelMoves, AnAreaOutsideTheLogMemorySkipsItsEntryAndTheLoadSucceeds)
{
    book->addExercise(kT1, MirelLogBook::exercise(kT1));
    MirelDevice& d = makeDevice();
    const int64_t memoryEnd = int64_t(d.getLogAreaOffset()) + d.getLogAreaSize();
    const std::string beyond = "2016-04-01T10:00:00";
    book->addEntry({beyond, false, memoryEnd - 10, memoryEnd + 10});
    book->addExercise(kT3, MirelLogBook::exercise(kT3));

    LogCapture log;
    EXPECT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
    EXPECT_FALSE(entryOf(kT1).empty());
    EXPECT_FALSE(entryOf(kT3).empty());
    EXPECT_TRUE(entryOf(beyond).empty());
    EXPECT_TRUE(log.contains("entry (Time=" + beyond + ") has an area outside the log memory"));
    EXPECT_EQ(d.logsLeftOut(), 1u) << "the load is incomplete";
}

// Each entry without a readable area is a move the load did not store, also
// when no other move is read beside it.
TEST_F(MirelMoves, WithoutAnyValidAreaNothingIsReadAndEachEntryIsLeftOut)
{
    book->addEntry({"2016-04-05T10:00:00", false, 1000000, 1000000});
    book->addEntry({"2016-04-06T10:00:00", false, -1, -1, 1000000, 1000100});
    MirelDevice& d = makeDevice();
    EXPECT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(d.logsLeftOut(), 2u);
    EXPECT_TRUE(rawReadAddresses().empty());
    EXPECT_TRUE(library().getDeviceLogs(identity.serial).empty());
}

// A log book may write an unused second area as "-1" or leave it out, and
// an older version kept the area as the device wrote it: a stored move is
// known in every pairing.
TEST_F(MirelMoves, AnUnusedSecondAreaIsNoAreaHoweverItIsWritten)
{
    struct Case {
        const char* time;
        const char* keptSecondArea;
        bool listedAsMinusOne;
    };
    const Case cases[] = {
        {kT1, "-1/-1/", false}, {kT2, "-1/-1/", true}, {kT3, "//", true}, {kT4, "//", false}};
    for (const Case& c : cases) {
        const std::size_t index = book->addExercise(c.time, MirelLogBook::exercise(c.time));
        MirelLogBook::Entry listed = book->entries()[index];
        listed.unusedWritten = c.listedAsMinusOne;
        book->setEntry(index, listed);
        Tree info;
        info.put("LogTime", c.time);
        info.put("MoveArea", std::to_string(listed.start1) + "/" + std::to_string(listed.end1) + "/" +
                                 c.keptSecondArea);
        Tree id;
        id.put("serial", identity.serial);
        id.put("version.software", "1.6.10");
        library().addDeviceLog(id, info);
    }
    MirelDevice& d = makeDevice();
    ASSERT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
    EXPECT_TRUE(rawReadAddresses().empty());
    for (const Case& c : cases)
        EXPECT_TRUE(entryOf(std::string(c.time) + "#2").empty()) << c.time << " stored twice";
}

// The device lists a move of a stored move's time where the stored one no
// longer lies: the stored move's pending mark is dropped, and the other move,
// which the library does not hold, is not flagged.
TEST_F(MirelMoves, APendingMarkFlagsNoOtherMoveOfItsTime)
{
    book->addExercise(kT1, MirelLogBook::exercise(kT1));
    ASSERT_EQ(makeDevice().loadDevice(), DEVICE_RESULT_OK);
    Tree put;
    put.put("PVSyncTime", "2016-03-10T12:00:00");
    ASSERT_TRUE(library().updateDeviceLogInfo(identity.serial, kT1, put, Tree(), true));
    const MirelLogBook::Entry stored = book->entries()[0];
    book->clear();
    book->addEntry({kT1, false, stored.end1, stored.end1 + 100});

    makeDevice().writePendingMoveStatus();
    EXPECT_TRUE(book->marks().empty());
    EXPECT_EQ(entryOf(kT1).count("MarkedToDevice"), 0u);
    EXPECT_EQ(book->entries()[0].synced, std::optional<bool>(false));
}

TEST_F(MirelMoves, ALogBookValueThatIsNoNumberSkipsItsEntry)
{
    book->addExercises(2, kT1);
    MirelDevice& d = makeDevice();
    // The log book as a tree already read: one entry's address garbled, one
    // flag no boolean.
    Tree tree;
    tree.put_child("zml.DeviceLogBook", book->tree());
    Tree& entries = tree.get_child(MirelDevice::kLogBookEntriesPath);
    Tree garbled;
    garbled.put("Time", "2016-05-01T10:00:00");
    garbled.put("IsPvSynced", "false");
    garbled.put("MemArea.StartAddress1", "12abc");
    garbled.put("MemArea.EndAddress1", "1000100");
    entries.add_child("Entry", garbled);
    Tree noFlag = garbled;
    noFlag.put("Time", "2016-05-02T10:00:00");
    noFlag.put("IsPvSynced", "maybe");
    noFlag.put("MemArea.StartAddress1", "1000000");
    entries.add_child("Entry", noFlag);
    tree.put("zml.DeviceLogBook.Summary.Count", "many");

    LogCapture log;
    EXPECT_EQ(d.loadNewMoves(tree), DEVICE_RESULT_OK);
    EXPECT_FALSE(entryOf(book->entries()[0].time).empty());
    EXPECT_FALSE(entryOf(book->entries()[1].time).empty());
    EXPECT_TRUE(entryOf("2016-05-01T10:00:00").empty());
    EXPECT_TRUE(entryOf("2016-05-02T10:00:00").empty());
    EXPECT_TRUE(log.contains("holds an address that is not a number; skipped"));
    EXPECT_TRUE(log.contains("has a synced flag that is no boolean; skipped"));
    EXPECT_EQ(d.logsLeftOut(), 2u);
}

// ---- Marks ------------------------------------------------------------------------------------

TEST_F(MirelMoves, AMarkFlagsTheEntryOnTheDevice)
{
    book->addExercises(2, kT1);
    const std::string time = book->entries()[1].time;
    MirelDevice& d = makeDevice();
    ASSERT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
    ASSERT_EQ(d.markLogSyncState(time, true), DEVICE_RESULT_OK);
    ASSERT_EQ(book->marks().size(), 1u);
    EXPECT_EQ(book->marks()[0].time, time);
    EXPECT_TRUE(book->marks()[0].synced);
    EXPECT_EQ(book->entry(time)->synced, std::optional<bool>(true));
    EXPECT_EQ(book->entry(book->entries()[0].time)->synced, std::optional<bool>(false));
    // The mark record holds exactly the two values.
    const auto write = mirel->markup().write(18, 1);
    ASSERT_TRUE(write.decoded);
    EXPECT_EQ(write.tree.get<std::string>(MirelDevice::kMarkTimePath), time);
    EXPECT_EQ(write.tree.get<std::string>(MirelDevice::kMarkSyncedPath), "true");

    // The device refuses: the result says so.
    failWith(18, 1, DIZ_ERROR_FLAG_FAILED);
    EXPECT_NE(d.markLogSyncState(time, false), DEVICE_RESULT_OK);
}

// The model changes the log book it serves in place for each mark; what it
// serves is what the whole book gives, an entry without a flag included.
TEST_F(MirelMoves, TheServedLogBookFollowsEachMarkAsTheWholeBook)
{
    book->addExercises(3, kT1);
    MirelLogBook::Entry bare;
    bare.time = "2016-05-01T10:00:00";
    bare.synced = std::nullopt;
    // Memory the ring does not use yet, written and closed as a slice is:
    // erased memory would be no move to store.
    bare.start1 = 3700000;
    bare.end1 = 3700100;
    Bytes bareMove(100);
    for (std::size_t i = 0; i + 2 < bareMove.size(); ++i)
        bareMove[i] = uint8_t(1 + i % 200);
    book->addEntry(bare);
    mirel->family().writePmem(uint32_t(bare.start1), bareMove);
    MirelDevice& d = makeDevice();
    // Every move stored, so that each may be flagged.
    ASSERT_EQ(d.loadDevice(MirelDevice::MOVE_LOAD_ALL), DEVICE_RESULT_OK);
    const auto served = [this] {
        Tree out;
        mirel->markup().editContent([&out](Tree& content) { out = content.get_child("zml.DeviceLogBook"); });
        return out;
    };
    const std::vector<std::pair<std::string, bool>> marks = {
        {book->entries()[1].time, true}, {bare.time, true}, {book->entries()[0].time, true},
        {book->entries()[1].time, false}, {"2001-01-01T00:00:00", true}};
    for (const auto& [time, synced] : marks) {
        SCOPED_TRACE(time);
        ASSERT_EQ(d.markLogSyncState(time, synced), DEVICE_RESULT_OK);
        EXPECT_TRUE(served() == book->tree());
    }
    EXPECT_EQ(book->tree().get<int>("Summary.UnsyncedPvLogCount"), 2);
    const Tree entries = book->tree().get_child("Summary.Entries");
    const Tree& flagged = std::next(entries.begin(), 3)->second;
    EXPECT_EQ(std::next(flagged.begin())->first, "IsPvSynced");
}

TEST_F(MirelMoves, AMarkWithoutDescriptorsIsNotSent)
{
    MirelDevice& d = makeDevice();
    LogCapture log;
    EXPECT_EQ(d.markLogSyncState(kT1, true), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(log.contains("MirelDevice::markLogSyncState: could not encode syncInfo"));
    EXPECT_TRUE(requestsOf(18, 1).empty());
}

struct PendingCase {
    const char* name;
    bool listed;
    bool markFails;
    bool keyRemoved;
    bool bookFails = false;
};

class MirelMovesPending : public MirelMoves, public testing::WithParamInterface<PendingCase> {};

TEST_P(MirelMovesPending, AtConnection)
{
    book->addExercises(1, kT1);
    const std::string time = GetParam().listed ? std::string(kT1) : std::string(kT3);
    storeUploaded(time, "false");
    // Never looked at: no key, or uploaded without one.
    storeUploaded(kT2, nullptr);
    storeUploaded(kT4, "true");
    if (GetParam().markFails)
        failWith(18, 1, DIZ_ERROR_FLAG_FAILED);
    if (GetParam().bookFails)
        failWith(18, 0, DIZ_ERROR_FLAG_FAILED);
    MirelDevice& d = makeDevice();
    LogCapture log;
    d.writePendingMoveStatus();
    // Only the listed move is marked, and only once.
    const bool marked = GetParam().listed && !GetParam().bookFails;
    EXPECT_EQ(book->marks().size(), marked ? 1u : 0u);
    EXPECT_EQ(requestsOf(18, 1).size(), marked ? 1u : 0u);
    EXPECT_EQ(log.contains("the log book could not be read; the pending marks wait"), GetParam().bookFails);
    EXPECT_EQ(entryOf(time).count("MarkedToDevice") == 0, GetParam().keyRemoved);
    EXPECT_EQ(savedLog(time).count("MarkedToDevice") == 0, GetParam().keyRemoved) << "index saved";
    if (marked && !GetParam().markFails) {
        EXPECT_EQ(book->entry(time)->synced, std::optional<bool>(true));
    }
    EXPECT_EQ(entryOf(kT4).get<std::string>("MarkedToDevice"), "true");
}

INSTANTIATE_TEST_SUITE_P(Cases, MirelMovesPending,
                         testing::Values(PendingCase{"ListedIsMarked", true, false, true},
                                         PendingCase{"NoLongerListedLosesTheKey", false, false, true},
                                         // The device answers the mark with an error.
                                         PendingCase{"AFailedMarkKeepsTheKey", true, true, false},
                                         // The log book cannot be read: nothing shows the move gone.
                                         PendingCase{"AnUnreadLogBookKeepsTheKey", true, false, false, true}),
                         [](const testing::TestParamInfo<PendingCase>& info) { return std::string(info.param.name); });

TEST_F(MirelMoves, AMoveUploadedWhileItsMarkFailedIsMarkedAtTheNextConnection)
{
    useShippedLogDefinition();
    book->addExercises(2, kT1, 10, 2);
    const std::string time = book->entries()[0].time;
    {
        MirelDevice& d = makeDevice();
        ASSERT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
        // The upload went through; the mark did not reach the device.
        Tree put;
        put.put("PVSyncTime", "2016-03-10T12:00:00");
        put.put("MarkedToDevice", false);
        ASSERT_TRUE(library().updateDeviceLogInfo(identity.serial, time, put, Tree(), true));
    }
    EXPECT_EQ(savedLog(time).get<std::string>("MarkedToDevice", ""), "false");
    EXPECT_TRUE(book->marks().empty());

    // Connected again: the pass at connection writes the flag.
    sim->clearRecording();
    MirelDevice& again = makeDevice();
    again.writePendingMoveStatus();
    ASSERT_EQ(book->marks().size(), 1u);
    EXPECT_EQ(book->marks()[0].time, time);
    EXPECT_EQ(savedLog(time).count("MarkedToDevice"), 0u);
    EXPECT_FALSE(savedLog(time).get<std::string>("ZmlFilename", "").empty());
    // And the next load reads nothing again.
    ASSERT_EQ(again.loadDevice(), DEVICE_RESULT_OK);
    EXPECT_TRUE(rawReadAddresses().empty());
    // A pass with nothing pending writes nothing.
    again.writePendingMoveStatus();
    EXPECT_EQ(book->marks().size(), 1u);
}

TEST_F(MirelMoves, MarkTransferredLogsFlagsTheStoredEntries)
{
    book->addExercises(3, kT1);
    MirelDevice& d = makeDevice();
    Tree tree;
    tree.put_child("zml.DeviceLogBook", book->tree());
    int i = 0;
    for (auto& e : tree.get_child(MirelDevice::kLogBookEntriesPath)) {
        e.second.put("IsPvSynced", i != 1 ? "true" : "false");
        if (i != 2)
            e.second.put("FileName", "/somewhere/binlog.bin");
        ++i;
    }
    ASSERT_EQ(d.loadDescriptor(false), DEVICE_RESULT_OK);
    // The moves stored, so that each may be flagged.
    ASSERT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(d.markTransferredLogsSynced(tree), DEVICE_RESULT_OK);
    ASSERT_EQ(book->marks().size(), 1u);
    EXPECT_EQ(book->marks()[0].time, book->entries()[0].time);

    failWith(18, 1, DIZ_ERROR_FLAG_FAILED);
    EXPECT_NE(d.markTransferredLogsSynced(tree), DEVICE_RESULT_OK);
    EXPECT_EQ(tree.get_child(MirelDevice::kLogBookEntriesPath).begin()->second.get<std::string>("MarkedToDevice"),
              "false");
}

TEST_F(MirelMoves, SaveDeviceWritesTheSettingsOfTheDataTree)
{
    Tree settings;
    settings.put("zml.DeviceSettings.Name", "Before");
    mirel->setSettings(settings);
    MirelDevice& d = makeDevice();
    ASSERT_EQ(d.loadDevice(), DEVICE_RESULT_OK);
    d.getTree().put("zml.DeviceSettings.Name", "After");
    d.getTree().put_child("zml.DeviceSettings.Rules", Tree());
    const Tree before = d.getTree();
    ASSERT_EQ(d.saveDevice(), DEVICE_RESULT_OK);
    const auto write = mirel->markup().write(DIZ_MSG_ID_SETTINGS, 1);
    ASSERT_TRUE(write.decoded);
    EXPECT_EQ(write.tree.get<std::string>("zml.DeviceSettings.Name"), "After");
    EXPECT_EQ(write.tree.get<std::string>("zml.DeviceSettings.Rules.Id"), "0");
    EXPECT_TRUE(d.getTree() == before) << "the save works on a copy";
}

} // namespace
} // namespace tests_Wrist_test_mirel_moves
