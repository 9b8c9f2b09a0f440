#pragma once

// Stored binary and XML logs for the log library's conversion and loading
// tests: record streams from the exercise reader's packer, a devices mapping
// document with the version cases of the binary log options, and a library
// set up with both as the start-up sets it.

#include "LibraryTestSupport.h"
#include "support/PMemRecordPacker.h"

#include "Tarvo/Device/Dravik/DravikDevice.h"

#include <cstdint>
#include <string>
#include <vector>

namespace StoredLogTest {

using namespace LibraryTest;
using namespace PMemTest;

// Periodic samples of the fixture definitions: Time (id 6, ms) and HR (id 5).
inline const char* kDefinitionBody =
    "<training><periodic>"
    "<sample><id>6</id><name>Time</name><type>uint32</type><value><unit>msec</unit></value></sample>"
    "<sample><id>5</id><name>HR</name><type>uint8</type><value><unit>bpm</unit><ignoreif>255</ignoreif></value></sample>"
    "</periodic><episodic/></training>";

// A periodic sample whose id is no number: the reader's data tree raises.
inline const char* kFaultyDefinitionBody =
    "<training><periodic>"
    "<sample><id>six</id><name>Time</name><type>uint32</type><value><unit>msec</unit></value></sample>"
    "</periodic><episodic/></training>";

inline std::string fixtureDevice(const std::string& modelAttribute, const std::string& hostDevice,
                                 const std::string& conditions, const std::string& entry,
                                 const std::string& logVersion, const char* body = kDefinitionBody)
{
    std::string xml = "<device name=\"x\" type=\"Corvane\"";
    if (!modelAttribute.empty())
        xml += " model=\"" + modelAttribute + "\"";
    xml += "><host type=\"DizHost\"><match><device>" + hostDevice + "</device>" + conditions +
           "</match></host><options>";
    if (!entry.empty()) {
        xml += "<log type=\"PMEM\"";
        if (!logVersion.empty())
            xml += " version=\"" + logVersion + "\"";
        xml += " entry=\"" + entry + "\">" + body + "</log>";
    }
    return xml + "</options></device>\n";
}

inline std::string sw(const std::string& op, const std::string& version)
{
    return "<swVersion op=\"" + op + "\">" + version + "</swVersion>";
}

// The version cases: each entry's definition carries an "entry" attribute
// naming it.
inline std::string fixtureDevicesXml()
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<devices>\n";
    xml += fixtureDevice("Pelk", "Wistel", "", "pelk-named-wistel", "2.0"); // model attribute differs
    xml += fixtureDevice("Wistel", "Wistel", sw("gte", "1.6.10"), "w1", "2.0");
    xml += fixtureDevice("Wistel", "Wistel", sw("lt", "1.6.10") + sw("gte", "1.6.8"), "w2", "2.0");
    xml += fixtureDevice("Wistel", "Wistel", sw("lt", "9.9.9"), "w3", "2.0");
    xml += "<adapter model=\"Pelk\"><host><match><device>Pelk</device></match></host></adapter>\n";
    xml += fixtureDevice("Pelk", "Pelk", "<swVersion op=\"GTE\">0.0.1</swVersion>", "pelk-capitals", "2.0");
    xml += fixtureDevice("Pelk", "Pelk", sw("gte", "1.0.0"), "", "");
    xml += fixtureDevice("Pelk", "Pelk", sw("gte", "0.0.0"), "pelk-late", "2.0");
    xml += fixtureDevice("", "Veko", "", "veko", "1.0");
    xml += fixtureDevice("Mirel", "Mirel", "", "mirel", "2.0");
    xml += fixtureDevice("Tessal", "Tessal", "", "tessal", "2.0");
    xml += fixtureDevice("Solvek", "Solvek", "", "solvek", "1.0");
    xml += fixtureDevice("Corvane", "Corvane", sw("lt", "1.9.0"), "corvane-1.8", "1.0");
    xml += fixtureDevice("Odd", "Odd", sw("between", "1.0.0"), "odd", "2.0");
    xml += fixtureDevice("Broken", "Broken", sw("eq", "one.two"), "broken", "2.0");
    xml += fixtureDevice("Faulty", "Faulty", "", "faulty", "2.0.1", kFaultyDefinitionBody);
    xml += "<device model=\"Empty\"><host><match/></host><options><log entry=\"empty\"/></options></device>\n";
    return xml + "</devices>\n";
}

// A stored record stream: 16-bit little-endian length, payload; a zero
// length ends it.
inline std::string stream(const std::vector<Record>& records, bool terminate = true)
{
    std::string out;
    for (const Record& r : records) {
        out += char(r.size() & 0xFF);
        out += char(r.size() >> 8);
        out.append(r.begin(), r.end());
    }
    if (terminate)
        out.append(2, '\0');
    return out;
}

// One exercise: a header of `layout` starting 2014-05-01T10:20:30, a
// descriptor record and `samples` periodic samples of Time and HR. The
// current layout also carries a cadence maximum of 90 rpm at an offset that
// the 2.0 layout does not read.
inline std::vector<Record> exerciseRecords(const HeaderLayout& layout, int samples)
{
    Packer header = headerPayload(layout, 2014, 5, 1, 10, 20, 30);
    header.u8(layout.hrAvg, 120).u8(layout.hrMax, 150).u8(layout.hrMin, 90).u32(layout.duration, 6000);
    if (layout.extent == kHeaderCurrent.extent)
        header.u8(kHeaderCurrent.cadenceAvg, 0).u8(kHeaderCurrent.cadenceMax, 90);
    std::vector<Record> records{descriptorRecord({{6, 0, 4}, {5, 4, 1}}), header.record(1)};
    for (int i = 0; i < samples; ++i)
        records.push_back(Packer().u32(0, 1000u * (i + 1)).u8(4, uint8_t(100 + i % 50)).record(2));
    return records;
}

// 12 bytes of slice header beginning with `marker` ("PMEM" or "PM\0\0").
inline std::string sliceHeader(const std::string& marker)
{
    std::string h = marker;
    h.resize(12, '\x5A');
    return h;
}

inline ptree identityOf(const std::string& serial, const std::string& model, const std::string& sw)
{
    ptree t;
    t.put("serial", serial);
    t.put("name", "Watch " + serial);
    t.put("model", model);
    t.put("version.software", sw);
    t.put("version.hardware", "64.1.0");
    return t;
}

// A data and a configuration directory, and a library set up as the
// start-up sets it.
struct StoredLogs {
    TempDir data;
    TempDir config;
    Tarvo::LogLibrary lib{data.str()};

    explicit StoredLogs(const std::string& devicesXml = fixtureDevicesXml())
    {
        writeFile(devicesFile(), devicesXml);
        lib.setDevicesFile(devicesFile());
        lib.setUtf8Test(DravikDevice::Utf8TestFunction(&DravikDevice::supportsUtf8Encoding));
    }
    std::string devicesFile() const { return config.file("Devices.xml"); }

    // Writes `content` as the stored file `fileName` and enters it.
    void enter(const ptree& identity, const std::string& logTime, const std::string& fileName,
               const std::string& content)
    {
        writeFile(data.file(fileName), content);
        lib.addDeviceLog(identity, logEntry(logTime, fileName));
    }
    ptree entry(const std::string& serial, const std::string& logTime)
    {
        return lib.getDeviceLog(serial, logTime);
    }
    // The entry as the index on disk holds it.
    ptree savedEntry(const std::string& serial, const std::string& logTime) const
    {
        Tarvo::LogLibrary reloaded(data.str());
        reloaded.load();
        ptree e = reloaded.getDeviceLog(serial, logTime);
        reloaded.setDataDirectory(""); // no save at exit
        return e;
    }
};

} // namespace StoredLogTest
