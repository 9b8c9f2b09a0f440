#pragma once

// Text fields of the Mirel images and markup: at most 15 bytes (the 16th is
// the terminating zero).

#include <cstddef>
#include <string>

namespace MirelText {

constexpr std::size_t kMaxBytes = 15;

// The first 15 bytes of the text. With `utf8` the cut never falls inside a
// character: a multi-byte character that does not fit whole is left out.
inline std::string shortName(const std::string& text, bool utf8)
{
    if (text.size() <= kMaxBytes)
        return text;
    std::size_t cut = kMaxBytes;
    if (utf8) {
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
    }
    return text.substr(0, cut);
}

} // namespace MirelText
