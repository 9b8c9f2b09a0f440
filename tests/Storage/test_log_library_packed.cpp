// A loaded index keeps the plain logs of its devices packed and a large index
// file is read through a mapped copy. Neither may show: every answer, every
// copy handed out and every byte saved must be what the same index gives with
// all its logs as trees. Two libraries load the same file; in one every
// device is looked up first (which puts its logs in place as trees), and both
// are then asked and changed alike.
#include "LibraryTestSupport.h"

#include "Tarvo/Storage/LogLibraryDetail.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace tests_Storage_test_log_library_packed {
using namespace LibraryTest;
using Tarvo::LogLibrary;

namespace {

std::string serialOf(int device) { return std::to_string(2000000 + device); }
std::string timeOf(int log)
{
    char text[32];
    std::snprintf(text, sizeof text, "2016-03-%02dT%02d:%02d:00", 1 + log / 1440, log / 60 % 24, log % 60);
    return text;
}
std::string fileOf(int device, int log) { return "log_" + std::to_string(device) + "_" + std::to_string(log) + ".sml"; }

// Every kind of log the library keeps, and devices whose logs cannot be
// packed (a nested field, a repeated key, a child that is no "Log", text
// beside the logs, an empty "Logs").
ptree makeIndex(int devices, int logsPerDevice)
{
    ptree root;
    ptree& all = root.add_child("Devices", ptree());
    for (int d = 0; d < devices; ++d) {
        ptree device;
        device.put("Name", "Watch & \"Co\" <" + std::to_string(d) + ">");
        device.put("Serial", serialOf(d));
        device.put("Model", "Corvane");
        device.put("HwVersion", "64.1.0");
        ptree& logs = device.add_child("Logs", ptree());
        for (int l = 0; l < logsPerDevice; ++l) {
            ptree log;
            log.put("LogTime", timeOf(l));
            log.put("SwVersion", "2.4.31");
            switch (l % 6) {
            case 0:
                log.put("Filename", fileOf(d, l));
                break;
            case 1:
                // Few synced logs name a file: each purge looks through all.
                if (l < 12)
                    log.put("Filename", fileOf(d, l));
                log.put("PVSyncTime", "2016-04-01T10:00:00");
                log.put("PVSyncUser", "user@example.invalid");
                break;
            case 2:
                log.put("ContentStatus", "suspicious");
                log.put("ZmlFilename", "binlog_" + std::to_string(d * 1000 + l) + "-0.zml");
                break;
            case 3:
                log.put("ContentStatus", "invalid");
                log.put("Note", "");
                break;
            case 4:
                log.put("Remark", "a < b && c > \"d\" 'e'");
                log.put("ContentStatus", "");
                break;
            default:
                log.put("PVSyncTime", "");
                break;
            }
            logs.push_back(ptree::value_type("Log", log));
        }
        switch (d % 8) {
        case 3:
            logs.back().second.put("Extra.Inner", "nested");
            break;
        case 4:
            logs.back().second.add("Filename", "again.sml");
            break;
        case 5:
            logs.push_back(ptree::value_type("Other", ptree("x")));
            break;
        case 6:
            logs.data() = "text beside the logs";
            break;
        case 7:
            logs.clear();
            break;
        default:
            break;
        }
        device.put("PvSync.Move.LastSuccessfulTime", "2016-04-01T10:00:00");
        all.push_back(ptree::value_type("Device", device));
    }
    return root;
}

ptree readReference(const std::string& path)
{
    ptree tree;
    boost::property_tree::read_xml(path, tree, boost::property_tree::xml_parser::trim_whitespace);
    return tree;
}

struct Pair {
    TempDir packedDir, treeDir;
    std::unique_ptr<LogLibrary> packed, tree;
    std::string text;

    Pair(int devices, int logsPerDevice)
    {
        text = Tarvo::LibraryDetail::treeToXml(makeIndex(devices, logsPerDevice));
        for (const TempDir* dir : {&packedDir, &treeDir}) {
            writeFile(dir->file("library.xml"), text);
            // Some stored files, to be purged or deleted (in the small index,
            // which is changed).
            for (int d = 0; d < devices && devices * logsPerDevice < 1000; ++d)
                for (int l = 0; l < logsPerDevice; ++l)
                    if (l % 6 <= 1)
                        writeFile(dir->file(fileOf(d, l)), "x");
        }
        packed = std::make_unique<LogLibrary>(packedDir.str());
        tree = std::make_unique<LogLibrary>(treeDir.str());
        EXPECT_TRUE(packed->load());
        EXPECT_TRUE(tree->load());
        for (int d = 0; d < devices; ++d)
            EXPECT_TRUE(tree->hasDevice(serialOf(d)));
    }

    void expectSameAnswers(const char* step)
    {
        SCOPED_TRACE(step);
        EXPECT_TRUE(packed->getDevicesTree() == tree->getDevicesTree());
        for (int mask : {0, 1, 2, 4, 8, 3, 12, 15}) {
            EXPECT_EQ(packed->getNumberOfLogsByStatus(mask), tree->getNumberOfLogsByStatus(mask)) << mask;
            EXPECT_TRUE(packed->getDeviceLogsByStatus(mask) == tree->getDeviceLogsByStatus(mask)) << mask;
        }
    }

    void expectSameSave(const char* step)
    {
        SCOPED_TRACE(step);
        ASSERT_TRUE(packed->save());
        ASSERT_TRUE(tree->save());
        EXPECT_EQ(readFile(packedDir.file("library.xml")), readFile(treeDir.file("library.xml")));
    }

    template <typename Change>
    void change(Change f)
    {
        f(*packed);
        f(*tree);
    }
};

} // namespace

TEST(LogLibraryPacked, LoadsQueriesAndSavesAsTheTreeDoes)
{
    // A small index is read into memory, a large one through a mapped copy.
    for (const auto& size : {std::pair<int, int>{16, 12}, std::pair<int, int>{40, 200}}) {
        Pair pair(size.first, size.second);
        SCOPED_TRACE(pair.text.size());
        if (size.first == 40) {
            ASSERT_GT(pair.text.size(), std::size_t(1) << 20);
        }

        // The copy handed out is the file's tree.
        EXPECT_TRUE(pair.packed->getDevicesTree() ==
                    readReference(pair.packedDir.file("library.xml")).get_child("Devices"));
        // Saved unchanged, the file is what was read, byte for byte.
        ASSERT_TRUE(pair.packed->save());
        EXPECT_EQ(readFile(pair.packedDir.file("library.xml")), pair.text);
        // The large one differs only in how it was read.
        if (size.first == 40) {
            EXPECT_EQ(pair.packed->getNumberOfLogsByStatus(15), pair.tree->getNumberOfLogsByStatus(15));
            // Saved again and again with one device changed, the others'
            // text is the one written before, and still theirs.
            pair.expectSameSave("large, loaded");
            for (int d : {0, 39}) {
                pair.change([d](LogLibrary& lib) {
                    lib.setLastSyncStatus(serialOf(d), LogLibrary::SYNC_GROUP_MOVE, true, "2017-01-01T00:00:00");
                });
                pair.expectSameSave("large, changed");
            }
            continue;
        }
        pair.expectSameAnswers("loaded");
        pair.expectSameSave("loaded");
        // Found in place, as in the copy: every log, none of another time or
        // device, and no entry for an empty time.
        for (int d : {0, 3, 15, 16})
            for (const std::string& time : {timeOf(0), timeOf(11), timeOf(12), std::string()})
                EXPECT_EQ(pair.packed->hasLog(serialOf(d), time), !pair.tree->getDeviceLog(serialOf(d), time).empty())
                    << d << " " << time;

        pair.change([](LogLibrary& lib) {
            ptree set, remove;
            set.put("PVSyncTime", "2016-05-01T00:00:00");
            remove.put("ContentStatus", "");
            lib.updateDeviceLogInfo(serialOf(2), timeOf(2), set, remove, false);
            lib.removeDeviceLog(serialOf(9), timeOf(4));
            lib.deleteLog(fileOf(10, 0));
            lib.deleteLog("binlog_11002-0.zml");
        });
        pair.expectSameAnswers("changed");
        pair.expectSameSave("changed");

        // Synced logs lose their files; the others keep theirs.
        pair.change([](LogLibrary& lib) { lib.deleteSyncedLogFiles(0); });
        EXPECT_FALSE(fs::exists(pair.packedDir.file(fileOf(12, 1))));
        EXPECT_FALSE(fs::exists(pair.treeDir.file(fileOf(12, 1))));
        EXPECT_TRUE(fs::exists(pair.packedDir.file(fileOf(12, 0))));
        pair.expectSameAnswers("purged");
        pair.expectSameSave("purged");

        // Looked up, a device's logs are the tree's; a log added to it stays.
        EXPECT_TRUE(pair.packed->getDeviceLogs(serialOf(1)) == pair.tree->getDeviceLogs(serialOf(1)));
        EXPECT_TRUE(pair.packed->getDeviceLog(serialOf(1), timeOf(5)) ==
                    pair.tree->getDeviceLog(serialOf(1), timeOf(5)));
        pair.change([](LogLibrary& lib) {
            ptree id = identity(serialOf(0));
            lib.addDeviceLog(id, logEntry("2017-01-01T00:00:00"));
        });
        pair.expectSameAnswers("added");
        pair.expectSameSave("added");

        // And reloaded from what it saved, and saved again after a change.
        pair.change([](LogLibrary& lib) { EXPECT_TRUE(lib.load()); });
        pair.expectSameAnswers("reloaded");
        pair.expectSameSave("reloaded");
        pair.change([](LogLibrary& lib) { lib.setLastSyncStatus(serialOf(3), LogLibrary::SYNC_GROUP_MOVE, false, "2017-02-02T00:00:00"); });
        pair.expectSameSave("reloaded, changed");
    }
}

// An unchanged index keeps the older copy as its backup; a changed one makes
// the text it was loaded from the backup. The text of a large index is not
// kept in memory after the load, so this rests on what stands for it.
TEST(LogLibraryPacked, BackupFollowsTheTextLoadedWithoutACopy)
{
    TempDir dir;
    const std::string first = Tarvo::LibraryDetail::treeToXml(makeIndex(40, 200));
    ASSERT_GT(first.size(), std::size_t(1) << 20);
    writeFile(dir.file("library.xml"), first);
    writeFile(dir.file("library.xml.bak"), "older");
    {
        LogLibrary lib(dir.str());
        ASSERT_TRUE(lib.load());
        ASSERT_TRUE(lib.save());
        EXPECT_EQ(readFile(dir.file("library.xml.bak")), "older");
        EXPECT_EQ(readFile(dir.file("library.xml")), first);
        lib.setLastSyncStatus(serialOf(1), LogLibrary::SYNC_GROUP_MOVE, true, "2017-01-01T00:00:00");
        EXPECT_EQ(readFile(dir.file("library.xml.bak")), first);
        EXPECT_NE(readFile(dir.file("library.xml")), first);
    }
}

TEST(LogLibraryPacked, FileTextEndsAtANulWhicheverWayItIsRead)
{
    TempDir dir;
    // Small, large, and large filling its last page exactly.
    for (std::size_t size : {std::size_t(100), std::size_t(3) << 19, std::size_t(2) << 20}) {
        std::string content(size, 'a');
        for (std::size_t i = 0; i < size; i += 97)
            content[i] = static_cast<char>('0' + i % 10);
        writeFile(dir.file("text"), content);
        Tarvo::LibraryDetail::FileText text;
        ASSERT_EQ(text.read(dir.file("text")), 0);
        EXPECT_EQ(text.inString(), size < (std::size_t(1) << 20)) << size;
        ASSERT_EQ(text.view().size(), size);
        EXPECT_TRUE(text.view() == content);
        EXPECT_EQ(text.view().data()[size], '\0');
    }
    // Nothing else is left in the directory.
    EXPECT_EQ(countFilesStartingWith(dir.str(), ""), 1);
    Tarvo::LibraryDetail::FileText missing, directory;
    EXPECT_EQ(missing.read(dir.file("missing")), ENOENT);
    EXPECT_EQ(directory.read(dir.str()), EISDIR);
}
} // namespace tests_Storage_test_log_library_packed
