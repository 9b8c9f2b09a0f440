// What the readers of web answers build before they refuse a costly answer,
// counted on the heap itself rather than by the readers' own estimate: this
// folder is a program of its own, whose operator new counts.

#include "support/HeapCount.h"

#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Common/JsonTree.h"
#include "Tarvo/REST/PSContextData.h"
#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/REST/PathovaServiceTimeline.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace tests_AnswerMemory_test_answer_memory {
using boost::property_tree::ptree;
using Ridodu::JSONAdapter;

namespace {

// The slack over the budget that the heap may show: the reader's estimate of
// a node is not exact, and the parser keeps a little of its own.
constexpr double kSlack = 1.25;

// Members "a", "b", ... named with `dots` dots after their letters, up to
// `bytes` of text: every dot is a tree level built from one byte.
std::string dottedMembers(std::size_t bytes, std::size_t dots, const std::string& quote = "\"")
{
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i)
        text += std::string(i ? "," : "") + quote + "n" + std::to_string(i) + std::string(dots, '.') + quote + ":0";
    return text;
}

// A timeline answer whose samples each carry a small "Attributes" text of
// dotted names: small texts, each far below any budget of its own.
std::string dottedAttributesTimeline(std::size_t bytes)
{
    std::string text = "[";
    for (std::size_t i = 0; text.size() < bytes; ++i)
        text += std::string(i ? "," : "") + R"({"Serial":"S1","Source":"S1","TimeISO8601":"2015-01-01","Attributes":"{)" +
                dottedMembers(1, 200, "\\\"") + R"(}"})";
    return text + "]";
}

long long peakOf(const std::function<void()>& read)
{
    HeapCount::startPeak();
    read();
    return HeapCount::peakAbove();
}

} // namespace

// The counter counts: an ordinary answer shows a tree of more than its size.
TEST(AnswerMemory, TheHeapCountSeesATree)
{
    const std::string answer = "{" + dottedMembers(64u << 10, 0) + "}";
    ptree tree;
    const long long peak = peakOf([&] { tree = JSONAdapter::deserializeToPtree(answer, false); });
    EXPECT_GT(peak, static_cast<long long>(answer.size()));
    EXPECT_FALSE(tree.empty());
}

// Each answer below is refused, and the reader stops before the heap holds
// much more than the answer's budget: a name of many dots is counted before
// its levels are built, the firmware information goes through the same
// reader, and a timeline's "Attributes" texts spend the answer's budget.
TEST(AnswerMemory, ACostlyAnswerIsRefusedWithinItsBudget)
{
    ASSERT_TRUE(ServiceAdapterFactory::appInstance().initFromFile(std::string(TARVO_SOURCE_DIR) +
                                                                  "/config/ServiceAdapter.xml"));
    const std::string dotted = "{" + dottedMembers((256u << 10) - 600, 500) + "}";
    const std::string timeline = dottedAttributesTimeline(512u << 10);
    struct Row {
        const char* name;
        const std::string& answer;
        std::function<bool(const std::string&)> refused;
    };
    const Row rows[] = {
        {"names of many dots", dotted,
         [](const std::string& text) {
             try {
                 JSONAdapter::deserializeToPtree(text, false);
                 return false;
             } catch (const std::runtime_error&) {
                 return true;
             }
         }},
        {"names of many dots in list elements", dotted,
         [](const std::string& text) {
             try {
                 JSONAdapter::deserializeArrayToPtree("[" + text + "]", "v");
                 return false;
             } catch (const std::runtime_error&) {
                 return true;
             }
         }},
        {"firmware information", dotted,
         [](const std::string& text) {
             ptree info;
             return Ridodu::PathovaService::readFirmwareInfoAnswer(text, info, "tag") != 0 && info.empty();
         }},
        {"timeline samples with attributes", timeline,
         [](const std::string& text) {
             auto board = std::make_shared<Ridodu::PSContextData>();
             Ridodu::GetTimeline download;
             return download.response(board, Ridodu::OK, "", text) != Ridodu::OK && board->serviceCode == 3;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bool refused = false;
        const long long peak = peakOf([&] { refused = row.refused(row.answer); });
        EXPECT_TRUE(refused);
        EXPECT_LE(peak, static_cast<long long>(kSlack * double(Util::treeBudgetFor(row.answer.size()))))
            << double(peak) / double(row.answer.size()) << " bytes per answer byte";
    }
}
} // namespace tests_AnswerMemory_test_answer_memory
