// Stored log files of the log library: the conversion of a freshly entered
// log into its ZML document, loading any stored log back as a tree, the
// marks of a failed load, and the search of the entry that names a file.
#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/XmlText.h"
#include "Tarvo/Device/Logging/ZML/ZML.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Storage/LogLibraryDetail.h"

#include "Tarvo/Common/DateTimeUtils.h"

#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using namespace Tarvo::LibraryDetail;

namespace Tarvo {

namespace {

// The extension of a stored file's name, compared exactly: from its last "."
// on, or empty when it has none.
std::string extensionOf(const std::string& name)
{
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

// A size the reader recorded, as unsigned 32-bit text; "4294967295" when it
// is missing or no such number.
std::string sizeText(const pt::ptree& tree, const char* path)
{
    constexpr const char* kUnknown = "4294967295";
    const std::string text = tree.get<std::string>(path, "");
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return kUnknown;
    const unsigned long long value = std::stoull(text);
    return value > 0xFFFFFFFFull ? kUnknown : std::to_string(value);
}

std::string replaceColons(std::string text)
{
    for (char& c : text)
        if (c == ':')
            c = '_';
    return text;
}

bool isUsableSerial(const std::string& serial)
{
    return Util::isSafeFileName(serial) && serial.find("..") == std::string::npos;
}

// The name a log's ZML document is asked for: from the downloaded file's
// name when the tree is already in the ZML form, else from the serial and
// the log's start time. Empty when the serial cannot be part of a name.
std::string zmlNameFor(const pt::ptree& identityTree, const std::string& fileName,
                       const pt::ptree& logTree)
{
    const bool zmlForm = static_cast<bool>(logTree.get_child_optional("zml.DeviceLog"));
    if (!fileName.empty() && zmlForm) {
        std::string stem = fileName.substr(0, fileName.rfind('.'));
        const std::string prefix = "binlog_";
        if (stem.compare(0, prefix.size(), prefix) == 0)
            stem.erase(0, prefix.size());
        return Util::makeSafeFileName(stem + "-0.zml");
    }
    const std::string start = logTree.get<std::string>(
        zmlForm ? "zml.DeviceLog.Header.DateTime" : "header.DateTime", "unknown");
    const std::string serial = identityTree.get<std::string>("serial", "unknown");
    if (!isUsableSerial(serial)) {
        TLOG_ERROR("LogLibrary::saveAsZml: serial \"%s\" cannot name a file", cutAtNul(serial).c_str());
        return std::string();
    }
    return serial + "-" + Util::makeSafeFileName(replaceColons(start)) + "-0.zml";
}

} // namespace

void LogLibrary::setDevicesFile(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_devicesFile = path;
    m_logDefinitionCache.clear();
}

void LogLibrary::setUtf8Test(Utf8Test test)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_utf8Test = std::move(test);
    m_logDefinitionCache.clear();
}

void LogLibrary::storeZmlLog(const ptree& identityTree, ptree& logEntry)
{
    if (!logEntry.get_child_optional("Filename") || logEntry.get_child_optional("ZmlFilename"))
        return;
    const std::string name = logEntry.get<std::string>("Filename");
    const std::string extension = extensionOf(name);
    if (extension == ".zml") {
        // Already a ZML document: it is its own stored form.
        logEntry.put("ZmlFilename", name);
        return;
    }
    if (extension != ".bin" && extension != ".xml")
        return;
    // One bad log must never stop a download: whatever goes wrong leaves this
    // log unconverted, its file and "Filename" in place.
    try {
        convertStoredLog(identityTree, logEntry, name);
    } catch (const std::exception& e) {
        TLOG_ERROR("LogLibrary::storeZmlLog: %s kept unconverted: %s", cutAtNul(name).c_str(), e.what());
    }
}

void LogLibrary::convertStoredLog(const ptree& identityTree, ptree& logEntry, const std::string& name)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!Util::isSafeFileName(name)) {
        TLOG_ERROR("LogLibrary::storeZmlLog: refused unsafe file name \"%s\"", cutAtNul(name).c_str());
        return;
    }
    const std::string serial = identityTree.get<std::string>("serial", "");
    const std::string logTime = logEntry.get<std::string>("LogTime", "");
    // The conversion finds its entry by serial and start time. Were that an
    // older entry of the same time, this log's file would be removed while
    // the older entry got the document: the newer log stays as it came.
    if (findLogNode(serial, logTime) != &logEntry) {
        TLOG_ERROR("LogLibrary::storeZmlLog: another log of %s starts at %s; %s kept unconverted",
                   cutAtNul(serial).c_str(), cutAtNul(logTime).c_str(), name.c_str());
        return;
    }

    ptree tree;
    if (!loadLog(identityTree, logTime, tree))
        return;
    logEntry.put("binarySize", sizeText(tree, "zml.DeviceLog.parsingResume.binarySize"));
    logEntry.put("parsedSize", sizeText(tree, "zml.DeviceLog.parsingResume.parsedSize"));
    if (!saveAsZml(identityTree, logEntry, tree))
        return;

    // The source may go only once the saved index names the document; with
    // saves put off, that is the flush.
    const ConvertedSource source{serial, logTime, name};
    if (savesDeferredHere()) {
        m_convertedSources.push_back(source);
        return;
    }
    removeConvertedSource(source);
    saveLocked();
}

void LogLibrary::finishConversions(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ptree* device = findDeviceNode(serial);
    if (!device)
        return;
    auto logs = device->get_child_optional("Logs");
    if (!logs)
        return;
    bool found = false;
    for (const auto& [key, log] : *logs) {
        auto source = log.get_child_optional("Filename");
        auto zml = log.get_child_optional("ZmlFilename");
        if (key != "Log" || !source || !zml || source->data() == zml->data() ||
            !Util::isSafeFileName(zml->data()))
            continue;
        std::error_code ec;
        if (!fs::is_regular_file(buildLogFilename(zml->data()), ec))
            continue;
        m_convertedSources.push_back({serial, log.get<std::string>("LogTime", ""), source->data()});
        found = true;
    }
    if (found)
        saveLocked();
}

std::size_t LogLibrary::completeStoredLogs(const ptree& identityTree)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ptree* device = findDeviceNode(identityTree.get<std::string>("serial", ""));
    if (!device)
        return 0;
    auto logs = device->get_child_optional("Logs");
    if (!logs)
        return 0;
    std::size_t missing = 0;
    for (auto& [key, log] : *logs) {
        const auto source = log.get_child_optional("Filename");
        if (key != "Log" || !source || log.get_child_optional("ZmlFilename"))
            continue;
        const std::string name = source->data();
        const std::string extension = extensionOf(name);
        if (extension != ".bin" && extension != ".xml")
            continue;
        std::error_code ec;
        if (!Util::isSafeFileName(name) || !fs::is_regular_file(buildLogFilename(name), ec))
            continue;
        TLOG_INFO("LogLibrary: %s of %s was kept without its log document; converting it again", name.c_str(),
                  log.get<std::string>("LogTime", "").c_str());
        storeZmlLog(identityTree, log);
        // A file found unreadable for its content is that log's own fault:
        // no later try converts it.
        if (!log.get_child_optional("ZmlFilename") && log.get<std::string>("ContentStatus", "") != "invalid")
            ++missing;
    }
    return missing;
}

void LogLibrary::removeConvertedSource(const ConvertedSource& source)
{
    std::error_code ec;
    fs::remove(buildLogFilename(source.fileName), ec);
    if (ec)
        TLOG_ERROR("LogLibrary::storeZmlLog: Exception %s", ec.message().c_str());
    if (ptree* entry = findLogNode(source.serial, source.logTime))
        entry->erase("Filename");
}

bool LogLibrary::saveAsZml(const ptree& identityTree, const ptree& logEntry, ptree& logTree)
{
    try {
        ptree wrapper;
        wrapper.put_child("device", identityTree);
        const std::string fileName = logEntry.get<std::string>("Filename");
        const std::string name = zmlNameFor(identityTree, fileName, logTree);
        if (name.empty())
            return false;

        // The writer may take another number than asked for (a name already
        // taken) or write nothing at all (a log without header): what is
        // recorded is exactly what it reports as written.
        const std::string serial = identityTree.get<std::string>("serial", "");
        const std::string logTime = logEntry.get<std::string>("LogTime", "");
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            journalDocument(serial, logTime, name);
        }
        std::vector<std::string> written;
        const bool ok = Logging::ZML().saveLog(name, wrapper, logTree, getDataDirectory(), &written);
        if (!written.empty() && written.front() != name) {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            journalDocument(serial, logTime, written.front());
        }
        if (!ok || written.size() != 1) {
            TLOG_ERROR("LogLibrary::saveAsZml: no ZML document written for %s", cutAtNul(fileName).c_str());
            return false;
        }

        std::lock_guard<std::recursive_mutex> guard(m_lock);
        ptree* entry = findLogNode(identityTree.get<std::string>("serial", ""),
                                   logEntry.get<std::string>("LogTime", ""));
        if (!entry)
            return true;
        entry->put("ZmlFilename", written.front());
        if (!saveLocked()) {
            TLOG_ERROR("LogLibrary::saveAsZml: %s written but the index naming it was not saved",
                       written.front().c_str());
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        TLOG_ERROR("LogLibrary::saveAsZml: exception catched: %s", e.what());
        return false;
    }
}

bool LogLibrary::keepsComparableContent(const std::string& serial, const std::string& logTime)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const ptree* entry = findStoredLog(serial, logTime);
    if (!entry)
        return false;
    for (const char* key : {"Filename", "ZmlFilename"}) {
        const std::string name = entry->get<std::string>(key, "");
        const std::string extension = extensionOf(name);
        std::error_code ec;
        if ((extension == ".bin" || extension == ".zml") && Util::isSafeFileName(name) &&
            fs::is_regular_file(buildLogFilename(name), ec))
            return true;
    }
    return false;
}

LogLibrary::ContentMatch LogLibrary::matchStoredContent(const std::string& serial, const std::string& logTime,
                                                        const std::vector<uint8_t>& recorded)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const ptree* entry = findStoredLog(serial, logTime);
    if (!entry)
        return ContentMatch::Unknown;
    const std::string source = entry->get<std::string>("Filename", "");
    if (extensionOf(source) == ".bin" && Util::isSafeFileName(source)) {
        const ContentMatch byFile = matchRecords(buildLogFilename(source), recorded);
        if (byFile != ContentMatch::Unknown)
            return byFile;
    }

    // Converted, the log keeps its records only as parsed into its document:
    // the same bytes parsed with the same definition give the same document.
    // Its "Device" comes from the device's identity at the conversion, which
    // a firmware update has changed since.
    const std::string zml = entry->get<std::string>("ZmlFilename", "");
    if (extensionOf(zml) != ".zml" || !Util::isSafeFileName(zml))
        return ContentMatch::Unknown;
    ptree stored;
    if (rawLogOutcome(buildLogFilename(zml), stored, false) != LoadOutcome::Loaded ||
        !stored.get_child_optional("zml.DeviceLog"))
        return ContentMatch::Unknown;
    const ptree* device = findDeviceNode(serial);
    ptree definition;
    if (!device || !readLogOptions(device->get<std::string>("Model", ""), entry->get<std::string>("SwVersion", ""),
                                   definition))
        return ContentMatch::Unknown;
    ptree parsed;
    try {
        if (recordsOutcome(definition, recorded, "the log read for " + logTime, parsed, true) !=
            LoadOutcome::Loaded)
            return ContentMatch::Different;
        ptree identity;
        identity.put("serial", serial);
        Logging::ZML::completeDeviceLog(parsed, identity);
        std::istringstream text(Util::xmlText(parsed, '\t', 1, "utf-8"));
        parsed.clear();
        pt::read_xml(text, parsed, pt::xml_parser::trim_whitespace);
    } catch (const std::exception& e) {
        TLOG_ERROR("LogLibrary::matchStoredContent: the log of %s at %s cannot be compared: %s",
                   cutAtNul(serial).c_str(), cutAtNul(logTime).c_str(), e.what());
        return ContentMatch::Unknown;
    }
    const auto withoutDevice = [](const ptree& document) {
        ptree out = document.get_child("zml.DeviceLog", ptree());
        out.erase("Device");
        return out;
    };
    return withoutDevice(parsed) == withoutDevice(stored) ? ContentMatch::Same : ContentMatch::Different;
}

LogLibrary::LoadOutcome LogLibrary::loadStoredFile(const std::string& path, ptree& out)
{
    const std::string extension = extensionOf(fs::path(path).filename().string());
    // A binary log is parsed with the log definition of the devices mapping
    // document: what that raises is the definition's fault, not the log's,
    // and goes to the caller.
    if (extension == ".bin")
        return loadBinLogOutcome(path, out, true);
    return rawLogOutcome(path, out, false);
}

bool LogLibrary::loadLog(const ptree& identityTree, const std::string& logTime, ptree& out)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ptree* entry = findLogNode(identityTree.get<std::string>("serial", ""), logTime);
    if (!entry)
        return false;
    const std::string name = entry->get_child_optional("ZmlFilename")
                                 ? entry->get<std::string>("ZmlFilename")
                                 : entry->get<std::string>("Filename", "");
    LoadOutcome outcome = LoadOutcome::ContentFault;
    if (!Util::isSafeFileName(name))
        TLOG_ERROR("LogLibrary::loadLog: refused file name \"%s\"", cutAtNul(name).c_str());
    else
        outcome = loadStoredFile(buildLogFilename(name), out);

    switch (outcome) {
    case LoadOutcome::Loaded:
        return true;
    case LoadOutcome::NoDefinition:
        // Not damaged: it loads once the mapping document knows its model
        // and version.
        return false;
    case LoadOutcome::ReadFault:
        // A file that is gone from a data directory that is there is gone
        // for good: offered at every sync, it would fail at every sync. It is
        // marked once, so that it is never offered again.
        if (isGoneForGood(name)) {
            entry->put("ContentStatus", "invalid");
            entry->put(kFileMissingKey, Util::TimeToString(localNow(), false));
            saveLocked();
            TLOG_ERROR("LogLibrary::loadLog: the file %s of the log %s of %s is gone; the log is no longer "
                       "offered for upload",
                       cutAtNul(name).c_str(), cutAtNul(logTime).c_str(),
                       cutAtNul(identityTree.get<std::string>("serial", "")).c_str());
            return false;
        }
        // A file that could not be read (an I/O error, a permission) may
        // read well next time: only content that was read whole and does
        // not parse is held against the log.
        TLOG_ERROR("LogLibrary::loadLog: %s of %s could not be read; not marked", cutAtNul(name).c_str(),
                   cutAtNul(logTime).c_str());
        return false;
    case LoadOutcome::ContentFault:
        break;
    }
    const std::string status = entry->get<std::string>("ContentStatus", "");
    entry->put("ContentStatus", status == "suspicious" || status == "invalid" ? "invalid" : "suspicious");
    saveLocked();
    return false;
}

bool LogLibrary::isGoneForGood(const std::string& name) const
{
    // Only a plain "no such file" in a directory that answers counts: a
    // data directory that is not mounted or cannot be searched says nothing
    // of the file.
    if (name.empty())
        return false;
    struct stat st {};
    if (::stat(getDataDirectory().c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (::lstat(buildLogFilename(name).c_str(), &st) == 0)
        return false;
    return errno == ENOENT;
}

bool LogLibrary::loadLog(const std::string& serial, const std::string& logTime, ptree& out)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return loadLog(getDeviceInfoForLog(serial, logTime), logTime, out);
}

bool LogLibrary::loadLog(const std::string& fileName, ptree& out)
{
    if (!Util::isSafeFileName(fileName)) {
        TLOG_ERROR("LogLibrary::loadLog: refused file name \"%s\"", cutAtNul(fileName).c_str());
        return false;
    }
    const std::string path = buildLogFilename(fileName);
    const std::string extension = extensionOf(fileName);
    if (extension == ".bin")
        return loadBinLog(path, out, false);
    if (extension == ".zml")
        return loadZmlLog(path, out, false);
    return loadRawLog(path, out, false);
}

bool LogLibrary::loadZmlLog(const std::string& path, ptree& out, bool asZml)
{
    if (asZml)
        return loadRawLog(path, out, false);
    ptree tree;
    if (!loadRawLog(path, tree, true) || tree.empty())
        return false;
    const std::pair<const char*, const char*> parts[] = {
        {"zml.DeviceLog.Header", "header"},
        {"zml.DeviceLog.Samples", "Samples"},
        {"zml.DeviceLog.Apps", "Apps"},
        {"zml.DeviceLog.R-R", "R-R"},
    };
    for (const auto& part : parts)
        if (auto node = tree.get_child_optional(part.first))
            out.put_child(part.second, *node);
    return true;
}

bool LogLibrary::loadRawLog(const std::string& path, ptree& out, bool sliceSamples)
{
    return rawLogOutcome(path, out, sliceSamples) == LoadOutcome::Loaded;
}

LogLibrary::LoadOutcome LogLibrary::rawLogOutcome(const std::string& path, ptree& out, bool sliceSamples)
{
    TLOG_INFO("LogLibrary: Reading of log %s.", path.c_str());
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    if (ec) {
        TLOG_ERROR("LogLibrary::loadRawLog: Exception %s", ec.message().c_str());
        return LoadOutcome::ReadFault;
    }
    if (!exists)
        return LoadOutcome::ReadFault;
    // Read whole before it is parsed: a read cut short by an I/O error would
    // otherwise look like a document that ends too soon.
    std::string text;
    if (const int error = readWholeFileOrErrno(path, text)) {
        TLOG_ERROR("LogLibrary: Reading of log %s failed. (%s)", path.c_str(), std::strerror(error));
        return LoadOutcome::ReadFault;
    }
    std::istringstream in(std::move(text));
    try {
        if (!sliceSamples) {
            pt::read_xml(in, out, pt::xml_parser::trim_whitespace);
            return LoadOutcome::Loaded;
        }
        // A log of hours holds tens of thousands of samples; parsed one at a
        // time they never make one huge element tree.
        std::stringstream head;
        std::stringstream samplesText;
        Util::streamNodeSlice("Samples", in, head, samplesText, true);
        head << in.rdbuf();
        head.clear(); // an empty rest sets failbit on the insertion
        pt::read_xml(head, out, pt::xml_parser::trim_whitespace);

        static const std::string kEndTag = "</Sample>";
        ptree collected;
        std::size_t count = 0;
        while (samplesText.good()) {
            const auto before = samplesText.tellg();
            std::ostringstream between;
            std::ostringstream one;
            Util::streamNodeSlice("Sample", samplesText, between, one, true);
            const std::string element = one.str();
            if (element.size() >= std::string("<Sample>").size() + kEndTag.size() &&
                element.compare(element.size() - kEndTag.size(), kEndTag.size(), kEndTag) == 0) {
                std::istringstream elementIn(element);
                ptree sample;
                pt::read_xml(elementIn, sample, pt::xml_parser::trim_whitespace);
                collected.push_back(ptree::value_type("Sample", sample.get_child("Sample")));
                ++count;
            }
            if (samplesText.good() && samplesText.tellg() == before)
                break;
        }
        if (count > 0)
            out.put_child("zml.DeviceLog.Samples", collected);
        return LoadOutcome::Loaded;
    } catch (const std::exception& e) {
        TLOG_ERROR("LogLibrary: exception catched when reading xml: %s", e.what());
        return LoadOutcome::ContentFault;
    }
}

bool LogLibrary::namesFile(const std::string& fileName)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return !fileName.empty() && findNodeForFile(fileName, LOG_NODE) != nullptr;
}

LogLibrary::ptree* LogLibrary::findNodeForFile(const std::string& fileName, NodeType nodeType)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto devices = m_index.get_child_optional("Devices");
    if (!devices)
        return nullptr;
    const long fileKey = m_packed->findKey("Filename");
    const long zmlKey = m_packed->findKey("ZmlFilename");
    for (auto& device : *devices) {
        auto logs = device.second.get_child_optional("Logs");
        if (!logs)
            continue;
        // Packed logs are looked through as they are; the device's logs
        // become a tree only when one of them names the file.
        if (const LibraryDetail::PackedLogs::Entry* entry = m_packed->find(&*logs)) {
            if (!m_packed->holdsValue(*entry, fileKey, zmlKey, fileName))
                continue;
            m_packed->unpack(*logs);
        }
        // Plain child lookups: asked for each log a sync converts, over
        // every log of the device.
        const auto names = [&fileName](const ptree& log, const char* key) {
            const auto found = log.find(key);
            return found == log.not_found() ? fileName.empty() : found->second.data() == fileName;
        };
        for (auto& log : *logs) {
            if (names(log.second, "Filename") || names(log.second, "ZmlFilename")) {
                if (nodeType == LOG_NODE)
                    return &log.second;
                unpackDevice(device.second);
                return &device.second;
            }
        }
    }
    return nullptr;
}

} // namespace Tarvo
