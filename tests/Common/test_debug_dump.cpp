/*
 * Checks the debug dump helpers in Util. dumpHex joins bytes with single blanks. dumpHex16 prints
 * rows of sixteen bytes with an offset and a character column to standard output. streamDumpHex
 * writes rows to a stream, numbering them from a given base offset. dumpTree renders a property
 * tree as tab-indented XML, either to a string or to a file.
 */
#include "Tarvo/Common/DebugDump.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tests_Common_test_debug_dump {
namespace fs = std::filesystem;

namespace {

TEST(DebugDump, DumpHexSeparatesBytesWithOneBlank)
{
    const uint8_t bytes[] = {0x01, 0xab, 0xff, 0x00};
    EXPECT_EQ(Util::dumpHex(bytes, 4), "01 ab ff 00");
    EXPECT_EQ(Util::dumpHex(bytes, 1), "01");
    EXPECT_EQ(Util::dumpHex(bytes, 0), "");
}

TEST(DebugDump, DumpHex16PrintsOffsetsBytesAndCharacters)
{
    uint8_t bytes[20];
    for (int i = 0; i < 20; ++i)
        bytes[i] = static_cast<uint8_t>(0x3e + i);  // '>' onwards
    // A line feed and 0x7f check that bytes that do not print show as '.' in the character column.
    bytes[1] = 0x0a;
    bytes[19] = 0x7f;
    ::testing::internal::CaptureStdout();
    Util::dumpHex16("Data", bytes, 20);
    // Without a title no heading line is printed, and the offsets start again at 0000.
    Util::dumpHex16(nullptr, bytes, 2);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // A short last row is padded by three blanks for each missing byte so its character column
    // lines up with full rows.
    EXPECT_EQ(out,
              "Data:\n"
              "  0000  3e 0a 40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d  >.@ABCDEFGHIJKLM\n"
              "  0010  4e 4f 50 7f" + std::string(12 * 3, ' ') + "  NOP.\n"
              "  0000  3e 0a" + std::string(14 * 3, ' ') + "  >.\n");
}

TEST(DebugDump, StreamDumpHexAddsBaseOffsetAndRestoresDecimal)
{
    uint8_t bytes[18];
    for (int i = 0; i < 18; ++i)
        bytes[i] = static_cast<uint8_t>(i * 15);
    std::ostringstream out;
    Util::streamDumpHex(out, bytes, 18, 0x1ff0);
    // Writing 255 after the dump shows the stream was put back to decimal.
    out << 255;
    EXPECT_EQ(out.str(),
              "00001ff0: 00 0f 1e 2d 3c 4b 5a 69 78 87 96 a5 b4 c3 d2 e1 \n"
              "00002000: f0 ff " + std::string(14 * 3, ' ') + "\n"
              "255");
}

TEST(DebugDump, TreeAsTabIndentedXml)
{
    boost::property_tree::ptree tree;
    tree.put("root.name", "Veko");
    // The <xmlattr> child becomes an attribute of info rather than an element.
    tree.put("root.info.<xmlattr>.id", "7");
    tree.put("root.info.serial", "1234");
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<root>\n"
        "\t<name>Veko</name>\n"
        "\t<info id=\"7\">\n"
        "\t\t<serial>1234</serial>\n"
        "\t</info>\n"
        "</root>\n";
    EXPECT_EQ(Util::dumpTree(tree), expected);

    // The process id in the name keeps parallel runs from sharing the file.
    const fs::path file = fs::temp_directory_path() / ("tarvo_dump_" + std::to_string(::getpid()) + ".xml");
    Util::dumpTree(tree, file.string());
    std::ifstream in(file);
    std::stringstream written;
    written << in.rdbuf();
    EXPECT_EQ(written.str(), expected);
    fs::remove(file);
}

} // namespace
} // namespace tests_Common_test_debug_dump
