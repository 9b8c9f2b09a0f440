/*
 * Converts measurement values between unit types and maps unit names to types and back. Three
 * constant tables drive it. kNames holds spellings in lookup order, and kInternal gives the
 * internal type for a range of types. kConversions lists one direct rule per target and source
 * pair. Convert uses a single matching row and never chains rows, so a pair without its own row
 * throws even when two rows would link it. Name lookups ignore ASCII case, and nothing here keeps
 * state, so calls may come in any order.
 */
#include "Tarvo/Common/Units.h"

#include "Tarvo/Common/TarvoException.h"

#include <cmath>
#include <cstddef>

namespace Unit {
namespace {

// M_PI is the POSIX constant from <cmath>, not standard C++. The degree, coordinate and
// 1e-7-degree rules all use it.
constexpr double kPi = M_PI;

// Pairs a unit type with one spelling, and several rows may share a type. Names are compared
// without ASCII case, so a row whose name differs from an earlier one only in case could never be
// found.
struct UnitName {
    UnitType type;
    const char* name;
};

// Names in lookup order: the first name of a type is its canonical one. Types
// 9, 16 and 35 have no name and are only given by number.
constexpr UnitName kNames[] = {
    {UNIT_METER, "meter"}, {UNIT_METER, "meters"}, {UNIT_METER, "m"},
    {UNIT_CENTIMETER, "cm"}, {UNIT_CENTIMETER, "centimeter"}, {UNIT_CENTIMETER, "centimeters"},
    {UNIT_YARD, "yd"}, {UNIT_YARD, "yard"}, {UNIT_YARD, "yards"},
    {UNIT_CELSIUS, "celsius"},
    {UNIT_CELSIUS_TENTHS, "celsius/10"},
    {UNIT_KELVIN, "kelvin"},
    {UNIT_METER_PER_SECOND, "meterpersec"}, {UNIT_METER_PER_SECOND, "m/s"},
    {UNIT_KM_PER_HOUR, "kmh"}, {UNIT_KM_PER_HOUR, "km/h"}, {UNIT_KM_PER_HOUR, "kph"},
    {UNIT_KM_PER_HOUR, "kp/h"},
    {UNIT_CM_PER_SECOND, "cm/s"},
    {UNIT_RPM, "rpm"},
    {UNIT_BPM, "bpm"},
    {UNIT_HERTZ, "hz"}, {UNIT_HERTZ, "hertz"},
    {UNIT_RADIAN, "rad"}, {UNIT_RADIAN, "radian"}, {UNIT_RADIAN, "radians"},
    {UNIT_DEGREE, "deg"}, {UNIT_DEGREE, "degree"}, {UNIT_DEGREE, "degrees"},
    {UNIT_COORDINATE, "coord"}, {UNIT_COORDINATE, "coordinate"},
    {UNIT_HECTOPASCAL, "hpa"},
    {UNIT_DECAPASCAL, "dapa"},
    {UNIT_PASCAL, "pa"},
    {UNIT_MINUTE, "min"}, {UNIT_MINUTE, "minute"}, {UNIT_MINUTE, "minutes"},
    {UNIT_SECOND, "s"}, {UNIT_SECOND, "sec"}, {UNIT_SECOND, "second"}, {UNIT_SECOND, "seconds"},
    {UNIT_SECOND_TENTHS, "tenths"},
    {UNIT_MILLISECOND, "ms"}, {UNIT_MILLISECOND, "msec"}, {UNIT_MILLISECOND, "millisec"},
    {UNIT_MILLISECOND, "millisecs"}, {UNIT_MILLISECOND, "millisecond"},
    {UNIT_MILLISECOND, "milliseconds"},
    {UNIT_KILOCALORIE, "kcal"}, {UNIT_KILOCALORIE, "kilocalorie"},
    {UNIT_KILOCALORIE, "kilocalories"},
    {UNIT_JOULE, "J"}, {UNIT_JOULE, "joule"},
    {UNIT_WATT, "w"}, {UNIT_WATT, "watt"},
    {UNIT_HECTOCALORIE_PER_MINUTE, "hcal/min"},
    {UNIT_WATT_HOUR, "wh"}, {UNIT_WATT_HOUR, "watthour"},
    {UNIT_KILOGRAM, "kg"}, {UNIT_KILOGRAM, "kilogram"}, {UNIT_KILOGRAM, "kilograms"},
    {UNIT_TEN_GRAMS, "g10th"},
    {UNIT_GRAM, "g"}, {UNIT_GRAM, "gram"}, {UNIT_GRAM, "grams"},
    {UNIT_COEFFICIENT, "float coeff"},
    {UNIT_COEFFICIENT_TEN_THOUSANDTHS, "u16 coeff"},
    {UNIT_PERCENT, "percent"},
    {UNIT_ACTIVITY_LEVEL, "activity level"},
    {UNIT_FITNESS_LEVEL, "fitness level"},
    {UNIT_KILOCALORIE_PER_MINUTE, "kcal/min"},
    {UNIT_VOLT, "V"},
    {UNIT_MILLIVOLT, "mV"},
    {UNIT_FOOT, "ft"}, {UNIT_FOOT, "feet"},
    {UNIT_VALUE, "value"},
    {UNIT_LUX, "lux"},
    {UNIT_MILLIAMPERE, "mA"},
    {UNIT_BAR, "bar"},
    {UNIT_MILLIBAR, "mbar"},
    {UNIT_AMPERE, "A"}, {UNIT_AMPERE, "amp"}, {UNIT_AMPERE, "amps"}, {UNIT_AMPERE, "amperes"},
    {UNIT_MILLIGAUSS, "mgauss"},
    {UNIT_GAUSS, "gauss"},
    {UNIT_TESLA, "tesla"}, {UNIT_TESLA, "T"},
    {UNIT_ATMOSPHERE, "atm"},
};
// The row count is fixed here, so adding or removing a name fails the build until this number
// changes with it.
static_assert(sizeof kNames / sizeof kNames[0] == 89, "unit name table");

// Internal type of the types 2..50, indexed by type; other types are their own.
constexpr UnitType kInternal[] = {
    UNIT_NONE, UNIT_METER,
    /* 2 */ UNIT_METER, UNIT_METER, UNIT_KELVIN, UNIT_KELVIN, UNIT_KELVIN,
    /* 7 */ UNIT_METER_PER_SECOND, UNIT_METER_PER_SECOND, UNIT_METER_PER_SECOND,
    UNIT_METER_PER_SECOND,
    /* 11 */ UNIT_HERTZ, UNIT_HERTZ, UNIT_HERTZ,
    /* 14 */ UNIT_RADIAN, UNIT_RADIAN, UNIT_RADIAN, UNIT_RADIAN,
    /* 18 */ UNIT_PASCAL, UNIT_PASCAL, UNIT_PASCAL,
    /* 21 */ UNIT_SECOND, UNIT_SECOND, UNIT_SECOND, UNIT_SECOND,
    /* 25 */ UNIT_JOULE, UNIT_JOULE, UNIT_WATT, UNIT_WATT, UNIT_JOULE,
    /* 30 */ UNIT_KILOGRAM, UNIT_KILOGRAM, UNIT_KILOGRAM,
    /* 33 */ UNIT_COEFFICIENT, UNIT_COEFFICIENT, UNIT_COEFFICIENT, UNIT_COEFFICIENT,
    /* 37 */ UNIT_ACTIVITY_LEVEL, UNIT_ACTIVITY_LEVEL,
    /* 39 */ UNIT_WATT, UNIT_VOLT, UNIT_VOLT, UNIT_METER, UNIT_VALUE, UNIT_LUX,
    /* 45 */ UNIT_AMPERE, UNIT_PASCAL, UNIT_PASCAL, UNIT_AMPERE,
    /* 49 */ UNIT_TESLA, UNIT_TESLA,
};
// The table must keep entries 0 through 50: the two leading fillers plus one entry for each of
// types 2..50. Inserting a row without updating this count fails the build.
static_assert(sizeof kInternal / sizeof kInternal[0] == 51, "internal type table");

// One direct rule that turns a value in `source` units into `target` units. Fields run target
// first, as Convert's parameters do.
struct Conversion {
    UnitType target;
    UnitType source;
    double (*convert)(double); // null: the value passes through unchanged
};

// Each converter keeps its operations in this order on purpose: reordering
// changes the last bits of results that are written out as 17-digit text.
const Conversion kConversions[] = {
    {UNIT_METER, UNIT_CENTIMETER, [](double v) { return v / 100; }},
    {UNIT_CENTIMETER, UNIT_METER, [](double v) { return v * 100; }},
    {UNIT_METER, UNIT_YARD, [](double v) { return v * 0.9144; }},
    {UNIT_YARD, UNIT_METER, [](double v) { return v / 0.9144; }},
    {UNIT_CELSIUS, UNIT_KELVIN, [](double v) { return v - 273.15; }},
    {UNIT_KELVIN, UNIT_CELSIUS, [](double v) { return v + 273.15; }},
    {UNIT_KELVIN, UNIT_CELSIUS_TENTHS, [](double v) { return v * 0.1 + 273.15; }},
    {UNIT_METER_PER_SECOND, UNIT_KM_PER_HOUR, [](double v) { return v / 3.6; }},
    {UNIT_KM_PER_HOUR, UNIT_METER_PER_SECOND, [](double v) { return v * 3.6; }},
    {UNIT_METER_PER_SECOND, UNIT_KM_PER_HOUR_HUNDREDTHS, [](double v) { return v * 0.01 / 3.6; }},
    {UNIT_KM_PER_HOUR_HUNDREDTHS, UNIT_METER_PER_SECOND, [](double v) { return v * 3.6 * 100; }},
    {UNIT_METER_PER_SECOND, UNIT_CM_PER_SECOND, [](double v) { return v / 100; }},
    {UNIT_RPM, UNIT_BPM, nullptr},
    {UNIT_BPM, UNIT_RPM, nullptr},
    {UNIT_BPM, UNIT_HERTZ, [](double v) { return v * 60; }},
    {UNIT_RPM, UNIT_HERTZ, [](double v) { return v * 60; }},
    {UNIT_HERTZ, UNIT_BPM, [](double v) { return v / 60; }},
    {UNIT_HERTZ, UNIT_RPM, [](double v) { return v / 60; }},
    {UNIT_RADIAN, UNIT_COORDINATE, [](double v) { return v / 180 * kPi; }},
    {UNIT_RADIAN, UNIT_DEGREE, [](double v) { return v / 180 * kPi; }},
    {UNIT_RADIAN, UNIT_DEGREE_E7, [](double v) { return v * 0.0000001 / 180 * kPi; }},
    {UNIT_DEGREE, UNIT_RADIAN, [](double v) { return v / kPi * 180; }},
    {UNIT_COORDINATE, UNIT_RADIAN, [](double v) { return v / kPi * 180; }},
    {UNIT_DEGREE_E7, UNIT_RADIAN, [](double v) { return v / kPi * 180 * 10000000; }},
    {UNIT_DEGREE, UNIT_COORDINATE, nullptr},
    {UNIT_HECTOPASCAL, UNIT_PASCAL, [](double v) { return v / 100; }},
    {UNIT_PASCAL, UNIT_HECTOPASCAL, [](double v) { return v * 100; }},
    {UNIT_DECAPASCAL, UNIT_PASCAL, [](double v) { return v / 10; }},
    {UNIT_PASCAL, UNIT_DECAPASCAL, [](double v) { return v * 10; }},
    {UNIT_SECOND, UNIT_MILLISECOND, [](double v) { return v / 1000; }},
    {UNIT_MILLISECOND, UNIT_SECOND, [](double v) { return v * 1000; }},
    {UNIT_SECOND, UNIT_MINUTE, [](double v) { return v * 60; }},
    {UNIT_MINUTE, UNIT_SECOND, [](double v) { return v / 60; }},
    {UNIT_SECOND, UNIT_SECOND_TENTHS, [](double v) { return v * 0.1; }},
    {UNIT_SECOND_TENTHS, UNIT_SECOND, [](double v) { return v * 10; }},
    {UNIT_WATT, UNIT_HECTOCALORIE_PER_MINUTE, [](double v) { return v * 6.978; }},
    {UNIT_JOULE, UNIT_KILOCALORIE, [](double v) { return v * 4186.8; }},
    {UNIT_KILOCALORIE, UNIT_JOULE, [](double v) { return v / 4186.8; }},
    {UNIT_JOULE, UNIT_WATT_HOUR, [](double v) { return v * 3600; }},
    {UNIT_WATT_HOUR, UNIT_JOULE, [](double v) { return v / 3600; }},
    {UNIT_KILOGRAM, UNIT_GRAM, [](double v) { return v / 1000; }},
    {UNIT_GRAM, UNIT_KILOGRAM, [](double v) { return v * 1000; }},
    {UNIT_KILOGRAM, UNIT_TEN_GRAMS, [](double v) { return v * 10 / 1000; }},
    {UNIT_TEN_GRAMS, UNIT_KILOGRAM, [](double v) { return v * 1000 / 10; }},
    {UNIT_GRAM, UNIT_TEN_GRAMS, [](double v) { return v * 10; }},
    {UNIT_TEN_GRAMS, UNIT_GRAM, [](double v) { return v / 10; }},
    {UNIT_COEFFICIENT, UNIT_COEFFICIENT_TEN_THOUSANDTHS, [](double v) { return v / 10000; }},
    {UNIT_COEFFICIENT_TEN_THOUSANDTHS, UNIT_COEFFICIENT, [](double v) { return v * 10000; }},
    {UNIT_COEFFICIENT, UNIT_COEFFICIENT_TENTHS, [](double v) { return v * 0.1; }},
    {UNIT_COEFFICIENT_TENTHS, UNIT_COEFFICIENT, [](double v) { return v * 10; }},
    {UNIT_COEFFICIENT, UNIT_PERCENT, [](double v) { return v * 0.01; }},
    {UNIT_PERCENT, UNIT_COEFFICIENT, [](double v) { return v * 100; }},
    {UNIT_ACTIVITY_LEVEL, UNIT_FITNESS_LEVEL, [](double v) { return v * 0.1; }},
    {UNIT_FITNESS_LEVEL, UNIT_ACTIVITY_LEVEL, [](double v) { return v * 10; }},
    {UNIT_MILLIVOLT, UNIT_VOLT, [](double v) { return v * 1000; }},
    {UNIT_VOLT, UNIT_MILLIVOLT, [](double v) { return v / 1000; }},
    {UNIT_KILOCALORIE_PER_MINUTE, UNIT_WATT, [](double v) { return v / 69.78; }},
    {UNIT_WATT, UNIT_KILOCALORIE_PER_MINUTE, [](double v) { return v * 69.78; }},
    {UNIT_FOOT, UNIT_METER, [](double v) { return v * 3.2808; }},
    {UNIT_METER, UNIT_FOOT, [](double v) { return v / 3.2808; }},
    {UNIT_FOOT, UNIT_CENTIMETER, [](double v) { return v / 100 * 3.2808; }},
    {UNIT_CENTIMETER, UNIT_FOOT, [](double v) { return v / 3.2808 * 100; }},
    {UNIT_BAR, UNIT_MILLIBAR, [](double v) { return v / 1000; }},
    {UNIT_MILLIBAR, UNIT_BAR, [](double v) { return v * 1000; }},
    {UNIT_MILLIBAR, UNIT_PASCAL, [](double v) { return v / 100000 * 1000; }},
    {UNIT_PASCAL, UNIT_MILLIBAR, [](double v) { return v / 1000 * 100000; }},
    {UNIT_BAR, UNIT_PASCAL, [](double v) { return v / 100000; }},
    {UNIT_PASCAL, UNIT_BAR, [](double v) { return v * 100000; }},
    {UNIT_MILLIAMPERE, UNIT_AMPERE, [](double v) { return v * 1000; }},
    {UNIT_AMPERE, UNIT_MILLIAMPERE, [](double v) { return v / 1000; }},
    {UNIT_MILLIGAUSS, UNIT_GAUSS, [](double v) { return v * 1000; }},
    {UNIT_GAUSS, UNIT_MILLIGAUSS, [](double v) { return v / 1000; }},
    {UNIT_MILLIGAUSS, UNIT_TESLA, [](double v) { return v * 10000 * 1000; }},
    {UNIT_TESLA, UNIT_MILLIGAUSS, [](double v) { return v / 1000 / 10000; }},
    {UNIT_GAUSS, UNIT_TESLA, [](double v) { return v * 10000; }},
    {UNIT_TESLA, UNIT_GAUSS, [](double v) { return v / 10000; }},
    {UNIT_ATMOSPHERE, UNIT_BAR, [](double v) { return v / 1.01325; }},
    {UNIT_ATMOSPHERE, UNIT_PASCAL, [](double v) { return v / 100000 / 1.01325; }},
    {UNIT_PASCAL, UNIT_ATMOSPHERE, [](double v) { return v * 1.01325 * 100000; }},
};
// The count is fixed here so that a row added or dropped by accident fails the build.
static_assert(sizeof kConversions / sizeof kConversions[0] == 79, "conversion table");

// Lower-cases only A..Z and leaves every other byte, including those above 127, as it is. The
// comparison therefore never depends on the C locale.
char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when the text and the NUL-terminated name have the same length and match after ASCII
// lower-casing. The loop stops at the name's terminator before reading past it: "kgs" against "kg"
// fails at the third byte.
bool equalIgnoringCase(const std::string& text, const char* name)
{
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        if (name[i] == '\0' || lowerAscii(text[i]) != lowerAscii(name[i]))
            return false;
    }
    // The whole text has matched, so the name must end here too; "k" against "kg" fails because
    // name[1] is 'g'.
    return name[i] == '\0';
}

} // namespace

// A same-type call returns the value without consulting the table, so Convert(t, t, v) works even
// for types that have no rows. Otherwise the first row with this exact target and source wins.
// Convert(UNIT_KM_PER_HOUR, UNIT_METER_PER_SECOND, 10) multiplies by 3.6 and gives 36.
// Convert(UNIT_RPM, UNIT_BPM, 72) returns 72 through the null converter.
double Convert(UnitType target, UnitType source, double value)
{
    if (target == source)
        return value;
    for (const Conversion& row : kConversions) {
        if (row.target == target && row.source == source)
            return row.convert ? row.convert(value) : value;
    }
    // Reached for any pair without a row of its own, including pairs reachable only through a
    // third unit. Convert(UNIT_YARD, UNIT_CENTIMETER, v) lands here even though
    // centimeter-to-meter and meter-to-yard rows both exist.
    throw Tarvo::TarvoException("no valid conversion between units", 0);
}

// Types from UNIT_CENTIMETER through UNIT_GAUSS are read from kInternal by their numeric value;
// every other type maps to itself. This range test is the only bound on the index into kInternal,
// so widening it needs more entries in the table.
UnitType InternalTypeForUnit(UnitType type)
{
    if (type >= UNIT_CENTIMETER && type <= UNIT_GAUSS)
        return kInternal[type];
    return type;
}

// Scans kNames in order and returns the first row whose name matches, ignoring ASCII case. "KM/H"
// gives UNIT_KM_PER_HOUR and "MS" gives UNIT_MILLISECOND. An empty or unknown name matches no row
// and gives UNIT_NONE.
UnitType TypeFromString(const std::string& name)
{
    for (const UnitName& entry : kNames) {
        if (equalIgnoringCase(name, entry.name))
            return entry.type;
    }
    return UNIT_NONE;
}

// Returns the first kNames row of the type, its canonical name: UNIT_METER gives "meter",
// UNIT_CENTIMETER "cm" and UNIT_KM_PER_HOUR "kmh". A type without any row, such as
// UNIT_KM_PER_HOUR_HUNDREDTHS or UNIT_DEGREE_E7, gives "invalid", which TypeFromString turns into
// UNIT_NONE.
std::string StringFromType(UnitType type)
{
    for (const UnitName& entry : kNames) {
        if (entry.type == type)
            return entry.name;
    }
    return "invalid";
}

} // namespace Unit
