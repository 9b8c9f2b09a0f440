/*
 * Builds the request packets of the Mirel commands and reads their answers: a serial number query,
 * a raw memory write finalize that carries one address and a digest text, and a batch finalize
 * that packs address and digest items and reads back a list of addresses. Each preparePacket lets
 * the base task fill the packet before it sets its own request data. Each answer handler clamps
 * the announced size to kDizMaxDataSize before it reads anything.
 */
#include "Tarvo/Device/Dravik/Mirel/MirelTasks.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/StringUtils.h"

#include <algorithm>
#include <cstring>

namespace Task {
namespace DIZ {

void DizTaskReadDevSerialNumber::preparePacket(DizPacket& packet)
{
    DizCommandTask::preparePacket(packet);
    uint8_t data[kRequestSize] = {};
    data[8] = 1;
    setRequestData(packet, data, sizeof data);
}

TaskResult DizTaskReadDevSerialNumber::processAcknowledgement(const DizPacket& packet)
{
    // Cleared first, so a short answer leaves no serial behind from an earlier query.
    std::memset(mSerial16, 0, sizeof mSerial16);
    mSerial.clear();
    mHasSerial = false;
    const std::size_t size = std::min<std::size_t>(packet.header.dataSize, kDizMaxDataSize);
    // A short answer holds no serial; the query itself went through.
    if (size < kMinAnswerSize)
        return TASK_RESULT_OK;
    std::memcpy(mSerial16, packet.data.data() + kSerialOffset, kSerialLength);
    // strnlen stops at the first zero byte or at kSerialLength, so a serial that fills every byte
    // with no terminator still gets a bounded length.
    mSerial.assign(mSerial16, strnlen(mSerial16, kSerialLength));
    mHasSerial = true;
    return TASK_RESULT_OK;
}

DizTaskWritePmemRawFinalizeWithChecksum::DizTaskWritePmemRawFinalizeWithChecksum(
    uint32_t address, const std::string& digest, EndDevice* device)
    : DizCommandTask(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(kSubIdPMemRawFinalize), device),
      mAddress(address), mDigest(digest.substr(0, kMaxDigestText))
{
}

void DizTaskWritePmemRawFinalizeWithChecksum::preparePacket(DizPacket& packet)
{
    DizCommandTask::preparePacket(packet);
    // The address takes the first 4 bytes and the next 4 stay zero. The digest text follows
    // without a terminator, already cut to kMaxDigestText by the constructor.
    std::vector<uint8_t> data(8 + mDigest.size(), 0);
    putU32(data.data(), mAddress);
    std::copy(mDigest.begin(), mDigest.end(), data.begin() + 8);
    setRequestData(packet, data.data(), data.size());
}

bool DizTaskWritePmemRawFinalizeArray::addItem(uint32_t address, const std::string& digest)
{
    // A full batch refuses the item and reports it with false.
    if (itemCount() >= kMaxItems)
        return false;
    uint8_t item[kItemSize] = {};
    putU32(item, address);
    // Hex text longer than 2 * kDigestBytes characters is cut, so it fills at most kDigestBytes
    // bytes.
    Util::asciiStringToHexBuffer(item + 4, kDigestBytes, digest.data(),
                                 uint32_t(std::min<std::size_t>(digest.size(), 2 * kDigestBytes)));
    mItems.insert(mItems.end(), item, item + kItemSize);
    return true;
}

void DizTaskWritePmemRawFinalizeArray::preparePacket(DizPacket& packet)
{
    DizCommandTask::preparePacket(packet);
    std::vector<uint8_t> data(kCountSize, 0);
    putU32(data.data(), uint32_t(itemCount()));
    data.insert(data.end(), mItems.begin(), mItems.end());
    setRequestData(packet, data.data(), data.size());
}

bool DizTaskWritePmemRawFinalizeArray::parseAnswer(const uint8_t* data, std::size_t size,
                                                   std::vector<uint32_t>& addresses)
{
    addresses.clear();
    if (size < kCountSize)
        return false;
    const uint32_t count = getU32(data);
    // The count comes from the device: it must fit the bytes it sent.
    if (count > (size - kCountSize) / kItemSize)
        return false;
    for (uint32_t i = 0; i < count; ++i)
        addresses.push_back(getU32(data + kCountSize + i * kItemSize));
    return true;
}

TaskResult DizTaskWritePmemRawFinalizeArray::processAcknowledgement(const DizPacket& packet)
{
    const std::size_t size = std::min<std::size_t>(packet.header.dataSize, kDizMaxDataSize);
    // parseAnswer clears mFailed first, so a malformed answer leaves it empty.
    if (!parseAnswer(packet.data.data(), size, mFailed)) {
        TLOG_ERROR("%s: answer of %u bytes does not hold the list it announces", getName().c_str(),
                   unsigned(size));
        return TASK_RESULT_ERROR;
    }
    return TASK_RESULT_OK;
}

} // namespace DIZ
} // namespace Task
