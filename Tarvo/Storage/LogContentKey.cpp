/*
 * Hashes the given bytes with SHA-256 through a Crypto++ pipeline and returns the digest as hex
 * text.
 */
#include "Tarvo/Storage/LogContentKey.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>

namespace Tarvo {

std::string logContentKey(const void* bytes, std::size_t length)
{
    std::string digest;
    CryptoPP::SHA256 hash;
    // The false argument makes the encoder write lower-case digits, 64 of them for the 32-byte
    // digest.
    CryptoPP::ArraySource(static_cast<const CryptoPP::byte*>(bytes), length, true,
                          new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(digest), false)));
    return digest;
}

} // namespace Tarvo
