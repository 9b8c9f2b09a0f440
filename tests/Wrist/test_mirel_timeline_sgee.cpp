// The smaller reads and writes of the third-generation wrist computer on the
// simulator: satellite files into their areas, the event log from its area,
// markup reads and the timeline, the web-service credentials; and the
// Wendo settings blob reader.

#include "MirelRig.h"

#include "Markup/BzmlTestUtil.h"
#include "support/MirelAreasModel.h"

#include <boost/property_tree/xml_parser.hpp>

#include <sstream>

namespace tests_Wrist_test_mirel_timeline_sgee {
using namespace MirelTest;
using TestSupport::MirelAreasModel;
using TestSupport::MirelFamilyScript;

namespace {

// Tests for the simulated device's area writes and reads, markup reads and credential storage.
// Each test builds a device on the rig and drives one public call on it. It then checks the call's
// result, the requests the simulator recorded (picked by message id and sub id) and what the
// device or the areas model holds afterwards. A MirelAreasModel, built over the simulated device
// in SetUp, seeds area contents, the event log, the timeline and the credentials. Recordings and
// log captures are cleared before the call under test, so counts cover only that call.
constexpr uint8_t kApp = DIZ_MSG_ID_APP_CUSTOM;

// Each byte depends on the seed and its index, so a file written at a wrong offset or taken from
// another row shows up. For example, seed 1 at index 300 gives (1 + 3900 + 1) mod 256 = 62. The i
// >> 8 term keeps the pattern from repeating every 256 bytes, as i * 13 alone would.
Bytes fileOf(std::size_t size, uint8_t seed)
{
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = uint8_t(seed + i * 13 + (i >> 8));
    return out;
}

uint32_t u32(const uint8_t* at)
{
    // Reads a little-endian 32-bit value, so the bytes 0x10 0x27 0x00 0x00 give 10000; the caller
    // must supply at least four readable bytes.
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

std::string xmlOf(const Tree& tree)
{
    // Trees are compared through their XML text, which covers every node, its value and its order.
    std::ostringstream out;
    boost::property_tree::write_xml(out, tree);
    return out.str();
}

class MirelExtrasRig : public MirelRig {
protected:
    void SetUp() override
    {
        // The base setup must run first, because the model is built over the simulated device that
        // it creates.
        MirelRig::SetUp();
        model = std::make_unique<MirelAreasModel>(*mirel);
        mirel->setAreas(MirelAreasModel::standardAreas());
    }
    void TearDown() override
    {
        // The model refers to the simulated device, so it is released before the base teardown.
        model.reset();
        MirelRig::TearDown();
    }

    // The device with the area list in its data tree, as a settings load
    // leaves it.
    MirelDevice& deviceWithList()
    {
        MirelDevice& d = makeDevice();
        // The area list is loaded into the device's own tree here, so later calls can find it
        // there instead of asking the device.
        EXPECT_EQ(d.getBinaryAreas(d.getTree()), DEVICE_RESULT_OK);
        return d;
    }

    // Bytes of the raw writes (11/22) that began at each address, in order.
    std::vector<std::pair<uint32_t, uint32_t>> rawWriteRuns() const
    {
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        for (const DizPacket& p : requestsOf(kApp, 22)) {
            // Each packet's data starts with the address and then the length, each as four bytes.
            // A packet that starts where the last run ended extends that run. For example, (1000,
            // 512) followed by (1512, 488) gives the single run (1000, 1000), while a gap starts a
            // new run.
            const uint32_t address = u32(p.data.data()), length = u32(p.data.data() + 4);
            if (!runs.empty() && runs.back().first + runs.back().second == address)
                runs.back().second += length;
            else
                runs.emplace_back(address, length);
        }
        return runs;
    }

    std::unique_ptr<MirelAreasModel> model;
};

// ---- satellite files ----------------------------------------------------------------

class MirelSatelliteTest : public MirelExtrasRig {};

TEST_F(MirelSatelliteTest, DataAgainstItsAreaSize)
{
    struct Row {
        const char* name;
        bool glonass;
        std::size_t size;
        DeviceResult result;
    };
    // The sizes sit just below, at and just above each area's size, plus one far above, so both
    // the limit and an overshoot are checked for each area.
    const Row rows[] = {
        {"gps smaller", false, 5000, DEVICE_RESULT_OK},
        {"gps equal", false, MirelAreasModel::kGpsSize, DEVICE_RESULT_OK},
        {"gps one byte more", false, MirelAreasModel::kGpsSize + 1, DEVICE_RESULT_ERROR},
        {"glonass smaller", true, 1, DEVICE_RESULT_OK},
        {"glonass equal", true, MirelAreasModel::kGlonassSize, DEVICE_RESULT_OK},
        {"glonass much larger", true, 3 * MirelAreasModel::kGlonassSize, DEVICE_RESULT_ERROR},
    };
    // One device serves all rows, so each row records the finalize count first and compares
    // against it, since finalize requests add up across rows.
    MirelDevice& d = deviceWithList();
    uint8_t seed = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = row.glonass ? "GlonassSGEE" : "GpsSGEE";
        const uint32_t address = row.glonass ? MirelAreasModel::kGlonassAddress : MirelAreasModel::kGpsAddress;
        const Bytes before = mirel->areaBytes(name);
        const Tree treeBefore = d.getTree();
        // A new seed per row keeps a row from passing on bytes an earlier row left in the area.
        const Bytes data = fileOf(row.size, seed++);
        const std::size_t finalizes = mirel->finalizeRequests().size();
        sim->clearRecording();
        LogCapture log;

        const DeviceResult result = row.glonass ? d.updateGlonass(data.data(), uint32_t(data.size()))
                                                : d.updateSgee(data.data(), uint32_t(data.size()));
        EXPECT_EQ(result, row.result);
        // A write, whether it succeeds or not, must leave the device's data tree exactly as it
        // was.
        EXPECT_EQ(xmlOf(d.getTree()), xmlOf(treeBefore));
        const Bytes after = mirel->areaBytes(name);
        if (row.result != DEVICE_RESULT_OK) {
            // Nothing is written or closed, and the area keeps its file.
            EXPECT_TRUE(requestsOf(kApp, 22).empty());
            EXPECT_EQ(mirel->finalizeRequests().size(), finalizes);
            EXPECT_EQ(after, before);
            EXPECT_TRUE(log.contains("do not fit area " + name));
            continue;
        }
        // One run of the whole data at the area, then its digest.
        EXPECT_EQ(rawWriteRuns(), (std::vector<std::pair<uint32_t, uint32_t>>{{address, uint32_t(row.size)}}));
        for (const DizPacket& p : requestsOf(kApp, 22))
            EXPECT_EQ(p.header.subId, 22);
        ASSERT_EQ(mirel->finalizeRequests().size(), finalizes + 1);
        const auto finalize = mirel->finalizeRequests().back();
        EXPECT_EQ(finalize.address, address);
        // The finalize must name the area's address and carry the SHA-256 of exactly the bytes
        // written.
        EXPECT_EQ(finalize.digest, MirelFamilyScript::sha256(data));
        EXPECT_EQ(requestsOf(kApp, 24).size(), 1u);
        // The device's digest of what it now holds is the one it was given.
        EXPECT_EQ(mirel->areaDigest(name), MirelFamilyScript::sha256(data));
        // The data, and past it the area as it was.
        ASSERT_EQ(after.size(), before.size());
        // The file's bytes must sit at the start of the area, and the bytes past the file must
        // still be the area's old bytes, so the write clears nothing beyond its length.
        EXPECT_TRUE(std::equal(data.begin(), data.end(), after.begin()));
        EXPECT_TRUE(std::equal(after.begin() + data.size(), after.end(), before.begin() + data.size()));
        EXPECT_TRUE(log.contains("succeeded to location " + std::to_string(address)));
    }
}

TEST_F(MirelSatelliteTest, ADigestEqualToTheDevicesIsStillWritten)
{
    const Bytes data = fileOf(700, 9);
    // The area already holds this file, so the device's digest equals the digest of the new data.
    mirel->setAreaContent("GpsSGEE", data);
    MirelDevice& d = deviceWithList();
    LogCapture log;
    EXPECT_EQ(d.updateSgee(data.data(), uint32_t(data.size())), DEVICE_RESULT_OK);
    EXPECT_TRUE(log.contains("MirelDevice::updateSgeeFile: checksums matches"));
    // Even with equal digests the full write and its sub-id 24 request still go out; the match is
    // only logged.
    EXPECT_EQ(rawWriteRuns().size(), 1u);
    EXPECT_EQ(requestsOf(kApp, 24).size(), 1u);

    // A saved list carries the device's digest as "ChecksumDevice": that one
    // is compared.
    bool found = false;
    Tree& area = MirelDevice::findBinaryArea(found, d.getTree(), "GlonassSGEE");
    ASSERT_TRUE(found);
    const Bytes other = fileOf(300, 4);
    // The saved "ChecksumDevice" is set equal to the new file's digest, so this time the tree's
    // value is what matches.
    area.put("ChecksumDevice", MirelFamilyScript::sha256(other));
    // The earlier "checksums matches" line is cleared, so the check below can only pass on this
    // second update.
    LogCapture::clear();
    EXPECT_EQ(d.updateGlonass(other.data(), uint32_t(other.size())), DEVICE_RESULT_OK);
    EXPECT_TRUE(log.contains("checksums matches"));
    // The count is 2 because recording was not cleared after the first update, so this update sent
    // one more request.
    EXPECT_EQ(requestsOf(kApp, 24).size(), 2u);
}

TEST_F(MirelSatelliteTest, AnAreaMissingFromTheTreeIsLookedUpOnTheDevice)
{
    const Bytes data = fileOf(100, 3);
    struct Row {
        const char* name;
        bool listInTree;
        bool onDevice;
        DeviceResult result;
    };
    const Row rows[] = {
        {"no list in the tree", false, true, DEVICE_RESULT_OK},
        {"a list without the area", true, true, DEVICE_RESULT_OK},
        {"on the device neither", false, false, DEVICE_RESULT_ERROR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Only the Apps area exists while the device is made, so a list loaded into the tree lacks
        // both satellite areas.
        mirel->setAreas({{"Apps", 500000, 100}});
        MirelDevice& d = row.listInTree ? deviceWithList() : makeDevice();
        // The serial gives the tree content of its own, which must still be there unchanged after
        // the update.
        d.getTree().put("device.serial", identity.serial);
        const Tree treeBefore = d.getTree();
        if (row.onDevice)
            mirel->setAreas(MirelAreasModel::standardAreas());
        sim->clearRecording();
        EXPECT_EQ(d.updateSgee(data.data(), uint32_t(data.size())), row.result);
        // Each row asks the device for its list exactly once, whether the tree has no list or a
        // list without the area.
        EXPECT_EQ(requestsOf(kApp, 33).size(), 1u);
        EXPECT_EQ(requestsOf(kApp, 24).size(), row.onDevice ? 1u : 0u);
        // A list fetched during the update is not stored back into the tree.
        EXPECT_EQ(xmlOf(d.getTree()), xmlOf(treeBefore));
    }
    // A list that cannot be read is the answer.
    MirelDevice& d = makeDevice();
    // The list read fails, so the update has no area to write into and sends no write.
    failWith(kApp, 33, DIZ_ERROR_FLAG_FAILED);
    EXPECT_NE(d.updateSgee(data.data(), uint32_t(data.size())), DEVICE_RESULT_OK);
    EXPECT_TRUE(requestsOf(kApp, 22).empty());
}

TEST_F(MirelSatelliteTest, AnAreaWithoutAddressOrSizeTakesNothing)
{
    const Bytes data = fileOf(100, 3);
    struct Row {
        const char* name;
        const char* address;
        const char* size;
    };
    // Each row leaves the area unusable in one way. The address can be zero, missing or
    // 4294967296, which is one past the largest 32-bit value. The size can be zero, missing or not
    // a number.
    const Row rows[] = {
        {"address 0", "0", "1000"}, {"size 0", "100000", "0"}, {"no address", nullptr, "1000"},
        {"no size", "100000", nullptr}, {"size not a number", "100000", "x12"},
        {"address beyond 32 bits", "4294967296", "1000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tree list;
        Tree area;
        area.put("Name", "GpsSGEE");
        if (row.address)
            area.put("Address", row.address);
        if (row.size)
            area.put("Size", row.size);
        area.put("Checksum", MirelFamilyScript::sha256(Bytes()));
        list.add_child("zml.BinaryDataArea", area);
        MirelDevice& d = makeDevice();
        // The hand-made list is placed where a settings load puts one, so the update finds it
        // without asking the device.
        d.getTree().put_child(MirelDevice::kAreasPath, list.get_child("zml"));
        sim->clearRecording();
        EXPECT_EQ(d.updateSgee(data.data(), uint32_t(data.size())), DEVICE_RESULT_ERROR);
        EXPECT_TRUE(requestsOf(kApp, 22).empty());
        EXPECT_TRUE(requestsOf(kApp, 24).empty());
    }
}

TEST_F(MirelSatelliteTest, AFailedWriteOrFinalizeIsTheResult)
{
    const Bytes data = fileOf(3000, 5);
    MirelDevice& d = deviceWithList();
    {
        LogCapture log;
        failWith(kApp, 22, DIZ_ERROR_FLAG_FAILED, 1);
        // A failed write must not be followed by a finalize, and the log names the task result.
        EXPECT_NE(d.updateSgee(data.data(), uint32_t(data.size())), DEVICE_RESULT_OK);
        EXPECT_TRUE(log.contains("MirelDevice::updateSgeeFile: write failed: TASK_RESULT_"));
        EXPECT_TRUE(requestsOf(kApp, 24).empty());
    }
    {
        LogCapture log;
        failWith(kApp, 24, DIZ_ERROR_FLAG_FAILED, 1);
        // The write succeeds but the finalize fails; the update then fails and does not log
        // success.
        EXPECT_NE(d.updateSgee(data.data(), uint32_t(data.size())), DEVICE_RESULT_OK);
        EXPECT_TRUE(log.contains("MirelDevice::updateSgeeFile: finalize failed: TASK_RESULT_"));
        EXPECT_FALSE(log.contains("succeeded to location"));
    }
}

// ---- event log ------------------------------------------------------------------------

Bytes event(uint8_t kind, uint32_t ticks)
{
    // An event is five bytes: the kind, then the ticks in little-endian order, so event(6, 258) is
    // {6, 2, 1, 0, 0}.
    return {kind, uint8_t(ticks), uint8_t(ticks >> 8), uint8_t(ticks >> 16), uint8_t(ticks >> 24)};
}

class MirelEventLogTest : public MirelExtrasRig {
protected:
    void writeTwoSlices(uint32_t size = MirelAreasModel::kEventLogSize)
    {
        // The first slice holds two events and the second slice holds three, so the read's order
        // can be checked from their contents.
        model->writeEventLog({{event(6, 1), event(6, 2)}, {event(7, 3), event(6, 4), event(6, 5)}},
                             MirelAreasModel::kEventLogAddress, size);
    }
    static std::size_t slices(const Tree& log)
    {
        auto eventLog = log.get_child_optional("EventLog");
        // Counts the slices under EventLog, giving 0 when the read added no EventLog node.
        return eventLog ? eventLog->size() : 0;
    }
    // Bytes asked of the raw read, and the first address.
    std::pair<uint64_t, uint32_t> rawRead() const
    {
        // The total is 64-bit because the lengths of all requests are summed and may add past 32
        // bits.
        uint64_t total = 0;
        uint32_t first = 0;
        for (const DizPacket& p : requestsOf(kApp, 23)) {
            if (total == 0)
                first = u32(p.data.data());
            total += u32(p.data.data() + 4);
        }
        return {total, first};
    }
};

TEST_F(MirelEventLogTest, ReadFromTheListInTheTreeWithoutAskingForIt)
{
    writeTwoSlices();
    MirelDevice& d = deviceWithList();
    sim->clearRecording();
    Tree log;
    EXPECT_EQ(d.loadEventLog(log), DEVICE_RESULT_OK);
    EXPECT_TRUE(requestsOf(kApp, 33).empty());
    // With the list in the tree, one whole-area read is made from the area's address and no list
    // is requested.
    EXPECT_EQ(rawRead(), (std::pair<uint64_t, uint32_t>(MirelAreasModel::kEventLogSize,
                                                        MirelAreasModel::kEventLogAddress)));
    ASSERT_EQ(slices(log), 2u);
    // Newest slice first.
    EXPECT_EQ(log.get_child("EventLog").front().second.count("AntNotify"), 1u);
    EXPECT_EQ(log.get_child("EventLog").back().second.count("AntError"), 2u);
}

TEST_F(MirelEventLogTest, ReadWithAListFetchedFreshAndItsFailures)
{
    writeTwoSlices();
    {
        MirelDevice& d = makeDevice();
        Tree log;
        EXPECT_EQ(d.loadEventLog(log), DEVICE_RESULT_OK);
        // Without a list in the tree, the device is asked for it once, and the list is not kept in
        // the tree afterwards.
        EXPECT_EQ(requestsOf(kApp, 33).size(), 1u);
        EXPECT_EQ(slices(log), 2u);
        EXPECT_FALSE(d.getTree().get_child_optional(MirelDevice::kAreasPath));
    }
    struct Row {
        const char* name;
        std::vector<MirelFamilyScript::Area> areas;
        DeviceResult result;
    };
    // The first three rows fail before any raw read. The last row reads an area the model never
    // wrote, so the read is made but the data holds no log.
    const Row rows[] = {
        {"no event log area", {{"GpsSGEE", 100000, 100}}, DEVICE_RESULT_ERROR},
        {"size 0", {{"EventLog", MirelAreasModel::kEventLogAddress, 0}}, DEVICE_RESULT_ERROR},
        {"address 0", {{"EventLog", 0, 4096}}, DEVICE_RESULT_ERROR},
        // Erased memory holds no event log.
        {"no log there", {{"EventLog", 600000, 4096}}, DEVICE_RESULT_NOT_VALID_DATA},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mirel->setAreas(row.areas);
        MirelDevice& d = makeDevice();
        sim->clearRecording();
        Tree log;
        log.put("keep", "1");
        EXPECT_EQ(d.loadEventLog(log), row.result);
        // No outcome clears content the caller had already put in the output tree.
        EXPECT_EQ(log.get<std::string>("keep"), "1");
        EXPECT_EQ(requestsOf(kApp, 23).empty(), row.result == DEVICE_RESULT_ERROR);
    }
    // A raw read the device refuses is the answer.
    mirel->setAreas(MirelAreasModel::standardAreas());
    MirelDevice& d = makeDevice();
    // The raw read is refused, so the call fails and adds no slices.
    failWith(kApp, 23, DIZ_ERROR_FLAG_FAILED);
    Tree log;
    EXPECT_NE(d.loadEventLog(log), DEVICE_RESULT_OK);
    EXPECT_EQ(slices(log), 0u);
}

// A device whose log memory is smaller than its event-log area claims.
class ShortLogMirel : public MirelDevice {
public:
    using MirelDevice::MirelDevice;
    // Exposes the protected log-area limit so a test can make it smaller than the area the list
    // names.
    void limitLogArea(uint32_t size) { setLogAreaSize(size); }
};

TEST_F(MirelEventLogTest, AnAreaLargerThanTheLogAreaIsReadOnlyThatFar)
{
    constexpr uint32_t kLogArea = 8192;
    writeTwoSlices(kLogArea);
    // The area claims three billion bytes while only 8192 were written.
    mirel->setAreas({{"EventLog", MirelAreasModel::kEventLogAddress, 3000000000u}});
    auto shortLog = std::make_unique<ShortLogMirel>(host);
    // The replacement device is not made by makeDevice, so its model and options are set here
    // before it is used.
    shortLog->setModel("Mirel");
    shortLog->setOptions(mirelEntryOptions());
    shortLog->limitLogArea(kLogArea);
    device = std::move(shortLog);
    sim->clearRecording();
    LogCapture log;
    Tree eventLog;
    EXPECT_EQ(device->loadEventLog(eventLog), DEVICE_RESULT_OK);
    // The pair's first member is the total, so this checks that exactly 8192 bytes were asked for
    // in all.
    EXPECT_EQ(rawRead().first, kLogArea);
    EXPECT_EQ(slices(eventLog), 2u);
    EXPECT_TRUE(log.contains("is larger than the log area; reading 8192"));
}

// ---- markup reads and the timeline ----------------------------------------------------

class MirelTimelineTest : public MirelExtrasRig {
protected:
    // A sample has only the two fields the timeline filter looks at: its source, which names it in
    // the checks, and its time.
    static Tree sample(const std::string& time, const std::string& source = "device")
    {
        Tree s;
        s.put("Source", source);
        s.put("TimeISO8601", time);
        return s;
    }
    static std::vector<std::string> sources(const Tree& tree)
    {
        std::vector<std::string> out;
        // The sources are listed in the order the samples appear in the tree, so order is checked
        // as well as membership.
        for (const auto& s : tree.get_child(MirelDevice::kTimelineSamplesPath))
            out.push_back(s.second.get<std::string>("Source"));
        return out;
    }
};

TEST_F(MirelTimelineTest, SamplesEarlierThanSinceAndWithoutTimeAreDropped)
{
    model->setTimeline({sample("2016-10-12T14:49:44", "earlier"), sample("2016-10-12T14:49:45", "at"),
                        sample("", "no time"), sample("2016-10-12T14:49:46.250", "later"),
                        sample("2016-10-12T14:49:45+0300", "at with zone"),
                        sample("2015-01-01T00:00:00", "a year before"), sample("not a time", "unreadable")});
    struct Row {
        const char* since;
        std::vector<std::string> kept;
        std::size_t malformed;
    };
    // With an empty since, every sample that has a time is kept, and only the one without a time
    // is logged as malformed. With any since, the unreadable time is logged too. A sample at
    // exactly since is kept. The sample with a zone is kept for a since at its clock time, and
    // dropped for a since one second later.
    const Row rows[] = {
        {"", {"earlier", "at", "later", "at with zone", "a year before", "unreadable"}, 1},
        {"2016-10-12T14:49:45", {"at", "later", "at with zone"}, 2},
        {"2016-10-12T14:49:45+0300", {"at", "later", "at with zone"}, 2},
        {"2016-10-12T14:49:46", {"later"}, 2},
        {"2000-01-01T00:00:00", {"earlier", "at", "later", "at with zone", "a year before"}, 2},
    };
    MirelDevice& d = makeDevice();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.since);
        LogCapture log;
        Tree tree;
        EXPECT_EQ(d.loadTimeline(tree, row.since), DEVICE_RESULT_OK);
        EXPECT_EQ(sources(tree), row.kept);
        EXPECT_EQ(log.count("MirelDevice::loadTimeline: skipping malformed sample"), row.malformed);
    }
    // A since that is no time filters nothing: the read is not made.
    sim->clearRecording();
    Tree tree;
    tree.put("keep", "1");
    // A since that cannot be parsed is rejected before any path read, and the output tree keeps
    // its content.
    EXPECT_EQ(d.loadTimeline(tree, "yesterday"), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_TRUE(requestsOf(18, 0).empty());
    EXPECT_EQ(tree.get<std::string>("keep"), "1");
}

// Another model of the family that serves its markup its own way: the
// timeline read goes through its markup read, not the device's.
class CannedMarkupMirel : public MirelDevice {
public:
    using MirelDevice::MirelDevice;
    // Records each path it is asked for and always returns the same two samples, one second either
    // side of the since the test passes.
    DeviceResult loadZmlTree(const std::string& path, Tree& tree) override
    {
        paths.push_back(path);
        tree.clear();
        tree.add_child(std::string(kTimelineSamplesPath) + ".Sample", sample("2016-10-12T14:49:44", "earlier"));
        tree.add_child(std::string(kTimelineSamplesPath) + ".Sample", sample("2016-10-12T14:49:46", "later"));
        return DEVICE_RESULT_OK;
    }
    static Tree sample(const std::string& time, const std::string& source)
    {
        Tree s;
        s.put("Source", source);
        s.put("TimeISO8601", time);
        return s;
    }
    std::vector<std::string> paths;
};

TEST_F(MirelTimelineTest, AModelThatReadsItsMarkupItsOwnWayFeedsTheTimeline)
{
    auto canned = std::make_unique<CannedMarkupMirel>(host);
    CannedMarkupMirel& model = *canned;
    device = std::move(canned);
    MirelDevice& d = *device;
    sim->clearRecording();
    Tree tree;
    EXPECT_EQ(d.loadTimeline(tree, "2016-10-12T14:49:45"), DEVICE_RESULT_OK);
    // The since filter still runs on the overridden read's result, so only the later sample is
    // kept.
    EXPECT_EQ(sources(tree), std::vector<std::string>{"later"});
    // The timeline asks the overridden read for exactly one path, the timeline query, and no path
    // read reaches the device.
    EXPECT_EQ(model.paths, std::vector<std::string>{MirelDevice::kTimelineQuery});
    EXPECT_TRUE(requestsOf(18, 0).empty());
}

TEST_F(MirelTimelineTest, AMarkupReadReplacesTheWholeTree)
{
    model->setTimeline({sample("2016-10-12T14:49:44")});
    MirelDevice& d = makeDevice();
    Tree tree;
    tree.put("zml.DeviceSettings.Name", "old");
    tree.put("other", "1");
    EXPECT_EQ(d.loadZmlTree(MirelDevice::kTimelineQuery, tree), DEVICE_RESULT_OK);
    // After the read the tree holds only the zml root, so both the old settings and the unrelated
    // key are gone.
    EXPECT_EQ(tree.size(), 1u);
    EXPECT_FALSE(tree.get_child_optional("other"));
    EXPECT_FALSE(tree.get_child_optional("zml.DeviceSettings"));
    EXPECT_EQ(tree.get<std::string>("zml.TimelinePart.Samples.Sample.TimeISO8601"), "2016-10-12T14:49:44");

    // A path read that fails leaves the tree as it was.
    failWith(18, 0, DIZ_ERROR_FLAG_FAILED, 1);
    LogCapture log;
    const Tree before = tree;
    // The tree is copied before the failed read so its XML can be compared afterwards.
    EXPECT_NE(d.loadZmlTree(MirelDevice::kTimelineQuery, tree), DEVICE_RESULT_OK);
    EXPECT_TRUE(log.contains("MirelDevice::loadZmlTree: Failed to read"));
    EXPECT_EQ(xmlOf(tree), xmlOf(before));
}

TEST_F(MirelTimelineTest, OldDescriptorsAreReloadedOnceForAPathTheyLack)
{
    // The cache holds descriptors of an older firmware: settings only.
    Bytes old{'Z', 'B', 'E', 'M', '0', '1', '0', '2'};
    // The cache holds one descriptor chunk that describes only the settings path, not the
    // timeline.
    const Bytes chunk = MarkupTest::descriptorChunk(1, "<PTH>zml.DeviceSettings\n<QRY>\n");
    old.insert(old.end(), chunk.begin(), chunk.end());
    ASSERT_NO_FATAL_FAILURE(cacheDescriptors(old));
    model->setTimeline({sample("2016-10-12T14:49:44")});
    MirelDevice& d = makeDevice();
    sim->clearRecording();
    Tree tree;
    EXPECT_EQ(d.loadZmlTree(MirelDevice::kTimelineQuery, tree), DEVICE_RESULT_OK);
    // The timeline path is missing from the cached descriptors, so they are reloaded once and then
    // one path read is made.
    const std::size_t oneLoad = requestsOf(18, 2).size();
    EXPECT_GT(oneLoad, 0u);
    EXPECT_EQ(requestsOf(18, 0).size(), 1u);
    EXPECT_EQ(tree.get<std::string>("zml.TimelinePart.Samples.Sample.TimeISO8601"), "2016-10-12T14:49:44");

    // A path the device does not describe either: one reload, then the
    // encoder's answer, nothing read and the tree as it was.
    sim->clearRecording();
    tree.put("keep", "1");
    EXPECT_EQ(d.loadZmlTree("<zml.NoSuchPart/>", tree), DEVICE_RESULT_NOT_VALID_DATA);
    // The reload for a path that no descriptor covers makes as many descriptor requests as the
    // first reload, and no path read follows.
    EXPECT_EQ(requestsOf(18, 2).size(), oneLoad);
    EXPECT_TRUE(requestsOf(18, 0).empty());
    EXPECT_EQ(tree.get<std::string>("keep"), "1");
}

// ---- credentials --------------------------------------------------------------------------

class MirelCredentialsTest : public MirelExtrasRig {};

TEST_F(MirelCredentialsTest, SavedCredentialsReadBack)
{
    const std::string key = "Kq7-secret-Zr92mPw4";
    MirelDevice& d = makeDevice();
    LogCapture log;
    EXPECT_EQ(d.savePVCredentials("runner@example.org", key), DEVICE_RESULT_OK);
    // Decodes the markup message that was sent to the device, so the stored fields are checked
    // where the device receives them.
    const auto write = mirel->markup().write(18, 1);
    ASSERT_TRUE(write.decoded);
    EXPECT_EQ(write.tree.get<std::string>(std::string(MirelDevice::kCredentialsPath) + ".UserName"),
              "runner@example.org");
    EXPECT_EQ(write.tree.get<std::string>(std::string(MirelDevice::kCredentialsPath) + ".UserKey"), key);

    std::string name = "x", readKey = "y";
    EXPECT_EQ(d.loadPVCredentials(name, readKey), DEVICE_RESULT_OK);
    EXPECT_EQ(name, "runner@example.org");
    EXPECT_EQ(readKey, key);
    // The key must appear nowhere in the log, even though the save itself is logged.
    EXPECT_EQ(log.count(key), 0u);
    EXPECT_TRUE(log.contains("MirelDevice::savePVCredentials"));
}

TEST_F(MirelCredentialsTest, AFailedReadLeavesTheOutputsAndNoneGivesEmptyTexts)
{
    MirelDevice& d = makeDevice();
    std::string name = "kept name", key = "kept key";
    failWith(18, 0, DIZ_ERROR_FLAG_FAILED, 1);
    {
        LogCapture log;
        // The failed read must not touch the caller's strings, which still hold their earlier
        // values.
        EXPECT_NE(d.loadPVCredentials(name, key), DEVICE_RESULT_OK);
        EXPECT_TRUE(log.contains("MirelDevice::loadPVCredentials: Failed to read"));
    }
    EXPECT_EQ(name, "kept name");
    EXPECT_EQ(key, "kept key");

    // The device holds none: empty texts, and an empty node in a tree.
    EXPECT_EQ(d.loadPVCredentials(name, key), DEVICE_RESULT_OK);
    EXPECT_EQ(name, "");
    EXPECT_EQ(key, "");
    Tree tree;
    tree.put("zml.DeviceSettings.Name", "mine");
    EXPECT_EQ(d.loadPVCredentials(tree), DEVICE_RESULT_OK);
    // With nothing held, the tree gets an empty node at the credentials path, and its other
    // content stays, unlike a plain markup read.
    EXPECT_TRUE(tree.get_child(MirelDevice::kCredentialsPath).empty());
    EXPECT_EQ(tree.get<std::string>("zml.DeviceSettings.Name"), "mine");

    model->setCredentials("held", "heldkey");
    // Once the model holds credentials, the same tree is filled from them.
    EXPECT_EQ(d.loadPVCredentials(tree), DEVICE_RESULT_OK);
    EXPECT_EQ(tree.get<std::string>(std::string(MirelDevice::kCredentialsPath) + ".UserName"), "held");

    // A failed write is reported.
    failWith(18, 1, DIZ_ERROR_FLAG_FAILED, 1);
    LogCapture log;
    EXPECT_NE(d.savePVCredentials("a", "b"), DEVICE_RESULT_OK);
    EXPECT_TRUE(log.contains("MirelDevice::savePVCredentials: Failed to write"));
}

TEST_F(MirelCredentialsTest, DescriptorsWithoutThePathWriteNothing)
{
    // Descriptors of a firmware that holds no credentials: the message would
    // be empty, and an empty write would be acknowledged all the same.
    Bytes old{'Z', 'B', 'E', 'M', '0', '1', '0', '2'};
    // The cached descriptors describe only the settings path, so credentials cannot be encoded.
    const Bytes chunk = MarkupTest::descriptorChunk(1, "<PTH>zml.DeviceSettings\n<QRY>\n");
    old.insert(old.end(), chunk.begin(), chunk.end());
    ASSERT_NO_FATAL_FAILURE(cacheDescriptors(old));
    MirelDevice& d = makeDevice();
    LogCapture log;
    // The save fails before sending anything, so no empty message goes out to be acknowledged.
    EXPECT_EQ(d.savePVCredentials("runner", "key"), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(log.contains("MirelDevice::savePVCredentials: could not encode credentials"));
    EXPECT_TRUE(requestsOf(18, 1).empty());
    // The read does not reload either: the encoder's answer.
    std::string name = "kept", key = "kept";
    // The load gives the encoder's answer without a path read, and the caller's strings are not
    // changed.
    EXPECT_EQ(d.loadPVCredentials(name, key), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_TRUE(requestsOf(18, 0).empty());
    EXPECT_EQ(name, "kept");
}

} // namespace
} // namespace tests_Wrist_test_mirel_timeline_sgee
