#pragma once

#include <cstdint>
#include <string>

#include <minizip/zip.h>

namespace Zipper {

// Puts the modification time of `name`, broken down in local time, into
// `tmzip`. Returns true when the time was read; otherwise (and for the name
// "-") the epoch is broken down instead and the result is false.
bool filetime(const std::string& name, tm_zip* tmzip);

// Adds files to one zip archive. No archive stays open between calls: each
// added file opens the archive, adds one entry and closes it again, so the
// archive on disk is complete after every call. One writer serves one thread;
// two writers on the same archive path at the same time corrupt it.
class Zipper {
public:
    // Deflate level of new entries; 0 would store them uncompressed.
    static constexpr int32_t kDefaultLevel = 7;
    // Size of the piece copied from the file into the entry at a time.
    static constexpr std::size_t kCopyBufferSize = 16384;
    // Result when the copy buffer cannot be allocated (minizip's internal
    // error code, so callers see one family of codes).
    static constexpr int32_t kOutOfMemory = -104;

    explicit Zipper(const std::string& archivePath);

    // Adds one file as an entry named by its bare file name. The archive is
    // created when it does not exist yet, otherwise added to. Returns 0, -1
    // (file unreadable, copy failed), kOutOfMemory or minizip's error code;
    // the failure is logged. The status is sticky: after a failure every
    // later call returns that failure's code even when it succeeds.
    int32_t addFileToArchive(const std::string& filePath);

    // Adds every regular file directly in `directory` (no descent), in the
    // order the listing gives. A path that does not exist or is no directory
    // adds nothing and is no failure. False at the first file that cannot be
    // added, or when the directory cannot be listed.
    bool addDirectoryToArchive(const std::string& directory);

    // A non-zero code replaces the status, 0 keeps it; returns the status.
    int32_t setStatus(int32_t code);

private:
    int32_t m_status = 0;
    std::string m_archivePath;
    bool m_append = true;
    int32_t m_level = kDefaultLevel;
    bool m_flatNames = true;

    std::string entryName(const std::string& filePath) const;
};

} // namespace Zipper
