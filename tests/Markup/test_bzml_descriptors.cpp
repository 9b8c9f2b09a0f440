// Descriptor texts: paths, groups, formats, modifiers, references, queries,
// the INFO lines of what is skipped, and corrupt chunks that leave the set
// as it was.
#include <gtest/gtest.h>

#include <string>

#include "BzmlTestUtil.h"
#include "Device/LogCapture.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/Logging/BZML/ZmlDescriptor.h"

namespace tests_Markup_test_bzml_descriptors {
using namespace BZML;
using namespace MarkupTest;
using DeviceTest::LogCapture;

namespace {

// Wraps the text into a descriptor payload with descriptorPayload and hands it to parseDescriptor.
// The returned flag is dropped, so a test that must see a refusal calls parseDescriptor itself; a
// thrown exception still reaches the test.
void parse(ZmlDescriptor& set, uint16_t id, const std::string& text)
{
    const Bytes payload = descriptorPayload(id, text);
    set.parseDescriptor(payload.data(), payload.size());
}

} // namespace

// Each row feeds one <PTH> text to a fresh set under id 9. A '+' marks an array and is read as a
// '.', and arrayPos is the offset of that '+': 7 for "Samples+Sample.Time", 6 for
// "Sample+Lap.Time", 0 for "+Lap.Time". A '{' opens a tag and is followed by its alias, and a lone
// '}' is a closer with an empty path. A trailing '.' gets the explicit-tag name appended.
TEST(BzmlDescriptors, PathTable)
{
    // pth is the attribute text; every other field is what the parsed descriptor must hold.
    struct Row {
        const char* pth;
        const char* path;
        bool isArray;
        uint64_t arrayPos;
        bool opener;
        bool closer;
        const char* alias;
    };
    const Row rows[] = {
        {"Device.Info.SW", "Device.Info.SW", false, 0, false, false, ""},
        {"Samples+Sample.Time", "Samples.Sample.Time", true, 7, false, false, ""},
        {"Sample+Lap.Time", "Sample.Lap.Time", true, 6, false, false, ""},
        {"+Lap.Time", "Lap.Time", true, 0, false, false, ""},
        {"Settings.Lap{L", "Settings.Lap", false, 0, true, false, "L"},
        {"}", "", false, 0, false, true, ""},
        {"Route.", "Route.__TARVO_EXPLICIT_TAG__", false, 0, false, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pth);
        ZmlDescriptor set;
        // Every attribute ends with "\n"; a text with no final newline throws (see
        // CorruptChunksLeaveTheSetAsItWas).
        parse(set, 9, std::string("<PTH>") + row.pth + "\n");
        const PathDescriptor* d = set.getDescriptor(uint16_t(9));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->path, row.path);
        EXPECT_EQ(d->isArray, row.isArray);
        EXPECT_EQ(d->arrayPos, row.arrayPos);
        EXPECT_EQ(d->isTagOpener, row.opener);
        EXPECT_EQ(d->isTagCloser, row.closer);
        EXPECT_EQ(d->alias, row.alias);
        // With no <FRM>, only a tag opener gets ZML_FORMAT_NONE; every other row stays
        // ZML_FORMAT_UNSET.
        EXPECT_EQ(d->format, row.opener ? ZML_FORMAT_NONE : ZML_FORMAT_UNSET);
        // Lookup by path must give the very record found by id, even for the closer, whose path is
        // empty.
        EXPECT_EQ(set.getDescriptor(std::string(row.path)), d);
    }
}

// Each row is a path holding an element name that is refused, paired with the name the log line
// must quote; "Device..SW" and ".Route" quote the empty name beside the dot.
TEST(BzmlDescriptors, PathThatIsNoElementNameIsRefused)
{
    const std::pair<const char*, const char*> rows[] = {
        {"Device..SW", ""},
        {"Device.1st", "1st"},
        {"Device.Sub Name", "Sub Name"},
        {"Device.a<b", "a<b"},
        {"Device.a&b", "a&b"},
        {"Samples+9Sample", "9Sample"},
        {".Route", ""},
        // Names are written as UTF-8: other bytes are no name.
        {"Device.\xe9t\xe9", "\xe9t\xe9"},
        {"Device.a\xc3", "a\xc3"},
        {"Device.\x80x", "\x80x"},
        {"Device.\xc0\xafx", "\xc0\xafx"},
        {"Device.a\xed\xa0\x80", "a\xed\xa0\x80"},
        {"Device.a\xf4\x90\x80\x80", "a\xf4\x90\x80\x80"},
        {"Device.a\xe2\x82z", "a\xe2\x82z"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        LogCapture log;
        ZmlDescriptor set;
        // Id 4 is defined first so the refused text can be checked against a definition that
        // already exists.
        parse(set, 4, "<PTH>Device.Info.SW\n<FRM>uint8\n");
        const Bytes payload = descriptorPayload(4, std::string("<PTH>") + row.first + "\n<FRM>uint16\n");
        // A bad name makes parseDescriptor return false instead of throwing. Each row has its own
        // LogCapture, so exactly one log line is expected per row.
        EXPECT_FALSE(set.parseDescriptor(payload.data(), payload.size()));
        EXPECT_EQ(LogCapture::count(std::string("descriptor 4 names the element \"") + row.second + "\""),
                  1u);
        // The earlier definition of the id stands, whole.
        const PathDescriptor* d = set.getDescriptor(uint16_t(4));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->path, "Device.Info.SW");
        // Still uint8: the <FRM>uint16 that follows the bad path in the refused text was not
        // applied.
        EXPECT_EQ(d->format, ZML_FORMAT_UINT8);
    }
    // All good paths redefine id 5 in one set. They show that hyphens, underscores, digits after
    // the first character, a trailing dot and well-formed multibyte UTF-8 all pass.
    ZmlDescriptor set;
    for (const char* good : {"zml.Device-Info.\xc3\xa9t\xc3\xa9", "_a.b2", "Route.", "a\xe2\x82\xac.\xf0\x9f\x98\x80"}) {
        SCOPED_TRACE(good);
        const Bytes payload = descriptorPayload(5, std::string("<PTH>") + good + "\n");
        EXPECT_TRUE(set.parseDescriptor(payload.data(), payload.size()));
    }
}

TEST(BzmlDescriptors, FormatsEnumsAndOptions)
{
    LogCapture log;
    ZmlDescriptor set;
    // The empty item between the commas is passed over. 257 is 256 + 1, so "Wrap" lands on index
    // 1, where the name "On" was. enumValues still maps "On" to 1.
    parse(set, 1, "<PTH>a.e\n<FRM>enum:0=Off,1=On,,257=Wrap\n");
    const PathDescriptor* e = set.getDescriptor(uint16_t(1));
    EXPECT_EQ(e->format, ZML_FORMAT_ENUM);
    EXPECT_EQ(e->enumNames.at(0), "Off");
    EXPECT_EQ(e->enumNames.at(1), "Wrap"); // 257 keeps its low 8 bits
    EXPECT_EQ(e->enumValues.at("On"), 1);
    EXPECT_EQ(e->enumValues.at("Off"), 0);

    // Option order does not matter, and the nill value is kept as text, not as a number.
    for (const char* frm : {"uint16,prec=2,nill=65535", "uint16,nill=65535,prec=2"}) {
        SCOPED_TRACE(frm);
        // A descriptor with only <FRM> and no <PTH> is still stored and given its format.
        parse(set, 2, std::string("<FRM>") + frm + "\n");
        const PathDescriptor* d = set.getDescriptor(uint16_t(2));
        EXPECT_EQ(d->format, ZML_FORMAT_UINT16);
        EXPECT_EQ(d->precision, 2);
        EXPECT_TRUE(d->nillable);
        EXPECT_EQ(d->nillValue, "65535");
    }
    // "prec" without "=value" is logged as unidentified and leaves precision at kNoPrecision.
    parse(set, 3, "<FRM>uint8,prec\n");
    EXPECT_EQ(set.getDescriptor(uint16_t(3))->precision, kNoPrecision);
    EXPECT_EQ(LogCapture::count("ZmlDescriptor::parseFormat: unidentified additional 'prec'"), 1u);
    parse(set, 4, "<FRM>float17\n");
    EXPECT_EQ(set.getDescriptor(uint16_t(4))->format, ZML_FORMAT_UNSET);
    EXPECT_EQ(LogCapture::count("ZmlDescriptor::parseFormat: unidentified format 'float17'"), 1u);
    // "B" has no '=value', so it is logged and dropped; only "A" enters enumNames.
    parse(set, 5, "<FRM>enum:0=A,B\n");
    EXPECT_EQ(set.getDescriptor(uint16_t(5))->enumNames.size(), 1u);
    EXPECT_EQ(LogCapture::count("ZmlDescriptor::parseFormatEnum: invalid enumeration 'B'"), 1u);
    // An empty <QRY> only marks the record as a query; a <QRY> with text also sets the format from
    // it.
    parse(set, 6, "<QRY>\n");
    EXPECT_TRUE(set.getDescriptor(uint16_t(6))->isQuery);
    EXPECT_EQ(set.getDescriptor(uint16_t(6))->format, ZML_FORMAT_UNSET);
    parse(set, 7, "<QRY>int32\n");
    EXPECT_EQ(set.getDescriptor(uint16_t(7))->format, ZML_FORMAT_INT32);
}

TEST(BzmlDescriptors, ModifiersGroupsReferencesAndSkippedItems)
{
    LogCapture log;
    ZmlDescriptor set;
    // <MOD> splits at the first comma: the decode expression comes before it and the encode
    // expression after it, each stored with "res=" in front.
    parse(set, 3, "<PTH>S.A\n<FRM>uint8\n<MOD>x/10,y*10\n");
    const PathDescriptor* a = set.getDescriptor(uint16_t(3));
    EXPECT_TRUE(a->decodeModifier.valid);
    EXPECT_EQ(a->decodeModifier.getExpressionText(), "res=x/10");
    EXPECT_EQ(a->encodeModifier.getExpressionText(), "res=y*10");
    // The encode half may hold commas; the decode half cannot.
    parse(set, 8, "<MOD>x,max(y,1)\n");
    EXPECT_EQ(set.getDescriptor(uint16_t(8))->encodeModifier.getExpressionText(), "res=max(y,1)");
    // Without a comma there is no encode half, so the pair is refused and the decode modifier
    // stays invalid.
    parse(set, 9, "<MOD>x/10\n");
    EXPECT_FALSE(set.getDescriptor(uint16_t(9))->decodeModifier.valid);
    EXPECT_EQ(LogCapture::count("encoding and decoding modifiers required, got [x/10]"), 1u);

    // The empty item is skipped. Id 4 is not defined in this set, so it is logged and left out,
    // and only 3 remains.
    parse(set, 10, "<GRP>3,,4\n");
    EXPECT_EQ(set.getDescriptor(uint16_t(10))->members, std::vector<uint16_t>{3});
    EXPECT_EQ(LogCapture::count("ZmlDescriptor::parseGroups: unidentified id 4 in group"), 1u);

    // A reference points at the same record as id 3 and takes over its path.
    parse(set, 11, "<REF>3\n");
    EXPECT_EQ(set.getDescriptor(uint16_t(11))->reference, a);
    EXPECT_EQ(set.getDescriptor(uint16_t(11))->path, "S.A");
    // Id 11 is itself a reference, so a reference to it is refused and reference stays null.
    parse(set, 12, "<REF>11\n");
    EXPECT_EQ(set.getDescriptor(uint16_t(12))->reference, nullptr);
    EXPECT_EQ(LogCapture::count("illegal reference to reference"), 1u);
    parse(set, 13, "<REF>77\n");
    EXPECT_EQ(LogCapture::count("reference to unknown id 77"), 1u);

    // Each faulty attribute is logged and skipped on its own: an empty tag, an unknown tag and an
    // empty <PTH>. The last <PTH> still applies.
    parse(set, 14, "<>x\n<XYZ>1\n<PTH>\n<PTH>Ok.Path\n");
    EXPECT_EQ(LogCapture::count("ZmlDescriptor::parseDescriptor: empty tag"), 1u);
    EXPECT_EQ(LogCapture::count("skipping unknown tag <XYZ>"), 1u);
    EXPECT_EQ(LogCapture::count("empty attribute for <PTH>"), 1u);
    EXPECT_EQ(set.getDescriptor(uint16_t(14))->path, "Ok.Path");

    // Two or three bytes: the id alone.
    parse(set, 15, "");
    // The single byte holds no attribute, so the format stays unset, yet it is kept in rawText
    // after the id.
    parse(set, 16, "x");
    EXPECT_NE(set.getDescriptor(uint16_t(15)), nullptr);
    EXPECT_EQ(set.getDescriptor(uint16_t(16))->format, ZML_FORMAT_UNSET);
    EXPECT_EQ(set.getDescriptor(uint16_t(16))->rawText, " 16 x");
}

TEST(BzmlDescriptors, GroupThatLeadsBackToItselfIsRefused)
{
    LogCapture log;
    ZmlDescriptor set;
    parse(set, 1, "<PTH>a.b\n<FRM>uint8\n");
    // Builds the chain 3 -> 2 -> 1 that the redefinition below would close.
    parse(set, 2, "<GRP>1\n");
    parse(set, 3, "<GRP>2\n");
    // Redefining 1 as a group of 3 would close the circle 1 -> 3 -> 2 -> 1.
    parse(set, 1, "<GRP>3\n");
    EXPECT_TRUE(set.getDescriptor(uint16_t(1))->members.empty());
    EXPECT_EQ(LogCapture::count("leads back to the group"), 1u);
    parse(set, 4, "<GRP>4\n"); // itself, unknown while new
    EXPECT_TRUE(set.getDescriptor(uint16_t(4))->members.empty());
    // Itself, known and listed by no group.
    parse(set, 5, "<PTH>c\n<FRM>uint8\n");
    // Id 5 is already known as a path, and grouping it as itself is refused as well, which makes
    // the second log line.
    parse(set, 5, "<GRP>5\n");
    EXPECT_TRUE(set.getDescriptor(uint16_t(5))->members.empty());
    EXPECT_EQ(LogCapture::count("leads back to the group"), 2u);
    // In a copy, the groups of the original still count.
    ZmlDescriptor copy(set);
    parse(copy, 1, "<GRP>3\n");
    EXPECT_TRUE(copy.getDescriptor(uint16_t(1))->members.empty());
    EXPECT_EQ(LogCapture::count("leads back to the group"), 3u);
    // A redefinition replaces the member list instead of adding to it.
    parse(set, 3, "<GRP>2\n");
    EXPECT_EQ(set.getDescriptor(uint16_t(3))->members, std::vector<uint16_t>{2});
}

// Each row must throw a TarvoException with code 0 and the exact message. No row may change the
// set: not the redefinition of id 5, not the new id 6, and not id 7, whose first attribute lacks
// '<'.
TEST(BzmlDescriptors, CorruptChunksLeaveTheSetAsItWas)
{
    LogCapture log;
    ZmlDescriptor set;
    parse(set, 5, "<PTH>Old.Path\n<FRM>uint8\n");
    const PathDescriptor* before = set.getDescriptor(uint16_t(5));
    struct Row {
        uint16_t id;
        std::string text;
        const char* error;
    };
    const Row rows[] = {
        {5, "<PTH>New.Path\nFRM>uint16\n", "missing '<', corrupted descriptor data?"},
        {6, "<PTH>Fresh.Path\n<FRM>uint8", "Description attribute with no end, log corrupted?"},
        {7, "PTH>x\n", "missing '<', corrupted descriptor data?"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const Bytes payload = descriptorPayload(row.id, row.text);
        try {
            set.parseDescriptor(payload.data(), payload.size());
            // Reached only if parseDescriptor returned instead of throwing.
            ADD_FAILURE();
        } catch (const Tarvo::TarvoException& e) {
            EXPECT_STREQ(e.what(), row.error);
            EXPECT_EQ(e.code(), 0);
        }
    }
    // Same pointer and same fields: the <PTH> that row 5 read before failing never reached the
    // record. size() of 1 shows ids 6 and 7 were never added.
    EXPECT_EQ(set.getDescriptor(uint16_t(5)), before);
    EXPECT_EQ(before->path, "Old.Path");
    EXPECT_EQ(before->format, ZML_FORMAT_UINT8);
    EXPECT_EQ(set.getDescriptor(std::string("New.Path")), nullptr);
    EXPECT_EQ(set.getDescriptor(uint16_t(6)), nullptr);
    EXPECT_EQ(set.getDescriptor(std::string("Fresh.Path")), nullptr);
    EXPECT_EQ(set.size(), 1u);

    // Neither one byte nor zero bytes can hold the two-byte id, so both throw.
    const uint8_t one[] = {5};
    EXPECT_THROW(set.parseDescriptor(one, 1), Tarvo::TarvoException);
    EXPECT_THROW(set.parseDescriptor(one, 0), Tarvo::TarvoException);

    // A redefinition updates the record in place: earlier index entries
    // still lead to it.
    parse(set, 5, "<PTH>New.Path\n<FRM>uint16\n");
    EXPECT_EQ(set.getDescriptor(uint16_t(5)), before);
    // The path index keeps the old entry after the path changes, so both names lead to the same
    // record.
    EXPECT_EQ(set.getDescriptor(std::string("Old.Path")), before);
    EXPECT_EQ(set.getDescriptor(std::string("New.Path")), before);
    EXPECT_EQ(before->format, ZML_FORMAT_UINT16);
}

TEST(BzmlDescriptors, CopiesTagClosersAndRawTexts)
{
    ZmlDescriptor set;
    parse(set, 1, "<PTH>A.Time\n<FRM>uint16\n<MOD>x/10,y*10\n");
    parse(set, 2, "<REF>1\n<FRM>dint8\n");
    parse(set, 3, "<PTH>}\n<FRM>uint8\n");
    // Of the two closers, getTagCloser returns id 9, the one parsed last and also the larger id.
    parse(set, 9, "<PTH>}\n<FRM>uint8\n");
    parse(set, 4, "<PTH>A.Time\n");
    EXPECT_EQ(set.getTagCloser()->id, 9);

    // In the copy, the records are new, reference pointers lead into the copy, and the modifiers
    // are carried over.
    ZmlDescriptor copy(set);
    EXPECT_EQ(copy.getDescriptor(uint16_t(2))->reference, copy.getDescriptor(uint16_t(1)));
    EXPECT_NE(copy.getDescriptor(uint16_t(1)), set.getDescriptor(uint16_t(1)));
    EXPECT_TRUE(copy.getDescriptor(uint16_t(1))->decodeModifier.valid);
    std::vector<const PathDescriptor*> list;
    // All three records with path "A.Time" are found by getDescriptors: the paths of 1 and 4 and
    // the reference 2. Only ids 1 and 4 are asserted, in that order.
    EXPECT_EQ(copy.getDescriptors("A.Time", list), 2u);
    EXPECT_EQ(list[0]->id, 1);
    EXPECT_EQ(list[1]->id, 4);
    // An unknown path returns 0 and leaves the list as it was, still with its two entries.
    EXPECT_EQ(copy.getDescriptors("nowhere", list), 0u);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(copy.getTagCloser()->id, 9);

    std::list<std::string> raw;
    // Five records give five raw texts, but only two distinct paths: "A.Time" (ids 1, 2, 4) and ""
    // (closers 3, 9).
    EXPECT_EQ(set.getRawPathDescriptors(raw), 2u); // "A.Time" and ""
    ASSERT_EQ(raw.size(), 5u);
    // The id is padded to the left and the newlines inside the text become spaces.
    EXPECT_EQ(raw.front(), "  1  <PTH>A.Time <FRM>uint16 <MOD>x/10,y*10");
}
} // namespace tests_Markup_test_bzml_descriptors
