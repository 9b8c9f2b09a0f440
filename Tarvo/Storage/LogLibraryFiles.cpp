// The descriptor cache and the firmware update's settings backup: device data
// kept as files in the data directory and named from the device's entry.
#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Storage/LogLibraryDetail.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

namespace fs = std::filesystem;
using namespace Tarvo::LibraryDetail;

namespace Tarvo {

namespace {

// Marks a settings backup that a firmware update could not write back.
constexpr const char* kRestorePendingKey = "FirmwareUpdateSavings.RestorePending";
// The settings backup's file mode.
constexpr unsigned kPrivateFileMode = 0600;

// `name` with `extension` in place of its own (appended when it has none).
std::string replaceExtension(const std::string& name, const std::string& extension)
{
    const auto dot = name.rfind('.');
    return (dot == std::string::npos ? name : name.substr(0, dot)) + extension;
}

// A settings tree that the XML form cannot carry back (a key that is no
// element name, a NUL in a text) would come back damaged or not at all.
bool isStorable(const boost::property_tree::ptree& tree)
{
    if (tree.data().find('\0') != std::string::npos)
        return false;
    for (const auto& child : tree) {
        const bool special = child.first == "<xmlattr>" || child.first == "<xmlcomment>";
        if ((!special && !isXmlName(child.first)) || !isStorable(child.second))
            return false;
    }
    return true;
}

} // namespace

std::string LogLibrary::storedFileName(const std::string& recordedPath) const
{
    // The index records full paths, but only the name is trusted: the file is
    // always looked for in the data directory, so a damaged or edited index
    // cannot steer a read outside it, and a moved data directory still works.
    const auto slash = recordedPath.rfind('/');
    const std::string name =
        slash == std::string::npos ? recordedPath : recordedPath.substr(slash + 1);
    if (!Util::isSafeFileName(name)) {
        TLOG_ERROR("LogLibrary: refused unsafe file name \"%s\"", cutAtNul(recordedPath).c_str());
        return std::string();
    }
    return name;
}

bool LogLibrary::writeFile(const std::string& fileName, const void* data, std::size_t size, unsigned mode)
{
    if (!Util::isSafeFileName(fileName)) {
        TLOG_ERROR("LogLibrary: refused unsafe file name \"%s\"", cutAtNul(fileName).c_str());
        return false;
    }
    const std::string path = buildLogFilename(fileName);
    if (!Util::writeFileAtomically(path, data, size, mode)) {
        TLOG_ERROR("LogLibrary: failed to write %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- descriptors

bool LogLibrary::getDeviceDescriptors(const std::string& serial, const std::string& swVersion,
                                      uint32_t& size, uint8_t*& data)
{
    TLOG_DEBUG("LogLibrary::getDeviceDescriptors: reading descriptors from library cache.");
    size = 0;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const ptree* device = findDeviceNode(serial);
    if (!device)
        return false;
    auto descriptors = device->get_child_optional("Descriptors");
    if (!descriptors || descriptors->get<std::string>("SwVersion", "") != swVersion)
        return false;
    const std::string recorded = descriptors->get<std::string>("DescriptorsFilename", "");
    if (recorded.empty())
        return false;
    const std::string name = storedFileName(recorded);
    if (name.empty())
        return false;

    std::string bytes;
    if (!readWholeFile(buildLogFilename(name), bytes)) {
        TLOG_ERROR("LogLibrary: exception catched when reading descriptor file: cannot read %s",
                   name.c_str());
        return false;
    }
    // An empty file counts as no cache: the device reads its descriptors again.
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max())
        return false;
    data = new uint8_t[bytes.size()];
    std::memcpy(data, bytes.data(), bytes.size());
    size = static_cast<uint32_t>(bytes.size());
    return true;
}

bool LogLibrary::setDeviceDescriptors(const std::string& serial, const std::string& swVersion,
                                      uint32_t size, const uint8_t* data)
{
    TLOG_INFO("LogLibrary::setDeviceDescriptors: saving descriptors to library cache.");
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (size > 0 && !data) {
        TLOG_ERROR("LogLibrary::setDeviceDescriptors: no descriptor bytes");
        return false;
    }
    const std::string fileName = "descr+" + serial + "+" + swVersion;
    // Serial and version are device texts; the cache is recorded only once
    // its file is safely on disk, so the entry never names missing bytes.
    if (!writeFile(fileName, data, size))
        return false;
    ptree* device = findDeviceNode(serial);
    if (device) {
        ptree descriptors;
        descriptors.put("SwVersion", swVersion);
        descriptors.put("DescriptorsFilename", buildLogFilename(fileName));
        device->put_child("Descriptors", descriptors);
    }
    const bool saved = saveLocked();
    return saved && device != nullptr;
}

std::string LogLibrary::getDescriptorsFilename(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const ptree* device = findDeviceNode(serial);
    return device ? device->get<std::string>("Descriptors.DescriptorsFilename", "") : std::string();
}

// ---------------------------------------------------------------- firmware backup

bool LogLibrary::setFirmwareSettingsData(const std::string& serial, const ptree& settings)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ptree* device = findDeviceNode(serial);
    if (!device)
        return false;
    const std::string fileName = replaceExtension("firmware_device_settings_" + serial, ".xml");
    if (!isStorable(settings)) {
        TLOG_ERROR("LogLibrary: exception catched when writting xml: settings of %s cannot be "
                   "stored as XML", fileName.c_str());
        return false;
    }
    std::string text;
    try {
        ptree document;
        document.add_child("firmwareSavedSettings", settings);
        text = treeToXml(document);
    } catch (const std::exception& e) {
        TLOG_ERROR("LogLibrary: exception catched when writting xml: %s", e.what());
        return false;
    }
    // The settings carry the user's web-service key: for the user's eyes
    // only, as the settings file.
    if (!writeFile(fileName, text.data(), text.size(), kPrivateFileMode))
        return false;
    device->put("FirmwareUpdateSavings.DeviceSettings", buildLogFilename(fileName));
    return saveLocked();
}

bool LogLibrary::getFirmwareSettingsData(const std::string& serial, ptree& out)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const ptree* device = findDeviceNode(serial);
    if (!device)
        return false;
    const std::string recorded =
        device->get<std::string>("FirmwareUpdateSavings.DeviceSettings", "");
    if (recorded.empty())
        return false;
    const std::string name = storedFileName(recorded);
    std::error_code ec;
    if (name.empty() || !fs::exists(buildLogFilename(name), ec))
        return false;
    std::string text;
    if (!readWholeFile(buildLogFilename(name), text)) {
        TLOG_ERROR("LogLibrary: exception catched when reading xml: cannot read %s", name.c_str());
        return false;
    }
    try {
        ptree document;
        xmlToTree(text, document);
        auto saved = document.get_child_optional("firmwareSavedSettings");
        if (!saved)
            return false;
        out = *saved;
        return true;
    } catch (const std::exception& e) {
        TLOG_ERROR("LogLibrary: exception catched when reading xml: %s", e.what());
        return false;
    }
}

bool LogLibrary::setFirmwareSettingsNode(const std::string& serial, const std::string& name,
                                         const std::string& bytes)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ptree* device = findDeviceNode(serial);
    if (!device)
        return false;
    // The area name becomes an index key and part of a file name.
    if (!isXmlPath(name)) {
        TLOG_ERROR("LogLibrary::setFirmwareSettingsNode: refused area name \"%s\"",
                   cutAtNul(name).c_str());
        return false;
    }
    const std::string fileName =
        replaceExtension("firmware_" + name + "_node_settings_" + serial, ".bin");
    if (!writeFile(fileName, bytes.data(), bytes.size()))
        return false;
    device->put("FirmwareUpdateSavings." + name, buildLogFilename(fileName));
    return saveLocked();
}

bool LogLibrary::getFirmwareSettingsNode(const std::string& serial, const std::string& name,
                                         std::string& out)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const ptree* device = findDeviceNode(serial);
    if (!device || !isXmlPath(name))
        return false;
    const std::string recorded = device->get<std::string>("FirmwareUpdateSavings." + name, "");
    if (recorded.empty())
        return false;
    const std::string fileName = storedFileName(recorded);
    std::error_code ec;
    if (fileName.empty() || !fs::exists(buildLogFilename(fileName), ec))
        return false;
    std::string bytes;
    if (!readWholeFile(buildLogFilename(fileName), bytes)) {
        TLOG_ERROR("LogLibrary::getFirmwareSettingsNode: cannot read %s", fileName.c_str());
        return false;
    }
    out.append(bytes);
    return true;
}

bool LogLibrary::setFirmwareSettingsRestored(const std::string& serial, bool restored)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ptree* device = findDeviceNode(serial);
    if (!device)
        return false;
    const bool pending = device->get_optional<std::string>(kRestorePendingKey).has_value();
    if (pending == !restored)
        return true;
    if (restored) {
        if (auto savings = device->get_child_optional("FirmwareUpdateSavings"))
            savings->erase("RestorePending");
    } else {
        device->put(kRestorePendingKey, "true");
    }
    return saveLocked();
}

bool LogLibrary::isFirmwareSettingsRestorePending(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const ptree* device = findDeviceNode(serial);
    return device && device->get_optional<std::string>(kRestorePendingKey).has_value();
}

} // namespace Tarvo
