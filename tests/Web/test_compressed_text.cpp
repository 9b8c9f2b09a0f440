/*
 * Checks the gzip-plus-base64 text codec: line layout, the gzip header, decoding by an independent
 * zlib reader, piecewise writing, the writer's finished state, and refusal of damaged, truncated,
 * non-gzip or oversized input. The size cap is the largest decompressed length allowed.
 */
#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

#include "Tarvo/REST/CompressedText.h"

namespace tests_Web_test_compressed_text {
using namespace Ridodu;

namespace {

// An independent gunzip (zlib), so the writer is checked against a decoder
// other than its own library's.
std::string zlibGunzip(const std::string& gz)
{
    z_stream stream{};
    // 16 + MAX_WBITS makes zlib expect a gzip header and trailer rather than a raw zlib stream.
    EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    stream.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    char buffer[4096];
    int rc = Z_OK;
    // Inflates in 4096-byte chunks while zlib reports progress. Anything but Z_STREAM_END at the
    // end, such as a truncated stream, fails the check below.
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&stream);
    return out;
}

// Repetitive JSON, so it compresses well and spans many base64 lines.
std::string sampleArray(int count)
{
    std::string text = "[";
    for (int i = 0; i < count; ++i)
        text += (i ? "," : "") + std::string("{\"HeartRate\":") + std::to_string(60 + i % 90) + ",\"Time\":" +
                std::to_string(i * 1000) + "}";
    return text + "]";
}

} // namespace

TEST(CompressedText, WritesGzipInBase64LinesOfSeventyTwoEndingWithLineFeed)
{
    const std::string text = sampleArray(500);
    const std::string encoded = compressToBase64(text);
    ASSERT_FALSE(encoded.empty());
    EXPECT_EQ(encoded.back(), '\n');
    std::size_t start = 0;
    while (start < encoded.size()) {
        const std::size_t end = encoded.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - start, 72u);
        if (end + 1 < encoded.size()) {
            EXPECT_EQ(end - start, 72u) << "only the last line may be short";
        }
        start = end + 1;
    }
    const std::string gz = decodeBase64(encoded);
    // A gzip header is 10 bytes and starts with the magic bytes 0x1f 0x8b.
    ASSERT_GE(gz.size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
    EXPECT_EQ(zlibGunzip(gz), text);
    // A cap of exactly text.size() is enough.
    EXPECT_EQ(decompressFromBase64(encoded, text.size()), text);
}

TEST(CompressedText, PiecewiseWritingGivesTheSameText)
{
    const std::string text = sampleArray(2000);
    CompressedTextWriter writer;
    // Writes 37-byte pieces, so pieces cross every internal boundary; inputSize adds them up to
    // the full length.
    for (std::size_t at = 0; at < text.size(); at += 37)
        writer.write(text.substr(at, 37));
    EXPECT_EQ(writer.inputSize(), text.size());
    const std::string encoded = writer.finish();
    EXPECT_EQ(decompressFromBase64(encoded, 1 << 20), text);
    // After finish the writer is closed, and both finish and write throw. Empty input still
    // round-trips.
    EXPECT_THROW(writer.finish(), CompressedTextError);
    EXPECT_THROW(writer.write("x"), CompressedTextError);
    EXPECT_EQ(decompressFromBase64(compressToBase64(""), 16), "");
}

TEST(CompressedText, RefusesDamagedTruncatedAndOversizedStreams)
{
    const std::string text = sampleArray(300);
    const std::string gz = gzipCompress(text);
    EXPECT_EQ(gunzip(gz, text.size()), text);
    EXPECT_THROW(gunzip(gz, text.size() - 1), CompressedTextError) << "one byte over the cap";

    std::string truncated = gz.substr(0, gz.size() / 2);
    // Half a stream lacks its end and trailer, so it must be refused.
    EXPECT_THROW(gunzip(truncated, 1 << 20), CompressedTextError);
    std::string corrupt = gz;
    corrupt[gz.size() - 6] ^= 0x55; // inside the CRC
    EXPECT_THROW(gunzip(corrupt, 1 << 20), CompressedTextError);
    EXPECT_THROW(gunzip("not gzip at all", 1 << 20), CompressedTextError);
    EXPECT_THROW(decompressFromBase64("!!!!", 1 << 20), CompressedTextError);

    // A bomb: a megabyte of zeros compresses to about a kilobyte.
    const std::string bomb = compressToBase64(std::string(1 << 20, '\0'));
    // A mebibyte of zeros encodes to under 4096 characters, yet a cap of 4096 must stop the
    // decompression long before the full size.
    EXPECT_LT(bomb.size(), 4096u);
    EXPECT_THROW(decompressFromBase64(bomb, 4096), CompressedTextError);
}
} // namespace tests_Web_test_compressed_text
