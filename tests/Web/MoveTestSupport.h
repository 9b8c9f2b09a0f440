#pragma once

// The move upload through the web service facade against the stand-in's
// moves resource (support/MoveResources.h), with the shipped adapter
// definitions; log trees built here or loaded by the real log library from
// a temporary data directory.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AdapterTestSupport.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/REST/PathovaServiceMoves.h"
#include "Tarvo/REST/WebSyncChain.h"
#include "WebTestSupport.h"
#include "support/MoveResources.h"
#include "support/WebStandIn.h"

namespace MoveTest {

using boost::property_tree::ptree;
using nlohmann::json;
using TestSupport::MoveStore;
using TestSupport::ReceivedMove;
using TestSupport::StandInReply;
using TestSupport::WebStandIn;

class TempDir {
public:
    TempDir()
    {
        // The process id plus a static atomic counter keeps names unique across parallel test
        // processes and across TempDirs in one process. Any leftover from an earlier run with the
        // same pid is removed first.
        static std::atomic<int> counter{0};
        m_path = std::filesystem::temp_directory_path() /
                 ("tarvo_moves_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    std::string str() const { return m_path.string(); }
    std::string file(const std::string& name) const { return (m_path / name).string(); }
    void write(const std::string& name, const std::string& content) const
    {
        // Binary mode writes the content byte for byte, with no newline translation.
        std::ofstream(file(name), std::ios::binary) << content;
    }

private:
    std::filesystem::path m_path;
};

// One sample: "Time" first, then the given children (a value of "" makes
// an empty element).
inline ptree sample(const std::string& time, std::initializer_list<std::pair<const char*, std::string>> values = {})
{
    ptree s;
    // put sets the single Time child, while add appends, so repeated names in `values` become
    // repeated elements in order; {{"HR","60"},{"HR","61"}} gives two HR children after Time.
    s.put("Time", time);
    for (const auto& v : values)
        s.add(v.first, v.second);
    return s;
}

// A bare log: "header" with its start time, "device", and the samples.
inline ptree bareLog(const std::vector<ptree>& samples, const std::string& start = "2014-05-01T10:00:00")
{
    ptree log;
    log.put("header.DateTime", start);
    log.put("header.Duration", "60");
    // put_child returns a reference to the inserted child, so the samples land inside Samples,
    // between header and device.
    ptree& list = log.put_child("Samples", ptree());
    for (const ptree& s : samples)
        list.add_child("Sample", s);
    log.put("device.model", "Tessal");
    log.put("device.serial", "0987654321");
    return log;
}

struct Outcome {
    // Stays -1 if syncDeviceMoves never sets a code; `count` is both passed in and read back, and
    // `posts` counts only this call's moves.
    int32_t code = -1;
    int count = 0;
    ptree tree;
    std::size_t posts = 0;
};

class MoveUploadTest : public WebTest::TracedTest {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        Ridodu::TransportLimits limits;
        limits.inactivity = std::chrono::milliseconds(2000);
        Ridodu::WebConnection::setLimits(limits);
        ASSERT_TRUE(ServiceAdapterFactory::appInstance().initFromFile(WebTest::shippedDefinitionsPath()));
        Ridodu::registerWebSyncChains();
        server.setCredentials(WebTest::kAppKey, WebTest::kUserKey, WebTest::kEmail);
        facade = makeFacade(server.baseUrl());
    }
    void TearDown() override
    {
        // The archive directory is set through a static call, so it is cleared here to keep a test
        // that set it from affecting later ones.
        Ridodu::SyncDeviceMoves::setArchiveDirectory("");
        TracedTest::TearDown();
    }

    static std::unique_ptr<Ridodu::PathovaService> makeFacade(const std::string& url)
    {
        auto f = std::make_unique<Ridodu::PathovaService>(Pathova::Testing);
        f->setUrl(url);
        f->setAppkey(WebTest::kAppKey);
        f->setUser(WebTest::kEmail);
        f->setUserkey(WebTest::kUserKey);
        return f;
    }

    // Uploads `tree` as the moves step does and reports what came of it.
    Outcome upload(ptree tree, int count = 0, bool archive = false)
    {
        Outcome o;
        o.count = count;
        // Posts are counted as the growth of the store's list, so uploads made earlier in the same
        // test are not counted.
        const std::size_t before = store.received().size();
        o.code = facade->syncDeviceMoves(tree, &o.count, archive, false);
        // The tree is kept as the call left it, so tests can check what the facade changed in it.
        o.tree = std::move(tree);
        o.posts = store.received().size() - before;
        return o;
    }
    // The decoded document of a log that must go up.
    ReceivedMove sent(const ptree& tree)
    {
        const Outcome o = upload(tree);
        EXPECT_EQ(o.code, 0);
        // On failure, every captured ERROR line is reported so the cause shows in the test output.
        if (o.code != 0)
            for (const std::string& line : WebTest::LogCapture::instance().lines())
                if (line.find("ERROR") != std::string::npos)
                    ADD_FAILURE() << line;
        EXPECT_EQ(o.posts, 1u);
        // Returns an empty ReceivedMove unless exactly one post arrived, so callers never read a
        // post belonging to another call.
        return o.posts == 1 ? store.last() : ReceivedMove();
    }

    WebStandIn server;
    // Declared after `server` because it is constructed from it; members initialise in declaration
    // order.
    MoveStore store{server};
    std::unique_ptr<Ridodu::PathovaService> facade;
};

// The "LocalTime" of every element.
inline std::vector<std::string> localTimes(const json& array)
{
    std::vector<std::string> out;
    if (array.is_array())
        for (const json& e : array)
            out.push_back(e.value("LocalTime", std::string("-")));
    return out;
}

inline std::vector<int> markTypes(const json& document)
{
    std::vector<int> out;
    if (document.contains("Marks"))
        for (const json& m : document["Marks"])
            out.push_back(m.value("Type", -1));
    return out;
}

} // namespace MoveTest
