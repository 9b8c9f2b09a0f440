#pragma once

#include <cstdint>
#include <string>

// Measurement units of device values. Every quantity in a data tree, log file
// or web document is held in its unit's internal type (metres, kelvin, metres
// per second, hertz, radians, pascal, seconds, joule, watt, kilograms, plain
// coefficient); device records keep their own units and are converted when read
// and written.
namespace Unit {

// The numbers are stored in device tables and configuration, so they never
// change. 0 means "no unit": such a value converts only to itself.
enum UnitType : int32_t {
    UNIT_NONE = 0,
    UNIT_METER = 1,
    UNIT_CENTIMETER = 2,
    UNIT_YARD = 3,
    UNIT_CELSIUS = 4,
    UNIT_CELSIUS_TENTHS = 5,
    UNIT_KELVIN = 6,
    UNIT_METER_PER_SECOND = 7,
    UNIT_KM_PER_HOUR = 8,
    UNIT_KM_PER_HOUR_HUNDREDTHS = 9,
    UNIT_CM_PER_SECOND = 10,
    UNIT_RPM = 11,
    UNIT_BPM = 12,
    UNIT_HERTZ = 13,
    UNIT_RADIAN = 14,
    UNIT_DEGREE = 15,
    UNIT_DEGREE_E7 = 16, // 10^-7 degree, the coordinates of packed records
    UNIT_COORDINATE = 17,
    UNIT_HECTOPASCAL = 18,
    UNIT_DECAPASCAL = 19,
    UNIT_PASCAL = 20,
    UNIT_MINUTE = 21,
    UNIT_SECOND = 22,
    UNIT_SECOND_TENTHS = 23,
    UNIT_MILLISECOND = 24,
    UNIT_KILOCALORIE = 25,
    UNIT_JOULE = 26,
    UNIT_WATT = 27,
    UNIT_HECTOCALORIE_PER_MINUTE = 28,
    UNIT_WATT_HOUR = 29,
    UNIT_KILOGRAM = 30,
    UNIT_TEN_GRAMS = 31,
    UNIT_GRAM = 32,
    UNIT_COEFFICIENT = 33,
    UNIT_COEFFICIENT_TEN_THOUSANDTHS = 34,
    UNIT_COEFFICIENT_TENTHS = 35,
    UNIT_PERCENT = 36,
    UNIT_ACTIVITY_LEVEL = 37,
    UNIT_FITNESS_LEVEL = 38,
    UNIT_KILOCALORIE_PER_MINUTE = 39,
    UNIT_VOLT = 40,
    UNIT_MILLIVOLT = 41,
    UNIT_FOOT = 42,
    UNIT_VALUE = 43,
    UNIT_LUX = 44,
    UNIT_MILLIAMPERE = 45,
    UNIT_BAR = 46,
    UNIT_MILLIBAR = 47,
    UNIT_AMPERE = 48,
    UNIT_MILLIGAUSS = 49,
    UNIT_GAUSS = 50,
    UNIT_TESLA = 51,
    UNIT_ATMOSPHERE = 52,
};

// Converts `value` given in `source` units into `target` units. The target
// comes first. Equal types return the value unchanged; a pair without a
// conversion throws Tarvo::TarvoException "no valid conversion between units".
double Convert(UnitType target, UnitType source, double value);

// The unit in which values of `type` are kept in data trees.
UnitType InternalTypeForUnit(UnitType type);

// The type named by `name` (ASCII letter case ignored); UNIT_NONE when no
// name matches.
UnitType TypeFromString(const std::string& name);

// The canonical name of `type`, "invalid" when the type has no name.
std::string StringFromType(UnitType type);

} // namespace Unit
