// A firmware update's backup of a third-generation wrist computer's binary
// data areas, aligned with the areas the device offers after the update as
// the device itself lists them over the link.

#include "MirelRig.h"

#include "Tarvo/Firmware/SettingsBackup.h"

namespace tests_Wrist_test_mirel_firmware_areas {
using namespace MirelTest;

namespace {

class MirelFirmwareAreasTest : public MirelRig {
protected:
    static Tree area(const std::string& name, const std::string& size, const std::string& address)
    {
        Tree node;
        node.put("Name", name);
        node.put("Size", size);
        node.put("Address", address);
        return node;
    }
    // "name:size@address" of every saved area, in order.
    static std::vector<std::string> rows(const Tree& tree)
    {
        std::vector<std::string> out;
        for (const auto& a : tree.get_child(MirelDevice::kAreasPath))
            out.push_back(a.second.get<std::string>("Name", "") + ":" + a.second.get<std::string>("Size", "") + "@" +
                          a.second.get<std::string>("Address", ""));
        return out;
    }
};

} // namespace

TEST_F(MirelFirmwareAreasTest, TheBackupFollowsTheAreasTheDeviceListsAfterTheUpdate)
{
    mirel->setAreas({{"Apps", 2000000, 4000}, {"Waypoints", 2100000, 16384}, {"Routes", 2300000, 500}});
    MirelDevice& d = makeDevice();
    const std::shared_ptr<EndDevice> device(&d, [](EndDevice*) {});

    Tree saved;
    Tree& list = saved.put_child(MirelDevice::kAreasPath, Tree());
    list.add_child("BinaryDataArea", area("Apps", "4000", "1900000"));      // moved
    list.add_child("BinaryDataArea", area("Waypoints", "8192", "2100000")); // resized
    list.add_child("BinaryDataArea", area("Gone", "10", "10"));             // no longer offered
    list.add_child("BinaryDataArea", area("", "1", "1"));                   // nameless: left alone
    list.add_child("BinaryDataArea", area("Routes", "500", "2300000"));     // as it was
    saved.put("zml.DeviceSettings.Units", "metric");

    Util::updateBinaryAreaTree(device, saved);
    EXPECT_EQ(rows(saved), (std::vector<std::string>{"Apps:4000@2000000", ":1@1", "Routes:500@2300000"}));
    EXPECT_EQ(saved.get<std::string>("zml.DeviceSettings.Units"), "metric");
}
} // namespace tests_Wrist_test_mirel_firmware_areas
