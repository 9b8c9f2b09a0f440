/*
 * Maps each model class name to the EEPROM places of its personal, dive-history and free-dive
 * records, and builds the settings and history documents from them. Each member looks up its row
 * by mDevice's class name. Without a row, the reads return NOT_IMPLEMENTED (the free-dive read
 * NOT_SUPPORTED) and nothing is written. readPersonal, readHistory and readFree each do one EEPROM
 * read and decode it with DiveRecords. historyTree and loadSettingsDocument gather these reads
 * into property trees and keep the first failed result. saveSettingsDocument reads the device's
 * personal record before writing one back.
 */
#include "Tarvo/Device/DiveCsp/DiveSettings.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DiveCsp/DiveDocument.h"
#include "Tarvo/Device/DiveCsp/DiveRecords.h"

#include <array>
#include <cstring>
#include <vector>

namespace DiveSettings {

namespace {

// Columns: class name, document name, personal address, history address, history size, check seed,
// free-dive kind. A null name makes the document use the device's own name. Rows with history size
// 8 carry the trailing byte that decodeHistory ignores.
constexpr Layout kLayouts[] = {
    {"UlvoDevice", "MARLO", 360, 148, 7, 6, FreeHistory::None},
    {"RimoXDevice", "RimoX", 360, 148, 7, 6, FreeHistory::Upgrade},
    {"SelvaXDevice", "SelvaX", 360, 148, 7, 6, FreeHistory::Upgrade},
    {"NuvexTDevice", "NuvexT", 360, 148, 7, 6, FreeHistory::Upgrade},
    {"Rimo", "Rimo", 350, 390, 8, 0, FreeHistory::Rimo},
    {"Selva", "Selva", 350, 390, 8, 0, FreeHistory::None},
    {"Nuvex", "Nuvex", 350, 390, 8, 0, FreeHistory::None},
    {"Nerith", "Nerith", 350, 390, 8, 6, FreeHistory::None},
    {"Kestrum3", nullptr, 350, 390, 8, 6, FreeHistory::ZerosSettings},
};

// One fixed address per free-dive layout. readFree picks one by the row's free kind.
constexpr uint32_t kUpgradeFreeAddress = 124;
constexpr uint32_t kRimoFreeAddress = 150;

} // namespace

const Layout* layoutOf(const std::string& className)
{
    // Linear search with exact string equality; the first matching row wins.
    for (const Layout& layout : kLayouts)
        if (className == layout.className)
            return &layout;
    return nullptr;
}

} // namespace DiveSettings

namespace Document = Tarvo::DiveDocument;
using DiveSettings::FreeHistory;
using Tree = EndDevice::Tree;

const DiveSettings::Layout* DiveRecordMembers::layout() const
{
    // Looked up on every call rather than cached.
    return DiveSettings::layoutOf(mDevice.getClassName());
}

std::string DiveRecordMembers::documentName() const
{
    const DiveSettings::Layout* row = layout();
    // The row's name wins; a missing row or a null name falls back to the device's name.
    return row && row->name ? row->name : mDevice.getName();
}

void DiveRecordMembers::putDevice(Tree& node) const
{
    // Zero-initialised, so a version call that sets nothing still yields "0.0.0".
    int32_t major = 0, minor = 0, build = 0;
    mDevice.getSoftwareVersion(major, minor, build);
    Document::putDeviceBlock(node, documentName(), mDevice.getSerialNumber(),
                             std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build));
}

DeviceResult DiveRecordMembers::readPersonal(PersonalInfo& info)
{
    const DiveSettings::Layout* row = layout();
    if (!row)
        return DEVICE_RESULT_NOT_IMPLEMENTED;
    // The whole 40-byte record is read, and personalBytes then keeps at most 39 bytes.
    uint8_t bytes[DiveRecords::kPersonalSize];
    const DeviceResult read = mDevice.readEeprom(row->personalAddress, bytes, sizeof bytes);
    if (read != DEVICE_RESULT_OK)
        return read;
    // `info` is replaced only after a good read, so on failure it keeps its earlier value.
    info = PersonalInfo(DiveRecords::personalBytes(bytes, sizeof bytes).c_str());
    return DEVICE_RESULT_OK;
}

DeviceResult DiveRecordMembers::readHistory(DiveHistory& history)
{
    const DiveSettings::Layout* row = layout();
    if (!row)
        return DEVICE_RESULT_NOT_IMPLEMENTED;
    // Sized from the row (7 or 8 bytes). The check covers bytes 0 to 6 either way.
    std::vector<uint8_t> bytes(row->historySize);
    const DeviceResult read = mDevice.readEeprom(row->historyAddress, bytes.data(), row->historySize);
    if (read != DEVICE_RESULT_OK)
        return read;
    // A failed check still returns OK: decodeHistory has zeroed `history`, and only a debug line
    // marks it.
    if (!DiveRecords::decodeHistory(bytes.data(), bytes.size(), row->historyCheck, history))
        TLOG_DEBUG("%s: dive history record fails its check byte, read as zeros", mDevice.getClassName().c_str());
    return DEVICE_RESULT_OK;
}

DeviceResult DiveRecordMembers::readFree(FreeDiveHistory& history)
{
    const DiveSettings::Layout* row = layout();
    // Only the Upgrade and Rimo kinds hold a free-dive record; None and ZerosSettings report
    // NOT_SUPPORTED.
    if (!row || (row->free != FreeHistory::Upgrade && row->free != FreeHistory::Rimo))
        return DEVICE_RESULT_NOT_SUPPORTED;
    const bool upgrade = row->free == FreeHistory::Upgrade;
    // Sized for the larger layout; a Rimo read fills only its first 17 bytes.
    uint8_t bytes[DiveRecords::kUpgradeFreeSize];
    const uint32_t size = upgrade ? DiveRecords::kUpgradeFreeSize : DiveRecords::kRimoFreeSize;
    const DeviceResult read =
        mDevice.readEeprom(upgrade ? DiveSettings::kUpgradeFreeAddress : DiveSettings::kRimoFreeAddress, bytes, size);
    if (read != DEVICE_RESULT_OK)
        return read;
    if (upgrade && !DiveRecords::decodeUpgradeFreeHistory(bytes, size, history))
        TLOG_DEBUG("%s: free-dive history record fails its check byte, read as zeros",
                   mDevice.getClassName().c_str());
    // The result is not tested, because the Rimo decoder fails only on a short buffer and `size`
    // here is exactly 17.
    if (!upgrade)
        DiveRecords::decodeRimoFreeHistory(bytes, size, history);
    return DEVICE_RESULT_OK;
}

bool DiveRecordMembers::getPersonalInfo(PersonalInfo& info) { return readPersonal(info) == DEVICE_RESULT_OK; }

bool DiveRecordMembers::setPersonalInfo(const PersonalInfo& info)
{
    const DiveSettings::Layout* row = layout();
    if (!row)
        return false;
    // Only the text goes out: the bytes after its end are zeros.
    const auto record = DiveRecords::encodePersonal(std::string(info.text, strnlen(info.text, sizeof info.text)));
    // strnlen bounds the text by its array, so an unterminated text is still cut. The write covers
    // all 40 bytes, including the zeros after the text.
    return mDevice.writeEeprom(row->personalAddress, record.data(), uint32_t(record.size())) == DEVICE_RESULT_OK;
}

bool DiveRecordMembers::getDiveHistory(DiveHistory& history) { return readHistory(history) == DEVICE_RESULT_OK; }

bool DiveRecordMembers::getFreeDiveHistory(FreeDiveHistory& history)
{
    return readFree(history) == DEVICE_RESULT_OK;
}

EndDevice::Tree DiveRecordMembers::historyTree(bool settings, DeviceResult& first)
{
    // Keeps only the first non-OK result: later failures do not replace it, and later successes do
    // not clear it.
    auto keep = [&first](DeviceResult result) {
        if (first == DEVICE_RESULT_OK)
            first = result;
    };
    Tree tree;
    putDevice(tree);
    Tree& histories = tree.put_child("Histories", Tree());

    DiveHistory dives;
    // The scuba entry is added whatever the read returned, from the values `dives` then holds.
    keep(readHistory(dives));
    Document::ScubaHistory scuba;
    // Centimetres become metres and minutes become seconds: a depth of 1523 and a time of 90 give
    // 15.23 and 5400.
    scuba.maxDepth = dives.maxDepth / 100.0;
    scuba.totalTime = uint32_t(dives.totalDiveTime) * 60u;
    scuba.logs = uint32_t(dives.diveCount);
    Document::addScubaEntry(histories, scuba);

    // Without a row, no free-dive entry is added.
    const FreeHistory kind = layout() ? layout()->free : FreeHistory::None;
    if (kind == FreeHistory::Upgrade || kind == FreeHistory::Rimo) {
        FreeDiveHistory free;
        keep(readFree(free));
        Document::FreeHistory entry;
        entry.totalTime = uint32_t(free.total);
        entry.logs = uint32_t(free.diveCount);
        entry.longestTime = uint32_t(free.longestDiveTime);
        entry.longestDepth = free.longestDiveDepth;
        entry.deepestTime = uint32_t(free.deepestDiveTime);
        entry.deepestDepth = free.deepestDiveDepth;
        Document::addFreeEntry(histories, entry);
    } else if (kind == FreeHistory::ZerosSettings && settings) {
        Document::addFreeEntry(histories, Document::FreeHistory());
    }
    return tree;
}

DeviceResult DiveRecordMembers::loadSettingsDocument(Tree& settings)
{
    DeviceResult first = DEVICE_RESULT_OK;
    Tree zml;
    Tree& deviceSettings = zml.put_child("DeviceSettings", Tree());
    putDevice(deviceSettings);
    PersonalInfo info(nullptr);
    // Assigned rather than kept, since this is the first read. On failure, `info` keeps its
    // null-built text and that text still goes into the document.
    first = readPersonal(info);
    deviceSettings.put("PersonalInfo", Document::personalTextFromDevice(reinterpret_cast<const uint8_t*>(info.text),
                                                                        strnlen(info.text, sizeof info.text)));
    // historyTree continues from `first`, so a failed personal read remains the reported result.
    zml.put_child("DeviceHistory", historyTree(true, first));
    Document::putFrameAttributes(zml);
    settings.add_child("zml", zml);
    if (first != DEVICE_RESULT_OK)
        TLOG_ERROR("%s: reading the settings failed: %s", mDevice.getClassName().c_str(),
                   EndDevice::getResultStr(first));
    return first;
}

DeviceResult DiveRecordMembers::saveSettingsDocument(const Tree& settings)
{
    // Accepts either a whole settings document or a tree rooted at the DeviceSettings node.
    const auto deviceSettings = settings.get_child_optional("zml.DeviceSettings");
    const Tree& node = deviceSettings ? *deviceSettings : settings;
    // The get without a default throws on a missing path before any device access.
    const std::string text = node.get<std::string>("PersonalInfo");
    const DiveSettings::Layout* row = layout();
    if (!row)
        return DEVICE_RESULT_NOT_IMPLEMENTED;
    // An empty text is what a failed read gives: writing it would erase the
    // diver's text.
    if (text.empty())
        return DEVICE_RESULT_OK;
    // The record as the device holds it: a text the document does not
    // change goes back byte for byte.
    std::array<uint8_t, DiveRecords::kPersonalSize> record{};
    // If this read fails, the function returns without writing, so the record is never replaced
    // without the device's bytes in hand.
    const DeviceResult read = mDevice.readEeprom(row->personalAddress, record.data(), uint32_t(record.size()));
    if (read != DEVICE_RESULT_OK) {
        TLOG_ERROR("%s: personal text not written: the device's record could not be read: %s",
                   mDevice.getClassName().c_str(), EndDevice::getResultStr(read));
        return read;
    }
    const std::string deviceText = Document::personalTextToDevice(text);
    const auto changed = DiveRecords::encodePersonal(deviceText);
    // Compared as decoded text, not as raw bytes. When the text is equal, the device's own 40
    // bytes go back unchanged, including any bytes after the terminator; otherwise the fresh
    // record with trailing zeros is written.
    if (DiveRecords::personalBytes(changed.data(), changed.size()) !=
        DiveRecords::personalBytes(record.data(), record.size()))
        record = changed;
    // The write happens even when the text is unchanged.
    return mDevice.writeEeprom(row->personalAddress, record.data(), uint32_t(record.size()));
}

DeviceResult DiveRecordMembers::loadHistoryDocument(Tree& history)
{
    DeviceResult first = DEVICE_RESULT_OK;
    // Passes false, so the ZerosSettings Free entry is left out of the history document.
    history.add_child("zml", historyTree(false, first));
    return first;
}
