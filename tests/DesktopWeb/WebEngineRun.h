#pragma once

// What every program that runs the real web engine under an X server
// (xvfb-run -a) shares: the sanitizer settings the engine needs and the
// environment it is started in. Include it in one file of the program.

#include <QByteArray>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace WebEngineRun {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// TSan builds skip the engine's tests; TARVO_WEB_UNDER_SANITIZER=1 runs
// them anyway, to see whether the engine has come to run there.
inline bool skipUnderSanitizer()
{
    const char* anyway = std::getenv("TARVO_WEB_UNDER_SANITIZER");
    return kThreadSanitizer && !(anyway && std::string(anyway) == "1");
}
constexpr const char* kSanitizerSkip =
    "the web engine (Chromium) is not built with TSan: its threads synchronise in code TSan cannot see, "
    "so every run reports dozens of races inside the engine and the software GL driver";

// Before the application is made: false (said on stderr) without a display.
inline bool prepareDisplay()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "The web page needs an X display: run this program under xvfb-run -a (ctest does).\n");
        return false;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    // No GPU under the virtual display; the engine draws in software.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    return true;
}

} // namespace WebEngineRun

#if defined(__SANITIZE_ADDRESS__)
// The web engine (Chromium) is not built with the sanitizer, and its own
// code, loaded into this program, frees an object with the wrong size (in
// the web contents' destructor), which is not this program's. The engine's
// software GL driver is loaded and unloaded again inside the engine, and now
// and then leaves an allocation whose stack ends in that unloaded module,
// which no suppression can name: the leak check is off in these programs.
// Every other memory check runs.
extern "C" const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0:detect_leaks=0";
}
#endif
