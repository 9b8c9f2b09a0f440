/*
 * Backs up a device's settings and writes them back, work the log messages tie to a firmware
 * update. saveSettings and readSettingsNode take the settings tree and single zml nodes off the
 * device; restoreSettings and restoreBinaryAreas write them back, logging each part that fails.
 * mergePendingBackup folds a device's present state into a kept backup: values the user changed
 * since a base tree win, and point lists are joined and marked so pending actions survive. Binary
 * areas in a backup are first matched to the device's current list: an area that is gone or
 * resized is dropped, and a moved one takes its new address. treeText and treeFromText keep a tree
 * as XML text between these steps.
 */
#include "Tarvo/Firmware/SettingsBackup.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Dravik/DravikDevice.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"
#include "Tarvo/Device/EndDevice.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

namespace Util {
namespace {

// The list's path both in a backup tree and in the tree the device gives for its current areas, so
// one path serves both sides of the comparison.
constexpr const char* kAreasPath = "zml.BinaryDataAreas";

// A size or address of an area list: device and backup text, so anything
// that is not a plain 32-bit number counts as 0.
uint32_t areaNumber(const Tree& area, const char* key)
{
    const std::string text = area.get<std::string>(key, std::string());
    // More than ten characters cannot fit 32 bits, and the cap also keeps the 64-bit sum below
    // overflow; for example "4294967296" passes this check but exceeds the limit below and gives
    // 0, while "0x100" or "-1" fail on the first non-digit.
    if (text.empty() || text.size() > 10)
        return 0;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(value);
}

// The first area of the list named `name`. An area without a name ends the
// walk, as the device class's own lookup does.
const Tree* findArea(const Tree& areas, const std::string& name)
{
    const auto list = areas.get_child_optional(kAreasPath);
    if (!list)
        return nullptr;
    for (const auto& child : *list) {
        const auto areaName = child.second.get_optional<std::string>("Name");
        // Areas after an unnamed one are never seen, so a backup area listed only there counts as
        // gone.
        if (!areaName)
            return nullptr;
        if (*areaName == name)
            return &child.second;
    }
    return nullptr;
}

// What the user can set on the device itself.
constexpr const char* kUserSettingsPaths[] = {"settings", "zml.DeviceSettings"};

// A list of points as a device family keeps it in its settings tree.
struct PointList {
    // Keys within the settings tree: the list's path, then the name and time keys inside each
    // point.
    const char* path;
    const char* name;
    const char* time;
    // The route a point belongs to; null where the form has none.
    const char* route;
    // The third generation writes its whole list at every save, with the
    // flags each point carries; the first keeps a store that is rewritten
    // only for a list other than the one it gave, and marks a point new
    // from its "sync_to_pathova".
    bool flagsField;
};
// Each entry is handled the same way by mergePoints, keepMark and keepPointMarks; only its keys
// and flagsField differ.
const PointList kPointLists[] = {
    {"waypoints", "name", "timestamp", "routename", false},
    {"zml.WayPoints", "Name", "Timestamp", nullptr, true},
};

// The n-th (from 0) child with this key: n counts down only on matching keys, so n = 1 gives the
// second child of that name, and null comes back when there are fewer.
const Tree* nthChild(const Tree& tree, const std::string& key, std::size_t n)
{
    for (const auto& child : tree)
        if (child.first == key && n-- == 0)
            return &child.second;
    return nullptr;
}

Tree* nthChild(Tree& tree, const std::string& key, std::size_t n)
{
    for (auto& child : tree)
        if (child.first == key && n-- == 0)
            return &child.second;
    return nullptr;
}

// Into `merged` (the backup's settings) every value of `device` that is not
// as `base` holds it; children of one name are matched by their order.
void takeUserChanges(Tree& merged, const Tree& device, const Tree& base)
{
    // Counts each key as it repeats, so the k-th device child of a name is paired with the k-th
    // child of that name in base and in merged.
    std::map<std::string, std::size_t> seen;
    for (const auto& child : device) {
        const std::string& key = child.first;
        const Tree& value = child.second;
        const std::size_t n = seen[key]++;
        const Tree* before = nthChild(base, key, n);
        Tree* into = nthChild(merged, key, n);
        if (value.empty()) {
            // A leaf the user did not touch, with the same text as in base, leaves the backup's
            // value in place. A leaf that was a subtree in base counts as changed.
            if (before && before->empty() && before->data() == value.data())
                continue;
            if (into)
                *into = value;
            else
                merged.push_back({key, value});
        } else if (!before) {
            // A subtree that base did not have is new on the device and is taken whole.
            if (into)
                *into = value;
            else
                merged.push_back({key, value});
        } else {
            // Both sides have a subtree: recurse, first adding an empty child if the backup lacks
            // it. Children missing from the device are never removed from merged.
            if (!into)
                into = &merged.push_back({key, Tree()})->second;
            takeUserChanges(*into, value, *before);
        }
    }
}

// A point's time to the minute: the first generation keeps no seconds, and
// the web's copy of a point may write its time otherwise than the device.
std::string minuteOf(const std::string& text)
{
    // Keeps the first 16 characters of TimeToString's form; text StringToTime rejects is compared
    // as it stands.
    try {
        return TimeToString(StringToTime(text), false).substr(0, 16);
    } catch (const std::exception&) {
        return text;
    }
}

bool samePoint(const Tree& a, const Tree& b, const PointList& list)
{
    const std::string an = a.get<std::string>(list.name, "");
    const std::string bn = b.get<std::string>(list.name, "");
    // A device keeps a long name shortened.
    const bool names = an == bn || (!an.empty() && !bn.empty() && (an.rfind(bn, 0) == 0 || bn.rfind(an, 0) == 0));
    if (!names || minuteOf(a.get<std::string>(list.time, "")) != minuteOf(b.get<std::string>(list.time, "")))
        return false;
    // Lists with no route field match on name and time alone.
    return !list.route || a.get<std::string>(list.route, "") == b.get<std::string>(list.route, "");
}

// A point read from the device, to be written back with what the user did
// to it still to reach the web.
void keepMark(Tree& point, const PointList& list)
{
    const std::string action = point.get<std::string>("action", "");
    // Only the actions "new" and "delete" leave a mark; "action" itself stays, and an existing
    // Flags value is overwritten.
    if (list.flagsField) {
        if (action == "new")
            point.put("Flags", "1");
        else if (action == "delete")
            point.put("Flags", "2");
    } else if (action == "new") {
        point.put("sync_to_pathova", "");
    }
}

void mergePoints(Tree& merged, const Tree& device, const PointList& list)
{
    const auto held = device.get_child_optional(list.path);
    // With no list on the device, the backup's list stays as it was.
    if (!held)
        return;
    // The device's points come first; backup points the device lacks are appended after them.
    Tree points = *held;
    bool added = false;
    if (const auto saved = merged.get_child_optional(list.path)) {
        for (const auto& child : *saved) {
            const bool onDevice = std::any_of(held->begin(), held->end(), [&](const auto& point) {
                return samePoint(point.second, child.second, list);
            });
            if (!onDevice) {
                points.push_back(child);
                added = true;
            }
        }
    }
    // Only the first held->size() points are the device's own, so only they are marked. A list
    // without the flags field is marked only when backup points were added, since otherwise it is
    // the list the device gave.
    if (added || list.flagsField) {
        auto point = points.begin();
        for (std::size_t i = 0; i < held->size(); ++i, ++point)
            keepMark(point->second, list);
    }
    // Replaces the backup's list with the joined one.
    merged.put_child(list.path, points);
}

} // namespace

DeviceResult saveSettings(const DevicePtr& device, Tree& tree)
{
    // The device's info goes under "device" before loadSettings fills the rest of the same tree;
    // its result is passed back as it is.
    tree.put_child("device", device->getDeviceInfoTree());
    return device->loadSettings(tree);
}

std::string getSettingsNode(const DevicePtr& device, const std::string& name)
{
    std::string node;
    // The success flag is dropped: a failed read and an absent node both give an empty string.
    readSettingsNode(device, name, node);
    return node;
}

bool readSettingsNode(const DevicePtr& device, const std::string& name, std::string& node)
{
    node.clear();
    auto* dravik = dynamic_cast<DravikDevice*>(device.get());
    if (!dravik) {
        TLOG_ERROR("SyncServiceImplementation::updateFirmware device class type %s does not "
                   "support zml Reading.",
                   device->getClassName().c_str());
        // True with an empty node means there is nothing to back up, unlike false, which marks a
        // read that failed.
        return true;
    }
    std::string answer;
    const DeviceResult result = dravik->getZmlData("<zml." + name + "/>", answer);
    if (result != DEVICE_RESULT_OK) {
        if (result == DEVICE_RESULT_NOT_VALID_DATA &&
            answer.find(DizEndDevice::kUnknownPathMessage) != std::string::npos) {
            TLOG_INFO("SyncServiceImplementation::updateFirmware the device holds no zml.%s", name.c_str());
            return true;
        }
        TLOG_ERROR("SyncServiceImplementation::updateFirmware reading zml.%s failed: %s",
                   name.c_str(), EndDevice::getResultStr(result));
        return false;
    }

    std::istringstream in(answer);
    std::ostringstream rest;
    std::ostringstream slice;
    streamNodeSlice(name, in, rest, slice, true);
    // The slice always opens with the start tag: only a slice that reached
    // the end tag holds an element. The device knows the path, so an answer
    // cut short or without the element is a failed read, not an empty node.
    const std::string text = slice.str();
    const std::string endTag = "</" + name + ">";
    // For a name such as "TimelinePart" the slice must end in "</TimelinePart>".
    if (text.size() < endTag.size() ||
        text.compare(text.size() - endTag.size(), endTag.size(), endTag) != 0) {
        TLOG_ERROR("SyncServiceImplementation::updateFirmware the answer for zml.%s holds no whole element",
                   name.c_str());
        return false;
    }
    // Wrapped in a "<zml>" root to form the text restoreSettings later passes to setZmlData.
    node = "<zml>" + text + "</zml>";
    return true;
}

bool restoreSettings(const DevicePtr& device, const Tree& tree, const std::string& timelineNode,
                     const std::string& historyNode)
{
    TLOG_INFO("SyncServiceImplementation::updateFirmware restoring zml path");
    // Every part is attempted even after one fails; the result is false if any write failed.
    bool allWritten = true;
    if (!tree.empty()) {
        const DeviceResult result = device->saveSettings(tree);
        if (result != DEVICE_RESULT_OK) {
            TLOG_ERROR("SyncServiceImplementation::updateFirmware Failed to set "
                       "'zml.DeviceSettings. Error(%d)",
                       static_cast<int>(result));
            allWritten = false;
        }
    }

    auto* dravik = dynamic_cast<DravikDevice*>(device.get());
    if (!dravik) {
        TLOG_ERROR("SyncServiceImplementation::updateFirmware device class type %s does not "
                   "support zml Writing.",
                   device->getClassName().c_str());
        // Only a node that was there to write is lost.
        return allWritten && timelineNode.empty() && historyNode.empty();
    }
    if (!timelineNode.empty()) {
        const DeviceResult result = dravik->setZmlData(timelineNode);
        if (result != DEVICE_RESULT_OK) {
            TLOG_ERROR("SyncServiceImplementation::updateFirmware Failed to set "
                       "'zml.TimelinePart. Error(%d)",
                       static_cast<int>(result));
            allWritten = false;
        }
    }
    if (!historyNode.empty()) {
        const DeviceResult result = dravik->setZmlData(historyNode);
        if (result != DEVICE_RESULT_OK) {
            TLOG_ERROR("SyncServiceImplementation::updateFirmware Failed to set "
                       "'zml.DeviceHistory. Error(%d)",
                       static_cast<int>(result));
            allWritten = false;
        }
    }
    return allWritten;
}

DeviceResult restoreBinaryAreas(const DevicePtr& device, Tree& tree)
{
    TLOG_INFO("SyncServiceImplementation: firmwareUpdate: restoring settings to device");
    try {
        // Aligns the passed tree in place before it replaces the device's tree, so the caller's
        // copy changes too.
        updateBinaryAreaTree(device, tree);
        device->getTree() = tree;
        return device->saveDevice();
    } catch (const std::exception& e) {
        TLOG_ERROR("SyncServiceImplementation: got exception during settings restore: %s",
                   e.what());
        // Nothing says the areas reached the device.
        return DEVICE_RESULT_ERROR;
    }
}

int32_t syncDeviceTime(const DevicePtr& device)
{
    if (!device)
        return 4;
    // tzset reloads the time-zone setting so local_time below follows the current TZ value.
    tzset();
    using boost::posix_time::second_clock;
    const boost::posix_time::ptime local = second_clock::local_time();
    const boost::posix_time::ptime utc = second_clock::universal_time();
    TLOG_INFO("SyncServiceImplementation: Setting device time to %s",
              TimeToString(local, true).c_str());
    const DeviceResult result = device->setDateAndTime(local, utc);
    // 0 for success, 2 for any failure including an unsupported device, and 4 above for a null
    // device.
    if (result == DEVICE_RESULT_OK)
        return 0;
    const std::string serial = device->getSerialNumber();
    if (result == DEVICE_RESULT_NOT_SUPPORTED)
        TLOG_INFO("SyncServiceImplementation: Device (%s) does not support time setting.",
                  serial.c_str());
    else
        TLOG_ERROR("SyncServiceImplementation: Device (%s) time setting failed.", serial.c_str());
    return 2;
}

void alignBinaryAreaTree(Tree& saved, const Tree& current)
{
    const auto list = saved.get_child_optional(kAreasPath);
    if (!list)
        return;

    // Names are gathered first and erased in a second pass, since erasing inside the range loop
    // would break its iteration.
    std::set<std::string> dropped;
    for (auto& child : *list) {
        Tree& area = child.second;
        const std::string name = area.get<std::string>("Name", std::string());
        // Areas without a name are neither checked nor removed.
        if (name.empty())
            continue;
        const Tree* now = findArea(current, name);
        if (!now) {
            TLOG_DEBUG("SyncServiceImplementation: firmwareUpdate: BinaryArea %s not available "
                       "anymore",
                       name.c_str());
            dropped.insert(name);
            continue;
        }
        const uint32_t savedSize = areaNumber(area, "Size");
        const uint32_t currentSize = areaNumber(*now, "Size");
        // Sizes go through areaNumber, so two sizes that are both not plain numbers compare equal
        // as 0.
        if (savedSize != currentSize) {
            TLOG_DEBUG("SyncServiceImplementation: firmwareUpdate: Size of the BinaryArea %s has "
                       "changed (%u -> %u)",
                       name.c_str(), savedSize, currentSize);
            dropped.insert(name);
            continue;
        }
        const uint32_t savedAddress = areaNumber(area, "Address");
        const uint32_t currentAddress = areaNumber(*now, "Address");
        if (savedAddress != currentAddress) {
            TLOG_DEBUG("SyncServiceImplementation: firmwareUpdate: Address of the BinaryArea %s "
                       "has changed (%u -> %u)",
                       name.c_str(), savedAddress, currentAddress);
            // The area is kept, moved to the device's present address; one that is not a plain
            // number is written as 0.
            area.put("Address", currentAddress);
        }
    }
    if (dropped.empty())
        return;
    for (auto it = list->begin(); it != list->end();) {
        const std::string name = it->second.get<std::string>("Name", std::string());
        // Every area of a dropped name goes, duplicates included.
        if (!name.empty() && dropped.count(name))
            it = list->erase(it);
        else
            ++it;
    }
}

DeviceResult readCurrentBinaryAreas(MirelDevice& device, Tree& areas)
{
    return device.getBinaryAreas(areas);
}

void updateBinaryAreaTree(const DevicePtr& device, Tree& tree)
{
    auto* mirel = dynamic_cast<MirelDevice*>(device.get());
    // Only a MirelDevice has an area list to match, and only a tree with a list needs matching.
    if (!mirel || !tree.get_child_optional(kAreasPath))
        return;
    Tree current;
    if (readCurrentBinaryAreas(*mirel, current) != DEVICE_RESULT_OK)
        return;
    alignBinaryAreaTree(tree, current);
}

} // namespace Util

namespace Util {

Tree userSettingsOf(const Tree& deviceTree)
{
    Tree out;
    // Takes each user-settings path the device tree has; a missing path is left out.
    for (const char* path : kUserSettingsPaths)
        if (const auto settings = deviceTree.get_child_optional(path))
            out.put_child(path, *settings);
    return out;
}

void keepPointMarks(Tree& settings)
{
    // Marks every point of each list, not only those merged from elsewhere.
    for (const PointList& list : kPointLists)
        if (auto points = settings.get_child_optional(list.path))
            for (auto& point : *points)
                keepMark(point.second, list);
}

Tree mergePendingBackup(const Tree& backup, const Tree& device, const Tree* base)
{
    Tree merged = backup;
    for (const char* path : kUserSettingsPaths) {
        const auto held = device.get_child_optional(path);
        if (!held)
            continue;
        auto saved = merged.get_child_optional(path);
        // The backup lacks this part: the device's copy is taken whole. Without a base, or when
        // base lacks the path, the backup's copy stays untouched.
        if (!saved) {
            // Nothing of these in the backup: the device keeps its own.
            merged.put_child(path, *held);
            continue;
        }
        const auto before = base ? base->get_child_optional(path) : boost::none;
        if (before)
            takeUserChanges(*saved, *held, *before);
    }
    for (const PointList& list : kPointLists)
        mergePoints(merged, device, list);
    return merged;
}

std::string treeText(const Tree& tree)
{
    try {
        std::ostringstream out;
        boost::property_tree::write_xml(out, tree);
        return out.str();
    } catch (const std::exception& e) {
        TLOG_ERROR("SyncServiceImplementation: settings not kept as text: %s", e.what());
        // An empty string marks a tree that could not be written; treeFromText rejects it.
        return std::string();
    }
}

bool treeFromText(const std::string& text, Tree& tree)
{
    if (text.empty())
        return false;
    try {
        std::istringstream in(text);
        Tree read;
        boost::property_tree::read_xml(in, read);
        // The tree is replaced only after a whole read, so a parse failure leaves the caller's
        // tree as it was.
        tree = std::move(read);
        return true;
    } catch (const std::exception& e) {
        TLOG_ERROR("SyncServiceImplementation: kept settings do not read: %s", e.what());
        return false;
    }
}

} // namespace Util
