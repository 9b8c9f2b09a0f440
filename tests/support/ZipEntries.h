#pragma once

// Reading back the zip archives the system writes or sends, for tests.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <minizip/unzip.h>

namespace TestSupport {

using ZipEntries = std::map<std::string, std::string>;

// Entry names and contents of a zip archive; an archive the reader cannot
// open gives the single entry "<not a zip archive>".
inline ZipEntries readZipEntries(const std::filesystem::path& archive)
{
    ZipEntries entries;
    unzFile zip = unzOpen(archive.c_str());
    if (!zip)
        return {{"<not a zip archive>", ""}};
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        char name[256] = {0};
        unz_file_info info;
        unzGetCurrentFileInfo(zip, &info, name, sizeof name - 1, nullptr, 0, nullptr, 0);
        std::string content(info.uncompressed_size, '\0');
        unzOpenCurrentFile(zip);
        if (!content.empty())
            unzReadCurrentFile(zip, &content[0], static_cast<unsigned>(content.size()));
        unzCloseCurrentFile(zip);
        entries[name] = content;
    }
    unzClose(zip);
    return entries;
}

// The same for an archive received as bytes (a request body); the bytes pass
// through a file in `scratch`, which is removed again.
inline ZipEntries readZipEntries(const std::string& bytes, const std::filesystem::path& scratch)
{
    const std::filesystem::path file = scratch / "received.zip";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ZipEntries entries = readZipEntries(file);
    std::filesystem::remove(file);
    return entries;
}

} // namespace TestSupport
