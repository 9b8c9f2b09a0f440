// The lap filter and the sample-time predicate on small sample lists.
#include <gtest/gtest.h>

#include "Tarvo/Device/Logging/PMEM/PMemLogFilter.h"

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

namespace tests_LogFormats_test_pmem_filters {
using boost::property_tree::ptree;

namespace {

// "L10" manual lap at 10 s, "P11" type-30 pause at 11 s, "Q11" pause of
// another type, "A12" activity change, "S5" plain periodic sample.
ptree samples(const std::vector<std::string>& spec)
{
    ptree log;
    ptree& list = log.put_child("Samples", ptree());
    for (const std::string& s : spec) {
        ptree sample;
        const std::string time = s.substr(1);
        switch (s[0]) {
        case 'L': sample.put("Events.Lap.Type", "Manual"); break;
        case 'P': sample.put("Events.Pause.Type", "30"); break;
        case 'Q': sample.put("Events.Pause.Type", "2"); break;
        case 'A': sample.put("Events.Activity", "3"); break;
        default: sample.put("SampleType", "periodic"); break;
        }
        sample.put("Time", time);
        list.add_child("Sample", sample);
    }
    return log;
}

std::vector<std::string> remaining(const ptree& log, const std::vector<std::string>& spec)
{
    std::vector<std::string> out;
    auto s = spec.begin();
    for (const auto& c : log.get_child("Samples")) {
        while (s != spec.end() && s->substr(1) != c.second.get<std::string>("Time"))
            ++s;
        out.push_back(s == spec.end() ? "?" : *s++);
    }
    return out;
}

} // namespace

TEST(PMemLapFilter, Sequences)
{
    struct Row {
        std::vector<std::string> in;
        std::vector<std::string> out;
        int removed;
    };
    const Row rows[] = {
        // After the last type-30 pause every manual lap goes; before it only
        // the nearest, and only when nothing went yet.
        {{"L10", "P11", "L11.5"}, {"L10", "P11"}, 1},
        {{"L10", "P11"}, {"P11"}, 1},
        {{"L7", "P11"}, {"L7", "P11"}, 0},
        {{"L100", "A102"}, {"A102"}, 1},
        {{"L97", "A102"}, {"L97", "A102"}, 0},
        {{"L101", "L102", "A103"}, {"L101", "A103"}, 1},
        {{"L10", "Q11", "S12", "L20"}, {"L10", "Q11", "S12", "L20"}, 0},
        // Only the last type-30 pause counts; the lap after the first stays.
        {{"P5", "L6", "P11", "L12", "L13"}, {"P5", "L6", "P11"}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in.front() + ".." + row.in.back());
        ptree log = samples(row.in);
        Logging::PMemLogLapFilter filter(log);
        filter.process();
        EXPECT_EQ(remaining(log, row.in), row.out);
        EXPECT_EQ(filter.removedCount(), row.removed);
    }
}

TEST(PMemLapFilter, LogWithoutSamplesIsFilteredAsAWhole)
{
    ptree log = samples({"L10", "P11"}).get_child("Samples");
    Logging::PMemLogLapFilter filter(log);
    filter.process();
    EXPECT_EQ(log.size(), 1u);
    // The base filter does nothing.
    Logging::PMemLogFilter base(log);
    base.process();
    EXPECT_FALSE(base.doFilter(log.begin()));
    EXPECT_EQ(log.size(), 1u);
}

TEST(PMemLapFilter, PeriodicSampleTimeCloseEnough)
{
    ptree sample;
    sample.put("SampleType", "periodic");
    sample.put("Time", "10.0");
    EXPECT_TRUE(Logging::PeriodicSampleTimeCloseEnough(sample, 10.2));
    EXPECT_TRUE(Logging::PeriodicSampleTimeCloseEnough(sample, 9.8));
    EXPECT_FALSE(Logging::PeriodicSampleTimeCloseEnough(sample, 10.25));
    sample.put("SampleType", "minmax");
    EXPECT_TRUE(Logging::PeriodicSampleTimeCloseEnough(sample, 10.1));
    sample.put("SampleType", "gps");
    EXPECT_FALSE(Logging::PeriodicSampleTimeCloseEnough(sample, 10.0));
    ptree untimed;
    untimed.put("SampleType", "periodic");
    EXPECT_TRUE(Logging::PeriodicSampleTimeCloseEnough(untimed, 0.1));
    EXPECT_FALSE(Logging::PeriodicSampleTimeCloseEnough(ptree(), 0.0));
}
} // namespace tests_LogFormats_test_pmem_filters
