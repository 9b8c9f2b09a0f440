/*
 * Checks port descriptions: equality and compare() over a table of USB, network and base
 * descriptions, which fields a copy takes and which it leaves, the match trees each kind writes,
 * reference counting of an adopted USB device handle through copies, and the mapping between host
 * names, port types and printed names. Two helpers build USB descriptions with a location and bus,
 * and a MatchPort pointer that is only compared. The reference-count test zeroes its file-scope
 * counters first, so its sums do not depend on which tests ran before it.
 */
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Vuduzudad/Port/PortInfo.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "Tarvo/Vuduzudad/Port/PortType.h"

#include <gtest/gtest.h>

namespace tests_Transport_test_port_info {
using namespace Vuduzudad;

namespace {

// A port match stands in here only as an identity: the transport never looks
// inside one.
std::shared_ptr<MatchPort> someMatch()
{
    // Aliasing shared_ptr: the control block owns a heap int, while the stored pointer is this
    // static's address cast to MatchPort*, which nothing dereferences; every call returns the same
    // stored address.
    static int anchor;
    return std::shared_ptr<MatchPort>(std::make_shared<int>(0),
                                      reinterpret_cast<MatchPort*>(&anchor));
}

// The bus defaults to 0, so table rows that omit it share a bus and differ only in the field their
// label names.
std::shared_ptr<UsbPortInfo> usb(PortType type, uint16_t vid, uint16_t pid, uint32_t location,
                                 uint8_t bus = 0)
{
    auto info = std::make_shared<UsbPortInfo>(type, vid, pid);
    info->setLocation(location);
    info->setBus(bus);
    return info;
}

} // namespace

TEST(PortInfo, CompareTable)
{
    // One row: two descriptions, whether they are expected equal, and a label printed on failure.
    struct Case {
        std::shared_ptr<PortInfo> a, b;
        bool equal;
        const char* what;
    };
    // The last row pairs a network description with a USB description typed PORT_TYPE_NETWORK, so
    // a matching type alone must not make two different kinds equal.
    const Case cases[] = {
        {usb(PORT_TYPE_USB_HID, 1, 2, 7), usb(PORT_TYPE_USB_HID, 1, 2, 7), true, "same usb"},
        {usb(PORT_TYPE_USB_HID, 1, 2, 7), usb(PORT_TYPE_USB_HID, 1, 2, 8), false, "location"},
        {usb(PORT_TYPE_USB_CDC, 1, 2, 7, 1), usb(PORT_TYPE_USB_CDC, 1, 2, 7, 2), false, "bus"},
        {usb(PORT_TYPE_USB_HID, 1, 2, 7), usb(PORT_TYPE_USB_CDC, 1, 2, 7), false, "hid vs cdc"},
        {usb(PORT_TYPE_USB_HID, 1, 2, 7), usb(PORT_TYPE_USB_HID, 1, 3, 7), false, "pid"},
        {std::make_shared<NetworkPortInfo>(false, "127.0.0.1", 7074),
         std::make_shared<NetworkPortInfo>(false, "127.0.0.1", 7074), true, "same network"},
        {std::make_shared<NetworkPortInfo>(false, "127.0.0.1", 7074),
         std::make_shared<NetworkPortInfo>(true, "127.0.0.1", 7074), false, "server flag"},
        {std::make_shared<NetworkPortInfo>(false, "localhost", 7074),
         std::make_shared<NetworkPortInfo>(false, "127.0.0.1", 7074), false, "address text"},
        {std::make_shared<NetworkPortInfo>(false, "127.0.0.1", 7074),
         std::make_shared<NetworkPortInfo>(false, "127.0.0.1", 7075), false, "port"},
        {std::make_shared<PortInfo>(PORT_TYPE_PROXY), std::make_shared<PortInfo>(PORT_TYPE_PROXY),
         true, "base: type only"},
        {std::make_shared<NetworkPortInfo>(false, "127.0.0.1", 7074),
         usb(PORT_TYPE_NETWORK, 1, 2, 3), false, "different kinds"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.equal, *c.a == *c.b) << c.what;
        // The arguments are swapped against the line above, so each row also checks that
        // comparison is symmetric.
        EXPECT_EQ(c.equal, c.b->compare(c.a.get())) << c.what;
    }
    // A null description never compares equal.
    EXPECT_FALSE(NetworkPortInfo(false, "x", 1).compare(nullptr));
}

TEST(PortInfo, CopiesNeverTakeThePortMatch)
{
    NetworkPortInfo source(true, "127.0.0.1", 9);
    source.setPortMatch(someMatch());
    NetworkPortInfo target(false, "other", 1);
    auto keep = someMatch();
    target.setPortMatch(keep);

    PortInfo& asBase = target;
    // Assignment through the base reference is expected to copy the derived fields too: the target
    // takes the server flag and so reports PORT_TYPE_NETWORK_SERVER.
    asBase = source;  // follows the source's kind
    EXPECT_TRUE(target == source);
    EXPECT_EQ(PORT_TYPE_NETWORK_SERVER, target.getPortType());
    // The target keeps the match it already had rather than taking the source's.
    EXPECT_EQ(keep, target.getPortMatch());

    NetworkPortInfo copied(source);
    EXPECT_TRUE(copied == source);
    // Copy construction copies the fields but starts with no match.
    EXPECT_EQ(nullptr, copied.getPortMatch());

    UsbPortInfo usbTarget(PORT_TYPE_USB_HID, 1, 2);
    // Copying onto a different kind of description throws instead of copying part of it.
    EXPECT_THROW(source.copyTo(usbTarget), Tarvo::VuduzudadException);
}

TEST(PortInfo, MatchTrees)
{
    boost::property_tree::ptree tree;
    UsbPortInfo(PORT_TYPE_USB_HID, 4096, 26).createMatchTree(tree);
    // 4096 is written as "0x1000" and 26 as "0x001a": lower-case hex padded to four digits.
    EXPECT_EQ("0x1000", tree.get<std::string>("vid"));
    EXPECT_EQ("0x001a", tree.get<std::string>("pid"));

    boost::property_tree::ptree client, server, base;
    NetworkPortInfo(false, "127.0.0.1", 1).createMatchTree(client);
    NetworkPortInfo(true, "127.0.0.1", 1).createMatchTree(server);
    PortInfo(PORT_TYPE_PROXY).createMatchTree(base);
    EXPECT_EQ("network", client.get<std::string>("type"));
    EXPECT_EQ("network_server", server.get<std::string>("type"));
    // A base description adds nothing to the tree.
    EXPECT_TRUE(base.empty());
}

namespace {
// Counts of calls into the two callbacks, shared by every copy's callbacks.
int g_references = 0;
int g_released = 0;
void addReference(void* device, void* context)
{
    // The context passed to adoptDeviceReference is &g_released; this checks it reaches the
    // callback unchanged.
    EXPECT_EQ(context, &g_released);
    ++*static_cast<int*>(device);
    ++g_references;
}
void releaseReference(void* device, void*)
{
    --*static_cast<int*>(device);
    ++g_released;
}
} // namespace

TEST(UsbPortInfo, EveryCopyHoldsAndReleasesItsOwnDeviceReference)
{
    g_references = 0;
    g_released = 0;
    // Each fake device starts at 1, standing for the reference its description adopts.
    int deviceA = 1;  // reference counts of two fake library devices
    int deviceB = 1;
    {
        UsbPortInfo a(PORT_TYPE_USB_CDC, 1, 2);
        a.adoptDeviceReference(&deviceA, addReference, releaseReference, &g_released);
        UsbPortInfo b(PORT_TYPE_USB_CDC, 3, 4);
        b.adoptDeviceReference(&deviceB, addReference, releaseReference, &g_released);

        UsbPortInfo copy(a);
        EXPECT_EQ(2, deviceA);
        // deviceA drops from 2 to 1 and deviceB rises from 1 to 2.
        copy = b;  // releases its reference on A before taking one on B
        EXPECT_EQ(1, deviceA);
        EXPECT_EQ(2, deviceB);
        EXPECT_EQ(b.getDeviceReference(), copy.getDeviceReference());
        // Copying onto itself must neither release nor add a reference.
        b.copyTo(b);  // onto itself: nothing changes
        EXPECT_EQ(2, deviceB);
    }
    EXPECT_EQ(0, deviceA);
    EXPECT_EQ(0, deviceB);
    // addReference ran twice (the copy from a, then the assignment from b); releases ran four
    // times (copy on A at assignment, then a, b and copy at scope end), so releases = 2 + 2.
    EXPECT_EQ(g_references + 2, g_released);
}

TEST(PortType, NamesAndPrintedTexts)
{
    const struct {
        const char* name;
        PortType type;
        const char* printed;
    } rows[] = {
        {"SERIAL", PORT_TYPE_SERIAL, "PORT_TYPE_SERIAL"},
        {"CDC", PORT_TYPE_USB_CDC, "PORT_TYPE_USB_CDC"},
        {"HID", PORT_TYPE_USB_HID, "PORT_TYPE_USB_HID"},
        {"NETWORK", PORT_TYPE_NETWORK, "PORT_TYPE_NETWORK"},
        {"NETWORK_SERVER", PORT_TYPE_NETWORK_SERVER, "PORT_TYPE_NETWORK_SERVER"},
        {"PROXY", PORT_TYPE_PROXY, "PORT_TYPE_PROXY"},
        {"BLE_CENTRAL", PORT_TYPE_BLE_CENTRAL, "PORT_TYPE_BLE_CENTRAL"},
        {"BLE_PERIPHERAL", PORT_TYPE_BLE_PERIPHERAL, "PORT_TYPE_BLE_PERIPHERAL"},
        {"hid", PORT_TYPE_UNKNOWN, "PORT_TYPE_UNKNOWN"},
        {"", PORT_TYPE_UNKNOWN, "PORT_TYPE_UNKNOWN"},
    };
    for (const auto& row : rows) {
        // Host names match exactly: lower-case "hid" and the empty name both give
        // PORT_TYPE_UNKNOWN.
        EXPECT_EQ(row.type, PortManager::portHostNameToType(row.name)) << row.name;
        EXPECT_STREQ(row.printed, portTypeToString(row.type));
    }
    // Values outside the enum, above or below it, print "unknown".
    EXPECT_STREQ("unknown", portTypeToString(9));
    EXPECT_STREQ("unknown", portTypeToString(-1));
}
} // namespace tests_Transport_test_port_info
