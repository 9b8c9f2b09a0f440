#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Util {

// True when `name` can be used as one file-name component: not empty, not "."
// or "..", no path separator, no NUL or other control character. Every file
// name built from device or server text goes through this check.
bool isSafeFileName(const std::string& name);

// Replaces what isSafeFileName refuses with '_' ("." and ".." become "_").
std::string makeSafeFileName(const std::string& name);

// Replaces `path` with `data` so that a reader sees either the old or the new
// content, never a torn file: writes a temporary file beside it, flushes and
// fsyncs it, renames it over `path` and fsyncs the directory. Returns false
// (and leaves the old file untouched) when any step fails.
bool writeFileAtomically(const std::string& path, const void* data, std::size_t size);
bool writeFileAtomically(const std::string& path, const std::string& data);

} // namespace Util
