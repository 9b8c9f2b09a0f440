// The binary data areas of the third-generation wrist computer: the list
// read from the device, staging new content by digest, the raw writes and
// their finalization (list and per area), and the damaged lists and answers
// a device can send.

#include "MirelRig.h"
#include "Markup/BzmlTestUtil.h"

#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Device/Dravik/Mirel/MirelTasks.h"

namespace tests_Wrist_test_mirel_areas {
using namespace MirelTest;
using TestSupport::MirelFamilyScript;

namespace {

// Builds deterministic test bytes where byte i is seed + 7*i kept to 8 bits, so seed 3 gives 3,
// 10, 17, …, and at i = 37 with seed 0 the value 259 wraps to 3. Different seeds give different
// content, so areas staged in one test have different digests.
Bytes content(std::size_t size, uint8_t seed)
{
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = uint8_t(seed + i * 7);
    return out;
}

// Test fixture that adds one helper for reading the device's area list into a tree shaped like the
// one the settings load produces.
class MirelAreasTest : public MirelRig {
protected:
    // The device's list as the settings load leaves it in the tree.
    Tree readAreas(MirelDevice& d)
    {
        Tree tree;
        EXPECT_EQ(d.getBinaryAreas(tree), DEVICE_RESULT_OK);
        Tree areaTree;
        // Copies only the subtree at kAreasPath into a fresh tree, so the tests see the list alone
        // and nothing else that getBinaryAreas put into its output.
        areaTree.put_child(MirelDevice::kAreasPath, tree.get_child(MirelDevice::kAreasPath));
        return areaTree;
    }
};

} // namespace

TEST_F(MirelAreasTest, TheListIsReadAsTheDeviceOrdersIt)
{
    // Three areas with distinct addresses and sizes. Only Apps is given content, so its Checksum
    // can be compared against the digest of exactly those three bytes.
    mirel->setAreas({{"Apps", 2000000, 4000}, {"Waypoints", 2100000, 16384}, {"EventLog", 2200000, 100}});
    mirel->setAreaContent("Apps", Bytes{1, 2, 3});
    MirelDevice& d = makeDevice();
    const Tree areas = readAreas(d);
    std::vector<std::string> names;
    // Walks the children under kAreasPath in their stored order. Matching the expected vector
    // proves the read keeps the device's order rather than sorting by name or address.
    for (const auto& a : areas.get_child(MirelDevice::kAreasPath))
        names.push_back(a.second.get<std::string>("Name"));
    EXPECT_EQ(names, (std::vector<std::string>{"Apps", "Waypoints", "EventLog"}));
    EXPECT_EQ(MirelDevice::getBinaryArea(areas, "Apps").get<std::string>("Checksum"),
              MirelFamilyScript::sha256(Bytes{1, 2, 3}));
    EXPECT_EQ(MirelDevice::getBinaryArea(areas, "Waypoints").get<uint32_t>("Address"), 2100000u);
    // An unknown name yields an empty tree, not an error, so callers test emptiness to learn an
    // area is absent.
    EXPECT_TRUE(MirelDevice::getBinaryArea(areas, "Routes").empty());

    bool found = false;
    // The lookup gets a copy so the write made through findBinaryArea leaves the list just read
    // untouched.
    Tree copy = areas;
    MirelDevice::findBinaryArea(found, copy, "EventLog").put("Size", "5");
    EXPECT_TRUE(found);
    EXPECT_EQ(MirelDevice::getBinaryArea(copy, "EventLog").get<std::string>("Size"), "5");
    // On a miss, found is false and the returned reference is the tree that was passed in. A
    // caller that skips checking found would write into the root instead of an area.
    Tree& self = MirelDevice::findBinaryArea(found, copy, "Nothing");
    EXPECT_FALSE(found);
    EXPECT_EQ(&self, &copy);
}

// A list whose root holds no area the device names is no list: taken as
// read, it would leave every area unwritten while the save said all was
// done. The answer carries its own descriptor, so its root can hold text
// where the areas should be; a root of nothing and an area without its name
// reach the host as a header alone.
TEST_F(MirelAreasTest, AListWithoutANamedAreaIsAFailedRead)
{
    using namespace MarkupTest;
    // An answer that carries its own descriptor followed by a chunk of plain text where the area
    // nodes would be.
    const Bytes textRoot = message({descriptorChunk(60, "<PTH>zml+\n<FRM>utf8\n"), chunk(60, text("none"))});
    Tree emptyRoot;
    emptyRoot.put("zml", "");
    Tree nameless;
    // An area node with an address and size but no Name.
    nameless.put("zml.BinaryDataArea.Address", "2000000");
    nameless.put("zml.BinaryDataArea.Size", "4000");
    struct Case {
        const char* what;
        std::function<void()> serve;
    };
    const Case cases[] = {
        {"a root holding text", [&] { mirel->markup().setBinaryAreasMessage(textRoot); }},
        {"a root of nothing", [&] { mirel->setAreaListOverride(emptyRoot); }},
        {"an area without its name", [&] { mirel->setAreaListOverride(nameless); }},
    };
    // Each case starts from a one-area list, installs its damaged answer and builds a fresh
    // device, so no state carries over from the previous case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mirel->setAreas({{"Apps", 2000000, 4000}});
        c.serve();
        MirelDevice& d = makeDevice();
        Tree tree;
        EXPECT_EQ(d.getBinaryAreas(tree), DEVICE_RESULT_NOT_VALID_DATA);
        EXPECT_FALSE(tree.get_child_optional(MirelDevice::kAreasPath));
        // Clears the override so the next case, and later tests, see the list built from setAreas
        // again.
        mirel->setAreaListOverride(std::nullopt);
    }
}

TEST_F(MirelAreasTest, TheDigestIsUpperCaseSha256)
{
    // A zero-length input passed as a null pointer must be accepted and produce this fixed
    // upper-case hex string.
    EXPECT_EQ(MirelDevice::calcChecksum(nullptr, 0),
              "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    const Bytes abc{'a', 'b', 'c'};
    // Matches the script's own SHA-256 helper, which the other tests use as the reference digest.
    EXPECT_EQ(MirelDevice::calcChecksum(abc.data(), abc.size()), MirelFamilyScript::sha256(abc));
}

TEST_F(MirelAreasTest, ContentEqualToTheDevicesIsNeitherStagedNorWritten)
{
    const Bytes same = content(100, 3);
    struct Row {
        std::string deviceDigest;
        bool staged;
    };
    // The device digests below are built from the same content, once in the reference case and
    // once lower-cased.
    const std::string upper = MirelFamilyScript::sha256(same);
    std::string lower = upper;
    for (char& c : lower)
        c = char(std::tolower(c));
    // Three rows. The identical upper-case digest counts as equal, so nothing is staged. The same
    // digest in lower case is not treated as equal, so the content is staged. A digest of other
    // bytes is also staged.
    for (const Row& row : {Row{upper, false}, Row{lower, true}, Row{MirelFamilyScript::sha256(Bytes{1}), true}}) {
        SCOPED_TRACE(row.deviceDigest);
        // Removing any earlier staged file means the existence check reflects this row alone.
        boost::filesystem::remove(stagedFile("Apps"));
        Tree areaTree;
        Tree node;
        node.put("Name", "Apps");
        node.put("Address", "2000000");
        node.put("Size", "4000");
        node.put("Checksum", row.deviceDigest);
        // Builds by hand the node a list read would leave, carrying the row's device digest in
        // Checksum.
        areaTree.add_child("zml.BinaryDataAreas.BinaryDataArea", node);
        MirelDevice& d = makeDevice();
        // handleBinArea compares the digest of the given bytes with the node's Checksum and either
        // stages the bytes or leaves the node as it was.
        d.handleBinArea(areaTree, "Apps", same.data(), uint32_t(same.size()));
        const Tree area = MirelDevice::getBinaryArea(areaTree, "Apps");
        EXPECT_EQ(boost::filesystem::exists(stagedFile("Apps")), row.staged);
        if (row.staged) {
            EXPECT_EQ(readFile(stagedFile("Apps")), same);
            EXPECT_EQ(area.get<std::string>("ChecksumDevice"), row.deviceDigest);
            EXPECT_EQ(area.get<std::string>("ChecksumServer"), upper);
            EXPECT_EQ(area.get<std::string>("PathToFile"), stagedFile("Apps"));
            // Staging moves the device's digest into ChecksumDevice, records the new content's
            // digest in ChecksumServer and its file in PathToFile, and drops Checksum.
            // getBinarySettingsTotalSize then counts the 100 staged bytes.
            EXPECT_FALSE(area.get_child_optional("Checksum"));
            EXPECT_EQ(MirelDevice::getBinarySettingsTotalSize(areaTree), 100u);
        } else {
            EXPECT_EQ(area.get<std::string>("Checksum"), upper);
            EXPECT_FALSE(area.get_child_optional("PathToFile"));
            // An unstaged area adds nothing to the total, so a save has 0 bytes to write.
            EXPECT_EQ(MirelDevice::getBinarySettingsTotalSize(areaTree), 0u);
        }
    }
}

TEST_F(MirelAreasTest, AnAreaNamedLikeAStoredMoveLeavesTheMovesFileAlone)
{
    // An area name built like a stored move's file name (binlog_, the serial, a timestamp), with a
    // .bin file of that name already in the data directory.
    const std::string name = "binlog_" + identity.serial + "-2016-03-01T08_00_00";
    mirel->setAreas({{name, 2000000, 4000}});
    const Bytes move{'m', 'o', 'v', 'e'};
    const boost::filesystem::path moveFile = dataDirectory / (name + ".bin");
    ASSERT_TRUE(Util::writeFileFromBuffer(moveFile.string(), move.data(), move.size()));
    MirelDevice& d = makeDevice();
    Tree areaTree = readAreas(d);
    const Bytes bytes = content(100, 5);
    d.handleBinArea(areaTree, name, bytes.data(), uint32_t(bytes.size()));
    // The staged copy goes to stagedFile(name), a different path, so the move's file keeps its
    // four bytes.
    EXPECT_EQ(readFile(moveFile.string()), move);
    EXPECT_EQ(readFile(stagedFile(name)), bytes);
    ASSERT_EQ(d.saveBinarySettings(areaTree), DEVICE_RESULT_OK);
    EXPECT_EQ(readFile(moveFile.string()), move) << "writing the area removes its own file only";
    EXPECT_FALSE(boost::filesystem::exists(stagedFile(name)));
}

TEST_F(MirelAreasTest, StagedAreasAreWrittenFinalizedInOneListAndTheirFilesRemoved)
{
    // Other is listed but never staged, so it must appear in no write and no finalize list.
    mirel->setAreas({{"Apps", 2000000, 4000}, {"Rules", 2100000, 3000}, {"Other", 2200000, 10}});
    MirelDevice& d = makeDevice();
    Tree areaTree = readAreas(d);
    const Bytes apps = content(2500, 1), rules = content(3000, 9);
    d.handleBinArea(areaTree, "Apps", apps.data(), uint32_t(apps.size()));
    d.handleBinArea(areaTree, "Rules", rules.data(), uint32_t(rules.size()));
    // Drops the requests recorded during the read, so requestsOf below sees only the save's
    // traffic.
    sim->clearRecording();

    ASSERT_EQ(d.saveBinarySettings(areaTree), DEVICE_RESULT_OK);
    // The device area stays 4000 bytes long, so only the first 2500 bytes, the staged content, are
    // compared.
    EXPECT_EQ(mirel->areaBytes("Apps").size(), 4000u);
    EXPECT_TRUE(std::equal(apps.begin(), apps.end(), mirel->areaBytes("Apps").begin()));
    // Rules fills its area exactly: 3000 bytes into 3000.
    EXPECT_EQ(mirel->areaBytes("Rules"), rules);
    // The device recomputed the digests of what it holds: they match.
    EXPECT_EQ(mirel->areaDigest("Apps"), MirelFamilyScript::sha256(apps));
    EXPECT_EQ(mirel->areaDigest("Rules"), MirelFamilyScript::sha256(rules));
    const auto lists = mirel->finalizeArrayRequests();
    ASSERT_EQ(lists.size(), 1u);
    // One finalize-list request carries both staged areas, in the order they were staged, each
    // with its address and the digest of its content.
    ASSERT_EQ(lists[0].size(), 2u);
    EXPECT_EQ(lists[0][0].address, 2000000u);
    EXPECT_EQ(lists[0][0].digest, MirelFamilyScript::sha256(apps));
    EXPECT_EQ(lists[0][1].address, 2100000u);
    // When the list form works, no per-area finalize is sent.
    EXPECT_TRUE(mirel->finalizeRequests().empty());
    EXPECT_FALSE(boost::filesystem::exists(stagedFile("Apps")));
    EXPECT_FALSE(boost::filesystem::exists(stagedFile("Rules")));
    // After the save, the node's ChecksumDevice holds the digest now on the device, so a later
    // comparison sees the area as up to date.
    EXPECT_EQ(MirelDevice::getBinaryArea(areaTree, "Apps").get<std::string>("ChecksumDevice"),
              MirelFamilyScript::sha256(apps));
    // Writes carry the area's own time-out and pieces within a packet.
    for (const auto& w : requestsOf(DIZ_MSG_ID_APP_CUSTOM, 22))
        EXPECT_LE(w.header.dataSize, 1044u);
}

TEST_F(MirelAreasTest, AFileOneByteOverItsAreaStopsTheSave)
{
    LogCapture log;
    // All three areas hold 100 bytes. Exact fills its area exactly, Over is one byte too large,
    // and Later is small.
    mirel->setAreas({{"Exact", 2000000, 100}, {"Over", 2100000, 100}, {"Later", 2200000, 100}});
    MirelDevice& d = makeDevice();
    Tree areaTree = readAreas(d);
    const Bytes exact = content(100, 1), over = content(101, 2), later = content(10, 3);
    d.handleBinArea(areaTree, "Exact", exact.data(), 100);
    d.handleBinArea(areaTree, "Over", over.data(), 101);
    d.handleBinArea(areaTree, "Later", later.data(), 10);

    EXPECT_EQ(d.saveBinarySettings(areaTree), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(LogCapture::contains("saveBinarySettings: too much data: 101 to 100 storage"));
    EXPECT_EQ(mirel->areaBytes("Exact"), exact);
    std::vector<uint32_t> written;
    for (const auto& w : mirel->family().rawWrites())
        written.push_back(w.address);
    // Areas are saved in list order and the save stops at Over before writing it, so only Exact's
    // address reaches the device.
    EXPECT_EQ(written, (std::vector<uint32_t>{2000000u}));
    // What was written before the stop is still closed with its digest.
    const auto lists = mirel->finalizeArrayRequests();
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0].size(), 1u);
    EXPECT_EQ(lists[0][0].address, 2000000u);
    EXPECT_EQ(mirel->areaDigest("Exact"), MirelFamilyScript::sha256(exact));
    // The area not reached keeps its file for the next save.
    EXPECT_FALSE(boost::filesystem::exists(stagedFile("Over")));
    EXPECT_TRUE(boost::filesystem::exists(stagedFile("Later")));
}

TEST_F(MirelAreasTest, TwentyNineAreasAreAllWrittenAndAllFinalized)
{
    std::vector<TestSupport::MirelFamilyScript::Area> list;
    for (int i = 0; i < 29; ++i)
        list.push_back({"Area" + std::to_string(i), uint32_t(2000000 + i * 1000), 1000});
    mirel->setAreas(list);
    MirelDevice& d = makeDevice();
    Tree areaTree = readAreas(d);
    for (int i = 0; i < 29; ++i) {
        const Bytes c = content(50, uint8_t(i));
        d.handleBinArea(areaTree, "Area" + std::to_string(i), c.data(), uint32_t(c.size()));
    }
    ASSERT_EQ(d.saveBinarySettings(areaTree), DEVICE_RESULT_OK);
    EXPECT_EQ(mirel->family().rawWrites().size(), 29u);
    const auto lists = mirel->finalizeArrayRequests();
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].size(), 28u);
    ASSERT_EQ(lists[1].size(), 1u);
    EXPECT_EQ(lists[1][0].address, 2028000u);
    EXPECT_EQ(mirel->areaDigest("Area28"), MirelFamilyScript::sha256(content(50, 28)));
}

TEST_F(MirelAreasTest, FinalizeAnswersDecideTheResult)
{
    // Builds a finalize-list answer: a 4-byte little-endian count of addresses plus extraItems,
    // then for each address 4 little-endian bytes and 32 filler bytes. answer({2000000}) is 4 + 36
    // = 40 bytes, and cut removes the last of them.
    auto answer = [](std::vector<uint32_t> addresses, std::size_t extraItems = 0, bool cut = false) {
        Bytes out;
        const uint32_t count = uint32_t(addresses.size() + extraItems);
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(count >> (8 * i)));
        for (uint32_t a : addresses) {
            for (int i = 0; i < 4; ++i)
                out.push_back(uint8_t(a >> (8 * i)));
            out.insert(out.end(), 32, 0xAA);
        }
        if (cut)
            out.resize(out.size() - 1);
        return out;
    };
    struct Row {
        const char* name;
        Bytes payload;
        DeviceResult result;
        const char* logged;
    };
    // An empty list means every area was closed. Listed addresses mean failures, and the log names
    // a failed address. A count larger than the items, a truncated item, or two bytes with no full
    // count are all rejected as malformed.
    const Row rows[] = {
        {"none failed", answer({}), DEVICE_RESULT_OK, nullptr},
        {"two failed", answer({2100000, 2000000}), DEVICE_RESULT_ERROR,
         "saveBinarySettings: failed to finalize binary area: 2100000"},
        {"count beyond length", answer({2000000}, 1), DEVICE_RESULT_ERROR, "does not hold the list"},
        {"item cut short", answer({2000000}, 0, true), DEVICE_RESULT_ERROR, "does not hold the list"},
        {"no count", Bytes{1, 0}, DEVICE_RESULT_ERROR, "does not hold the list"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        mirel->setAreas({{"Apps", 2000000, 4000}});
        mirel->setFinalizeArrayAnswer(row.payload);
        MirelDevice& d = makeDevice();
        Tree areaTree = readAreas(d);
        // The seed comes from the payload length, e.g. 4 for "none failed", so the staged content
        // changes from row to row.
        const Bytes c = content(10, uint8_t(row.payload.size()));
        d.handleBinArea(areaTree, "Apps", c.data(), 10);
        // The writes are the same in every row, so the finalize answer is the only thing that
        // differs in the outcome.
        EXPECT_EQ(d.saveBinarySettings(areaTree), row.result);
        if (row.logged) {
            EXPECT_TRUE(LogCapture::contains(row.logged));
        }
    }
}

TEST_F(MirelAreasTest, ADeviceWithoutTheListGetsEachAreaFinalizedAlone)
{
    mirel->setAreas({{"GpsSGEE", 2000000, 4000}, {"Apps", 2100000, 4000}});
    // The device reports that it does not support the list form of finalize, which forces the
    // per-area path.
    mirel->setFinalizeArrayNotSupported(true);
    MirelDevice& d = makeDevice();
    Tree areaTree = readAreas(d);
    const Bytes sgee = content(300, 5), apps = content(20, 6);
    d.handleBinArea(areaTree, "GpsSGEE", sgee.data(), 300);
    d.handleBinArea(areaTree, "Apps", apps.data(), 20);
    ASSERT_EQ(d.saveBinarySettings(areaTree), DEVICE_RESULT_OK);
    // One single finalize per staged area, in staging order, each carrying its address and the
    // digest of its content.
    const auto single = mirel->finalizeRequests();
    ASSERT_EQ(single.size(), 2u);
    EXPECT_EQ(single[0].address, 2000000u);
    EXPECT_EQ(single[0].digest, MirelFamilyScript::sha256(sgee));
    EXPECT_EQ(single[1].address, 2100000u);
    EXPECT_EQ(mirel->areaDigest("GpsSGEE"), MirelFamilyScript::sha256(sgee));
    // Only the list path counts a satellite file as updated.
    std::string time;
    // Group 4 has no recorded sync time after this save.
    Tarvo::LogLibrary::appInstance().getLastSyncStatus(identity.serial, 4, true, time);
    EXPECT_EQ(time, "");
}

TEST_F(MirelAreasTest, SatelliteAreasMarkTheirSyncGroups)
{
    mirel->setAreas({{"GpsSGEE", 2000000, 4000}, {"GlonassSGEE", 2100000, 4000}});
    MirelDevice& d = makeDevice();
    // Registers the device with the log library so sync times can be recorded against its serial.
    Tarvo::LogLibrary::appInstance().addDevice(d.getDeviceInfoTree());
    Tree areaTree = readAreas(d);
    const Bytes gps = content(30, 1), glonass = content(40, 2);
    d.handleBinArea(areaTree, "GpsSGEE", gps.data(), 30);
    d.handleBinArea(areaTree, "GlonassSGEE", glonass.data(), 40);
    ASSERT_EQ(d.saveBinarySettings(areaTree), DEVICE_RESULT_OK);
    // After saving both satellite areas, groups 4 and 8 each have a recorded time.
    for (int group : {4, 8}) {
        std::string time;
        Tarvo::LogLibrary::appInstance().getLastSyncStatus(identity.serial, group, true, time);
        EXPECT_FALSE(time.empty()) << group;
    }
}

TEST_F(MirelAreasTest, AListThatNamesFilesNeverReachesThem)
{
    // A file the system did not make, which the device's list names.
    const boost::filesystem::path victim = dataDirectory / "victim.dat";
    {
        std::ofstream out(victim.string(), std::ios::binary);
        out << "keep me";
    }
    Tree list;
    Tree node;
    node.put("Name", "Apps");
    node.put("Address", "2000000");
    node.put("Size", "4000");
    node.put("Checksum", MirelFamilyScript::sha256(Bytes()));
    node.put("ChecksumServer", MirelFamilyScript::sha256(Bytes()));
    node.put("PathToFile", victim.string());
    // Besides the normal fields, the device's node carries the keys that staging sets, with
    // PathToFile aimed at the victim file.
    node.put("ChecksumDevice", "X");
    list.add_child("zml.BinaryDataArea", node);
    mirel->setAreas({{"Apps", 2000000, 4000}});
    mirel->setAreaListOverride(list);

    MirelDevice& d = makeDevice();
    Tree tree;
    // Loading settings strips PathToFile, ChecksumServer and ChecksumDevice from the device's
    // list, so these keys never arrive from the device.
    ASSERT_EQ(d.loadSettings(tree), DEVICE_RESULT_OK);
    const Tree area = MirelDevice::getBinaryArea(tree, "Apps");
    EXPECT_FALSE(area.get_child_optional("PathToFile"));
    EXPECT_FALSE(area.get_child_optional("ChecksumServer"));
    EXPECT_FALSE(area.get_child_optional("ChecksumDevice"));

    // A merged tree that names a file gets the same treatment at the save.
    tree.get_child("zml.BinaryDataAreas.BinaryDataArea").put("PathToFile", victim.string());
    ASSERT_EQ(d.saveSettings(tree), DEVICE_RESULT_OK);
    EXPECT_TRUE(boost::filesystem::exists(victim));
    EXPECT_TRUE(mirel->family().rawWrites().empty());

    // And a staged area whose node names another path reads only its own
    // staged file.
    Tree areaTree;
    Tree staged = node;
    // Without Checksum the node looks staged. The save reports an error, and the victim keeps its
    // exact bytes.
    staged.erase("Checksum");
    areaTree.add_child("zml.BinaryDataAreas.BinaryDataArea", staged);
    EXPECT_EQ(d.saveBinarySettings(areaTree), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(boost::filesystem::exists(victim));
    EXPECT_EQ(readFile(victim.string()), (Bytes{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

TEST_F(MirelAreasTest, AFailedRawWriteStopsTheSaveWithNothingToClose)
{
    LogCapture log;
    mirel->setAreas({{"First", 2000000, 100}, {"Second", 2100000, 100}});
    MirelDevice& d = makeDevice();
    Tree areaTree = readAreas(d);
    const Bytes a = content(10, 1), b = content(10, 2);
    d.handleBinArea(areaTree, "First", a.data(), 10);
    d.handleBinArea(areaTree, "Second", b.data(), 10);
    // Makes the raw-write request fail, so the first area's write is refused.
    failWith(DIZ_MSG_ID_APP_CUSTOM, 22, DIZ_ERROR_FLAG_FAILED);
    EXPECT_EQ(d.saveBinarySettings(areaTree), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(LogCapture::contains("saveBinarySettings: failed to write binary area: 2000000"));
    // The save stops after its first write request, never sends a finalize list because nothing
    // was written, and leaves Second's staged file for a later save.
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_APP_CUSTOM, 22).size(), 1u);
    EXPECT_TRUE(mirel->finalizeArrayRequests().empty());
    EXPECT_TRUE(boost::filesystem::exists(stagedFile("Second")));
}

TEST_F(MirelAreasTest, TheFinalizeListTaskReadsOnlyWhatTheAnswerHolds)
{
    std::vector<uint32_t> addresses;
    // A count plus two 36-byte items: 4 + 72 = 76 bytes. The count is 2, the first address byte is
    // at offset 4, and the second is at 4 + 36 = 40.
    Bytes two(4 + 72, 0);
    two[0] = 2;
    two[4] = 7;
    two[40] = 9;
    EXPECT_TRUE(Task::DIZ::DizTaskWritePmemRawFinalizeArray::parseAnswer(two.data(), two.size(), addresses));
    EXPECT_EQ(addresses, (std::vector<uint32_t>{7u, 9u}));
    // One byte short of the second item, the parse is rejected.
    EXPECT_FALSE(Task::DIZ::DizTaskWritePmemRawFinalizeArray::parseAnswer(two.data(), two.size() - 1, addresses));
    // A count of 0xFFFFFFFF with no items after it is rejected.
    Bytes huge{0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(Task::DIZ::DizTaskWritePmemRawFinalizeArray::parseAnswer(huge.data(), huge.size(), addresses));

    Task::DIZ::DizTaskWritePmemRawFinalizeArray task(nullptr);
    // Twenty-eight items with 64-character digests are accepted. The 29th is refused and the count
    // stays 28, which is why 29 areas need two lists.
    for (int i = 0; i < 28; ++i)
        EXPECT_TRUE(task.addItem(uint32_t(i), std::string(64, 'A')));
    EXPECT_FALSE(task.addItem(99, std::string(64, 'A')));
    EXPECT_EQ(task.itemCount(), 28u);
}
} // namespace tests_Wrist_test_mirel_areas
