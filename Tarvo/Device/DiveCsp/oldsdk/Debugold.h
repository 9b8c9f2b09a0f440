#pragma once

// The older dive SDK's error log: a plain text file of its own, apart from
// the library's log, into which failed consistency checks and trace lines
// go with a time stamp (seconds and milliseconds of the monotonic clock
// since the timer's origin).
//
//   ------------------- Error Log Thu Nov 26 10:39:51 2015 -------------------
//   [12.345] VERIFY(index < count) failed: file: RuzProfile.cpp, line: 210
//
// The file is opened on the first line written (created, or truncated
// unless append mode is on) and stays open; a file that cannot be opened
// drops the line and the next one tries again. Nothing here stops the
// program or throws.
//
// Threads: any thread may call any operation. One lock guards the path, the
// open file, the append flag, the enable flag, the clock and the timer
// origin, and is held while a line is written, so lines of different
// threads never mix.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Vaskel {

class ErrorLogger {
public:
    // Milliseconds of a monotonic clock; only differences count, and they
    // wrap at 2^32.
    using MonotonicClock = std::function<uint32_t()>;

    static void enable(bool enabled);
    // The flag for the next opening of the file; returns the previous one.
    static bool setAppendMode(bool append);
    // Writes "reset time", then time stamps count from 0.000 again.
    static void resetTimer();
    // The text goes into the file unchanged, after the time stamp; the
    // caller supplies any newline. No text, no line.
    static void debug_trace(const char* text);
    // Reports a failed check: the condition's source text, the source file
    // (the part after its last backslash; a path inside the source tree is
    // named from the tree's top) and the line. Always false, so a
    // check reads `cond || ErrorLogger::assert_failed("cond", __FILE__, __LINE__)`.
    static bool assert_failed(const char* condition, const char* file, int line);
    // Moves the log to `path`: the new file gets its header, then what the
    // log held so far, then a line naming both paths. None, "" or the
    // current path change nothing.
    static void setErrorLogPath(const char* path);
    // The application's form of the move: the log lives at `path` from now
    // on and keeps the lines the file holds there from earlier runs; when
    // opened past `bound` bytes it is cut to its newest lines. A start that
    // writes nothing leaves the file untouched. The file is its owner's
    // alone.
    static void continueErrorLogAt(const char* path, std::size_t bound);

    // The clock of the time stamps; an empty one restores the system's
    // monotonic clock. The timer's origin becomes the new clock's now.
    static void setMonotonicClock(MonotonicClock clock);

private:
    friend class ErrorFile;
    // Guarded by the error file's lock.
    static bool s_isEnabled;
};

// Collects text and integers; the collected text becomes one trace line
// when the stream is destroyed.
class DebugTrace {
public:
    DebugTrace() = default;
    ~DebugTrace();
    DebugTrace(const DebugTrace&) = delete;
    DebugTrace& operator=(const DebugTrace&) = delete;

    DebugTrace& operator<<(const char* text);
    DebugTrace& operator<<(int value);

private:
    std::string m_text;
};

// Writes its text as a trace line at once; none writes nothing.
class TraceMark {
public:
    explicit TraceMark(const char* text);
};

} // namespace Vaskel
