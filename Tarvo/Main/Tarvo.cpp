#include "Tarvo/Main/Tarvo.h"

#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/DeviceManager.h"
#include "Tarvo/Device/DiveCsp/oldsdk/Debugold.h"
#include "Tarvo/Device/Dravik/DravikDevice.h"
#include "Tarvo/Device/Dravik/WristRegistration.h"
#include "Tarvo/Device/DiveCsp/MarloModels.h"
#include "Tarvo/REST/PathovaServiceMoves.h"
#include "Tarvo/REST/WebSyncChain.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Storage/LogLibraryDescriptorStore.h"
#include "Tarvo/Vuduzudad/Registration.h"

#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace Tarvo {
namespace {

// Process-wide; written once at start-up before any other thread runs.
fs::path g_dataDirectory;
fs::path g_configDirectory;
fs::path g_tmpDirectory;

std::string serviceFile()
{
    std::string file = (g_configDirectory / kServiceFileName).string();
    TLOG_DEBUG("ServiceConfigFile: %s", file.c_str());
    return file;
}

void checkDirectory(const fs::path& directory)
{
    std::error_code error;
    fs::file_status status = fs::status(directory, error);
    if (fs::exists(status)) {
        if (fs::is_directory(status))
            return;
        // Something that is not a directory holds the name: nothing can be
        // stored under it, so fail here rather than at the first write.
        TLOG_ERROR("Tarvo::Failed to create directory %s (%s)", directory.string().c_str(),
                   std::make_error_code(std::errc::not_a_directory).message().c_str());
        throw TarvoException("Failed to create needed directory");
    }
    TLOG_INFO("Tarvo::path %s does not exist, creating...", directory.string().c_str());
    fs::create_directories(directory, error);
    if (error) {
        TLOG_ERROR("Tarvo::Failed to create directory %s (%s)", directory.string().c_str(),
                   error.message().c_str());
        throw TarvoException("Failed to create needed directory");
    }
}

// The data directory holds the user's logs, e-mail address and keys: it is
// its owner's alone. One that an earlier run made with the default mode is
// tightened the same way. A directory this user cannot change (one that is
// not theirs) is used as it is: its files are still made the owner's alone.
void makeOwnerOnly(const fs::path& directory)
{
    std::error_code error;
    fs::permissions(directory, fs::perms::group_all | fs::perms::others_all,
                    fs::perm_options::remove, error);
    if (error)
        TLOG_ERROR("Tarvo::Failed to restrict directory %s to its owner (%s)",
                   directory.string().c_str(), error.message().c_str());
}

// Every file and folder below the data directory is its owner's alone:
// what an older version (or a writer that took the default mode) left
// readable by others is tightened at each start. Links are not followed;
// what cannot be changed is named once and left.
void makeContentOwnerOnly(const fs::path& directory)
{
    std::error_code error;
    fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code statusError;
        const fs::file_status status = it->symlink_status(statusError);
        if (statusError || (!fs::is_regular_file(status) && !fs::is_directory(status)))
            continue;
        if ((status.permissions() & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none)
            continue;
        std::error_code change;
        fs::permissions(it->path(), fs::perms::group_all | fs::perms::others_all,
                        fs::perm_options::remove, change);
        if (change)
            TLOG_ERROR("Tarvo::Failed to restrict %s to its owner (%s)", it->path().string().c_str(),
                       change.message().c_str());
    }
    if (error)
        TLOG_ERROR("Tarvo::Failed to look through %s (%s)", directory.string().c_str(), error.message().c_str());
}

bool entryExists(const std::string& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

bool checkForConfigFiles(bool checkServiceConfig)
{
    TLOG_DEBUG("checkForConfigFiles() called. checkServiceConfig=%s",
               checkServiceConfig ? "true" : "false");
    std::string devices = getDevicesFile();
    TLOG_DEBUG("deviceFile: %s", devices.c_str());
    bool found = entryExists(devices);
    if (checkServiceConfig) {
        std::string service = serviceFile();
        TLOG_DEBUG("serviceFile: %s", service.c_str());
        found = found && entryExists(service);
    }
    TLOG_DEBUG("checkForConfigFiles result: %s", found ? "true" : "false");
    return found;
}

[[noreturn]] void configFilesMissing()
{
    TLOG_INFO("Tarvo::Config files are missing, trying to download them");
    TLOG_ERROR("Tarvo:downloadConfigFiles: downloading is disabled");
    TLOG_ERROR("Tarvo::Failed to download missing config files.");
    throw TarvoException("Config files missing");
}

// The readers of the two documents report a document they cannot parse with
// their own exception types; the start-up's callers handle TarvoException
// only, so those become one, carrying the reader's text.
template <typename Reader>
void readConfigFile(const std::string& path, Reader reader)
{
    std::ifstream in(path, std::ios::in | std::ios::binary);
    try {
        reader(in);
    } catch (const TarvoException&) {
        throw;
    } catch (const std::exception& e) {
        TLOG_ERROR("Tarvo::Failed to read %s: %s", path.c_str(), e.what());
        throw FatalError(std::string("Failed to read ") + fs::path(path).filename().string() +
                         ": " + e.what());
    }
}

// Points the log library at the data directory and loads its index. A file
// system that refuses to say what is there (a data directory that cannot be
// searched) raises its own error type, which the start-up's callers do not
// handle; it becomes the library's exception, and so does an index that
// cannot be read, since a sync without it would fetch and upload every log
// again.
void loadLogLibrary()
{
    LogLibrary& library = LogLibrary::appInstance();
    library.setDataDirectory(getDataDirectory());
    // Held until the library goes, at the process's end.
    switch (library.claimDataDirectory()) {
    case LogLibrary::Claim::Held:
        break;
    case LogLibrary::Claim::OtherProgram:
        TLOG_ERROR("Tarvo::Another program is using the data directory %s", getDataDirectory().c_str());
        throw TarvoException("Another program is using the data directory " + getDataDirectory());
    case LogLibrary::Claim::Failed:
        TLOG_ERROR("Tarvo::Cannot use the data directory %s: %s", getDataDirectory().c_str(),
                   library.claimFailure().c_str());
        throw TarvoException("Cannot use the data directory " + getDataDirectory() + ": " + library.claimFailure());
    }
    // Storage sits below the device families: what it needs of them to read
    // stored binary logs is handed in here.
    library.setDevicesFile(getDevicesFile());
    library.setUtf8Test(DravikDevice::Utf8TestFunction(&DravikDevice::supportsUtf8Encoding));
    const std::string index = (g_dataDirectory / LogLibrary::kIndexFileName).string();
    bool loaded = false;
    try {
        loaded = library.load();
    } catch (const fs::filesystem_error& e) {
        TLOG_ERROR("Tarvo::Failed to load the log library %s: %s", index.c_str(), e.what());
        throw TarvoException("Failed to load the log library " + index);
    }
    if (!loaded) {
        TLOG_ERROR("Tarvo::Failed to load the log library %s", index.c_str());
        throw TarvoException("Failed to load the log library " + index);
    }
}

} // namespace

// The move upload lives below this library and keeps its own copy of the
// directory for its archives.
void setDataDirectory(const std::string& path)
{
    g_dataDirectory = path;
    Ridodu::SyncDeviceMoves::setArchiveDirectory(g_dataDirectory.string());
}
void setDataDirectory(const fs::path& path)
{
    g_dataDirectory = path;
    Ridodu::SyncDeviceMoves::setArchiveDirectory(g_dataDirectory.string());
}
std::string getDataDirectory() { return g_dataDirectory.string(); }
void setConfigDirectory(const std::string& path) { g_configDirectory = path; }
void setConfigDirectory(const fs::path& path) { g_configDirectory = path; }
std::string getConfigDirectory() { return g_configDirectory.string(); }
void setTmpDirectory(const std::string& path) { g_tmpDirectory = path; }
void setTmpDirectory(const fs::path& path) { g_tmpDirectory = path; }
std::string getTmpDirectory() { return g_tmpDirectory.string(); }

std::string getDevicesFile()
{
    return (g_configDirectory / kDevicesFileName).string();
}

void init(unsigned flags)
{
    if (g_dataDirectory.empty())
        throw TarvoException("Data directory not set");
    if (g_configDirectory.empty())
        throw TarvoException("Config directory not set");

    checkDirectory(g_configDirectory);
    checkDirectory(g_dataDirectory);
    makeOwnerOnly(g_dataDirectory);
    makeContentOwnerOnly(g_dataDirectory);
    // The dive SDK's error log would otherwise land in whatever directory the
    // program was started from, which may be read-only or the user's own
    // folder.
    // Its lines are kept across starts, the newest of them within a bound.
    Vaskel::ErrorLogger::continueErrorLogAt((g_dataDirectory / kErrorLogFileName).string().c_str(),
                                            kErrorLogBound);
    if (flags & INIT_DIRECTORIES_ONLY)
        return;
    if (flags & INIT_DOWNLOAD_CONFIG)
        configFilesMissing();

    const bool withServiceConfig = !(flags & INIT_NO_SERVICE_CONFIG);
    if (!checkForConfigFiles(withServiceConfig))
        configFilesMissing();

    // Each device family registers its classes through its own hook.
    Wrist::addRegistrationHook();
    DiveRegistration::addRegistrationHook();
    Vuduzudad::vuduzudadInitialize();
    // The web service facade finds its operation chains by name.
    Ridodu::registerWebSyncChains();

    std::string devices = getDevicesFile();
    TLOG_DEBUG("Using config file %s", devices.c_str());
    readConfigFile(devices, [](std::istream& in) { DeviceManager::appInstance().init(in); });

    if (withServiceConfig) {
        readConfigFile(serviceFile(),
                       [](std::istream& in) { ServiceAdapterFactory::appInstance().init(in); });
        // A missing tree fails only the web operations that need it.
        ServiceAdapterFactory::appInstance().reportMissingTrees();
    }

    loadLogLibrary();
    // The DIZ devices keep the descriptors they read in the log library.
    Vuduzudad::setDescriptorStore(
        std::make_shared<LogLibraryDescriptorStore>(LogLibrary::appInstance()));
}

bool saveBin(const std::string& name, const char* data, unsigned int size)
{
    if (!Util::isSafeFileName(name)) {
        TLOG_ERROR("Tarvo::saveBin: refused file name '%s'", name.c_str());
        return false;
    }
    std::string path = (g_dataDirectory / name).string();
    if (!Util::writeFileAtomically(path, data, size)) {
        TLOG_ERROR("Tarvo::saveBin: failed to write %s", path.c_str());
        return false;
    }
    return true;
}

} // namespace Tarvo
