#pragma once

// Where the images of a wrist device's binary data areas are kept between
// the web answer that brings them and the settings save that writes them:
// one file per area, named after the area as the device calls it, in a
// folder of the data directory of their own. The log library keeps its
// index and stored logs directly in the data directory; an area name is
// device text, so a file it names must never be able to land on one of
// those (an area called like a stored move would overwrite that move).

#include "Tarvo/Common/FileUtils.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace Tarvo {

constexpr const char* kBinaryAreaFolder = "BinaryAreas";

// "<dataDirectory>/BinaryAreas/<name>.bin"; empty when the name is empty or
// not a safe file name.
inline std::string binaryAreaFilePath(const std::string& dataDirectory, const std::string& name)
{
    if (name.empty() || !::Util::isSafeFileName(name) || !::Util::isSafeFileName(name + ".bin"))
        return std::string();
    return (std::filesystem::path(dataDirectory) / kBinaryAreaFolder / (name + ".bin")).string();
}

// Creates the folder of the area files, the user's alone (also when an older
// version made it open to others); false when it cannot be made.
inline bool makeBinaryAreaFolder(const std::string& dataDirectory)
{
    const std::filesystem::path folder = std::filesystem::path(dataDirectory) / kBinaryAreaFolder;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return false;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    return !error;
}

} // namespace Tarvo
