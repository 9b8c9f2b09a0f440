/*
 * Gives every web test the same fixed credentials and one process-wide log capture. TracedTest
 * turns TRACE logging on and routes each log line into LogCapture before a test. After the test it
 * sets logging back to INFO and fails on any captured line that holds a credential in one of
 * several spellings. It then resets the web connection's limits and CA file. The callback is a
 * static function, so it reaches the stored lines through instance().
 */
#pragma once

// Shared pieces of the web tests: log capture at TRACE and the distinctive
// credentials that no captured line may show.

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Tarvo/Common/Logging.h"
#include "Tarvo/REST/WebConnection.h"

namespace WebTest {

inline const std::string kAppKey = "AppZhkCg0e7p5Pw1Zj0Ea5Pl5Ew3Qd4Bw6Uq5Kg3Yg5Td3Gl2Hw2Mg3Dz5Oq4Iv0C";
inline const std::string kUserKey = "UserKeyXy4Wq8Zt2Mn6Bv0Lk3";
inline const std::string kEmail = "quill.t+tester@example.org";
// The same e-mail percent-encoded as a query carries it.
inline const std::string kEmailEncoded = "quill.t%2Btester%40example.org";

// The query text carrying all three credentials, with the e-mail in its encoded form.
inline std::string credentialQuery()
{
    return "appkey=" + kAppKey + "&userkey=" + kUserKey + "&email=" + kEmailEncoded;
}

class LogCapture {
public:
    static LogCapture& instance()
    {
        static LogCapture capture;
        return capture;
    }
    // Old lines are cleared before the callback is installed, so count() sees only what was logged
    // since this call. Calling start() again in the middle of a test drops the earlier lines.
    void start()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mLines.clear();
        }
        Tarvo::setDebugLevel(LOG_TRACE);
        Tarvo::setDebugLogCallback(&LogCapture::callback);
    }
    void stop()
    {
        Tarvo::setDebugLogCallback(nullptr);
        Tarvo::setDebugLevel(LOG_INFO);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }
    // Counts lines, not occurrences: a line holding the needle twice adds one.
    std::size_t count(const std::string& needle)
    {
        std::size_t n = 0;
        for (const std::string& l : lines())
            n += l.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    // Runs on whichever thread logs, hence the lock.
    static bool callback(LogLevel, const char* line)
    {
        LogCapture& self = instance();
        std::lock_guard<std::mutex> lock(self.mMutex);
        self.mLines.emplace_back(line);
        return false;
    }
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

// Every web test runs at TRACE; at its end no captured line may hold a
// credential, raw or percent-encoded.
class TracedTest : public ::testing::Test {
protected:
    void SetUp() override { LogCapture::instance().start(); }
    void TearDown() override
    {
        LogCapture::instance().stop();
        // Besides the four credential strings, the list holds the encoded e-mail with lowercase
        // hex and a fragment of the address, both raw and encoded. A line that shows only part of
        // the address also fails.
        const std::vector<std::string> forbidden = {kAppKey, kUserKey, kEmail, kEmailEncoded,
                                                    "quill.t%2btester%40example.org", "tester@example",
                                                    "tester%40example"};
        for (const std::string& line : LogCapture::instance().lines())
            for (const std::string& secret : forbidden)
                EXPECT_EQ(line.find(secret), std::string::npos) << "secret in log line: " << line;
        // Resets process-wide connection settings so that changes made by one test do not reach
        // the next.
        Ridodu::WebConnection::setLimits(Ridodu::TransportLimits());
        Ridodu::WebConnection::setCaFile("");
    }
};

} // namespace WebTest
