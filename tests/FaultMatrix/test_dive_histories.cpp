// Seeded histories of the serial dive families (the RUZ, the Marlo upgrade,
// the first generation) on their end-to-end rig: between 3 and 8 syncs,
// with dives made off the cable, the device's memory gone round or cleared
// (its dives numbered from the start again), its clock moved back (a new
// dive may start when a stored one did), the program started again (on the
// library the previous release wrote, or on what a kill while it stored a
// dive left) and a fault on the device's line in a sync. The model of
// HistoryEngine.h judges every sync; a dive is known by its content (each
// dive of a history goes to a depth of its own), never by its start. A
// failing history prints its seed and its steps.
//
// CI runs kCiSeeds per family; TARVO_FAULT_MATRIX=full runs kFullSeeds;
// TARVO_HISTORY_SEEDS=a,b runs those only, TARVO_HISTORY_STEPS="step|..."
// the history those steps make, TARVO_HISTORY_VERBOSE prints each history.

#include "FaultMatrix/DiveFamilies.h"
#include "FaultMatrix/HistoryEngine.h"
#include "FaultMatrix/JumpingClock.h"
#include "Tarvo/Storage/LogLibraryDetail.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <cstdlib>

namespace tests_FaultMatrix_test_dive_histories {
using namespace FaultMatrix;

namespace {

using DiveMatrix::DiveFamily;
using DiveMatrix::DiveRig;
using TestSupport::DiveSimulator;
using Strike = DiveSimulator::Strike;
using Bytes = std::vector<uint8_t>;
namespace Marlo = TestSupport::MarloDives;
namespace FirstGen = TestSupport::FirstGenDives;
namespace Ruz = TestSupport::RuzProfiles;

constexpr uint64_t kCiSeeds = 3;
constexpr uint64_t kFullSeeds = 40;
// Dives a history starts with on the device.
constexpr int kFirstDives = 2;

bool verbose() { return std::getenv("TARVO_HISTORY_VERBOSE") != nullptr; }

// ---- the device's content ----------------------------------------------------------

// The dives of one family's device as a history changes them: made with a
// depth of their own (their identity, "depth <cm>") and a start the
// device's clock gives; the script the simulator plays for them.
class DiveContent {
public:
    virtual ~DiveContent() = default;
    // A new dive: the `made`-th of the history, the `day`-th on the device's
    // clock, `number` in its series.
    virtual void add(int made, int day, int number) = 0;
    virtual void dropOldest() = 0;
    virtual void clear() = 0;
    virtual std::vector<std::string> ids() const = 0;
    virtual DiveSimulator::Script script() const = 0;
};

std::string depthId(long cm) { return "depth " + std::to_string(cm); }

class RuzContent : public DiveContent {
public:
    void add(int made, int day, int number) override
    {
        Ruz::Dive dive = Ruz::standardDives(made + 1).back();
        // The deepest point is 35 ft past the first step's.
        dive.steps[0] = uint8_t(10 + made % 90);
        dive.number = uint8_t(1 + (number - 1) % 121);
        dive.year = uint8_t(24 + day / 336);
        dive.month = uint8_t(1 + (day / 28) % 12);
        dive.day = uint8_t(1 + day % 28);
        dive.hour = uint8_t(8 + day % 10);
        dive.minute = uint8_t((7 * day) % 60);
        m_model.dives.push_back(dive);
    }
    void dropOldest() override { m_model.dives.erase(m_model.dives.begin()); }
    void clear() override { m_model.dives.clear(); }
    std::vector<std::string> ids() const override
    {
        std::vector<std::string> out;
        for (const Ruz::Dive& dive : m_model.dives) {
            const int deepestFeet = 35 + (dive.steps[0] - 10);
            out.push_back(depthId((deepestFeet * 3048 + 50) / 100));
        }
        return out;
    }
    DiveSimulator::Script script() const override { return Ruz::script(m_model); }
    std::string serial() const { return Ruz::serialText(m_model); }

private:
    Ruz::Model m_model;
};

// A CSP model whose whole memory holds its log ring.
class MemoryContent : public DiveContent {
public:
    using Image = std::function<Bytes(const std::vector<Marlo::Dive>&)>;
    MemoryContent(Marlo::Model model, uint8_t code, Image image) : m_model(model), m_code(code), m_image(image) {}

    void add(int made, int day, int) override
    {
        Marlo::Dive dive = Marlo::standardDives(m_model, made + 1).back();
        dive.year = uint16_t(2016 + day / 336);
        dive.month = uint8_t(1 + (day / 28) % 12);
        dive.day = uint8_t(1 + day % 28);
        dive.hour = uint8_t(8 + day % 10);
        dive.minute = uint8_t((7 * day) % 60);
        dive.second = uint8_t((11 * day) % 60);
        // Short dives, so that a history's fit the smallest ring; down to a
        // depth of their own.
        const int samples = 60;
        const int bottom = 1000 + 10 * (made % 80);
        dive.depthsCm.clear();
        for (int i = 1; i <= samples; ++i)
            dive.depthsCm.push_back(uint16_t(std::min(std::min(i, samples - i) * 60, bottom)));
        m_dives.push_back(dive);
    }
    void dropOldest() override { m_dives.erase(m_dives.begin()); }
    void clear() override { m_dives.clear(); }
    std::vector<std::string> ids() const override
    {
        std::vector<std::string> out;
        for (const Marlo::Dive& dive : m_dives)
            out.push_back(depthId(dive.maxDepthCm()));
        return out;
    }
    DiveSimulator::Script script() const override
    {
        DiveSimulator::Script s;
        s.modelCode = m_code;
        s.eeprom = m_image(m_dives);
        return s;
    }

private:
    Marlo::Model m_model;
    uint8_t m_code;
    Image m_image;
    std::vector<Marlo::Dive> m_dives;
};

struct DiveHistoryFamily {
    std::string name;
    // The family's rig settings (protocol, serial, mapping entry); its
    // script is replaced by the content's.
    std::function<DiveFamily()> family;
    std::function<std::unique_ptr<DiveContent>()> content;
};

const std::vector<DiveHistoryFamily>& families()
{
    static const std::vector<DiveHistoryFamily> list = {
        {"DiveRuz", DiveMatrix::ruzFamily, [] { return std::make_unique<RuzContent>(); }},
        {"DiveSelvaX", [] { return DiveMatrix::marloFamily("SelvaXDevice"); },
         [] {
             const Marlo::ModelInfo* model = Marlo::findModel("SelvaXDevice");
             return std::make_unique<MemoryContent>(model->model, model->code, [model](const auto& dives) {
                 return Marlo::memoryImage(model->model, dives, DiveMatrix::kSerialBytes);
             });
         }},
        {"DiveSelva", [] { return DiveMatrix::firstGenFamily("Selva"); },
         [] {
             const FirstGen::ModelInfo* model = FirstGen::findModel("Selva");
             return std::make_unique<MemoryContent>(Marlo::Model::NuvexT, model->code, [model](const auto& dives) {
                 return FirstGen::memoryImage(model->model, dives, DiveMatrix::kSerialBytes);
             });
         }},
    };
    return list;
}

// The library's dives of the device, each by its content.
std::multiset<std::string> libraryDives(const std::string& serial)
{
    std::multiset<std::string> out;
    auto& library = Tarvo::LogLibrary::appInstance();
    for (const auto& [key, entry] : library.getDeviceLogs(serial)) {
        if (key != "Log")
            continue;
        boost::property_tree::ptree log;
        const std::string time = entry.get<std::string>("LogTime", "");
        if (!library.loadLog(serial, time, log)) {
            out.insert("unreadable " + time);
            continue;
        }
        const auto depth = log.get_optional<double>("zml.DeviceLog.Header.Depth.Max");
        out.insert(depth ? depthId(std::lround(*depth * 100)) : "no depth " + time);
    }
    return out;
}

// ---- the kill while storing -----------------------------------------------------

// The program dies as it enters its n-th dive of a sync: what the data
// folder held then is what the next start finds.
namespace kill {
std::filesystem::path g_data;
std::filesystem::path g_left;
int g_entries = 0;
int g_at = 0;

void observe(const boost::property_tree::ptree&, const boost::property_tree::ptree&)
{
    if (++g_entries == g_at)
        std::filesystem::copy(g_data, g_left, std::filesystem::copy_options::recursive);
}
} // namespace kill

// ---- the histories --------------------------------------------------------------

// The steps of a seed: the engine's history of a device that keeps no
// points nor settings, with faults at the family's request ids, and the
// dive steps drawn from a stream of their own: the clock moved back, and a
// kill while storing, in any sync but the last.
HistorySteps diveHistory(uint64_t seed, const std::vector<std::string>& requestIds)
{
    HistorySteps steps = makeHistory(seed, false, false, false, false, false, requestIds, {});
    HistoryRandom random(seed ^ 0x5D1E5D1E5D1E5D1EULL);
    HistorySteps out;
    const std::size_t syncs = std::size_t(std::count(steps.begin(), steps.end(), "sync"));
    std::size_t seen = 0;
    for (const std::string& step : steps) {
        if (step == "sync" && ++seen < syncs) {
            if (random.chance(4))
                out.push_back("clock moved");
            if (random.chance(4))
                out.push_back("kill while storing " + std::to_string(1 + random.below(3)));
        }
        out.push_back(step);
    }
    return out;
}

struct HistoryResult {
    int syncs = 0;
    std::vector<std::string> failures;
    std::vector<std::string> skipped;
    // Events by kind ("device fault", "kill while storing", ...): those that
    // ran and those skipped; a faulted sync whose fault met no answer is
    // judged as a sync without one and counted apart.
    std::map<std::string, std::size_t> ran, skippedKinds;
    std::size_t unstruck = 0;
};

std::string eventKind(const std::string& step)
{
    for (const char* kind : {"device fault", "kill while storing", "clock moved", "old library"})
        if (step.rfind(kind, 0) == 0)
            return kind;
    return step.substr(0, step.find(' '));
}

HistoryResult runHistory(const DiveHistoryFamily& h, const HistorySteps& steps)
{
    HistoryResult result;
    const auto note = [&](const std::string& why) { result.failures.push_back(why); };
    std::unique_ptr<DiveContent> content = h.content();
    int made = 0, day = 0, number = 0;
    for (; made < kFirstDives; ++made)
        content->add(made, day++, ++number);
    DiveFamily family = h.family();
    family.script = [&content] { return content->script(); };
    DiveRig rig(family);
    if (!rig.open()) {
        note("the rig did not start: " + rig.notFound());
        return result;
    }
    HistoryModel model;
    bool changed = false;
    int killAt = 0;
    struct Fault {
        uint8_t id;
        std::size_t nth;
        Strike kind;
    };
    std::optional<Fault> fault;
    for (const std::string& step : steps) {
        const std::string kind = eventKind(step);
        const auto skip = [&](const std::string& why) {
            result.skipped.push_back(why);
            ++result.skippedKinds[kind];
        };
        ++result.ran[kind];
        if (step == "log") {
            content->add(made++, day++, ++number);
            changed = true;
        } else if (step == "wrap" || step == "clear") {
            // A dive leaves the device only once the library holds it.
            const std::multiset<std::string> held = libraryDives(family.serial);
            const std::vector<std::string> ids = content->ids();
            const std::size_t going = step == "wrap" ? std::min<std::size_t>(1, ids.size()) : ids.size();
            if (!std::all_of(ids.begin(), ids.begin() + going, [&](const std::string& id) { return held.count(id); })) {
                --result.ran[kind];
                skip(step + ": a dive it would take is not stored yet");
                continue;
            }
            if (step == "wrap" && !ids.empty())
                content->dropOldest();
            if (step == "clear") {
                content->clear();
                number = 0;
            }
            changed = true;
        } else if (step == "clock moved") {
            // Back to the start of the dive made three before.
            day = std::max(0, day - 3);
        } else if (step.rfind("kill while storing ", 0) == 0) {
            killAt = std::stoi(step.substr(19));
        } else if (step == "restart" || step == "old library") {
            const std::filesystem::path index = rig.data / Tarvo::LogLibrary::kIndexFileName;
            const bool old = step == "old library";
            const bool found = rig.restart([&] {
                if (!old || !std::filesystem::exists(index))
                    return;
                boost::property_tree::ptree tree;
                boost::property_tree::read_xml(index.string(), tree,
                                               boost::property_tree::xml_parser::trim_whitespace);
                asPreviousRelease(tree);
                boost::property_tree::write_xml(index.string(), tree, std::locale(),
                                                boost::property_tree::xml_writer_make_settings<std::string>('\t', 1));
            });
            if (!found) {
                note("the program did not find the device after it started again: " + rig.notFound());
                return result;
            }
        } else if (step.rfind("device fault ", 0) == 0) {
            // "<kind> <id>#<n>": the n-th request of that id.
            std::istringstream in(step.substr(13));
            std::string kind, place;
            in >> kind >> place;
            const std::size_t hash = place.find('#');
            const std::string id = place.substr(0, hash);
            const std::size_t nth = hash == std::string::npos ? 1 : std::stoul(place.substr(hash + 1));
            const std::map<std::string, Strike> kinds = {{"refused", Strike::Refused},
                                                         {"short", Strike::Short},
                                                         {"nothing", Strike::Nothing},
                                                         {"silent", Strike::Silent},
                                                         {"lost", Strike::Lost}};
            fault = Fault{uint8_t(std::stoi(id)), nth, kinds.at(kind)};
        } else if (step == "web 409" || step.rfind("web ", 0) == 0) {
            --result.ran[kind];
            skip(step + ": a dive computer's sync sends nothing to the web");
        } else if (step == "sync") {
            if (changed && !rig.replug(content->script())) {
                note("the device was not found again with its new dives: " + rig.notFound());
                return result;
            }
            changed = false;
            const std::vector<std::string> deviceIds = content->ids();
            model.sawDevice(deviceIds);
            std::unique_ptr<JumpingClock> clock;
            if (fault) {
                if (fault->kind != Strike::Lost)
                    if (auto device = rig.device())
                        clock = std::make_unique<JumpingClock>(
                            *device, [sim = rig.sim.get()](uint64_t& stamp) { return sim->lineQuiet(stamp); });
                rig.sim->strikeFirstOf(fault->id, fault->kind, fault->nth);
            }
            if (killAt) {
                kill::g_data = rig.data;
                kill::g_left = rig.dir.path() / "left";
                std::filesystem::remove_all(kill::g_left);
                kill::g_entries = 0;
                kill::g_at = killAt;
                Tarvo::LibraryDetail::setEntryObserverForTesting(&kill::observe);
            }
            const std::size_t firstCall = rig.client.log.calls().size();
            const int returned = rig.syncOnce();
            Tarvo::LibraryDetail::setEntryObserverForTesting(nullptr);
            clock.reset();
            const bool lost = fault && rig.sim->lostByStrike();
            const bool struck = fault && rig.sim->strikeApplied();
            rig.sim->strikeAt(0, Strike::None);
            ++result.syncs;
            if (returned == -1) {
                note("sync " + std::to_string(result.syncs) + " never ended");
                return result;
            }
            const Snapshot s = DiveMatrix::snapshot(family, rig, firstCall);
            const bool killed = killAt && std::filesystem::exists(kill::g_left);
            if (killAt && !killed) {
                --result.ran["kill while storing"];
                ++result.skippedKinds["kill while storing"];
                result.skipped.push_back("kill while storing " + std::to_string(killAt) + ": the sync stored fewer");
            }
            if (fault && !struck) {
                ++result.unstruck;
                result.skipped.push_back("sync " + std::to_string(result.syncs) + ": its fault met no answer");
            }
            // A killed sync is judged by what the next start finds.
            if (killed && !rig.restart([&] {
                    std::filesystem::remove_all(rig.data);
                    std::filesystem::rename(kill::g_left, rig.data);
                })) {
                note("the program did not find the device after the kill: " + rig.notFound());
                return result;
            }
            if (!killed && (lost || s.lost) && !rig.replug()) {
                note("the device was not found again after sync " + std::to_string(result.syncs) + ": " +
                     rig.notFound());
                return result;
            }
            View v;
            v.result = killed ? -1 : s.result;
            v.steps = killed ? std::vector<std::string>() : s.steps;
            v.library = libraryDives(family.serial);
            v.deviceLogs.insert(deviceIds.begin(), deviceIds.end());
            const bool healthy = !struck && !killed;
            for (const HistoryFailure& f :
                 model.judge(v, HistoryModel::Points{}, healthy, Tarvo::SYNC_RESULT_FAILED))
                note("sync " + std::to_string(result.syncs) + " " + listText(s.steps) + ": rule " +
                     std::to_string(f.rule) + ": " + f.text);
            fault.reset();
            killAt = 0;
        } else {
            note("a step the runner does not know: " + step);
            return result;
        }
    }
    return result;
}

// Where the history's faults may strike: the first three requests of each
// id a clean sync of the family sends, as "<id>#<n>" (an answer of the
// profile list cut after the first, the second or the third dive).
std::vector<std::string> requestIds(const DiveHistoryFamily& h)
{
    DiveRig rig(h.family());
    if (!rig.open())
        return {};
    const std::size_t base = rig.sim->requestCount();
    rig.syncOnce();
    std::map<uint8_t, std::size_t> seen;
    std::vector<std::string> out;
    const auto received = rig.sim->requests();
    for (std::size_t i = base; i < received.size(); ++i)
        if (const std::size_t n = ++seen[received[i].id]; n <= 3)
            out.push_back(std::to_string(received[i].id) + "#" + std::to_string(n));
    return out;
}

std::vector<uint64_t> seedsToRun() { return historySeeds(kCiSeeds, kFullSeeds); }

void runHistories(std::size_t fi)
{
    const DiveHistoryFamily& h = families()[fi];
    if (const std::optional<HistorySteps> given = givenHistorySteps()) {
        const HistorySteps& steps = *given;
        const HistoryResult result = runHistory(h, steps);
        for (const std::string& f : result.failures)
            std::printf("    %s\n", f.c_str());
        EXPECT_TRUE(result.failures.empty()) << stepsText(steps);
        return;
    }
    const std::vector<std::string> ids = requestIds(h);
    ASSERT_FALSE(ids.empty()) << "the clean sync sent no request";
    std::size_t run = 0, syncs = 0, failing = 0, open = 0, skipped = 0, unstruck = 0;
    std::map<std::string, std::size_t> ran, skippedKinds;
    for (uint64_t seed : seedsToRun()) {
        const HistorySteps steps = diveHistory(seed, ids);
        if (verbose())
            std::printf("%s seed %llu: %s\n", h.name.c_str(), (unsigned long long)seed, stepsText(steps).c_str());
        const HistoryResult result = runHistory(h, steps);
        ++run;
        syncs += std::size_t(result.syncs);
        unstruck += result.unstruck;
        for (const auto& [kind, n] : result.ran)
            ran[kind] += n;
        for (const auto& [kind, n] : result.skippedKinds) {
            skippedKinds[kind] += n;
            skipped += n;
        }
        if (verbose())
            for (const std::string& s : result.skipped)
                std::printf("    skipped %s\n", s.c_str());
        const std::string name = h.name + " seed " + std::to_string(seed);
        if (result.failures.empty()) {
            if (isOpenHistory(name))
                std::printf("MENDED %s (take it off the open list)\n", name.c_str());
            continue;
        }
        const bool known = isOpenHistory(name);
        open += known;
        failing += !known || strictMatrix();
        std::printf("%s %s, steps to replay:\n  %s\n", known ? "OPEN" : "FAILED", name.c_str(),
                    stepsText(steps).c_str());
        for (const std::string& f : result.failures)
            std::printf("    %s\n", f.c_str());
    }
    const auto counts = [](const std::map<std::string, std::size_t>& byKind, const char* between,
                           const char* separator) {
        std::string text;
        for (const auto& [kind, n] : byKind)
            if (n)
                text += (text.empty() ? "" : separator) + kind + between + std::to_string(n);
        return text;
    };
    std::printf("\nhistories: %-10s seeds %zu, syncs %zu, unstruck %zu, events skipped %zu, failing %zu, open %zu\n"
                "  events run: %s\n  events skipped: %s\n",
                h.name.c_str(), run, syncs, unstruck, skipped, failing + open, open, counts(ran, " ", ", ").c_str(),
                counts(skippedKinds, " ", ", ").c_str());
    // The line `make histories` adds up; a dive history runs no update.
    std::printf("histories-tally\t%s\tseeds=%zu\tsyncs=%zu\tunstruck=%zu\tfailing=%zu\topen=%zu\tran=%s\tskipped=%s\t"
                "updates=\n",
                h.name.c_str(), run, syncs, unstruck, failing, open, counts(ran, "=", ";").c_str(),
                counts(skippedKinds, "=", ";").c_str());
    EXPECT_EQ(failing, 0u) << "see the histories above";
}

TEST(DiveHistories, DiveRuz) { runHistories(0); }

// Seed 61: a download refused after its second dive stores the two newest;
// syncs killed while storing leave the newest stored and older ones not;
// then the first "next" answer comes emptied, right after the newest
// dive, which the library holds. The load said OK with the oldest dive
// missing.
TEST(DiveHistoryReplays, DiveRuzEmptiedAnswerAfterTheNewestStoredDive)
{
    const HistorySteps steps = {"log", "restart", "log", "device fault refused 9#3", "clock moved", "sync",
                                "device fault silent 5#1", "clock moved", "sync", "restart", "wrap",
                                "device fault short 5#1", "kill while storing 2", "sync", "log", "log", "log",
                                "kill while storing 3", "sync", "device fault nothing 9#1", "clock moved",
                                "kill while storing 3", "sync", "log", "clear", "log", "kill while storing 2",
                                "sync", "old library", "log", "wrap", "sync", "log", "log", "log", "sync"};
    const HistoryResult result = runHistory(families()[0], steps);
    for (const std::string& f : result.failures)
        std::printf("    %s\n", f.c_str());
    EXPECT_TRUE(result.failures.empty()) << stepsText(steps);
}
TEST(DiveHistories, DiveSelvaX) { runHistories(1); }
TEST(DiveHistories, DiveSelva) { runHistories(2); }

} // namespace
} // namespace tests_FaultMatrix_test_dive_histories
