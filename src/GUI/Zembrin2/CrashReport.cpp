/*
 * Copies the report folder and version into fixed static buffers at install time, warms the
 * unwinder, sets up an alternate stack and registers one handler for SIGSEGV, SIGBUS, SIGILL,
 * SIGFPE and SIGABRT. When a signal arrives, the handler builds the file name from the folder and
 * a hand-computed UTC stamp. It writes the signal number, version and backtrace with raw write
 * calls, then restores the default action and raises the signal again.
 */
#include "src/GUI/Zembrin2/CrashReport.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

namespace Zembrin {

namespace {

// Everything the handler needs is prepared here: it may only call
// async-signal-safe functions.
char gFolder[4096];
char gVersion[64];
// Room for the handler when the normal stack is exhausted. The handler's path and head buffers and
// its 64-entry frame array all live on this stack.
char gAltStack[64 * 1024];
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Copies until the terminator or until one byte is left, then always terminates. An oversized text
// is cut short, and used keeps counting across calls.
void append(char* out, std::size_t size, std::size_t& used, const char* text)
{
    while (*text && used + 1 < size)
        out[used++] = *text++;
    out[used] = '\0';
}

// Builds the digits least significant first, pads with zeros up to width, then emits them in
// reverse. For example, 3 with width 2 becomes "03", while 123 with width 2 stays "123".
void appendNumber(char* out, std::size_t size, std::size_t& used, long value, int width)
{
    char digits[24];
    int n = 0;
    unsigned long v = value < 0 ? static_cast<unsigned long>(-value) : static_cast<unsigned long>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < 20);
    while (n < width && n < 20)
        digits[n++] = '0';
    if (value < 0)
        append(out, size, used, "-");
    char text[2] = {0, 0};
    while (n > 0) {
        text[0] = digits[--n];
        append(out, size, used, text);
    }
}

// gmtime is not async-signal-safe; the civil date from a day count is.
void utcStamp(char* out, std::size_t size, std::size_t& used)
{
    const long long now = static_cast<long long>(::time(nullptr));
    long long days = now / 86400;
    const long secs = static_cast<long>(now % 86400);
    // Counts days from a March-based era. For now = 0 this gives doe 135080, yoe 369, doy 306 and
    // mp 10, so month 1, day 1 and year 369 + 1600 + 1.
    days += 719468;
    const long long era = days / 146097;
    const long doe = static_cast<long>(days - era * 146097);
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    const long day = doy - (153 * mp + 2) / 5 + 1;
    const long month = mp < 10 ? mp + 3 : mp - 9;
    const long year = static_cast<long>(yoe + era * 400 + (month <= 2));
    appendNumber(out, size, used, year, 4);
    append(out, size, used, "-");
    appendNumber(out, size, used, month, 2);
    append(out, size, used, "-");
    appendNumber(out, size, used, day, 2);
    append(out, size, used, "T");
    // Hours, minutes and seconds follow with no separators: secs 3725 writes "010205".
    appendNumber(out, size, used, secs / 3600, 2);
    appendNumber(out, size, used, secs / 60 % 60, 2);
    appendNumber(out, size, used, secs % 60, 2);
    append(out, size, used, "Z");
}

void writeAll(int fd, const char* text)
{
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        // Partial writes are continued; an error or a zero-byte write ends the loop, so it never
        // spins on a broken descriptor.
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

void onFatalSignal(int signal)
{
    char path[sizeof gFolder + 64];
    std::size_t used = 0;
    path[0] = '\0';
    append(path, sizeof path, used, gFolder);
    append(path, sizeof path, used, "/crash-");
    utcStamp(path, sizeof path, used);
    append(path, sizeof path, used, ".txt");
    // O_EXCL: a file planted under that name is never followed or reused.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // When the file cannot be created, for instance when a second crash in the same second finds
    // the name taken, no report is written but the signal is still raised again below.
    if (fd >= 0) {
        char head[256];
        used = 0;
        head[0] = '\0';
        append(head, sizeof head, used, "signal ");
        appendNumber(head, sizeof head, used, signal, 1);
        append(head, sizeof head, used, "\nversion ");
        append(head, sizeof head, used, gVersion);
        append(head, sizeof head, used, "\nbacktrace:\n");
        writeAll(fd, head);
        void* frames[64];
        // At most 64 frames; the symbols go straight to the descriptor rather than into an
        // allocated string array.
        const int count = ::backtrace(frames, 64);
        ::backtrace_symbols_fd(frames, count, fd);
        ::close(fd);
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

} // namespace

bool installCrashReport(const std::string& folder, const std::string& version)
{
    // These checks guarantee that each copy below, terminator included, fits its buffer; an empty
    // folder is refused.
    if (folder.empty() || folder.size() >= sizeof gFolder || version.size() >= sizeof gVersion)
        return false;
    std::memcpy(gFolder, folder.c_str(), folder.size() + 1);
    std::memcpy(gVersion, version.c_str(), version.size() + 1);
    // The first backtrace() loads the unwinder, which allocates: not in the
    // handler.
    void* warm[1];
    ::backtrace(warm, 1);
    stack_t stack{};
    stack.ss_sp = gAltStack;
    stack.ss_size = sizeof gAltStack;
    ::sigaltstack(&stack, nullptr); // a stack overflow still gets its report
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    // SA_ONSTACK runs the handler on gAltStack. SA_RESETHAND restores the default action as the
    // handler is entered, so a fault inside the handler ends the process instead of recursing.
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    bool ok = true;
    for (int signal : kSignals)
        ok = ::sigaction(signal, &action, nullptr) == 0 && ok;
    return ok;
}

} // namespace Zembrin
