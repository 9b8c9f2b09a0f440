// The masking of the log files that the diagnostic archive carries: a full
// log file (the rotation threshold, about 1 MiB) of typical lines, some of
// which hold the user's e-mail address, user key or the application key,
// raw or percent-encoded, and 4 files (the log and its 3 rotated copies).
//
// Goal: linear in the text (Complexity O(N)); a full set of four files
// masked in well under a second, so that the user who asked for the upload
// does not wait on it.
#include "Tarvo/Common/Logging.h"
#include "Tarvo/SyncService/DiagnosticArchive.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

const std::vector<std::string> kSecrets{
    "runner.one+tag@example.org", "UserKeyQw3Er5Ty7Ui9",
    "5b1870fdb56f363aaf1f64b96113ddbfabd69e9ed1699ade2ad6ae920ba592c3"};

std::string logText(std::size_t bytes)
{
    const std::string lines[] = {
        "[2026-Dec-13 20:10:23 +0000] [INFO] SyncServiceImplementation: Setting device time to "
        "2026-12-13T20:10:23\n",
        "[2026-Dec-13 20:10:23 +0000] [DEBUG] PathovaService: GET "
        "https://example.org/devices?appkey=***&email=runner.one%2Btag%40example.org\n",
        "[2026-Dec-13 20:10:23 +0000] [ERROR] DravikDevice: PMemDataNext failed: "
        "TASK_RESULT_ERROR_TIMEOUT\n",
        "[2026-Dec-13 20:10:23 +0000] [INFO] user runner.one+tag@example.org key "
        "UserKeyQw3Er5Ty7Ui9\n",
    };
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i)
        text += lines[i % 4];
    return text;
}

void BM_MaskLogText(benchmark::State& state)
{
    const std::string text = logText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Tarvo::maskLogText(text, kSecrets));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MaskLogText)
    ->RangeMultiplier(4)
    ->Range(16 << 10, Tarvo::kLogRotationThreshold)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_MaskFullLogSet(benchmark::State& state)
{
    const std::string text = logText(Tarvo::kLogRotationThreshold);
    for (auto _ : state)
        for (int file = 0; file < 4; ++file)
            benchmark::DoNotOptimize(Tarvo::maskLogText(text, kSecrets));
}
BENCHMARK(BM_MaskFullLogSet)->Unit(benchmark::kMillisecond);

} // namespace
