#pragma once

// The rule store of the Corvane family: the rules (apps) that the settings
// sync leaves in the device tree, as the binary image the device keeps at the
// place and size its mapping entry's options give
// ("custommodeconfig.rulestorelocation", "custommodeconfig.rulestoresize").
// The image is the rule count with its check byte, one offset per rule and
// the end offset, then each rule's data bytes followed by their check byte;
// the rest of the store stays erased (0xFF).
//
// The rules come from the web service: every write is checked against the
// store size, and a store that would overflow fails with an ERROR line
// before anything is sent. Short-lived, one thread.

#include "Tarvo/Tasks/TaskResult.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <vector>

class DizEndDevice;

namespace Vuduzudad {
namespace Corvane {

class CorvaneRulesConverter {
public:
    using Tree = boost::property_tree::ptree;

    // `device` is not owned; its options place the store and its link takes
    // the write.
    explicit CorvaneRulesConverter(DizEndDevice* device) : m_device(device) {}

    // "custommodeconfig.rulestoresize"; 0 when absent or no number.
    uint32_t getRuleStoreSize() const;
    // "custommodeconfig.rulestorelocation"; 0 when absent or no number.
    uint32_t getRuleStoreLocation() const;

    // Builds the store and writes it (raw write, then finalize).
    bool saveRuleTreeToDevice(const Tree& rules);
    // Builds the store into `image` (resized to the store size when smaller);
    // with `write` sends it, without sets `length` to the bytes used. One
    // child per rule, whatever its key; each needs "binarydata" (the data
    // tree's bad-path error otherwise).
    bool saveRuleTreeToDevice(const Tree& rules, std::vector<uint8_t>& image, uint32_t& length,
                              bool write);

    // The result of the write or finalize that failed the last save;
    // TASK_RESULT_OK when none did (the store did not build, or the save
    // went through).
    Task::TaskResult failedTaskResult() const { return m_failedTask; }

private:
    uint32_t optionNumber(const char* path) const;
    static bool outOfArea();

    DizEndDevice* m_device;
    Task::TaskResult m_failedTask = Task::TASK_RESULT_OK;
};

} // namespace Corvane
} // namespace Vuduzudad
