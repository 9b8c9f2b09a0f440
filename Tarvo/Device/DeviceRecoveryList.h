#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The recovery ladder of devices whose own application does not run: each
// rung (step) has an id that the client is told and an optional action; the
// list remembers, per serial number, the rung a device has reached. It knows
// nothing of devices beyond their serial numbers: the sync engine supplies
// the actions.
//
// The ladder is filled once, before any thread advances it (the engine's
// start-up). Every other operation takes the list's recursive lock, and an
// advance holds it while the step actions run (an action may block for
// minutes while a device restarts), so two advances never overlap.

// The action of a step. True when the action is done (succeeded).
class DeviceRecoveryTask {
public:
    virtual ~DeviceRecoveryTask() = default;
    virtual bool run() = 0;
};

class DeviceRecoveryStep {
public:
    DeviceRecoveryStep(int32_t id, std::unique_ptr<DeviceRecoveryTask> task,
                       bool advanceOnlyWhenDone);

    int32_t getId() const { return m_id; }
    bool advanceOnlyWhenDone() const { return m_advanceOnlyWhenDone; }
    bool hasTask() const { return static_cast<bool>(m_task); }
    // The task's result; a step without a task counts as done.
    bool runTask();

private:
    int32_t m_id;
    bool m_advanceOnlyWhenDone;
    std::unique_ptr<DeviceRecoveryTask> m_task;
};

class DeviceRecoveryList {
public:
    // Appends a step, which owns its task. Start-up only.
    void addStep(int32_t id, std::unique_ptr<DeviceRecoveryTask> task, bool advanceOnlyWhenDone);
    std::size_t stepCount() const;

    // True when the device has a recorded step index.
    bool getDeviceStep(const std::string& serial, int32_t& index);
    void updateDevice(const std::string& serial, int32_t index);
    void clearDevice(const std::string& serial);

    // Moves the device one rung along the ladder, running the step actions
    // on the way, and returns the id of the step it is now on (0 for an
    // empty list). `notify` tells whether the client is to be told that
    // step.
    int32_t advanceDeviceStep(const std::string& serial, bool& notify);

private:
    std::vector<std::unique_ptr<DeviceRecoveryStep>> m_steps;
    std::map<std::string, int32_t> m_deviceSteps;
    mutable std::recursive_mutex m_lock;
};
