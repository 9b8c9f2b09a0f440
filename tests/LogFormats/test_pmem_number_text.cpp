// Numbers in exercise-log trees are written as printf's "%.17g" (doubles)
// and "%.8g" (floats) write them; the faster conversion must not change one
// character.
#include "Tarvo/Device/Logging/PMEM/PMemExerciseParser.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace tests_LogFormats_test_pmem_number_text {
namespace {

std::string printed(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

TEST(PMemNumberText, DoublesAndFloatsAreWrittenAsPrintfWritesThem)
{
    std::vector<double> values = {0.0,
                                  -0.0,
                                  12.3,
                                  1.0 / 3,
                                  131074,
                                  1e16,
                                  1e17,
                                  123456789012345678.0,
                                  1e-5,
                                  0.0001,
                                  DBL_MIN,
                                  DBL_TRUE_MIN,
                                  DBL_MAX,
                                  -DBL_MAX,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -std::numeric_limits<double>::quiet_NaN()};
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> exponent(-320, 308);
    std::uniform_int_distribution<uint64_t> bits;
    for (int i = 0; i < 20000; ++i) {
        values.push_back((i % 2 ? 1 : -1) * std::pow(10.0, exponent(rng)));
        const uint64_t b = bits(rng);
        double d;
        std::memcpy(&d, &b, sizeof d);
        values.push_back(d);
        values.push_back(std::round(exponent(rng) * 1000) / 100);
        // Sensor values after scaling and unit conversion, and whole numbers
        // of every size around the limits of the integer and 17-digit forms.
        values.push_back((static_cast<double>(b % 1800000000) - 900000000) * 1e-7 * 0.017453292519943295);
        values.push_back(static_cast<double>(b % 100000) * 0.1);
        values.push_back(std::trunc(std::pow(10.0, exponent(rng) / 18)) * (i % 2 ? 1 : -1));
    }
    for (double p = 1; p < 1e22; p *= 10)
        for (double v : {p, p - 1, p + 1, -p, -(p - 1), p / 3, p * 0.99999999999999989})
            values.push_back(v);
    // The range that the exact integer conversion serves (1e-5 to 1e15):
    // its bounds, each power of ten and its neighbours, and binary fractions
    // whose decimal text ends in a 5 just past the 17th or 8th digit (ties,
    // rounded to even as printf rounds them).
    for (double v : {1e-5, std::nextafter(1e-5, 0.0), std::nextafter(1e-5, 1.0), 1e15, std::nextafter(1e15, 0.0),
                     0.00099999999999999998, 9.9999999999999995e-5, 99999999.5, 9999999.95, 0.5, 0.25, 0.125})
        values.push_back(v);
    for (double p = 1e-5; p < 1e15; p *= 10)
        for (double v = std::nextafter(p, 0.0), n = 0; n < 4; v = std::nextafter(v, 2 * p), ++n)
            values.push_back(v);
    for (double p = 1; p < 1e15; p *= 10)
        for (int j = 1; j < 64; j += 2) {
            values.push_back(p + j / 64.0);
            values.push_back(p * 3 + j / 8.0);
            values.push_back(-(p + j / 1024.0));
        }
    for (int i = 0; i < 200000; ++i) {
        values.push_back((i % 2 ? 1 : -1) * std::pow(10.0, exponent(rng) / 30 + 5));
        const uint64_t b = bits(rng);
        values.push_back(static_cast<double>(b % 1000000007) / static_cast<double>(1 + b % 9973));
        values.push_back(static_cast<double>(static_cast<float>(b % 100000) * 0.01f));
    }
    values.push_back(9007199254740993.0);
    values.push_back(0.000123456789012345678);
    values.push_back(0.0000123456789012345678);
    for (double v : values) {
        ASSERT_EQ(Logging::formatDouble(v), printed("%.17g", v));
        const float f = static_cast<float>(v);
        ASSERT_EQ(Logging::formatFloat(f), printed("%.8g", static_cast<double>(f)));
    }
}
} // namespace tests_LogFormats_test_pmem_number_text
