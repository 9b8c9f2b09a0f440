// The apps, custom-modes and rule store images: golden bytes, store sizes
// taken from the binary-area list or the device's options, and the refusals
// of what does not fit the store (nothing written beyond it).

#include "CustomModeRig.h"
#include "Device/LogCapture.h"
#include "Tarvo/Device/Dravik/BinaryAreaConverter.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneCustomMode.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneRulesConverter.h"
#include "Tarvo/Device/Dravik/DravikDevice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tests_Wrist_test_binary_area_images {
namespace {

using Bytes = std::vector<uint8_t>;
using Tree = boost::property_tree::ptree;
using DeviceTest::LogCapture;
using Vuduzudad::BinaryAreaAppsConverter;
using Vuduzudad::BinaryAreaConverter;
using Vuduzudad::BinaryAreaCustomModesConverter;
using Vuduzudad::Corvane::CorvaneRulesConverter;

// Builds one app in the tree form the apps converter reads: an optional type and activityid, a
// name, and one "b" child per value under binarydata. With no data the binarydata child is left
// out entirely, which the second golden app relies on.
Tree app(const std::string& name, const std::vector<int>& data, const char* type = nullptr,
         const char* activity = nullptr)
{
    Tree out;
    if (type)
        out.put("type", type);
    if (activity)
        out.put("activityid", activity);
    out.put("name", name);
    Tree bytes;
    for (int v : data)
        bytes.add("b", v);
    if (!data.empty())
        out.add_child("binarydata", bytes);
    return out;
}

// Little-endian 32-bit value, the byte order of the offset tables in both the apps and the rule
// images.
Bytes le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A name field as the image holds it: the text cut to `size` bytes and zero-filled, so "Run" in 29
// bytes is R, u, n and 26 zeros.
Bytes padded(const std::string& text, std::size_t size)
{
    Bytes out(text.begin(), text.begin() + std::min(text.size(), size));
    out.resize(size, 0);
    return out;
}

TEST(BinaryAreaImages, CheckByteIsTheLengthXorTheBytes)
{
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(Vuduzudad::lrcChkSize32Sum(bytes, 3), 3 ^ 1 ^ 2 ^ 3);
    EXPECT_EQ(Vuduzudad::lrcChkSize32Sum(bytes, 0), 0);
    const Bytes many(300, 0);
    // The length enters only through its low byte: 300 zero bytes give 300 & 0xFF = 44.
    EXPECT_EQ(Vuduzudad::lrcChkSize32Sum(many.data(), 300), 300 & 0xFF);
}

TEST(BinaryAreaImages, AppsGoldenImages)
{
    struct Row {
        const char* what;
        Tree apps;
        Bytes expected;
    };
    // The child keys are "app" and "other", and the expected count is 2, so every child is taken
    // as an app whatever its key.
    Tree two;
    two.add_child("app", app("Run", {1, 2, 3}, "guidance", "5"));
    two.add_child("other", app("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", {}));
    // One-app trace: the table ends at 4 + 2 * 4 = 12 and the app at 12 + 3 + 29 + 1 = 45. Type
    // "other" maps to 0, a missing activity gives 1, 0x1FF keeps its low byte 0xFF, and the LRC is
    // 1 ^ 0xFF.
    Tree types;
    types.add_child("app", app("", {0x1FF}, "other"));
    // Layout for "two apps": the count 2, 0; a check byte 2 ^ 2 ^ 0 = 0, which is what
    // lrcChkSize32Sum gives for those two bytes; a zero byte; then count + 1 offsets. 4 + 3 * 4 =
    // 16 starts the first app. Each app is a 3-byte header, a 29-byte name and its data, so 16 +
    // 35 = 51 and 51 + 32 = 83, and the last offset is the image length.
    const Row rows[] = {
        {"empty", Tree(), cat({{0, 0, 2, 0}, le32(8)})},
        {"two apps",
         two,
         cat({{2, 0, 0x2 ^ 2, 0}, le32(16), le32(51), le32(83),
              // first: guidance, activity 5, LRC 3 ^ 1 ^ 2 ^ 3, name, data
              {1, 5, 3}, padded("Run", 29), {1, 2, 3},
              // second: generic, activity 1, no data; the name cut at 29
              {0, 1, 0}, padded("ABCDEFGHIJKLMNOPQRSTUVWXYZ012", 29)})},
        {"unknown type, low byte of data",
         types,
         cat({{1, 0, 0x2 ^ 1, 0}, le32(12), le32(45), {0, 1, uint8_t(1 ^ 0xFF)}, padded("", 29), {0xFF}})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        BinaryAreaAppsConverter converter(200, "");
        // The image starts as seven 0xEE bytes. convert must resize it to the store size of 200
        // and zero everything past the image, which the loop's last check holds.
        Bytes image(7, 0xEE);
        uint32_t length = 0;
        ASSERT_TRUE(converter.convert(row.apps, image, length));
        ASSERT_EQ(image.size(), 200u);
        EXPECT_EQ(length, row.expected.size());
        EXPECT_EQ(Bytes(image.begin(), image.begin() + length), row.expected);
        EXPECT_TRUE(std::all_of(image.begin() + length, image.end(), [](uint8_t b) { return b == 0; }));
    }
    // typeMapping is case-sensitive: only "guidance" maps to 1, and any other spelling falls back
    // to 0.
    EXPECT_EQ(BinaryAreaAppsConverter(1, "").typeMapping("guidance"), 1);
    EXPECT_EQ(BinaryAreaAppsConverter(1, "").typeMapping("Guidance"), 0);
}

TEST(BinaryAreaImages, AppsThatDoNotFitTheStoreAreRefused)
{
    struct Row {
        const char* what;
        uint32_t storeSize;
        std::size_t apps;
        std::size_t dataBytes;
        bool fits;
        const char* message;
    };
    // With one app the header, name and table end at 44. So 54 data bytes end the image at 98 and
    // fit a store of 100, while 55 end it at 99 and are refused. The other rows fail earlier: 12 >
    // 10, 44 > 40, and for two apps 16 + 32 + 32 = 80 > 79.
    const Row rows[] = {
        {"data up to 97", 100, 1, 54, true, nullptr},
        {"data reaching 98", 100, 1, 55, false, "[x] BinaryAreaAppsConverter::convert: Out of Apps FLASH area"},
        {"offset table too long", 10, 1, 0, false, "Out of Apps FLASH area"},
        {"header past the store", 40, 1, 0, false, "Out of Apps FLASH area"},
        {"second header past the store", 79, 2, 0, false, "Out of Apps FLASH area"},
        {"unknown store size", 0, 1, 0, false,
         "[x] BinaryAreaAppsConverter::convert: Store size unknown/invalid"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Tree apps;
        for (std::size_t i = 0; i < row.apps; ++i)
            apps.add_child("app", app("a", std::vector<int>(row.dataBytes, 7)));
        LogCapture log;
        BinaryAreaAppsConverter converter(row.storeSize, "x");
        Bytes image;
        uint32_t length = 0;
        EXPECT_EQ(converter.convert(apps, image, length), row.fits);
        // Even a refused image has been sized to the store, down to 0 bytes for the unknown size.
        EXPECT_EQ(image.size(), row.storeSize);
        if (row.message)
            EXPECT_TRUE(LogCapture::contains(row.message));
        else
            EXPECT_EQ(length, 98u);
    }
}

TEST(BinaryAreaImages, MoreAppsThanTheCountCanHoldAreRefused)
{
    Tree apps;
    // 65536 is one more than the two-byte count of the header holds; the children carry neither
    // name nor data.
    for (int i = 0; i < 65536; ++i)
        apps.push_back({"a", Tree()});
    LogCapture log;
    BinaryAreaAppsConverter converter(1u << 20, "x");
    Bytes image;
    uint32_t length = 0;
    EXPECT_FALSE(converter.convert(apps, image, length));
    EXPECT_TRUE(LogCapture::contains("Out of Apps FLASH area"));
}

// The list form of the base, answering for one area.
class ListedArea : public BinaryAreaConverter {
public:
    // The settings go to the base, which looks up the store size by the name getAreaName returns.
    ListedArea(const Tree& settings, std::string area) : BinaryAreaConverter(settings, ""), m_area(std::move(area)) {}
    std::string getAreaName() const override { return m_area; }

private:
    std::string m_area;
};

TEST(BinaryAreaImages, StoreSizeIsTheLastMatchingAreaOfTheList)
{
    Tree settings;
    auto area = [&](const char* name, const char* size) {
        Tree entry;
        entry.put("Name", name);
        if (size)
            entry.put("Size", size);
        settings.add_child("zml.BinaryDataAreas.BinaryDataArea", entry);
    };
    // Apps is listed twice and the later 300 wins over 100; CustomModes and the unlisted Rules are
    // unaffected by the repeat.
    area("Apps", "100");
    area("CustomModes", "50");
    area("Apps", "300");
    EXPECT_EQ(ListedArea(settings, "Apps").getAreaStoreSize(), 300u);
    EXPECT_EQ(ListedArea(settings, "CustomModes").getAreaStoreSize(), 50u);
    EXPECT_EQ(ListedArea(settings, "Rules").getAreaStoreSize(), 0u);
    area("Apps", nullptr);
    EXPECT_EQ(ListedArea(settings, "Apps").getAreaStoreSize(), 0u) << "a later entry without size";
    area("Apps", "400");
    EXPECT_EQ(ListedArea(settings, "Apps").getAreaStoreSize(), 400u);
    area("Apps", "lots");
    EXPECT_EQ(ListedArea(settings, "Apps").getAreaStoreSize(), 0u) << "a size that is no number counts as 0";
    EXPECT_EQ(ListedArea(Tree(), "Apps").getAreaStoreSize(), 0u);
    EXPECT_EQ(BinaryAreaAppsConverter(77, "").getAreaStoreSize(), 77u);

    // The base has no image of its own.
    LogCapture log;
    Bytes image;
    uint32_t length = 0;
    // The base's convert fails, so each area needs a subclass that builds its own image.
    EXPECT_FALSE(ListedArea(settings, "Apps").convert(Tree(), image, length));
}

TEST(BinaryAreaImages, CustomModesFitExactlyTheStoreOrAreRefused)
{
    auto device = WristTest::makeDevice("Plain");
    ASSERT_TRUE(device);
    const Tree modes = WristTest::json(R"({"custom_modes":{"custom_mode":{"settings":{"name":"Run"}}}})");
    // The custom-mode converter on the same device is the reference. Its image length becomes the
    // exact store size, so the binary-area image must equal it byte for byte, with no padding.
    Vuduzudad::Corvane::CorvaneCustomModeConverter reference(device.get(), "");
    ASSERT_TRUE(reference.convertTreeToDevice(modes));
    const uint32_t size = uint32_t(reference.imageLength);
    ASSERT_GT(size, 0u);
    const Bytes expected(reference.image.get(), reference.image.get() + size);

    BinaryAreaCustomModesConverter exact(size, "CM");
    exact.setDevice(device.get());
    Bytes image;
    uint32_t length = 0;
    ASSERT_TRUE(exact.convert(modes, image, length));
    EXPECT_EQ(length, size);
    EXPECT_EQ(image, expected);

    LogCapture log;
    BinaryAreaCustomModesConverter small(size - 1, "CM");
    small.setDevice(device.get());
    EXPECT_FALSE(small.convert(modes, image, length));
    EXPECT_TRUE(LogCapture::contains(
        "[CM] BinaryAreaCustomModesConverter::convert: CustomModes size larger than FLASH area"));

    BinaryAreaCustomModesConverter noDevice(size, "CM");
    EXPECT_FALSE(noDevice.convert(modes, image, length));
    EXPECT_TRUE(LogCapture::contains("[CM] BinaryAreaCustomModesConverter::convert: No DizEndDevice"));
    BinaryAreaCustomModesConverter noSize(0, "CM");
    EXPECT_FALSE(noSize.convert(modes, image, length));
    EXPECT_TRUE(LogCapture::contains("[CM] BinaryAreaCustomModesConverter::convert: Store size unknown/invalid"));
}

// ---- rule store --------------------------------------------------------------------------

std::unique_ptr<DravikDevice> ruleDevice(const char* size, const char* location)
{
    // Rule-store options live under custommodeconfig. Size and location are each left out when
    // null, so the refusals can test a missing key.
    auto device = std::make_unique<DravikDevice>();
    Tree options;
    if (size)
        options.put("custommodeconfig.rulestoresize", size);
    if (location)
        options.put("custommodeconfig.rulestorelocation", location);
    options.put("trainingprogram", "");
    device->setOptions(options);
    return device;
}

Tree rule(const std::vector<int>& data)
{
    // One rule as the rules converter reads it: its data as repeated binarydata.b values. The last
    // refusal shows that a rule without binarydata throws ptree_bad_path.
    Tree out;
    for (int v : data)
        out.add("binarydata.b", v);
    return out;
}

TEST(RuleStore, GoldenImages)
{
    auto device = ruleDevice("40", "600000");
    CorvaneRulesConverter converter(device.get());
    EXPECT_EQ(converter.getRuleStoreSize(), 40u);
    EXPECT_EQ(converter.getRuleStoreLocation(), 600000u);

    Tree two;
    two.add_child("Rule", rule({1, 2, 3}));
    two.add_child("x", rule({9}));
    struct Row {
        const char* what;
        Tree rules;
        Bytes expected;
    };
    // Rule layout: a two-byte count and its check byte, with no padding byte unlike apps, then
    // count + 1 offsets. For "two rules", 3 + 3 * 4 = 15. The first rule holds 1, 2, 3 and their
    // LRC 3 ^ 1 ^ 2 ^ 3 and ends at 19; the second holds 9 and 1 ^ 9 and ends at 21. The key "x"
    // still counts as a rule.
    const Row rows[] = {
        {"empty", Tree(), cat({{0, 0, 2}, le32(7)})},
        {"two rules", two, cat({{2, 0, 0x2 ^ 2}, le32(15), le32(19), le32(21), {1, 2, 3, 3 ^ 1 ^ 2 ^ 3}, {9, 1 ^ 9}})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The buffer starts at 5 bytes and comes back at the rule store size of 40, with
        // everything past the image set to 0xFF rather than the zeros of the apps image.
        Bytes image(5, 0);
        uint32_t length = 0;
        ASSERT_TRUE(converter.saveRuleTreeToDevice(row.rules, image, length, false));
        ASSERT_EQ(image.size(), 40u);
        EXPECT_EQ(length, row.expected.size());
        EXPECT_EQ(Bytes(image.begin(), image.begin() + length), row.expected);
        EXPECT_TRUE(std::all_of(image.begin() + length, image.end(), [](uint8_t b) { return b == 0xFF; }));
    }
}

TEST(RuleStore, RefusalsAndTheirMessages)
{
    struct Row {
        const char* what;
        const char* size;
        const char* location;
        std::vector<std::vector<int>> rules;
        const char* message;
    };
    // Location 0 counts as unknown, like a missing one, and a size that is no number counts like a
    // missing size. 33 data bytes need 7 + 4 + 33 + 1 = 45 of 40, and a store of 10 cannot hold
    // even 3 + 2 * 4 = 11 bytes of header and table.
    const Row rows[] = {
        {"no size", nullptr, "600000", {}, "saveRuleTreeToDevice: rule store size unknown"},
        {"size no number", "big", "600000", {}, "saveRuleTreeToDevice: rule store size unknown"},
        {"no location", "40", nullptr, {}, "saveRuleTreeToDevice: rule store location unknown"},
        {"location 0", "40", "0", {}, "saveRuleTreeToDevice: rule store location unknown"},
        {"data past the store", "40", "600000", {std::vector<int>(33, 1)}, "saveRules: Out of rule FLASH area"},
        {"table past the store", "10", "600000", {{1}}, "saveRules: Out of rule FLASH area"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto device = ruleDevice(row.size, row.location);
        Tree rules;
        for (const auto& data : row.rules)
            rules.add_child("Rule", rule(data));
        LogCapture log;
        Bytes image;
        uint32_t length = 0;
        EXPECT_FALSE(CorvaneRulesConverter(device.get()).saveRuleTreeToDevice(rules, image, length, false));
        EXPECT_TRUE(LogCapture::contains(row.message));
    }
    // 32 data bytes still fit a store of 40: 7 + 4 + 32 + 1 = 44 would not,
    // 7 + 4 + 27 + 1 = 39 does.
    auto device = ruleDevice("40", "600000");
    Tree fits;
    fits.add_child("Rule", rule(std::vector<int>(27, 1)));
    Bytes image;
    uint32_t length = 0;
    EXPECT_TRUE(CorvaneRulesConverter(device.get()).saveRuleTreeToDevice(fits, image, length, false));
    EXPECT_EQ(length, 39u);

    Tree tooMany;
    // These empty rules would throw if their data were read, as the last case shows. Refusing them
    // without a throw means the count check comes before any rule is read.
    for (int i = 0; i < 65536; ++i)
        tooMany.push_back({"Rule", Tree()});
    LogCapture log;
    auto large = ruleDevice("1000000", "600000");
    EXPECT_FALSE(CorvaneRulesConverter(large.get()).saveRuleTreeToDevice(tooMany, image, length, false));
    EXPECT_TRUE(LogCapture::contains("saveRules: Out of rule FLASH area"));

    Tree missing;
    missing.add_child("Rule", Tree());
    // A rule without binarydata is not refused with false; the bad path throws out of the
    // conversion.
    EXPECT_THROW(CorvaneRulesConverter(device.get()).saveRuleTreeToDevice(missing, image, length, false),
                 boost::property_tree::ptree_bad_path);
}

} // namespace
} // namespace tests_Wrist_test_binary_area_images
