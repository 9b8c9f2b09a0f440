// Binary logs of the log library: a stored slice of a wrist device's log
// memory is parsed with the log definition that the devices mapping document
// gives for the device's model and software version.
#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DizVersion.h"
#include "Tarvo/Device/Logging/PMEM/PMemExerciseParser.h"
#include "Tarvo/Device/Matcher/DevicesDocument.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Storage/LogLibraryDetail.h"

#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using namespace Tarvo::LibraryDetail;

namespace Tarvo {

namespace {

// The slice header that may precede a stored record stream: as long as the
// PMEM ring's slice header, recognised by its first four bytes.
constexpr std::size_t kSliceHeaderSize = 12;
constexpr std::size_t kMarkerSize = 4;
// Fewer bytes than a record's length field after the last whole record.
constexpr uint32_t kStrayBytes = 1;

bool startsWithSliceMarker(const std::vector<uint8_t>& data)
{
    return data.size() >= kMarkerSize && data[0] == 'P' && data[1] == 'M' &&
           ((data[2] == 'E' && data[3] == 'M') || (data[2] == 0 && data[3] == 0));
}

// One key per model and version. A dotted path, one level per part, would
// let the entry of "1.6" be the parent of "1.6.10"'s.
pt::ptree::path_type cacheKey(const std::string& model, const std::string& swVersion)
{
    return pt::ptree::path_type(model + '\x1f' + swVersion, '\0');
}

} // namespace

bool versionMatch(const std::string& op, const DizVersion& version, const DizVersion& reference)
{
    const uint32_t v = version.packed();
    const uint32_t r = reference.packed();
    if (op == "eq")
        return v == r;
    if (op == "lte")
        return v <= r;
    if (op == "gte")
        return v >= r;
    if (op == "lt")
        return v < r;
    if (op == "gt")
        return v > r;
    if (op == "ne")
        return v != r;
    return false;
}

bool LogLibrary::loadBinLog(const std::string& path, ptree& out, bool asZml)
{
    return loadBinLogOutcome(path, out, asZml) == LoadOutcome::Loaded;
}

LogLibrary::LoadOutcome LogLibrary::loadBinLogOutcome(const std::string& path, ptree& out, bool asZml)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const std::string fileName = fs::path(path).filename().string();
    const ptree* log = findNodeForFile(fileName, LOG_NODE);
    if (!log)
        return LoadOutcome::ContentFault;

    if (asZml && log->get_child_optional("ZmlFilename")) {
        const std::string zml = log->get<std::string>("ZmlFilename");
        if (Util::isSafeFileName(zml)) {
            const std::string zmlPath = buildLogFilename(zml);
            std::error_code ec;
            const bool exists = fs::exists(zmlPath, ec);
            if (ec) {
                TLOG_ERROR("LogLibrary::loadBinLog: Exception %s", ec.message().c_str());
                return LoadOutcome::ReadFault;
            }
            if (exists && loadRawLog(zmlPath, out, false))
                return LoadOutcome::Loaded;
            // Whatever a failed read left would be mixed into the parse.
            out.clear();
        }
    }

    const ptree* device = findNodeForFile(fileName, DEVICE_NODE);
    if (!device)
        return LoadOutcome::ContentFault;
    const std::string model = device->get<std::string>("Model", "");
    const std::string swVersion = log->get<std::string>("SwVersion", "");
    ptree definition;
    if (!readLogOptions(model, swVersion, definition)) {
        TLOG_ERROR("LogLibrary::loadBinLog: no log definition for model \"%s\" software \"%s\"; %s "
                   "not read",
                   cutAtNul(model).c_str(), cutAtNul(swVersion).c_str(), fileName.c_str());
        return LoadOutcome::NoDefinition;
    }
    // The parse raises only at faults of the definition (the reader handles
    // any bytes of a log): those go to the caller, with this log's name.
    try {
        return binaryLogOutcome(definition, path, out, asZml);
    } catch (const std::exception& e) {
        TLOG_ERROR("LogLibrary::loadBinLog: the log definition of model \"%s\" software \"%s\" failed on "
                   "%s: %s",
                   cutAtNul(model).c_str(), cutAtNul(swVersion).c_str(), fileName.c_str(), e.what());
        // Not kept: a corrected document is read at the next load.
        m_logDefinitionCache.erase(cacheKey(model, swVersion).dump());
        throw;
    }
}

bool LogLibrary::readLogOptions(const std::string& model, const std::string& swVersion, ptree& out)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (auto cached = m_logDefinitionCache.get_child_optional(cacheKey(model, swVersion))) {
        out = *cached;
        return true;
    }
    if (m_devicesFile.empty()) {
        TLOG_ERROR("LogLibrary::readLogOptions: no devices mapping document set");
        return false;
    }

    ptree document;
    try {
        // Read as the device side reads it (comments dropped): a comment in
        // a definition would otherwise be taken for one of its entries.
        std::ifstream in(m_devicesFile, std::ios::in | std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot open the file");
        document = Vuduzudad::readDevicesXml(in);
    } catch (const std::exception& e) {
        TLOG_ERROR("LogLibrary::readLogOptions: cannot read %s: %s", m_devicesFile.c_str(), e.what());
        return false;
    }
    auto devices = document.get_child_optional("devices");
    if (!devices) {
        TLOG_DEBUG("LogLibrary::readLogOptions failed");
        return false;
    }

    try {
        for (const auto& child : *devices) {
            if (child.first != "device")
                continue;
            const ptree& device = child.second;
            const std::string modelAttribute = device.get<std::string>("<xmlattr>.model", "");
            if (!modelAttribute.empty() && modelAttribute != model)
                continue;
            const ptree match = device.get_child("host.match", ptree());
            if (match.empty() || match.get<std::string>("device", "") != model)
                continue;
            if (!swVersion.empty()) {
                // Only the first condition counts; the ranges of the mapping
                // document are ordered so that it suffices.
                auto condition = std::find_if(match.begin(), match.end(),
                                              [](const ptree::value_type& c) { return c.first == "swVersion"; });
                if (condition != match.end()) {
                    const std::string op = condition->second.get<std::string>("<xmlattr>.op", "eq");
                    const DizVersion reference = DizVersion::parse(condition->second.data());
                    if (!versionMatch(op, DizVersion::parse(swVersion), reference))
                        continue;
                }
            }

            auto log = device.get_child_optional("options.log");
            if (!log) {
                TLOG_DEBUG("LogLibrary::readLogOptions failed - no options for model %s", model.c_str());
                return false;
            }
            ptree definition = *log;
            if (definition.get<std::string>("<xmlattr>.version", "1.0") == "2.0") {
                // The header layout of these logs depends on the answer; a
                // guess would misread every header of the model.
                if (!m_utf8Test) {
                    TLOG_ERROR("LogLibrary::readLogOptions: no UTF-8 capability test set; no definition "
                               "for %s %s",
                               model.c_str(), swVersion.c_str());
                    return false;
                }
                if (m_utf8Test(model, swVersion))
                    definition.put("<xmlattr>.version", "2.0.1");
            }
            m_logDefinitionCache.put_child(cacheKey(model, swVersion), definition);
            out = std::move(definition);
            return true;
        }
    } catch (const std::exception& e) {
        TLOG_DEBUG("LogLibrary::readLogOptions %s", e.what());
        return false;
    }
    TLOG_DEBUG("LogLibrary::readLogOptions failed - no options for model %s", model.c_str());
    return false;
}

bool LogLibrary::readBinaryLogFile(const ptree& logDefinition, const std::string& path, ptree& out,
                                   bool asZml)
{
    return binaryLogOutcome(logDefinition, path, out, asZml) == LoadOutcome::Loaded;
}

LogLibrary::LoadOutcome LogLibrary::binaryLogOutcome(const ptree& logDefinition, const std::string& path,
                                                     ptree& out, bool asZml)
{
    TLOG_INFO("LogLibrary::readBinaryLogFile: Reading of log %s.", path.c_str());
    std::vector<uint8_t> data;
    if (!Util::readFileToBuffer(path, data)) {
        TLOG_ERROR("LogLibrary::readBinaryLogFile: failed to read file: %s", path.c_str());
        return LoadOutcome::ReadFault;
    }
    return recordsOutcome(logDefinition, data, path, out, asZml);
}

LogLibrary::ContentMatch LogLibrary::matchRecords(const std::string& path, const std::vector<uint8_t>& recorded)
{
    std::vector<uint8_t> stored;
    if (!Util::readFileToBuffer(path, stored))
        return ContentMatch::Unknown;
    // The slice header links the slice into the device's ring and changes as
    // the ring moves on: the records behind it are what the device recorded.
    const auto records = [](const std::vector<uint8_t>& data) {
        return startsWithSliceMarker(data) && data.size() >= kSliceHeaderSize ? kSliceHeaderSize : std::size_t(0);
    };
    return std::equal(stored.begin() + records(stored), stored.end(), recorded.begin() + records(recorded),
                      recorded.end())
               ? ContentMatch::Same
               : ContentMatch::Different;
}

LogLibrary::LoadOutcome LogLibrary::recordsOutcome(const ptree& logDefinition, const std::vector<uint8_t>& data,
                                                   const std::string& label, ptree& out, bool asZml)
{
    if (data.size() < kMarkerSize) {
        TLOG_ERROR("LogLibrary::readBinaryLogFile: %s holds only %zu bytes", label.c_str(), data.size());
        return LoadOutcome::ContentFault;
    }
    std::size_t offset = 0;
    if (startsWithSliceMarker(data)) {
        if (data.size() < kSliceHeaderSize) {
            TLOG_ERROR("LogLibrary::readBinaryLogFile: %s ends inside its slice header", label.c_str());
            return LoadOutcome::ContentFault;
        }
        offset = kSliceHeaderSize;
    }
    const auto size = static_cast<uint32_t>(data.size() - offset);
    if (Logging::PMemExerciseParser::parseSlice(out, data.data() + offset, size, logDefinition, "", asZml))
        return LoadOutcome::Loaded;
    // One byte after the last whole record cannot even hold a record's
    // length: every record of the log was read, and the log is kept.
    const auto resume = out.get_child_optional("zml.DeviceLog.parsingResume");
    const auto parsed = resume ? resume->get_optional<uint32_t>("parsedSize") : boost::none;
    if (parsed && *parsed > 0 && size - *parsed == kStrayBytes) {
        TLOG_ERROR("LogLibrary::readBinaryLogFile: %s has a stray byte after its last record (%u of %u "
                   "bytes read); kept",
                   label.c_str(), *parsed, size);
        return LoadOutcome::Loaded;
    }
    return LoadOutcome::ContentFault;
}

} // namespace Tarvo
