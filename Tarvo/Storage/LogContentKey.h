#pragma once

// The identity of a log: the SHA-256 of what the device recorded, as 64
// lower-case hexadecimal digits. Nothing this program derives from the bytes
// (a header parsed with a log definition, a stored file's layout) goes into
// it, so the key of a log stays the same across firmware updates, log
// definitions and releases of the program, and differs whenever one recorded
// byte does. Kept with each stored log in its entry's kContentKey.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tarvo {

// The key of a log entry's content.
constexpr const char* kContentKey = "ContentKey";

std::string logContentKey(const void* bytes, std::size_t length);
inline std::string logContentKey(const std::string& bytes) { return logContentKey(bytes.data(), bytes.size()); }

} // namespace Tarvo
