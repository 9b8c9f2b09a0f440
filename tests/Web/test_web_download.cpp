// Download receivers against the stand-in: only a complete 200 replaces the
// target file; every failure leaves the previous file byte-equal and no
// temporary file behind.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Tarvo/REST/FileDownloader.h"
#include "Tarvo/REST/WebConnection.h"
#include "WebTestSupport.h"
#include "support/WebStandIn.h"

namespace tests_Web_test_web_download {
using namespace std::chrono_literals;
using Ridodu::FileDownloader;
using Ridodu::StringDownloader;
using TestSupport::StandInReply;
using TestSupport::WebStandIn;

namespace {

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class DownloadTest : public WebTest::TracedTest {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        Ridodu::TransportLimits limits;
        limits.inactivity = 1s;
        Ridodu::WebConnection::setLimits(limits);
        dir = std::filesystem::path(::testing::TempDir()) / ("tarvo-download-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        target = dir / "sgee.7d";
        std::ofstream(target, std::ios::binary) << kPrevious;
    }
    void TearDown() override
    {
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        std::filesystem::remove_all(dir);
        TracedTest::TearDown();
    }
    std::size_t filesInDir() const
    {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                      std::filesystem::directory_iterator()));
    }
    std::string url(const std::string& path) const
    {
        return server.baseUrl() + path + "?" + WebTest::credentialQuery();
    }

    const std::string kPrevious = std::string("previous\0file", 13);
    WebStandIn server;
    std::filesystem::path dir;
    std::filesystem::path target;
};

TEST_F(DownloadTest, Complete200ReplacesTarget)
{
    std::string body(100000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7);
    server.on("GET", "/sgee", StandInReply::text(200, body, "application/octet-stream"));
    FileDownloader downloader(url("/sgee"), target.string());
    EXPECT_TRUE(downloader.download());
    EXPECT_EQ(readFile(target), body);
    EXPECT_EQ(filesInDir(), 1u);
}

TEST_F(DownloadTest, Empty200LeavesTargetUntouched)
{
    server.on("GET", "/empty", StandInReply::text(200, ""));
    FileDownloader downloader(url("/empty"), target.string());
    EXPECT_TRUE(downloader.download());
    EXPECT_EQ(readFile(target), kPrevious);
    EXPECT_EQ(filesInDir(), 1u);
}

TEST_F(DownloadTest, FailuresKeepPreviousFile)
{
    StandInReply stall = StandInReply::text(200, std::string(5000, 's'));
    stall.stallAfterHeader = 10s;
    StandInReply cut = StandInReply::text(200, std::string(5000, 'c'));
    cut.mode = StandInReply::Mode::Cut;
    cut.cutAfter = 2000;
    StandInReply midStall = StandInReply::text(200, std::string(5000, 'm'));
    midStall.mode = StandInReply::Mode::Trickle;
    midStall.chunkSize = 2500;
    midStall.trickleDelay = 10s;
    server.on("GET", "/404", StandInReply::text(404, "<html>not here</html>", "text/html"));
    server.on("GET", "/stall", stall);
    server.on("GET", "/cut", cut);
    server.on("GET", "/mid-stall", midStall);
    for (const char* path : {"/404", "/stall", "/cut", "/mid-stall"}) {
        SCOPED_TRACE(path);
        FileDownloader downloader(url(path), target.string());
        EXPECT_FALSE(downloader.download());
        EXPECT_EQ(readFile(target), kPrevious);
        EXPECT_EQ(filesInDir(), 1u);
    }
}

TEST_F(DownloadTest, UnwritableDirectoryFails)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into any directory";
    server.on("GET", "/sgee", StandInReply::text(200, "new content"));
    std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    FileDownloader downloader(url("/sgee"), target.string());
    EXPECT_FALSE(downloader.download());
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    EXPECT_EQ(readFile(target), kPrevious);
    EXPECT_EQ(filesInDir(), 1u);
}

TEST_F(DownloadTest, TargetDirectoryThatCannotHoldFilesFails)
{
    server.on("GET", "/sgee", StandInReply::text(200, "new content"));
    // A regular file in the place of the directory refuses even root.
    for (const auto& path : {dir / "missing" / "sgee.7d", target / "sgee.7d"}) {
        FileDownloader downloader(url("/sgee"), path.string());
        EXPECT_FALSE(downloader.download());
        EXPECT_EQ(readFile(target), kPrevious);
        EXPECT_EQ(filesInDir(), 1u);
    }
}

TEST_F(DownloadTest, StringDownloader)
{
    server.on("GET", "/text", StandInReply::text(200, std::string("a\0b", 3)));
    server.on("GET", "/500", StandInReply::text(500, "broken"));
    EXPECT_EQ(StringDownloader(url("/text")).download(), std::string("a\0b", 3));
    EXPECT_EQ(StringDownloader(url("/500")).download(), "");
}

TEST(ParseContentLength, Table)
{
    struct Case {
        const char* headers;
        uint32_t expected;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\ncontent-length: 512\n", 512},
        {"HTTP/1.1 200 OK\nContent-Length:512\n", 0},
        {"HTTP/1.1 200 OK\nServer: x\n", 0},
        {"", 0},
        {"CONTENT-LENGTH:   77 bytes\n", 77},
        {"Content-Length: 12\nContent-Length: 99\n", 12},
        {"Content-Length: abc\n", 0},
        {"Content-Length: 99999999999999\n", 2147483647u},
        {"Content-Length: 40\r\n", 40},
        {"Content-Lengthy: 40\n", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ridodu::Util::parseContentLength(c.headers), c.expected) << c.headers;
}

} // namespace
} // namespace tests_Web_test_web_download
