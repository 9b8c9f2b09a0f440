// Points of interest and the web-service handlers of the third-generation
// wrist computer: the POI read with its action marks, completing POIs to
// the device's descriptors and writing them, and which handler stages which
// area image.

#include "MirelRig.h"

#include "Tarvo/Device/Dravik/BinaryAreaConverter.h"

#include <algorithm>
#include <functional>

namespace tests_Wrist_test_mirel_pois {
using namespace MirelTest;
using TestSupport::MirelFamilyScript;

namespace {

// Message id of the custom-app requests; the tests tell the POI requests apart by sub-id: 36 is
// sent on a read, 37 carries a POI write and 4 is the erase that the write test expects before it.
constexpr uint8_t kApp = DIZ_MSG_ID_APP_CUSTOM;

// A POI as the device hands it back: a fixed location, and altitude, type and subtype defaulting
// to 120, 16 and 0, so that each test sets only the fields it checks. Flags carry the device's
// mark, which the read turns into an action.
Tree devicePoi(const std::string& name, const std::string& timestamp, const std::string& flags,
               const std::string& altitude = "120", const std::string& type = "16",
               const std::string& subtype = "0")
{
    Tree p;
    p.put("Name", name);
    p.put("Timestamp", timestamp);
    p.put("Location.Latitude", "0.5");
    p.put("Location.Longitude", "0.25");
    p.put("Altitude", altitude);
    p.put("Type", type);
    p.put("SubType", subtype);
    p.put("TypeIndex", "0");
    p.put("Flags", flags);
    return p;
}

// A "zml" root that holds settings and no point.
Bytes settingsOnly()
{
    Tree t;
    t.put("zml.DeviceSettings.Name", "x");
    return MirelFamilyScript::encode(t);
}

// Three unmarked points encoded as the device's answer, differing only by timestamp, so that a
// case can make some of them unreadable.
Bytes threePois(const char* t1, const char* t2, const char* t3)
{
    Tree t;
    for (const char* time : {t1, t2, t3})
        t.add_child("zml.WayPoint", devicePoi("P", time, "0"));
    return MirelFamilyScript::encode(t);
}

// Fixture over the rig. The erase and write totals kept by mirel and sim carry over between
// makeDevice calls in one test, which is why later tests take counts before and after.
class MirelPoisTest : public MirelRig {
protected:
    // Reads the device's POIs, checks the result code and returns the WayPoints children in order.
    // A tree without zml.WayPoints yields an empty vector through the default child, so a failed
    // read still returns something to compare.
    std::vector<Tree> readPois(MirelDevice& d, DeviceResult expected = DEVICE_RESULT_OK)
    {
        Tree tree;
        EXPECT_EQ(d.loadPois(tree), expected);
        std::vector<Tree> out;
        for (const auto& p : tree.get_child("zml.WayPoints", Tree()))
            out.push_back(p.second);
        return out;
    }
};

} // namespace

TEST_F(MirelPoisTest, ThePoiReadMarksActionsAndCleansFields)
{
    LogCapture log;
    // The five points cover each read rule: flag 1 and flag 2, a control byte in a name, and a
    // type pair with no match.
    mirel->setPois({
        devicePoi("New one", "2026-01-02T03:04:05", "1", "30000", "12", "1"),
        devicePoi("Gone", "2026-01-02T03:04:06", "2", "250"),
        devicePoi("Kept", "2026-01-02T03:04:07", "0", "120", "17", "0"),
        devicePoi("Bad\x01name", "2026-11-22T13:14:15", "0"),
        devicePoi("", "2026-01-02T03:04:08", "0", "120", "99", "9"),
    });
    MirelDevice& d = makeDevice();
    const auto pois = readPois(d);
    ASSERT_EQ(pois.size(), 5u);

    struct Expect {
        const char* name;
        const char* action;
        const char* altitude; // "" for removed
        const char* type;
    };
    // Traced: "New one" (flag 1, altitude 30000, type 12/1) reads back with action "new", no
    // Altitude and type 17. "Gone" (flag 2, 16/0) becomes "delete" with type 12. 17/0 maps to 26.
    // The name holding byte 0x01 is replaced by one built from its timestamp, 2026-11-22T13:14:15
    // giving 261122T13:14:15. 99/9 falls back to type 0. Every Flags field reads back as 0.
    const Expect expected[] = {
        {"New one", "new", "", "17"},
        {"Gone", "delete", "250", "12"},
        {"Kept", "", "120", "26"},
        {"261122T13:14:15", "", "120", "12"},
        {"", "", "120", "0"},
    };
    // Positions follow the order the device gave, so index i pairs each point with its row.
    for (std::size_t i = 0; i < pois.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(pois[i].get<std::string>("Name", ""), expected[i].name);
        EXPECT_EQ(pois[i].get<std::string>("action", ""), expected[i].action);
        EXPECT_EQ(pois[i].get<std::string>("Altitude", ""), expected[i].altitude);
        EXPECT_EQ(pois[i].get<std::string>("Type"), expected[i].type);
        EXPECT_EQ(pois[i].get<std::string>("Flags"), "0");
    }
}

// A count of none is checked against the list: an empty one gives an empty
// list; one that holds points is a failed read (a zeroed count), after
// which nothing is erased or written.
TEST_F(MirelPoisTest, NoPoisGiveAnEmptyListOnlyWhenTheListHoldsNoneEither)
{
    {
        // No POIs were set on the simulator, so count and list are both empty: the read succeeds
        // with an empty but present WayPoints node and leaves poisUnread false.
        MirelDevice& d = makeDevice();
        Tree tree;
        ASSERT_EQ(d.loadPois(tree), DEVICE_RESULT_OK);
        ASSERT_TRUE(tree.get_child_optional("zml.WayPoints"));
        EXPECT_TRUE(tree.get_child("zml.WayPoints").empty());
        // Sub-id 36 must still have been requested, so the empty result comes from the device's
        // answer.
        EXPECT_FALSE(requestsOf(kApp, 36).empty());
        EXPECT_FALSE(d.poisUnread());
    }
    mirel->setPois({devicePoi("Spring", "2026-01-02T03:04:05", "1")});
    // One point in the list but a count forced to zero: this mismatch is the failing case.
    mirel->markup().setWaypointAmount(0);
    LogCapture log;
    MirelDevice& d = makeDevice();
    Tree tree;
    EXPECT_EQ(d.loadPois(tree), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_TRUE(LogCapture::contains("the device counts no POIs but its list holds some"));
    // The failed read leaves the device marked unread, and that blocks the save below.
    EXPECT_TRUE(d.poisUnread());
    tree.add_child("zml.WayPoints.WayPoint", devicePoi("Web hut", "2026-01-04T03:04:05", "0"));
    // Even with a web point added, the save must neither erase nor send a sub-id 37 write.
    EXPECT_NE(d.savePois(tree), DEVICE_RESULT_OK);
    EXPECT_EQ(mirel->eraseCount(), 0);
    EXPECT_TRUE(requestsOf(kApp, 37).empty());
}

TEST_F(MirelPoisTest, MissingTagsAreAddedInDescriptorOrder)
{
    MirelDevice& d = makeDevice();
    // addMissingTags fills and orders fields from the loaded descriptors, so these are read first.
    ASSERT_EQ(d.loadDescriptor(false), DEVICE_RESULT_OK);
    struct Row {
        const char* what;
        Tree in;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    // Builds a POI from pairs; dotted names such as Location.Latitude become nested nodes.
    auto poi = [](std::initializer_list<std::pair<const char*, const char*>> fields) {
        Tree t;
        for (const auto& f : fields)
            t.put(f.first, f.second);
        return t;
    };
    // The rows trace each rule. The timestamp loses its ".250" fraction. Missing fields arrive
    // empty or with the defaults 30000, 255 and 255. Name is cut to 15 characters ("A name of
    // twent"). Fields the descriptor lacks, Extra and action, are dropped. TypeIndex comes from
    // the number in the name: 12 and 250 are kept, 251 gives 0, and none gives 0. Types are
    // remapped: 12/3 to 16/1 and 26 to 17.
    const Row rows[] = {
        {"bare", poi({{"Name", "Hut 12"}, {"Timestamp", "2026-01-02T03:04:05.250"}}),
         {{"Name", "Hut 12"}, {"Timestamp", "2026-01-02T03:04:05"}, {"Location.Latitude", ""}, {"Location.Longitude", ""},
          {"Altitude", "30000"}, {"Type", "255"}, {"SubType", "255"}, {"TypeIndex", "12"}, {"Flags", ""}}},
        {"full", poi({{"Name", "A name of twenty chars"}, {"Timestamp", "2026-01-02T03:04:05"}, {"Location.Latitude", "0.5"},
                      {"Location.Longitude", "0.25"}, {"Altitude", "12"}, {"Type", "12"}, {"SubType", "3"},
                      {"Flags", "0"}, {"Extra", "dropped"}, {"action", "new"}}),
         {{"Name", "A name of twent"}, {"Timestamp", "2026-01-02T03:04:05"}, {"Location.Latitude", "0.5"},
          {"Location.Longitude", "0.25"}, {"Altitude", "12"}, {"Type", "16"}, {"SubType", "1"}, {"TypeIndex", "0"},
          {"Flags", "0"}}},
        {"index 250", poi({{"Name", "Camp 250"}, {"Timestamp", "2026-01-02T03:04:05"}, {"Type", "26"}}),
         {{"Name", "Camp 250"}, {"Timestamp", "2026-01-02T03:04:05"}, {"Location.Latitude", ""}, {"Location.Longitude", ""},
          {"Altitude", "30000"}, {"Type", "17"}, {"SubType", "255"}, {"TypeIndex", "250"}, {"Flags", ""}}},
        {"index 251", poi({{"Name", "Camp 251"}, {"Timestamp", "2026-01-02T03:04:05"}}),
         {{"Name", "Camp 251"}, {"Timestamp", "2026-01-02T03:04:05"}, {"Location.Latitude", ""}, {"Location.Longitude", ""},
          {"Altitude", "30000"}, {"Type", "255"}, {"SubType", "255"}, {"TypeIndex", "0"}, {"Flags", ""}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Tree pois;
        pois.add_child("zml.WayPoint", row.in);
        // The POI path tells the helper which children to complete; the result must still hold
        // exactly one point.
        const Tree out = d.addMissingTags("zml.WayPoint", pois);
        ASSERT_EQ(out.get_child("zml").size(), 1u);
        std::vector<std::pair<std::string, std::string>> got;
        // Every field by its path below the POI.
        std::function<void(const Tree&, const std::string&)> walk = [&](const Tree& node, const std::string& at) {
            for (const auto& f : node) {
                const std::string path = at.empty() ? f.first : at + "." + f.first;
                if (f.second.empty())
                    got.emplace_back(path, f.second.data());
                else
                    walk(f.second, path);
            }
        };
        walk(out.get_child("zml.WayPoint"), "");
        EXPECT_EQ(got, row.expected);
    }
}

TEST_F(MirelPoisTest, APoiWithAnUnreadableTimestampFailsTheWriteBeforeTheErase)
{
    LogCapture log;
    MirelDevice& d = makeDevice();
    ASSERT_EQ(d.loadDescriptor(false), DEVICE_RESULT_OK);
    Tree tree;
    // One good point and one whose timestamp does not parse. Every point is checked before
    // anything is touched, so the single bad one fails the whole save with NOT_VALID_DATA, no
    // erase and no write.
    Tree good;
    good.put("Name", "Good");
    good.put("Timestamp", "2026-01-02T03:04:05");
    Tree bad;
    bad.put("Name", "Bad");
    bad.put("Timestamp", "soon");
    tree.add_child("zml.WayPoints.WayPoint", good);
    tree.add_child("zml.WayPoints.WayPoint", bad);
    EXPECT_EQ(d.savePois(tree), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_TRUE(LogCapture::contains("invalid timestamp (soon)"));
    EXPECT_TRUE(LogCapture::contains("MirelDevice::saveZmlPOIs: 1 of 2 POIs cannot be written; nothing written"));
    EXPECT_EQ(mirel->eraseCount(), 0);
    EXPECT_TRUE(requestsOf(kApp, 37).empty());
}

TEST_F(MirelPoisTest, ThePoiWriteErasesThenWrites)
{
    MirelDevice& d = makeDevice();
    // Only Name, Timestamp and Type are given; the written tree below shows what is filled in on
    // the way out.
    Tree tree;
    Tree p;
    p.put("Name", "Hut 7");
    p.put("Timestamp", "2026-01-02T03:04:05");
    p.put("Type", "12");
    tree.add_child("zml.WayPoints.WayPoint", p);
    ASSERT_EQ(d.savePois(tree), DEVICE_RESULT_OK);
    EXPECT_EQ(mirel->eraseCount(), 1);
    const auto reqs = sim->requests();
    // reqs.size() stands for "not found", and each index keeps only the first matching request. A
    // missing erase leaves erase at reqs.size() and fails the comparison; the written image is
    // checked separately below.
    std::size_t erase = reqs.size(), save = reqs.size();
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        if (reqs[i].header.id == kApp && reqs[i].header.subId == 4 && erase == reqs.size())
            erase = i;
        if (reqs[i].header.id == kApp && reqs[i].header.subId == 37 && save == reqs.size())
            save = i;
    }
    EXPECT_LT(erase, save);
    // The tree decoded from the sub-id 37 write: Altitude filled with 30000, Type 12 mapped to 16,
    // and TypeIndex 7 taken from "Hut 7".
    const auto written = mirel->markup().write(kApp, 37);
    ASSERT_TRUE(written.decoded);
    EXPECT_EQ(written.tree.get<std::string>("zml.WayPoint.Altitude"), "30000");
    EXPECT_EQ(written.tree.get<std::string>("zml.WayPoint.Type"), "16");
    EXPECT_EQ(written.tree.get<std::string>("zml.WayPoint.TypeIndex"), "7");
}

// The list handed back as it was read, marks and all (the web sync left the
// points out): the device holds it, and written it would lose the marks of
// the points made and deleted on it. Any change is written.
TEST_F(MirelPoisTest, TheListAsReadWithItsMarksIsNotWrittenBack)
{
    mirel->setPois({devicePoi("Spring", "2026-01-02T03:04:05", "1"), devicePoi("Cabin", "2026-01-03T03:04:05", "2"),
                    devicePoi("Hut", "2026-01-04T03:04:05", "0")});
    MirelDevice& d = makeDevice();
    Tree tree;
    ASSERT_EQ(d.loadPois(tree), DEVICE_RESULT_OK);
    // Saving the tree just read, marks included, must send nothing: no erase and no sub-id 37
    // write.
    ASSERT_EQ(d.savePois(tree), DEVICE_RESULT_OK);
    EXPECT_EQ(mirel->eraseCount(), 0);
    EXPECT_TRUE(requestsOf(kApp, 37).empty());

    Tree again;
    ASSERT_EQ(d.loadPois(again), DEVICE_RESULT_OK);
    ASSERT_EQ(again.get_child("zml.WayPoints").size(), 3u);
    // Renaming one point is a change, so the next save erases once and writes once.
    again.get_child("zml.WayPoints").front().second.put("Name", "Spring 2");
    ASSERT_EQ(d.savePois(again), DEVICE_RESULT_OK);
    EXPECT_EQ(mirel->eraseCount(), 1);
    EXPECT_EQ(requestsOf(kApp, 37).size(), 1u);
}

TEST_F(MirelPoisTest, NoPoiListStillErasesTheDevicesPois)
{
    MirelDevice& d = makeDevice();
    // An empty tree has no POI list at all; the device's points are still erased and nothing is
    // written.
    ASSERT_EQ(d.savePois(Tree()), DEVICE_RESULT_OK);
    EXPECT_EQ(mirel->eraseCount(), 1);
    EXPECT_TRUE(requestsOf(kApp, 37).empty());
}

// Three POIs counted, and an answer that gives no list: one that does not
// decode, a header alone, only an id the descriptors do not know, a root
// without any point, or points whose timestamps do not read. None is a list
// of the device's points.
TEST_F(MirelPoisTest, AListThatCouldNotBeReadLeavesTheDevicesPoisAlone)
{
    const struct {
        const char* name;
        Bytes message;
        const char* error;
    } cases[] = {
        {"undecodable", Bytes{'Z', 'B', 'E', 'M', '0', '1', '0', '2', 77, 200, 1, 2},
         "MirelDevice::loadZmlPOIs: Failed to decode"},
        {"header only", Bytes{'Z', 'B', 'E', 'M', '0', '1', '0', '2'},
         "MirelDevice::loadZmlPOIs: the device counts 3 POIs but its answer holds no list"},
        {"unknown id only", Bytes{'Z', 'B', 'E', 'M', '0', '1', '0', '2', 0xc8, 0x01, 0x07},
         "MirelDevice::loadZmlPOIs: the device counts 3 POIs but its answer holds no list"},
        {"no point", settingsOnly(), "MirelDevice::loadZmlPOIs: the device counts 3 POIs but its answer holds 0 readable"},
        {"unreadable timestamps", threePois("2026-01-02T03:04:05", "2026-13-45T03:04:05", "yesterday"),
         "MirelDevice::loadZmlPOIs: the device counts 3 POIs but its answer holds 1 readable"},
    };
    // Each case sets a raw answer with a count of three. Counts are taken before makeDevice
    // because the totals carry over from earlier cases, whose recovery step adds one erase and one
    // write each.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        mirel->setPoisMessage(c.message, 3);
        const int erasesBefore = mirel->eraseCount();
        const std::size_t writesBefore = requestsOf(kApp, 37).size();
        MirelDevice& d = makeDevice();
        Tree tree;
        ASSERT_EQ(d.loadPois(tree), DEVICE_RESULT_NOT_VALID_DATA);
        EXPECT_TRUE(LogCapture::contains(c.error));
        EXPECT_TRUE(d.poisUnread());
        // What the web adds to the empty list is not written either.
        Tree p;
        p.put("Name", "From web");
        p.put("Timestamp", "2026-01-02T03:04:05");
        tree.add_child("zml.WayPoints.WayPoint", p);
        // poisUnread is still set from the failed read, so this save returns DEVICE_RESULT_ERROR
        // without an erase or a write.
        EXPECT_EQ(d.savePois(tree), DEVICE_RESULT_ERROR);
        EXPECT_EQ(mirel->eraseCount(), erasesBefore);
        EXPECT_EQ(requestsOf(kApp, 37).size(), writesBefore);
        EXPECT_TRUE(LogCapture::contains("MirelDevice::saveZmlPOIs: the device's POIs could not be read"));
        // Nor does a save without any list erase them.
        EXPECT_EQ(d.savePois(Tree()), DEVICE_RESULT_ERROR);
        EXPECT_EQ(mirel->eraseCount(), erasesBefore);

        // A later read that works makes the list the device's again.
        mirel->setPois({devicePoi("Kept", "2026-01-02T03:04:07", "0")});
        Tree again;
        ASSERT_EQ(d.loadPois(again), DEVICE_RESULT_OK);
        EXPECT_FALSE(d.poisUnread());
        ASSERT_EQ(d.savePois(again), DEVICE_RESULT_OK);
        EXPECT_EQ(mirel->eraseCount(), erasesBefore + 1);
        EXPECT_EQ(requestsOf(kApp, 37).size(), writesBefore + 1);
    }
}

TEST_F(MirelPoisTest, PoisThatCannotBeEncodedLeaveTheDevicesPoisAlone)
{
    LogCapture log;
    // Descriptors that know no POI fields.
    ASSERT_NO_FATAL_FAILURE(cacheDescriptors(TestSupport::DizMarkupScript::standardPathDescriptors()));
    MirelDevice& d = makeDevice();
    Tree tree;
    Tree p;
    p.put("Name", "Hut");
    p.put("Timestamp", "2026-01-02T03:04:05");
    tree.add_child("zml.WayPoints.WayPoint", p);
    EXPECT_EQ(d.savePois(tree), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(LogCapture::contains("MirelDevice::saveZmlPOIs: could not encode POIs"));
    EXPECT_EQ(mirel->eraseCount(), 0);
}

TEST_F(MirelPoisTest, AFailedPoiWriteEndsTheSaveBeforeTheAreas)
{
    LogCapture log;
    // A Waypoints area is listed so that a save reaching the areas would have something to write.
    mirel->setAreas({{"Waypoints", 2000000, 16384}});
    MirelDevice& d = makeDevice();
    Tree tree;
    ASSERT_EQ(d.loadSettings(tree), DEVICE_RESULT_OK);
    tree.add_child("zml.WayPoints.WayPoint", devicePoi("Hut", "2026-01-02T03:04:05", "0"));
    // Both the zml POI list and the web waypoint and route nodes are present, so saveSettings has
    // the POI write and the area staging to do.
    tree.put("waypoints.waypoint.name", "Hut");
    tree.put("routes", "");
    // Every sub-id 37 request fails. rawWrites must stay empty, which shows no area was written
    // after the failed POI write.
    failWith(kApp, 37, DIZ_ERROR_FLAG_FAILED);
    EXPECT_EQ(d.saveSettings(tree), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(LogCapture::contains("MirelDevice::saveZmlPOIs: Failed to save"));
    EXPECT_TRUE(mirel->family().rawWrites().empty());
}

// The erase has taken every point when the write is refused: the whole
// list goes once more; refused again, the device gets back the points it
// gave at the read, the save says it failed, and a save of a device whose
// points were never read cannot put anything back.
TEST_F(MirelPoisTest, AWriteRefusedAfterTheEraseIsMadeOnceMoreElseWritesTheReadPointsBack)
{
    mirel->markup().keepPoiWrites();
    mirel->setPois({devicePoi("Spring", "2026-01-02T03:04:05", "0"), devicePoi("Cabin", "2026-01-03T03:04:05", "0")});
    {
        MirelDevice& d = makeDevice();
        Tree tree;
        ASSERT_EQ(d.loadPois(tree), DEVICE_RESULT_OK);
        tree.add_child("zml.WayPoints.WayPoint", devicePoi("Web hut", "2026-01-04T03:04:05", "0"));
        // One refusal: the retry of the whole list is accepted and the save succeeds. Two erases
        // are counted, and the device then holds the two read points plus the web one.
        failWith(kApp, 37, DIZ_ERROR_FLAG_FAILED, 1);
        EXPECT_EQ(d.savePois(tree), DEVICE_RESULT_OK);
        EXPECT_EQ(mirel->eraseCount(), 2);
        EXPECT_EQ(readPois(d).size(), 3u);
    }
    // Faults and the device's points are reset so the second part starts from the same two points.
    sim->clearFaults();
    mirel->setPois({devicePoi("Spring", "2026-01-02T03:04:05", "0"), devicePoi("Cabin", "2026-01-03T03:04:05", "0")});
    const int erasesBefore = mirel->eraseCount();
    MirelDevice& d = makeDevice();
    Tree tree;
    ASSERT_EQ(d.loadPois(tree), DEVICE_RESULT_OK);
    tree.add_child("zml.WayPoints.WayPoint", devicePoi("Web hut", "2026-01-04T03:04:05", "0"));
    // Two refusals use up both tries of the new list. The read points are then written back, three
    // erases are counted since erasesBefore, and the save reports failure.
    failWith(kApp, 37, DIZ_ERROR_FLAG_FAILED, 2);
    LogCapture log;
    EXPECT_NE(d.savePois(tree), DEVICE_RESULT_OK);
    EXPECT_TRUE(LogCapture::contains("MirelDevice::saveZmlPOIs: the device's earlier POIs are written back"));
    EXPECT_EQ(mirel->eraseCount() - erasesBefore, 3);
    std::vector<std::string> names;
    for (const Tree& p : readPois(d))
        names.push_back(p.get<std::string>("Name"));
    EXPECT_EQ(names, (std::vector<std::string>{"Spring", "Cabin"}));

    // The next save writes the whole list.
    ASSERT_EQ(d.savePois(tree), DEVICE_RESULT_OK);
    EXPECT_EQ(readPois(d).size(), 3u);
}

// However often the device refuses the write behind the erase, it gets
// back the points it gave at the read: the new list twice, then the read
// list until the device takes it. Only a device that refuses every try
// (the bound) is left without points, and the save says so.
TEST_F(MirelPoisTest, ARefusedWriteGivesTheDeviceItsReadPointsBackHoweverOftenItRefuses)
{
    // bound is the number of tries for writing the read points back. Together with the two tries
    // of the new list, bound + 2 refusals use up every try.
    const int bound = MirelDevice::kStoreRestoreTries;
    struct Case {
        int refusals;
        bool back;
    };
    // Traced: 3 refusals take both new-list tries and the first write-back, and the second
    // write-back is accepted. 1 + bound refusals leave the last write-back try accepted. 2 + bound
    // refuse every try, so the log line is missing and the device reads back empty. The
    // six-refusal case expects the points back only if the bound is at least five.
    const Case cases[] = {{3, true}, {4, true}, {6, true}, {1 + bound, true}, {2 + bound, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("refused " + std::to_string(c.refusals) + " times");
        sim->clearFaults();
        mirel->markup().keepPoiWrites();
        mirel->setPois({devicePoi("Spring", "2026-01-02T03:04:05", "0"), devicePoi("Cabin", "2026-01-03T03:04:05", "0")});
        MirelDevice& d = makeDevice();
        Tree tree;
        ASSERT_EQ(d.loadPois(tree), DEVICE_RESULT_OK);
        tree.add_child("zml.WayPoints.WayPoint", devicePoi("Web hut", "2026-01-04T03:04:05", "0"));
        // A refusal for sub-id 37 whose count is raised to this case's number of refusals.
        TestSupport::DizSimulator::Fault refused = TestSupport::DizSimulator::Fault::refusedOnce(kApp, 37);
        refused.count = c.refusals;
        sim->addFault(refused);
        LogCapture log;
        EXPECT_NE(d.savePois(tree), DEVICE_RESULT_OK);
        EXPECT_EQ(LogCapture::contains("MirelDevice::saveZmlPOIs: the device's earlier POIs are written back"),
                  c.back);
        // Faults are cleared before the read so that readPois sees what the device holds rather
        // than another refusal.
        sim->clearFaults();
        std::vector<std::string> names;
        for (const Tree& p : readPois(d))
            names.push_back(p.get<std::string>("Name"));
        EXPECT_EQ(names, c.back ? (std::vector<std::string>{"Spring", "Cabin"}) : std::vector<std::string>{});
    }
}

// ---- Handlers ------------------------------------------------------------------------------

namespace {

// Builds the area list a device would report: each area named with its size, addresses from
// 2000000 in steps of 200000 (two areas give 2000000 and 2200000), and the SHA-256 of empty bytes
// as checksum.
Tree areaTreeOf(std::initializer_list<std::pair<const char*, uint32_t>> areas)
{
    Tree tree;
    uint32_t address = 2000000;
    for (const auto& a : areas) {
        Tree node;
        node.put("Name", a.first);
        node.put("Address", address);
        node.put("Size", a.second);
        node.put("Checksum", MirelFamilyScript::sha256(Bytes()));
        tree.add_child("zml.BinaryDataAreas.BinaryDataArea", node);
        address += 200000;
    }
    return tree;
}

// The length of a custom-mode image as its one record gives it.
std::size_t imageLength(const Bytes& image)
{
    // The record's length sits in bytes 2 and 3, low byte first, and the 4 header bytes are added.
    // Bytes 0x10 and 0x01 give 4 + 0x110 = 276; fewer than 4 bytes give 0.
    return image.size() < 4 ? 0 : 4 + (std::size_t(image[2]) | std::size_t(image[3]) << 8);
}

// A rule node with its name and one binarydata.byte child per value, in the order given.
Tree rule(const std::string& name, std::initializer_list<int> data)
{
    Tree r;
    r.put("name", name);
    for (int b : data)
        r.add("binarydata.byte", b);
    return r;
}

} // namespace

TEST_F(MirelPoisTest, HandlersStageTheAreasTheDeviceLists)
{
    struct Row {
        const char* what;
        Tree areas;
        bool withRules;
        bool withUserRules;
        std::vector<std::string> staged;
    };
    // The rows trace where rules go. A Rules area takes them, and Apps is not staged. Without one,
    // the Apps area takes rules and user rules, and user rules alone also go to Apps. With neither
    // area nothing is staged, yet the handler still returns true.
    const Row rows[] = {
        {"rules with a Rules area", areaTreeOf({{"Rules", 2000}, {"Apps", 4000}}), true, true, {"Rules"}},
        {"rules without a Rules area", areaTreeOf({{"Apps", 4000}}), true, true, {"Apps"}},
        {"user rules only", areaTreeOf({{"Apps", 4000}}), false, true, {"Apps"}},
        {"no area for them", areaTreeOf({{"Waypoints", 16384}}), true, true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Staged files are removed first, so their presence afterwards shows what this row staged.
        for (const char* name : {"Rules", "Apps"})
            boost::filesystem::remove(stagedFile(name));
        MirelDevice& d = makeDevice();
        Tree tree = row.areas;
        if (row.withRules)
            tree.add_child("rules.rule", rule("Timer", {1, 2, 3}));
        if (row.withUserRules)
            tree.add_child("userdevicerules.userdevicerule", rule("Mine", {4, 5}));
        Tree areaTree = row.areas;
        EXPECT_TRUE(d.handlePVServiceRules(tree, areaTree));
        std::vector<std::string> staged;
        for (const char* name : {"Rules", "Apps"})
            if (boost::filesystem::exists(stagedFile(name)))
                staged.push_back(name);
        EXPECT_EQ(staged, row.staged);
    }

    // The apps image holds the rules first, then the user's own.
    Tree tree = areaTreeOf({{"Apps", 4000}});
    tree.add_child("rules.rule", rule("Timer", {1, 2, 3}));
    tree.add_child("userdevicerules.userdevicerule", rule("Mine", {4, 5}));
    Tree expectedList;
    expectedList.add_child("rule", rule("Timer", {1, 2, 3}));
    expectedList.add_child("rule", rule("Mine", {4, 5}));
    // The expected image comes from the same converter, fed the rule and then the user rule in a
    // 4000-byte buffer that is cut to the length the converter reports.
    Vuduzudad::BinaryAreaAppsConverter converter(4000, "");
    std::vector<uint8_t> expected(4000);
    uint32_t length = 0;
    ASSERT_TRUE(converter.convert(expectedList, expected, length));
    expected.resize(length);
    Tree areaTree = tree;
    MirelDevice& d = makeDevice();
    boost::filesystem::remove(stagedFile("Apps"));
    ASSERT_TRUE(d.handlePVServiceRules(tree, areaTree));
    EXPECT_EQ(readFile(stagedFile("Apps")), expected);
}

TEST_F(MirelPoisTest, CustomModesNeedTheirAreaAndGetGuidanceWithApps)
{
    MirelDevice& d = makeDevice();
    // Only a Waypoints area is listed. With no CustomModes area the handler still returns true but
    // stages nothing.
    Tree tree = areaTreeOf({{"Waypoints", 16384}});
    tree.put("custom_modes", "");
    tree.put("sport_modes", "");
    Tree areaTree = tree;
    EXPECT_TRUE(d.handlePVServiceCustomModes(tree, areaTree));
    EXPECT_FALSE(boost::filesystem::exists(stagedFile("CustomModes")));
}

TEST_F(MirelPoisTest, AnEmptyTrainingPlanStagesTheHeaderOnly)
{
    MirelDevice& d = makeDevice();
    Tree tree = areaTreeOf({{"TrainingProgram", 3072}});
    // An empty Plans node; the staged image is then the 12-byte header alone.
    tree.put_child("zml.Plans", Tree());
    Tree areaTree = tree;
    ASSERT_TRUE(d.handlePVServiceTrainingProgram(tree, areaTree));
    EXPECT_EQ(readFile(stagedFile("TrainingProgram")).size(), 12u);
}

TEST_F(MirelPoisTest, WaypointsAndRoutesAreStaged)
{
    LogCapture log;
    struct Row {
        const char* what;
        bool withRoute;
        bool withPoints;
        bool altiGraph;
        bool routesStaged;
        Bytes mark;
        uint8_t routeCount;
    };
    // Each row fixes the first four bytes expected in the Routes image. The altitude-graph option
    // changes them, and a route without points stops the Routes staging.
    const Row rows[] = {
        {"no route", false, true, false, true, {0x08, 0x30, 0x00, 0x01}, 0},
        {"a route", true, true, false, true, {0x08, 0x30, 0x00, 0x01}, 1},
        {"a route, altitude graph", true, true, true, true, {0x0C, 0x34, 0x00, 0x01}, 1},
        {"a route without points", true, false, false, false, {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const char* name : {"Waypoints", "Routes"})
            boost::filesystem::remove(stagedFile(name));
        MirelDevice& d = makeDevice();
        // The option is set on a copy of the device's options, which is put back before the
        // handler runs.
        if (row.altiGraph) {
            Tree options = d.getOptions();
            options.put("supportAltiGraphRoutePoints", "");
            d.setOptions(options);
        }
        Tree tree = areaTreeOf({{"Waypoints", 16384}, {"Routes", 130000}});
        tree.put("waypoints.waypoint.name", "Hut");
        tree.put("routes", "");
        if (row.withRoute) {
            Tree route;
            route.put("name", "Ridge");
            route.put("distance", 900);
            route.put("ascent", 10);
            route.put("descent", 10);
            if (row.withPoints) {
                route.put("routepoints.p.latitude", 1.0);
                route.put("routepoints.p.longitude", 0.4);
            }
            tree.add_child("routes.route", route);
        }
        Tree areaTree = tree;
        // A route store that does not build leaves the device's routes as
        // they are, and the handler says so.
        EXPECT_EQ(d.handlePVServiceRoutes(tree, areaTree), row.routesStaged);
        // In every row the Waypoints image is staged at the full area size, even when the routes
        // fail. Byte 2 is expected to be 1, matching the one waypoint "Hut".
        const Bytes waypoints = readFile(stagedFile("Waypoints"));
        ASSERT_EQ(waypoints.size(), 16384u);
        EXPECT_EQ(waypoints[2], 1);
        EXPECT_EQ(boost::filesystem::exists(stagedFile("Routes")), row.routesStaged);
        if (row.routesStaged) {
            const Bytes routes = readFile(stagedFile("Routes"));
            ASSERT_EQ(routes.size(), 130000u);
            // Byte 4 holds the route count, and byte 32 is 0xFF only when there are no routes.
            EXPECT_EQ(Bytes(routes.begin(), routes.begin() + 4), row.mark);
            EXPECT_EQ(routes[4], row.routeCount);
            EXPECT_EQ(routes[32] == 0xFF, row.routeCount == 0);
        }
    }
    // Only the row with a route without points logs this line, so it appears once across all four
    // rows.
    EXPECT_EQ(LogCapture::count("nothing is offered for Routes"), 1u);
}

TEST_F(MirelPoisTest, CustomModesGetTheGuidanceDisplaysWhenTheDeviceHasApps)
{
    std::vector<Bytes> images;
    for (const bool withApps : {false, true}) {
        SCOPED_TRACE(withApps);
        boost::filesystem::remove(stagedFile("CustomModes"));
        MirelDevice& d = makeDevice();
        // The same custom mode is staged once with only a CustomModes area and once with an Apps
        // area beside it; the second image must come out longer.
        Tree tree = withApps ? areaTreeOf({{"CustomModes", 10240}, {"Apps", 4000}}) : areaTreeOf({{"CustomModes", 10240}});
        tree.put("custom_modes.custom_mode.settings.name", "Run");
        tree.get_child("custom_modes.custom_mode").put("displays", "");
        tree.put("sport_modes", "");
        Tree areaTree = tree;
        ASSERT_TRUE(d.handlePVServiceCustomModes(tree, areaTree));
        images.push_back(readFile(stagedFile("CustomModes")));
        ASSERT_GE(images.back().size(), 4u);
        // The device's own options are left as they were.
        EXPECT_FALSE(d.hasOption("custommodeconfig.guidance"));
    }
    EXPECT_GT(imageLength(images[1]), imageLength(images[0]));
}

// The custom-mode image holds no count and no end mark: the device reads it
// up to the erased memory behind it. A shorter image written after a longer
// one leaves nothing of the longer one in the area: the area holds the new
// image and erased bytes to its end, and the next save of the same modes
// finds the device's digest equal and writes nothing.
TEST_F(MirelPoisTest, AShorterCustomModeImageLeavesNothingOfTheLongerOneInTheArea)
{
    constexpr uint32_t kAreaSize = 10240;
    // The simulated device lists one CustomModes area of 10240 bytes at address 2000000.
    mirel->setAreas({{"CustomModes", 2000000, kAreaSize}});
    MirelDevice& d = makeDevice();
    // Stages the modes against the device's list; true when an image was staged.
    const auto stage = [&](const std::vector<std::string>& names, Tree& areaTree) {
        Tree list;
        // The area list is fetched from the device each time, so it reflects the last save. Both
        // trees get the list, and areaTree is cleared first so nothing staged earlier stays in it.
        EXPECT_EQ(d.getBinaryAreas(list), DEVICE_RESULT_OK);
        Tree tree;
        for (const std::string& name : names) {
            Tree mode;
            mode.put("settings.name", name);
            mode.put("displays", "");
            tree.add_child("custom_modes.custom_mode", mode);
        }
        tree.put("sport_modes", "");
        tree.put_child(MirelDevice::kAreasPath, list.get_child(MirelDevice::kAreasPath));
        areaTree.clear();
        areaTree.put_child(MirelDevice::kAreasPath, list.get_child(MirelDevice::kAreasPath));
        boost::filesystem::remove(stagedFile("CustomModes"));
        EXPECT_TRUE(d.handlePVServiceCustomModes(tree, areaTree));
        return boost::filesystem::exists(stagedFile("CustomModes"));
    };
    Tree areaTree;
    // Three modes first, then one: the second image is shorter, and the area must show no trace of
    // the first.
    ASSERT_TRUE(stage({"Run", "Bike", "Ski"}, areaTree));
    ASSERT_EQ(d.saveBinarySettings(areaTree), DEVICE_RESULT_OK);
    const std::size_t longer = imageLength(mirel->areaBytes("CustomModes"));
    ASSERT_TRUE(stage({"Run"}, areaTree));
    ASSERT_EQ(d.saveBinarySettings(areaTree), DEVICE_RESULT_OK);

    const Bytes area = mirel->areaBytes("CustomModes");
    ASSERT_EQ(area.size(), kAreaSize);
    const std::size_t shorter = imageLength(area);
    ASSERT_LT(shorter, longer);
    EXPECT_EQ(area[0], 3) << "one device-custom record";
    // Every byte from the end of the new image to the end of the area must be 0xFF, so the count
    // is kAreaSize minus the image length.
    EXPECT_EQ(std::count(area.begin() + std::ptrdiff_t(shorter), area.end(), uint8_t(0xFF)),
              std::ptrdiff_t(kAreaSize - shorter))
        << "erased behind the image";
    // The device's digest covers the whole area, erased tail included, so staging the same modes
    // again finds nothing to write.
    EXPECT_EQ(mirel->areaDigest("CustomModes"), MirelFamilyScript::sha256(area));

    EXPECT_FALSE(stage({"Run"}, areaTree)) << "the same modes again: nothing to write";
}
} // namespace tests_Wrist_test_mirel_pois
