#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace Util {

// True when `name` can be used as one file-name component: not empty, not "."
// or "..", no path separator, no NUL or other control character. Every file
// name built from device or server text goes through this check.
bool isSafeFileName(const std::string& name);

// Replaces what isSafeFileName refuses with '_' ("." and ".." become "_").
std::string makeSafeFileName(const std::string& name);

// The mode of every file the two writers below create: the owner's alone.
// They write the data directory's files (the log library's index with the
// user's address, stored exercise logs, the settings backup), whatever the
// process's umask would allow others.
constexpr unsigned kPrivateFileMode = 0600;

// Replaces `path` with `data` so that a reader sees either the old or the new
// content, never a torn file: writes a temporary file beside it, flushes and
// fsyncs it, renames it over `path` and fsyncs the directory. Returns false
// (and leaves the old file untouched) when any step fails.
bool writeFileAtomically(const std::string& path, const void* data, std::size_t size);
bool writeFileAtomically(const std::string& path, const std::string& data);
// The same with the file's permission bits (kPrivateFileMode above); 0600 keeps a file
// that holds a secret from other users from its first byte on.
bool writeFileAtomically(const std::string& path, const void* data, std::size_t size, unsigned mode);
// The same with the content given as parts written one after another.
bool writeFileAtomically(const std::string& path, const std::vector<std::string_view>& parts);

// Writes of the functions below that failed for want of room (a full disk
// or quota, or the file-size limit), counted over the process: a caller
// tells a store that failed for want of room from its other failures by
// the count moving while it worked.
std::uint64_t writesRefusedForRoom();

// Writes all `size` bytes to the descriptor, going on after short writes and
// EINTR. False on any other write error (errno tells which).
bool writeAllToFd(int fd, const void* data, std::size_t size);

// Fsyncs the directory that holds `path`, so that a rename onto `path`
// survives a crash. Best effort: a directory that cannot be opened is skipped.
void syncParentDirectory(const std::string& path);

// Largest file readFileToBuffer accepts: the callers keep lengths in 32 bits.
constexpr std::uint64_t kMaxBufferFileSize = 0xFFFFFFFFull;

// Reads the whole file into `data`. Returns false, leaving `data` untouched,
// when the file cannot be opened, is a directory, is larger than
// kMaxBufferFileSize, or yields fewer bytes than its size promised (a file
// cut while being read, or a pseudo-file that reports a size it does not have).
bool readFileToBuffer(const std::filesystem::path& path, std::vector<std::uint8_t>& data);

// Creates or truncates the file and writes `size` bytes of `data` to it.
// True only when the bytes reached the file, including the close; a failed
// write may leave a partial file behind. A file that exists keeps its mode.
bool writeFileFromBuffer(const std::filesystem::path& path, const void* data, std::size_t size);

// Cuts the elements written exactly "<name>" ... "</name>" out of an XML
// text without parsing it, one character at a time, so that a large document
// need not be held in memory. `slice` receives "<name>" once, then the content
// and end tag of each element; `rest` receives everything else, with each
// element left in place as "<name></name>". With `stopAfterFirst` it stops
// right after the first end tag, leaving `in` positioned there. A start tag
// with attributes or blanks is not recognised, and a character that breaks a
// partial tag match does not start a new one ("<<name>" is not found). The end
// of `in`, or a failed read, ends the walk.
void streamNodeSlice(const std::string& name, std::istream& in, std::ostream& rest,
                     std::ostream& slice, bool stopAfterFirst);

} // namespace Util
