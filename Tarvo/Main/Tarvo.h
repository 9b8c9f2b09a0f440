#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace Tarvo {

// Start-up flags of init, a bit set.
enum InitFlags : unsigned {
    INIT_FULL = 0,
    // The configuration files are to be downloaded. Downloading is disabled,
    // so this always ends with "Config files missing" after the directory
    // checks.
    INIT_DOWNLOAD_CONFIG = 1,
    // Check and create the directories only.
    INIT_DIRECTORIES_ONLY = 2,
    // Neither require nor read "ServiceAdapter.xml".
    INIT_NO_SERVICE_CONFIG = 4,
};

constexpr const char* kDevicesFileName = "Devices.xml";
constexpr const char* kServiceFileName = "ServiceAdapter.xml";
// The dive SDK's error log, kept in the data directory.
constexpr const char* kErrorLogFileName = "ErrorLog.txt";
// The size past which "ErrorLog.txt" is cut to its newest lines.
constexpr std::size_t kErrorLogBound = 1024 * 1024;

// The library's directories: set once, before init, by the sync engine.
void setDataDirectory(const std::string& path);
void setDataDirectory(const std::filesystem::path& path);
std::string getDataDirectory();
void setConfigDirectory(const std::string& path);
void setConfigDirectory(const std::filesystem::path& path);
std::string getConfigDirectory();
void setTmpDirectory(const std::string& path);
void setTmpDirectory(const std::filesystem::path& path);
std::string getTmpDirectory();
// The configuration directory joined with "Devices.xml".
std::string getDevicesFile();

// Checks and creates the directories, finds the configuration files, registers
// every protocol layer, USB driver and device class and loads the devices
// mapping document, the service adapter definitions and the log library
// index, as the flags say. Throws TarvoException on failure; a configuration
// file that cannot be read is reported the same way, with the reader's text.
void init(unsigned flags);

// Writes `size` bytes to the file `name` in the data directory, replacing it
// atomically. `name` must be a plain file name. False, with an ERROR line,
// when the name is refused or the file cannot be written.
bool saveBin(const std::string& name, const char* data, unsigned int size);

} // namespace Tarvo
