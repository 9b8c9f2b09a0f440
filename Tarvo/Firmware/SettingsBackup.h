#pragma once

// What a firmware update keeps of a device across the update: the settings
// tree (with a Mirel device's binary data areas), and the markup nodes
// "TimelinePart" and "DeviceHistory" of a Dravik-family device; and how it
// writes them back. The stored copies live in the log library
// ("firmware_device_settings_<serial>.xml" and
// "firmware_<node>_node_settings_<serial>.bin"); these helpers only read
// from and write to the device.
//
// Every helper runs on its caller's thread (the engine's worker during a
// firmware update) and talks to the device through its tasks, under the
// device's exchange lock.

#include "Tarvo/Device/DeviceResult.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <memory>
#include <string>

class EndDevice;
class MirelDevice;

namespace Util {

using Tree = boost::property_tree::ptree;
using DevicePtr = std::shared_ptr<EndDevice>;

// Puts the device's identity into `tree` as "device" and reads its settings
// into it; the device's result.
DeviceResult saveSettings(const DevicePtr& device, Tree& tree);

// The device's markup node `name` ("TimelinePart" or "DeviceHistory") as
// "<zml><name>...</name></zml>", or "" when the device is outside the Dravik
// family, the read fails or the answer lacks the element.
std::string getSettingsNode(const DevicePtr& device, const std::string& name);
// The same, telling a failed read apart: false (and `node` empty) when the
// device did not answer the query or its answer holds no whole element; true
// with `node` as above otherwise (empty for a device outside the Dravik
// family or one whose descriptors have no such path).
bool readSettingsNode(const DevicePtr& device, const std::string& name, std::string& node);

// Writes a backup back: the settings tree (when it has children), then the
// non-empty nodes. Each failed write has its ERROR line and the others are
// still tried. True only when every write that the backup needed succeeded.
bool restoreSettings(const DevicePtr& device, const Tree& tree, const std::string& timelineNode,
                     const std::string& historyNode);

// ---- a restore that waits for the device's next connection --------------------

// The part of a settings tree that the user can change on the device itself:
// "settings" (first generation and pods) and "zml.DeviceSettings" (third
// generation), as a tree of its own; empty when the tree has neither.
Tree userSettingsOf(const Tree& deviceTree);

// What a backup that still waits for its restore writes to a device that was
// read first (`device`, as the device's loadSettings gives it):
// - a setting whose value on the device differs from `base` (the user's
//   settings as the device held them when the restore was last tried,
//   userSettingsOf form) was set by the user since, and the device's value
//   stays; every other setting comes from the backup. Without a base nothing
//   tells a value the user set from one the update left, and the backup's
//   stands;
// - every point or waypoint the device holds stays, with the marks that take
//   the ones made on the device to the web, and the backup's points that the
//   device does not hold are added;
// - everything else (areas, routes, modes, the identity) is the backup's.
Tree mergePendingBackup(const Tree& backup, const Tree& device, const Tree* base);

// Gives every point of `settings` (as the device's loadSettings gives it) the
// mark that has the device write it back as its own: a point made on the
// device that the web has not taken yet stays new once written back, so
// that the next sync takes it to the web instead of as deleted there.
void keepPointMarks(Tree& settings);

// A tree as the text the library keeps, and back (false when the text does
// not parse or is empty).
std::string treeText(const Tree& tree);
bool treeFromText(const std::string& text, Tree& tree);

// Aligns the areas, makes the tree the device's data tree and writes it;
// the device's result, DEVICE_RESULT_ERROR after an exception.
DeviceResult restoreBinaryAreas(const DevicePtr& device, Tree& tree);

// Sets the device clock from the computer's: 0 set, 2 failed or not
// supported, 4 no device.
int32_t syncDeviceTime(const DevicePtr& device);

// ---- binary data area alignment ----------------------------------------------

// Aligns the saved "zml.BinaryDataAreas" of `saved` with the areas that the
// device offers now (`current`, in the same form): an area that moved takes
// its new address; one whose size changed or that is gone is dropped, with
// every other saved child of that name; an area with an empty "Name" is left
// alone. A missing or unreadable "Size" or "Address" counts as 0. A tree
// without the list is left unchanged.
void alignBinaryAreaTree(Tree& saved, const Tree& current);

// Reads the areas a Mirel device offers now into `areas` under
// "zml.BinaryDataAreas".
DeviceResult readCurrentBinaryAreas(MirelDevice& device, Tree& areas);

// Nothing happens unless the device is a Mirel device and the tree has
// "zml.BinaryDataAreas"; a failed read of the device's areas leaves the tree
// unchanged.
void updateBinaryAreaTree(const DevicePtr& device, Tree& tree);

} // namespace Util
