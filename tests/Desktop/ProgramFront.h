#pragma once

// The program's front as the desktop tests put it together: the delegate,
// made with the settings, texts and platform pieces below and talking to
// `window`, and the real bridge in front of an application object that runs
// the engine the test hands over. The fixture makes `settings` and `window`
// first, then calls startProgram; endProgram (or the fixture's own end)
// takes it down as the program's shutdown does.
//
// A fixture inherits the front after whatever the engine runs against, so
// that those outlive the application object.

#include "Desktop/DesktopTestSupport.h"
#include "Tarvo/SyncService/SyncService.h"
#include "src/GUI/Zembrin2/ZembrinAppDelegate.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace DesktopTest {

using WalkClock = std::chrono::steady_clock;

// Bounds for the engine's own threads, far above what a step takes on a
// loaded machine under a sanitizer.
inline constexpr auto kSyncLimit = std::chrono::seconds(90);

// `Window` is a recording window that takes the delegate in attach().
template <class Window>
struct ProgramFront {
    TempHome home;
    QueueDispatcher dispatcher;
    RecordingUrlOpener urls;
    RecordingAlerts alerts;
    Zembrin::Localization texts;
    std::unique_ptr<Zembrin::Settings> settings;
    std::unique_ptr<Window> window;
    Zembrin::BackgroundJobs jobs;
    std::unique_ptr<Zembrin::ZembrinAppDelegate> delegate;
    std::unique_ptr<Zembrin::BLLWrapper> bridge;
    // How long the main thread runs between two looks at runUntil's
    // condition.
    std::chrono::milliseconds runSlice{50};

    // The delegate, then the bridge, whose application object takes the
    // engine `makeEngine` makes and starts it.
    void startProgram(const std::function<std::unique_ptr<Tarvo::SyncService>()>& makeEngine)
    {
        Zembrin::Platform platform;
        platform.dispatcher = &dispatcher;
        platform.urls = &urls;
        platform.alerts = &alerts;
        delegate = std::make_unique<Zembrin::ZembrinAppDelegate>(
            *settings, texts, platform,
            Zembrin::DelegateWindows{window.get(), window.get(), window.get(), window.get()}, jobs);
        window->attach(*delegate);
        bridge = std::make_unique<Zembrin::BLLWrapper>(delegate.get(), &dispatcher, [&makeEngine](Zembrin::IGui* gui) {
            return std::make_unique<Zembrin::MainApp>(gui, makeEngine(), Pathova::Testing);
        });
        delegate->setBridge(bridge.get());
    }

    // The program's jobs first, then the bridge, which drops later messages
    // and deletes the application object (joining the engine's threads).
    void endProgram()
    {
        if (bridge) {
            jobs.endAll();
            bridge->terminate();
        }
    }

    // Runs the main thread until `done` holds; false when it did not within
    // `limit`.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kSyncLimit)
    {
        return runMainThreadUntil(done, limit, [this] { dispatcher.runFor(runSlice); });
    }

    std::string text(const char* key) const { return texts.localizedString(key); }
};

} // namespace DesktopTest
