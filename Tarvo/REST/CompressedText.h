#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "Tarvo/Common/TarvoException.h"

namespace Ridodu {

// Texts the web service carries gzip-compressed (RFC 1952, deflate level 6,
// 32 KiB window) and Base64-encoded with a line feed after every 72
// characters and one at the end.

// Thrown for a stream that cannot be decoded or that grows past its cap.
class CompressedTextError : public Tarvo::TarvoException {
public:
    using Tarvo::TarvoException::TarvoException;
};

// Compresses a text piece by piece, so a caller can feed a large array one
// element at a time without holding its whole uncompressed form.
class CompressedTextWriter {
public:
    CompressedTextWriter();
    ~CompressedTextWriter();
    CompressedTextWriter(const CompressedTextWriter&) = delete;
    CompressedTextWriter& operator=(const CompressedTextWriter&) = delete;

    void write(const std::string& piece);
    void write(const char* data, std::size_t length);
    // Ends the stream and hands over the Base64 text; the writer is spent.
    std::string finish();
    // Bytes fed so far (uncompressed).
    std::size_t inputSize() const { return m_inputSize; }

private:
    struct Pipeline;
    std::unique_ptr<Pipeline> m_pipeline;
    std::size_t m_inputSize = 0;
    bool m_finished = false;
};

// gzip then Base64 of `text`, in one go.
std::string compressToBase64(const std::string& text);

// gzip of `data` without Base64.
std::string gzipCompress(const std::string& data);

// Base64 decoding then gunzip. Throws CompressedTextError when the gzip
// stream is damaged or truncated, or when the decompressed text would pass
// `maxBytes`; nothing is returned then.
std::string decompressFromBase64(const std::string& base64, std::size_t maxBytes);

// gunzip of raw bytes with the same cap and errors.
std::string gunzip(const std::string& data, std::size_t maxBytes);

// Plain Base64 without line breaks, and its decoding (characters outside the
// alphabet are skipped, as the service's own encoders may break lines).
std::string encodeBase64(const std::string& plain);
std::string decodeBase64(const std::string& encoded);

} // namespace Ridodu
