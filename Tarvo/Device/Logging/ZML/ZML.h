#pragma once

// The ZML document writer: a log tree becomes the markup document in which
// the log library keeps a log on disk (root "zml", one "DeviceLog" holding
// "Header", "Device", "Apps", "Samples", "R-R", then the rest).
//
// Two forms of log tree are taken: one that already has "zml.DeviceLog" (the
// exercise reader's wrapped form), completed in place and written under the
// caller's name; and a raw log ("header", "Samples", "IBI", "Laps", "Apps"),
// converted and named from the device's serial and the log's start time.
//
// An existing file is never replaced: a name that is taken moves on to the
// next free running number. The writer reports every name it wrote, so a
// caller records exactly the file on disk. Documents are replaced atomically
// (a reader or a crash sees the whole document or none).
//
// Stateless; any thread.

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

namespace Logging {

class ZML {
public:
    using ptree = boost::property_tree::ptree;

    // Fixed "Modified" text of every document's root.
    static constexpr const char* kModifiedText = "2012-09-22T10:39:51";
    // Tries of running numbers before a name is given up as taken.
    static constexpr int kMaxNameTries = 10000;

    // Writes one log. Nothing when `deviceTree` has no "device" (true, no
    // name reported). A `logTree` with "zml.DeviceLog" is completed in place
    // and written as `directory`/`fileName` (or the next free number of it);
    // any other is converted with saveLogs (`fileName` unused). False when a
    // document could not be written or named; `written` (when given)
    // receives the bare names of the files written.
    bool saveLog(const std::string& fileName, const ptree& deviceTree, ptree& logTree,
                 const std::string& directory, std::vector<std::string>* written = nullptr) const;

    // A `logTree` with "zml.DeviceLog" completed as saveLog writes it:
    // root attributes, "Device" from the device's identity (`device` is the
    // "device" child), manual laps noted, children in their order.
    static void completeDeviceLog(ptree& logTree, const ptree& device);

    // Converts and writes every child of `tree`'s "logs" (with "device" and
    // optionally "settings" beside it). A log that cannot be converted (no
    // "header", no start time, a serial that cannot be part of a file name)
    // is left out with an ERROR line and takes no number. False when a
    // document could not be written.
    bool saveLogs(const ptree& tree, const std::string& directory,
                  std::vector<std::string>* written = nullptr) const;

    // The "Device" subtree of a log from the device's identity (`deviceTree`
    // is the "device" child) and the log's own "Device" child; the log's
    // software version wins over the device's.
    static ptree compileLogDeviceInfo(const ptree& deviceTree, const ptree& log);
    // Sets `targetPath` of `target` to the text at `sourcePath` (or
    // `targetPath` when empty) of `source`, when `source` has it.
    static void mergeValueNode(ptree& target, const ptree& source, const std::string& targetPath,
                               const std::string& sourcePath = std::string());
    // "Personal" of a converted log from a device's "settings".
    static ptree personalTree(const ptree& settings);
    // Puts the five namespace and version attributes on `zml`.
    static void putRootAttributes(ptree& zml);
    // Orders the children of a "DeviceLog" by LogNodeOrder, keeping the order
    // of children of equal place.
    static void sortDeviceLog(ptree& deviceLog);
};

// Order of "DeviceLog" children: "Header", "Device", "Apps", "Samples", "R-R",
// then everything else.
struct LogNodeOrder {
    static int place(const std::string& key);
    bool operator()(const boost::property_tree::ptree::value_type& a,
                    const boost::property_tree::ptree::value_type& b) const
    {
        return place(a.first) < place(b.first);
    }
};

} // namespace Logging
