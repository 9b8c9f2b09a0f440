/*
 * Assembles the GPS pod model from a family script, either owned or borrowed, and a CorvaneModel
 * with a 70-byte settings record. setExercises() refills the ring and rebuilds the external flash
 * volume whose log file mirrors the used part of log memory. The constructors call it with no
 * exercises, so the volume exists from the start.
 */
#include "support/VekoModel.h"

#include <algorithm>

namespace TestSupport {

namespace {
// The log file ends on a whole sector past the last written byte.
constexpr uint32_t kSector = 512;
} // namespace

VekoModel::VekoModel(DizSimulator& simulator)
    : m_ownFamily(std::make_unique<DravikFamilyScript>(simulator)), m_family(*m_ownFamily), m_model(simulator)
{
    m_model.setSettingsRecordSize(kSettingsSize);
    setExercises({});
}

VekoModel::VekoModel(DizSimulator& simulator, DravikFamilyScript& family) : m_family(family), m_model(simulator)
{
    m_model.setSettingsRecordSize(kSettingsSize);
    setExercises({});
}

void VekoModel::setExercises(const std::vector<DravikFamilyScript::Exercise>& exercises)
{
    m_family.setExercises(exercises);
    const DravikFamilyScript::Bytes memory = m_family.pmem();
    // Scans backward for the last byte other than 0xFF. With 1000 bytes whose last such byte is at
    // index 699, used becomes 700; with a kLogAreaStart below that, it rounds up to 1024 and is
    // then capped at 1000.
    const auto last = std::find_if(memory.rbegin(), memory.rend(), [](uint8_t b) { return b != 0xFF; });
    uint32_t used = uint32_t(memory.rend() - last);
    used = std::max<uint32_t>(used, DravikFamilyScript::kLogAreaStart);
    used = std::min<uint32_t>((used + kSector - 1) / kSector * kSector, uint32_t(memory.size()));
    m_family.setExtFlash(DravikFamilyScript::fatImage(kLogAreaSize, "CVPMEM.DAT", m_family.pmemPrefix(used)));
}

} // namespace TestSupport
