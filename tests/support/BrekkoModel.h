#pragma once

// The heart-rate belt on the DIZ simulator, beside the identity script: it
// describes its configuration markup (path descriptors 18/2) and answers the
// query "<zml.DeviceConfiguration/>" (18/0) with one "Memory" element per
// memory, "Type" and "Bytes" as texts (so a test may give a "Bytes" that is
// no number).

#include "support/DizMarkupScript.h"
#include "support/DizSimulator.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

class BrekkoModel {
public:
    using Memories = std::vector<std::pair<std::string, std::string>>;

    explicit BrekkoModel(DizSimulator& simulator);

    static DizMarkupScript::Bytes descriptors();
    // The belt's memories as (type, bytes) in order; none leaves the
    // configuration without memories.
    void setMemories(const Memories& memories);
    // The usual belt: RAM 65536, NANDFLASH 8388608, EEPROM 0.
    static Memories standardMemories();

    DizMarkupScript& markup() { return *m_markup; }

private:
    std::unique_ptr<DizMarkupScript> m_markup;
};

} // namespace TestSupport
