/*
 * Pins the conversions of Unit::Convert against a table of hand-worked rows, each giving target
 * type, source type, input and expected output. The same table decides which pairs may convert:
 * any other pair of distinct numbers from -1 to 54 must throw Tarvo::TarvoException, while
 * identical types pass the value through. Further tests cover round trips, each unit's internal
 * type, and the names StringFromType gives and TypeFromString accepts.
 */
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Common/Units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>

namespace tests_Common_test_units {
namespace {

using Unit::UnitType;

constexpr double kPi = M_PI;

// One conversion: Convert(target, source, in) must give out. For example {6, 5, 215, 294.65} reads
// 215 in celsius/10 as 21.5 celsius and gives 294.65 kelvin, going by the canonical names listed
// below.
struct Row {
    int target;
    int source;
    double in;
    double out;
};

// Every pair that converts, with a value worked out by hand in each direction.
// A swapped target and source, a wrong factor or a missing row fails here.
const Row kRows[] = {
    {1, 2, 250, 2.5}, {2, 1, 2.5, 250},
    {1, 3, 1, 0.9144}, {3, 1, 0.9144, 1},
    {4, 6, 300, 26.85}, {6, 4, 21.5, 294.65},
    {6, 5, 215, 294.65},
    {7, 8, 36, 10}, {8, 7, 10, 36},
    {7, 9, 3600, 10}, {9, 7, 10, 3600},
    {7, 10, 250, 2.5},
    {11, 12, 80, 80}, {12, 11, 80, 80},
    {12, 13, 2.5, 150}, {11, 13, 2, 120},
    {13, 12, 150, 2.5}, {13, 11, 120, 2},
    {14, 17, 90, kPi / 2}, {14, 15, 180, kPi},
    {14, 16, 600000000, kPi / 3},
    {15, 14, kPi, 180}, {17, 14, kPi / 2, 90},
    {16, 14, kPi / 3, 600000000},
    {15, 17, 12.5, 12.5},
    {18, 20, 101325, 1013.25}, {20, 18, 1013.25, 101325},
    {19, 20, 1000, 100}, {20, 19, 100, 1000},
    {22, 24, 1500, 1.5}, {24, 22, 1.5, 1500},
    {22, 21, 2, 120}, {21, 22, 90, 1.5},
    {22, 23, 15, 1.5}, {23, 22, 1.5, 15},
    {27, 28, 10, 69.78},
    {26, 25, 1, 4186.8}, {25, 26, 4186.8, 1},
    {26, 29, 1, 3600}, {29, 26, 7200, 2},
    {30, 32, 1500, 1.5}, {32, 30, 1.5, 1500},
    {30, 31, 150, 1.5}, {31, 30, 1.5, 150},
    {32, 31, 15, 150}, {31, 32, 150, 15},
    {33, 34, 2500, 0.25}, {34, 33, 0.25, 2500},
    {33, 35, 15, 1.5}, {35, 33, 1.5, 15},
    {33, 36, 50, 0.5}, {36, 33, 0.5, 50},
    {37, 38, 35, 3.5}, {38, 37, 3.5, 35},
    {41, 40, 3.3, 3300}, {40, 41, 3300, 3.3},
    {39, 27, 69.78, 1}, {27, 39, 2, 139.56},
    {42, 1, 1, 3.2808}, {1, 42, 3.2808, 1},
    {42, 2, 100, 3.2808}, {2, 42, 3.2808, 100},
    {46, 47, 1013.25, 1.01325}, {47, 46, 1.01325, 1013.25},
    {47, 20, 101325, 1013.25}, {20, 47, 1013.25, 101325},
    {46, 20, 250000, 2.5}, {20, 46, 2.5, 250000},
    {45, 48, 1.5, 1500}, {48, 45, 1500, 1.5},
    {49, 50, 0.5, 500}, {50, 49, 500, 0.5},
    {49, 51, 0.0001, 1000}, {51, 49, 1000, 0.0001},
    {50, 51, 0.0001, 1}, {51, 50, 1, 0.0001},
    {52, 46, 1.01325, 1},
    {52, 20, 101325, 1}, {20, 52, 1, 101325},
};

double convert(int target, int source, double value)
{
    // Integers are cast straight to UnitType so tests can reach numbers outside the enumeration.
    return Unit::Convert(static_cast<UnitType>(target), static_cast<UnitType>(source), value);
}

void expectClose(double actual, double expected, const std::string& what)
{
    // Relative 1e-12 plus absolute 1e-12, so an expected 0 still gets some slack; for 294.65 the
    // allowed error is about 3e-10.
    EXPECT_NEAR(actual, expected, std::fabs(expected) * 1e-12 + 1e-12) << what;
}

std::string label(int target, int source)
{
    return std::to_string(target) + " <- " + std::to_string(source);
}

} // namespace

TEST(Units, EveryConversionRowGivesItsValue)
{
    ASSERT_EQ(std::size(kRows), 79u);
    for (const Row& row : kRows)
        expectClose(convert(row.target, row.source, row.in), row.out, label(row.target, row.source));
}

TEST(Units, OnlyTheListedPairsConvert)
{
    std::set<std::pair<int, int>> listed;
    for (const Row& row : kRows)
        listed.insert({row.target, row.source});
    // A set of 79 built from 79 rows means no pair appears twice.
    ASSERT_EQ(listed.size(), 79u);
    // The range -1..54 takes in type 0 and numbers outside 0..52, all of which must throw unless
    // target equals source.
    for (int target = -1; target <= 54; ++target) {
        for (int source = -1; source <= 54; ++source) {
            if (target == source || listed.count({target, source}))
                EXPECT_NO_THROW(convert(target, source, 1.0)) << label(target, source);
            else
                EXPECT_THROW(convert(target, source, 1.0), Tarvo::TarvoException)
                    << label(target, source);
        }
    }
}

TEST(Units, TwoWayPairsRoundTrip)
{
    std::set<std::pair<int, int>> listed;
    for (const Row& row : kRows)
        listed.insert({row.target, row.source});
    int pairs = 0;
    for (const Row& row : kRows) {
        // A row whose reverse pair is not listed is one-way and is skipped.
        if (!listed.count({row.source, row.target}))
            continue;
        ++pairs;
        // Negative and zero values make offsets, such as celsius to kelvin, undo as well as plain
        // factors.
        for (double v : {-1234.5, -1.0, 0.0, 0.001, 7.25, 98765.4321}) {
            const double there = convert(row.target, row.source, v);
            expectClose(convert(row.source, row.target, there), v, label(row.target, row.source));
        }
    }
    // 79 rows less the five one-way ones.
    EXPECT_EQ(pairs, 74); // all but 6 <- 5, 7 <- 10, 27 <- 28, 15 <- 17, 52 <- 46
}

TEST(Units, ConversionEdgeCases)
{
    EXPECT_DOUBLE_EQ(convert(6, 5, 215), 294.65);
    // Going to 14 and back must recover 600000000 within 1e-6, a far tighter bound than the 6e-4
    // expectClose would allow.
    EXPECT_NEAR(convert(16, 14, convert(14, 16, 600000000)), 600000000, 1e-6);
    EXPECT_NEAR(convert(20, 52, 1), 101325, 1e-9);
    // EXPECT_EQ, not a tolerance: converting from 17 to 15 must leave the value bit for bit.
    EXPECT_EQ(convert(15, 17, 12.5), 12.5);
    // Identical types pass the value through, even for 0 and 1000, which convert to nothing else.
    EXPECT_EQ(convert(0, 0, -3.75), -3.75);
    EXPECT_EQ(convert(1000, 1000, 8.0), 8.0);
    // NaN input comes out as NaN, not as an exception.
    EXPECT_TRUE(std::isnan(convert(1, 2, NAN)));
    // Only 15 <- 17 is listed, so this call must throw; the catch checks message and code, and
    // FAIL is reached only if nothing is thrown.
    try {
        convert(17, 15, 12.5);
        FAIL() << "17 <- 15 has no row";
    } catch (const Tarvo::TarvoException& e) {
        EXPECT_STREQ(e.what(), "no valid conversion between units");
        EXPECT_EQ(e.code(), 0);
    }
    EXPECT_THROW(convert(43, 1, 1), Tarvo::TarvoException);
}

TEST(Units, InternalTypes)
{
    // Internal type per unit, 0..52, then two numbers outside the enumeration.
    const int internal[] = {
        0, 1, 1, 1, 6, 6, 6, 7, 7, 7, 7, 13, 13, 13, 14, 14, 14, 14, 20, 20, 20,
        22, 22, 22, 22, 26, 26, 27, 27, 26, 30, 30, 30, 33, 33, 33, 33, 37, 37, 27,
        40, 40, 1, 43, 44, 48, 20, 20, 48, 51, 51, 51, 52,
    };
    ASSERT_EQ(std::size(internal), 53u);
    // For example type 5, celsius/10, has internal type 6, kelvin, and 42, ft, has 1, meter.
    for (int type = 0; type <= 52; ++type)
        EXPECT_EQ(Unit::InternalTypeForUnit(static_cast<UnitType>(type)), internal[type]) << type;
    // Numbers outside the enumeration come back unchanged rather than throwing.
    EXPECT_EQ(Unit::InternalTypeForUnit(static_cast<UnitType>(53)), 53);
    EXPECT_EQ(Unit::InternalTypeForUnit(static_cast<UnitType>(-4)), -4);
    // Every unit that has an internal type other than itself converts to it
    // and, except the one-way units, back.
    const std::set<int> oneWay = {5, 10, 28};
    for (int type = 1; type <= 52; ++type) {
        const int to = internal[type];
        if (to == type)
            continue;
        EXPECT_NO_THROW(convert(to, type, 1)) << type;
        if (!oneWay.count(type)) {
            EXPECT_NO_THROW(convert(type, to, 1)) << type;
        }
    }
}

TEST(Units, CanonicalNamesAndLookupByName)
{
    // Canonical name of each type 0..52; "invalid" where a type has none.
    const char* canonical[] = {
        "invalid", "meter", "cm", "yd", "celsius", "celsius/10", "kelvin", "meterpersec",
        "kmh", "invalid", "cm/s", "rpm", "bpm", "hz", "rad", "deg", "invalid", "coord",
        "hpa", "dapa", "pa", "min", "s", "tenths", "ms", "kcal", "J", "w", "hcal/min", "wh",
        "kg", "g10th", "g", "float coeff", "u16 coeff", "invalid", "percent",
        "activity level", "fitness level", "kcal/min", "V", "mV", "ft", "value", "lux",
        "mA", "bar", "mbar", "A", "mgauss", "gauss", "tesla", "atm",
    };
    ASSERT_EQ(std::size(canonical), 53u);
    for (int type = 0; type <= 52; ++type) {
        const auto unit = static_cast<UnitType>(type);
        EXPECT_EQ(Unit::StringFromType(unit), canonical[type]) << type;
        // Types 0, 9, 16 and 35 share the name "invalid", so that name is not looked up, since it
        // maps back to no single type.
        if (std::string(canonical[type]) != "invalid") {
            EXPECT_EQ(Unit::TypeFromString(canonical[type]), unit) << canonical[type];
        }
    }

    struct Case { const char* name; int type; };
    // Lookup ignores case and takes aliases such as "meters", "kp/h" and "amps", but spacing must
    // match exactly and unknown names give 0.
    const Case cases[] = {
        {"Celsius/10", 5}, {"KMH", 8}, {"Km/H", 8}, {"kmh", 8}, {"kp/h", 8}, {"Msec", 24},
        {"MILLISECONDS", 24}, {"meters", 1}, {"M", 1}, {"yards", 3}, {"Hertz", 13},
        {"radians", 14}, {"Degrees", 15}, {"coordinate", 17}, {"minutes", 21},
        {"Seconds", 22}, {"kilocalories", 25}, {"joule", 26}, {"watt", 27},
        {"watthour", 29}, {"kilograms", 30}, {"grams", 32}, {"FLOAT COEFF", 33},
        {"feet", 42}, {"amperes", 48}, {"amps", 48}, {"t", 51}, {"MPH", 0}, {"", 0},
        {"none", 0}, {"meter ", 0}, {"float  coeff", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Unit::TypeFromString(c.name), c.type) << '"' << c.name << '"';
    // The embedded NUL counts as a character, so this two-character name matches nothing and gives
    // 0.
    EXPECT_EQ(Unit::TypeFromString(std::string("m\0", 2)), 0);
}
} // namespace tests_Common_test_units
