/*
 * Wraps Crypto++ filter chains for the service's text formats: compression runs text through Gzip
 * into a Base64 encoder into a string, and decompression runs Base64 decoding into Gunzip into a
 * capped sink. The writer gathers small pieces before feeding its long-lived Gzip, and finish
 * flushes and ends the stream once. Each attached filter is owned by the one before it and freed
 * with its source or with the Gzip.
 */
#include "CompressedText.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/gzip.h>

namespace Ridodu {

namespace {

constexpr unsigned kDeflateLevel = 6;
constexpr unsigned kLog2Window = 15;
constexpr int kLineLength = 72;
constexpr std::size_t kInputBlock = 64 * 1024;

// Refuses output beyond a cap, so a small stream that inflates without end
// cannot exhaust memory before the caller sees it.
class CappedSink : public CryptoPP::Bufferless<CryptoPP::Sink> {
public:
    CappedSink(std::string& out, std::size_t cap) : m_out(out), m_cap(cap) {}

    size_t Put2(const CryptoPP::byte* data, size_t length, int, bool) override
    {
        // m_out never grows past m_cap, so the subtraction cannot wrap; with cap 10, 8 bytes held
        // and 3 more arriving, 3 > 2 throws.
        if (length > m_cap - m_out.size())
            throw CompressedTextError("decompressed text is larger than " + std::to_string(m_cap) + " bytes");
        m_out.append(reinterpret_cast<const char*>(data), length);
        // 0 tells Crypto++ that no bytes were left unprocessed.
        return 0;
    }

private:
    std::string& m_out;
    std::size_t m_cap;
};

std::string inflate(CryptoPP::BufferedTransformation* first, const std::string& input, std::string& out)
{
    try {
        // The source pumps the whole input at once and owns `first`, which fills `out` through the
        // sink, so out is complete when the constructor returns.
        CryptoPP::StringSource source(input, true, first);
    } catch (const CompressedTextError&) {
        // The cap error passes through unchanged so it is not reported as a damaged stream.
        throw;
    } catch (const CryptoPP::Exception& e) {
        throw CompressedTextError(std::string("damaged gzip stream: ") + e.what());
    }
    return out;
}

} // namespace

struct CompressedTextWriter::Pipeline {
    std::string pending;
    // encoded is declared before gzip, so it exists when gzip's StringSink is built and outlives
    // gzip's destruction.
    std::string encoded;
    CryptoPP::Gzip gzip{new CryptoPP::Base64Encoder(new CryptoPP::StringSink(encoded), true, kLineLength),
                        kDeflateLevel, kLog2Window, true};
};

CompressedTextWriter::CompressedTextWriter() : m_pipeline(std::make_unique<Pipeline>()) {}

CompressedTextWriter::~CompressedTextWriter() = default;

void CompressedTextWriter::write(const std::string& piece)
{
    write(piece.data(), piece.size());
}

void CompressedTextWriter::write(const char* data, std::size_t length)
{
    if (m_finished)
        throw CompressedTextError("compressed text already finished");
    // Callers feed many small pieces (a separator, one sample); the
    // compressor takes them in blocks, which it handles far faster.
    std::string& pending = m_pipeline->pending;
    pending.append(data, length);
    // With 100-byte pieces the 656th piece brings pending to 65,600 bytes and the block goes in;
    // the 655 before it only append.
    if (pending.size() >= kInputBlock) {
        m_pipeline->gzip.Put(reinterpret_cast<const CryptoPP::byte*>(pending.data()), pending.size());
        pending.clear();
    }
    m_inputSize += length;
}

std::string CompressedTextWriter::finish()
{
    if (m_finished)
        throw CompressedTextError("compressed text already finished");
    m_finished = true;
    std::string& pending = m_pipeline->pending;
    // Whatever is still pending goes in before MessageEnd, which ends the gzip stream and makes
    // the encoder write its last line.
    m_pipeline->gzip.Put(reinterpret_cast<const CryptoPP::byte*>(pending.data()), pending.size());
    pending.clear();
    m_pipeline->gzip.MessageEnd();
    // Moving encoded out leaves nothing to hand over twice; m_finished already refuses any later
    // write or finish.
    return std::move(m_pipeline->encoded);
}

std::string compressToBase64(const std::string& text)
{
    CompressedTextWriter writer;
    writer.write(text);
    return writer.finish();
}

std::string gzipCompress(const std::string& data)
{
    std::string out;
    CryptoPP::StringSource source(data, true,
                                  new CryptoPP::Gzip(new CryptoPP::StringSink(out), kDeflateLevel, kLog2Window, true));
    return out;
}

std::string decompressFromBase64(const std::string& base64, std::size_t maxBytes)
{
    std::string out;
    return inflate(new CryptoPP::Base64Decoder(new CryptoPP::Gunzip(new CappedSink(out, maxBytes))), base64, out);
}

std::string gunzip(const std::string& data, std::size_t maxBytes)
{
    std::string out;
    return inflate(new CryptoPP::Gunzip(new CappedSink(out, maxBytes)), data, out);
}

std::string encodeBase64(const std::string& plain)
{
    std::string encoded;
    CryptoPP::StringSource source(plain, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(encoded), false));
    return encoded;
}

std::string decodeBase64(const std::string& encoded)
{
    std::string plain;
    CryptoPP::StringSource source(encoded, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(plain)));
    return plain;
}

} // namespace Ridodu
