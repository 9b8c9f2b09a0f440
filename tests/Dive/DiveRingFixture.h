#pragma once
// Shared pieces of the log engine tests: the test model on a ring image,
// the log lines, and trees as XML text.

#include "Device/LogCapture.h"
#include "Dive/DiveTestModel.h"
#include "support/DiveRingImage.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <string>

namespace DiveTest {

using TestSupport::DiveRingImage;
using Tree = boost::property_tree::ptree;
namespace Blocks = TestSupport::DiveBlocks;

// A tree as one line of XML, without the declaration.
inline std::string xml(const Tree& tree)
{
    std::ostringstream out;
    boost::property_tree::write_xml(out, tree);
    std::string text = out.str();
    const auto end = text.find("?>");
    if (end != std::string::npos)
        text.erase(0, end + 2);
    while (!text.empty() && (text.front() == '\n' || text.front() == '\r'))
        text.erase(0, 1);
    return text;
}

// The children of `logs` as XML texts, in order.
inline std::vector<std::string> logTexts(const Tree& logs)
{
    std::vector<std::string> out;
    for (const auto& child : logs) {
        EXPECT_EQ(child.first, "log");
        out.push_back(xml(child.second));
    }
    return out;
}

class DiveRingTest : public ::testing::Test {
protected:
    static constexpr uint16_t kAreaStart = 400;
    static constexpr uint16_t kAreaSize = 60000;

    DiveRingImage ring{kAreaStart, kAreaSize};
    DiveTestModel model;
    DeviceTest::LogCapture log;

    Tree walk()
    {
        model.loadImage(ring.image());
        Tree logs;
        EXPECT_EQ(model.ParseLogs(logs), 0);
        return logs;
    }

    // One payload parsed on its own from `at` in the ring.
    bool parse(const Bytes& payload, Tree& out, uint16_t at = 1000)
    {
        ring.writeRing(at, payload);
        model.loadImage(ring.image());
        return model.ParseLog(at, uint16_t(payload.size()), out);
    }
};

} // namespace DiveTest
