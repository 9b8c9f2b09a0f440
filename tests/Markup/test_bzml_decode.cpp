// Decoding messages: value rendering, deltas, nil, arrays, scopes, text
// chunks, and the parser's errors for corrupt messages.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

#include "BzmlTestUtil.h"
#include "Device/LogCapture.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/Logging/BZML/ZmlDecoder.h"
#include "Tarvo/Device/Logging/BZML/ZmlParser.h"

namespace tests_Markup_test_bzml_decode {
using namespace BZML;
using namespace MarkupTest;
using DeviceTest::LogCapture;
using Tree = boost::property_tree::ptree;

namespace {

// The whole buffer is handed to the parser in one call.
Tree decode(ZmlParser& parser, const Bytes& message)
{
    return parser.decode(message.data(), message.size());
}

// Absent paths give "<missing>", which tells them apart from an empty text; '.' is named as the
// separator explicitly.
std::string value(const Tree& tree, const std::string& path)
{
    return tree.get<std::string>(Tree::path_type(path, '.'), "<missing>");
}

} // namespace

// Each row builds a message with descriptor 3 at path D.V and one chunk 3 holding the payload,
// then reads the rendered text.
TEST(BzmlDecode, SingleValueTable)
{
    struct Row {
        const char* descriptor;
        Bytes payload;
        const char* text;
    };
    // MOD's first expression is applied on read (x/10 turns 4660 into 466, x/3 with prec=2 gives
    // 1553.33); prec without MOD leaves integers plain; floats print with enough digits to
    // round-trip; an enum value without a name renders empty.
    const Row rows[] = {
        {"<FRM>uint16\n", {0x34, 0x12}, "4660"},
        {"<FRM>uint16\n<MOD>x/10,y*10\n", {0x34, 0x12}, "466"},
        {"<FRM>uint16,prec=2\n<MOD>x/3,y*3\n", {0x34, 0x12}, "1553.33"},
        {"<FRM>uint16,prec=2\n", {0x34, 0x12}, "4660"},
        {"<FRM>uint16\n", {0x34}, "52"},               // shorter payload: low bytes only
        {"<FRM>int16\n", {0xFF}, "255"},               // and no sign extension
        {"<FRM>uint8\n", {0x34, 0x12}, "52"},          // the value holds its width
        {"<FRM>float32\n", {0, 0, 0xC0, 0x3F}, "1.5"},
        {"<FRM>float32,prec=1\n", {0, 0, 0xC0, 0x3F}, "1.5"},
        {"<FRM>float32\n", {0xCD, 0xCC, 0xCC, 0x3D}, "0.100000001"},
        {"<FRM>float64\n", {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}, "0.10000000000000001"},
        {"<FRM>int8\n", {0xFF}, "-1"},
        {"<FRM>int8,prec=2\n", {0xFF}, "-1"},
        {"<FRM>int64\n", {0, 0, 0, 0, 0, 0, 0, 0x80}, "-9223372036854775808"},
        {"<FRM>uint64\n", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "18446744073709551615"},
        {"<FRM>uint8\n<MOD>x/0,y\n", {4}, "0"},
        {"<FRM>bool\n", {2}, "true"},
        {"<FRM>bool\n", {0}, "false"},
        {"<FRM>enum:0=Off,1=On\n", {1}, "On"},
        {"<FRM>enum:0=Off,1=On\n", {7}, ""},
        {"<FRM>utf8\n", {'J', 'o', 0}, "Jo"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.descriptor));
        LogCapture log;
        ZmlParser parser;
        // The path line goes first so every row's value lands at D.V.
        const Tree tree = decode(parser, message({descriptorChunk(3, std::string("<PTH>D.V\n") + row.descriptor),
                                                  chunk(3, row.payload)}));
        EXPECT_EQ(value(tree, "D.V"), row.text);
    }
}

// Each payload is too long for its format (9 bytes for uint64, 2 for bool and enum) or, for utf8,
// lacks its terminating zero.
TEST(BzmlDecode, ValuesThatDoNotFitAreSkipped)
{
    struct Row {
        const char* descriptor;
        Bytes payload;
    };
    const Row rows[] = {
        {"<FRM>uint64\n", Bytes(9, 1)},
        {"<FRM>bool\n", {1, 1}},
        {"<FRM>enum:0=Off\n", {0, 0}},
        {"<FRM>utf8\n", {'a', 'b'}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.descriptor);
        LogCapture log;
        ZmlParser parser;
        // A good chunk after the bad one shows the parser goes on after skipping.
        const Tree tree = decode(parser, message({descriptorChunk(3, std::string("<PTH>D.V\n") + row.descriptor),
                                                  chunk(3, row.payload), descriptorChunk(4, "<PTH>D.W\n<FRM>uint8\n"),
                                                  chunk(4, {9})}));
        EXPECT_EQ(value(tree, "D.V"), "<missing>");
        EXPECT_EQ(value(tree, "D.W"), "9"); // the next chunk still arrives
        EXPECT_EQ(LogCapture::count("chunk skipped"), 1u);
    }
    // A record cut short: the whole records before it stay, and so do the
    // members of the cut record read before the cut.
    LogCapture log;
    ZmlParser parser;
    // Members 1 (uint16) and 2 (uint8) make 3-byte records; bytes 1,0,2 are the first record, 3,0
    // give the second T, and H finds no byte left. The '+' makes a new Sample for each record.
    const Tree tree = decode(parser, message({descriptorChunk(1, "<PTH>S+Sample.T\n<FRM>uint16\n"),
                                              descriptorChunk(2, "<PTH>S.Sample.H\n<FRM>uint8\n"),
                                              descriptorChunk(10, "<GRP>1,2\n"),
                                              chunk(10, {1, 0, 2, 3, 0})}));
    ASSERT_EQ(tree.get_child("S").count("Sample"), 2u);
    const Tree& cut = (++tree.get_child("S").begin())->second;
    EXPECT_EQ(cut.get<std::string>("T"), "3");
    EXPECT_EQ(cut.count("H"), 0u);
    // Members without width: the record consumes nothing and ends its chunk.
    ZmlParser empty;
    // A record whose only member has no width consumes no bytes, so it is read once and the chunk
    // ends, leaving one child under A despite three bytes.
    const Tree none = decode(empty, message({descriptorChunk(1, "<PTH>A.B\n<FRM>none\n"),
                                             descriptorChunk(2, "<GRP>1\n"), chunk(2, {1, 2, 3})}));
    EXPECT_EQ(none.get_child("A").size(), 1u);
}

TEST(BzmlDecode, DeltasNilAndRecords)
{
    ZmlParser parser;
    // Id 2 refers to id 1 with a delta format: 0xFE is -2, added to the base's 100.
    Tree tree = decode(parser, message({descriptorChunk(1, "<PTH>D.Base\n<FRM>uint8\n"),
                                        descriptorChunk(2, "<REF>1\n<FRM>dint8\n"),
                                        descriptorChunk(3, "<PTH>D.Own\n<FRM>dint8\n"),
                                        descriptorChunk(4, "<PTH>D.Nil\n<FRM>uint8,nill=255\n"),
                                        chunk(1, {100}), chunk(2, {0xFE}), chunk(3, {0xFE}), chunk(4, {255})}));
    EXPECT_EQ(value(tree, "D.Base"), "98"); // 100 - 2, written at the base's path
    EXPECT_EQ(value(tree, "D.Own"), "-2");  // no earlier value of its own id
    EXPECT_EQ(value(tree, "D.Nil.<xmlattr>.xsi:nil"), "true");
    EXPECT_EQ(value(tree, "D.Nil"), "");

    ZmlParser records;
    // The '+' path starts a new Sample per record, and the '.' path writes HR into the newest one;
    // six bytes are two 3-byte records.
    tree = decode(records, message({descriptorChunk(1, "<PTH>Samples+Sample.Time\n<FRM>uint16\n"),
                                    descriptorChunk(2, "<PTH>Samples.Sample.HR\n<FRM>uint8\n"),
                                    descriptorChunk(10, "<GRP>1,2\n"), chunk(10, {1, 0, 60, 2, 0, 61})}));
    ASSERT_EQ(tree.size(), 1u);
    const Tree& samples = tree.get_child("Samples");
    ASSERT_EQ(samples.count("Sample"), 2u);
    auto it = samples.begin();
    EXPECT_EQ(it->second.get<std::string>("Time"), "1");
    EXPECT_EQ(it->second.get<std::string>("HR"), "60");
    ++it;
    EXPECT_EQ(it->second.get<std::string>("Time"), "2");
    EXPECT_EQ(it->second.get<std::string>("HR"), "61");
}

TEST(BzmlDecode, ValueOnAnElementWithChildren)
{
    // A value at the path of an element that has children sets its text and
    // leaves the children; the paths into them stay usable.
    ZmlParser parser;
    // Y is set to 1, then B's text to 2 with X kept, then Y is overwritten with 7, so B still has
    // a single child.
    Tree tree = decode(parser, message({descriptorChunk(1, "<PTH>A.B.X.Y\n<FRM>uint8\n"),
                                        descriptorChunk(2, "<PTH>A.B\n<FRM>uint8\n"), chunk(1, {1}),
                                        chunk(2, {2}), chunk(1, {7})}));
    EXPECT_EQ(value(tree, "A.B"), "2");
    EXPECT_EQ(value(tree, "A.B.X.Y"), "7");
    EXPECT_EQ(tree.get_child("A.B").size(), 1u);

    // A nil value replaces the element; a later value below it makes the
    // path anew instead of writing into the freed children, and ends the nil.
    ZmlParser nil;
    // The nil replaces B; the later Y=7 rebuilds X.Y under B and removes the nil attribute.
    tree = decode(nil, message({descriptorChunk(1, "<PTH>A.B.X.Y\n<FRM>uint8\n"),
                                descriptorChunk(2, "<PTH>A.B\n<FRM>uint8,nill=255\n"), chunk(1, {1}),
                                chunk(2, {255}), chunk(1, {7})}));
    EXPECT_EQ(value(tree, "A.B.<xmlattr>.xsi:nil"), "<missing>");
    EXPECT_EQ(value(tree, "A.B.X.Y"), "7");
    EXPECT_EQ(tree.get_child("A.B").count("X"), 1u);
}

// The tree in one line: name, "=" and the text when there is one, and the
// children in braces.
std::string shape(const Tree& tree)
{
    std::string out;
    // Attributes show up as an <xmlattr> child, so a nil element renders as
    // B{<xmlattr>{xsi:nil=true}}.
    for (const auto& [name, child] : tree) {
        if (!out.empty())
            out += ' ';
        out += name;
        if (!child.data().empty())
            out += "=" + child.data();
        if (!child.empty())
            out += "{" + shape(child) + "}";
    }
    return out;
}

TEST(BzmlDecode, ANilElementIsEmptyUntilAValueIsWrittenIntoIt)
{
    // 1: A.B.C, 2: A.B with the nil marker 255, 3: A.B.X.Y, 4: A+B.C (each
    // a new B).
    const Bytes descriptors = message({descriptorChunk(1, "<PTH>A.B.C\n<FRM>uint8\n"),
                                       descriptorChunk(2, "<PTH>A.B\n<FRM>uint8,nill=255\n"),
                                       descriptorChunk(3, "<PTH>A.B.X.Y\n<FRM>uint8\n"),
                                       descriptorChunk(4, "<PTH>A+B.C\n<FRM>uint8\n")});
    const Bytes c5 = chunk(1, {5}), c6 = chunk(1, {6}), bNil = chunk(2, {255}), b3 = chunk(2, {3}),
                y7 = chunk(3, {7}), newB = chunk(4, {9});
    const std::string nilB = "A{B{<xmlattr>{xsi:nil=true}}}";
    struct Row {
        const char* name;
        std::vector<Bytes> chunks;
        std::string shape;
    };
    // In "path made below a nil", y7 builds X.Y, the nil empties B, and y7 builds X.Y again; in
    // the last row, newB adds a second B through '+', and c6 then overwrites its C of 9.
    const Row rows[] = {
        {"nil over children", {c5, bNil}, nilB},
        {"nil again and again", {c5, bNil, c5, bNil, c5, bNil}, nilB},
        {"value below a nil", {c5, bNil, c6}, "A{B{C=6}}"},
        // A nil leaf, like a text leaf, is no path to write below: the value
        // makes a B of its own and the nil one stays empty.
        {"value below a nil leaf", {bNil, c6}, "A{B{<xmlattr>{xsi:nil=true}} B{C=6}}"},
        {"value below a nil leaf, text leaf alike", {b3, c6}, "A{B=3 B{C=6}}"},
        {"path made below a nil", {y7, bNil, y7}, "A{B{X{Y=7}}}"},
        {"text over a nil", {bNil, b3}, "A{B=3}"},
        {"text keeps children", {c5, b3}, "A{B=3{C=5}}"},
        {"nil over nil", {bNil, bNil}, nilB},
        // The nil goes to the first B; the later B keeps its value.
        {"nil beside a newer element", {c5, newB, bNil, c6}, "A{B{<xmlattr>{xsi:nil=true}} B{C=6}}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes bytes = descriptors;
        for (const Bytes& c : row.chunks)
            bytes.insert(bytes.end(), c.begin(), c.end());
        ZmlParser parser;
        const Tree tree = decode(parser, bytes);
        EXPECT_EQ(shape(tree), row.shape);
    }
    // As a peer reads it: an empty element.
    ZmlParser parser;
    Bytes bytes = descriptors;
    for (const Bytes& c : {c5, bNil})
        bytes.insert(bytes.end(), c.begin(), c.end());
    // treeToStr writes the nil element as a self-closing tag with its xsi:nil attribute.
    EXPECT_NE(ZmlDecoder::treeToStr(decode(parser, bytes)).find("<B xsi:nil=\"true\"/>"), std::string::npos);
}

TEST(BzmlDecode, MessageBeyondTheNodeLimitIsRefused)
{
    ZmlDescriptor set;
    const Bytes plain = descriptorPayload(1, "<PTH>V.A\n<FRM>uint8\n");
    const Bytes array = descriptorPayload(2, "<PTH>A+B.C.D\n<FRM>uint8\n");
    const Bytes group = descriptorPayload(10, "<GRP>1\n");
    set.parseDescriptor(plain.data(), plain.size());
    set.parseDescriptor(array.data(), array.size());
    set.parseDescriptor(group.data(), group.size());
    const uint8_t byte = 7;

    // Values: the limit is taken, one more is refused.
    {
        LogCapture log;
        // The decoder is built with a limit of 10 over the shared descriptor set.
        ZmlDecoder decoder(&set, 10);
        // Group 10 has one uint8 member, so each one-byte chunk adds one value: ten are accepted
        // and the eleventh throws.
        for (int i = 0; i < 10; ++i)
            decoder.handleChunk(set.getDescriptor(uint16_t(10)), &byte, 1);
        EXPECT_EQ(decoder.getChunkDataCount(), 10u);
        EXPECT_THROW(decoder.handleChunk(set.getDescriptor(uint16_t(10)), &byte, 1), Tarvo::TarvoException);
        EXPECT_EQ(LogCapture::count("ZmlDecoder::addChunkData: message holds more than 10 values, refused"), 1u);
    }
    // Elements: each array value makes its path anew (B, C and D).
    {
        LogCapture log;
        ZmlDecoder decoder(&set, 10);
        // Each call on the A+B.C.D descriptor makes a new B with its C and D; after three calls A
        // plus nine elements reach the limit of 10.
        for (int i = 0; i < 3; ++i)
            decoder.handleChunk(set.getDescriptor(uint16_t(2)), &byte, 1);
        EXPECT_EQ(decoder.getData().get_child("A").size(), 3u); // A, then 3 + 3 + 3 elements
        // The fourth value is accepted here; the element limit is checked when getData builds the
        // tree, which then throws.
        decoder.handleChunk(set.getDescriptor(uint16_t(2)), &byte, 1);
        EXPECT_THROW(decoder.getData(), Tarvo::TarvoException);
        EXPECT_EQ(LogCapture::count("ZmlDecoder::getData: message makes more than 10 elements, refused"), 1u);
    }
}

TEST(BzmlDecode, RedefinedDescriptorKeepsEarlierValuesWhereTheyWere)
{
    ZmlParser parser;
    const Tree tree =
        decode(parser, message({descriptorChunk(1, "<PTH>Old.X\n<FRM>uint8\n"), chunk(1, {5}),
                                descriptorChunk(1, "<PTH>New.Y\n<FRM>uint8\n"), chunk(1, {6})}));
    EXPECT_EQ(value(tree, "Old.X"), "5");
    EXPECT_EQ(value(tree, "New.Y"), "6");
}

TEST(BzmlDecode, ScopesAndTexts)
{
    ZmlParser parser;
    // Each chunk of id 1 opens a new Lap that L stands for until the chunk of id 3 closes the
    // scope, so two Lap elements each get their own Time.
    Tree tree = decode(parser, message({descriptorChunk(1, "<PTH>Lap{L\n"),
                                        descriptorChunk(2, "<PTH>L.Time\n<FRM>uint8\n"),
                                        descriptorChunk(3, "<PTH>}\n<FRM>uint8\n"),
                                        chunk(1, {0}), chunk(2, {5}), chunk(3, {1}),
                                        chunk(1, {0}), chunk(2, {6}), chunk(3, {1}),
                                        chunk(1, Bytes{}), chunk(2, {7})}));
    ASSERT_EQ(tree.count("Lap"), 2u);
    auto lap = tree.begin();
    EXPECT_EQ(lap->second.get<std::string>("Time"), "5");
    EXPECT_EQ((++lap)->second.get<std::string>("Time"), "6");
    // The empty opener chunk opened nothing: L.Time stays as it is.
    EXPECT_EQ(value(tree, "L.Time"), "7");

    // Two terminated strings in one chunk: the last one wins, and only one Name element is made.
    Bytes two = text("one");
    const Bytes second = text("two");
    two.insert(two.end(), second.begin(), second.end());
    ZmlParser texts;
    tree = decode(texts, message({descriptorChunk(3, "<PTH>Device.Name\n<FRM>utf8\n"), chunk(3, two)}));
    EXPECT_EQ(value(tree, "Device.Name"), "two");
    EXPECT_EQ(tree.get_child("Device").size(), 1u);
}

TEST(BzmlDecode, ParserErrors)
{
    LogCapture log;
    const Bytes descriptor = descriptorChunk(3, "<PTH>Device.Name\n<FRM>utf8\n");
    struct Row {
        Bytes bytes;
        const char* error;
    };
    Bytes badMagic = message({});
    badMagic[0] = 'X';
    Bytes longSize = message({descriptor});
    longSize.insert(longSize.end(), {3, 255, 0, 0, 0, 1}); // 16 MiB announced, nothing follows
    // In order: shorter than the 8-byte header, an id escape without its two bytes or with one, an
    // id without size, a four-byte size cut to two, size 10 with four bytes present, a zero-size
    // descriptor, and a one-byte descriptor shorter than its id.
    const Row rows[] = {
        {Bytes(7, 'Z'), "ZmlParser::decode: unexpected end of message"},
        {badMagic, "ZmlParser::decode: unknown message"},
        {message({descriptor, Bytes{255}}), "Failed to read uint16 id from header, log corrupted?"},
        {message({descriptor, Bytes{255, 3}}), "Failed to read uint16 id from header, log corrupted?"},
        {message({descriptor, Bytes{3}}), "Failed to read uint8 size from header, log corrupted?"},
        {message({descriptor, Bytes{3, 255, 1, 0}}), "Failed to read uint32 size from header, log corrupted?"},
        {message({descriptor, Bytes{3, 10, 'a', 'b', 'c', 0}}), "Failed to read descriptor, log corrupted?"},
        {longSize, "Failed to read descriptor, log corrupted?"},
        {message({Bytes{0, 0}}), "Got descriptor size == 0, log corrupted?"},
        {message({Bytes{0, 1, 3}}), "ZmlDescriptor::parseDescriptor: descriptor shorter than its id, log corrupted?"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        ZmlParser parser;
        try {
            decode(parser, row.bytes);
            ADD_FAILURE();
        } catch (const Tarvo::TarvoException& e) {
            EXPECT_STREQ(e.what(), row.error);
            // Every one of these errors carries code 0.
            EXPECT_EQ(e.code(), 0);
        }
        // decodeToStr catches the failure, logs it and returns an empty string.
        EXPECT_EQ(parser.decodeToStr(row.bytes.data(), row.bytes.size()), "");
    }
    // At least one log line per row, since every row also goes through decodeToStr.
    EXPECT_GE(LogCapture::count("ZmlParser::decodeToStr: Failed to decode to str"), std::size(rows));

    // Header alone, any version bytes: an empty tree.
    ZmlParser parser;
    Bytes header = message({});
    EXPECT_TRUE(decode(parser, header).empty());
    // Byte 5 is a version byte; changing it still decodes, so decode does not check the version.
    header[5] = '9';
    EXPECT_TRUE(decode(parser, header).empty());

    // Unknown ids are skipped; the descriptor stays in the set.
    const Tree tree = decode(parser, message({descriptor, chunk(77, {1, 2}), chunk(3, text("Jo"))}));
    EXPECT_EQ(value(tree, "Device.Name"), "Jo");
    EXPECT_EQ(LogCapture::count("ZmlParser::decode: unknown chunk id: 77, skipping"), 1u);
    EXPECT_NE(parser.descriptors().getDescriptor(uint16_t(3)), nullptr);

    // A scope closer that is no whole number ends the message.
    ZmlParser closer;
    const Bytes notWhole = message({descriptorChunk(3, "<PTH>}\n<FRM>utf8\n"), chunk(3, text("x"))});
    // The closer's text "x" is no whole number, so decoding throws.
    EXPECT_ANY_THROW(decode(closer, notWhole));
}

// Where a message's data begins is read from its chunk headers alone: the
// first chunk that is no descriptor, whatever the sizes' form; a message cut
// inside its descriptors or that is none has no such place.
TEST(BzmlDecode, DataOffsetIsTheFirstChunkThatIsNoDescriptor)
{
    const Bytes first = descriptorChunk(1, "<PTH>Log.Name\n<FRM>utf8\n");
    const Bytes longText(300, 'x');
    // The 300-byte text pushes the descriptor over 254 bytes, so its size uses the escaped
    // five-byte form.
    const Bytes escaped = descriptorChunk(2, "<PTH>Log.Note\n<FRM>utf8\n<!>" + std::string(longText.begin(), longText.end()));
    const Bytes value = chunk(1, text("reef"));
    const Bytes withData = message({first, escaped, value});
    const Bytes descriptorsOnly = message({first, escaped});
    Bytes cut = descriptorsOnly;
    // Ten bytes off the end cut into the second descriptor, so there is no data offset and 0 is
    // returned.
    cut.resize(cut.size() - 10);
    Bytes notMarkup = withData;
    notMarkup[0] = 'X';
    const struct {
        const char* what;
        const Bytes& bytes;
        std::size_t offset;
    } rows[] = {
        {"descriptors, then data", withData, withData.size() - value.size()},
        {"data alone", message({value}), 8},
        {"descriptors alone", descriptorsOnly, descriptorsOnly.size()},
        {"cut inside a descriptor", cut, 0},
        {"no markup message", notMarkup, 0},
        {"a header alone", message({}), 8},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.offset, ZmlParser::dataOffset(row.bytes.data(), row.bytes.size())) << row.what;
    // A null buffer of length 0 yields 0 as well.
    EXPECT_EQ(0u, ZmlParser::dataOffset(nullptr, 0));
}

TEST(BzmlDecode, TreeToStrDropsExplicitTags)
{
    Tree tree;
    tree.put("a.__TARVO_EXPLICIT_TAG__", "x");
    tree.put("a.b", "1");
    // The explicit-tag element is dropped from the XML, but its text x stays inside <a>, next to
    // <b>.
    const std::string xml = ZmlDecoder::treeToStr(tree);
    EXPECT_EQ(xml.find("__TARVO_EXPLICIT_TAG__"), std::string::npos);
    EXPECT_NE(xml.find("<a>"), std::string::npos);
    EXPECT_NE(xml.find("x"), std::string::npos);
    EXPECT_NE(xml.find("<b>1</b>"), std::string::npos);
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u);
}
} // namespace tests_Markup_test_bzml_decode
