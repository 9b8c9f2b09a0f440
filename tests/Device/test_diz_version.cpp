/*
 * Tests the three-part DizVersion and the DizExtendedDeviceInfo record. Parsing text sets major,
 * minor and build, with range checks, and any failure throws std::bad_cast and leaves the value as
 * it was. It also checks numeric ordering, the packed form, and round trips through text and 4
 * wire bytes. The device info tests cover the 48-byte extended and plain layouts and the length
 * limits of the name and serial setters.
 */
#include "Tarvo/Device/DizExtendedDeviceInfo.h"
#include "Tarvo/Device/DizVersion.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace tests_Device_test_diz_version {
namespace {

// Each row pairs an input text with whether parsing should succeed and, if so, the expected
// fields; failing rows carry zeros that are never compared.
struct VersionRow {
    const char* text;
    bool ok;
    int major, minor, build;
};

const VersionRow kVersions[] = {
    {"1.6.10", true, 1, 6, 10},
    {"2.4.89", true, 2, 4, 89},
    {"1..2.3", true, 1, 2, 3},
    {"1.2.3.4", true, 1, 2, 3},
    {"0.0.0", true, 0, 0, 0},
    {"255.255.65535", true, 255, 255, 65535},
    {"256.0.0", false, 0, 0, 0},
    {"1.256.0", false, 0, 0, 0},
    {"300.2.65535", false, 0, 0, 0},
    {"1.2.65536", false, 0, 0, 0},
    {"1.2.x", false, 0, 0, 0},
    {"1.x.3", false, 0, 0, 0},
    {"1.2", false, 0, 0, 0},
    {"", false, 0, 0, 0},
    {"1.+2.3", false, 0, 0, 0},
    {"1.-2.3", false, 0, 0, 0},
    {" 1.2.3", false, 0, 0, 0},
    {"Any", false, 0, 0, 0},
};

TEST(DizVersion, FromStringTable) {
    for (const auto& row : kVersions) {
        // All rows run in one test, so the trace tags each failure with the row's text.
        SCOPED_TRACE(row.text);
        DizVersion version;
        if (row.ok) {
            ASSERT_NO_THROW(version.fromString(row.text));
            EXPECT_EQ(version.major, row.major);
            EXPECT_EQ(version.minor, row.minor);
            EXPECT_EQ(version.build, row.build);
        } else {
            // Every rejected row, whether for a range, a character or a missing part, is expected
            // to throw std::bad_cast.
            EXPECT_THROW(version.fromString(row.text), std::bad_cast);
        }
    }
}

TEST(DizVersion, FailedConversionLeavesTheVersionUnchanged) {
    for (const char* text : {"4.x.1", "4.5.x", "4.5", "4.256.1", "4.5.70000"}) {
        SCOPED_TRACE(text);
        // Starting from 9.9.9 rather than zeros shows whether fields parsed before the failing
        // part were assigned before the throw; third-part errors and range errors are both
        // covered.
        DizVersion version(9, 9, 9);
        EXPECT_THROW(version.fromString(text), std::bad_cast);
        EXPECT_EQ(version, DizVersion(9, 9, 9));
    }
}

TEST(DizVersion, OrderIsNumericAndTextRoundTrips) {
    // Comparison is numeric per field: minor 9 is below 10, while a text comparison would put
    // "1.9.0" after "1.10.0".
    EXPECT_LT(DizVersion::parse("1.9.0"), DizVersion::parse("1.10.0"));
    EXPECT_LT(DizVersion::parse("1.6.9"), DizVersion::parse("1.6.10"));
    EXPECT_FALSE(DizVersion::parse("2.0.0") < DizVersion::parse("1.255.65535"));
    // packed puts major in the top byte, minor in the next and build in the low 16 bits: 1, 6, 10
    // gives 0x01, 0x06, 0x000A.
    EXPECT_EQ(DizVersion::parse("1.6.10").packed(), 0x0106000Au);
    EXPECT_EQ(DizVersion(1, 10, 300).toString(), "1.10.300");

    uint8_t wire[4];
    // write stores build little-endian in bytes 2 and 3, so 0x1234 becomes 0x34 then 0x12, and
    // read must undo exactly that.
    DizVersion(2, 4, 0x1234).write(wire);
    EXPECT_EQ(wire[2], 0x34);
    EXPECT_EQ(wire[3], 0x12);
    EXPECT_EQ(DizVersion::read(wire), DizVersion(2, 4, 0x1234));
}

TEST(DizExtendedDeviceInfo, ExtendedAndPlainLayouts) {
    // Extended layout as built here: name at 0-15, serial at 16-31, software, hardware and
    // bootloader versions at 32, 36 and 40, and max packet size little-endian at 44-45 (0x0200 =
    // 512); all other bytes stay zero.
    uint8_t wire[48] = {};
    const char name[] = "Sixteen chars!!!"; // exactly 16, no terminator on the wire
    std::copy(name, name + 16, wire);
    const char serial[] = "SER1";
    std::copy(serial, serial + 4, wire + 16);
    DizVersion(1, 2, 3).write(wire + 32);
    DizVersion(4, 5, 6).write(wire + 36);
    DizVersion(7, 8, 9).write(wire + 40);
    wire[44] = 0x00;
    wire[45] = 0x02; // 512

    const auto extended = DizExtendedDeviceInfo::fromExtended(wire);
    EXPECT_EQ(extended.getName(), "Sixteen chars!!!");
    EXPECT_EQ(extended.getSerial(), "SER1");
    EXPECT_EQ(extended.softwareVersion, DizVersion(1, 2, 3));
    EXPECT_EQ(extended.hardwareVersion, DizVersion(4, 5, 6));
    EXPECT_EQ(extended.bootloaderVersion, DizVersion(7, 8, 9));
    EXPECT_EQ(extended.maxPacketSize, 512u);

    // Reading the same bytes as the plain layout is expected to give a zero bootloader version and
    // the default packet size of 1024, so both fields lie outside the plain part.
    const auto plain = DizExtendedDeviceInfo::fromPlain(wire);
    EXPECT_EQ(plain.bootloaderVersion, DizVersion(0, 0, 0));
    EXPECT_EQ(plain.maxPacketSize, 1024u);

    uint8_t back[48];
    // Writing the extended info back must reproduce all 48 input bytes, zero padding included.
    extended.write(back);
    EXPECT_TRUE(std::equal(wire, wire + 48, back));
}

TEST(DizExtendedDeviceInfo, NameHoldsSeventeenCharacters) {
    DizExtendedDeviceInfo info;
    // Setters report whether the text fits: the name takes 17 characters and refuses 18, the
    // serial takes 16 and refuses 17, and a refused setSerial keeps the earlier value.
    EXPECT_TRUE(info.setName("SeventeenCharName"));
    EXPECT_EQ(info.getName(), "SeventeenCharName");
    EXPECT_FALSE(info.setName("EighteenCharNameXX"));
    EXPECT_TRUE(info.setSerial("1234567890123456"));
    EXPECT_FALSE(info.setSerial("12345678901234567"));
    EXPECT_EQ(info.getSerial(), "1234567890123456");
}

} // namespace
} // namespace tests_Device_test_diz_version
