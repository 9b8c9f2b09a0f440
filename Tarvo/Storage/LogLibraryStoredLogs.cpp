// Stored log files of the log library: the hook that turns a freshly entered
// log into its stored form, and the search of the entry that names a file.
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Storage/LogLibrary.h"

namespace Tarvo {

namespace {

// The extension of a stored file's name, compared exactly: from its last "."
// on, or empty when it has none.
std::string extensionOf(const std::string& name)
{
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

} // namespace

void LogLibrary::storeZmlLog(const ptree& /*identityTree*/, ptree& logEntry)
{
    if (!logEntry.get_child_optional("Filename") || logEntry.get_child_optional("ZmlFilename"))
        return;
    const std::string name = logEntry.get<std::string>("Filename");
    const std::string extension = extensionOf(name);
    if (extension == ".zml") {
        // Already a ZML document: it is its own stored form.
        logEntry.put("ZmlFilename", name);
    } else if (extension == ".bin" || extension == ".xml") {
        // The conversion into a ZML document is not part of this build yet.
        // The entry stays unconverted: it keeps "Filename", the file stays,
        // and every later load reads the file as it was downloaded.
        TLOG_DEBUG("LogLibrary::storeZmlLog: %s kept unconverted", name.c_str());
    }
}

LogLibrary::ptree* LogLibrary::findNodeForFile(const std::string& fileName, NodeType nodeType)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto devices = m_index.get_child_optional("Devices");
    if (!devices)
        return nullptr;
    for (auto& device : *devices) {
        auto logs = device.second.get_child_optional("Logs");
        if (!logs)
            continue;
        for (auto& log : *logs) {
            if (log.second.get<std::string>("Filename", "") == fileName ||
                log.second.get<std::string>("ZmlFilename", "") == fileName)
                return nodeType == LOG_NODE ? &log.second : &device.second;
        }
    }
    return nullptr;
}

} // namespace Tarvo
