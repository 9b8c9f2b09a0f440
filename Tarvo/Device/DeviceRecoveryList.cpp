/*
 * Keeps a ladder of recovery steps and, per serial number, the index of the step a device has
 * reached. advanceDeviceStep is the only method that runs step tasks. It reads and writes the
 * per-device record through getDeviceStep and updateDevice, which take the same recursive lock it
 * already holds.
 */
#include "Tarvo/Device/DeviceRecoveryList.h"

DeviceRecoveryStep::DeviceRecoveryStep(int32_t id, std::unique_ptr<DeviceRecoveryTask> task,
                                       bool advanceOnlyWhenDone)
    : m_id(id), m_advanceOnlyWhenDone(advanceOnlyWhenDone), m_task(std::move(task))
{
}

bool DeviceRecoveryStep::runTask()
{
    return m_task ? m_task->run() : true;
}

void DeviceRecoveryList::addStep(int32_t id, std::unique_ptr<DeviceRecoveryTask> task,
                                 bool advanceOnlyWhenDone)
{
    // The ladder is filled before any advance; the lock only keeps a late
    // caller from racing one.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_steps.push_back(
        std::make_unique<DeviceRecoveryStep>(id, std::move(task), advanceOnlyWhenDone));
}

std::size_t DeviceRecoveryList::stepCount() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_steps.size();
}

bool DeviceRecoveryList::getDeviceStep(const std::string& serial, int32_t& index)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto it = m_deviceSteps.find(serial);
    if (it == m_deviceSteps.end())
        return false;
    index = it->second;
    return true;
}

void DeviceRecoveryList::updateDevice(const std::string& serial, int32_t index)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_deviceSteps[serial] = index;
}

void DeviceRecoveryList::clearDevice(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_deviceSteps.erase(serial);
}

int32_t DeviceRecoveryList::advanceDeviceStep(const std::string& serial, bool& notify)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    notify = false;
    // With no steps, nothing is recorded and notify stays false.
    if (m_steps.empty())
        return 0;

    const int32_t last = static_cast<int32_t>(m_steps.size()) - 1;
    int32_t target = 0;
    int32_t recorded = 0;
    // A device with no record, or a negative one, starts at index 0 and runs the first step's
    // task.
    if (getDeviceStep(serial, recorded) && recorded >= 0) {
        // Records only ever hold indices of this ladder; clamp all the same.
        if (recorded > last)
            recorded = last;
        DeviceRecoveryStep& current = *m_steps[static_cast<std::size_t>(recorded)];
        // A hold-type rung whose task still fails keeps the device where it is, and its task runs
        // again on every advance.
        if (current.advanceOnlyWhenDone() && current.hasTask() && !current.runTask()) {
            // Held on this rung until its action is done.
            notify = true;
            return current.getId();
        }
        target = recorded < last ? recorded + 1 : recorded;
    }

    DeviceRecoveryStep& next = *m_steps[static_cast<std::size_t>(target)];
    // Example: ids 10, 20, 30 with the device recorded at index 1 give a target of index 2. If its
    // task fails and the step is not hold-type, 30 is returned with notify false and the record
    // stays at 1. A hold-type step is recorded and notified even when its task fails.
    if (!next.hasTask() || next.runTask()) {
        notify = true;
        updateDevice(serial, target);
    } else {
        notify = next.advanceOnlyWhenDone();
        if (notify)
            updateDevice(serial, target);
    }
    return next.getId();
}
