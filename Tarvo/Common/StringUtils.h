#pragma once

#include <cstdint>
#include <string>

namespace Util {

// "0x%04x": lower-case, at least four digits.
std::string HexToString(uint32_t value);

// The whole text as one unsigned 32-bit hexadecimal number (an optional "0x"
// prefix is accepted). Throws boost::bad_lexical_cast for an empty text, a
// sign, blanks, any other non-hex character, trailing characters or overflow.
uint32_t StringToHex(const std::string& text);

// Splits the text at ',', '|' and ':' (empty pieces dropped), converts each
// piece as StringToHex and stores its low eight bits. Returns the bytes
// stored, or -1 as soon as a piece arrives for a full buffer. Throws as
// StringToHex for a piece that is not hexadecimal.
int32_t StringToHexBuffer(const std::string& text, uint8_t* buffer, uint32_t capacity);

// Two lower-case hex digits per byte, bytes separated by one blank.
std::string BufferToHexString(const uint8_t* bytes, uint32_t length);

// Packs hex characters two per byte, high nibble first, into at most
// `capacity` bytes. Characters are not validated. Returns the bytes touched,
// (characters used + 1) / 2; an odd count leaves the last low nibble zero.
uint32_t asciiStringToHexBuffer(uint8_t* buffer, uint32_t capacity, const char* chars,
                                uint32_t count);

// Writes each byte as two upper-case hex characters, no terminating NUL,
// within `capacity` characters (rounded down to even). Returns the characters
// written.
uint32_t hexBufferToAsciiString(char* buffer, uint32_t capacity, const uint8_t* bytes,
                                uint32_t count);

// One-byte device text to UTF-8: Latin-1, except 0xBC, 0xBD and 0xBE, which
// devices use for the letters Œ, œ and Ÿ.
std::string ConvertFromISO8859(std::string text);

// UTF-8 to one-byte device text, up to the first NUL. Keeps bytes 32..122 and
// 161..191, turns two-byte sequences into one byte (Œ, œ, Ÿ as above) and drops
// everything else, including "{|}~" and longer sequences.
std::string ConvertToISO8859(std::string text);

// Replaces each "\uXXXX" with a non-zero value by the byte of its low eight
// bits; a zero value drops only the "\u".
std::string convertUnicodeEscapes(const std::string& text);

// printf into a string of exactly the formatted length. Throws
// Tarvo::TarvoException "Format: formatting failed" when the C library reports
// an error that retrying cannot cure (e.g. an unencodable wide character).
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// RFC 3986 percent-encoding: the unreserved ASCII bytes (letters, digits,
// "-._~") stay, every other byte becomes "%XX" in upper- or lower-case hex.
std::string percentEncode(const std::string& text, bool upperHex = true);

// Widens every byte to one wide character (as Latin-1), without decoding UTF-8.
std::wstring StringToWString(const std::string& text);

} // namespace Util
