// The conversion of a large web service answer into a data tree
// (JSONAdapter::deserializeToPtree), as the settings step does with a
// user-device answer: documents of 1 MiB and of the user-device and area
// caps (PVConn's AnswerCaps), made of custom modes with their displays and
// fields, numbers and texts mixed as the service writes them.
//
// Beside it the worst shapes inside the caps: an array of one-digit numbers
// ({"a":[0,0,...]}), a data tree node of some 280 bytes for every two bytes
// of text, and an object of short distinct names, whose members are held
// until the object ends; the conversion refuses either once its tree would
// pass its budget.
//
// Reported: the time, the heap's peak above what is in use when the
// conversion starts ("peak_MB") and that peak per byte of the answer
// ("peak_per_byte"); the tree itself is counted in the peak; "refused" is 1
// where the answer was refused. The relay's reader (Util::jsonStringToTree)
// is measured with the worst shape too, and so are names of many dots (a
// tree level per dot) and the timeline download, whose samples carry small
// JSON texts of their own. Goal: at most 40 bytes per answer byte for every
// shape (JSONAdapter::kMaxTreeBytesPerAnswerByte).
// An allocator hook in this program counts the heap (HeapCount.h).
#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Common/JsonTree.h"
#include "Tarvo/REST/PSContextData.h"
#include "Tarvo/REST/PVConn.h"
#include "Tarvo/REST/PathovaServiceTimeline.h"
#include "tests/support/HeapCount.h"

#include <benchmark/benchmark.h>

#include <exception>
#include <memory>
#include <string>

namespace {

// A user-device answer of at least `bytes` bytes.
std::string userDeviceAnswer(std::size_t bytes)
{
    std::string text = "{\"SerialNumber\":\"SN-0042\",\"Settings\":{\"Units\":\"metric\",\"CustomModes\":[";
    for (int mode = 0; text.size() < bytes; ++mode) {
        if (mode > 0)
            text += ",";
        text += "{\"CustomModeID\":" + std::to_string(1000 + mode) + ",\"Name\":\"Mode " + std::to_string(mode) +
                "\",\"ActivityID\":" + std::to_string(mode % 80) +
                ",\"AutoLap\":{\"Enabled\":true,\"Distance\":1000.5},\"Displays\":[";
        for (int display = 0; display < 8; ++display) {
            if (display > 0)
                text += ",";
            text += "{\"Type\":" + std::to_string(display) + ",\"Fields\":[";
            for (int field = 0; field < 4; ++field)
                text += std::string(field ? "," : "") + "{\"ID\":" + std::to_string(field * 7 + display) +
                        ",\"Format\":\"hh:mm\",\"Limits\":[120,150,180]}";
            text += "]}";
        }
        text += "]}";
    }
    text += "]}}";
    return text;
}

// The worst shape of at least `bytes` bytes.
std::string oneDigitArray(std::size_t bytes)
{
    std::string text = "{\"a\":[0";
    text.reserve(bytes + 2);
    while (text.size() < bytes)
        text += ",0";
    text += "]}";
    return text;
}

// An object of many short distinct names ({"a":{"a":0,"b":0,...}}): a member
// costs more than an array element, its name besides its node.
std::string shortKeyObject(std::size_t bytes)
{
    std::string text = "{\"a\":{";
    text.reserve(bytes + 16);
    for (std::size_t member = 0; text.size() < bytes; ++member) {
        if (member > 0)
            text += ',';
        text += '"';
        // Names "a".."z", "aa".."zz", ...: as short as distinct names can be.
        std::string name;
        for (std::size_t n = member + 1; n > 0; n = (n - 1) / 26)
            name.insert(name.begin(), static_cast<char>('a' + (n - 1) % 26));
        text += name;
        text += "\":0";
    }
    text += "}}";
    return text;
}

// Members whose names are a letter and many dots ({"n0....":0,"n1....":0,
// ...}): each dot a level of the tree, a node from one byte of text.
std::string dottedNameObject(std::size_t bytes)
{
    std::string text = "{";
    text.reserve(bytes + 600);
    for (std::size_t member = 0; text.size() < bytes; ++member)
        text += std::string(member ? "," : "") + "\"n" + std::to_string(member) + std::string(500, '.') + "\":0";
    return text + "}";
}

// A timeline answer whose samples each carry a small "Attributes" text of
// dotted names: each text far below a budget of its own.
std::string dottedAttributesTimeline(std::size_t bytes)
{
    const std::string attributes = "{\\\"a" + std::string(200, '.') + "\\\":0}";
    std::string text = "[";
    text.reserve(bytes + 300);
    for (std::size_t sample = 0; text.size() < bytes; ++sample)
        text += std::string(sample ? "," : "") +
                "{\"Serial\":\"S1\",\"Source\":\"S1\",\"TimeISO8601\":\"2015-01-01\",\"Attributes\":\"" +
                attributes + "\"}";
    return text + "]";
}

boost::property_tree::ptree adapterRead(const std::string& answer)
{
    return Ridodu::JSONAdapter::deserializeToPtree(answer, false);
}

// The figures of a read that `read` made, refused when it says so.
template <typename ReadOnce>
void measureReads(benchmark::State& state, const std::string& answer, ReadOnce read)
{
    long long peakAbove = 0;
    bool refused = false;
    for (auto _ : state) {
        HeapCount::startPeak();
        refused = read();
        peakAbove = HeapCount::peakAbove();
    }
    // A count of nothing means the hook missed the allocator, not a free read.
    if (peakAbove <= 0)
        state.SkipWithError("the heap count saw no allocation");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
    state.counters["answer_MB"] = double(answer.size()) / (1 << 20);
    state.counters["peak_MB"] = double(peakAbove) / (1 << 20);
    state.counters["peak_per_byte"] = double(peakAbove) / double(answer.size());
    state.counters["refused"] = refused ? 1 : 0;
}

template <boost::property_tree::ptree (*Read)(const std::string&) = adapterRead>
void answerToTree(benchmark::State& state, const std::string& answer)
{
    measureReads(state, answer, [&] {
        try {
            boost::property_tree::ptree tree = Read(answer);
            benchmark::DoNotOptimize(tree);
            return false;
        } catch (const std::exception&) {
            return true;
        }
    });
}

void BM_UserDeviceAnswerToTree(benchmark::State& state)
{
    answerToTree(state, userDeviceAnswer(static_cast<std::size_t>(state.range(0))));
}

void BM_OneDigitArrayToTree(benchmark::State& state)
{
    answerToTree(state, oneDigitArray(static_cast<std::size_t>(state.range(0))));
}

void BM_ShortKeyObjectToTree(benchmark::State& state)
{
    answerToTree(state, shortKeyObject(static_cast<std::size_t>(state.range(0))));
}

void BM_DottedNameObjectToTree(benchmark::State& state)
{
    answerToTree(state, dottedNameObject(static_cast<std::size_t>(state.range(0))));
}

// The timeline download as a whole: the samples' list, then each sample's
// "Attributes" text, all on the answer's budget.
void BM_TimelineAttributesAnswer(benchmark::State& state)
{
    static const bool loaded = ServiceAdapterFactory::appInstance().initFromFile(std::string(TARVO_SOURCE_DIR) +
                                                                                 "/config/ServiceAdapter.xml");
    if (!loaded) {
        state.SkipWithError("no service adapter definitions");
        return;
    }
    const std::string answer = dottedAttributesTimeline(static_cast<std::size_t>(state.range(0)));
    measureReads(state, answer, [&] {
        auto board = std::make_shared<Ridodu::PSContextData>();
        Ridodu::GetTimeline download;
        return download.response(board, Ridodu::OK, "", answer) != Ridodu::OK;
    });
}

// The relay's answers go through the data tree's own reader.
void BM_RelayOneDigitArrayToTree(benchmark::State& state)
{
    answerToTree<Util::jsonStringToTree>(state, oneDigitArray(static_cast<std::size_t>(state.range(0))));
}

BENCHMARK(BM_UserDeviceAnswerToTree)
    ->Arg(1 << 20)
    ->Arg(static_cast<int64_t>(Ridodu::AnswerCaps::kUserDevice))
    ->Arg(static_cast<int64_t>(Ridodu::AnswerCaps::kAreas))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Below the budget's floor (read whole), at it, and at the caps.
void worstShapeSizes(benchmark::internal::Benchmark* b)
{
    for (int64_t bytes : {int64_t(256 << 10), int64_t(1 << 20), static_cast<int64_t>(Ridodu::AnswerCaps::kUserDevice),
                          static_cast<int64_t>(Ridodu::AnswerCaps::kAreas)})
        b->Arg(bytes);
    b->Unit(benchmark::kMillisecond)->Iterations(3);
}

BENCHMARK(BM_OneDigitArrayToTree)->Apply(worstShapeSizes);
BENCHMARK(BM_ShortKeyObjectToTree)->Apply(worstShapeSizes);
BENCHMARK(BM_DottedNameObjectToTree)->Apply(worstShapeSizes);
BENCHMARK(BM_TimelineAttributesAnswer)
    ->Arg(256 << 10)
    ->Arg(static_cast<int64_t>(Ridodu::AnswerCaps::kTimeline) - (64 << 10))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK(BM_RelayOneDigitArrayToTree)
    ->Arg(1 << 20)
    ->Arg(static_cast<int64_t>(Ridodu::AnswerCaps::kUserDevice))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace
