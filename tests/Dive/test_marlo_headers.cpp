// The Ulvo and RimoX log headers on the real classes: the header bytes laid
// into a memory image, decoded by the model, compared as XML text; and
// dives of both models through the whole load into the log library.

#include "Dive/MarloRig.h"
#include "Tarvo/Storage/LogLibraryDetail.h"
#include "support/MarloDiveImage.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

namespace tests_Dive_test_marlo_headers {
namespace {

using MarloTest::BlockRig;
using MarloTest::Bytes;
using MarloTest::host;
using MarloTest::Tree;
using MarloTest::xml;
using H = TestSupport::MarloDives::HeaderBytes;
namespace Blocks = TestSupport::DiveBlocks;
namespace fs = std::filesystem;

// Every decode in the header tests lays its payload at this address. HeaderAcrossTheRingEnd uses
// 60398 instead, so that the bytes cross the ring end.
constexpr uint16_t kAt = 1000;

// The header block's payload (without its id) decoded at kAt.
template <class Model>
uint16_t decode(Model& device, const Bytes& block, Tree& log, int left = -1)
{
    // ParseLogHeader is handed what follows the block's first byte. The lengths it reports (263,
    // 113, …) are counted from this payload.
    const Bytes payload(block.begin() + 1, block.end());
    // Puts the payload bytes into the device's memory image, where ParseLogHeader reads them back
    // by address.
    BlockRig::load(device, kAt, payload);
    // When left is negative, the whole payload length is passed as the bytes available. A smaller
    // count lets a test cut the header short; a short or bad header makes ParseLogHeader return 0.
    return device.ParseLogHeader(kAt, uint16_t(left < 0 ? payload.size() : left), log);
}

// Decodes a built header on a device of its model and returns the log tree. When used is given, it
// also receives the count ParseLogHeader returned.
Tree decodeAny(const H& header, uint16_t* used = nullptr)
{
    Tree log;
    uint16_t n = 0;
    // Ulvo headers go to UlvoDevice and every other model to RimoXDevice. The tests only pass the
    // Ulvo and RimoX models here.
    if (header.model() == H::Model::Ulvo) {
        // Each call builds a new device, so one decode starts from no state left by an earlier
        // one.
        UlvoDevice device(host());
        n = decode(device, header.block(), log);
    } else {
        RimoXDevice device(host());
        n = decode(device, header.block(), log);
    }
    // used may be null when a caller needs only the tree.
    if (used)
        *used = n;
    return log;
}

// The XML text of the element at `path`, "" when there is none.
std::string element(const Tree& log, const std::string& path)
{
    // The path is dotted, as in "header.Diving.Gases", and is resolved through nested children by
    // property_tree.
    const auto node = log.get_child_optional(path);
    // A missing element yields "", which is how the field table states that a field must not be
    // written.
    if (!node)
        return "";
    // The node is wrapped under its own last name so that xml() prints it with its tag. For
    // "header.Diving" the name is "Diving". For "header", rfind gives npos, and npos + 1 wraps to
    // 0, so the whole path is used.
    Tree holder;
    holder.add_child(path.substr(path.rfind('.') + 1), *node);
    return xml(holder);
}

// Concatenates n copies of text. An n of zero or less gives "".
std::string repeat(const std::string& text, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += text;
    return out;
}

// One Ulvo version 1 air header with every field set, checked as the exact XML the decoder writes.
TEST(MarloHeaders, UlvoVersion1AirLogAsWritten)
{
    // Version 1 of the Ulvo header, with its default start 2016-05-04 10:20:30 and sample interval
    // 10.
    H h = H::ulvo(1);
    // Depth 1230 and 1234 become Max 12.3 and Avg 12.34 metres. The algorithm times 5 and 3 become
    // 300 and 180 seconds. A used pressure of 200 becomes 2000000, and a surface time of 1:30
    // becomes 5400 seconds.
    h.depths(1230, 1234).duration(2400).algorithmTimes(5, 3).usedPressure(200).surfaceTime(1, 30);
    // Transition code 18 gives 20, conservatism byte 4 gives 2, altitude code 1 gives 1500, and
    // previous depth 1850 gives 18.5.
    h.transitionDepth(18).numberInSeries(2).conservatismByte(4).altitude(1).previousDepth(1850);
    // Surface pressure 1013 becomes 101300 and battery 3300 becomes 3.3. CNS 500 and 5000 become 5
    // and 50, while the OTU values 10 and 300 are written as stored.
    h.daysInSeries(1).surfacePressure(1013).battery(3300).cns(500, 5000).otu(10, 300);
    // Compartment 0 gets nitrogen 7900 and 8000, shown as 790000 and 800000, and helium 10 and 20,
    // shown as 1000 and 2000. Each BGM value of 65535 shows as 1.
    h.tissue(0, 7900, 8000, 10, 20).bgm(65535, 0, 0, 65535);
    uint16_t used = 0;
    const Tree log = decodeAny(h, &used);
    // 260 + 3 is the h.size() + 3 that the field table checks for every row.
    // TagsLengthsAndDescriptors shows that a slice of 259 bytes makes this header fail.
    EXPECT_EQ(used, 260 + 3);

    // Fourteen zero compartments follow compartment 0, so the Ulvo writes fifteen pressures per
    // gas.
    const std::string zeros = repeat("<Pressure>0</Pressure>", 14);
    // Doubles print with seventeen significant digits, hence 3.2999999999999998 and
    // 12.300000000000001. The air oxygen is written as the text 0.210. The end tissue gets an OLF
    // of 50, matching its CNS of 50.
    const std::string expected =
        "<header><Battery>3.2999999999999998</Battery><DateTime>2016-05-04T10:20:30</DateTime>"
        "<Duration>2400</Duration><Depth><Max>12.300000000000001</Max><Avg>12.34</Avg></Depth><Diving>"
        "<DiveMode>Air</DiveMode><Conservatism>2</Conservatism><Altitude>1500</Altitude>"
        "<AlgorithmTransitionDepth>20</AlgorithmTransitionDepth><SurfaceTime>5400</SurfaceTime>"
        "<DaysInSeries>1</DaysInSeries><PreviousDiveDepth>18.5</PreviousDiveDepth>"
        "<NumberInSeries>2</NumberInSeries><SurfacePressure>101300</SurfacePressure>"
        "<AlgorithmBottomTime>300</AlgorithmBottomTime><AlgorithmAscentTime>180</AlgorithmAscentTime>"
        "<Algorithm>Vaskel Merrow BGM</Algorithm>"
        "<Gases><Gas><State>Air</State><Oxygen>0.210</Oxygen><UsedPressure>2000000</UsedPressure></Gas></Gases>"
        "<StartTissue><CNS>5</CNS><OTU>10</OTU><Nitrogen><Pressure>790000</Pressure>" + zeros +
        "</Nitrogen><Helium><Pressure>1000</Pressure>" + zeros +
        "</Helium><BgmNitrogen>1</BgmNitrogen><BgmHelium>0</BgmHelium></StartTissue>"
        "<EndTissue><CNS>50</CNS><OTU>300</OTU><OLF>50</OLF><Nitrogen><Pressure>800000</Pressure>" + zeros +
        "</Nitrogen><Helium><Pressure>2000</Pressure>" + zeros +
        "</Helium><BgmNitrogen>0</BgmNitrogen><BgmHelium>1</BgmHelium></EndTissue>"
        "</Diving><SampleInterval>10</SampleInterval></header>";
    // The whole header element is compared as text, so a change in the order of its children fails
    // here too.
    EXPECT_EQ(element(log, "header"), expected);
    // With no sample block after the header, the log still holds one sample at time 0. An air
    // start adds no events.
    EXPECT_EQ(element(log, "Samples"), "<Samples><Sample><Time>0</Time></Sample></Samples>");
    // The order of the log's children, and the device's identity.
    std::vector<std::string> keys;
    // property_tree keeps children in insertion order, so this walk shows the order in which the
    // decoder added them.
    for (const auto& child : log)
        keys.push_back(child.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"Device", "header", "Samples"}));
    // The log's Device child must equal the identity tree of a new device built on the same host.
    EXPECT_EQ(log.get_child("Device"), UlvoDevice(host()).getDeviceInfoTree());
}

// A RimoX version 2 header in EAN mode. The RimoX has one mixture, nine nitrogen compartments and
// no helium compartments.
TEST(MarloHeaders, RimoXVersion2EanLogAsWritten)
{
    H h = H::rimoX(2);
    // Start gas 2 becomes GasSwitch 3 in the first sample. Used pressure 150 becomes 1500000, and
    // 60 reset minutes become a TimeFromReset of 3600.
    h.mode(H::kEan).startGas(2).usedPressure(150).previousDepth(1850).daysInSeries(3).resetMinutes(60);
    // Mixture 0 in state 1 with 32% oxygen and a PO2 of 14 becomes a Primary gas with PO2 140000.
    // CNS 12800 becomes 0.5, and OTU 12800 and 6400 become 150 and 75. Compartment 8, the last,
    // holds 7900 and 100.
    h.mixture(0, 1, 32, 0, 14).cns(12800, 12800).otu(12800, 6400).tissue(8, 7900, 100).bgm(65535, 0);
    uint16_t used = 0;
    const Tree log = decodeAny(h, &used);
    // The RimoX version 2 header decodes to 110 + 3 bytes used, the length
    // TagsLengthsAndDescriptors also expects.
    EXPECT_EQ(used, 110 + 3);
    // Eight zero compartments come before compartment 8 in each Nitrogen element.
    const std::string zeros = repeat("<Pressure>0</Pressure>", 8);
    EXPECT_EQ(element(log, "header.Diving"),
              "<Diving><DiveMode>EAN</DiveMode><Conservatism>0</Conservatism><Altitude>0</Altitude>"
              "<SurfaceTime>0</SurfaceTime><DaysInSeries>3</DaysInSeries><PreviousDiveDepth>18.5</PreviousDiveDepth>"
              "<NumberInSeries>0</NumberInSeries><SurfacePressure>0</SurfacePressure>"
              "<TimeFromReset>3600</TimeFromReset><Algorithm>Vaskel Technical BGM</Algorithm>"
              "<Gases><Gas><State>Primary</State><Oxygen>0.32000000000000001</Oxygen><Helium>0</Helium>"
              "<PO2>140000</PO2><UsedPressure>1500000</UsedPressure></Gas></Gases>"
              "<StartTissue><CNS>0.5</CNS><OTU>150</OTU><Nitrogen>" + zeros +
                  "<Pressure>790000</Pressure></Nitrogen><BgmNitrogen>1</BgmNitrogen></StartTissue>"
                  "<EndTissue><CNS>0.5</CNS><OTU>75</OTU><OLF>0.5</OLF><Nitrogen>" + zeros +
                  "<Pressure>10000</Pressure></Nitrogen><BgmNitrogen>0</BgmNitrogen></EndTissue></Diving>");
    // The start gas index 2 shows as gas number 3.
    EXPECT_EQ(element(log, "Samples"),
              "<Samples><Sample><Time>0</Time><Events><GasSwitch><GasNumber>3</GasNumber></GasSwitch></Events>"
              "</Sample></Samples>");
}

// One field-table case: a header model and version, an edit to its default fields, and the element
// expected at a dotted path.
struct Row {
    const char* what;
    H::Model model;
    int version;
    // The lambda changes a default header built by H::of, and may leave it unchanged.
    std::function<void(H&)> change;
    const char* path;
    std::string xml; // "" : no such element
};

// Each row decodes one edited header and compares one element. This pins the decoding of each
// field and of its edge values on both models.
TEST(MarloHeaders, UlvoAndRimoXFieldTable)
{
    using M = H::Model;
    // The event a CCR start byte without the high bit gives: a switch to gas 6 with no SetPoint,
    // unlike 0x81.
    const std::string noSetPoint = "<Events><GasSwitch><GasNumber>6</GasNumber></GasSwitch></Events>";
    // The DateTime rows show how start times fall back. A bad hour or second resets the time to
    // 01:00:00. A bad month, day or year resets the date to 1980-01-01. An impossible date such as
    // 30 February gives 1980-01-01T00:00:00.
    const Row rows[] = {
        // Start time: out-of-range dates and times fall back, an impossible
        // calendar date gives the whole fallback.
        {"start", M::Ulvo, 1, [](H&) {}, "header.DateTime", "<DateTime>2016-05-04T10:20:30</DateTime>"},
        {"month 13", M::Ulvo, 1, [](H& h) { h.start(2016, 13, 4, 10, 20, 30); }, "header.DateTime",
         "<DateTime>1980-01-01T10:20:30</DateTime>"},
        {"hour 24", M::Ulvo, 2, [](H& h) { h.start(2016, 5, 4, 24, 20, 30); }, "header.DateTime",
         "<DateTime>2016-05-04T01:00:00</DateTime>"},
        {"second 60", M::RimoX, 1, [](H& h) { h.start(2016, 5, 4, 10, 20, 60); }, "header.DateTime",
         "<DateTime>2016-05-04T01:00:00</DateTime>"},
        {"30 February", M::Ulvo, 1, [](H& h) { h.start(2016, 2, 30, 10, 20, 30); }, "header.DateTime",
         "<DateTime>1980-01-01T00:00:00</DateTime>"},
        {"year 1979", M::RimoX, 2, [](H& h) { h.start(1979, 5, 4, 10, 20, 30); }, "header.DateTime",
         "<DateTime>1980-01-01T10:20:30</DateTime>"},
        {"day 0", M::Ulvo, 1, [](H& h) { h.start(2016, 5, 0, 10, 20, 30); }, "header.DateTime",
         "<DateTime>1980-01-01T10:20:30</DateTime>"},
        // Conservatism: the stored byte - 2, over the whole byte range.
        {"conservatism 0", M::Ulvo, 1, [](H& h) { h.conservatismByte(0); }, "header.Diving.Conservatism",
         "<Conservatism>-2</Conservatism>"},
        {"conservatism 4", M::RimoX, 1, [](H& h) { h.conservatismByte(4); }, "header.Diving.Conservatism",
         "<Conservatism>2</Conservatism>"},
        {"conservatism 200", M::Ulvo, 2, [](H& h) { h.conservatismByte(200); }, "header.Diving.Conservatism",
         "<Conservatism>198</Conservatism>"},
        {"conservatism 255", M::RimoX, 2, [](H& h) { h.conservatismByte(255); }, "header.Diving.Conservatism",
         "<Conservatism>253</Conservatism>"},
        {"surface 1:30", M::Ulvo, 1, [](H& h) { h.surfaceTime(1, 30); }, "header.Diving.SurfaceTime",
         "<SurfaceTime>5400</SurfaceTime>"},
        {"surface 2:30", M::RimoX, 2, [](H& h) { h.surfaceTime(2, 30); }, "header.Diving.SurfaceTime",
         "<SurfaceTime>9000</SurfaceTime>"},
        {"pressure", M::RimoX, 1, [](H& h) { h.surfacePressure(1013); }, "header.Diving.SurfacePressure",
         "<SurfacePressure>101300</SurfacePressure>"},
        {"altitude 2", M::Ulvo, 1, [](H& h) { h.altitude(2); }, "header.Diving.Altitude", "<Altitude>3000</Altitude>"},
        {"altitude 3", M::RimoX, 2, [](H& h) { h.altitude(3); }, "header.Diving.Altitude", "<Altitude>0</Altitude>"},
        // Transition depth: codes 17 to 19 only.
        {"transition 17", M::Ulvo, 1, [](H& h) { h.transitionDepth(17); }, "header.Diving.AlgorithmTransitionDepth",
         "<AlgorithmTransitionDepth>10</AlgorithmTransitionDepth>"},
        {"transition 19", M::Ulvo, 2, [](H& h) { h.transitionDepth(19); }, "header.Diving.AlgorithmTransitionDepth",
         "<AlgorithmTransitionDepth>30</AlgorithmTransitionDepth>"},
        {"transition 16", M::Ulvo, 1, [](H& h) { h.transitionDepth(16); }, "header.Diving.AlgorithmTransitionDepth",
         ""},
        {"transition 20", M::Ulvo, 1, [](H& h) { h.transitionDepth(20); }, "header.Diving.AlgorithmTransitionDepth",
         ""},
        // Time since the tissue reset: version 2, at most 2879 minutes.
        {"reset 2879", M::Ulvo, 2, [](H& h) { h.resetMinutes(2879); }, "header.Diving.TimeFromReset",
         "<TimeFromReset>172740</TimeFromReset>"},
        {"reset 2880", M::Ulvo, 2, [](H& h) { h.resetMinutes(2880); }, "header.Diving.TimeFromReset", ""},
        {"reset 2879 RimoX", M::RimoX, 2, [](H& h) { h.resetMinutes(2879); }, "header.Diving.TimeFromReset",
         "<TimeFromReset>172740</TimeFromReset>"},
        {"reset version 1", M::Ulvo, 1, [](H&) {}, "header.Diving.TimeFromReset", ""},
        {"previous depth V1", M::RimoX, 1, [](H&) {}, "header.Diving.PreviousDiveDepth", ""},
        // Modes without gases or tissues.
        {"mode 6", M::Ulvo, 1, [](H& h) { h.mode(6); }, "header.Diving",
         "<Diving><DiveMode>Unknow</DiveMode><Conservatism>0</Conservatism><Altitude>0</Altitude>"
         "<SurfaceTime>0</SurfaceTime><DaysInSeries>0</DaysInSeries><PreviousDiveDepth>0</PreviousDiveDepth>"
         "<NumberInSeries>0</NumberInSeries><SurfacePressure>0</SurfacePressure>"
         "<AlgorithmBottomTime>0</AlgorithmBottomTime><AlgorithmAscentTime>0</AlgorithmAscentTime>"
         "<StartTissue/><EndTissue/></Diving>"},
        {"free", M::Ulvo, 1, [](H& h) { h.mode(H::kFree); }, "header.Diving.DiveMode", "<DiveMode>Free</DiveMode>"},
        {"free gases", M::Ulvo, 1, [](H& h) { h.mode(H::kFree); }, "header.Diving.Gases", ""},
        {"RimoX mode 4", M::RimoX, 1, [](H& h) { h.mode(H::kMixed); }, "header.Diving.DiveMode",
         "<DiveMode>Unknow</DiveMode>"},
        {"gauge", M::Ulvo, 2, [](H& h) { h.mode(H::kGauge).resetMinutes(5).algorithmTimes(4, 2); }, "header.Diving",
         "<Diving><DiveMode>Gauge</DiveMode><Conservatism>0</Conservatism><Altitude>0</Altitude>"
         "<SurfaceTime>0</SurfaceTime><DaysInSeries>0</DaysInSeries><PreviousDiveDepth>0</PreviousDiveDepth>"
         "<NumberInSeries>0</NumberInSeries><SurfacePressure>0</SurfacePressure><TimeFromReset>300</TimeFromReset>"
         "<Gases><Gas><State>Off</State></Gas></Gases><StartTissue/><EndTissue/></Diving>"},
        {"RimoX gauge", M::RimoX, 1, [](H& h) { h.mode(H::kGauge); }, "header.Diving.Gases",
         "<Gases><Gas><State>Off</State></Gas></Gases>"},
        // Air.
        {"air", M::Ulvo, 1, [](H&) {}, "header.Diving.Gases",
         "<Gases><Gas><State>Air</State><Oxygen>0.210</Oxygen></Gas></Gases>"},
        {"air used 200", M::RimoX, 2, [](H& h) { h.usedPressure(200); }, "header.Diving.Gases",
         "<Gases><Gas><State>Air</State><Oxygen>0.210</Oxygen><UsedPressure>2000000</UsedPressure></Gas></Gases>"},
        {"air sample", M::Ulvo, 1, [](H& h) { h.startGas(0x81); }, "Samples",
         "<Samples><Sample><Time>0</Time></Sample></Samples>"},
        // Mixtures: the used pressure goes to the first gas of the most
        // helium; states above 2 are left out, "Off" ones carry nothing.
        {"EAN gases", M::Ulvo, 1,
         [](H& h) {
             // EAN mode with a used pressure of 150, which must land on one gas only.
             h.mode(H::kEan).usedPressure(150);
             // Gases 1 and 2 both hold the most helium, 35%. The used pressure goes to gas 1, the
             // first of them, and gas 1's state of 2 shows as Secondary.
             h.mixture(0, 1, 21, 0, 14).mixture(1, 2, 18, 35, 14).mixture(2, 1, 18, 35, 12).mixture(3, 1, 30, 10, 16);
             // Mixture 7 has state 3 and is left out. Mixtures 4 to 6 are untouched and print as
             // the three Off gases, so seven gases are written.
             h.mixture(7, 3, 50, 0, 16);
         },
         "header.Diving.Gases",
         "<Gases><Gas><State>Primary</State><Oxygen>0.20999999999999999</Oxygen><PO2>140000</PO2></Gas>"
         "<Gas><State>Secondary</State><Oxygen>0.17999999999999999</Oxygen><Helium>0.34999999999999998</Helium>"
         "<PO2>140000</PO2><UsedPressure>1500000</UsedPressure></Gas>"
         "<Gas><State>Primary</State><Oxygen>0.17999999999999999</Oxygen><Helium>0.34999999999999998</Helium>"
         "<PO2>120000</PO2></Gas>"
         "<Gas><State>Primary</State><Oxygen>0.29999999999999999</Oxygen><Helium>0.10000000000000001</Helium>"
         "<PO2>160000</PO2></Gas>" +
             repeat("<Gas><State>Off</State></Gas>", 3) + "</Gases>"},
        {"EAN start gas", M::Ulvo, 1, [](H& h) { h.mode(H::kEan).startGas(2); }, "Samples.Sample.Events",
         "<Events><GasSwitch><GasNumber>3</GasNumber></GasSwitch></Events>"},
        {"mixed", M::Ulvo, 2, [](H& h) { h.mode(H::kMixed).startGas(0); }, "header.Diving.DiveMode",
         "<DiveMode>Mixed</DiveMode>"},
        // Closed circuit: oxygen, three diluents, then the mixtures; no
        // mixture is chosen by its helium.
        {"CCR gases", M::Ulvo, 1,
         [](H& h) {
             // In CCR the list starts with pure oxygen, then three diluents. A diluent in state 0
             // prints as Off, and one in state 3 prints as Diluent.
             h.mode(H::kCcr).usedPressure(150).diluent(0, 3, 21, 0).diluent(1, 0, 10, 70).diluent(2, 3, 10, 50);
             // The used pressure goes to mixture 0 even though mixture 1 holds helium, unlike the
             // EAN rule.
             h.mixture(0, 1, 50, 0, 16).mixture(1, 1, 18, 40, 14);
             // State 4 is above 2, so mixtures 2 to 7 are all left out and only two mixtures
             // follow the diluents.
             for (int k = 2; k < 8; ++k)
                 h.mixture(k, 4, 0, 0, 0);
         },
         "header.Diving.Gases",
         "<Gases><Gas><State>Oxygen</State><Oxygen>1</Oxygen></Gas>"
         "<Gas><State>Diluent</State><Oxygen>0.20999999999999999</Oxygen><Helium>0</Helium></Gas>"
         "<Gas><State>Off</State></Gas>"
         "<Gas><State>Diluent</State><Oxygen>0.10000000000000001</Oxygen><Helium>0.5</Helium></Gas>"
         "<Gas><State>Primary</State><Oxygen>0.5</Oxygen><PO2>160000</PO2><UsedPressure>1500000</UsedPressure></Gas>"
         "<Gas><State>Primary</State><Oxygen>0.17999999999999999</Oxygen><Helium>0.40000000000000002</Helium>"
         "<PO2>140000</PO2></Gas></Gases>"},
        {"CCR start 0x81", M::Ulvo, 1, [](H& h) { h.mode(H::kCcr).startGas(0x81).setPoint(13); },
         "Samples.Sample.Events",
         "<Events><GasSwitch><GasNumber>3</GasNumber></GasSwitch><SetPoint><Type>Low</Type><PO2>130000</PO2>"
         "</SetPoint></Events>"},
        {"CCR start 0x01", M::Ulvo, 2, [](H& h) { h.mode(H::kCcr).startGas(0x01).setPoint(13); },
         "Samples.Sample.Events", noSetPoint},
        {"CCR mode", M::Ulvo, 1, [](H& h) { h.mode(H::kCcr); }, "header.Diving.DiveMode", "<DiveMode>CCR</DiveMode>"},
        // Oxygen toxicity: the Ulvo counts, the RimoX scales by 25600.
        {"OLF from CNS", M::Ulvo, 1, [](H& h) { h.cns(0, 5000).otu(0, 300); }, "header.Diving.EndTissue.OLF",
         "<OLF>50</OLF>"},
        {"OLF from OTU", M::Ulvo, 2, [](H& h) { h.cns(0, 1000).otu(0, 6000); }, "header.Diving.EndTissue.OLF",
         "<OLF>20</OLF>"},
        {"RimoX OLF", M::RimoX, 1, [](H& h) { h.cns(0, 12800).otu(0, 6400); }, "header.Diving.EndTissue.OLF",
         "<OLF>0.5</OLF>"},
        {"RimoX OTU", M::RimoX, 1, [](H& h) { h.otu(12800, 0); }, "header.Diving.StartTissue.OTU", "<OTU>150</OTU>"},
        {"RimoX no helium", M::RimoX, 2, [](H&) {}, "header.Diving.StartTissue.Helium", ""},
        // The RimoX's one mixture.
        {"RimoX V1 off", M::RimoX, 1, [](H& h) { h.mode(H::kEan).usedPressure(150).mixture(0, 0, 21, 0, 14); },
         "header.Diving.Gases",
         "<Gases><Gas><State>Off</State><Oxygen>0.20999999999999999</Oxygen><Helium>0</Helium><PO2>140000</PO2>"
         "<UsedPressure>1500000</UsedPressure></Gas></Gases>"},
        {"RimoX V1 off, no pressure", M::RimoX, 1, [](H& h) { h.mode(H::kEan).mixture(0, 0, 21, 0, 14); },
         "header.Diving.Gases",
         "<Gases><Gas><State>Off</State><Oxygen>0.20999999999999999</Oxygen><Helium>0</Helium><PO2>140000</PO2>"
         "</Gas></Gases>"},
        {"RimoX V2 off", M::RimoX, 2, [](H& h) { h.mode(H::kEan).usedPressure(150).mixture(0, 0, 21, 0, 14); },
         "header.Diving.Gases", "<Gases><Gas><State>Off</State></Gas></Gases>"},
        {"RimoX state 3", M::RimoX, 2, [](H& h) { h.mode(H::kEan).mixture(0, 3, 21, 0, 14); }, "header.Diving.Gases",
         ""},
        {"RimoX start gas", M::RimoX, 1, [](H& h) { h.mode(H::kEan).startGas(0x81); }, "Samples.Sample.Events",
         "<Events><GasSwitch><GasNumber>130</GasNumber></GasSwitch></Events>"},
    };
    // Every row starts from a new default header, so no row's edits reach the next one.
    for (const auto& row : rows) {
        // Names the row in any failure message, because the loop shares one test.
        SCOPED_TRACE(row.what);
        H h = H::of(row.model, row.version);
        row.change(h);
        uint16_t used = 0;
        const Tree log = decodeAny(h, &used);
        // No field value changes how much of the block is consumed: the length depends only on
        // model and version.
        EXPECT_EQ(used, h.size() + 3);
        EXPECT_EQ(element(log, row.path), row.xml);
    }
}

// GasNumber's results for a start-gas index, a flag and a count. Index 1 gives 3 with the flag and
// 6 without it, as the CCR rows with start bytes 0x81 and 0x01 also show.
TEST(MarloHeaders, UlvoGasNumbers)
{
    const UlvoDevice device(host());
    EXPECT_EQ(device.GasNumber(1, true, 8), 3);
    EXPECT_EQ(device.GasNumber(1, false, 8), 6);
    EXPECT_EQ(device.GasNumber(0, true, 8), 2);
    EXPECT_EQ(device.GasNumber(2, false, 4), 3);
    EXPECT_EQ(device.GasNumber(2, true, 6), 3);
}

TEST(MarloHeaders, TagsLengthsAndDescriptors)
{
    // Captures the log lines written while the test runs, so the tag messages can be counted after
    // the loop.
    DeviceTest::LogCapture lines;
    struct Case {
        const char* what;
        H header;
        // A smaller count is passed as the bytes available after the block id.
        int left; // -1: the whole block
        uint16_t result;
    };
    const H ulvo1 = H::ulvo(1), ulvo2 = H::ulvo(2), rimo1 = H::rimoX(1), rimo2 = H::rimoX(2);
    // A complete header returns 263, 265, 105 or 113. One byte less than 260, 262, 102 or 110
    // returns 0, so those are the fixed header lengths.
    const Case cases[] = {
        {"Ulvo V1", ulvo1, -1, 263},
        {"Ulvo V2", ulvo2, -1, 265},
        {"RimoX V1", rimo1, -1, 105},
        {"RimoX V2", rimo2, -1, 113},
        {"three bytes", ulvo1, 3, 0},
        {"Ulvo V1 one byte short", ulvo1, 259, 0},
        {"Ulvo V2 one byte short", ulvo2, 261, 0},
        {"RimoX V1 one byte short", rimo1, 101, 0},
        {"RimoX V2 one byte short", rimo2, 109, 0},
        {"descriptors cut", rimo2, 112, 0},
        {"no descriptor", H::ulvo(1).descriptorCount(0), -1, 0},
        {"32 descriptors", H::rimoX(1).descriptorCount(32), -1, 0},
        {"RimoX tag on the Ulvo", H::ulvo(1).tag(H::kTechnicalTagV1), -1, 0},
        {"Ulvo tag on the RimoX", H::rimoX(2).tag(H::kUlvoTagV2), -1, 0},
        {"SelvaX tag on the RimoX", H::rimoX(1).tag(H::kSelvaXTagV1Three), -1, 0},
    };
    // Each case decodes on the device of its header's model. A wrong tag is then always met by the
    // other model's or a third model's decoder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tree log;
        uint16_t used = 0;
        if (c.header.model() == H::Model::Ulvo) {
            UlvoDevice device(host());
            used = decode(device, c.header.block(), log, c.left);
        } else {
            RimoXDevice device(host());
            used = decode(device, c.header.block(), log, c.left);
        }
        EXPECT_EQ(used, c.result);
    }
    // Only the three wrong tags log "Invalid log tag"; short slices and bad descriptor counts do
    // not. Each line carries two hex values.
    EXPECT_EQ(lines.count("Invalid log tag: "), 3u);
    EXPECT_TRUE(lines.contains("Invalid log tag: 1871c062/18922062"));
    EXPECT_TRUE(lines.contains("Invalid log tag: 18924062/1871c062"));
    EXPECT_TRUE(lines.contains("Invalid log tag: 1871c063/1871c062"));
}

// A header whose bytes wrap from the ring's end to its start must decode as if laid in one piece.
TEST(MarloHeaders, HeaderAcrossTheRingEnd)
{
    // The ring ends at 60400: the tag's first two bytes are its last.
    const H h = H::ulvo(2).mode(H::kEan).startGas(3);
    const Bytes block = h.block();
    const Bytes payload(block.begin() + 1, block.end());
    UlvoDevice device(host());
    // Loaded at 60398, only two payload bytes fit before the ring end and the rest wrap to the
    // start.
    BlockRig::load(device, 60398, payload);
    Tree log;
    // 265 is the same count an unwrapped Ulvo version 2 header gives.
    EXPECT_EQ(device.ParseLogHeader(60398, uint16_t(payload.size()), log), 265);
    EXPECT_EQ(log.get("header.DateTime", ""), "2016-05-04T10:20:30");
    // Start gas 3 becomes gas number 4, read from bytes past the wrap.
    EXPECT_EQ(log.get("Samples.Sample.Events.GasSwitch.GasNumber", ""), "4");
}

// ---- Whole dives through the engine and the store ---------------------------------

Bytes dive(const H& header, const Bytes& values = {10, 11})
{
    // A dive as the ring holds it: its header block followed by one sample block carrying the
    // given values, two by default.
    return Blocks::join({header.block(), Blocks::samples(1, uint16_t(values.size()), values)});
}

// Lays the dives one after another from 20000 in a ring image with the same geometry for every
// store test.
Bytes ringOf(const std::vector<Bytes>& dives)
{
    TestSupport::DiveRingImage ring(400, 60000);
    ring.layDives(20000, dives);
    return ring.image();
}

// A whole Ulvo dive through loadEeprom and ParseLogs, checking that header fields reach the sample
// stream.
TEST(MarloDives, UlvoHeaderPrimesTheEngine)
{
    // Sample interval from byte 33, start state and alarms from 56 and 52.
    H h = H::ulvo(2).mode(H::kCcr).startGas(0x81).setPoint(12).sampleInterval(20).startFlags(0, 0, 0, 0);
    UlvoDevice device(host());
    const Bytes image = ringOf({dive(h, {10, 11, 12})});
    device.setExtFlash(image.data(), uint32_t(image.size()));
    // ParseLogs reads the memory that loadEeprom prepared, so this must succeed first.
    ASSERT_TRUE(device.loadEeprom());
    Tree logs;
    device.ParseLogs(logs);
    // A single-dive ring must give exactly one log child.
    ASSERT_EQ(logs.count("log"), 1u);
    const Tree& log = logs.get_child("log");
    std::vector<std::string> times;
    for (const auto& sample : log.get_child("Samples"))
        times.push_back(sample.second.get("Time", ""));
    // The header's sample at 0 and the three values give four times, 20 seconds apart.
    EXPECT_EQ(times, (std::vector<std::string>{"0", "20", "40", "60"}));
    // Set point 12 shows as PO2 120000 in the first sample's events.
    EXPECT_EQ(log.get("Samples.Sample.Events.SetPoint.PO2", ""), "120000");
}

// The store tests' fixture. dir, log and pointLibraryAt come from LibraryTest.
class MarloStore : public MarloTest::LibraryTest {
protected:
    // The library and its directory emptied, for the next case.
    void emptyDirectory()
    {
        // Removes every file and subdirectory in dir. The library is then pointed at dir again so
        // that it starts from the emptied directory.
        for (const auto& e : fs::directory_iterator(dir))
            fs::remove_all(e.path());
        pointLibraryAt(dir);
    }
    // The converted .zml file names in dir, sorted because directory_iterator gives no set order.
    std::vector<std::string> zmlFiles() const
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".zml")
                out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Dives whose header fails are left out of one load without failing it, and a later load with
// whole headers stores exactly those dives.
TEST_F(MarloStore, BadHeadersCostTheirDiveOnlyAndAreTriedAgain)
{
    UlvoDevice device(host());
    const std::string serial = device.getDeviceInfoTree().get("serial", "");
    auto& library = Tarvo::LogLibrary::appInstance();
    // Four Ulvo dives two hours apart, so each is stored under its own start time.
    const H a = H::ulvo(1).start(2016, 5, 4, 9, 0, 0);
    const H b = H::ulvo(2).start(2016, 5, 4, 11, 0, 0);
    const H c = H::ulvo(2).start(2016, 5, 4, 13, 0, 0);
    const H d = H::ulvo(1).start(2016, 5, 4, 15, 0, 0);
    // B carries another model's tag, D declares no descriptors.
    H badB = b;
    // B's tag is the technical model's, so the Ulvo decoder rejects it.
    badB.tag(H::kTechnicalTagV2);
    H badD = d;
    // A descriptor count of zero is rejected, as in TagsLengthsAndDescriptors.
    badD.descriptorCount(0);
    Bytes image = ringOf({dive(a), dive(badB), dive(c), dive(badD)});
    device.setExtFlash(image.data(), uint32_t(image.size()));
    // The load answers OK for what it stored, and counts the two dives it
    // had to leave out, with one ERROR naming how many.
    EXPECT_EQ(device.loadDevice(), DEVICE_RESULT_OK);
    // B and D are the two dives counted as left out.
    EXPECT_EQ(device.logsLeftOut(), 2u);
    EXPECT_EQ(log.count("2 dives could not be read and were left out; they are tried again at the next sync"), 1u);
    // The wrong tag is said once, with no second line blaming the block size.
    EXPECT_TRUE(log.contains("Invalid log tag: 18724062/18922062"));
    // After a rejected tag, no second line about the block size is written.
    EXPECT_EQ(log.count("Log too small for log block ID 0"), 0u);
    EXPECT_TRUE(library.hasLog(serial, "2016-05-04T09:00:00"));
    EXPECT_FALSE(library.hasLog(serial, "2016-05-04T11:00:00"));
    EXPECT_TRUE(library.hasLog(serial, "2016-05-04T13:00:00"));
    EXPECT_FALSE(library.hasLog(serial, "2016-05-04T15:00:00"));
    // C is third on the ring, but its log file is numbered 1 because left-out B takes no number.
    EXPECT_TRUE(log.contains("log-" + serial + "-2016-05-04T13_00_00-1.xml"));

    // The device's next memory holds B and D whole: both are stored, A and C
    // stay as they were.
    log.clear();
    UlvoDevice again(host());
    // The same four starts with B and D whole.
    image = ringOf({dive(a), dive(b), dive(c), dive(d)});
    again.setExtFlash(image.data(), uint32_t(image.size()));
    EXPECT_EQ(again.loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(again.logsLeftOut(), 0u);
    EXPECT_FALSE(log.contains("left out"));
    // A and C are found in the store and skipped; only B and D are saved.
    EXPECT_EQ(log.count("LogStore: log already in store, skipping"), 2u);
    // Every dive ends up with one .zml file, named by serial, start with '_' for ':', and the
    // suffix -0.
    EXPECT_EQ(zmlFiles(), (std::vector<std::string>{
                              serial + "-2016-05-04T09_00_00-0.zml", serial + "-2016-05-04T11_00_00-0.zml",
                              serial + "-2016-05-04T13_00_00-0.zml", serial + "-2016-05-04T15_00_00-0.zml"}));
}

// A RimoX ring whose middle dive is cut inside its header loses only that dive.
TEST_F(MarloStore, RimoXShortHeaderDropsThatDive)
{
    RimoXDevice device(host());
    const std::string serial = device.getDeviceInfoTree().get("serial", "");
    // The second dive's slice ends inside its header.
    Bytes cut = H::rimoX(2).start(2017, 1, 2, 3, 4, 5).block();
    // Sixty bytes is short of the 110-byte RimoX version 2 header, so the decoder meets a header
    // that is too small.
    cut.resize(60);
    const Bytes image = ringOf({dive(H::rimoX(1).start(2017, 1, 2, 1, 0, 0)), cut,
                                dive(H::rimoX(2).start(2017, 1, 2, 5, 0, 0))});
    device.setExtFlash(image.data(), uint32_t(image.size()));
    EXPECT_EQ(device.loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(zmlFiles(), (std::vector<std::string>{serial + "-2017-01-02T01_00_00-0.zml",
                                                    serial + "-2017-01-02T05_00_00-0.zml"}));
    // A cut header is reported as too small, unlike the wrong tag in the Ulvo test.
    EXPECT_TRUE(log.contains("Log too small for log block ID 0"));
    EXPECT_EQ(device.logsLeftOut(), 1u);
}

// Dives without a valid date share the fallback start, so their keys add the dive's checksum.
TEST_F(MarloStore, DivesWithoutADateAreEachStoredOnce)
{
    // Three dives whose dates the device did not keep all start at the
    // fallback 1980-01-01T00:00:00, beside one with a date. Each gets a key of its own, stored once; a second load
    // stores nothing, and the dated dive keeps its plain key and name.
    UlvoDevice device(host());
    const std::string serial = device.getDeviceInfoTree().get("serial", "");
    auto& library = Tarvo::LogLibrary::appInstance();
    // 30 February gives the fallback start in each of three dives. The first and third carry the
    // same samples but different header years.
    const Bytes image = ringOf({dive(H::ulvo(1).start(2016, 2, 30, 8, 0, 0), {10, 11}),
                                dive(H::ulvo(1).start(2017, 2, 30, 9, 0, 0), {12, 13}),
                                dive(H::ulvo(1).start(2018, 2, 30, 10, 0, 0), {10, 11}),
                                dive(H::ulvo(1).start(2017, 3, 1, 9, 0, 0))});
    device.setExtFlash(image.data(), uint32_t(image.size()));
    EXPECT_EQ(device.loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(device.logsLeftOut(), 0u);
    EXPECT_FALSE(log.contains("already in store"));
    // No warning is logged for three dives sharing a start, since each gets its own key.
    EXPECT_FALSE(log.contains("WARNING"));

    // The load keeps one checksum per dive, in ring order; the undated dives are the first three.
    const auto checksums = device.logChecksums();
    ASSERT_EQ(checksums.size(), 4u);
    std::vector<std::string> keys;
    for (int i = 0; i < 3; ++i) {
        char hex[9];
        // %08x writes exactly eight lowercase hex digits, and hex has room for them and the
        // terminator.
        std::snprintf(hex, sizeof hex, "%08x", unsigned(checksums[i]));
        // The key of an undated dive is the fallback start, a dash and its checksum in hex.
        keys.push_back(std::string("1980-01-01T00:00:00-") + hex);
        EXPECT_TRUE(library.hasLog(serial, keys.back())) << keys.back();
        std::string stamp = keys.back();
        // File names use '_' where the key has ':'.
        std::replace(stamp.begin(), stamp.end(), ':', '_');
        // The number after the stamp is the dive's place among the dives read, 0 to 2 here.
        EXPECT_TRUE(log.contains("log-" + serial + "-" + stamp + "-" + std::to_string(i) + ".xml")) << stamp;
    }
    // The first and third dives' samples match, yet their keys differ, so the checksum covers more
    // than the sample values.
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(keys[0], keys[2]);
    // No dive is stored under the bare fallback start.
    EXPECT_FALSE(library.hasLog(serial, "1980-01-01T00:00:00"));
    // A dated dive keeps the start alone as its key, and its file is numbered 3.
    EXPECT_TRUE(library.hasLog(serial, "2017-03-01T09:00:00"));
    EXPECT_TRUE(log.contains("log-" + serial + "-2017-03-01T09_00_00-3.xml"));
    EXPECT_EQ(zmlFiles().size(), 4u);

    // The next sync finds every one of them stored.
    log.clear();
    UlvoDevice again(host());
    again.setExtFlash(image.data(), uint32_t(image.size()));
    EXPECT_EQ(again.loadDevice(), DEVICE_RESULT_OK);
    // A second load over the same image skips all four and writes no new file.
    EXPECT_EQ(log.count("LogStore: log already in store, skipping"), 4u);
    EXPECT_FALSE(log.contains("saving log"));
    EXPECT_EQ(zmlFiles().size(), 4u);
}

// Starts the decoder made up from a time of day the device did not keep,
// and a start two dives share: every dive is stored, each once.
TEST_F(MarloStore, DivesThatShareAStartAreEachStoredOnce)
{
    // NuvexT headers of version 1 are built for these stores, and each case copies this one before
    // setting its start.
    const H nuvexT = H::of(H::Model::NuvexT, 1);
    struct Case {
        const char* name;
        std::vector<Bytes> dives;
        std::string start; // the start both dives give
    };
    // Hour 24 falls back to 01:00:00 on the same date, so both dives of the first case share that
    // start, as the second case's dives share 09:00.
    const Case cases[] = {
        {"hour 24", {dive(H(nuvexT).start(2016, 5, 1, 24, 0, 0), {10, 11}),
                     dive(H(nuvexT).start(2016, 5, 1, 24, 30, 0), {12, 13})},
         "2016-05-01T01:00:00"},
        {"the same start", {dive(H(nuvexT).start(2016, 5, 1, 9, 0, 0), {10, 11}),
                            dive(H(nuvexT).start(2016, 5, 1, 9, 0, 0), {12, 13})},
         "2016-05-01T09:00:00"},
    };
    auto& library = Tarvo::LogLibrary::appInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty directory and library, so the first case's files do not
        // count in the second.
        emptyDirectory();
        log.clear();
        NuvexTDevice device(host());
        const std::string serial = device.getDeviceInfoTree().get("serial", "");
        const Bytes image = ringOf(c.dives);
        device.setExtFlash(image.data(), uint32_t(image.size()));
        EXPECT_EQ(device.loadDevice(), DEVICE_RESULT_OK);
        ASSERT_EQ(device.logChecksums().size(), 2u);
        // Both dives of a shared start are stored under the start plus their checksum, never under
        // the start alone.
        for (uint32_t checksum : device.logChecksums()) {
            char hex[9];
            std::snprintf(hex, sizeof hex, "%08x", unsigned(checksum));
            EXPECT_TRUE(library.hasLog(serial, c.start + "-" + hex)) << hex;
        }
        EXPECT_FALSE(library.hasLog(serial, c.start));
        EXPECT_FALSE(log.contains("already in store"));
        EXPECT_EQ(zmlFiles().size(), 2u);

        // The next sync finds both stored; so does one that meets only one
        // of them, the other gone from the device's ring.
        for (const std::vector<Bytes>& ring : {c.dives, std::vector<Bytes>{c.dives[1]}}) {
            log.clear();
            NuvexTDevice again(host());
            const Bytes next = ringOf(ring);
            again.setExtFlash(next.data(), uint32_t(next.size()));
            EXPECT_EQ(again.loadDevice(), DEVICE_RESULT_OK);
            // The skip count equals the number of dives in that pass's ring: two, then one.
            EXPECT_EQ(log.count("LogStore: log already in store, skipping"), ring.size());
            EXPECT_FALSE(log.contains("saving log"));
            EXPECT_EQ(zmlFiles().size(), 2u);
        }
    }
}

// A dive an earlier sync stored under its start, and another dive of that
// start that a later sync meets alone: both are kept, each once.
TEST_F(MarloStore, ADiveOfAStartAnEarlierSyncStoredIsStoredBesideIt)
{
    const H nuvexT = H::of(H::Model::NuvexT, 1);
    const Bytes a = dive(H(nuvexT).start(2016, 5, 1, 9, 0, 0), {10, 11});
    const Bytes b = dive(H(nuvexT).start(2016, 5, 1, 9, 0, 0), {12, 13});
    auto& library = Tarvo::LogLibrary::appInstance();
    std::string serial;
    std::vector<uint32_t> checksums;
    // Each sync stores the dive it has not seen, and only that one.
    const std::pair<std::vector<Bytes>, std::size_t> syncs[] = {{{a}, 1}, {{b}, 1}, {{a, b}, 0}};
    // The serial and checksums are kept from each sync, so the last, with a and b, leaves b's
    // checksum at index 1.
    for (const auto& [ring, stored] : syncs) {
        log.clear();
        NuvexTDevice device(host());
        serial = device.getDeviceInfoTree().get("serial", "");
        const Bytes image = ringOf(ring);
        device.setExtFlash(image.data(), uint32_t(image.size()));
        EXPECT_EQ(device.loadDevice(), DEVICE_RESULT_OK);
        EXPECT_EQ(log.count("LogStore: saving log"), stored) << ring.size();
        checksums = device.logChecksums();
    }
    ASSERT_EQ(checksums.size(), 2u);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", unsigned(checksums[1]));
    // The first dive stored keeps the plain start as its key, while the later one of that start
    // gets the start with its checksum.
    EXPECT_TRUE(library.hasLog(serial, "2016-05-01T09:00:00"));
    EXPECT_TRUE(library.hasLog(serial, std::string("2016-05-01T09:00:00-") + hex));
    EXPECT_EQ(zmlFiles().size(), 2u);
}

// A ring whose index does not check hides dives the load cannot count: the
// load fails and says why.
TEST_F(MarloStore, AnIndexThatDoesNotCheckFailsTheLoad)
{
    const H nuvexT = H::of(H::Model::NuvexT, 1);
    TestSupport::DiveRingImage ring(400, 60000);
    ring.layDives(20000, {dive(H(nuvexT).start(2016, 5, 1, 9, 0, 0)), dive(H(nuvexT).start(2016, 5, 2, 9, 0, 0)),
                          dive(H(nuvexT).start(2016, 5, 3, 9, 0, 0))});
    // Adding one to the computed checksum makes the stored value disagree with the index.
    ring.setChecksum(uint16_t(ring.checksum() + 1));
    NuvexTDevice device(host());
    device.setExtFlash(ring.image().data(), uint32_t(ring.image().size()));
    EXPECT_EQ(device.loadDevice(), DEVICE_RESULT_ERROR);
    // A single ERROR line is written for the failed index.
    EXPECT_EQ(log.count("ERROR"), 1u);
    EXPECT_TRUE(log.contains("The log index does not check: the dives in the device memory cannot be found"));
    // Failing the load stores none of the three well-formed dives.
    EXPECT_TRUE(zmlFiles().empty());
}

// An older version kept one entry for all dives of the fallback start,
// under the start alone: the first it met. The dive that entry's file holds
// is not stored again under its own key; the entry stays as it was (its
// key, file and upload mark) and learns the dive's key. The others are
// stored, each once; an entry whose file holds another dive changes nothing.
TEST_F(MarloStore, ADiveAnOlderVersionStoredUnderTheSharedStartIsNotStoredAgain)
{
    struct Case {
        const char* name;
        Bytes olderDive; // what the older version stored
        bool adopted;
    };
    // a, b and c all have 30 February dates and so the fallback start. c's three samples keep its
    // checksum apart from a's.
    const Bytes a = dive(H::ulvo(1).start(2016, 2, 30, 8, 0, 0), {10, 11});
    const Bytes b = dive(H::ulvo(1).start(2017, 2, 30, 9, 0, 0), {12, 13});
    const Bytes c = dive(H::ulvo(1).start(2018, 2, 30, 10, 0, 0), {10, 11, 12});
    const Bytes dated = dive(H::ulvo(1).start(2017, 3, 1, 9, 0, 0));
    const Case cases[] = {{"the first dive", a, true},
                          {"a dive the device no longer holds", dive(H::ulvo(1).start(2016, 2, 30, 8, 0, 0), {10, 12}),
                           false}};
    auto& library = Tarvo::LogLibrary::appInstance();
    // Every case rebuilds the older library in an emptied directory.
    for (const Case& c0 : cases) {
        SCOPED_TRACE(c0.name);
        emptyDirectory();
        const std::string shared = "1980-01-01T00:00:00";
        std::string serial;
        {
            // The library as the older version left it: the dive's log
            // written as "log-<serial>-<start>-0.xml", entered under the
            // start, converted, uploaded.
            UlvoDevice older(host());
            const Bytes image = ringOf({c0.olderDive});
            older.setExtFlash(image.data(), uint32_t(image.size()));
            ASSERT_TRUE(older.loadEeprom());
            Tree logs;
            older.ParseLogs(logs);
            ASSERT_EQ(logs.count("log"), 1u);
            const Tree identity = older.getDeviceInfoTree();
            serial = identity.get("serial", "");
            // The name an older version gave: the serial, the start with '_' and the index 0.
            const std::string name = "log-" + serial + "-1980-01-01T00_00_00-0.xml";
            // The older dive's log is written as tab-indented UTF-8 XML, the layout the library
            // reads back.
            boost::property_tree::write_xml((dir / name).string(), logs.get_child("log"), std::locale(),
                                            boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
            Tree entry;
            entry.put("LogTime", shared);
            entry.put("SyncedTime", "2019-04-01T10:00:00");
            entry.put("Filename", name);
            entry.put("LogType", "dive");
            entry.put_child("device", identity);
            // The entry is keyed by the shared start alone, with no DiveKey, as an older version
            // left it.
            library.addDeviceLog(identity, entry);
            Tree mark;
            mark.put("PVSyncTime", "2019-04-01T10:00:05");
            // The PVSyncTime mark is the upload mark that must survive the next sync unchanged.
            ASSERT_TRUE(library.updateDeviceLogInfo(serial, shared, mark, Tree(), true));
        }
        // By this point the library has given the entry a converted ZmlFilename; its whole tree is
        // kept to compare after the sync.
        const Tree before = library.getDeviceLog(serial, shared);
        const std::string olderFile = before.get("ZmlFilename", "");
        ASSERT_EQ(olderFile, serial + "-1980-01-01T00_00_00-0.zml");
        // Reloading from disk makes the sync meet the library as it would after a restart.
        ASSERT_TRUE(library.load());

        log.clear();
        UlvoDevice device(host());
        // The dated dive sits third, so the undated dives a, b and c are at indices 0, 1 and 3.
        const Bytes image = ringOf({a, b, dated, c});
        device.setExtFlash(image.data(), uint32_t(image.size()));
        EXPECT_EQ(device.loadDevice(), DEVICE_RESULT_OK);
        std::vector<std::string> keys;
        // keys holds the own keys of a, b and c in that order.
        for (std::size_t i : {0u, 1u, 3u}) {
            char hex[9];
            std::snprintf(hex, sizeof hex, "%08x", unsigned(device.logChecksums().at(i)));
            keys.push_back(shared + "-" + hex);
        }
        // The older entry is kept whole, its file too.
        Tree after = library.getDeviceLog(serial, shared);
        EXPECT_EQ(after.get("ZmlFilename", ""), olderFile);
        EXPECT_EQ(after.get("PVSyncTime", ""), "2019-04-01T10:00:05");
        EXPECT_TRUE(fs::exists(dir / olderFile));
        // Only an entry whose file holds a learns a's key.
        EXPECT_EQ(after.get("DiveKey", ""), c0.adopted ? keys[0] : "");
        // Without DiveKey, the entry must equal what it was before the sync, filename and upload
        // mark included.
        after.erase("DiveKey");
        EXPECT_EQ(after, before);
        // a is stored under its own key only when the older entry holds another dive.
        EXPECT_EQ(library.hasLog(serial, keys[0]), !c0.adopted);
        EXPECT_TRUE(library.hasLog(serial, keys[1]));
        EXPECT_TRUE(library.hasLog(serial, keys[2]));
        EXPECT_EQ(log.contains("LogStore: the dive " + keys[0] + " is the one stored as " + olderFile + " under " +
                               shared + "; not stored again"),
                  c0.adopted);
        // Adopted: the older entry plus b, c and the dated dive make four. Otherwise a is added as
        // well, making five.
        const std::size_t stored = c0.adopted ? 4u : 5u;
        EXPECT_EQ(zmlFiles().size(), stored);
        EXPECT_EQ(library.getDeviceLogs(serial).size(), stored);

        // The next sync, after a restart, stores nothing.
        ASSERT_TRUE(library.load());
        EXPECT_EQ(library.getDeviceLog(serial, shared).get("DiveKey", ""), c0.adopted ? keys[0] : "");
        log.clear();
        UlvoDevice again(host());
        again.setExtFlash(image.data(), uint32_t(image.size()));
        EXPECT_EQ(again.loadDevice(), DEVICE_RESULT_OK);
        // All four dives on the ring are found, the adopted a through the older entry's key.
        EXPECT_EQ(log.count("LogStore: log already in store, skipping"), 4u);
        EXPECT_FALSE(log.contains("saving log"));
        EXPECT_EQ(zmlFiles().size(), stored);
    }
}

// A dated dive an older version stored under its start, its entry naming
// no dive, and a later sync that meets one dive of that start alone: the
// entry's file tells whether it is that dive (the entry learns its key,
// nothing is stored) or another one (stored beside it); the next sync
// stores nothing.
TEST_F(MarloStore, ADatedEntryOfAnOlderVersionIsSettledByItsFile)
{
    const H selvaX = H::of(H::Model::SelvaX, 1);
    const Bytes older = dive(H(selvaX).start(2016, 5, 1, 9, 0, 0), {10, 11});
    const Bytes other = dive(H(selvaX).start(2016, 5, 1, 9, 0, 0), {12, 13});
    const std::string start = "2016-05-01T09:00:00";
    struct Case {
        const char* name;
        Bytes met;
        bool same;
    };
    // The first case meets the dive in the older file; the second meets another dive with the same
    // start and different samples.
    const Case cases[] = {{"the very dive", older, true}, {"another dive of that start", other, false}};
    auto& library = Tarvo::LogLibrary::appInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emptyDirectory();
        std::string serial;
        {
            // The library as the older version left it.
            SelvaXDevice device(host());
            const Bytes image = ringOf({older});
            device.setExtFlash(image.data(), uint32_t(image.size()));
            ASSERT_TRUE(device.loadEeprom());
            Tree logs;
            device.ParseLogs(logs);
            ASSERT_EQ(logs.count("log"), 1u);
            const Tree identity = device.getDeviceInfoTree();
            serial = identity.get("serial", "");
            const std::string name = "log-" + serial + "-2016-05-01T09_00_00-0.xml";
            boost::property_tree::write_xml((dir / name).string(), logs.get_child("log"), std::locale(),
                                            boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
            // This entry has no upload mark, unlike the undated case.
            Tree entry;
            entry.put("LogTime", start);
            entry.put("Filename", name);
            entry.put("LogType", "dive");
            entry.put_child("device", identity);
            library.addDeviceLog(identity, entry);
        }
        // The load gives the entry its converted file, which must exist before the file can settle
        // a later dive.
        ASSERT_TRUE(library.load());
        const std::string olderFile = library.getDeviceLog(serial, start).get("ZmlFilename", "");
        ASSERT_FALSE(olderFile.empty());

        // The second sync must repeat the first one's outcome while storing nothing new.
        for (int sync = 0; sync < 2; ++sync) {
            log.clear();
            SelvaXDevice device(host());
            const Bytes image = ringOf({c.met});
            device.setExtFlash(image.data(), uint32_t(image.size()));
            EXPECT_EQ(device.loadDevice(), DEVICE_RESULT_OK);
            EXPECT_EQ(device.logsLeftOut(), 0u);
            ASSERT_EQ(device.logChecksums().size(), 1u);
            char hex[9];
            std::snprintf(hex, sizeof hex, "%08x", unsigned(device.logChecksums()[0]));
            const std::string own = start + "-" + hex;
            // Only the first sync of another dive saves it, under its own key.
            EXPECT_EQ(log.count("LogStore: saving log"), sync == 0 && !c.same ? 1u : 0u) << sync;
            EXPECT_EQ(library.getDeviceLog(serial, start).get("DiveKey", ""), c.same ? own : "");
            EXPECT_EQ(library.getDeviceLog(serial, start).get("ZmlFilename", ""), olderFile);
            // Storing the met dive under its own key happens only when it is not the older dive.
            EXPECT_EQ(library.hasLog(serial, own), !c.same);
            EXPECT_EQ(zmlFiles().size(), c.same ? 1u : 2u);
        }
    }
}

// The entries a forked load makes before it is killed; the one it is
// killed at, counted from 1.
int g_entries = 0;
// g_entries counts observer calls in the forked child and g_killAt is the call that ends it. Both
// are set only in the child.
int g_killAt = 0;

void killAtEntry(const Tree&, const Tree&)
{
    // _exit ends the child at once, without destructors or atexit handlers, so the load stops as a
    // crash would. Exit status 0 tells the parent the kill was reached.
    if (++g_entries == g_killAt)
        ::_exit(0);
}

// Fixture for loads killed mid-run, comparing the files on disk with the files the index names.
class MarloCrash : public MarloStore {
protected:
    // The files of the data directory besides the index and its copy.
    std::set<std::string> files() const
    {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            // The index and its backup are not log files, so they are kept out of the comparison.
            if (name != Tarvo::LogLibrary::kIndexFileName && name != Tarvo::LogLibrary::kIndexBackupFileName)
                out.insert(name);
        }
        return out;
    }
    // The files the index on disk names.
    std::set<std::string> namedFiles() const
    {
        Tree index;
        boost::property_tree::read_xml((dir / Tarvo::LogLibrary::kIndexFileName).string(), index);
        std::set<std::string> out;
        // get_child with an empty default lets an index with no devices or no logs give an empty
        // set instead of throwing.
        for (const auto& [key, device] : index.get_child("Devices", Tree()))
            for (const auto& [logKey, log] : device.get_child("Logs", Tree()))
                for (const char* name : {"Filename", "ZmlFilename"})
                    if (auto file = log.get_optional<std::string>(name))
                        out.insert(*file);
        return out;
    }
};

TEST_F(MarloCrash, ADiveKilledBetweenItsFileAndItsEntryIsTakenOverAndNotStoredAgain)
{
    // Two dated dives and two whose date the device lost; the load is
    // killed as it would enter each of them in turn, its file written.
    const Bytes image = ringOf({dive(H::ulvo(1).start(2016, 5, 4, 9, 0, 0), {10, 11}),
                                dive(H::ulvo(1).start(2016, 2, 30, 8, 0, 0), {12, 13}),
                                dive(H::ulvo(1).start(2016, 5, 4, 11, 0, 0), {14, 15}),
                                dive(H::ulvo(1).start(2017, 2, 30, 8, 0, 0), {16, 17})});
    auto& library = Tarvo::LogLibrary::appInstance();
    // The load is killed as it enters each of the four dives in turn, once per pass.
    for (int killAt = 1; killAt <= 4; ++killAt) {
        SCOPED_TRACE("killed at entry " + std::to_string(killAt));
        emptyDirectory();
        // The load runs in a forked child so that killing it leaves the test process and its
        // library running.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_killAt = killAt;
            // Only the child installs the observer, so the parent's later loads run without it.
            Tarvo::LibraryDetail::setEntryObserverForTesting(&killAtEntry);
            UlvoDevice device(host());
            device.setExtFlash(image.data(), uint32_t(image.size()));
            // If loadDevice returns, the kill never happened, and _exit(1) makes the parent's
            // status check fail.
            device.loadDevice();
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Only the child's own _exit(0) from killAtEntry passes this check.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        // The next start names every file there, the one written last
        // included, and the next sync stores the other dives, each once.
        log.clear();
        // Loading takes over the dive whose file was written just before the kill, so no file is
        // left unnamed.
        ASSERT_TRUE(library.load());
        EXPECT_EQ(files(), namedFiles());
        const std::string serial = UlvoDevice(host()).getDeviceInfoTree().get("serial", "");
        // The killAt - 1 dives entered before the kill, plus the one taken over, give killAt
        // entries.
        EXPECT_EQ(library.getDeviceLogs(serial).size(), std::size_t(killAt));
        UlvoDevice device(host());
        device.setExtFlash(image.data(), uint32_t(image.size()));
        EXPECT_EQ(device.loadDevice(), DEVICE_RESULT_OK);
        // Exactly the dives already entered are skipped, so the taken-over dive is not stored
        // again.
        EXPECT_EQ(log.count("LogStore: log already in store, skipping"), std::size_t(killAt));
        EXPECT_EQ(library.getDeviceLogs(serial).size(), 4u);
        EXPECT_EQ(zmlFiles().size(), 4u);
        // After the sync, every file on disk is named in the index and every named file exists.
        EXPECT_EQ(files(), namedFiles());
    }
}

} // namespace
} // namespace tests_Dive_test_marlo_headers
