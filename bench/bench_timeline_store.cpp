// Timeline store: one downloaded timeline part of 10 000 samples (a year and
// more of the five typed kinds and unknown ones) written into "timeline.db",
// as uploaded (each replaces its row) and as pending (each inserted, the
// rows already there kept). The file is a real one in a temporary directory.
// Goal on one core: a part of 10 000 samples stored in 200 ms or less.
#include "Tarvo/Common/Logging.h"
#include "Tarvo/SQLservices/TimelineSQLService.h"
#include "Tarvo/Storage/LogLibrary.h"

#include <benchmark/benchmark.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;
using boost::property_tree::ptree;
using TimelineSQLService::TimelineSqlService;

namespace {

constexpr int kSamples = 10000;

struct Dir {
    fs::path path;
    Dir()
    {
        Tarvo::setDebugLevel(LOG_ERROR);
        path = fs::temp_directory_path() / ("tarvo_bench_timeline_" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
        Tarvo::LogLibrary::appInstance().setDataDirectory(path.string());
    }
    ~Dir() { fs::remove_all(path); }
};

ptree part()
{
    static const char* const kPaths[] = {"ActivityPerformanceEstimated.PerformanceLevel",
                                         "StateOfRecoveryEstimated.Percentage", "SleepQualityEstimated.Percentage",
                                         "RecoveryTime.RecoveryTime", "DailyActivity.Sum", "Other.Thing"};
    const boost::posix_time::ptime first = boost::posix_time::time_from_string("2015-01-01 00:00:00");
    ptree samples;
    for (int i = 0; i < kSamples; ++i) {
        ptree sample;
        sample.put("TimeISO8601",
                   boost::posix_time::to_iso_extended_string(first + boost::posix_time::minutes(60 * i)) + "Z");
        sample.put("Source", "0230400517");
        sample.put(ptree::path_type(std::string("Events.") + kPaths[i % 6], '.'), std::to_string(10 + i % 80));
        samples.add_child("Sample", sample);
    }
    return samples;
}

void storePart(benchmark::State& state, bool pending)
{
    // The store is one per process, over the one directory.
    static Dir dir;
    TimelineSqlService& store = TimelineSqlService::appInstance();
    const ptree samples = part();
    for (auto _ : state) {
        if (!store.saveTimelinePart(samples, "", "", pending))
            state.SkipWithError("the part was not stored");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSamples);
}

void BM_TimelinePartUploaded(benchmark::State& state) { storePart(state, false); }
void BM_TimelinePartPending(benchmark::State& state) { storePart(state, true); }

} // namespace

BENCHMARK(BM_TimelinePartUploaded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimelinePartPending)->Unit(benchmark::kMillisecond);
