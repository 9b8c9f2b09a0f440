#pragma once

// More of the third-generation wrist computer's model, on a
// MirelFamilyScript: the satellite-file areas "GpsSGEE" and "GlonassSGEE"
// and the "EventLog" area in its PMEM memory (the event log written there
// by the PMEM ring writer), the timeline part "zml.TimelinePart" and the
// web-service credentials "zml.DeviceSettings.Personal.PathovaCredentials"
// served on path get; a path set of the credentials is kept by the device.
// Their descriptors are part of MirelFamilyScript::descriptors().
//
// Raw writes and finalizes are recorded by the family and Mirel scripts
// (DravikFamilyScript::rawWrites, MirelFamilyScript::finalizeRequests).
// The log book (MirelFamilyScript::setLogBook) and the exercises
// (DravikFamilyScript::setExercises) replace the markup content and the
// memory: set them before the parts here.

#include "support/MirelFamilyScript.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport {

class MirelAreasModel {
public:
    using Bytes = std::vector<uint8_t>;
    using Tree = boost::property_tree::ptree;

    // Below the exercise-log ring of the family's memory.
    static constexpr uint32_t kGpsAddress = 100000;
    static constexpr uint32_t kGpsSize = 60000;
    static constexpr uint32_t kGlonassAddress = 200000;
    static constexpr uint32_t kGlonassSize = 40000;
    static constexpr uint32_t kEventLogAddress = 300000;
    static constexpr uint32_t kEventLogSize = 8192;

    static constexpr const char* kTimelinePath = "zml.TimelinePart";
    static constexpr const char* kCredentialsPath = "zml.DeviceSettings.Personal.PathovaCredentials";

    // The three areas at the addresses above.
    static std::vector<MirelFamilyScript::Area> standardAreas();
    // The descriptor chunks of the timeline and credentials paths.
    static void appendDescriptors(Bytes& message);

    explicit MirelAreasModel(MirelFamilyScript& mirel);

    // A fresh event-log ring of `size` bytes holding these slices (each a
    // list of event records, oldest slice first), stored as the device
    // stores it at `address`.
    void writeEventLog(const std::vector<std::vector<Bytes>>& slices, uint32_t address = kEventLogAddress,
                       uint32_t size = kEventLogSize);
    // The samples under "zml.TimelinePart.Samples", each a "Sample".
    void setTimeline(const std::vector<Tree>& samples);
    // Credentials the device holds.
    void setCredentials(const std::string& userName, const std::string& userKey);

private:
    MirelFamilyScript& m_mirel;
};

} // namespace TestSupport
