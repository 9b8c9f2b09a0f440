// The 32 KiB CSP dive computers on real objects: the first generation
// (Rimo, Selva, Nuvex), the Nerith and the Kestrum line. Identity and memory
// layout, the whole-memory fill, the log headers and alarm blocks over
// memory images, and the dive log store on a real library directory.

#include "Device/LogCapture.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/DeviceFactory.h"
#include "Tarvo/Device/DeviceInfoCache.h"
#include "Tarvo/Device/DiveCsp/FirstGenMarlo.h"
#include "Tarvo/Device/DiveCsp/Kestrum3.h"
#include "Tarvo/Device/DiveCsp/MarloModels.h"
#include "Tarvo/Device/DiveCsp/Nerith.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Vuduzudad/Protocol/CspHost.h"
#include "support/DiveRingImage.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

namespace tests_Dive_test_first_generation {
namespace {

using Tree = boost::property_tree::ptree;
using Bytes = std::vector<uint8_t>;
using TestSupport::DiveRingImage;
namespace Blocks = TestSupport::DiveBlocks;
namespace fs = std::filesystem;

// Each call makes a new CspHost with no port open, so any read a device makes through it fails.
// Tests that need data supply a memory image instead.
std::shared_ptr<Vuduzudad::CspHost> host() { return std::make_shared<Vuduzudad::CspHost>(); }

// Renders the tree with boost's write_xml, then cuts everything up to the declaration's "?>" and
// the newlines after it. What remains is the elements as one string.
std::string xml(const Tree& tree)
{
    std::ostringstream out;
    boost::property_tree::write_xml(out, tree);
    std::string text = out.str();
    // Without a declaration the text is kept whole.
    const auto end = text.find("?>");
    if (end != std::string::npos)
        text.erase(0, end + 2);
    while (!text.empty() && text.front() == '\n')
        text.erase(0, 1);
    return text;
}

// One child of `log` as XML text, "<none>" when absent.
std::string xmlAt(const Tree& log, const std::string& path)
{
    // The path is dotted, as for get_child.
    const auto child = log.get_child_optional(path);
    if (!child)
        return "<none>";
    Tree t;
    // The wrapping element takes the last path segment. For "header", rfind finds no dot and
    // npos+1 wraps to 0, so the whole path is used. "header.Diving.Gases" yields "Gases".
    t.add_child(path.substr(path.rfind('.') + 1), *child);
    return xml(t);
}

// ---- Identity and layout ----------------------------------------------------------

TEST(FirstGeneration, IdentityLayoutAndAlarmSlots)
{
    // The factory below finds models by key only after their classes are registered.
    DiveRegistration::registerDeviceClasses();
    struct Row {
        const char* key;
        uint16_t packetSize;
        // Whether isValid already holds right after creation, before any identity is read; only
        // Rimo's does.
        bool validUnidentified;
        // Whether toDeviceAlarm maps alarm numbers to device slots; only the Nerith's does.
        bool alarmSlots;
    };
    const Row rows[] = {
        {"Rimo", 120, true, false},      {"Selva", 120, false, false},   {"Nuvex", 120, false, false},
        {"Nerith", 240, false, true},    {"Kestrum3", 120, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        DeviceInfoCache cache;
        // A fresh identity cache for each row, created by key on a portless host.
        auto device = DeviceFactory::appInstance().create(row.key, host(), cache);
        ASSERT_TRUE(device);
        auto* model = dynamic_cast<DiveAbs*>(device.get());
        ASSERT_TRUE(model);
        EXPECT_EQ(model->getClassName(), row.key);
        EXPECT_EQ(model->getDeviceFamily(), row.key);
        EXPECT_EQ(model->isValid(), row.validUnidentified);
        // Every model shares memory size, serial address and log area; only the packet size
        // differs (240 on the Nerith, 120 elsewhere).
        const DeviceConfig& config = model->GetDeviceConfig();
        EXPECT_STREQ(config.name, row.key);
        EXPECT_EQ(config.memorySize, 32768u);
        EXPECT_EQ(config.serialAddress, 35);
        EXPECT_EQ(config.logStart, 400);
        EXPECT_EQ(config.logSize, 32366);
        EXPECT_EQ(config.packetSize, row.packetSize);
        EXPECT_EQ(model->getRamSize(), 32768u);
        EXPECT_EQ(model->getEepromSize(), 32768u);
        EXPECT_EQ(model->getFlashSize(), 0u);
        EXPECT_EQ(model->getExtFlashSize(), 0u);
        // Writing a whole device back is not offered by any of these models.
        EXPECT_EQ(model->saveDevice(), DEVICE_RESULT_NOT_IMPLEMENTED);
        // Settings are read from the device: without a line the read fails
        // and says so; a tree without a personal text is refused unwritten.
        Tree settings;
        const DeviceResult loaded = model->loadSettings(settings);
        // The read is attempted and fails, rather than being reported as unsupported.
        EXPECT_NE(loaded, DEVICE_RESULT_OK);
        EXPECT_NE(loaded, DEVICE_RESULT_NOT_IMPLEMENTED);
        // An empty tree has no PersonalInfo, so ptree_bad_path is thrown before anything is
        // written.
        EXPECT_THROW(model->saveSettings(Tree()), boost::property_tree::ptree_bad_path);
        // On the Nerith, 13 becomes 12, 23 becomes 22 and 0 stays 0, while 12 gets -1. Every other
        // model returns -1 for all four.
        EXPECT_EQ(model->toDeviceAlarm(13), row.alarmSlots ? 12 : -1);
        EXPECT_EQ(model->toDeviceAlarm(23), row.alarmSlots ? 22 : -1);
        EXPECT_EQ(model->toDeviceAlarm(0), row.alarmSlots ? 0 : -1);
        EXPECT_EQ(model->toDeviceAlarm(12), -1);
    }
}

TEST(FirstGeneration, KestrumStartNamesTheModelAndClearsTheHardwareMajor)
{
    struct Row {
        uint8_t code;
        const char* name;
        const char* friendlyName;
    };
    // Hardware major codes 16, 17, 19 and 20 name Holdra2, Kestrum2, Holdra Air and Kestrum3. Code
    // 0 keeps the Kestrum3 name.
    const Row rows[] = {
        {16, "Holdra2", "Vaskel Holdra 2"},
        {17, "Kestrum2", "Vaskel Kestrum 2"},
        {19, "Holdra Air", "Vaskel Holdra Air"},
        {20, "Kestrum3", "Vaskel Kestrum 3"},
        {0, "Kestrum3", "Vaskel Kestrum 3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.code));
        DizExtendedDeviceInfo identity;
        identity.setName("Kestrum3");
        // DizVersion(major, minor, build), with the model code in the major.
        identity.hardwareVersion = DizVersion(row.code, 7, 513);
        Kestrum3 device(identity, host());
        // start replaces this friendly name with the model's own.
        device.setFriendlyName("Vaskel Kestrum 3");
        device.start();
        EXPECT_EQ(device.getName(), row.name);
        EXPECT_EQ(device.getFriendlyName(), row.friendlyName);
        EXPECT_EQ(device.getModel(), row.name);
        int32_t major = -1, minor = -1, build = -1;
        ASSERT_TRUE(device.getHardwareVersion(major, minor, build));
        // After start the major reads 0, while minor 7 and build 513 pass through.
        EXPECT_EQ(major, 0);
        EXPECT_EQ(minor, 7);
        EXPECT_EQ(build, 513);
    }
}

// ---- Memory fill ------------------------------------------------------------------

// A model whose device read is recorded and answered with a pattern.
template <class Model>
class CountingRead : public Model {
public:
    // Built on a fresh portless host. readEeprom is overridden, so the host is never used for
    // memory reads.
    CountingRead() : Model(host()) {}
    // Every (address, length) passed to readEeprom, in call order.
    std::vector<std::pair<uint32_t, uint32_t>> reads;
    // The result to return. Anything other than OK returns before the buffer is touched.
    DeviceResult answer = DEVICE_RESULT_OK;
    DeviceResult readEeprom(uint32_t address, uint8_t* buffer, uint32_t length) override
    {
        reads.emplace_back(address, length);
        if (answer != DEVICE_RESULT_OK)
            return answer;
        // Byte i gets i*7+1 truncated to 8 bits. For i=100 that is 701, stored as 189; for i=32767
        // it is 229369, stored as 249.
        for (uint32_t i = 0; i < length; ++i)
            buffer[i] = uint8_t(i * 7 + 1);
        return DEVICE_RESULT_OK;
    }
};

template <class Model>
void checkFill()
{
    // The type name only labels the trace.
    SCOPED_TRACE(typeid(Model).name());
    CountingRead<Model> device;
    device.answer = DEVICE_RESULT_ERROR_TIMEOUT;
    // A timeout from the read surfaces as a DeviceException from the dump load.
    EXPECT_THROW(device.loadExerciseLogsDump(), Tarvo::DeviceException);
    // Still must-read after a failure.
    device.answer = DEVICE_RESULT_OK;
    uint8_t* memory = device.GetMemoryPointer();
    // Fills the whole image, which is larger than 32 KiB, so any byte the load leaves alone stays
    // 0xAA.
    std::memset(memory, 0xAA, DiveAbs::kMemoryImageSize);
    ASSERT_TRUE(device.loadEeprom());
    using Reads = std::vector<std::pair<uint32_t, uint32_t>>;
    // The failed read counts once and loadEeprom then reads again, so a failure does not mark the
    // memory as read. Both reads ask for all 32768 bytes at 0.
    EXPECT_EQ(device.reads, (Reads{{0, 32768}, {0, 32768}}));
    EXPECT_EQ(memory[32767], uint8_t(32767 * 7 + 1));
    // Only the device's 32768 bytes are written; byte 32768 keeps its 0xAA.
    EXPECT_EQ(memory[32768], 0xAA);
    // A second load rebuilds the image from what was read, without traffic.
    std::memset(memory, 0, 32768);
    ASSERT_TRUE(device.loadEeprom());
    EXPECT_EQ(device.reads.size(), 2u);
    EXPECT_EQ(memory[100], uint8_t(100 * 7 + 1));

    // A supplied image: only min(length, 32768) bytes are taken, the rest
    // stays 0xFF, and the device is not read.
    CountingRead<Model> supplied;
    Bytes image(40000, 0x42);
    // Only the first 100 bytes are taken: byte 99 is 0x42 and byte 100 is 0xFF.
    EXPECT_EQ(supplied.setExtFlash(image.data(), 100), DEVICE_RESULT_OK);
    ASSERT_TRUE(supplied.loadEeprom());
    EXPECT_EQ(supplied.GetMemoryPointer()[99], 0x42);
    EXPECT_EQ(supplied.GetMemoryPointer()[100], 0xFF);
    // The image is longer than memory, so min(40000, 32768) bytes are taken. Byte 32768 keeps the
    // 0 written just before.
    EXPECT_EQ(supplied.setExtFlash(image.data(), uint32_t(image.size())), DEVICE_RESULT_OK);
    std::memset(supplied.GetMemoryPointer(), 0, DiveAbs::kMemoryImageSize);
    ASSERT_TRUE(supplied.loadEeprom());
    EXPECT_EQ(supplied.GetMemoryPointer()[32767], 0x42);
    EXPECT_EQ(supplied.GetMemoryPointer()[32768], 0x00);
    // Neither supplied-image load reads the device.
    EXPECT_TRUE(supplied.reads.empty());
}

TEST(FirstGeneration, OneWholeMemoryReadKeptForTheNextLoad)
{
    checkFill<Rimo>();
    checkFill<Selva>();
    checkFill<Nuvex>();
    checkFill<Nerith>();
    checkFill<Kestrum3>();
}

// ---- Log headers ----------------------------------------------------------------

constexpr uint32_t kFirstTag = 0x16629061, kRimoTag = 0x1662A061, kNerithTag = 0x18919062;

// A header block's payload with its tag, a start of 2016-05-04 10:20:30, a
// sample interval of 10 s, no used pressure and one sample parameter.
struct Header {
    // The payload bytes: multi-byte fields are little-endian, and everything but what the builders
    // set stays 0.
    Bytes b;
    // First generation, Rimo and Kestrum layouts.
    static Header old(uint32_t tag, bool rimo = false)
    {
        // The first-generation and Kestrum header is 59 bytes; Rimo's is 60, with its parameter
        // count one byte later. Date fields sit at 19–22, time of day at 16–18 and the interval at
        // 23. 0xFFFF at 12 marks no used pressure.
        Header h(tag, rimo ? 60 : 59);
        h.put16(19, 2016);
        h.b[21] = 5, h.b[22] = 4, h.b[16] = 10, h.b[17] = 20, h.b[18] = 30;
        h.b[23] = 10;
        h.put16(12, 0xFFFF);
        // The sample parameter count, matched by the single descriptor that withDescriptor
        // appends.
        h.b[rimo ? 58 : 57] = 1;
        return h;
    }
    static Header nerith(uint32_t tag = kNerithTag)
    {
        // The Nerith header is 133 bytes. Year is at 25, month at 27, day at 28 and time of day at
        // 22–24. The interval is at 29, used pressure is the word at 14 and the parameter count is
        // at 131.
        Header h(tag, 133);
        h.put16(25, 2016);
        h.b[27] = 5, h.b[28] = 4, h.b[22] = 10, h.b[23] = 20, h.b[24] = 30;
        h.b[29] = 10;
        h.put16(14, 0xFFFF);
        h.b[131] = 1;
        return h;
    }
    // Zero-filled, with the tag written little-endian at 0.
    Header(uint32_t tag, size_t size) : b(size, 0) { put32(0, tag); }
    // put16 stores the low byte first. put32 stores two such halves, low half first, so put32(0,
    // 0x16629061) lays down 61 90 62 16.
    void put16(size_t at, uint16_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); }
    void put32(size_t at, uint32_t v) { put16(at, uint16_t(v)), put16(at + 2, uint16_t(v >> 16)); }
    // The payload followed by one descriptor three bytes long. Parse results are therefore 62, 63
    // and 136 for the 59-, 60- and 133-byte headers.
    Bytes withDescriptor() const
    {
        Bytes out = b;
        const Bytes d = Blocks::descriptors({{'d', 1, Blocks::flags(0, 0, false)}});
        out.insert(out.end(), d.begin(), d.end());
        return out;
    }
};

template <class Model>
void loadAt(Model& device, uint16_t at, const Bytes& payload)
{
    // A ring over the log area the config reports: start 400, 32366 bytes.
    DiveRingImage ring(400, 32366, 0xFF);
    ring.writeRing(at, payload);
    // Supplied as the memory image, so loadEeprom reads no device.
    device.setExtFlash(ring.image().data(), uint32_t(ring.image().size()));
    ASSERT_TRUE(device.loadEeprom());
}

template <class Model>
uint16_t parseHeader(Model& device, const Bytes& payload, Tree& log, uint16_t left = 0)
{
    loadAt(device, 1000, payload);
    // Parses at 1000. left defaults to the whole payload; a nonzero left limits what the parser
    // may use. Returns the bytes used, 0 when the log is refused.
    return device.ParseLogHeader(1000, left ? left : uint16_t(payload.size()), log);
}

// The whole header of one dive per family, as the log file shows it.
TEST(FirstGenerationHeaders, WholeHeaderPerFamily)
{
    {
        // The word at 8 (1234) becomes max depth 12.34. The time word at 10 (45) is minutes, 2700
        // s. Used pressure 20 becomes 200000, and surface hours and minutes 1 and 30 become 5400
        // s.
        Header h = Header::old(kFirstTag);
        h.put16(8, 1234), h.put16(10, 45), h.put16(12, 20);
        h.b[14] = 37, h.b[25] = 2, h.b[26] = 1, h.b[27] = 30, h.b[29] = 1, h.b[30] = 2;
        h.put16(36, 8), h.put16(52, 64);
        Selva device(host());
        Tree log;
        // 59 header bytes plus 3 descriptor bytes.
        EXPECT_EQ(parseHeader(device, h.withDescriptor(), log), 62);
        EXPECT_EQ(xmlAt(log, "header"), "<header><DateTime>2016-05-04T10:20:30</DateTime><Duration>2700</Duration><Depth>"
                  "<Max>12.34</Max></Depth><Diving><DiveMode>Air</DiveMode><Conservatism>1</Conservatism>"
                  "<Altitude>2</Altitude><SurfaceTime>5400</SurfaceTime><NumberInSeries>2</NumberInSeries>"
                  "<Algorithm>Vaskel BGM</Algorithm><Gases><Gas><State>Air</State><Oxygen>0.210</Oxygen>"
                  "<UsedPressure>200000</UsedPressure></Gas></Gases><StartTissue><Nitrogen>"
                  "<Pressure>79100</Pressure><Pressure>79000</Pressure><Pressure>79000</Pressure>"
                  "<Pressure>79000</Pressure><Pressure>79000</Pressure><Pressure>79000</Pressure>"
                  "<Pressure>79000</Pressure><Pressure>79000</Pressure><Pressure>79100</Pressure></Nitrogen>"
                  "</StartTissue><EndTissue><OLF>0.37</OLF></EndTissue></Diving>"
                  "<SampleInterval>10</SampleInterval></header>");
        EXPECT_EQ(xmlAt(log, "Samples"), "<Samples><Sample><Time>0</Time></Sample></Samples>");
    }
    {
        // On the Rimo the time word 45 is seconds. Mode byte 1 with oxygen 100 gives EAN with one
        // gas shown Off at oxygen 1.
        Header h = Header::old(kRimoTag, true);
        h.put16(10, 45), h.put16(12, 20);
        h.b[24] = 1, h.b[29] = 0, h.b[32] = 100;
        Rimo device(host());
        Tree log;
        // 60 header bytes plus 3 descriptor bytes.
        EXPECT_EQ(parseHeader(device, h.withDescriptor(), log), 63);
        EXPECT_EQ(xmlAt(log, "header"), "<header><DateTime>2016-05-04T10:20:30</DateTime><Duration>45</Duration><Depth><Max>0</Max>"
                  "</Depth><Diving><DiveMode>EAN</DiveMode><Conservatism>-2</Conservatism><Altitude>0</Altitude>"
                  "<SurfaceTime>0</SurfaceTime><NumberInSeries>0</NumberInSeries><Algorithm>Vaskel BGM</Algorithm>"
                  "<Gases><Gas><State>Off</State><Oxygen>1</Oxygen></Gas></Gases><StartTissue><Nitrogen>"
                  "<Pressure>79000</Pressure><Pressure>79000</Pressure><Pressure>79000</Pressure>"
                  "<Pressure>79000</Pressure><Pressure>79000</Pressure><Pressure>79000</Pressure>"
                  "<Pressure>79000</Pressure><Pressure>79000</Pressure><Pressure>79000</Pressure></Nitrogen>"
                  "</StartTissue><EndTissue><OLF>0</OLF></EndTissue></Diving><SampleInterval>10</SampleInterval>"
                  "</header>");
        // The Rimo's EAN dive opens with a switch to gas 1 on the first sample.
        EXPECT_EQ(xmlAt(log, "Samples"), "<Samples><Sample><Time>0</Time><Events><GasSwitch><GasNumber>1</GasNumber></GasSwitch></Events>"
                  "</Sample></Samples>");
    }
    {
        // Depth words 3000 and 1500 become Max 30 and Avg 15. The time word at 12 is minutes: 45
        // gives 2700.
        Header h = Header::nerith();
        h.put16(8, 3000), h.put16(10, 1500), h.put16(12, 45), h.put16(14, 20);
        h.b[16] = 50, h.put16(17, 12800), h.put16(19, 256);
        h.b[30] = 4, h.b[34] = 3, h.b[35] = 1, h.b[37] = 1;
        h.put16(39, 65535), h.put16(41, 0);
        // Nine tissue pairs from offset 47, nitrogen 700+i and helium i, shown as 70000+100i and
        // 100i.
        for (int i = 0; i < 9; ++i)
            h.put16(47 + 4 * i, uint16_t(700 + i)), h.put16(49 + 4 * i, uint16_t(i));
        // Eight gas slots of six bytes from offset 83. Only the first three bytes of each are set,
        // and slots past the fifth stay zero.
        const uint8_t gases[8][3] = {{1, 32, 0}, {2, 21, 35}, {3, 50, 0}, {0, 18, 45}, {7, 1, 1}};
        for (int k = 0; k < 8; ++k)
            std::memcpy(&h.b[83 + 6 * k], gases[k], 3);
        Nerith device(host());
        Tree log;
        // 133 header bytes plus 3 descriptor bytes.
        EXPECT_EQ(parseHeader(device, h.withDescriptor(), log), 136);
        EXPECT_EQ(xmlAt(log, "header"), "<header><DateTime>2016-05-04T10:20:30</DateTime><Duration>2700</Duration><Depth><Max>30</Max>"
                  "<Avg>15</Avg></Depth><Diving><DiveMode>Mixed</DiveMode><Conservatism>1</Conservatism>"
                  "<Altitude>1500</Altitude><SurfaceTime>0</SurfaceTime><NumberInSeries>0</NumberInSeries>"
                  "<Algorithm>Vaskel Technical BGM</Algorithm><Gases><Gas><State>Primary</State>"
                  "<Oxygen>0.32000000000000001</Oxygen><Helium>0</Helium></Gas><Gas><State>Secondary</State>"
                  "<Oxygen>0.20999999999999999</Oxygen><Helium>0.34999999999999998</Helium></Gas><Gas>"
                  "<State>Off</State><Oxygen>0.17999999999999999</Oxygen><Helium>0.45000000000000001</Helium>"
                  "</Gas><Gas><State>Off</State><Oxygen>0</Oxygen><Helium>0</Helium></Gas><Gas><State>Off</State>"
                  "<Oxygen>0</Oxygen><Helium>0</Helium></Gas><Gas><State>Off</State><Oxygen>0</Oxygen>"
                  "<Helium>0</Helium></Gas></Gases><StartTissue><Nitrogen><Pressure>70000</Pressure>"
                  "<Pressure>70100</Pressure><Pressure>70200</Pressure><Pressure>70300</Pressure>"
                  "<Pressure>70400</Pressure><Pressure>70500</Pressure><Pressure>70600</Pressure>"
                  "<Pressure>70700</Pressure><Pressure>70800</Pressure></Nitrogen><Helium><Pressure>0</Pressure>"
                  "<Pressure>100</Pressure><Pressure>200</Pressure><Pressure>300</Pressure>"
                  "<Pressure>400</Pressure><Pressure>500</Pressure><Pressure>600</Pressure>"
                  "<Pressure>700</Pressure><Pressure>800</Pressure></Helium></StartTissue><EndTissue>"
                  "<OLF>0.5</OLF><CNS>0.5</CNS><OTU>3</OTU><BgmNitrogen>1</BgmNitrogen><BgmHelium>0</BgmHelium>"
                  "</EndTissue></Diving><SampleInterval>10</SampleInterval></header>");
        // The Nerith's mixed dive opens with a switch to gas 2.
        EXPECT_EQ(xmlAt(log, "Samples"), "<Samples><Sample><Time>0</Time><Events><GasSwitch><GasNumber>2</GasNumber></GasSwitch></Events>"
                  "</Sample></Samples>");
    }
    {
        // The Kestrum reads the first-generation tag and 59-byte layout.
        Header h = Header::old(kFirstTag);
        h.put16(10, 45), h.put16(12, 20);
        h.b[14] = 37, h.put16(36, 8);
        Kestrum3 device(host());
        Tree log;
        EXPECT_EQ(parseHeader(device, h.withDescriptor(), log), 62);
        // Unlike the Selva, no Algorithm element appears, and EndTissue stays empty even with byte
        // 14 set.
        EXPECT_EQ(xmlAt(log, "header"), "<header><DateTime>2016-05-04T10:20:30</DateTime><Duration>2700</Duration><Depth><Max>0</Max>"
                  "</Depth><Diving><DiveMode>Air</DiveMode><Conservatism>0</Conservatism><Altitude>0</Altitude>"
                  "<SurfaceTime>0</SurfaceTime><NumberInSeries>0</NumberInSeries><Gases><Gas><State>Air</State>"
                  "<Oxygen>0.210</Oxygen><UsedPressure>200000</UsedPressure></Gas></Gases><StartTissue><Nitrogen>"
                  "<Pressure>79100</Pressure><Pressure>79000</Pressure><Pressure>79000</Pressure>"
                  "<Pressure>79000</Pressure><Pressure>79000</Pressure><Pressure>79000</Pressure>"
                  "<Pressure>79000</Pressure><Pressure>79000</Pressure><Pressure>79000</Pressure></Nitrogen>"
                  "</StartTissue><EndTissue/></Diving><SampleInterval>10</SampleInterval></header>");
    }
}


// One header field under a change of the bytes, per model.
TEST(FirstGenerationHeaders, FieldCases)
{
    enum Model { kSelva, kNuvex, kRimo, kNerith, kKestrum };
    struct Row {
        const char* what;
        Model model;
        std::function<void(Header&)> change;
        const char* path;
        const char* value;
    };
    // Returns a change that sets mode byte 24 to 1 and the three oxygen bytes at 32–34.
    const auto oxygen = [](uint8_t a, uint8_t b, uint8_t c) {
        return [=](Header& h) { h.b[24] = 1, h.b[32] = a, h.b[33] = b, h.b[34] = c; };
    };
    // Invalid date parts, such as year 2101 or day 0, fall back to 1980-01-01 and keep the time of
    // day. The time word at 10 is minutes on Selva and Kestrum and seconds on Rimo; the Nerith
    // reads it at 12.
    const Row rows[] = {
        {"time 45 min", kSelva, [](Header& h) { h.put16(10, 45); }, "header.Duration", "2700"},
        {"time 45 s", kRimo, [](Header& h) { h.put16(10, 45); }, "header.Duration", "45"},
        {"time 45 min", kKestrum, [](Header& h) { h.put16(10, 45); }, "header.Duration", "2700"},
        {"time 45 min", kNerith, [](Header& h) { h.put16(12, 45); }, "header.Duration", "2700"},
        {"year 2101", kNuvex, [](Header& h) { h.put16(19, 2101), h.b[21] = 2, h.b[22] = 3; }, "header.DateTime",
         "1980-01-01T10:20:30"},
        {"second 60", kRimo, [](Header& h) { h.b[18] = 60; }, "header.DateTime", "2016-05-04T01:00:00"},
        {"day 0", kKestrum, [](Header& h) { h.b[22] = 0; }, "header.DateTime", "1980-01-01T10:20:30"},
        {"year 2101", kNerith, [](Header& h) { h.put16(25, 2101); }, "header.DateTime", "1980-01-01T10:20:30"},
        {"minute 60", kNerith, [](Header& h) { h.b[23] = 60; }, "header.DateTime", "2016-05-04T01:00:00"},
        {"no time subtree", kSelva, [](Header&) {}, "header.time", "<none>"},
        {"mode 3", kSelva, [](Header& h) { h.b[24] = 3; }, "header.Diving.DiveMode", "Free"},
        {"mode 4", kSelva, [](Header& h) { h.b[24] = 4; }, "header.Diving.DiveMode", "Unknow"},
        {"mode 255", kRimo, [](Header& h) { h.b[24] = 255; }, "header.Diving.DiveMode", "Unknow"},
        {"mode 3", kKestrum, [](Header& h) { h.b[24] = 3; }, "header.Diving.DiveMode", "Unknow"},
        {"mode 2", kKestrum, [](Header& h) { h.b[24] = 2; }, "header.Diving.DiveMode", "Gauge"},
        {"mode 4", kNerith, [](Header& h) { h.b[30] = 4; }, "header.Diving.DiveMode", "Mixed"},
        {"mode 5", kNerith, [](Header& h) { h.b[30] = 5; }, "header.Diving.DiveMode", "Unknow"},
        {"free: no tissue", kSelva, [](Header& h) { h.b[24] = 3; }, "header.Diving", "<Diving><DiveMode>Free"
         "</DiveMode><Conservatism>0</Conservatism><Altitude>0</Altitude><SurfaceTime>0</SurfaceTime><NumberInSeries>"
         "0</NumberInSeries><StartTissue/><EndTissue/></Diving>"},
        {"altitude 3", kNerith, [](Header& h) { h.b[35] = 3; }, "header.Diving.Altitude", "0"},
        {"altitude 2", kNerith, [](Header& h) { h.b[35] = 2; }, "header.Diving.Altitude", "3000"},
        {"altitude raw", kKestrum, [](Header& h) { h.b[30] = 7; }, "header.Diving.Altitude", "7"},
        {"conservatism 0", kNerith, [](Header& h) { h.b[34] = 0; }, "header.Diving.Conservatism", "-2"},
        {"surface 2:05", kNuvex, [](Header& h) { h.b[26] = 2, h.b[27] = 5; }, "header.Diving.SurfaceTime", "7500"},
        {"surface 1:01", kNerith, [](Header& h) { h.b[32] = 1, h.b[33] = 1; }, "header.Diving.SurfaceTime",
         "3660"},
        {"EAN 32/0/100", kSelva, oxygen(32, 0, 100), "header.Diving.Gases",
         "<Gases><Gas><State>Primary</State><Oxygen>0.32000000000000001</Oxygen></Gas><Gas><State>Off</State>"
         "</Gas></Gases>"},
        {"EAN used", kNuvex,
         [&](Header& h) { oxygen(32, 50, 0)(h), h.put16(12, 3); }, "header.Diving.Gases",
         "<Gases><Gas><State>Primary</State><Oxygen>0.32000000000000001</Oxygen><UsedPressure>30000</UsedPressure>"
         "</Gas><Gas><State>Secondary</State><Oxygen>0.5</Oxygen><UsedPressure>30000</UsedPressure></Gas></Gases>"},
        {"EAN no gas", kSelva, oxygen(0, 0, 0), "header.Diving.Gases", "<none>"},
        {"EAN start gas", kSelva, oxygen(0, 0, 0), "Samples.Sample.Events.GasSwitch.GasNumber",
         "<GasNumber>1</GasNumber>"},
        {"EAN 100", kRimo, oxygen(100, 21, 21), "header.Diving.Gases",
         "<Gases><Gas><State>Off</State><Oxygen>1</Oxygen></Gas></Gases>"},
        {"EAN 21 used", kRimo, [&](Header& h) { oxygen(21, 0, 0)(h), h.put16(12, 3); }, "header.Diving.Gases",
         "<Gases><Gas><State>Primary</State><Oxygen>0.20999999999999999</Oxygen></Gas></Gases>"},
        {"EAN 32/0/100", kKestrum, oxygen(32, 0, 100), "header.Diving.Gases",
         "<Gases><Gas><State>Primary</State><Oxygen>0.32000000000000001</Oxygen></Gas><Gas><State>Off</State>"
         "</Gas></Gases>"},
        {"air used", kRimo, [](Header& h) { h.put16(12, 3); }, "header.Diving.Gases",
         "<Gases><Gas><State>Air</State><Oxygen>0.210</Oxygen></Gas></Gases>"},
        {"air unused", kSelva, [](Header&) {}, "header.Diving.Gases",
         "<Gases><Gas><State>Air</State><Oxygen>0.210</Oxygen></Gas></Gases>"},
        {"gauge enabled", kSelva, [](Header& h) { h.b[24] = 2, h.b[31] = 1, h.put16(12, 3); }, "header.Diving.Gases",
         "<Gases><Gas><State>Off</State><UsedPressure>30000</UsedPressure></Gas></Gases>"},
        {"gauge disabled", kSelva, [](Header& h) { h.b[24] = 2, h.put16(12, 3); }, "header.Diving.Gases",
         "<Gases><Gas><State>Off</State></Gas></Gases>"},
        {"gauge", kKestrum, [](Header& h) { h.b[24] = 2, h.b[31] = 1, h.put16(12, 3); }, "header.Diving.Gases",
         "<Gases><Gas><State>Off</State></Gas></Gases>"},
        {"gauge tissues", kNerith, [](Header& h) { h.b[30] = 2; }, "header.Diving",
         "<Diving><DiveMode>Gauge</DiveMode><Conservatism>-2</Conservatism><Altitude>0</Altitude><SurfaceTime>0"
         "</SurfaceTime><NumberInSeries>0</NumberInSeries><Gases><Gas><State>Off</State></Gas></Gases><StartTissue/>"
         "<EndTissue/></Diving>"},
        {"gauge time 0", kNerith, [](Header& h) { h.b[30] = 2; }, "Samples", "<Samples><Sample><Time>0</Time>"
         "</Sample></Samples>"},
        {"air used", kNerith, [](Header& h) { h.put16(14, 3); }, "header.Diving.Gases",
         "<Gases><Gas><State>Air</State><Oxygen>0.210</Oxygen><UsedPressure>30000</UsedPressure></Gas></Gases>"},
        {"air unused", kNerith, [](Header&) {}, "header.Diving.Gases",
         "<Gases><Gas><State>Air</State><Oxygen>0.210</Oxygen></Gas></Gases>"},
        {"EAN used", kNerith,
         [](Header& h) {
             // Mode 1 with used pressure 3. Every slot's first byte is set to 3–10, then the first
             // slot is set to 1, 40 and 10, and only that gas is shown.
             h.b[30] = 1, h.put16(14, 3);
             for (int k = 0; k < 8; ++k)
                 h.b[83 + 6 * k] = uint8_t(3 + k);
             h.b[83] = 1, h.b[84] = 40, h.b[85] = 10;
         },
         "header.Diving.Gases", "<Gases><Gas><State>Primary</State><Oxygen>0.40000000000000002</Oxygen><Helium>"
         "0.10000000000000001</Helium></Gas></Gases>"},
        {"start state and alarm at 0", kNerith,
         [](Header& h) { h.b[30] = 2, h.b[46] = 0x01; }, "Samples.Sample.Time", "<Time>0</Time>"},
    };
    DeviceTest::LogCapture lines;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Picks the header per model: the Nerith layout, the Rimo tag with 60 bytes, or otherwise
        // the first-generation tag with 59 bytes.
        Header h = row.model == kNerith ? Header::nerith() : Header::old(row.model == kRimo ? kRimoTag : kFirstTag,
                                                                          row.model == kRimo);
        // The change is applied before the descriptor is appended, so bytes.size() is the final
        // length.
        row.change(h);
        const Bytes bytes = h.withDescriptor();
        Tree log;
        uint16_t used = 0;
        switch (row.model) {
        case kSelva: { Selva d(host()); used = parseHeader(d, bytes, log); break; }
        case kNuvex: { Nuvex d(host()); used = parseHeader(d, bytes, log); break; }
        case kRimo: { Rimo d(host()); used = parseHeader(d, bytes, log); break; }
        case kNerith: { Nerith d(host()); used = parseHeader(d, bytes, log); break; }
        case kKestrum: { Kestrum3 d(host()); used = parseHeader(d, bytes, log); break; }
        }
        // Every row consumes its whole payload, so no change here may get the header refused.
        EXPECT_EQ(used, bytes.size());
        // A value in angle brackets is the element as XML text.
        const bool asXml = row.value[0] == '<' && std::string(row.value) != "<none>";
        const std::string text = asXml ? xmlAt(log, row.path) : log.get(row.path, std::string("<none>"));
        EXPECT_EQ(text, row.value) << xml(log);
    }
    // No row used a wrong tag, so the capture must hold no tag line.
    EXPECT_FALSE(lines.contains("Invalid log tag"));
}

// A wrong tag or a short header drops the log; the error names the tag the
// model expects.
TEST(FirstGenerationHeaders, TagsAndLengths)
{
    DeviceTest::LogCapture lines;
    // Checks that the parse returns 0 and leaves the log empty. When line is given, it must also
    // appear among the captured lines.
    const auto refused = [&](auto& device, const Header& h, uint16_t left, const char* line) {
        Tree log;
        EXPECT_EQ(parseHeader(device, h.withDescriptor(), log, left), 0);
        EXPECT_TRUE(log.empty()) << xml(log);
        if (line) {
            EXPECT_TRUE(lines.contains(line)) << line;
        }
    };
    Selva selva(host());
    // The line gives the found tag, then the expected tag, in lower-case hex.
    refused(selva, Header::old(kRimoTag), 0, "Invalid log tag: 1662a061/16629061");
    // 58 is one byte short of the 59-byte header: refused, with no tag line.
    refused(selva, Header::old(kFirstTag), 58, nullptr);
    Nuvex nuvex(host());
    refused(nuvex, Header::old(kNerithTag), 0, "Invalid log tag: 18919062/16629061");
    Rimo rimo(host());
    refused(rimo, Header::old(kFirstTag, true), 0, "Invalid log tag: 16629061/1662a061");
    // 59 is one byte short of the Rimo's 60.
    refused(rimo, Header::old(kRimoTag, true), 59, nullptr);
    Kestrum3 kestrum(host());
    refused(kestrum, Header::old(kRimoTag), 0, "Invalid log tag: 1662a061/16629061");
    refused(kestrum, Header::old(kFirstTag), 58, nullptr);
    Nerith nerith(host());
    refused(nerith, Header::nerith(kFirstTag), 0, "Invalid log tag: 16629061/18919062");
    // 132 is one byte short of the Nerith's 133.
    refused(nerith, Header::nerith(), 132, nullptr);
    // Descriptors that do not fit: the header is read, the log still fails.
    Header many = Header::old(kFirstTag);
    // Two parameters are announced but only one descriptor follows, so the parse returns 0.
    many.b[57] = 2;
    Tree log;
    EXPECT_EQ(parseHeader(selva, many.withDescriptor(), log), 0);
}

// ---- Alarm blocks ---------------------------------------------------------------

template <class Model>
std::string alarmSamples(const Bytes& blocks, std::vector<uint16_t>* results = nullptr)
{
    // A fresh model on a portless host, given the blocks at 1000 as its image.
    Model device(host());
    loadAt(device, 1000, blocks);
    Tree log;
    // The log starts with one sample at time 0; without a Samples subtree the parser writes
    // nothing.
    log.put("Samples.Sample.Time", 0);
    // Parses each 2-byte block in turn, passing the bytes left from there, and collects the
    // results when asked.
    for (size_t at = 0; at + 2 <= blocks.size(); at += 2) {
        const uint16_t used = device.ParseAlarm(uint16_t(1000 + at), uint16_t(blocks.size() - at), log);
        if (results)
            results->push_back(used);
    }
    return xmlAt(log, "Samples");
}

TEST(FirstGenerationAlarms, TablesAsEvents)
{
    struct Row {
        const char* what;
        bool kestrum;
        Bytes blocks;
        const char* samples;
    };
    // A second byte of 10 adds a sample at time 10, while 0 puts the event on the time-0 sample.
    // Events at one time share a sample. The high bit gives Active false, as 0x8C against 0x0C
    // shows.
    const Row rows[] = {
        {"ascent end", false, {0x84, 10},
         "<Samples><Sample><Time>0</Time></Sample><Sample><Time>10</Time><Events><Alarm><Type>Ascent Speed</Type>"
         "<Active>false</Active></Alarm></Events></Sample></Samples>"},
        {"ascent start", false, {0x04, 0},
         "<Samples><Sample><Time>0</Time><Events><Alarm><Type>Ascent Speed</Type><Active>true</Active></Alarm>"
         "</Events></Sample></Samples>"},
        {"dive time end", false, {0x88, 10}, "<Samples><Sample><Time>0</Time></Sample></Samples>"},
        {"surface time", false, {18, 5},
         "<Samples><Sample><Time>0</Time></Sample><Sample><Time>5</Time><Events><Notify><Type>Surface Time</Type>"
         "</Notify></Events></Sample></Samples>"},
        {"air time, then deco at once", false, {0x0D, 4, 0x03, 4},
         "<Samples><Sample><Time>0</Time></Sample><Sample><Time>4</Time><Events><Warning><Type>Air Time</Type>"
         "<Active>true</Active></Warning><Notify><Type>Deco</Type><Active>true</Active></Notify></Events></Sample>"
         "</Samples>"},
        {"two of a kind", false, {0x0C, 0, 0x8C, 0},
         "<Samples><Sample><Time>0</Time><Events><Alarm><Type>PO2 High</Type><Active>true</Active></Alarm><Alarm>"
         "<Type>PO2 High</Type><Active>false</Active></Alarm></Events></Sample></Samples>"},
        {"unknown", false, {0x13, 1}, "<Samples><Sample><Time>0</Time></Sample></Samples>"},
        {"tank end", true, {0x8D, 3},
         "<Samples><Sample><Time>0</Time></Sample><Sample><Time>3</Time><Events><Warning><Type>Tank Pressure</Type>"
         "<Active>false</Active></Warning></Events></Sample></Samples>"},
        {"depth", true, {0x0F, 3},
         "<Samples><Sample><Time>0</Time></Sample><Sample><Time>3</Time><Events><Notify><Type>Depth</Type></Notify>"
         "</Events></Sample></Samples>"},
        {"max depth end", true, {0x8E, 0},
         "<Samples><Sample><Time>0</Time><Events><Warning><Type>Max.Depth</Type><Active>false</Active></Warning>"
         "</Events></Sample></Samples>"},
        {"OLF end", true, {0x8A, 0}, "<Samples><Sample><Time>0</Time></Sample></Samples>"},
        {"unknown", true, {0x10, 0}, "<Samples><Sample><Time>0</Time></Sample></Samples>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint16_t> used;
        const std::string samples = row.kestrum ? alarmSamples<Kestrum3>(row.blocks, &used)
                                                : alarmSamples<Selva>(row.blocks, &used);
        EXPECT_EQ(samples, row.samples);
        // Every block, known or not, consumes 2 bytes.
        EXPECT_EQ(used, std::vector<uint16_t>(row.blocks.size() / 2, 2));
    }
    DeviceTest::LogCapture lines;
    // The Rimo has no alarm 19 and logs it.
    alarmSamples<Rimo>({19, 0});
    EXPECT_TRUE(lines.contains("Unknow alarm ID: 19"));
    // 0x90 is logged as 16: the high bit is dropped from the id.
    alarmSamples<Kestrum3>({0x90, 0});
    EXPECT_TRUE(lines.contains("Unknow alarm ID: 16"));
    // Cleared so the Nerith check sees only its own lines.
    lines.clear();
    // The Nerith keeps the engine's longer table.
    alarmSamples<Nerith>({19, 0});
    EXPECT_FALSE(lines.contains("Unknow alarm ID"));
    // Too short a block.
    Selva selva(host());
    loadAt(selva, 1000, {0x84, 1});
    Tree log;
    log.put("Samples.Sample.Time", 0);
    // With one byte left, nothing is consumed.
    EXPECT_EQ(selva.ParseAlarm(1000, 1, log), 0);
    // Without samples nothing is written.
    Tree empty;
    // With no Samples, the block is still consumed but the tree stays empty.
    EXPECT_EQ(selva.ParseAlarm(1000, 2, empty), 2);
    EXPECT_TRUE(empty.empty());
}


// ---- The store ----------------------------------------------------------------

// A library directory of its own for each test; the library is one per
// process, so it is pointed back at an empty directory afterwards.
class FirstGenLibraryTest : public ::testing::Test {
protected:
    // This test's library directory.
    fs::path dir;
    // Captures log lines for the count and contains checks.
    DeviceTest::LogCapture log;

    void SetUp() override
    {
        // The process id and the counter together keep directories apart across tests and
        // processes.
        static std::atomic<int> counter{0};
        dir = fs::temp_directory_path() /
              ("firstgen-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // Clears any leftovers from an earlier run with the same name.
        fs::remove_all(dir);
        fs::create_directories(dir);
        pointLibraryAt(dir);
    }
    void TearDown() override
    {
        // Repointed at an empty index inside dir, then cleared, before dir itself is removed.
        pointLibraryAt(dir / "empty");
        Tarvo::LogLibrary::appInstance().setDataDirectory("");
        fs::remove_all(dir);
    }
    static void pointLibraryAt(const fs::path& at)
    {
        fs::create_directories(at);
        // An index with no devices, so the load starts from an empty library.
        std::ofstream(at / Tarvo::LogLibrary::kIndexFileName)
            << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Devices/>\n";
        Tarvo::LogLibrary::appInstance().setDataDirectory(at.string());
        Tarvo::LogLibrary::appInstance().load();
    }

    // Sorted .zml names in dir, ignoring the index and any other file.
    std::vector<std::string> storedFiles() const
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".zml")
                out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Two dives of the model (minutes 1 and 2, an alarm block between the
    // samples) and one with another model's tag, stored from a supplied
    // image; a second load stores nothing more.
    template <class Model>
    void storesItsDives(const Header& header, int minuteAt, uint32_t wrongTag)
    {
        SCOPED_TRACE(typeid(Model).name());
        // Copies the header, sets its tag and minute byte, and prefixes kHeader to make the header
        // block. The result is that block, then samples, an alarm block 0x10, and more samples.
        const auto dive = [&](uint8_t minute, uint32_t tag) {
            Header h = header;
            h.put32(0, tag);
            h.b[minuteAt] = minute;
            Bytes block = {Blocks::kHeader};
            const Bytes bytes = h.withDescriptor();
            block.insert(block.end(), bytes.begin(), bytes.end());
            return Blocks::join({block, Blocks::samples(1, 2, {10, 11}), Blocks::alarm(0x10, 1),
                                 Blocks::samples(3, 1, {12})});
        };
        // The model's own tag, read back little-endian from the header's first four bytes.
        const uint32_t tag = header.b[0] | header.b[1] << 8 | header.b[2] << 16 | uint32_t(header.b[3]) << 24;
        DiveRingImage ring(400, 32366);
        // Three dives laid from 20000: minutes 1 and 2 carry the model's tag, minute 3 carries
        // wrongTag.
        ring.layDives(20000, {dive(1, tag), dive(2, tag), dive(3, wrongTag)});
        Model device(host());
        device.setExtFlash(ring.image().data(), uint32_t(ring.image().size()));
        // The serial from the device info tree, "" if absent; stored names start with it.
        const std::string serial = device.getDeviceInfoTree().get("serial", "");
        EXPECT_EQ(device.loadDevice(), DEVICE_RESULT_OK);
        // Each name is the serial, the start time with ':' as '_', then "-0". Only the two
        // well-tagged dives are stored.
        EXPECT_EQ(storedFiles(), (std::vector<std::string>{serial + "-2016-05-04T10_01_30-0.zml",
                                                             serial + "-2016-05-04T10_02_30-0.zml"}));
        auto& library = Tarvo::LogLibrary::appInstance();
        EXPECT_TRUE(library.hasLog(serial, "2016-05-04T10:01:30"));
        EXPECT_TRUE(library.hasLog(serial, "2016-05-04T10:02:30"));
        EXPECT_FALSE(library.hasLog(serial, "2016-05-04T10:03:30"));
        // The third dive is refused exactly once.
        EXPECT_EQ(log.count("Invalid log tag"), 1u);
        EXPECT_EQ(log.count("LogStore: saving log to"), 2u);
        // No memory dump file is written into the library.
        EXPECT_FALSE(fs::exists(dir / "dumpee.bin"));
        log.clear();
        // Loading again finds both logs already stored and saves nothing.
        EXPECT_EQ(device.loadDevice(), DEVICE_RESULT_OK);
        EXPECT_EQ(storedFiles().size(), 2u);
        EXPECT_EQ(log.count("LogStore: log already in store, skipping"), 2u);
        EXPECT_EQ(log.count("LogStore: saving log to"), 0u);
    }
};

// The minute byte is 17 on the 59- and 60-byte layouts and 23 on the Nerith's.
TEST_F(FirstGenLibraryTest, SelvaStoresItsDives) { storesItsDives<Selva>(Header::old(kFirstTag), 17, kRimoTag); }
TEST_F(FirstGenLibraryTest, NuvexStoresItsDives) { storesItsDives<Nuvex>(Header::old(kFirstTag), 17, kNerithTag); }
TEST_F(FirstGenLibraryTest, RimoStoresItsDives)
{
    storesItsDives<Rimo>(Header::old(kRimoTag, true), 17, kFirstTag);
}
TEST_F(FirstGenLibraryTest, NerithStoresItsDives) { storesItsDives<Nerith>(Header::nerith(), 23, kFirstTag); }
TEST_F(FirstGenLibraryTest, KestrumStoresItsDives)
{
    storesItsDives<Kestrum3>(Header::old(kFirstTag), 17, kRimoTag);
}

TEST_F(FirstGenLibraryTest, FailedDeviceReadIsReportedAndNothingIsStored)
{
    // Loads each model on a portless host and expects the loss to be reported and logged.
    const auto fails = [&](DiveAbs& device) {
        SCOPED_TRACE(device.getClassName());
        log.clear();
        // The host has no port: the memory read fails, and with no line
        // the device is reported lost.
        EXPECT_EQ(device.loadDevice(), DEVICE_RESULT_DEVICE_LOST);
        EXPECT_TRUE(log.contains("loadExerciseLogs: failed with exception: failed to read device memory"));
        // The device subtree is still in the tree after the failure.
        EXPECT_TRUE(device.getTree().get_child_optional("device"));
    };
    Rimo rimo(host());
    Selva selva(host());
    Nuvex nuvex(host());
    Nerith nerith(host());
    Kestrum3 kestrum(host());
    fails(rimo);
    fails(selva);
    fails(nuvex);
    fails(nerith);
    fails(kestrum);
    // No model stored anything.
    EXPECT_TRUE(storedFiles().empty());
    EXPECT_FALSE(fs::exists(dir / "dumpee.bin"));
}

} // namespace
} // namespace tests_Dive_test_first_generation
