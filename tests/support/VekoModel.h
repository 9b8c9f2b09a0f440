#pragma once

// The GPS pod on a DizSimulator, beside a DizDeviceScript whose identity
// reports the name "Veko" (make it after that script): the family's log
// memory with its exercise ring (DravikFamilyScript), the pod's 70-byte
// settings record and its custom-mode and satellite-file commands 11/15 to
// 11/20 (CorvaneModel's older-firmware personality), and an external flash
// whose log area (3,932,160 bytes, read from address 0) is a FAT volume
// holding the log memory as "CVPMEM.DAT", made again whenever the exercises
// change.

#include "support/CorvaneModel.h"
#include "support/DravikFamilyScript.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace TestSupport {

class VekoModel {
public:
    static constexpr std::size_t kSettingsSize = 70;
    static constexpr uint32_t kLogAreaSize = 3932160;

    // With a family model of its own.
    explicit VekoModel(DizSimulator& simulator);
    // With the family model already installed on the simulator.
    VekoModel(DizSimulator& simulator, DravikFamilyScript& family);

    // Fills the ring with the exercises, oldest first, and the external
    // flash with a volume whose log file holds the memory up to the ring's
    // last written byte.
    void setExercises(const std::vector<DravikFamilyScript::Exercise>& exercises);

    DravikFamilyScript& family() { return m_family; }
    CorvaneModel& model() { return m_model; }
    const CorvaneModel& model() const { return m_model; }

private:
    std::unique_ptr<DravikFamilyScript> m_ownFamily;
    DravikFamilyScript& m_family;
    CorvaneModel m_model;
};

} // namespace TestSupport
