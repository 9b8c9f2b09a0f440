// The dive computer base classes: identity values, the copy, the check byte,
// the alarm list, and the constant tables of the event vocabulary.
#include "Dive/DiveRingFixture.h"

#include "Tarvo/Device/DiveCsp/DiveEvents.h"
#include "Tarvo/Device/DiveCsp/DiveRuzAbs.h"
#include "Tarvo/Vuduzudad/Protocol/RuzHost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tests_Dive_test_dive_ring_base {
using namespace DiveTest;

namespace {

// Tests the dive computer base classes through small concrete models. A constructor taking only a
// host sets placeholder identity values and the host timeout, while one taking an identity, here
// the default-built one returned below, leaves both alone. Copy assignment brings over the image
// up to the model's memory size, capped at the image size, plus version, engine values and parse
// descriptors, but the target keeps its own alarm list. Further tests fix the check byte, alarm-id
// mapping and the constant event, mode, mixture-state and alarm tables.
DizExtendedDeviceInfo someIdentity()
{
    return DizExtendedDeviceInfo();
}

// A minimal DiveRuzAbs with a fixed "RuzTest" config. The memory size can be raised past the
// 8192-byte image to test how copying caps it.
class RuzTestModel : public DiveRuzAbs {
public:
    explicit RuzTestModel(uint32_t memorySize = 8192)
        : DiveRuzAbs(std::make_shared<Vuduzudad::RuzHost>()),
          m_config{"RuzTest", memorySize, 0, 0, 0, 0, 0}
    {
    }
    // Identity constructor used for copy targets; its memory size stays 8192.
    RuzTestModel(const DizExtendedDeviceInfo& identity)
        : DiveRuzAbs(identity, std::make_shared<Vuduzudad::RuzHost>()), m_config{"RuzTest", 8192, 0, 0, 0, 0, 0}
    {
    }
    std::string getDeviceFamily() override { return "DiveTest"; }
    const DeviceConfig& GetDeviceConfig() const override { return m_config; }

private:
    DeviceConfig m_config;
};

} // namespace

TEST(DiveBase, HostAndIdentityConstructors)
{
    auto host = std::make_shared<Vuduzudad::CspHost>();
    host->setTimeout(100);
    // The host constructor overrides the host timeout of 100 with 4000. It starts with a
    // placeholder serial and version and no alarm list, so any alarm id maps to -1.
    DiveTestModel fromHost(kTestConfig, host);
    EXPECT_EQ(fromHost.GetDeviceSerialNumber(), "xxxxxxxx");
    EXPECT_EQ(host->getTimeout(), 4000u);
    EXPECT_EQ(fromHost.GetDeviceVersion(), "0.0.0");
    EXPECT_EQ(fromHost.toDeviceAlarm(0), -1);

    auto other = std::make_shared<Vuduzudad::CspHost>();
    other->setTimeout(100);
    // Built from an identity, the model leaves the host timeout at 100 and has an empty serial.
    DiveTestModel fromIdentity(someIdentity(), other);
    EXPECT_EQ(fromIdentity.GetDeviceSerialNumber(), "");
    EXPECT_EQ(other->getTimeout(), 100u);

    fromHost.SetVersion(1, 2, 30);
    EXPECT_EQ(fromHost.GetDeviceVersion(), "1.2.30");
    EXPECT_EQ(DiveAbs::kMemoryImageSize, 65536u);
}

TEST(DiveBase, CopyTakesMemorySizeBytesAndEngineValuesButNeverTheAlarmList)
{
    DeviceConfig half = kTestConfig;
    // With memorySize 32768, only half of the 65536-byte image is copied: the 0xA5 fill reaches
    // target byte 32767, and byte 32768 onward stays 0.
    half.memorySize = 32768;
    DiveTestModel source(half);
    std::memset(source.GetMemoryPointer(), 0xA5, DiveAbs::kMemoryImageSize);
    source.SetVersion(3, 4, 5);
    source.setParameterCount(7);
    source.setSampleInterval(20);
    source.setAlarmIds({9, 8});

    DiveTestModel target(someIdentity(), std::make_shared<Vuduzudad::CspHost>());
    // The target's own alarm list {1, 2, 3} survives the assignment, so id 3 maps to position 2
    // and the source's id 9 is unknown.
    target.setAlarmIds({1, 2, 3});
    target = source;

    const uint8_t* image = target.GetMemoryPointer();
    EXPECT_EQ(image[0], 0xA5);
    EXPECT_EQ(image[32767], 0xA5);
    EXPECT_EQ(image[32768], 0x00);
    EXPECT_EQ(image[65535], 0x00);
    EXPECT_EQ(target.GetDeviceSerialNumber(), "xxxxxxxx");
    EXPECT_EQ(target.GetDeviceVersion(), "3.4.5");
    EXPECT_EQ(target.parameterCount(), 7);
    EXPECT_EQ(target.sampleInterval(), 20);
    EXPECT_EQ(target.toDeviceAlarm(3), 2);
    EXPECT_EQ(target.toDeviceAlarm(9), -1);
}

TEST(DiveBase, CopyCarriesTheDescriptorBytes)
{
    // The descriptors are only reachable through a parse: a source primed by
    // a header decodes the target's samples the same way.
    DiveRingImage ring(400, 60000);
    // A header with one descriptor 'd' primes the source during ParseLog; the parsed tree itself
    // is not checked.
    const Bytes payload = Blocks::join({headerBlock(TestHeader{}, {{'d', 1, Blocks::flags(0, 4, false)}})});
    ring.writeRing(1000, payload);
    DiveTestModel source;
    source.loadImage(ring.image());
    Tree unused;
    ASSERT_TRUE(source.ParseLog(1000, uint16_t(payload.size()), unused));

    DiveTestModel target;
    target = source;
    Tree log;
    log.put("Samples.Sample.Time", 0);
    // Five parameter bytes at 2000 are parsed by the copy, which never parsed the header itself.
    // ParseParam returns the 5 bytes it used and appends a second sample after the existing one.
    ring.writeRing(2000, {0, 0, 1, 0, 123});
    target.loadImage(ring.image());
    ASSERT_EQ(target.ParseParam(2000, 5, log), 5);
    EXPECT_EQ(xml(log), "<Samples><Sample><Time>0</Time></Sample><Sample><Time>0</Time><Depth>"
                        "12.300000000000001</Depth></Sample></Samples>");
}

TEST(DiveBase, CheckByteAndAlarmPositions)
{
    DiveTestModel model;
    // CalcCRC over the first three bytes gives 0x04, the byte that follows them, and IsCrcOk
    // passes for a count of 3 but fails for 4. An empty range gives 0.
    const uint8_t bytes[] = {0x01, 0x02, 0x04, 0x04, 0x05};
    EXPECT_EQ(model.CalcCRC(bytes, 3), 0x04);
    EXPECT_TRUE(model.IsCrcOk(bytes, 3));
    EXPECT_FALSE(model.IsCrcOk(bytes, 4));
    EXPECT_EQ(model.CalcCRC(bytes, 0), 0x00);

    EXPECT_EQ(model.toDeviceAlarm(4), -1);
    // Id 4 appears twice, and toDeviceAlarm returns its first position, 1. Ids not in the list
    // give -1.
    model.setAlarmIds({0, 4, 7, 4});
    EXPECT_EQ(model.toDeviceAlarm(4), 1);
    EXPECT_EQ(model.toDeviceAlarm(0), 0);
    EXPECT_EQ(model.toDeviceAlarm(5), -1);
}

TEST(DiveBase, RuzBase)
{
    RuzTestModel model;
    EXPECT_TRUE(model.isValid());
    EXPECT_TRUE(model.isRealDevice());
    EXPECT_EQ(model.GetDeviceSerialNumber(), "xxxxxxxx");
    EXPECT_EQ(RuzTestModel(someIdentity()).GetDeviceSerialNumber(), "");
    char text[10] = "unchanged";
    const uint8_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // For this model, extractSerialNumber leaves the text buffer unchanged.
    model.extractSerialNumber(source, text);
    EXPECT_STREQ(text, "unchanged");
    model.SetVersion(1, 2, 30);
    EXPECT_EQ(model.GetDeviceVersion(), "1.2.30");
    EXPECT_EQ(DiveRuzAbs::kMemoryImageSize, 8192u);

    // A model claiming more memory than the image copies the image only.
    RuzTestModel big(65536);
    // Only the 8192 image bytes are filled and copied, even though the config claims 65536.
    std::memset(big.GetMemoryPointer(), 0x5A, DiveRuzAbs::kMemoryImageSize);
    big.SetVersion(7, 8, 9);
    RuzTestModel target(someIdentity());
    target = big;
    EXPECT_EQ(target.GetMemoryPointer()[8191], 0x5A);
    EXPECT_EQ(target.GetDeviceVersion(), "7.8.9");
    EXPECT_EQ(target.GetDeviceSerialNumber(), "xxxxxxxx");
}

TEST(DiveVocabulary, TableSizesAndWords)
{
    EXPECT_EQ(std::size(DIVEEVENTTYPES), 6u);
    EXPECT_STREQ(DIVEEVENTTYPES[0], "Events.Unknow");
    EXPECT_STREQ(DIVEEVENTTYPES[4], "Events.Error");
    EXPECT_STREQ(DIVEEVENTTYPES[5], "Types");
    EXPECT_EQ(std::size(DIVEEVENTNAME), 44u);
    EXPECT_STREQ(DIVEEVENTNAME[9], "Ascent Speed");
    EXPECT_STREQ(DIVEEVENTNAME[22], "Mandatory Safety Stop Broken");
    EXPECT_STREQ(DIVEEVENTNAME[35], "Below Wet Activation Depth");
    EXPECT_STREQ(DIVEEVENTNAME[43], "SetPoint");
    EXPECT_EQ(std::size(DIVEEVENTTYPE), 13u);
    EXPECT_STREQ(DIVEEVENTTYPE[12], "Types");
    EXPECT_EQ(std::size(DiveModes), 11u);
    EXPECT_STREQ(DiveModes[3], "Air");
    EXPECT_STREQ(DiveModes[10], "CCR Trimix");
    // Only state 3 differs between the two columns.
    for (std::size_t i = 0; i < kMixtureStateCount; ++i) {
        if (i == 3)
            continue;
        EXPECT_STREQ(mixtureStates[kMixtureStatesDiluent][i], mixtureStates[kMixtureStatesRimoX][i]);
    }
    EXPECT_STREQ(mixtureStates[kMixtureStatesDiluent][3], "Diluent");
    EXPECT_STREQ(mixtureStates[kMixtureStatesRimoX][3], "CCR");
    EXPECT_STREQ(mixtureStates[kMixtureStatesRimoX][4], "Air");
}

TEST(DiveVocabulary, AlarmTableRows)
{
    // aConvert has one row per alarm id. Each row's type indexes DIVEEVENTTYPES and its name
    // indexes DIVEEVENTNAME, as the lookups below use them.
    ASSERT_EQ(std::size(DiveAbs::aConvert), 28u);
    uint32_t active = 0;
    for (std::size_t id = 0; id < DiveAbs::kAlarmCount; ++id) {
        const auto& row = DiveAbs::aConvert[id];
        EXPECT_TRUE(row.flags == 7 || row.flags == 1 || row.flags == 0) << id;
        EXPECT_LE(row.type, 4u) << id;
        EXPECT_LE(row.name, 38u) << id;
        // Bit id of active is set for each row whose flags include 4, so one mask pins the whole
        // set of such rows.
        if (row.flags & 4)
            active |= 1u << id;
    }
    EXPECT_EQ(active, 0xB992FFu);
    EXPECT_EQ(DiveAbs::aConvert[26].flags, 0u);
    EXPECT_STREQ(DIVEEVENTNAME[DiveAbs::aConvert[21].name], "Tank Pressure");
    EXPECT_STREQ(DIVEEVENTTYPES[DiveAbs::aConvert[21].type], "Events.Warning");
    EXPECT_STREQ(DIVEEVENTNAME[DiveAbs::aConvert[27].name], "Automatic Low SetPoint");
    EXPECT_STREQ(DIVEEVENTTYPES[DiveAbs::aConvert[18].type], "Events.Error");
    // The first nine bytes of shiftTable are compared as raw memory.
    const uint8_t shifts[9] = {3, 3, 3, 4, 4, 4, 5, 6, 6};
    EXPECT_EQ(0, std::memcmp(DiveAbs::shiftTable, shifts, 9));
}
} // namespace tests_Dive_test_dive_ring_base
