/*
 * Checks the sport tables of Sports::SportType in both directions: activity names to ids and back,
 * and swimming style names to ids and back. Name lookups must match exactly, including case and
 * trailing spaces, and anything unmatched falls back to id 1 for activities and 0 for swimming
 * styles instead of failing. A round trip over ids 1 to 99 ties the two activity lookups together.
 */
#include "Tarvo/Common/Sports.h"

#include <gtest/gtest.h>

#include <string>

namespace tests_Common_test_sports {
TEST(Sports, ActivityNamesToIds)
{
    const Sports::SportType sports;
    struct Case { const char* name; int id; };
    // Some ids answer to two names, such as 96 for both "Hiking" and "UNDEFINED96", but an
    // "UNDEFINEDn" name only works when n has no real name: "UNDEFINED3" gives 1 because 3 is
    // "Run", and 0 and 100 lie outside 1..99.
    const Case cases[] = {
        {"Run", 3}, {"run", 1}, {"Running", 1}, {"", 1}, {"Run ", 1},
        {"Not Specified Sport", 1}, {"Multisport", 2}, {"Openwater Swimming", 83},
        {"Adventure Racing", 61}, {"Hiking", 96}, {"UNDEFINED96", 96}, {"Fishing", 97},
        {"UNDEFINED97", 97}, {"Hunting", 98}, {"UNDEFINED98", 98}, {"UNDEFINED99", 99},
        {"UNDEFINED7", 7}, {"UNDEFINED32", 32}, {"UNDEFINED77", 77}, {"UNDEFINED3", 1},
        {"UNDEFINED0", 1}, {"UNDEFINED100", 1}, {"Track And Field", 81},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sports.getActivityIdByStr(c.name), c.id) << '"' << c.name << '"';
}

TEST(Sports, ActivityIdsToNames)
{
    const Sports::SportType sports;
    struct Case { int id; const char* name; };
    const Case cases[] = {
        {1, "Not Specified Sport"}, {3, "Run"}, {61, "Adventure Racing"}, {96, "Hiking"},
        {97, "Fishing"}, {98, "Hunting"}, {7, "UNDEFINED7"}, {99, "UNDEFINED99"},
        {84, "UNDEFINED84"}, {40, "Floorball"},
        // No activity has these ids: reported as unspecified.
        {0, "Not Specified Sport"}, {100, "Not Specified Sport"}, {-3, "Not Specified Sport"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sports.getActivityStrById(c.id), c.name) << c.id;

    // Every id 1..99 has a name that leads back to it.
    for (int id = 1; id <= 99; ++id)
        EXPECT_EQ(sports.getActivityIdByStr(sports.getActivityStrById(id)), id) << id;
}

TEST(Sports, SwimmingStyles)
{
    const Sports::SportType sports;
    const char* styles[] = {"Other", "Butterfly", "Backstroke", "Breaststroke", "Freestyle", "Drill"};
    // Ids 0..5 index the styles array directly, so its order is the id order.
    for (int id = 0; id <= 5; ++id) {
        EXPECT_EQ(sports.getSwimmingStrById(id), styles[id]);
        EXPECT_EQ(sports.getSwimmingIdByStr(styles[id]), id);
    }
    // Unknown styles and ids are "Other", never a real stroke.
    EXPECT_EQ(sports.getSwimmingIdByStr("freestyle"), 0);
    EXPECT_EQ(sports.getSwimmingIdByStr("Medley"), 0);
    EXPECT_EQ(sports.getSwimmingIdByStr(""), 0);
    EXPECT_EQ(sports.getSwimmingStrById(9), "Other");
    EXPECT_EQ(sports.getSwimmingStrById(-1), "Other");
    EXPECT_EQ(sports.getSwimmingStrById(6), "Other");
}
} // namespace tests_Common_test_sports
