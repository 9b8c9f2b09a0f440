/*
 * Builds the rule-store image from a tree of rules and, on request, writes it to the device at the
 * place its options give. The store size and location are read as numbers from the device options
 * on each save. One pass fills in the count, the offset table and each rule's bytes, checking
 * every position against the store size. The write sends the used bytes as a raw memory write
 * followed by a finalize, and keeps the result of whichever step failed for failedTaskResult.
 */
#include "Tarvo/Device/Dravik/Corvane/CorvaneRulesConverter.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DizEndDevice.h"
#include "Tarvo/Device/Dravik/BinaryAreaConverter.h"
#include "Tarvo/Tasks/DizPmemTasks.h"

#include <boost/lexical_cast.hpp>

namespace Vuduzudad {
namespace Corvane {

namespace {

void putU32(std::vector<uint8_t>& image, uint64_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        image[at + i] = uint8_t(value >> (8 * i));
}

} // namespace

uint32_t CorvaneRulesConverter::optionNumber(const char* path) const
{
    // Without a device, or when the option does not read as an unsigned number, the value is 0,
    // which the save treats as unknown.
    if (!m_device)
        return 0;
    try {
        return boost::lexical_cast<uint32_t>(m_device->getOption(path));
    } catch (const boost::bad_lexical_cast&) {
        return 0;
    }
}

uint32_t CorvaneRulesConverter::getRuleStoreSize() const
{
    return optionNumber("custommodeconfig.rulestoresize");
}

uint32_t CorvaneRulesConverter::getRuleStoreLocation() const
{
    return optionNumber("custommodeconfig.rulestorelocation");
}

// Returns false so that callers can fail with a single return of its result.
bool CorvaneRulesConverter::outOfArea()
{
    TLOG_ERROR("saveRules: Out of rule FLASH area");
    return false;
}

bool CorvaneRulesConverter::saveRuleTreeToDevice(const Tree& rules)
{
    std::vector<uint8_t> image(getRuleStoreSize(), 0xFF);
    uint32_t length = 0;
    return saveRuleTreeToDevice(rules, image, length, true);
}

bool CorvaneRulesConverter::saveRuleTreeToDevice(const Tree& rules, std::vector<uint8_t>& image,
                                                 uint32_t& length, bool write)
{
    // Cleared first, so a failure from an earlier save is not reported for this one.
    m_failedTask = Task::TASK_RESULT_OK;
    const uint32_t size = getRuleStoreSize();
    if (size == 0) {
        TLOG_ERROR("saveRuleTreeToDevice: rule store size unknown");
        return false;
    }
    const uint32_t location = getRuleStoreLocation();
    if (location == 0) {
        TLOG_ERROR("saveRuleTreeToDevice: rule store location unknown");
        return false;
    }
    if (image.size() < size)
        image.resize(size);
    std::fill(image.begin(), image.begin() + size, 0xFF);
    if (rules.size() > kMaxAreaEntries)
        return outOfArea();
    const uint32_t count = uint32_t(rules.size());
    // Count, its check byte, one offset per rule and the end offset.
    uint64_t position = 4 * uint64_t(count) + 7;
    if (position > size)
        return outOfArea();
    image[0] = uint8_t(count);
    image[1] = uint8_t(count >> 8);
    image[2] = lrcChkSize32Sum(image.data(), 2);
    putU32(image, 3, uint32_t(position));

    uint32_t index = 0;
    for (const auto& entry : rules) {
        const Tree& data = entry.second.get_child("binarydata");
        const uint64_t start = position;
        for (const auto& byte : data) {
            if (position >= size)
                return outOfArea();
            image[position] = dataByte(byte.second);
            ++position;
            // After each data byte the next position must stay below size - 1, which leaves room
            // for the rule's check byte: with size 100, the last data byte can sit at 97 and its
            // check byte at 98.
            if (position >= uint64_t(size) - 1)
                return outOfArea();
        }
        if (position >= size)
            return outOfArea();
        image[position] = lrcChkSize32Sum(&image[start], uint32_t(position - start));
        ++position;
        ++index;
        // Offset slot index+1 receives the end of this rule, which is also where the next rule
        // starts; the last slot filled is the end offset.
        putU32(image, 3 + 4 * uint64_t(index), uint32_t(position));
    }
    // Set whether or not the image is sent.
    length = uint32_t(position);
    if (!write)
        return true;

    // Only the first `length` bytes go out, and finalize runs only after a good write.
    Task::DIZ::DizTaskWritePmemRaw store(location, image.data(), length, m_device);
    const Task::TaskResult written = store.runTask();
    if (written != Task::TASK_RESULT_OK) {
        TLOG_ERROR("saveRules: Error in write: %s", Task::DeviceTask::taskResultStr(written));
        m_failedTask = written;
        return false;
    }
    Task::DIZ::DizTaskWritePmemRawFinalize finalize(location, m_device);
    const Task::TaskResult finalized = finalize.runTask();
    if (finalized != Task::TASK_RESULT_OK) {
        TLOG_ERROR("saveRules:Error: %s", Task::DeviceTask::taskResultStr(finalized));
        m_failedTask = finalized;
        return false;
    }
    return true;
}

} // namespace Corvane
} // namespace Vuduzudad
