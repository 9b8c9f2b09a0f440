#pragma once

#include <gtest/gtest.h>

#include <string>

// Collects the log lines written while it lives, for tests that check a
// message text. Log output currently goes to standard output.
class LogCapture {
public:
    LogCapture() { testing::internal::CaptureStdout(); }
    ~LogCapture()
    {
        if (!m_done)
            testing::internal::GetCapturedStdout();
    }
    // All text logged so far; ends the capture.
    const std::string& text()
    {
        if (!m_done) {
            m_text = testing::internal::GetCapturedStdout();
            m_done = true;
        }
        return m_text;
    }
    bool contains(const std::string& needle) { return text().find(needle) != std::string::npos; }

private:
    bool m_done = false;
    std::string m_text;
};
