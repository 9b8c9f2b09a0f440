#include "Tarvo/Vuduzudad/Port/UsbIds.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

namespace tests_Transport_test_usb_udev_rules {
// The udev rules give the logged-in user the project's USB devices; they must
// name the same vendor id as the code, or a real device stays root-only.
TEST(UdevRules, NameTheMakerVendorIdAndGrantUserAccess)
{
    std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/packaging/udev/70-tarvo-devices.rules");
    ASSERT_TRUE(in) << "rules file missing";
    char expected[8];
    std::snprintf(expected, sizeof expected, "%04x", Vuduzudad::kMakerUsbVendorId);

    const std::regex vendorMatch(R"re(ATTRS?\{idVendor\}=="([^"]*)")re");
    int ruleLines = 0, hidrawRules = 0, ignoredByModemManager = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, vendorMatch))
            continue;
        ++ruleLines;
        EXPECT_EQ(m[1].str(), expected) << line;
        EXPECT_NE(line.find("TAG+=\"uaccess\""), std::string::npos) << line;
        if (line.find("SUBSYSTEM==\"hidraw\"") != std::string::npos)
            ++hidrawRules;
        if (line.find("ENV{ID_MM_DEVICE_IGNORE}=\"1\"") != std::string::npos)
            ++ignoredByModemManager;
    }
    EXPECT_GE(ruleLines, 2);
    EXPECT_EQ(hidrawRules, 1);
    EXPECT_GE(ignoredByModemManager, 1);
}
} // namespace tests_Transport_test_usb_udev_rules
