// The Dravik family's capability tests by model codename and firmware
// version: the static forms over a table of cases, and the member forms,
// which read the device's own model and software version.

#include "Tarvo/Device/Dravik/DravikDevice.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"

#include <gtest/gtest.h>

#include <string>

namespace tests_Wrist_test_dravik_capabilities {
namespace {

// One row holds a model codename, a firmware version string and the expected answers of the four
// capability tests.
struct Case {
    const char* model;
    const char* version;
    bool utf8, altiGraph, waypointAltitude, waypointMapping;
};

// Some answers change with the version alone: Parrin gains UTF-8 at 1.4.0 and the altitude graph
// at 2.2.20. Only the Ostrel and Varn rows need waypoint altitude, and only they answer false for
// waypoint mapping.
const Case kCases[] = {
    // model       version     utf8   alti   altitude mapping
    {"Parrin", "1.3.9", false, false, false, true},
    {"Parrin", "1.4.0", true, false, false, true},
    {"Parrin", "2.2.19", true, false, false, true},
    {"Parrin", "2.2.20", true, true, false, true},
    {"Vaduna", "2.3.0", true, true, false, true},
    {"Mirel", "1.3.99", false, false, false, true},
    {"Mirel", "3.0.0", true, true, false, true},
    {"Mirel", "not a version", false, false, false, true},
    {"Tessal", "1.0.0", false, false, false, true},
    {"Tessal", "9.9.9", false, false, false, true},
    {"Corvane", "2.5.0", false, false, false, true},
    {"Wistel", "1.6.10", false, false, false, true},
    {"Pelk", "3.0.0", false, false, false, true},
    {"Veko", "3.0.0", false, false, false, true},
    {"Ostrel", "1.5.9", true, false, true, false},
    {"Ostrel", "1.6.0", true, true, true, false},
    {"Varn", "0.0.1", true, true, true, false},
    {"Varn", "", false, false, true, false},
    {"Solvek", "1.0.0", true, true, false, true},
    {"Kestrel", "1.0.0", true, false, false, true},
    {"Kestrel", "0.9.0", true, false, false, true},
    {"", "1.4.0", false, false, false, true},
};

// The static forms take the raw strings, so empty models and unparsable versions are tested here.
TEST(DravikCapabilities, StaticTestsByModelAndVersion)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.version);
        EXPECT_EQ(DravikDevice::supportsUtf8Encoding(c.model, c.version), c.utf8);
        EXPECT_EQ(DravikDevice::supportAltiGraphRoutePoints(c.model, c.version), c.altiGraph);
        EXPECT_EQ(DravikDevice::needsWaypointAltitude(c.model, c.version), c.waypointAltitude);
        EXPECT_EQ(DravikDevice::needsWaypointMapping(c.model, c.version), c.waypointMapping);
    }
}

TEST(DravikCapabilities, MemberFormsUseTheDevicesModelAndSoftwareVersion)
{
    // `needsWaypointAltitude` has no member form checked below, so only three answers are compared
    // per row.
    for (const Case& c : kCases) {
        // The member forms always have a model (the entry's, else the
        // reported name) and a version (zeros before the identity is known).
        if (std::string(c.model).empty())
            continue;
        DizVersion software;
        try {
            // Rows whose version `DizVersion::parse` rejects with `std::bad_cast` are skipped,
            // since a device always carries a parsed version.
            software = DizVersion::parse(c.version);
        } catch (const std::bad_cast&) {
            continue; // the identity record always holds a version
        }
        SCOPED_TRACE(std::string(c.model) + " " + c.version);
        DizExtendedDeviceInfo info;
        info.setName("Wrist");
        info.softwareVersion = software;
        // The name "Wrist" is no model; `setModel` then supplies the row's codename that the
        // member forms test.
        DravikDevice device(info, nullptr);
        device.setModel(c.model);
        EXPECT_EQ(device.supportsUtf8Encoding(), c.utf8);
        EXPECT_EQ(device.supportAltiGraphRoutePoints(), c.altiGraph);
        EXPECT_EQ(device.needsWaypointMapping(), c.waypointMapping);
    }
}

TEST(DravikCapabilities, HostlessDeviceAnswersForTheModelItIsGiven)
{
    // Built without any host or identity, yet valid, and it reports the Dravik family name.
    DravikDevice device;
    EXPECT_TRUE(device.isValid());
    EXPECT_EQ(device.getClassName(), "DravikDevice");
    EXPECT_EQ(device.getDeviceFamily(), "Dravik");
    device.setModel("Varn");
    EXPECT_TRUE(device.supportAltiGraphRoutePoints()) << "any version, the unknown one 0.0.0 too";
    EXPECT_FALSE(device.needsWaypointMapping());
    device.setModel("Tessal");
    EXPECT_FALSE(device.supportAltiGraphRoutePoints());
    // The option counts by its presence: an empty value turns the altitude graph on even for
    // Tessal, which answers false without it.
    boost::property_tree::ptree options;
    options.put("supportAltiGraphRoutePoints", "");
    device.setOptions(options);
    EXPECT_TRUE(device.supportAltiGraphRoutePoints());
}

} // namespace
} // namespace tests_Wrist_test_dravik_capabilities
