/*
 * Maps activity and swimming-style names to numeric ids and back. The constructor copies two
 * constant tables into name-ordered maps. It also adds a placeholder name "UNDEFINEDn" for each id
 * from 1 to 99 that the activity table lacks, and for 96..98 as well. Name-to-id calls are exact
 * map searches. Id-to-name calls scan a whole map and return a fixed fallback name when no entry
 * carries the id.
 */
#include "Tarvo/Common/Sports.h"

namespace Sports {
namespace {

struct NamedId {
    int32_t id;
    const char* name;
};

// Ids are unique and rise in order but leave gaps (7, 32, 41..50 and others); the constructor
// gives each gap up to 99 a placeholder name.
constexpr NamedId kActivities[] = {
    {1, "Not Specified Sport"}, {2, "Multisport"}, {3, "Run"}, {4, "Cycling"},
    {5, "Mountain Biking"}, {6, "Swimming"}, {8, "Skating"}, {9, "Aerobics"},
    {10, "Yoga Pilates"}, {11, "Trekking"}, {12, "Walking"}, {13, "Sailing"},
    {14, "Kayaking"}, {15, "Rowing"}, {16, "Climbing"}, {17, "Indoor Cycling"},
    {18, "Circuit Training"}, {19, "Triathlon"}, {20, "Alpine Skiing"},
    {21, "Snowboarding"}, {22, "Crosscountry Skiing"}, {23, "Weight Training"},
    {24, "Basketball"}, {25, "Soccer"}, {26, "Ice Hockey"}, {27, "Volleyball"},
    {28, "Football"}, {29, "Softball"}, {30, "Cheerleading"}, {31, "Baseball"},
    {33, "Tennis"}, {34, "Badminton"}, {35, "Table Tennis"}, {36, "Racquet Ball"},
    {37, "Squash"}, {38, "Combat Sport"}, {39, "Boxing"}, {40, "Floorball"},
    {51, "Scuba Diving"}, {52, "Free Diving"}, {61, "Adventure Racing"},
    {62, "Bowling"}, {63, "Cricket"}, {64, "Crosstrainer"}, {65, "Dancing"},
    {66, "Golf"}, {67, "Gymnastics"}, {68, "Handball"}, {69, "Horseback Riding"},
    {70, "Ice Skating"}, {71, "Indoor Rowing"}, {72, "Canoeing"},
    {73, "Motorsports"}, {74, "Mountaineering"}, {75, "Orienteering"},
    {76, "Rugby"}, {78, "Ski Touring"}, {79, "Stretching"}, {80, "Telemark Skiing"},
    {81, "Track And Field"}, {82, "Trail Running"}, {83, "Openwater Swimming"},
    {96, "Hiking"}, {97, "Fishing"}, {98, "Hunting"},
};

// Ids 96..98 answer to their placeholder names as well as their own, so both
// spellings found in logs map to the same activity.
constexpr int32_t kLastPlaceholderId = 99;
constexpr int32_t kFirstIdKeepingPlaceholder = 96;

constexpr NamedId kSwimmingStyles[] = {
    {0, "Other"}, {1, "Butterfly"}, {2, "Backstroke"},
    {3, "Breaststroke"}, {4, "Freestyle"}, {5, "Drill"},
};

// Linear scan over every entry, stopping at the first key that carries the id. The returned
// reference points either into the map, valid while the SportType lives, or at the caller's
// fallback, which both callers keep static.
const std::string& nameById(const std::map<std::string, int32_t>& map, int32_t id,
                            const std::string& fallback)
{
    for (const auto& entry : map) {
        if (entry.second == id)
            return entry.first;
    }
    return fallback;
}

// Exact, case-sensitive search: getActivityIdByStr("UNDEFINED97") gives 97, while "run" gives the
// fallback because only "Run" is stored.
int32_t idByName(const std::map<std::string, int32_t>& map, const std::string& name,
                 int32_t fallback)
{
    auto it = map.find(name);
    return it == map.end() ? fallback : it->second;
}

} // namespace

SportType::SportType()
{
    for (const NamedId& entry : kActivities)
        m_activities.emplace(entry.name, entry.id);
    // Example: id 7 has no table entry and gets "UNDEFINED7"; id 3 keeps only "Run"; id 96 gets
    // "UNDEFINED96" beside "Hiking"; id 99, absent from the table, gets only "UNDEFINED99". Ids
    // above 99 never get a placeholder.
    for (int32_t id = 1; id <= kLastPlaceholderId; ++id) {
        bool named = false;
        for (const NamedId& entry : kActivities)
            named = named || entry.id == id;
        if (!named || id >= kFirstIdKeepingPlaceholder)
            m_activities.emplace("UNDEFINED" + std::to_string(id), id);
    }
    for (const NamedId& entry : kSwimmingStyles)
        m_swimmingStyles.emplace(entry.name, entry.id);
}

int32_t SportType::getActivityIdByStr(const std::string& name) const
{
    return idByName(m_activities, name, kUnknownActivityId);
}

const std::string& SportType::getActivityStrById(int32_t id) const
{
    // An id no activity carries is reported as unspecified rather than as
    // whichever sport happens to sort first, so an unknown activity is never
    // uploaded as a real sport.
    static const std::string unknown = "Not Specified Sport";
    // getActivityStrById(96) gives "Hiking", (7) gives "UNDEFINED7", and 0 or 100 give the
    // fallback.
    return nameById(m_activities, id, unknown);
}

int32_t SportType::getSwimmingIdByStr(const std::string& name) const
{
    return idByName(m_swimmingStyles, name, kUnknownSwimmingStyleId);
}

const std::string& SportType::getSwimmingStrById(int32_t id) const
{
    // The fallback is also the name of id 0, so getSwimmingStrById(9) and getSwimmingStrById(0)
    // both give "Other".
    static const std::string unknown = "Other";
    return nameById(m_swimmingStyles, id, unknown);
}

} // namespace Sports
