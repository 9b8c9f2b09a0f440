// Timeline parts: XML files of time-stamped samples in the data directory,
// one per save, entered under the device's "TimelineParts" in the index.
#include "Tarvo/Storage/LogLibrary.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Storage/LogLibraryDetail.h"

#include <boost/property_tree/exceptions.hpp>

#include <algorithm>
#include <cctype>
#include <vector>
#include <filesystem>

namespace fs = std::filesystem;
using namespace Tarvo::LibraryDetail;

namespace Tarvo {

namespace {

// Where a part tree keeps its samples; saving and loading both require this child.
constexpr const char* kSamplesPath = "zml.TimelinePart.Samples";

// True only when each of the `count` positions from `from` exists and holds a decimal digit, so a
// short string fails; a count of zero gives true. The cast to unsigned char keeps std::isdigit
// defined for bytes above 127.
bool isDigits(const std::string& text, std::size_t from, std::size_t count)
{
    for (std::size_t i = from; i < from + count; ++i)
        if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

} // namespace

// The key is the first 15 characters of the reduced text: 8 date digits, "T", 6 time digits.
// Fields of fixed width make string comparison follow time order. A sample without "TimeISO8601"
// throws from get, and malformed text throws ptree_bad_data, so callers must expect exceptions.
std::string TimelineSamplesTimeOrder::timeKey(const boost::property_tree::ptree& sample)
{
    const std::string text = sample.get<std::string>("TimeISO8601");
    const std::string reduced = Util::ISO8601NonDashed(text);
    // Basic format: eight digits of date, "T", six digits of time. What
    // follows (a fraction, a zone) does not change the order.
    if (!isDigits(reduced, 0, 8) || reduced.size() < 15 || reduced[8] != 'T' || !isDigits(reduced, 9, 6))
        throw boost::property_tree::ptree_bad_data("not an ISO 8601 date-time: " + text, text);
    return reduced.substr(0, 15);
}

// Recomputes both keys on every comparison and throws as timeKey does.
bool TimelineSamplesTimeOrder::operator()(const boost::property_tree::ptree::value_type& a,
                                          const boost::property_tree::ptree::value_type& b) const
{
    return timeKey(a.second) < timeKey(b.second);
}

// The local time string is part of the name, so two saves that get the same time string share one
// file, and the second merges into it.
std::string LogLibrary::getTimelineFilename(const std::string& serial)
{
    return "timeline-" + serial + "-" + Util::TimeToString(localNow(), true) + ".xml";
}

// A part without samples is refused before the file is touched. Otherwise the new samples are
// merged with any existing ones, sorted by time, and written back. Every failure returns false
// with the file unchanged, because the write is the last step.
bool LogLibrary::saveTimelinePartInFile(const std::string& path, const ptree& part)
{
    if (!part.get_child_optional(kSamplesPath)) {
        TLOG_ERROR("timeline part is missing samples");
        return false;
    }
    TLOG_DEBUG("adding new timelinepart to timeline file (%s)", path.c_str());
    try {
        ptree document;
        std::error_code ec;
        // With the error_code overload, a failing check reads as "no file", and the part becomes
        // the whole document.
        if (fs::exists(path, ec)) {
            std::string text;
            if (!readWholeFile(path, text))
                throw std::runtime_error("cannot read the file");
            ptree existing;
            xmlToTree(text, existing);
            // New samples go after the existing ones, so on equal times the stable sort keeps old
            // samples ahead of new ones.
            if (auto samples = existing.get_child_optional(kSamplesPath)) {
                for (const auto& sample : part.get_child(kSamplesPath))
                    samples->push_back(sample);
                document = std::move(existing);
            } else {
                // The file is replaced (atomically, below) by the new part;
                // until then it stays as it was.
                TLOG_ERROR("not any existing timeline samples in file (%s)", path.c_str());
                document = part;
            }
        } else {
            document = part;
        }
        // Every time is read before sorting, so a bad sample fails the merge
        // before anything moves; equal times keep their order.
        ptree& samples = document.get_child(kSamplesPath);
        // The pointers refer into `samples`; each is copied into `sorted` before `samples` is
        // replaced, so none outlives its node.
        std::vector<std::pair<std::string, const ptree::value_type*>> keyed;
        for (const auto& sample : samples)
            keyed.emplace_back(TimelineSamplesTimeOrder::timeKey(sample.second), &sample);
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        ptree sorted;
        for (const auto& entry : keyed)
            sorted.push_back(*entry.second);
        samples = std::move(sorted);
        // Reaching this point needs a successful read, parse and sort, so a bad sample or
        // unparsable XML never rewrites the file.
        if (!Util::writeFileAtomically(path, treeToXml(document)))
            throw std::runtime_error("cannot write the file");
    } catch (const std::exception& e) {
        TLOG_ERROR("failed to save timeline part to %s (%s)", path.c_str(), e.what());
        return false;
    }
    return true;
}

// The samples file is written first, and the index entry is added only once that succeeds. The
// serial and "version.software" are read with get, which throws when either is missing, before
// anything is written.
void LogLibrary::saveTimelinePart(const ptree& part, const ptree& identityTree)
{
    const std::string serial = identityTree.get<std::string>("serial");
    const std::string swVersion = identityTree.get<std::string>("version.software");
    // The serial names the file: device text never chooses where we write.
    if (!Util::isSafeFileName(serial)) {
        TLOG_ERROR("LogLibrary::saveTimelinePart: serial '%s' cannot name a file",
                   cutAtNul(serial).c_str());
        return;
    }
    const std::string name = getTimelineFilename(serial);
    const std::string path = buildLogFilename(name);
    if (!saveTimelinePartInFile(path, part)) {
        TLOG_ERROR("LogLibrary::saveTimelinePart: Failed to save timelinepart to %s", path.c_str());
        return;
    }
    ptree entry;
    entry.put("SyncedTime", Util::TimeToString(localNow(), false));
    entry.put("Filename", name);
    entry.put("SwVersion", swVersion);

    // The lock is recursive, so addDevice and saveLocked can be called while it is held.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ptree* device = findDeviceNode(serial);
    if (!device) {
        addDevice(identityTree);
        device = findDeviceNode(serial);
    }
    // If the device still cannot be found, the samples file stays on disk without an index entry.
    if (!device) {
        TLOG_ERROR("saveTimelinePartPending failed");
        return;
    }
    if (auto parts = device->get_child_optional("TimelineParts"))
        parts->push_back(ptree::value_type("TimelinePart", entry));
    else
        device->add_child("TimelineParts", ptree()).push_back(ptree::value_type("TimelinePart", entry));
    // The result of saving the index is not checked here, unlike in updateTimelinePartInfo.
    saveLocked();
}

// When reading or parsing fails, `out` is left untouched. When a parse succeeds, `out` is replaced
// even if the samples are missing, and the result is then false.
bool LogLibrary::loadTimelinePartFromFile(const std::string& fileName, ptree& out)
{
    const std::string path = buildLogFilename(fileName);
    ptree loaded;
    try {
        std::string text;
        if (!readWholeFile(path, text))
            throw std::runtime_error("cannot read the file");
        xmlToTree(text, loaded);
    } catch (const std::exception& e) {
        TLOG_ERROR("LogLibrary::loadTimelinePartFromFile: failed to load timeline part from %s (%s)",
                   path.c_str(), e.what());
        return false;
    }
    out = std::move(loaded);
    return static_cast<bool>(out.get_child_optional(kSamplesPath));
}

bool LogLibrary::updateTimelinePartInfo(const std::string& serial, const ptree& info)
{
    // A missing "Filename" throws here, before the lock is taken.
    const std::string name = info.get<std::string>("Filename");
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ptree* device = findDeviceNode(serial);
    if (!device || name.empty())
        return false;
    auto parts = device->get_child_optional("TimelineParts");
    if (!parts)
        return false;
    bool replaced = false;
    // Every entry with that file name is replaced, not only the first. An entry without "Filename"
    // makes get throw.
    for (auto& child : *parts) {
        if (child.second.get<std::string>("Filename") == name) {
            child.second = info;
            replaced = true;
        }
    }
    // A replaced entry counts only once it is in the saved index.
    return replaced && saveLocked();
}

} // namespace Tarvo
