// Stored logs: conversion of entered ".bin" and ".xml" logs into ZML
// documents, loading for upload, the marks of failed loads, and what bad
// input leaves behind.
#include "StoredLogSupport.h"
#include "Device/LogCapture.h"
#include "Tarvo/Storage/FolderLock.h"
#include "support/TreeChildren.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

namespace tests_Storage_test_stored_logs {
using namespace StoredLogTest;
using DeviceTest::LogCapture;
using Tarvo::LogLibrary;

namespace {

ptree readXml(const std::string& path)
{
    ptree t;
    boost::property_tree::read_xml(path, t, boost::property_tree::xml_parser::trim_whitespace);
    return t;
}

std::string keys(const ptree& t)
{
    std::string out;
    for (const auto& c : t)
        out += (out.empty() ? "" : ",") + c.first;
    return out;
}

const char* kTime = "2014-05-01T10:20:30";

int zmlFiles(const std::string& dir)
{
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        n += e.path().extension() == ".zml";
    return n;
}

// A device XML log in the raw layout, as the dive computers store theirs.
std::string rawXmlLog(const std::string& start, int samples = 2, bool withHeader = true)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    if (withHeader)
        xml += "<header><DateTime>" + start + "</DateTime><Duration>60</Duration></header>";
    xml += "<Samples>";
    for (int i = 0; i < samples; ++i)
        xml += "<s><Time>" + std::to_string(i) + "</Time><Depth>1.5</Depth></s>";
    return xml + "</Samples><IBI>800 810</IBI>";
}

} // namespace

TEST(StoredLogs, BinaryLogsAreConvertedOnEntry)
{
    struct Row {
        const char* fileName;
        const char* zmlName;
        const char* model;
        const char* sw;
        const HeaderLayout* layout;
        std::string marker; // empty: no slice header
    };
    const Row rows[] = {
        {"binlog_000412-15.bin", "000412-15-0.zml", "Mirel", "1.4.0", &kHeaderCurrent, ""},
        {"123.log.bin", "123.log-0.zml", "Mirel", "2.1.0", &kHeaderCurrent, "PMEM"},
        {"binlog_7.bin", "7-0.zml", "Corvane", "1.8.2", &kHeader18, std::string("PM\0\0", 4)},
        {"corvane.bin", "corvane-0.zml", "Corvane", "1.6.0", &kHeader18, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fileName);
        StoredLogs s;
        const std::string records = stream(exerciseRecords(*row.layout, 5));
        const std::string content = (row.marker.empty() ? "" : sliceHeader(row.marker)) + records;
        const ptree id = identityOf("000412", row.model, row.sw);
        s.enter(id, "2014-05-01T10:20:30", row.fileName, content);

        for (const ptree& entry : {s.entry("000412", kTime), s.savedEntry("000412", kTime)}) {
            EXPECT_EQ(entry.get<std::string>("ZmlFilename", ""), row.zmlName);
            EXPECT_EQ(entry.get<std::string>("binarySize", ""), std::to_string(records.size()));
            EXPECT_EQ(entry.get<std::string>("parsedSize", ""), std::to_string(records.size()));
            EXPECT_FALSE(entry.get_child_optional("Filename"));
            EXPECT_FALSE(entry.get_child_optional("ContentStatus"));
        }
        EXPECT_FALSE(fs::exists(s.data.file(row.fileName)));

        // Served from the document from now on.
        ptree doc;
        ASSERT_TRUE(s.lib.loadLog(std::string("000412"), kTime, doc));
        EXPECT_EQ(keys(doc), "zml");
        EXPECT_EQ(doc, readXml(s.data.file(row.zmlName)));
        const ptree& log = doc.get_child("zml.DeviceLog");
        EXPECT_EQ(keys(log).substr(0, 22), "Header,Device,Samples,");
        EXPECT_EQ(log.get<std::string>("Header.DateTime"), kTime);
        EXPECT_EQ(log.get<std::string>("Device.SerialNumber"), "000412");
        EXPECT_EQ(log.get<std::string>("Device.Info.SW"), row.sw);
        EXPECT_EQ(log.get_child("Samples").count("Sample"), 5u);
        // The definition's layout: 1.8 headers carry the sample interval; a
        // Mirel from 1.4.0 shows UTF-8 and takes the current layout.
        EXPECT_EQ(log.get_child("Header").count("PeriodicInterval"), row.layout == &kHeader18 ? 1u : 0u);
        if (row.layout == &kHeaderCurrent) {
            EXPECT_EQ(log.get<double>("Header.Cadence.Max"), 1.5);
        }
    }
}

TEST(StoredLogs, Mirel139ReadsTheOlderHeaderLayout)
{
    StoredLogs s;
    s.enter(identityOf("9", "Mirel", "1.3.9"), kTime, "binlog_9.bin", stream(exerciseRecords(kHeaderCurrent, 1)));
    ptree doc;
    ASSERT_TRUE(s.lib.loadLog(std::string("9"), kTime, doc));
    EXPECT_NE(doc.get<double>("zml.DeviceLog.Header.Cadence.Max", 0), 1.5);
}

TEST(StoredLogs, XmlAndZmlEntries)
{
    StoredLogs s;
    s.enter(identityOf("42", "Marlo", "1.0.0"), "a", "log-42-a-0.xml", rawXmlLog("2015-06-01T10:20:30"));
    ptree entry = s.savedEntry("42", "a");
    EXPECT_EQ(entry.get<std::string>("ZmlFilename", ""), "42-2015-06-01T10_20_30-0.zml");
    EXPECT_EQ(entry.get<std::string>("binarySize", ""), "4294967295");
    EXPECT_EQ(entry.get<std::string>("parsedSize", ""), "4294967295");
    EXPECT_FALSE(entry.get_child_optional("Filename"));
    EXPECT_FALSE(fs::exists(s.data.file("log-42-a-0.xml")));
    const ptree doc = readXml(s.data.file("42-2015-06-01T10_20_30-0.zml"));
    EXPECT_EQ(doc.get_child("zml.DeviceLog.Samples").count("Sample"), 2u);
    EXPECT_EQ(doc.get<std::string>("zml.DeviceLog.R-R.Data"), "800 810");

    // A ZML document is its own stored form: only its name is recorded.
    s.enter(identityOf("42", "Marlo", "1.0.0"), "b", "given-0.zml",
            "<zml><DeviceLog><Header><DateTime>x</DateTime></Header></DeviceLog></zml>");
    entry = s.entry("42", "b");
    EXPECT_EQ(keys(entry), "LogTime,SyncedTime,Filename,SwVersion,ZmlFilename");
    EXPECT_EQ(entry.get<std::string>("ZmlFilename"), "given-0.zml");
    ptree doc2;
    ASSERT_TRUE(s.lib.loadLog(std::string("42"), "b", doc2));
    EXPECT_EQ(doc2.get<std::string>("zml.DeviceLog.Header.DateTime"), "x");

    // Other extensions are left alone, and load as XML.
    s.enter(identityOf("42", "Marlo", "1.0.0"), "c", "dive.txt", rawXmlLog("2015-06-01T11:00:00"));
    EXPECT_EQ(keys(s.entry("42", "c")), "LogTime,SyncedTime,Filename,SwVersion");
    ptree doc3;
    ASSERT_TRUE(s.lib.loadLog(std::string("42"), "c", doc3));
    EXPECT_EQ(doc3.get<std::string>("header.DateTime"), "2015-06-01T11:00:00");

    // An entry that names its document already is not touched.
    writeFile(s.data.file("z.xml"), rawXmlLog("2015-06-01T12:00:00"));
    ptree named = logEntry("d", "z.xml");
    named.put("ZmlFilename", "elsewhere-0.zml");
    s.lib.addDeviceLog(identityOf("42", "Marlo", "1.0.0"), named);
    EXPECT_TRUE(fs::exists(s.data.file("z.xml")));
    EXPECT_EQ(s.entry("42", "d").get<std::string>("Filename"), "z.xml");
}

TEST(StoredLogs, FailedLoadsMarkTheLog)
{
    StoredLogs s;
    // Cut inside the third sample record.
    std::string cut = stream(exerciseRecords(kHeaderCurrent, 5), false);
    cut.resize(cut.size() - 3);
    s.enter(identityOf("5", "Mirel", "2.0.0"), kTime, "binlog_5.bin", cut);
    ptree entry = s.savedEntry("5", kTime);
    EXPECT_EQ(entry.get<std::string>("ContentStatus", ""), "suspicious");
    EXPECT_EQ(entry.get<std::string>("Filename", ""), "binlog_5.bin");
    EXPECT_FALSE(entry.get_child_optional("ZmlFilename"));
    EXPECT_TRUE(fs::exists(s.data.file("binlog_5.bin")));

    for (int i = 0; i < 2; ++i) {
        ptree out;
        EXPECT_FALSE(s.lib.loadLog(std::string("5"), kTime, out));
        EXPECT_EQ(s.savedEntry("5", kTime).get<std::string>("ContentStatus", ""), "invalid");
    }
    // An unconverted binary log (entered while no definition could be had)
    // that loads comes out parsed, with how much of it was read.
    s.lib.setDevicesFile("");
    s.enter(identityOf("5", "Mirel", "2.0.0"), "late", "later.bin", stream(exerciseRecords(kHeaderCurrent, 2)));
    EXPECT_EQ(s.entry("5", "late").get<std::string>("Filename"), "later.bin");
    s.lib.setDevicesFile(s.devicesFile());
    ptree resume;
    ASSERT_TRUE(s.lib.loadLog(std::string("5"), "late", resume));
    EXPECT_EQ(resume.get_child("zml.DeviceLog.Samples").count("Sample"), 2u);
    EXPECT_TRUE(resume.get_child_optional("zml.DeviceLog.parsingResume.parsedSize"));

    // An unknown log time changes nothing.
    ptree out;
    EXPECT_FALSE(s.lib.loadLog(std::string("5"), "2099-01-01T00:00:00", out));
    EXPECT_FALSE(s.lib.loadLog(std::string("nobody"), kTime, out));
    EXPECT_EQ(s.lib.getNumberOfLogsByStatus(LogLibrary::LOG_STATUS_SUSPICIOUS), 0);
    EXPECT_EQ(s.lib.getNumberOfLogsByStatus(LogLibrary::LOG_STATUS_INVALID), 1);
}

TEST(StoredLogs, MissingDefinitionIsNoContentFault)
{
    const std::string good = stream(exerciseRecords(kHeaderCurrent, 2));
    struct Row {
        const char* what;
        std::string devicesXml;
        const char* model;
        const char* error;
    };
    const Row rows[] = {
        {"model without definition", fixtureDevicesXml(), "Kestrel", "no log definition for model \"Kestrel\""},
        {"unreadable mapping document", "<devices><device>", "Mirel", "cannot read"},
        {"mapping document missing", "", "Mirel", "cannot read"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StoredLogs s(row.devicesXml);
        if (row.devicesXml.empty())
            fs::remove(s.devicesFile());
        LogCapture log;
        s.enter(identityOf("6", row.model, "2.0.0"), kTime, "binlog_6.bin", good);
        ptree out;
        EXPECT_FALSE(s.lib.loadLog(std::string("6"), kTime, out));
        EXPECT_TRUE(log.contains(row.error));
        EXPECT_TRUE(log.contains("[ERROR]"));
        const ptree entry = s.entry("6", kTime);
        EXPECT_FALSE(entry.get_child_optional("ContentStatus"));
        EXPECT_EQ(entry.get<std::string>("Filename", ""), "binlog_6.bin");
        EXPECT_TRUE(fs::exists(s.data.file("binlog_6.bin")));

        // Once the document knows the model the log converts on its next load.
        writeFile(s.devicesFile(), "<devices>" + fixtureDevice(row.model, row.model, "", "late", "2.0") + "</devices>");
        ptree loaded;
        EXPECT_TRUE(s.lib.loadLog(std::string("6"), kTime, loaded));
        EXPECT_EQ(loaded.get_child("zml.DeviceLog.Samples").count("Sample"), 2u);
    }
}

TEST(StoredLogs, BadInputFailsThatLogOnly)
{
    struct Row {
        const char* what;
        const char* serial;
        const char* model;
        const char* fileName;
        std::string content;
        const char* error;
    };
    const std::string good = stream(exerciseRecords(kHeaderCurrent, 2));
    const Row rows[] = {
        {"raw log without header", "42", "Marlo", "nohead.xml", rawXmlLog("", 2, false),
         "found invalid log without header"},
        {"serial with a slash", "4/2", "Marlo", "slash.xml", rawXmlLog("2015-06-01T10:20:30"), "cannot name a file"},
        {"serial with dots", "..", "Marlo", "dots.xml", rawXmlLog("2015-06-01T10:20:30"), "cannot name a file"},
        {"binary shorter than 4 bytes", "7", "Mirel", "short.bin", std::string("\x02\x00\x01", 3), "holds only 3 bytes"},
        {"marker without its header", "7", "Mirel", "marker.bin", std::string("PMEM\x00\x00\x00", 7),
         "ends inside its slice header"},
        {"not well-formed XML", "42", "Marlo", "torn.xml", "<header><DateTime>", "exception catched when reading xml"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StoredLogs s;
        LogCapture log;
        EXPECT_NO_THROW(s.enter(identityOf(row.serial, row.model, "2.0.0"), kTime, row.fileName, row.content));
        EXPECT_TRUE(log.contains(row.error));
        EXPECT_TRUE(log.contains("[ERROR]"));
        const ptree entry = s.entry(row.serial, kTime);
        EXPECT_EQ(entry.get<std::string>("Filename", ""), row.fileName);
        EXPECT_FALSE(entry.get_child_optional("ZmlFilename"));
        EXPECT_EQ(readFile(s.data.file(row.fileName)), row.content);
        EXPECT_EQ(zmlFiles(s.data.str()), 0);
        ptree out;
        EXPECT_NO_THROW(s.lib.loadLog(std::string(row.serial), kTime, out));

        // The next log still converts.
        s.enter(identityOf("8", "Mirel", "2.0.0"), kTime, "binlog_8.bin", good);
        EXPECT_EQ(s.entry("8", kTime).get<std::string>("ZmlFilename", ""), "8-0.zml");
    }
}

// Only a file read whole that does not parse is held against its log: one
// that cannot be read (a directory in its place, an I/O error, a data
// directory that is not there) may read well next time, and two such loads
// must not drop it from uploads.
TEST(StoredLogs, AFileThatCannotBeReadMarksNothing)
{
    struct Row {
        const char* what;
        const char* model;
        const char* fileName;
        bool definitionLate; // entered while no definition could be had
        const char* readFrom;
    };
    const Row rows[] = {
        {"binary log", "Mirel", "binlog_3.bin", true, "binlog_3.bin"},
        {"its ZML document", "Mirel", "binlog_3.bin", false, "3-0.zml"},
        {"device XML log", "Marlo", "dive.txt", false, "dive.txt"},
    };
    for (const Row& row : rows) {
        for (bool directoryGone : {false, true}) {
            SCOPED_TRACE(std::string(row.what) +
                         (directoryGone ? ", the data directory gone" : ", a directory in its place"));
            StoredLogs s;
            if (row.definitionLate)
                s.lib.setDevicesFile("");
            const std::string content = std::string(row.model) == "Marlo" ? rawXmlLog("2015-06-01T10:20:30")
                                                                           : stream(exerciseRecords(kHeaderCurrent, 2));
            s.enter(identityOf("3", row.model, "2.0.0"), kTime, row.fileName, content);
            s.lib.setDevicesFile(s.devicesFile());
            const std::string file = s.data.file(row.readFrom);
            ASSERT_TRUE(fs::exists(file));
            // An unmounted data directory: every file in it looks missing.
            const std::string away = s.data.str() + ".away";
            if (directoryGone) {
                fs::rename(s.data.str(), away);
            } else {
                fs::rename(file, file + ".away");
                fs::create_directory(file);
            }

            LogCapture log;
            for (int i = 0; i < 3; ++i) {
                ptree out;
                EXPECT_FALSE(s.lib.loadLog(std::string("3"), kTime, out));
            }
            EXPECT_TRUE(log.contains("could not be read; not marked"));
            EXPECT_FALSE(log.contains("is gone"));
            EXPECT_FALSE(s.entry("3", kTime).get_child_optional("ContentStatus"));
            EXPECT_EQ(s.lib.getNumberOfPendingLogs(), 1);

            if (directoryGone) {
                fs::rename(away, s.data.str());
            } else {
                fs::remove(file);
                fs::rename(file + ".away", file);
            }
            ptree out;
            EXPECT_TRUE(s.lib.loadLog(std::string("3"), kTime, out));
        }
    }
}

// A stored file that is gone from a data directory that is there is gone for
// good: offered at every sync it would fail at every sync. The first load
// that finds it gone marks the log, says so once, and it is never offered
// again (as a pending or a suspicious log).
TEST(StoredLogs, AFileGoneForGoodIsMarkedOnceAndNeverOfferedAgain)
{
    struct Row {
        const char* what;
        const char* model;
        const char* fileName;
        bool definitionLate;
        const char* removed;
        const char* status; // before the loss
    };
    const Row rows[] = {
        {"binary log", "Mirel", "binlog_3.bin", true, "binlog_3.bin", ""},
        {"its ZML document", "Mirel", "binlog_3.bin", false, "3-0.zml", ""},
        {"device XML log", "Marlo", "dive.txt", false, "dive.txt", ""},
        {"a suspicious log's document", "Mirel", "binlog_3.bin", false, "3-0.zml", "suspicious"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StoredLogs s;
        if (row.definitionLate)
            s.lib.setDevicesFile("");
        const std::string content = std::string(row.model) == "Marlo" ? rawXmlLog("2015-06-01T10:20:30")
                                                                       : stream(exerciseRecords(kHeaderCurrent, 2));
        s.enter(identityOf("3", row.model, "2.0.0"), kTime, row.fileName, content);
        s.lib.setDevicesFile(s.devicesFile());
        if (*row.status) {
            ptree put;
            put.put("ContentStatus", row.status);
            ASSERT_TRUE(s.lib.updateDeviceLogInfo("3", kTime, put, ptree(), true));
        }
        ASSERT_TRUE(fs::remove(s.data.file(row.removed)));

        LogCapture log;
        ptree out;
        EXPECT_FALSE(s.lib.loadLog(std::string("3"), kTime, out));
        EXPECT_EQ(log.count(std::string("the file ") + row.removed + " of the log " + kTime +
                            " of 3 is gone; the log is no longer offered for upload"),
                  1u);
        for (const ptree& entry : {s.entry("3", kTime), s.savedEntry("3", kTime)}) {
            EXPECT_EQ(entry.get<std::string>("ContentStatus", ""), "invalid");
            EXPECT_TRUE(entry.get_child_optional(LogLibrary::kFileMissingKey));
        }
        EXPECT_EQ(s.lib.getNumberOfPendingLogs(), 0);
        EXPECT_TRUE(s.lib.getDeviceLogsByStatus(LogLibrary::LOG_STATUS_PENDING | LogLibrary::LOG_STATUS_SUSPICIOUS)
                        .empty());
        // Still known, so the device's copy is not fetched again.
        EXPECT_TRUE(s.lib.hasLog(std::string("3"), kTime));
        // A restart reads the mark from the index: nothing is offered.
        LogLibrary restarted(s.data.str());
        ASSERT_TRUE(restarted.load());
        EXPECT_EQ(restarted.getNumberOfPendingLogs(), 0);
        restarted.setDataDirectory("");
    }
}

// An exception while a binary log is parsed comes from its log definition in
// the devices mapping document, not from the log: it reaches the caller and
// marks nothing, so once the definition is corrected the log loads and is
// offered for upload.
TEST(StoredLogs, AFaultyDefinitionReachesTheCallerAndMarksNothing)
{
    StoredLogs s;
    LogCapture log;
    const std::string good = stream(exerciseRecords(kHeaderCurrent, 2));
    s.enter(identityOf("7", "Faulty", "2.0.0"), kTime, "faulty.bin", good);
    EXPECT_TRUE(log.contains("the log definition of model \"Faulty\" software \"2.0.0\" failed on faulty.bin"));
    EXPECT_TRUE(log.contains("faulty.bin kept unconverted"));
    for (int i = 0; i < 3; ++i) {
        ptree out;
        EXPECT_THROW(s.lib.loadLog(std::string("7"), kTime, out), std::exception);
    }
    EXPECT_FALSE(s.entry("7", kTime).get_child_optional("ContentStatus"));
    EXPECT_FALSE(s.savedEntry("7", kTime).get_child_optional("ContentStatus"));
    EXPECT_EQ(s.lib.getNumberOfPendingLogs(), 1);

    // The corrected document is read at the next load: a definition that
    // failed is not kept.
    writeFile(s.devicesFile(), "<devices>" + fixtureDevice("Faulty", "Faulty", "", "fixed", "2.0.1") + "</devices>");
    ptree out;
    ASSERT_TRUE(s.lib.loadLog(std::string("7"), kTime, out));
    EXPECT_EQ(out.get_child("zml.DeviceLog.Samples").size(), 2u);
    EXPECT_FALSE(s.entry("7", kTime).get_child_optional("ContentStatus"));
    EXPECT_EQ(s.lib.getNumberOfPendingLogs(), 1);
}

// The device side reads the devices mapping document with its comments
// dropped; so do the stored logs, or a comment in a definition would fail
// every log of its model.
TEST(StoredLogs, ACommentInTheDefinitionIsNoEntryOfIt)
{
    std::string body = kDefinitionBody;
    body.insert(body.find("<sample>"), "<!-- Time and heart rate -->");
    body.insert(0, "<!-- samples of the fixture -->");
    StoredLogs s("<devices><!-- wrist -->" + fixtureDevice("Mirel", "Mirel", "", "mirel", "2.0", body.c_str()) +
                 "</devices>");
    s.enter(identityOf("4", "Mirel", "2.0.0"), kTime, "binlog_4.bin", stream(exerciseRecords(kHeaderCurrent, 3)));
    const ptree entry = s.entry("4", kTime);
    EXPECT_EQ(entry.get<std::string>("ZmlFilename", ""), "4-0.zml");
    EXPECT_FALSE(entry.get_child_optional("ContentStatus"));
    ptree out;
    ASSERT_TRUE(s.lib.loadLog(std::string("4"), kTime, out));
    EXPECT_EQ(out.get_child("zml.DeviceLog.Samples").size(), 3u);
}

// One byte after the last whole record cannot even hold a record's length:
// every record was read, so the log stays valid (with an ERROR line). A cut
// inside a record still fails the log (FailedLoadsMarkTheLog).
TEST(StoredLogs, AStrayByteAfterTheLastRecordKeepsTheLog)
{
    StoredLogs s;
    const std::string records = stream(exerciseRecords(kHeaderCurrent, 100), false);
    LogCapture log;
    s.enter(identityOf("5", "Mirel", "2.0.0"), kTime, "binlog_5.bin", records + '\x07');
    EXPECT_TRUE(log.contains("has a stray byte after its last record"));
    EXPECT_TRUE(log.contains("[ERROR]"));
    const ptree entry = s.savedEntry("5", kTime);
    EXPECT_FALSE(entry.get_child_optional("ContentStatus"));
    EXPECT_EQ(entry.get<std::string>("ZmlFilename", ""), "5-0.zml");
    EXPECT_EQ(entry.get<std::string>("binarySize", ""), std::to_string(records.size() + 1));
    EXPECT_EQ(entry.get<std::string>("parsedSize", ""), std::to_string(records.size()));
    ptree out;
    ASSERT_TRUE(s.lib.loadLog(std::string("5"), kTime, out));
    EXPECT_EQ(out.get_child("zml.DeviceLog.Samples").size(), 100u);

    // Two bytes are a record's length without its record: a cut log.
    s.enter(identityOf("5", "Mirel", "2.0.0"), "cut", "binlog_6.bin", records + std::string("\x07\x00", 2));
    EXPECT_EQ(s.entry("5", "cut").get<std::string>("ContentStatus", ""), "suspicious");
}

TEST(StoredLogs, NamesAreNeverReused)
{
    StoredLogs s;
    const ptree id = identityOf("42", "Marlo", "1.0.0");
    // Two logs of one start time map to one name: the second takes the next.
    s.enter(id, "a", "first.xml", rawXmlLog("2015-06-01T10:20:30", 1));
    s.enter(id, "b", "second.xml", rawXmlLog("2015-06-01T10:20:30", 3));
    EXPECT_EQ(s.entry("42", "a").get<std::string>("ZmlFilename"), "42-2015-06-01T10_20_30-0.zml");
    EXPECT_EQ(s.entry("42", "b").get<std::string>("ZmlFilename"), "42-2015-06-01T10_20_30-1.zml");
    EXPECT_EQ(readXml(s.data.file("42-2015-06-01T10_20_30-0.zml")).get_child("zml.DeviceLog.Samples").size(), 1u);
    EXPECT_EQ(readXml(s.data.file("42-2015-06-01T10_20_30-1.zml")).get_child("zml.DeviceLog.Samples").size(), 3u);

    // A file left in the way (a document written before a crash) is kept.
    writeFile(s.data.file("9-0.zml"), "left");
    s.enter(identityOf("1", "Mirel", "2.0.0"), kTime, "binlog_9.bin", stream(exerciseRecords(kHeaderCurrent, 1)));
    EXPECT_EQ(s.entry("1", kTime).get<std::string>("ZmlFilename"), "9-1.zml");
    EXPECT_EQ(readFile(s.data.file("9-0.zml")), "left");
}

// A log is known by its serial and start time, and a log book may list two
// moves with one time. The second is entered under a time of its own, so
// its file is named by the index, converted and uploaded like the first;
// the same file entered again is no second log.
TEST(StoredLogs, ASecondLogOfOneStartTimeIsEnteredUnderATimeOfItsOwn)
{
    StoredLogs s;
    const ptree id = identityOf("1", "Mirel", "2.0.0");
    s.enter(id, kTime, "binlog_1-2014-05-01T10_20_30.bin", stream(exerciseRecords(kHeaderCurrent, 1)));
    LogCapture log;
    s.enter(id, kTime, "binlog_1-2014-05-01T10_20_30-1.bin", stream(exerciseRecords(kHeaderCurrent, 2)));
    s.enter(id, kTime, "binlog_1-2014-05-01T10_20_30-2.bin", stream(exerciseRecords(kHeaderCurrent, 3)));
    EXPECT_EQ(log.count("[ERROR]"), 2u);
    EXPECT_TRUE(log.contains("binlog_1-2014-05-01T10_20_30-1.bin of 1 starts at 2014-05-01T10:20:30 like the stored "
                             "log 1-2014-05-01T10_20_30-0.zml; entered as 2014-05-01T10:20:30#2"));
    const std::string second = std::string(kTime) + "#2";
    const std::string third = std::string(kTime) + "#3";
    EXPECT_EQ(s.lib.getDeviceLogs("1").size(), 3u);
    EXPECT_EQ(s.lib.getNumberOfPendingLogs(), 3);
    // Each converted, its source gone: no file the index does not name.
    EXPECT_EQ(s.savedEntry("1", second).get<std::string>("ZmlFilename", ""), "1-2014-05-01T10_20_30-1-0.zml");
    EXPECT_EQ(s.savedEntry("1", third).get<std::string>("ZmlFilename", ""), "1-2014-05-01T10_20_30-2-0.zml");
    EXPECT_FALSE(fs::exists(s.data.file("binlog_1-2014-05-01T10_20_30-1.bin")));
    EXPECT_FALSE(fs::exists(s.data.file("binlog_1-2014-05-01T10_20_30-2.bin")));

    const std::pair<std::string, std::size_t> logs[] = {{kTime, 1}, {second, 2}, {third, 3}};
    for (const auto& [time, samples] : logs) {
        SCOPED_TRACE(time);
        ptree doc;
        ASSERT_TRUE(s.lib.loadLog(std::string("1"), time, doc));
        EXPECT_EQ(doc.get_child("zml.DeviceLog.Samples").size(), samples);
        ptree mark;
        mark.put("PVSyncTime", "2014-05-02T08:00:00");
        ASSERT_TRUE(s.lib.updateDeviceLogInfo("1", time, mark, ptree(), true));
    }
    EXPECT_EQ(s.lib.getNumberOfPendingLogs(), 0);

    // The first log's own file entered again: nothing new.
    LogCapture again;
    s.lib.addDeviceLog(id, logEntry(kTime, "1-2014-05-01T10_20_30-0.zml"));
    EXPECT_TRUE(again.contains("like the stored log 1-2014-05-01T10_20_30-0.zml; not entered"));
    EXPECT_EQ(s.lib.getDeviceLogs("1").size(), 3u);
}

TEST(StoredLogs, ZmlDocumentInRawLayout)
{
    TempDir dir;
    LogLibrary lib(dir.str());
    writeFile(dir.file("a.zml"),
              "<zml><DeviceLog><Header><DateTime>t</DateTime></Header><Device><Name>n</Name></Device>"
              "<Apps><App>x</App></Apps><Samples><Sample><Time>1</Time></Sample><Sample><Time>2</Time></Sample>"
              "</Samples><R-R><Data>1 2</Data></R-R><Laps><Lap/></Laps></DeviceLog></zml>");
    ptree raw;
    ASSERT_TRUE(lib.loadZmlLog(dir.file("a.zml"), raw, false));
    EXPECT_EQ(keys(raw), "header,Samples,Apps,R-R");
    EXPECT_EQ(raw.get_child("Samples").size(), 2u);
    ptree byName;
    ASSERT_TRUE(lib.loadLog(std::string("a.zml"), byName));
    EXPECT_EQ(byName, raw);

    writeFile(dir.file("b.zml"), "<zml><DeviceLog><Header><DateTime>t</DateTime></Header><Samples><Sample>"
                                 "<Time>1</Time></Sample></Samples><Laps/></DeviceLog></zml>");
    ptree two;
    ASSERT_TRUE(lib.loadZmlLog(dir.file("b.zml"), two, false));
    EXPECT_EQ(keys(two), "header,Samples");
    ptree none;
    EXPECT_FALSE(lib.loadZmlLog(dir.file("missing.zml"), none, false));
    EXPECT_FALSE(lib.loadLog(std::string("../a.zml"), none));
}

TEST(StoredLogs, SlicedReadMatchesTheWholeRead)
{
    TempDir dir;
    LogLibrary lib(dir.str());
    const std::string attrs = "<zml a=\"1\"><DeviceLog><Header><DateTime>t</DateTime></Header>";
    struct Row {
        const char* what;
        std::string document;
        std::size_t samples;
    };
    const Row rows[] = {
        {"as written", attrs + "<Samples>\n\t<Sample><Time>1</Time><HR>2</HR></Sample>\n\t<Sample><Time>2</Time>"
                               "</Sample></Samples><Laps/></DeviceLog></zml>", 2},
        {"samples with attributes", attrs + "<Samples n=\"2\"><Sample><Time>1</Time></Sample></Samples></DeviceLog></zml>", 1},
        {"empty-element samples", attrs + "<Samples/><Other><Sample><Time>9</Time></Sample></Other></DeviceLog></zml>", 0},
        {"no samples", attrs + "</DeviceLog></zml>", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        writeFile(dir.file("d.zml"), row.document);
        ptree whole;
        ptree sliced;
        ASSERT_TRUE(lib.loadRawLog(dir.file("d.zml"), whole, false));
        ASSERT_TRUE(lib.loadRawLog(dir.file("d.zml"), sliced, true));
        EXPECT_EQ(sliced, whole);
        EXPECT_EQ(whole.get_child("zml.DeviceLog.Samples", ptree()).count("Sample"), row.samples);
    }
    // The empty sample written as an empty-element tag is not a bare element:
    // it is dropped by the sliced read only.
    writeFile(dir.file("e.zml"), attrs + "<Samples><Sample><Time>1</Time></Sample><Sample/></Samples></DeviceLog></zml>");
    ptree sliced;
    ASSERT_TRUE(lib.loadRawLog(dir.file("e.zml"), sliced, true));
    EXPECT_EQ(sliced.get_child("zml.DeviceLog.Samples").size(), 1u);

    LogCapture log;
    writeFile(dir.file("f.zml"), "<zml><Samples><Sample><a></Sample></Samples></zml>");
    ptree broken;
    EXPECT_FALSE(lib.loadRawLog(dir.file("f.zml"), broken, true));
    EXPECT_TRUE(log.contains("LogLibrary: exception catched when reading xml:"));
}

TEST(StoredLogs, ZmlFileServesTheBinaryLog)
{
    StoredLogs s;
    s.enter(identityOf("3", "Mirel", "2.0.0"), kTime, "binlog_3.bin", stream(exerciseRecords(kHeaderCurrent, 2)));
    // The source comes back damaged next to its document: the document wins.
    writeFile(s.data.file("binlog_3.bin"), "garbage that would not parse");
    s.lib.updateDeviceLogInfo("3", kTime, [] {
        ptree set;
        set.put("Filename", "binlog_3.bin");
        return set;
    }(), ptree(), true);
    ptree out;
    ASSERT_TRUE(s.lib.loadBinLog(s.data.file("binlog_3.bin"), out, true));
    EXPECT_EQ(keys(out), "zml");
    EXPECT_EQ(out, readXml(s.data.file("3-0.zml")));
    ptree raw;
    EXPECT_FALSE(s.lib.loadBinLog(s.data.file("binlog_3.bin"), raw, false));
    EXPECT_FALSE(s.lib.loadBinLog(s.data.file("unknown.bin"), raw, true));
}

namespace {

// The names of the files in a data directory that are not the library's own
// index files.
std::set<std::string> logFilesIn(const std::string& dir)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name != LogLibrary::kIndexFileName && name != LogLibrary::kIndexBackupFileName)
            out.insert(name);
    }
    return out;
}

// The files the index on disk names.
std::set<std::string> namedFiles(const std::string& dir)
{
    std::set<std::string> out;
    const ptree index = readXml((fs::path(dir) / LogLibrary::kIndexFileName).string());
    for (const auto& [key, device] : TestSupport::childrenOf(index, "Devices"))
        for (const auto& [logKey, log] : TestSupport::childrenOf(device, "Logs"))
            for (const char* name : {"Filename", "ZmlFilename"})
                if (auto file = log.get_optional<std::string>(name))
                    out.insert(*file);
    return out;
}

} // namespace

// A process killed after it wrote a log's files and before the index named
// them (a sync saves the index once, at its end): the next load takes the
// logs over, each once, with the entry the device made, so the next sync
// stores nothing twice and no file is left that nothing names.
TEST(StoredLogs, LogsWrittenBeforeACrashAreTakenOverAtTheNextLoad)
{
    StoredLogs s;
    const ptree mirel = identityOf("1", "Mirel", "2.0.0");
    const ptree marlo = identityOf("42", "Marlo", "1.0.0");
    // One log stored and saved before the crash.
    s.enter(mirel, "2014-05-01T08:00:00", "binlog_1-2014-05-01T08_00_00.bin", stream(exerciseRecords(kHeaderCurrent, 1)));
    s.lib.save();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LogLibrary::DeferredSave deferred(s.lib);
        s.enter(mirel, "2014-05-02T08:00:00", "binlog_1-2014-05-02T08_00_00.bin", stream(exerciseRecords(kHeaderCurrent, 2)));
        ptree entry = logEntry("2014-05-03T08:00:00", "binlog_1-2014-05-03T08_00_00.bin");
        entry.put("MarkedToDevice", "false");
        writeFile(s.data.file("binlog_1-2014-05-03T08_00_00.bin"), stream(exerciseRecords(kHeaderCurrent, 3)));
        s.lib.addDeviceLog(mirel, entry);
        s.enter(marlo, "2015-06-01T10:20:30", "log-42-2015-06-01T10_20_30-0.xml", rawXmlLog("2015-06-01T10:20:30", 4));
        s.enter(marlo, "2015-06-02T10:20:30", "dive.zml", readFile(s.data.file("1-2014-05-01T08_00_00-0.zml")));
        // Killed: nothing is saved, no destructor runs.
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // What the crash left: sources and documents that the index does not name.
    EXPECT_TRUE(fs::exists(s.data.file("1-2014-05-02T08_00_00-0.zml")));
    EXPECT_TRUE(fs::exists(s.data.file("binlog_1-2014-05-02T08_00_00.bin")));
    EXPECT_EQ(namedFiles(s.data.str()), std::set<std::string>{"1-2014-05-01T08_00_00-0.zml"});

    {
        LogCapture log;
        LogLibrary next(s.data.str());
        next.setDevicesFile(s.devicesFile());
        next.setUtf8Test(DravikDevice::Utf8TestFunction(&DravikDevice::supportsUtf8Encoding));
        ASSERT_TRUE(next.load());
        EXPECT_EQ(log.count("that a crash left unnamed"), 4u);
        const std::pair<const char*, const char*> logs[] = {
            {"1", "2014-05-01T08:00:00"}, {"1", "2014-05-02T08:00:00"}, {"1", "2014-05-03T08:00:00"},
            {"42", "2015-06-01T10:20:30"}, {"42", "2015-06-02T10:20:30"}};
        for (const auto& [serial, time] : logs) {
            SCOPED_TRACE(time);
            ptree doc;
            EXPECT_TRUE(next.loadLog(std::string(serial), time, doc));
        }
        EXPECT_EQ(next.getDeviceLogs("1").size(), 3u);
        EXPECT_EQ(next.getDeviceLogs("42").size(), 2u);
        // The device's own keys came back with the entry.
        EXPECT_EQ(next.getDeviceLog("1", "2014-05-03T08:00:00").get<std::string>("MarkedToDevice", ""), "false");
        // Converted once, under the names asked for: no second copy.
        EXPECT_EQ(next.getDeviceLog("1", "2014-05-02T08:00:00").get<std::string>("ZmlFilename", ""),
                  "1-2014-05-02T08_00_00-0.zml");
        EXPECT_EQ(next.getDeviceLog("42", "2015-06-01T10:20:30").get<std::string>("ZmlFilename", ""),
                  "42-2015-06-01T10_20_30-0.zml");
        // The next sync finds every log stored.
        EXPECT_TRUE(next.hasLog(std::string("1"), "2014-05-03T08:00:00"));
        next.setDataDirectory("");
    }
    // Every file there is one the index names, and the journal is gone.
    EXPECT_EQ(logFilesIn(s.data.str()), namedFiles(s.data.str()));
    EXPECT_FALSE(fs::exists(s.data.file(LogLibrary::kJournalFileName)));

    // A move written in the moment before it would have been entered (the
    // journal does not know it yet) is entered from its name; a file beside
    // a stored log of the same start is left as it is.
    writeFile(s.data.file("binlog_1-2014-05-04T08_00_00.bin"), stream(exerciseRecords(kHeaderCurrent, 5)));
    writeFile(s.data.file("binlog_1-2014-05-01T08_00_00-1.bin"), stream(exerciseRecords(kHeaderCurrent, 6)));
    {
        LogCapture log;
        LogLibrary next(s.data.str());
        next.setDevicesFile(s.devicesFile());
        next.setUtf8Test(DravikDevice::Utf8TestFunction(&DravikDevice::supportsUtf8Encoding));
        ASSERT_TRUE(next.load());
        EXPECT_TRUE(log.contains("took over binlog_1-2014-05-04T08_00_00.bin, a move of 1 starting 2014-05-04T08:00:00"));
        const ptree entry = next.getDeviceLog("1", "2014-05-04T08:00:00");
        EXPECT_EQ(entry.get<std::string>("ZmlFilename", ""), "1-2014-05-04T08_00_00-0.zml");
        EXPECT_EQ(entry.get<std::string>("MarkedToDevice", ""), "false");
        EXPECT_EQ(entry.get<std::string>("SwVersion", ""), "2.0.0");
        ptree doc;
        ASSERT_TRUE(next.loadLog(std::string("1"), "2014-05-04T08:00:00", doc));
        EXPECT_EQ(doc.get_child("zml.DeviceLog.Samples").size(), 5u);
        EXPECT_TRUE(log.contains("binlog_1-2014-05-01T08_00_00-1.bin is named by no log, and a log of 1 starting "
                                 "2014-05-01T08:00:00 is stored; left as it is"));
        EXPECT_EQ(next.getDeviceLogs("1").size(), 4u);
        next.setDataDirectory("");
    }
    fs::remove(s.data.file("binlog_1-2014-05-01T08_00_00-1.bin"));

    // A later load has nothing more to take over.
    LogCapture log;
    LogLibrary again(s.data.str());
    ASSERT_TRUE(again.load());
    EXPECT_FALSE(log.contains("a crash left unnamed"));
    EXPECT_EQ(again.getDeviceLogs("1").size(), 4u);
    again.setDataDirectory("");
}

// A log whose file is written through the library is noted before the
// write: killed before its entry, it is entered at the next load when its
// file reads, removed when it does not (the device still holds it), and
// nothing is said of one killed before its file was in place. A save of the
// index between the write and the entry keeps the note.
TEST(StoredLogs, LogsNotedBeforeTheirFileAreEnteredAtTheNextLoad)
{
    StoredLogs s;
    const ptree marlo = identityOf("42", "Marlo", "1.0.0");
    s.enter(marlo, "2015-06-01T10:20:30", "log-42-2015-06-01T10_20_30-0.xml", rawXmlLog("2015-06-01T10:20:30", 4));
    s.lib.save();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ptree whole = logEntry("2015-06-02T10:20:30", "log-42-2015-06-02T10_20_30-0.xml");
        whole.put("LogType", "dive");
        bool ok = s.lib.writeLogFile(marlo, whole, rawXmlLog("2015-06-02T10:20:30", 3));
        // Another thread's save between the write and the entry.
        ok = ok && s.lib.save();
        ok = ok && s.lib.writeLogFile(marlo, logEntry("2015-06-03T10:20:30", "log-42-2015-06-03T10_20_30-1.xml"),
                                      "<header><DateTime>2015-06-03");
        ok = ok && s.lib.writeLogFile(marlo, logEntry("2015-06-04T10:20:30", "log-42-2015-06-04T10_20_30-2.xml"),
                                      rawXmlLog("2015-06-04T10:20:30", 2));
        // Killed before the last one's file was renamed into place.
        fs::remove(s.data.file("log-42-2015-06-04T10_20_30-2.xml"));
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(logFilesIn(s.data.str()), namedFiles(s.data.str()));

    LogCapture log;
    LogLibrary next(s.data.str());
    ASSERT_TRUE(next.load());
    EXPECT_EQ(log.count("that a crash left unnamed"), 1u);
    const ptree entry = next.getDeviceLog("42", "2015-06-02T10:20:30");
    EXPECT_EQ(entry.get<std::string>("ZmlFilename", ""), "42-2015-06-02T10_20_30-0.zml");
    EXPECT_EQ(entry.get<std::string>("LogType", ""), "dive");
    ptree doc;
    ASSERT_TRUE(next.loadLog(std::string("42"), "2015-06-02T10:20:30", doc));
    EXPECT_EQ(doc.get_child("zml.DeviceLog.Samples").size(), 3u);
    EXPECT_TRUE(log.contains("log-42-2015-06-03T10_20_30-1.xml, written before a crash and named by no log, does not "
                             "read; removed"));
    EXPECT_FALSE(next.hasLog(std::string("42"), "2015-06-03T10:20:30"));
    EXPECT_FALSE(next.hasLog(std::string("42"), "2015-06-04T10:20:30"));
    EXPECT_FALSE(log.contains("has no file"));
    EXPECT_EQ(next.getDeviceLogs("42").size(), 2u);
    EXPECT_EQ(logFilesIn(s.data.str()), namedFiles(s.data.str()));
    next.setDataDirectory("");
}

// A log written through the library and then entered is journaled once,
// by its note (each record costs a flush to the disk), unless it is entered
// under another time than its note gives (a second log of one time): then
// the entry's record tells the next load that time. Killed before the index
// is saved, each log is entered once at the next load, under the time it
// had, with the document its conversion left written anew and nothing left
// that nothing names.
TEST(StoredLogs, ALogWrittenThroughTheLibraryIsJournaledOnce)
{
    struct Row {
        const char* what;
        std::vector<std::string> times;   // of the logs written and entered
        std::vector<std::string> entered; // the times they are entered under
        std::size_t logRecords;
    };
    const std::vector<Row> rows = {
        {"two times", {"2014-05-02T08:00:00", "2014-05-03T08:00:00"}, {"2014-05-02T08:00:00", "2014-05-03T08:00:00"}, 0},
        {"one time", {"2014-05-02T08:00:00", "2014-05-02T08:00:00"}, {"2014-05-02T08:00:00", "2014-05-02T08:00:00#2"}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StoredLogs s;
        const ptree mirel = identityOf("1", "Mirel", "2.0.0");
        s.enter(mirel, "2014-05-01T08:00:00", "binlog_1-2014-05-01T08_00_00.bin",
                stream(exerciseRecords(kHeaderCurrent, 1)));
        s.lib.save();

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            LogLibrary::DeferredSave deferred(s.lib);
            bool ok = true;
            for (std::size_t i = 0; i < row.times.size(); ++i) {
                std::string file = "binlog_1-" + row.times[i] + "-" + std::to_string(i) + ".bin";
                std::replace(file.begin(), file.end(), ':', '_');
                const ptree entry = logEntry(row.times[i], file);
                ok = ok && s.lib.writeLogFile(mirel, entry, stream(exerciseRecords(kHeaderCurrent, 2)));
                s.lib.addDeviceLog(mirel, entry);
            }
            // Killed: nothing is saved, no destructor runs.
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const std::string journal = readFile(s.data.file(LogLibrary::kJournalFileName));
        const auto count = [&journal](const std::string& what) {
            std::size_t n = 0;
            for (auto at = journal.find(what); at != std::string::npos; at = journal.find(what, at + 1))
                ++n;
            return n;
        };
        EXPECT_EQ(count("<Pending>"), 2u);
        EXPECT_EQ(count("<Log>"), row.logRecords) << "an entered log repeats its note";
        EXPECT_EQ(count("<Document>"), 2u);

        LogCapture log;
        LogLibrary next(s.data.str());
        next.setDevicesFile(s.devicesFile());
        next.setUtf8Test(DravikDevice::Utf8TestFunction(&DravikDevice::supportsUtf8Encoding));
        ASSERT_TRUE(next.load());
        EXPECT_EQ(log.count("that a crash left unnamed"), 2u);
        EXPECT_EQ(next.getDeviceLogs("1").size(), 3u);
        for (const std::string& time : row.entered) {
            SCOPED_TRACE(time);
            ptree doc;
            ASSERT_TRUE(next.loadLog(std::string("1"), time, doc));
            EXPECT_EQ(doc.get_child("zml.DeviceLog.Samples").size(), 2u);
        }
        next.setDataDirectory("");
        EXPECT_EQ(logFilesIn(s.data.str()), namedFiles(s.data.str()));
        EXPECT_FALSE(fs::exists(s.data.file(LogLibrary::kJournalFileName)));
    }
}

// Gives every record of the journal `path` the writer's process id `pid`.
void rewriteJournalPids(const std::string& path, const std::string& pid)
{
    const std::string text = readFile(path);
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t newline = text.find('\n', at);
        ASSERT_NE(newline, std::string::npos);
        const std::string head = text.substr(at, newline - at);
        const std::size_t size = std::stoul(head.substr(head.rfind(' ') + 1));
        out += "R " + pid + head.substr(head.rfind(' ')) + text.substr(newline, size + 2);
        at = newline + size + 2;
    }
    writeFile(path, out);
}

// Whether the writer of a journal lives is told by the lock it holds, not by
// the process id its records carry: that id may name another process (the
// restarted application itself, given the same id in a pid namespace), or
// none while the writer still writes.
TEST(StoredLogs, AJournalIsTakenOverOnlyOnceItsWriterIsGone)
{
    StoredLogs s;
    const ptree mirel = identityOf("1", "Mirel", "2.0.0");
    s.enter(mirel, "2014-05-01T08:00:00", "binlog_1-2014-05-01T08_00_00.bin", stream(exerciseRecords(kHeaderCurrent, 1)));
    s.lib.save();

    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LogLibrary::DeferredSave deferred(s.lib);
        s.enter(mirel, "2014-05-02T08:00:00", "binlog_1-2014-05-02T08_00_00.bin", stream(exerciseRecords(kHeaderCurrent, 2)));
        char c = 'r';
        (void)!::write(ready[1], &c, 1);
        // Writes on until killed.
        (void)!::read(hold[0], &c, 1);
        ::_exit(0);
    }
    ::close(hold[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    const std::string journal = s.data.file(LogLibrary::kJournalFileName);
    const auto loadAgain = [&](std::size_t takenOver) {
        LogCapture log;
        LogLibrary next(s.data.str());
        next.setDevicesFile(s.devicesFile());
        next.setUtf8Test(DravikDevice::Utf8TestFunction(&DravikDevice::supportsUtf8Encoding));
        ASSERT_TRUE(next.load());
        EXPECT_EQ(log.count("that a crash left unnamed"), takenOver);
        EXPECT_EQ(next.hasLog(std::string("1"), "2014-05-02T08:00:00"), takenOver > 0);
        next.setDataDirectory("");
    };

    // Alive, though no process has the id its records give.
    rewriteJournalPids(journal, "999999999");
    loadAgain(0);
    EXPECT_TRUE(fs::exists(journal));

    // Killed, and its id given to the process that starts next.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(hold[1]);
    ::close(ready[0]);
    ::close(ready[1]);
    rewriteJournalPids(journal, std::to_string(::getpid()));
    loadAgain(1);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(logFilesIn(s.data.str()), namedFiles(s.data.str()));
}

namespace {
// A home on NFS without a lock service.
int flockUnsupported(int, int)
{
    errno = ENOLCK;
    return -1;
}
} // namespace

// Without flock, the writer of a journal is told by its process id alone,
// and that id may be this very process's (the program restarted in a pid
// namespace): the library holding the directory by its owner file knows no
// other writer lives, and takes the journal a killed writer left over.
TEST(StoredLogs, WithoutFlockTheHolderOfTheDirectoryTakesOverAJournalOfItsOwnProcessId)
{
    Tarvo::FolderLock::setFlockCall(&flockUnsupported);
    struct PutBack {
        ~PutBack() { Tarvo::FolderLock::setFlockCall(nullptr); }
    } putBack;
    StoredLogs s;
    const ptree mirel = identityOf("1", "Mirel", "2.0.0");
    s.enter(mirel, "2014-05-01T08:00:00", "binlog_1-2014-05-01T08_00_00.bin", stream(exerciseRecords(kHeaderCurrent, 1)));
    s.lib.save();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LogLibrary::DeferredSave deferred(s.lib);
        s.enter(mirel, "2014-05-02T08:00:00", "binlog_1-2014-05-02T08_00_00.bin", stream(exerciseRecords(kHeaderCurrent, 2)));
        // Killed: nothing is saved, no destructor runs.
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string journal = s.data.file(LogLibrary::kJournalFileName);
    ASSERT_TRUE(fs::exists(journal));
    rewriteJournalPids(journal, std::to_string(::getpid()));

    LogCapture log;
    LogLibrary next(s.data.str());
    next.setDevicesFile(s.devicesFile());
    next.setUtf8Test(DravikDevice::Utf8TestFunction(&DravikDevice::supportsUtf8Encoding));
    ASSERT_EQ(next.claimDataDirectory(), LogLibrary::Claim::Held);
    ASSERT_TRUE(next.load());
    EXPECT_EQ(log.count("that a crash left unnamed"), 1u);
    EXPECT_TRUE(next.hasLog(std::string("1"), "2014-05-02T08:00:00"));
    EXPECT_FALSE(fs::exists(journal));
    next.setDataDirectory("");
}
} // namespace tests_Storage_test_stored_logs
