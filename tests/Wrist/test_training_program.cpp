// The training program image: golden bytes of header and items, day
// offsets, units, intensity and name rules, the item limit of the default
// size, the empty and missing plan lists, and the errors of incomplete
// planned exercises.

#include "Tarvo/Device/Dravik/Corvane/CorvaneTrainingProgram.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

namespace tests_Wrist_test_training_program {
namespace {

using Bytes = std::vector<uint8_t>;
using Tree = boost::property_tree::ptree;

// Null or empty members are left out of the plan tree, so a row can drop exactly the field a test
// needs missing.
struct Plan {
    std::string date;
    std::string intensity = "Easy";
    const char* activityId = "3";
    const char* name = nullptr;
    const char* id = nullptr;
    const char* distance = nullptr;
    const char* duration = nullptr;
};

// The model and software version are read from the device node. "Tessal" gets 8-bit names, and
// "Solvek" keeps UTF-8. "zml.Plans" is always created, even when it is empty.
Tree plansTree(const std::vector<Plan>& plans, const char* model = "Tessal", const char* software = "1.0.0")
{
    Tree tree;
    tree.put("device.model", model);
    tree.put("device.version.software", software);
    Tree& list = tree.put_child("zml.Plans", Tree());
    for (const Plan& p : plans) {
        Tree plan;
        if (!p.date.empty())
            plan.put("Date", p.date);
        if (!p.intensity.empty())
            plan.put("Intensity", p.intensity);
        if (p.activityId)
            plan.put("Activity.ID", p.activityId);
        if (p.name)
            plan.put("Activity.LocalizedName", p.name);
        if (p.id)
            plan.put("ID", p.id);
        if (p.distance)
            plan.put("Distance", p.distance);
        if (p.duration)
            plan.put("Duration", p.duration);
        list.add_child("Plan", plan);
    }
    return tree;
}

Bytes item(const CorvaneTrainingProgram& program, std::size_t index)
{
    // Items follow the 12-byte header at a stride of 40 bytes.
    const auto begin = program.image().begin() + 12 + 40 * index;
    return Bytes(begin, begin + 40);
}

Bytes name24(const std::string& text)
{
    Bytes out(text.begin(), text.end());
    // Names occupy a zero-padded 24-byte field at item offset 16.
    out.resize(24, 0);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(TrainingProgram, GoldenImageOfTwoPlans)
{
    Tree tree = plansTree({
        {"2015-03-02", "VeryHard", "3", "Running", "1001", "10000", "5400"},
        {"2015-03-09", "veryhard", "12", nullptr, "1002"},
    });
    // The zone fractions become whole percents in header bytes 4-7, for example 0.85 becomes 85.
    tree.put("zml.DeviceSettings.Personal.HeartRateZones.Moderate", "0.6");
    tree.put("zml.DeviceSettings.Personal.HeartRateZones.Hard", "0.7");
    tree.put("zml.DeviceSettings.Personal.HeartRateZones.VeryHard", "0.85");
    tree.put("zml.DeviceSettings.Personal.HeartRateZones.Maximal", "0.95");
    const CorvaneTrainingProgram program(tree);
    ASSERT_TRUE(program.isValid());
    EXPECT_FALSE(program.isEmpty());
    EXPECT_EQ(program.getAddress(), 4096u);
    EXPECT_EQ(program.getSize(), 3072u);
    EXPECT_EQ(CorvaneTrainingProgram::headerSize(), 12u);
    ASSERT_EQ(program.image().size(), 3072u);

    EXPECT_EQ(Bytes(program.image().begin(), program.image().begin() + 12),
              (Bytes{0xDF, 0x07, 3, 2, 60, 70, 85, 95, 2, 0, 0xFF, 0xFF}));
    // Item layout: day offset from the first plan (byte 0), activity id (2), plan ID 1001 as
    // 32-bit little-endian (4-7), distance 10000 (8-11), duration 5400 s = 90 minutes (12-13),
    // intensity VeryHard = 3 (14), 0xFF (15), then the name.
    EXPECT_EQ(item(program, 0), cat({{0, 0, 3, 0, 0xE9, 0x03, 0, 0, 0x10, 0x27, 0, 0, 90, 0, 3, 0xFF},
                                     name24("Running")}));
    // Seven days on; missing id fields are 0; the intensity matches exactly.
    EXPECT_EQ(item(program, 1), cat({{7, 0, 12, 0, 0xEA, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF},
                                     name24("Activity 12")}));
    EXPECT_TRUE(std::all_of(program.image().begin() + 12 + 80, program.image().end(),
                            [](uint8_t b) { return b == 0xFF; }));
}

TEST(TrainingProgram, ItemFieldCases)
{
    struct Row {
        const char* what;
        std::vector<Plan> plans;
        const char* model;
        std::size_t index;
        std::size_t offset;
        Bytes expected;
    };
    // The day offset is a single byte, so -1 becomes 255 and a 366-day gap keeps only its low
    // byte, 110. Intensities map as Moderate 1, VeryHard 3 and Maximal 4, while unknown or
    // differently cased text maps to 0. The 5430 s duration is 90.5 minutes and rounds to 91.
    const Row rows[] = {
        {"one day before the first", {{"2015-03-02"}, {"2015-03-01"}}, "Tessal", 1, 0, {255}},
        {"a year on wraps in one byte", {{"2015-03-02"}, {"2016-03-02"}}, "Tessal", 1, 0, {uint8_t(366 & 0xFF)}},
        {"intensities", {{"2015-03-02", "Maximal"}, {"2015-03-02", "Moderate"}, {"2015-03-02", "Brutal"}},
         "Tessal", 0, 14, {4}},
        {"moderate", {{"2015-03-02", "Moderate"}}, "Tessal", 0, 14, {1}},
        {"unknown intensity", {{"2015-03-02", "Brutal"}}, "Tessal", 0, 14, {0}},
        {"a 30-byte name keeps 23 bytes and a zero",
         {{"2015-03-02", "Easy", "3", "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234"}}, "Tessal", 0, 16,
         name24("ABCDEFGHIJKLMNOPQRSTUVW")},
        {"an 8-bit device gets Latin-1", {{"2015-03-02", "Easy", "3", "L\xC3\xA4ufer"}}, "Tessal", 0, 16,
         name24("L\xE4ufer")},
        {"a UTF-8 device keeps the text", {{"2015-03-02", "Easy", "3", "L\xC3\xA4ufer"}}, "Solvek", 0, 16,
         name24("L\xC3\xA4ufer")},
        {"duration rounds to minutes", {{"2015-03-02", "Easy", "3", nullptr, nullptr, nullptr, "5430"}}, "Tessal", 0,
         12, {91, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const CorvaneTrainingProgram program(plansTree(row.plans, row.model, "2.0.0"));
        ASSERT_TRUE(program.isValid());
        const Bytes got = item(program, row.index);
        EXPECT_EQ(Bytes(got.begin() + row.offset, got.begin() + row.offset + row.expected.size()), row.expected);
    }
}

TEST(TrainingProgram, DefaultSizeHoldsSeventySixItems)
{
    // (3072 - 12) / 40 = 76.5, so 76 items fit in the default size. IDs mark the 76th and 77th
    // plans so the cut point is visible.
    std::vector<Plan> plans(80, Plan{"2015-03-02"});
    for (std::size_t i = 0; i < plans.size(); ++i)
        plans[i].id = i == 75 ? "76" : (i == 76 ? "77" : nullptr);
    const CorvaneTrainingProgram program(plansTree(plans));
    ASSERT_TRUE(program.isValid());
    EXPECT_EQ(program.image()[8], 76);
    EXPECT_EQ(program.image()[9], 0);
    EXPECT_EQ(item(program, 75)[4], 76) << "the 76th is stored";
    EXPECT_TRUE(std::all_of(program.image().begin() + 12 + 76 * 40, program.image().end(),
                            [](uint8_t b) { return b == 0xFF; }))
        << "the 77th and later are dropped";
    // Without zones in the tree the header limits are 0.
    EXPECT_EQ(Bytes(program.image().begin() + 4, program.image().begin() + 8), Bytes(4, 0));

    // With a size of 52 at address 100, only (52 - 12) / 40 = 1 item fits, although two plans are
    // given.
    const CorvaneTrainingProgram small(plansTree({{"2015-03-02"}, {"2015-03-03"}}), 100, 52);
    ASSERT_TRUE(small.isValid());
    EXPECT_EQ(small.image().size(), 52u);
    EXPECT_EQ(small.image()[8], 1);
    EXPECT_EQ(small.getAddress(), 100u);
}

TEST(TrainingProgram, EmptyAndMissingPlanLists)
{
    const CorvaneTrainingProgram empty(plansTree({}));
    EXPECT_TRUE(empty.isValid());
    EXPECT_TRUE(empty.isEmpty());
    ASSERT_EQ(empty.image().size(), 3072u);
    // An empty list is valid but writes nothing, not even a header: the whole image stays 0xFF.
    EXPECT_TRUE(std::all_of(empty.image().begin(), empty.image().end(), [](uint8_t b) { return b == 0xFF; }));

    // Without "zml.Plans" the program is invalid and has no image.
    const CorvaneTrainingProgram missing{Tree()};
    EXPECT_FALSE(missing.isValid());
    EXPECT_TRUE(missing.image().empty());

    // A size of 11 is below the 12-byte header, which makes the program invalid.
    const CorvaneTrainingProgram tiny(plansTree({{"2015-03-02"}}), 4096, 11);
    EXPECT_FALSE(tiny.isValid());
    EXPECT_TRUE(tiny.image().empty());
}

TEST(TrainingProgram, IncompletePlansRaiseTheTreeError)
{
    // A missing Date, Intensity or Activity.ID raises the tree's bad-path error. A date that does
    // not parse raises some exception.
    EXPECT_THROW(CorvaneTrainingProgram(plansTree({{""}})), boost::property_tree::ptree_bad_path);
    EXPECT_THROW(CorvaneTrainingProgram(plansTree({{"2015-03-02", ""}})), boost::property_tree::ptree_bad_path);
    EXPECT_THROW(CorvaneTrainingProgram(plansTree({{"2015-03-02", "Easy", nullptr}})),
                 boost::property_tree::ptree_bad_path);
    EXPECT_ANY_THROW(CorvaneTrainingProgram(plansTree({{"2015-03-02"}, {"March"}})));
}

} // namespace
} // namespace tests_Wrist_test_training_program
