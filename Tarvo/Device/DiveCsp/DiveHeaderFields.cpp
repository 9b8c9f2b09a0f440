/*
 * Turns a model's table of header byte offsets into the serialization field map, then tidies the
 * decoded header. headerMap gives the order and width of every row. putStart and airGas work on
 * the tree after decoding. putStart reads the start from the raw header bytes itself, not from the
 * decoded values. It then removes the "time" subtree that the map's time.start rows produce.
 */
#include "Tarvo/Device/DiveCsp/DiveHeaderFields.h"

#include "Tarvo/Common/DateTimeUtils.h"

#include <string>

namespace DiveHeaderFields {

using namespace Vuduzudad::Serialization;

std::vector<StructMap> headerMap(const Rows& r)
{
    std::vector<StructMap> map;
    // A negative offset leaves the row out entirely. wide picks a two-byte FIELD_U16, otherwise a
    // one-byte FIELD_U8.
    const auto row = [&map](const char* name, int at, bool wide, uint32_t unit) {
        if (at >= 0)
            map.push_back({name, uint32_t(at), wide ? FIELD_U16 : FIELD_U8, wide ? 2u : 1u, unit});
    };
    // For example, a year at 10 puts the month at 12 and the day at 13. A year of -1 keeps both at
    // -1, so the month and day rows drop out with it.
    const auto after = [](int at, int n) { return at < 0 ? -1 : at + n; };
    row("time.start.year", r.year, true, 0);
    row("time.start.month", after(r.year, 2), false, 0);
    row("time.start.day", after(r.year, 3), false, 0);
    row("time.start.hour", r.hour, false, 0);
    row("time.start.minute", after(r.hour, 1), false, 0);
    row("time.start.second", after(r.hour, 2), false, 0);
    row("Battery", r.battery, true, kMillivolts);
    // This row reads the same two bytes as the year; putStart later replaces "DateTime" with the
    // full start text.
    row("DateTime", r.year, true, 0);
    row("Duration", r.duration, true, r.durationUnit);
    row("Depth.Max", r.maxDepth, true, kCentimetres);
    row("Depth.Avg", r.avgDepth, true, kCentimetres);
    row("Diving.DiveMode", r.mode, false, 0);
    row("Diving.Conservatism", r.conservatism, false, 0);
    row("Diving.Altitude", r.altitude, false, 0);
    row("Diving.AlgorithmTransitionDepth", r.transitionDepth, false, 0);
    row("Diving.SurfaceTime", r.surfaceTime, true, kMinutes);
    row("Diving.DaysInSeries", r.days, false, 0);
    row("Diving.PreviousDiveDepth", r.previousDepth, true, r.previousDepthUnit);
    row("Diving.NumberInSeries", r.number, r.wideNumber, 0);
    row("Diving.SurfacePressure", r.surfacePressure, true, 0);
    row("Diving.AlgorithmBottomTime", r.bottomTime, true, kMinutes);
    row("Diving.AlgorithmAscentTime", r.ascentTime, true, kMinutes);
    row("SampleInterval", r.interval, false, 0);
    map.push_back({nullptr, 0, FIELD_END, 0, 0});
    return map;
}

bool putStart(Tree& header, const uint8_t* h, int yearAt, int hourAt, bool validate)
{
    // Unlike headerMap, this does no -1 check: both offsets must point at a full date (four bytes)
    // and a full time (three bytes) inside h.
    Util::Date date{u16(h, yearAt), h[yearAt + 2], h[yearAt + 3]};
    Util::TimeHMS time{h[hourAt], h[hourAt + 1], h[hourAt + 2]};
    bool madeUp = false;
    if (validate) {
        if (date.year < 1980 || date.year > 2100 || date.month < 1 || date.month > 12 || date.day < 1 ||
            date.day > 31) {
            date = Util::Date{1980, 1, 1};
            madeUp = true;
        }
        if (time.hour > 23 || time.minute > 59 || time.second > 59) {
            time = Util::TimeHMS{1, 0, 0};
            madeUp = true;
        }
    }
    std::string when;
    // A failed conversion counts as made up even without validate, and the text is written to
    // "DateTime" either way.
    if (!Util::DateTimeToString(when, date, time))
        madeUp = true;
    header.put("DateTime", when);
    header.erase("time");
    return madeUp;
}

Tree airGas(uint16_t used, bool withUsed)
{
    Tree gas;
    gas.put("State", "Air");
    gas.put("Oxygen", "0.210");
    // For example, used = 25 gives an "UsedPressure" of 250000.
    if (withUsed && used != 0xFFFF)
        gas.put("UsedPressure", int64_t(used) * 10000);
    return gas;
}

} // namespace DiveHeaderFields
