#include "Tarvo/Common/StringUtils.h"
#include "Tarvo/Common/TarvoException.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdarg>
#include <string>

namespace tests_Common_test_conversions_text {
TEST(ConvertFromISO8859, LatinOneAndTheThreeDeviceLetters)
{
    struct Case { std::string iso; std::string utf8; };
    // Most high bytes take the two-byte form, a run of three maps to sequences outside that
    // pattern, ASCII passes unchanged, and an embedded zero survives because the cases use
    // explicit-length strings.
    const Case cases[] = {
        {"\xFC", "\xC3\xBC"},
        {"M\xFCller", "M\xC3\xBCller"},
        {"\xBC\xBD\xBE", "\xC5\x92\xC5\x93\xC5\xB8"},
        {"\x80\xA0\xBF\xFF", "\xC2\x80\xC2\xA0\xC2\xBF\xC3\xBF"},
        {"plain {|}~", "plain {|}~"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::ConvertFromISO8859(c.iso), c.utf8) << c.iso;
}

TEST(ConvertToISO8859, KeepsDeviceCharactersOnly)
{
    struct Case { std::string utf8; std::string iso; };
    // Characters above 122 and below 32 are dropped, conversion stops at a zero byte, and a single
    // high byte with no lead before it passes unchanged or is dropped by its value.
    const Case cases[] = {
        {"M\xC3\xBCller {x}", "M\xFCller x"},
        {"\xC5\x92uvre", "\xBCuvre"},
        {"\xC5\x93\xC5\xB8", "\xBD\xBE"},
        {"a\tb\nc~|", "abc"},
        {"\xE2\x82\xAC" "5", "\xAC" "5"},  // 3-byte lead and 0x82 dropped, 0xAC kept
        {"\xA1\xBF", "\xA1\xBF"},
        {"\x80\xA0", ""},
        {std::string("ab\0cd", 5), "ab"},
        {"x\xC3", "x\xC0"},  // sequence cut by the end: its second byte reads as 0
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::ConvertToISO8859(c.utf8), c.iso) << c.utf8;
}

TEST(ConvertToISO8859, UndoesConvertFromISO8859ForDeviceBytes)
{
    std::string all;
    std::string kept;
    // The loop starts at 1 because a zero byte would end the conversion and cut off everything
    // after it.
    for (int b = 1; b < 256; ++b) {
        all += static_cast<char>(b);
        if ((b >= 32 && b <= 122) || b >= 128)
            kept += static_cast<char>(b);
    }
    EXPECT_EQ(Util::ConvertToISO8859(Util::ConvertFromISO8859(all)), kept);
}

TEST(ConvertUnicodeEscapes, ReplacesNonZeroEscapes)
{
    struct Case { std::string in; std::string out; };
    // An escape needs six characters. A value of zero leaves its four hex digits in place, and
    // only the low eight bits of the value are kept. In a doubled backslash, the first is kept and
    // the second starts the escape.
    const Case cases[] = {
        {"a\\u0041b", "aAb"},
        {"a\\u0000b", "a0000b"},
        {"\\u41", "\\u41"},
        {"\\u00e4", "\xE4"},
        {"\\u20AC", "\xAC"},          // low eight bits only
        {"x\\u004", "x\\u004"},       // five characters left
        {"\\u00zz!", "00zz!"},          // reads as zero: only the backslash and 'u' go
        {"\\u4zzz", "\x04"},          // reading stops at the first non-hex character
        {"\\uzzzz", "zzzz"},
        {"\\\\u0041", "\\A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::convertUnicodeEscapes(c.in), c.out) << c.in;
}

namespace {
// A reference result built by vsnprintf into a fixed 1024-byte buffer, large enough for the
// 300-character case.
std::string formatThroughList(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}
} // namespace

TEST(Format, ExactLengthForShortAndLongResults)
{
    EXPECT_EQ(Util::Format("%d-%s", 5, "x"), "5-x");
    // The size check shows no terminating zero or spare byte is left in the result.
    EXPECT_EQ(Util::Format("%d-%s", 5, "x").size(), 3u);
    EXPECT_EQ(Util::Format("%s", ""), "");

    // Longer than the first buffer: the retry must see the arguments afresh.
    const std::string long300(300, 'a');
    const std::string result = Util::Format("%s|%d|%s|%.3f", long300.c_str(), 42, "tail", 1.5);
    EXPECT_EQ(result, long300 + "|42|tail|1.500");
    EXPECT_EQ(result, formatThroughList("%s|%d|%s|%.3f", long300.c_str(), 42, "tail", 1.5));

    // Results just under and at 100 characters must come back whole, with nothing cut and nothing
    // added.
    const std::string exactly99(99, 'b');
    EXPECT_EQ(Util::Format("%s", exactly99.c_str()), exactly99);
    const std::string exactly100(100, 'c');
    EXPECT_EQ(Util::Format("%s", exactly100.c_str()), exactly100);
}

TEST(Format, UncurableErrorThrowsInsteadOfGrowingForever)
{
    // An unpaired surrogate cannot be encoded in any multibyte locale.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    // A wide string holding one unpaired surrogate value, terminated by zero.
    const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
    try {
        Util::Format("%ls", bad);
        ADD_FAILURE() << "no exception";
    } catch (const Tarvo::TarvoException& e) {
        EXPECT_STREQ(e.what(), "Format: formatting failed");
    }
    // The default locale is restored so later tests format as usual.
    std::setlocale(LC_CTYPE, "C");
}

TEST(StringToWString, WidensEachByte)
{
    EXPECT_EQ(Util::StringToWString("abc"), L"abc");
    // Each byte becomes one wide character of the same value, so a two-byte UTF-8 sequence gives
    // two characters, not one.
    EXPECT_EQ(Util::StringToWString("\xE4"), std::wstring(1, static_cast<wchar_t>(0xE4)));
    EXPECT_EQ(Util::StringToWString("\xC3\xA4").size(), 2u);
    EXPECT_EQ(Util::StringToWString(""), L"");
}
} // namespace tests_Common_test_conversions_text
