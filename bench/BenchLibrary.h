#pragma once
// The process-wide log library on a fresh, empty data directory, for a
// benchmark that stores or looks up logs and wants no earlier run's.
#include "Tarvo/Storage/LogLibrary.h"

#include <filesystem>
#include <fstream>

namespace BenchLibrary {

// Without a log definition: stored files stay as they came.
inline Tarvo::LogLibrary& emptyAt(const std::filesystem::path& data)
{
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    // An empty index: the library keeps the one it holds when the directory
    // has none.
    {
        std::ofstream index(data / Tarvo::LogLibrary::kIndexFileName);
        index << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Devices/>\n";
    }
    Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
    library.setDevicesFile("");
    library.setDataDirectory(data.string());
    library.load();
    return library;
}

} // namespace BenchLibrary
