// The binary data areas of the Mirel device: the list the device keeps of
// them, the staging of new content in the data directory, and the raw writes
// closed with the new digests.

#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"

#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Dravik/Mirel/MirelAreaFields.h"
#include "Tarvo/Device/Dravik/Mirel/MirelTasks.h"
#include "Tarvo/REST/BinaryAreaFiles.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Tasks/DizPathTasks.h"
#include "Tarvo/Tasks/DizPmemTasks.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

const char* const kFinalizeArrayFailed = "saveBinarySettings: failed to finalize binary area: %u";

// The decimal number at the start of the text; 0 when there is none.
uint64_t leadingNumber(const std::string& text)
{
    // Skips leading spaces, then reads decimal digits up to the first non-digit. For example, "
    // 4096 bytes" gives 4096, "0x100" gives 0, and empty text gives 0. Callers reject anything
    // above 32 bits by testing the result against UINT32_MAX.
    uint64_t value = 0;
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + uint64_t(text[i] - '0');
        // Returning UINT64_MAX as soon as the value passes 32 bits keeps the next multiplication
        // far from uint64 overflow. It also gives a value that every caller's > UINT32_MAX test
        // refuses.
        if (value > UINT32_MAX)
            return UINT64_MAX;
    }
    return value;
}

bool isStaged(const EndDevice::Tree& area)
{
    // An area counts as staged exactly when PathToFile is non-empty. setBinaryAreaFile and
    // handleBinArea set it, and getZmlBinaryAreas strips it from the device answer, so only this
    // side can mark an area for writing.
    return !area.get<std::string>("PathToFile", "").empty();
}

} // namespace

// ---- The list --------------------------------------------------------------------------

DeviceResult MirelDevice::getBinaryAreas(Tree& tree)
{
    ExchangeLock exchange = lockExchange();
    // The descriptor is loaded first. Any result other than OK is returned unchanged, and no list
    // is read.
    const DeviceResult result = loadDescriptor(false);
    if (result != DEVICE_RESULT_OK)
        return result;
    return getZmlBinaryAreas(tree);
}

DeviceResult MirelDevice::getZmlBinaryAreas(Tree& tree)
{
    ExchangeLock exchange = lockExchange();
    Task::DIZ::GetBinaryAreas task(this);
    attachHandlerProgress(task);
    // The answer is read with progress reported to the handler. A failed task is mapped to a
    // DeviceResult, and nothing is added to `tree`.
    const Task::TaskResult read = task.runTask();
    if (read != Task::TASK_RESULT_OK) {
        TLOG_ERROR("MirelDevice::getZmlBinaryAreas: Failed to read binary areas");
        return taskResultToDeviceResult(read);
    }
    try {
        // Errors thrown while decoding or walking the tree land in the catch below and become
        // DEVICE_RESULT_NOT_VALID_DATA.
        const Tree decoded = zmlParser().decode(task.getData(), task.getDataSize());
        auto zml = decoded.get_child_optional("zml");
        // The device always lists its areas, each by its name: a list of
        // none, or a root that holds something other than a named area,
        // decoded to nothing the save can use, and taken as read it would
        // leave every area unwritten while the save said all was done.
        const auto named = [](const Tree::value_type& child) {
            return child.first == "BinaryDataArea" && !child.second.get<std::string>("Name", "").empty();
        };
        // For example, a "zml" root that holds only BinaryDataArea nodes without a Name, or only
        // other nodes, is refused here.
        if (!zml || std::none_of(zml->begin(), zml->end(), named)) {
            TLOG_ERROR("MirelDevice::getZmlBinaryAreas: the answer lists no binary area");
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
        {
            // A copy is edited so the stripping does not touch `decoded`. The stripped copy is
            // then added under kAreasPath in the caller's tree.
            Tree areas = *zml;
            // What the device sends is device input: only a save in
            // progress names files.
            for (auto& area : areas) {
                // These three fields are the ones the staging and writing code reads as its own.
                // Removing them keeps a device answer from making an area look staged or supplying
                // a digest.
                area.second.erase("PathToFile");
                area.second.erase("ChecksumServer");
                area.second.erase("ChecksumDevice");
            }
            tree.add_child(kAreasPath, areas);
        }
    } catch (const std::exception& e) {
        TLOG_ERROR("MirelDevice::getZmlBinaryAreas: Failed to decode");
        TLOG_DEBUG("MirelDevice::getZmlBinaryAreas: %s", e.what());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return DEVICE_RESULT_OK;
}

DeviceResult MirelDevice::getBinaryAreaTree(Tree& tree)
{
    const DeviceResult result = getBinaryAreas(tree);
    if (result != DEVICE_RESULT_OK)
        return result;
    // get_child cannot miss here, because a successful getBinaryAreas has just added kAreasPath to
    // `tree`.
    for (auto& area : tree.get_child(kAreasPath)) {
        Tree& node = area.second;
        // The device's Checksum moves to ChecksumDevice, and the server fields start empty, so no
        // area of a fresh tree is staged. For example, Checksum "AB…" becomes ChecksumDevice
        // "AB…", ChecksumServer "" and PathToFile "".
        node.put("ChecksumDevice", node.get<std::string>("Checksum", ""));
        node.put("ChecksumServer", "");
        node.put("PathToFile", "");
        node.erase("Checksum");
    }
    return DEVICE_RESULT_OK;
}

EndDevice::Tree& MirelDevice::findBinaryArea(bool& found, Tree& tree, const std::string& name)
{
    // When no area is found, the root `tree` itself is returned so the reference stays valid.
    // Callers must check `found` before writing through it, or the write would land in the root.
    found = false;
    auto areas = tree.get_child_optional(kAreasPath);
    if (!areas) {
        TLOG_ERROR("findBinaryArea: No BinaryDataAreas found.");
        return tree;
    }
    for (auto& area : *areas) {
        auto areaName = area.second.get_optional<std::string>("Name");
        // An area without a Name ends the search at once, even if a later area would match.
        if (!areaName) {
            TLOG_ERROR("findBinaryArea: failed.");
            return tree;
        }
        if (*areaName == name) {
            found = true;
            return area.second;
        }
    }
    TLOG_DEBUG("findBinaryArea: no such area found (%s).", name.c_str());
    return tree;
}

// Returns a copy of the area. An empty Tree stands for "not found" and cannot be told apart from
// an empty area.
EndDevice::Tree MirelDevice::getBinaryArea(const Tree& tree, const std::string& name)
{
    auto areas = tree.get_child_optional(kAreasPath);
    if (!areas) {
        TLOG_ERROR("getBinaryArea: No BinaryDataAreas found.");
        return Tree();
    }
    for (const auto& area : *areas) {
        auto areaName = area.second.get_optional<std::string>("Name");
        if (!areaName) {
            TLOG_ERROR("getBinaryArea: failed.");
            return Tree();
        }
        if (*areaName == name)
            return area.second;
    }
    TLOG_DEBUG("getBinaryArea: no such area found (%s).", name.c_str());
    return Tree();
}

DeviceResult MirelDevice::setBinaryAreaFile(Tree& tree, const std::string& name, const std::string& path)
{
    bool found = false;
    Tree& area = findBinaryArea(found, tree, name);
    if (!found)
        return DEVICE_RESULT_ERROR;
    // Only the node is marked; the file is not checked here. kUnknownDigest becomes the digest
    // finalized for this area unless handleBinArea overwrites it.
    area.put("PathToFile", path);
    area.put("ChecksumServer", kUnknownDigest);
    return DEVICE_RESULT_OK;
}

DeviceResult MirelDevice::loadBinaryAreaToFile(Tree& tree, const std::string& name, const std::string& path)
{
    bool found = false;
    Tree& area = findBinaryArea(found, tree, name);
    if (!found)
        return DEVICE_RESULT_ERROR;
    // Both fields are read with leadingNumber, and values over 32 bits fail before any memory is
    // read.
    const uint64_t address = leadingNumber(area.get<std::string>("Address", ""));
    const uint64_t size = leadingNumber(area.get<std::string>("Size", ""));
    if (address > UINT32_MAX || size > UINT32_MAX)
        return DEVICE_RESULT_ERROR;
    std::vector<uint8_t> bytes(size);
    const DeviceResult read = readRawMemory(uint32_t(address), bytes.data(), uint32_t(size));
    if (read != DEVICE_RESULT_OK)
        return read;
    return Util::writeFileFromBuffer(path, bytes.data(), bytes.size()) ? DEVICE_RESULT_OK
                                                                       : DEVICE_RESULT_ERROR;
}

void MirelDevice::printBinaryAreas()
{
    // Prints the device's current tree, not a freshly read list.
    auto areas = getTree().get_child_optional(kAreasPath);
    if (!areas) {
        TLOG_ERROR("printBinaryAreas: No BinaryDataAreas found.");
        return;
    }
    // The checksum column is 64 wide because a hex SHA-256 digest has 64 characters.
    std::printf("\n%-24s%-11s%-11s%s\n", "Name:", "Address:", "Size:", "Checksum:");
    for (const auto& area : *areas) {
        std::printf("%-24s%-11s%-11s%-64s\n", area.second.get<std::string>("Name", "").c_str(),
                    area.second.get<std::string>("Address", "").c_str(),
                    area.second.get<std::string>("Size", "").c_str(),
                    area.second.get<std::string>("ChecksumDevice", "").c_str());
    }
}

// ---- Staging new content ------------------------------------------------------------------

std::string MirelDevice::areaFilePath(const std::string& name)
{
    // The path is derived from the area name alone. An empty result means the name gives no usable
    // file name, and every caller then skips or fails that area.
    return Tarvo::binaryAreaFilePath(Tarvo::LogLibrary::appInstance().getDataDirectory(), name);
}

std::string MirelDevice::calcChecksum(const uint8_t* bytes, std::size_t length)
{
    std::string digest;
    CryptoPP::SHA256 hash;
    // SHA-256 of the bytes, hex-encoded in upper case (64 characters). handleBinArea compares it
    // with the device's Checksum as an exact string, so letter case matters.
    CryptoPP::ArraySource(bytes, length, true,
                          new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(digest), true)));
    return digest;
}

uint64_t MirelDevice::getBinarySettingsTotalSize(const Tree& areaTree)
{
    // Adds up the on-disk sizes of staged area files. A file that is missing or unreadable is
    // skipped rather than failing the sum.
    uint64_t total = 0;
    auto areas = areaTree.get_child_optional(kAreasPath);
    if (!areas)
        return 0;
    for (const auto& area : *areas) {
        if (!isStaged(area.second))
            continue;
        const std::string path = areaFilePath(area.second.get<std::string>("Name", ""));
        if (path.empty())
            continue;
        std::error_code error;
        const uintmax_t size = std::filesystem::file_size(path, error);
        if (!error)
            total += size;
    }
    return total;
}

bool MirelDevice::handleBinArea(Tree& areaTree, const std::string& name, const uint8_t* bytes,
                                uint32_t length)
{
    // Returns true whenever there is nothing to stage: no list, an unknown name, or content equal
    // to the device's. It returns false only when the file cannot be written.
    auto areas = areaTree.get_child_optional(kAreasPath);
    if (!areas)
        return true;
    Tree* node = nullptr;
    for (auto& area : *areas) {
        // The "NoName" default means an area without a Name never matches an empty `name`.
        if (area.second.get<std::string>("Name", "NoName") == name) {
            node = &area.second;
            break;
        }
    }
    if (!node)
        return true;
    const std::string path = areaFilePath(name);
    const std::string digest = calcChecksum(bytes, length);
    // A list that is not the device's has no digest: the data tree's
    // missing-path error leaves the save.
    const std::string deviceDigest = node->get<std::string>("Checksum");
    // Only an exact match (0) skips staging. Any difference, including case, stages the new
    // content.
    const int compared = deviceDigest.compare(digest);
    TLOG_DEBUG("Area %s reqChecksum %s vs rspChecksum %s. Compared to %d ", name.c_str(),
               deviceDigest.c_str(), digest.c_str(), compared);
    if (compared == 0)
        return true;
    // The folder is made before the write. On failure, any partial file is removed so later size
    // totals and saves do not pick it up.
    if (path.empty() || !Tarvo::makeBinaryAreaFolder(Tarvo::LogLibrary::appInstance().getDataDirectory()) ||
        !Util::writeFileFromBuffer(path, bytes, length)) {
        TLOG_ERROR("MirelDevice::handleBinArea Can't write binar data are to file");
        if (!path.empty()) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
        return false;
    }
    // The device's digest is kept as ChecksumDevice, and the new digest is stored as
    // ChecksumServer. Setting PathToFile makes the area staged, so saveBinarySettings writes it
    // and finalizes it with ChecksumServer.
    node->put("ChecksumDevice", deviceDigest);
    node->erase("Checksum");
    node->put("ChecksumServer", digest);
    node->put("PathToFile", path);
    return true;
}

bool MirelDevice::areasCanBeStaged(const Tree& tree)
{
    // No image of a settings save comes near it; a size the device made up
    // must not fill the disk.
    constexpr uint32_t kProbeLimit = 1024 * 1024;
    const auto areas = tree.get_child_optional(kAreasPath);
    if (!areas || areas->empty())
        return true;
    const std::string dataDirectory = Tarvo::LogLibrary::appInstance().getDataDirectory();
    if (!Tarvo::makeBinaryAreaFolder(dataDirectory)) {
        TLOG_ERROR("MirelDevice::areasCanBeStaged: the folder of the area files cannot be made in %s",
                   dataDirectory.c_str());
        return false;
    }
    for (const auto& area : *areas) {
        const std::string name = area.second.get<std::string>("Name", "");
        const std::string path = areaFilePath(name);
        // A name that is no file name is never staged; the save says so.
        if (path.empty())
            continue;
        const uint32_t size = MirelAreaFields::number(area.second, "Size");
        const std::vector<uint8_t> probe(std::min(std::max(size, 1u), kProbeLimit), 0xFF);
        const bool written = Util::writeFileFromBuffer(path, probe.data(), probe.size());
        std::error_code ignored;
        // The file is removed only if it is a regular file, so something else found at the path is
        // left in place.
        if (std::filesystem::is_regular_file(path, ignored))
            std::filesystem::remove(path, ignored);
        if (!written) {
            TLOG_ERROR("MirelDevice::areasCanBeStaged: area %s cannot be staged in %s", name.c_str(), path.c_str());
            // The first area that cannot be written fails the whole check.
            return false;
        }
    }
    return true;
}

// ---- Writing -----------------------------------------------------------------------------

DeviceResult MirelDevice::finalizeEachArea(const std::vector<WrittenArea>& written)
{
    // Each area gets its own request with its address and digest. The loop stops at the first
    // failure, and areas finalized before it stay finalized.
    for (const WrittenArea& area : written) {
        Task::DIZ::DizTaskWritePmemRawFinalizeWithChecksum task(area.address, area.digest, this);
        const Task::TaskResult result = task.runTask();
        if (result != Task::TASK_RESULT_OK) {
            TLOG_ERROR("legacyFinalizeBinarySettings: failed to finalize binary area: %u",
                       unsigned(area.address));
            return taskResultToDeviceResult(result);
        }
    }
    return DEVICE_RESULT_OK;
}

DeviceResult MirelDevice::legacyFinalizeBinarySettings(const Tree& areaTree)
{
    std::vector<WrittenArea> written;
    // Collects the staged areas in list order, each with its address and ChecksumServer. Unstaged
    // areas are never finalized.
    if (auto areas = areaTree.get_child_optional(kAreasPath)) {
        for (const auto& area : *areas) {
            if (!isStaged(area.second))
                continue;
            written.push_back({uint32_t(leadingNumber(area.second.get<std::string>("Address", ""))),
                               area.second.get<std::string>("ChecksumServer", "")});
        }
    }
    // The exchange lock is taken only for the device requests, after the tree has been read.
    ExchangeLock exchange = lockExchange();
    return finalizeEachArea(written);
}

DeviceResult MirelDevice::finalizeWrittenAreas(const std::vector<WrittenArea>& written, bool& usedList)
{
    usedList = true;
    DeviceResult result = DEVICE_RESULT_OK;
    // One request holds at most 28 areas; the rest go in further requests.
    const std::size_t perRequest = Task::DIZ::DizTaskWritePmemRawFinalizeArray::kMaxItems;
    // Areas go out in batches of kMaxItems. With the 28 noted above, 60 areas are sent as requests
    // of 28, 28 and 4.
    for (std::size_t first = 0; first < written.size(); first += perRequest) {
        Task::DIZ::DizTaskWritePmemRawFinalizeArray task(this);
        for (std::size_t i = first; i < written.size() && i < first + perRequest; ++i)
            task.addItem(written[i].address, written[i].digest);
        const Task::TaskResult answer = task.runTask();
        // Only a NOT_SUPPORTED answer to the first batch switches to one request per area, and
        // then usedList is false. The same answer to a later batch is counted as an error.
        if (answer == Task::TASK_RESULT_NOT_SUPPORTED && first == 0) {
            // A device that does not know the list takes each area alone.
            usedList = false;
            return finalizeEachArea(written);
        }
        if (answer != Task::TASK_RESULT_OK) {
            // Only the first error is kept, and the remaining batches are still sent.
            if (result == DEVICE_RESULT_OK)
                result = taskResultToDeviceResult(answer);
            continue;
        }
        if (!task.failedAddresses().empty()) {
            // The device may list several failed addresses; only the first is logged.
            TLOG_ERROR(kFinalizeArrayFailed, unsigned(task.failedAddresses().front()));
            if (result == DEVICE_RESULT_OK)
                result = DEVICE_RESULT_ERROR;
        }
    }
    return result;
}

DeviceResult MirelDevice::saveBinarySettings(Tree& areaTree)
{
    ExchangeLock exchange = lockExchange();
    std::vector<WrittenArea> written;
    bool gpsWritten = false, glonassWritten = false;
    DeviceResult stopped = DEVICE_RESULT_OK;

    auto areas = areaTree.get_child_optional(kAreasPath);
    if (areas) {
        for (auto& entry : *areas) {
            Tree& area = entry.second;
            // Areas are written in list order. The first area whose file, size or write fails
            // stops the loop.
            if (!isStaged(area))
                continue;
            const std::string name = area.get<std::string>("Name", "");
            const uint64_t address = leadingNumber(area.get<std::string>("Address", ""));
            // Only a file this system staged is read and deleted, whatever
            // the node says.
            const std::string path = areaFilePath(name);
            std::vector<uint8_t> bytes;
            // The address must fit 32 bits, and the staged file must be readable; otherwise the
            // save stops.
            if (path.empty() || address > UINT32_MAX || !Util::readFileToBuffer(path, bytes)) {
                TLOG_ERROR("saveBinarySettings: failed to read file: %s", path.c_str());
                stopped = DEVICE_RESULT_ERROR;
                break;
            }
            std::error_code ignored;
            // The staged file is deleted as soon as it is read, before the size check and the
            // write. A stop after this point leaves no file, though the node still names it.
            std::filesystem::remove(path, ignored);
            const uint64_t size = leadingNumber(area.get<std::string>("Size", ""));
            // For example, Size "4096" with a 5000-byte file stops the save. An empty or
            // non-numeric Size reads as 0 and refuses any non-empty file.
            if (bytes.size() > size) {
                TLOG_ERROR("saveBinarySettings: too much data: %u to %u storage", unsigned(bytes.size()),
                           unsigned(std::min<uint64_t>(size, UINT32_MAX)));
                stopped = DEVICE_RESULT_ERROR;
                break;
            }
            // The progress phase is counted in the bytes of this area's write.
            m_progressHandler.setNewPhase(uint32_t(bytes.size()));
            Task::DIZ::DizTaskWritePmemRaw write(uint32_t(address), bytes.data(), uint32_t(bytes.size()), this);
            write.setTimeout(kAreaWriteTimeoutMs);
            attachHandlerProgress(write);
            const Task::TaskResult result = write.runTask();
            if (result != Task::TASK_RESULT_OK) {
                TLOG_ERROR("saveBinarySettings: failed to write binary area: %u", unsigned(address));
                stopped = taskResultToDeviceResult(result);
                break;
            }
            const std::string digest = area.get<std::string>("ChecksumServer", "");
            written.push_back({uint32_t(address), digest});
            // The node takes the new digest as the device's as soon as the raw write succeeds,
            // before any finalize.
            area.put("ChecksumDevice", digest);
            gpsWritten = gpsWritten || name == "GpsSGEE";
            glonassWritten = glonassWritten || name == "GlonassSGEE";
        }
    }

    bool usedList = true;
    // Finalizing runs whenever at least one area was written, whether or not the loop stopped.
    const DeviceResult finalized = written.empty() ? DEVICE_RESULT_OK : finalizeWrittenAreas(written, usedList);
    if (stopped != DEVICE_RESULT_OK) {
        // The areas written before the stop are closed all the same, so the
        // device does not hold content it was never told is complete; the
        // satellite files are not counted as updated.
        return stopped;
    }
    // The GPS and GLONASS sync statuses (codes 4 and 8) are set only when the list finalize was
    // used, not when each area was finalized alone.
    if (usedList) {
        const std::string serial = getSerialNumber();
        if (gpsWritten)
            Tarvo::LogLibrary::appInstance().setLastSyncStatus(serial, 4, true, std::string());
        if (glonassWritten)
            Tarvo::LogLibrary::appInstance().setLastSyncStatus(serial, 8, true, std::string());
    }
    return finalized;
}
