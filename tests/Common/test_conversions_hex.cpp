/*
 * Tests Util's hex helpers: single values to and from text, separated hex text into byte buffers,
 * byte buffers to blank-separated text, and packed nibble strings in both directions. Each buffer
 * test allocates one guard element past the stated capacity and checks that it keeps its fill
 * value, which catches writes past the capacity. The last test round-trips all 256 byte values
 * through both buffer pairs.
 */
#include "Tarvo/Common/StringUtils.h"

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tests_Common_test_conversions_hex {
// Values are printed in lower case after "0x", padded to four digits, and longer values are not
// cut.
TEST(HexToString, AtLeastFourLowerCaseDigits)
{
    struct Case { uint32_t value; const char* text; };
    const Case cases[] = {
        {0x1234, "0x1234"}, {0x20, "0x0020"}, {0x12345, "0x12345"},
        {0, "0x0000"}, {0xABCDEF01, "0xabcdef01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::HexToString(c.value), c.text);
}

// Either case, a "0x" prefix and leading zeros are accepted.
TEST(StringToHex, ReadsTheWholeText)
{
    struct Case { const char* text; uint32_t value; };
    const Case cases[] = {
        {"1f", 31}, {"1F", 31}, {"0", 0}, {"ffffffff", 0xFFFFFFFF}, {"0x20", 0x20}, {"00000a", 10},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::StringToHex(c.text), c.value) << c.text;
}

TEST(StringToHex, BadTextThrowsBadCast)
{
    // Rejected inputs include empty text, surrounding or inner blanks, a sign, a bad digit, and
    // 100000000, which is 2^32 and exceeds 32 bits.
    for (const char* text : {"", " 1f", "1f ", "1fz", "g", "100000000", "-1", "+1", "1 f"})
        EXPECT_THROW(Util::StringToHex(text), boost::bad_lexical_cast) << '"' << text << '"';
}

TEST(StringToHexBuffer, SplitsAtSeparatorsAndStopsAtCapacity)
{
    // ':', '|' and ',' split the fields, and empty fields are skipped. Each field keeps its low
    // eight bits, so "123" gives 0x23. When the text holds more bytes than capacity, the call
    // fills the buffer and returns -1.
    struct Case { const char* text; uint32_t capacity; int32_t result; std::vector<uint8_t> bytes; };
    const Case cases[] = {
        {"01:02|ff,", 3, 3, {0x01, 0x02, 0xFF}},
        {"01:02|ff,", 2, -1, {0x01, 0x02}},
        {"::1,,|2:", 4, 2, {0x01, 0x02}},
        {"123", 1, 1, {0x23}},   // low eight bits
        {"", 0, 0, {}},
        {"1", 0, -1, {}},
    };
    for (const auto& c : cases) {
        // The extra element is the guard byte that must still hold 0xEE afterwards.
        std::vector<uint8_t> buffer(c.capacity + 1, 0xEE);
        EXPECT_EQ(Util::StringToHexBuffer(c.text, buffer.data(), c.capacity), c.result) << c.text;
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.bytes.size()), c.bytes) << c.text;
        EXPECT_EQ(buffer[c.capacity], 0xEE) << "wrote past capacity: " << c.text;
    }
    uint8_t buffer[4];
    // A blank is neither a separator nor a digit, so "01, 02" throws.
    EXPECT_THROW(Util::StringToHexBuffer("01, 02", buffer, 4), boost::bad_lexical_cast);
    EXPECT_THROW(Util::StringToHexBuffer("01:zz", buffer, 4), boost::bad_lexical_cast);
}

TEST(BufferToHexString, TwoDigitsPerByteBlankSeparated)
{
    const uint8_t bytes[] = {0x0A, 0xFF, 0x00};
    EXPECT_EQ(Util::BufferToHexString(bytes, 2), "0a ff");
    EXPECT_EQ(Util::BufferToHexString(bytes, 3), "0a ff 00");
    EXPECT_EQ(Util::BufferToHexString(bytes, 0), "");
}

TEST(AsciiStringToHexBuffer, PacksNibblesWithinCapacity)
{
    // Two characters make one byte, high nibble first. An odd last character fills the high nibble
    // and leaves the low one zero, so "ABC" gives AB C0. Conversion stops at capacity, and the
    // count written is returned.
    struct Case { const char* chars; uint32_t capacity; uint32_t result; std::vector<uint8_t> bytes; };
    const Case cases[] = {
        {"ABC", 4, 2, {0xAB, 0xC0}},
        {"abcd", 1, 1, {0xAB}},
        {"0123456789abcdef", 8, 8, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
        {"aBcD", 2, 2, {0xAB, 0xCD}},
        {"12", 0, 0, {}},
        {"", 4, 0, {}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buffer(c.capacity + 1, 0xEE);
        EXPECT_EQ(Util::asciiStringToHexBuffer(buffer.data(), c.capacity, c.chars,
                                               static_cast<uint32_t>(std::strlen(c.chars))),
                  c.result) << c.chars;
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.bytes.size()), c.bytes) << c.chars;
        EXPECT_EQ(buffer[c.capacity], 0xEE) << "wrote past capacity: " << c.chars;
    }
}

TEST(HexBufferToAsciiString, UpperCaseWithinEvenCapacity)
{
    const uint8_t bytes[] = {0x01, 0xAB, 0xFF};
    // Output is upper case, two characters per byte, and only whole bytes that fit are written.
    // Capacity 5 with 3 bytes gives 4 characters, and capacity 1 gives none.
    struct Case { uint32_t capacity; uint32_t count; uint32_t result; const char* text; };
    const Case cases[] = {
        {5, 3, 4, "01AB"}, {6, 3, 6, "01ABFF"}, {10, 3, 6, "01ABFF"}, {1, 3, 0, ""}, {4, 0, 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<char> buffer(c.capacity + 1, '#');
        EXPECT_EQ(Util::hexBufferToAsciiString(buffer.data(), c.capacity, bytes, c.count), c.result);
        EXPECT_EQ(std::string(buffer.data(), c.result), c.text);
        // The guard character right after the result shows that no terminating NUL is written.
        EXPECT_EQ(buffer[c.result], '#') << "no terminating NUL expected";
    }
}

TEST(HexBuffers, RoundTripEveryByte)
{
    std::vector<uint8_t> bytes(256);
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    std::vector<char> chars(512);
    // 256 bytes need exactly 512 characters, so the call must use the whole buffer.
    ASSERT_EQ(Util::hexBufferToAsciiString(chars.data(), 512, bytes.data(), 256), 512u);
    std::vector<uint8_t> back(256);
    ASSERT_EQ(Util::asciiStringToHexBuffer(back.data(), 256, chars.data(), 512), 256u);
    EXPECT_EQ(back, bytes);

    std::string text = Util::BufferToHexString(bytes.data(), 256);
    // Blanks become ':' because StringToHexBuffer rejects blanks but splits on colons.
    for (auto& c : text)
        if (c == ' ')
            c = ':';
    std::vector<uint8_t> parsed(256);
    ASSERT_EQ(Util::StringToHexBuffer(text, parsed.data(), 256), 256);
    EXPECT_EQ(parsed, bytes);
}
} // namespace tests_Common_test_conversions_hex
