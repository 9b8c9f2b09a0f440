#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Sports {

// Translates between the activity and swimming-style names that logs and the
// web service use and their numeric ids. Cheap to build; callers make one
// where they need it.
class SportType {
public:
    SportType();

    // Id of an activity name (exact, case-sensitive); 1 "Not Specified Sport"
    // when unknown.
    int32_t getActivityIdByStr(const std::string& name) const;
    // Name of an activity id; "Not Specified Sport" when no activity has it.
    const std::string& getActivityStrById(int32_t id) const;

    // Id of a swimming style name (exact, case-sensitive); 0 "Other" when
    // unknown.
    int32_t getSwimmingIdByStr(const std::string& name) const;
    // Name of a swimming style id; "Other" when no style has it.
    const std::string& getSwimmingStrById(int32_t id) const;

    static constexpr int32_t kUnknownActivityId = 1;
    static constexpr int32_t kUnknownSwimmingStyleId = 0;

private:
    // Ordered by name: when several names share an id, the id-to-name
    // lookups answer with the first in byte order ("Hiking" before
    // "UNDEFINED96").
    std::map<std::string, int32_t> m_activities;
    std::map<std::string, int32_t> m_swimmingStyles;
};

} // namespace Sports
