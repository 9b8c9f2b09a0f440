/*
 * Writes device logs as ZML documents into a directory. saveLog takes a log already in ZML form,
 * completes its root attributes and Device section, orders its children and writes it under a free
 * name. A log in raw form goes to saveLogs instead, which builds one document per log from its
 * header, apps, samples, inter-beat data and laps, naming it from the device serial and start time
 * plus a running number. A missing device or logs section writes nothing and counts as success.
 */
#include "Tarvo/Device/Logging/ZML/ZML.h"

#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/XmlText.h"
#include "Tarvo/Common/ZmlNamespace.h"

#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace Logging {

namespace {

using ptree = pt::ptree;

// A serial number becomes the head of a file name: it must stay one name
// inside the data directory. Rather than quietly renaming (two devices could
// then share names), such a serial is refused.
bool isUsableSerial(const std::string& serial)
{
    // A serial can pass the file-name check and still contain "..", so both tests must hold.
    return Util::isSafeFileName(serial) && serial.find("..") == std::string::npos;
}

// "12:30:05" becomes "12_30_05", so a start time can sit in a file name.
std::string replaceColons(std::string text)
{
    for (char& c : text)
        if (c == ':')
            c = '_';
    return text;
}

bool isTaken(const fs::path& path)
{
    std::error_code ec;
    // symlink_status looks at a link itself, so a dangling link counts as taken rather than being
    // written through.
    const fs::file_status status = fs::symlink_status(path, ec);
    // A directory that cannot be searched also counts as taken: nothing is
    // written where we cannot tell what would be replaced.
    return ec ? ec != std::errc::no_such_file_or_directory : fs::exists(status);
}

// The first free name "<stem>-<n>.zml" from `first` on; empty when none.
std::string freeNumberedName(const std::string& directory, const std::string& stem, unsigned long first)
{
    // With stem "S" and first 3 the tries are S-3.zml, S-4.zml and on, kMaxNameTries names in all.
    for (unsigned long n = first; n < first + ZML::kMaxNameTries; ++n) {
        const std::string name = stem + "-" + std::to_string(n) + ".zml";
        if (!isTaken(fs::path(directory) / name))
            return name;
    }
    TLOG_ERROR("ZML: no free file name for %s in %s", stem.c_str(), directory.c_str());
    return std::string();
}

// `fileName` when free, else the next free running number of it: a name
// ending in "-<n>.zml" counts on from n, any other gets "-1", "-2", ...
std::string freeName(const std::string& directory, const std::string& fileName)
{
    const std::string ext = ".zml";
    std::string stem = fileName;
    if (stem.size() >= ext.size() && stem.compare(stem.size() - ext.size(), ext.size(), ext) == 0)
        stem.erase(stem.size() - ext.size());
    const auto dash = stem.rfind('-');
    // "log-7.zml" has stem "log-7" and all-digit suffix "7", so the search starts at log-7.zml
    // itself, then log-8.zml; "log-x.zml" is not numbered. At most nine digits keep std::stoul in
    // range.
    if (dash != std::string::npos && dash + 1 < stem.size() && stem.size() - dash - 1 <= 9 &&
        std::all_of(stem.begin() + dash + 1, stem.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return freeNumberedName(directory, stem.substr(0, dash), std::stoul(stem.substr(dash + 1)));
    // An unnumbered name is kept when free; otherwise "run.zml" tries run-1.zml, run-2.zml and so
    // on.
    if (!isTaken(fs::path(directory) / fileName))
        return fileName;
    return freeNumberedName(directory, stem, 1);
}

bool writeDocument(const ptree& document, const std::string& directory, const std::string& name)
{
    const std::string path = (fs::path(directory) / name).string();
    TLOG_DEBUG("ZML::Saving ZML file as %s", path.c_str());
    if (!Util::writeFileAtomically(path, Util::xmlText(document, '\t', 1, "utf-8"))) {
        TLOG_ERROR("ZML: failed to write %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

std::string floatText(float value)
{
    char text[32];
    // Eight significant digits at most: 72.5f is written "72.5", and the buffer holds any float in
    // this form.
    std::snprintf(text, sizeof text, "%.8g", static_cast<double>(value));
    return text;
}

} // namespace

int LogNodeOrder::place(const std::string& key)
{
    // A key not listed gets 5, so unknown children follow "R-R".
    static const char* const kOrder[] = {"Header", "Device", "Apps", "Samples", "R-R"};
    int i = 0;
    for (const char* name : kOrder) {
        if (key == name)
            return i;
        ++i;
    }
    return i;
}

void ZML::mergeValueNode(ptree& target, const ptree& source, const std::string& targetPath,
                         const std::string& sourcePath)
{
    // An empty source path reads from the same path it writes.
    const std::string& from = sourcePath.empty() ? targetPath : sourcePath;
    // Only the node's value is copied, not its children; a missing source leaves the target
    // unchanged.
    if (auto node = source.get_child_optional(from))
        target.put(targetPath, node->data());
}

ZML::ptree ZML::compileLogDeviceInfo(const ptree& deviceTree, const ptree& log)
{
    ptree info;
    mergeValueNode(info, deviceTree, "Name", "name");
    mergeValueNode(info, deviceTree, "SerialNumber", "serial");
    // When the log has Device.Info.SW, the later call overwrites this value.
    mergeValueNode(info, deviceTree, "Info.SW", "version.software");
    // The software that recorded the log, which may be older than what the
    // device runs now.
    mergeValueNode(info, log, "Info.SW", "Device.Info.SW");
    mergeValueNode(info, deviceTree, "Info.HW", "version.hardware");
    mergeValueNode(info, deviceTree, "Info.BSL", "version.bsl");
    mergeValueNode(info, log, "Info.SWBuildDateTime", "Device.Info.SWBuildDateTime");
    return info;
}

ZML::ptree ZML::personalTree(const ptree& settings)
{
    ptree personal;
    // Only the birth year is known, so month and day are fixed to 01-01; a missing key throws
    // here, as do the other gets.
    personal.put("BirthDay", settings.get<std::string>("personal.birthyear") + "-01-01");
    // An 8-bit number, read as a number (never as a character).
    const auto gender = static_cast<uint8_t>(settings.get<unsigned>("personal.gender"));
    // 0 is Female, any other value Male.
    personal.put("Gender", gender != 0 ? "Male" : "Female");
    const std::pair<const char*, const char*> values[] = {
        {"Length", "personal.height"},         {"Weight", "personal.weight"},
        {"RestHR", "personal.heartrate.rest"}, {"MaxHR", "personal.heartrate.max"},
        {"ActivityLevel", "personal.activitylevel"},
    };
    for (const auto& v : values)
        personal.put(v.first, floatText(settings.get<float>(v.second)));
    return personal;
}

void ZML::putRootAttributes(ptree& zml)
{
    const std::pair<const char*, std::string> attributes[] = {
        {"SdkVersion", Tarvo::getVersionString()},
        {"Modified", kModifiedText},
        {"xmlns:xsi", Tarvo::kXmlSchemaInstanceNamespace},
        {"xmlns:xsd", Tarvo::kXmlSchemaNamespace},
        {"xmlns", Tarvo::kZmlNamespace},
    };
    // An existing attribute node is reused; otherwise one is put first among the zml children.
    auto existing = zml.get_child_optional("<xmlattr>");
    ptree& attrs = existing ? *existing : zml.push_front(ptree::value_type("<xmlattr>", ptree()))->second;
    for (const auto& a : attributes) {
        auto it = attrs.find(a.first);
        // Listed attributes are overwritten or appended; attributes not in the list are kept.
        if (it != attrs.not_found())
            it->second.data() = a.second;
        else
            attrs.push_back(ptree::value_type(a.first, ptree(a.second)));
    }
}

void ZML::sortDeviceLog(ptree& deviceLog)
{
    // The data tree's own sort does not keep equal children in order, and
    // "Laps" and the rest must stay as they were. Subtrees are moved by swap,
    // not copied: a log holds thousands of samples.
    std::vector<ptree::value_type*> children;
    for (auto& child : deviceLog)
        children.push_back(&child);
    std::stable_sort(children.begin(), children.end(),
                     [](const ptree::value_type* a, const ptree::value_type* b) { return LogNodeOrder()(*a, *b); });
    // The new tree keeps the log node's own value; each subtree is swapped in, leaving the old
    // entries empty before the final swap discards them.
    ptree sorted(deviceLog.data());
    for (ptree::value_type* child : children)
        sorted.push_back(ptree::value_type(child->first, ptree()))->second.swap(child->second);
    deviceLog.swap(sorted);
}

bool ZML::saveLog(const std::string& fileName, const ptree& deviceTree, ptree& logTree,
                  const std::string& directory, std::vector<std::string>* written) const
{
    auto device = deviceTree.get_child_optional("device");
    // No device section means nothing to write, and that counts as success.
    if (!device)
        return true;
    // A log without zml.DeviceLog is raw: it is put under logs.log in a copy of the device tree
    // and saved by saveLogs, whose names ignore fileName.
    if (!logTree.get_child_optional("zml.DeviceLog")) {
        ptree tree = deviceTree;
        tree.put_child("logs.log", logTree);
        return saveLogs(tree, directory, written);
    }

    // fileName is checked only on this path; the raw path builds its own names.
    if (!Util::isSafeFileName(fileName)) {
        TLOG_ERROR("ZML: refused file name \"%s\"", fileName.c_str());
        return false;
    }
    completeDeviceLog(logTree, *device);

    const std::string name = freeName(directory, fileName);
    if (name.empty() || !writeDocument(logTree, directory, name))
        return false;
    if (written)
        written->push_back(name);
    return true;
}

void ZML::completeDeviceLog(ptree& logTree, const ptree& device)
{
    ptree& zml = logTree.get_child("zml");
    putRootAttributes(zml);
    ptree& deviceLog = zml.get_child("DeviceLog");
    deviceLog.put_child("Device", compileLogDeviceInfo(device, deviceLog));
    // ManualLaps is set only when Header already exists, so the put never creates a bare Header.
    if (deviceLog.get_child_optional("Laps") && deviceLog.get_child_optional("Header"))
        deviceLog.put("Header.ManualLaps", "Yes");
    // Sorting comes last so the Device child added above is placed too.
    sortDeviceLog(deviceLog);
}

bool ZML::saveLogs(const ptree& tree, const std::string& directory, std::vector<std::string>* written) const
{
    auto logs = tree.get_child_optional("logs");
    if (!logs)
        return true;

    // A missing device becomes an empty tree; the serial lookup below then throws and every log is
    // skipped.
    const ptree device = tree.get_child("device", ptree());
    boost::optional<ptree> personal;
    // Personal data is built once for all logs; unreadable settings stop the whole save with false
    // before any file is written.
    if (auto settings = tree.get_child_optional("settings")) {
        try {
            personal = personalTree(*settings);
        } catch (const std::exception& e) {
            TLOG_ERROR("ZML::saveLogs: personal settings cannot be read: %s", e.what());
            return false;
        }
    }

    bool allWritten = true;
    // The running number carries over between logs: after "S-T-0.zml" the next log's search starts
    // at 1 even if its stem differs.
    unsigned long number = 0;
    for (const auto& child : *logs) {
        const ptree& log = child.second;
        // Skipped logs here and below leave allWritten true; only a failed name search or write
        // clears it.
        if (!log.get_child_optional("header")) {
            TLOG_ERROR("saveLogs: found invalid log without header, skipping");
            continue;
        }
        ptree document;
        std::string stem;
        try {
            const std::string serial = device.get<std::string>("serial");
            if (!isUsableSerial(serial)) {
                TLOG_ERROR("ZML::saveLogs: serial \"%s\" cannot name a file, log skipped", serial.c_str());
                continue;
            }
            const std::string start = log.get<std::string>("header.DateTime");
            // The start time keeps its fraction (if any) in the name: cutting
            // at its "." would give every log of one second the same name.
            stem = serial + "-" + Util::makeSafeFileName(replaceColons(start));

            // Children are added as Header, Device, Apps, Samples, R-R, Laps, which already
            // matches LogNodeOrder, so no sort is needed.
            ptree& deviceLog = document.put_child("zml.DeviceLog", ptree());
            deviceLog.put_child("Header", log.get_child("header"));
            if (personal)
                deviceLog.put_child("Header.Personal", *personal);
            deviceLog.put_child("Device", compileLogDeviceInfo(device, log));
            deviceLog.put("Header.DateTime", start);
            if (auto apps = log.get_child_optional("Apps"))
                deviceLog.put_child("Apps", *apps);
            if (auto samples = log.get_child_optional("Samples")) {
                ptree& out = deviceLog.put_child("Samples", ptree());
                // Each sample child is renamed "Sample" with its content kept.
                for (const auto& sample : *samples)
                    out.push_back(ptree::value_type("Sample", sample.second));
            }
            if (auto ibi = log.get_child_optional("IBI"))
                deviceLog.put("R-R.Data", ibi->data());
            if (auto laps = log.get_child_optional("Laps")) {
                deviceLog.put_child("Laps", *laps);
                deviceLog.put("Header.ManualLaps", "Yes");
            }
            putRootAttributes(document.get_child("zml"));
        } catch (const std::exception& e) {
            TLOG_ERROR("ZML::saveLogs: log skipped: %s", e.what());
            continue;
        }

        const std::string name = freeNumberedName(directory, stem, number);
        if (name.empty() || !writeDocument(document, directory, name)) {
            allWritten = false;
            continue;
        }
        // std::stoul reads the digits after "<stem>-" and stops at ".zml": stem "S-T" and name
        // "S-T-3.zml" give 3, so the next search starts at 4.
        number = std::stoul(name.substr(stem.size() + 1)) + 1;
        if (written)
            written->push_back(name);
    }
    return allWritten;
}

} // namespace Logging
