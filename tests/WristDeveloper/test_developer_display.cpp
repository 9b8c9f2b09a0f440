// The developer switch of the custom-mode converter. A program of its own:
// nothing turns the switch off again, so every converter of this process
// sees it on once the test below has turned it on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tarvo/Device/Dravik/Corvane/CorvaneCustomMode.h"
#include "Wrist/CustomModeRig.h"

namespace tests_WristDeveloper_test_developer_display {
using namespace WristTest;
using BXmlTest::toHex;
using Vuduzudad::Corvane::CorvaneCustomModeConverter;

namespace {

// The developer display through the encoder: template 512, type 9, then
// slot 0 with FT_TIME_SEC and slot 1 with FT_TIME.
const char* const kDeveloperBytes = "06 01 20 00 07 01 04 00 00 02 09 00 "
                                    "08 01 08 00 09 01 04 00 00 00 02 00 "
                                    "08 01 08 00 09 01 04 00 01 00 01 00";

// Per exercise mode: the bytes of the first display of its displays group
// ("" for a mode without one), and the number of displays in the group.
std::vector<std::pair<std::string, std::size_t>> firstDisplays(const CorvaneCustomModeConverter& converter)
{
    const auto records =
        BXmlTest::walkImage(converter.image.get(), static_cast<std::size_t>(converter.imageLength));
    std::vector<std::pair<std::string, std::size_t>> out;
    for (const auto* mode : records.at(0).children.at(0).all(BXmlTest::EXERCISE_MODES_MODE)) {
        const auto groups = mode->all(BXmlTest::EXERCISE_MODES_DISPLAYS);
        if (groups.empty() || groups[0]->children.empty()) {
            out.emplace_back("", 0);
            continue;
        }
        const auto& first = groups[0]->children[0];
        // The walk checked the record's length against the image.
        const std::size_t length =
            4 + static_cast<std::size_t>(converter.image[first.offset + 2] | (converter.image[first.offset + 3] << 8));
        out.emplace_back(toHex(converter.image.get() + first.offset, length), groups[0]->children.size());
    }
    return out;
}

} // namespace

TEST(DeveloperSwitch, PutsTheDeveloperDisplayFirstInEveryGroup)
{
    auto device = makeDevice("Tessal", true, DizVersion(2, 0, 0));
    ASSERT_TRUE(device);
    const Tree input = json(R"({"custom_modes":{
        "custom_mode":{"settings":{"name":"Run","activityid":"3"},"displays":{"display":{"type":"4","row1":"11"}},
                       "rulelist":""},
        "custom_mode":{"settings":{"name":"Pool","activityid":"6"},"displays":"","rulelist":""},
        "custom_mode":{"settings":{"name":"Bare"},"rulelist":""}}})");

    // Off at start.
    CorvaneCustomModeConverter before(device.get(), "dev");
    ASSERT_TRUE(before.convertTreeToDevice(input));
    const auto off = firstDisplays(before);
    ASSERT_EQ(off.size(), 3u);
    for (const auto& [bytes, count] : off)
        EXPECT_NE(bytes, kDeveloperBytes);

    Vuduzudad::Corvane::activateDeveloperDebugDisplays();
    EXPECT_TRUE(Vuduzudad::Corvane::addDeveloperDebugDisplays);

    // Every converter now puts it first, ahead of the user's and the fixed
    // displays, also in an empty group; a mode without a group gets none.
    CorvaneCustomModeConverter after(device.get(), "dev");
    ASSERT_TRUE(after.convertTreeToDevice(input));
    const auto on = firstDisplays(after);
    ASSERT_EQ(on.size(), 3u);
    EXPECT_EQ(on[0], std::make_pair(std::string(kDeveloperBytes), off[0].second + 1));
    EXPECT_EQ(on[1], std::make_pair(std::string(kDeveloperBytes), off[1].second + 1));
    EXPECT_EQ(on[2], std::make_pair(std::string(), std::size_t(0)));
    EXPECT_EQ(after.imageLength, before.imageLength + 2 * 36);

    // Still on for the converter made before the switch.
    ASSERT_TRUE(before.convertTreeToDevice(input));
    EXPECT_EQ(before.imageLength, after.imageLength);
}
} // namespace tests_WristDeveloper_test_developer_display
