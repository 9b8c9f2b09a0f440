#pragma once

// A whole sync seen through the transfer page's model: the delegate and the
// real bridge in front of the application object, which runs the real
// engine against the simulated wrist computer (support/MirelSyncRig.h) and
// the stand-in web service; the main window's logic with the transfer page
// registered stands where the Qt window will, and is driven by the same
// calls. After each step the delegate shows, and after a disconnection, the
// page's state is kept and `afterTransferEvent` runs: the place where a
// screenshot of the drawn page is taken per step.
//
// Timers of the window and page run on a manual clock; only the engine's
// own threads take real time, and the waits for them are bounds, not the
// subject of a test.

#include "Desktop/DesktopTestSupport.h"
#include "Desktop/ProgramFront.h"
#include "Desktop/RecordingWindows.h"
#include "src/GUI/Zembrin2/MainWindowLogic.h"
#include "src/GUI/Zembrin2/TransferView.h"
#include "src/GUI/Zembrin2/Utils.h"
#include "src/GUI/Zembrin2/ZembrinAppDelegate.h"
#include "support/MirelSyncRig.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace DesktopTest {

// The page's repeating timers on the platform timers' manual clock, so
// one advance moves both.
class PageTimersOnClock : public Zembrin::RepeatingTimers {
public:
    explicit PageTimersOnClock(ManualTimers& clock) : mClock(clock) {}
    int start(double seconds, std::function<void()> tick) override
    {
        const auto interval = std::chrono::milliseconds(std::llround(seconds * 1000));
        return static_cast<int>(mClock.start(interval, true, std::move(tick)));
    }
    void stop(int id) override { mClock.stop(static_cast<ManualTimers::Id>(id)); }

private:
    ManualTimers& mClock;
};

// What the transfer page shows at one moment.
struct TransferPageState {
    std::string event; // "step 2 ok", "step 1 failed", "disconnected"
    std::string activeView;
    std::string header;
    std::array<std::string, 4> results;
    std::array<Zembrin::Color, 4> resultColours;
    std::array<bool, 4> lineVisible{};
    std::string deviceText;
    std::string deviceIcon;
    std::optional<std::string> deviceLink;
    std::string errorText;
    bool satelliteCounterRunning = false;
};

inline TransferPageState pageState(const std::string& event, const std::string& activeView,
                                   const Zembrin::TransferView& view)
{
    TransferPageState s;
    s.event = event;
    s.activeView = activeView;
    s.header = view.header();
    for (unsigned step = 1; step <= 4; ++step) {
        const Zembrin::CustomTextView& result = view.syncStepResult(step);
        s.results[step - 1] = result.text();
        s.resultColours[step - 1] = result.runs().empty() ? Zembrin::Color::black() : result.runs().front().color;
        s.lineVisible[step - 1] = view.stepLineVisible(step);
    }
    s.deviceText = view.deviceText().text();
    s.deviceIcon = view.deviceText().statusIconName();
    for (const Zembrin::TextRun& run : view.deviceText().runs())
        if (run.link)
            s.deviceLink = run.link;
    s.errorText = view.errorText().text();
    s.satelliteCounterRunning = view.sgeeTimerRunning();
    return s;
}

// The main window as its logic has it, with only the transfer page: every
// call is recorded as RecordingWindows does, and the transfer calls and the
// disconnection reach the logic as the Qt window forwards them. The
// charging read is left to the window's own tests: it is counted, never
// answered.
class TransferPageWindow : public RecordingWindows,
                           public Zembrin::MainWindowHost,
                           public Zembrin::TransferViewHost {
    const Zembrin::Localization& mTexts;
    Zembrin::Settings& mSettings;

public:
    TransferPageWindow(const Zembrin::Localization& texts, Zembrin::Settings& settings)
        : mTexts(texts), mSettings(settings), logic(*this, timers), transfer(texts, *this, timers)
    {
        logic.registerPage(transfer);
        logic.start();
    }

    // Set once the delegate exists.
    Zembrin::ZembrinAppDelegate* delegate = nullptr;
    virtual void attach(Zembrin::ZembrinAppDelegate& app) { delegate = &app; }
    // The screenshot hook: runs after each state is kept, with the page in
    // that state.
    std::function<void(const TransferPageState&, const Zembrin::TransferView&)> afterTransferEvent;
    std::vector<TransferPageState> states;
    int chargingReads = 0;
    int broughtForward = 0;

    ManualTimers clock;
    PageTimersOnClock timers{clock};
    Zembrin::MainWindowLogic logic;
    Zembrin::TransferView transfer;

    std::string activeViewName() override
    {
        RecordingWindows::activeViewName();
        return logic.getActiveViewName();
    }
    void showTransferStep(int step, bool succeeded, bool unauthorized) override
    {
        RecordingWindows::showTransferStep(step, succeeded, unauthorized);
        logic.showTransferStep(step, succeeded, unauthorized);
        keep("step " + std::to_string(step) + (succeeded ? " ok" : " failed"));
    }
    void showTransferStepProgress(int percent) override
    {
        RecordingWindows::showTransferStepProgress(percent);
        logic.showTransferStepProgress(percent);
    }
    void showTransferLoadIncomplete(int logsLeftOut) override
    {
        RecordingWindows::showTransferLoadIncomplete(logsLeftOut);
        logic.showTransferLoadIncomplete(logsLeftOut);
        keep("step 1 incomplete");
    }
    void showTransferLoadNotStored(int logsLeftOut) override
    {
        RecordingWindows::showTransferLoadNotStored(logsLeftOut);
        logic.showTransferLoadIncomplete(logsLeftOut, true);
        keep("step 1 not stored");
    }
    void showSgeeSync() override
    {
        RecordingWindows::showSgeeSync();
        logic.showSgeeSync();
    }
    void showTransferEnded(const Zembrin::TransferEnd& end) override
    {
        RecordingWindows::showTransferEnded(end);
        logic.showTransferEnded(end);
    }
    void deviceDisconnected() override
    {
        RecordingWindows::deviceDisconnected();
        logic.deviceDisconnected();
        keep("disconnected");
    }

    // ---- MainWindowHost ----
    const Zembrin::Synchronization* currentSync() override
    {
        return delegate && delegate->currentSync() ? &*delegate->currentSync() : nullptr;
    }
    const Zembrin::Synchronization* transferSync() override { return delegate ? delegate->transferSync() : nullptr; }
    void getCharging(std::function<void(int)>) override { ++chargingReads; }
    void setWindowVisible() override { ++broughtForward; }

    // ---- TransferViewHost ----
    int getPendingMoveCount() override { return delegate ? delegate->getPendingMoveCount() : 0; }
    bool sgeeSyncWasCompleted() override { return delegate && delegate->sgeeSyncWasCompleted(); }
    int sgeeSyncStatus() override { return delegate ? delegate->sgeeSyncStatus() : 0; }
    std::string scoreboardUrl() override
    {
        return Zembrin::scoreboardUrl(mSettings.server(), mTexts.currentLanguagePathovaName());
    }

private:
    void keep(const std::string& event)
    {
        states.push_back(pageState(event, logic.getActiveViewName(), transfer));
        if (afterTransferEvent)
            afterTransferEvent(states.back(), transfer);
    }
};

// Holds every POST of a move at the stand-in until open() (or the holder's
// end): the upload is under way, the web has not answered yet.
class HeldMovePosts {
public:
    explicit HeldMovePosts(TestSupport::WebStandIn& server) : mServer(server)
    {
        server.setFault([gate = mGate](const TestSupport::RecordedRequest& request, std::size_t,
                                       const TestSupport::WebStandIn::RoutedAnswer& routed) {
            if (request.method == "POST" && request.path == "/moves/") {
                ++gate->posts;
                std::unique_lock<std::mutex> hold(gate->lock);
                gate->opened.wait_for(hold, kSyncLimit, [&] { return gate->open; });
            }
            return routed();
        });
    }
    ~HeldMovePosts()
    {
        open();
        mServer.setFault(nullptr);
    }
    HeldMovePosts(const HeldMovePosts&) = delete;
    HeldMovePosts& operator=(const HeldMovePosts&) = delete;

    // Move POSTs that have arrived (held or answered).
    int posts() const { return mGate->posts.load(); }
    void open()
    {
        std::lock_guard<std::mutex> hold(mGate->lock);
        mGate->open = true;
        mGate->opened.notify_all();
    }

private:
    // Shared with the stand-in's threads, which may still be inside.
    struct Gate {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
        std::atomic<int> posts{0};
    };
    TestSupport::WebStandIn& mServer;
    std::shared_ptr<Gate> mGate = std::make_shared<Gate>();
};

// Bytes a second over the device link that make the load step last.
inline constexpr std::size_t kSlowLink = 2000;

inline MirelFullSyncTest::MirelSetup buildKeySetup()
{
    MirelFullSyncTest::MirelSetup setup;
    // The application object starts the engine with the build's key.
    setup.appKey = TARVO_APP_KEY;
    return setup;
}

inline std::string replaced(std::string text, const std::string& value)
{
    const std::size_t at = text.find("{0}");
    if (at != std::string::npos)
        text.replace(at, 3, value);
    return text;
}

// The rig, before the program's front: the application object's engine runs
// against it.
struct WalkthroughRig {
    MirelFullSyncTest::MirelSyncRig rig{buildKeySetup()};
};

// The fixture: the user stored in Settings.xml, the rig, the delegate and
// the bridge; start() makes the application object, which syncs the
// connected device.
struct SyncWalkthrough : ::testing::Test, WalkthroughRig, ProgramFront<TransferPageWindow> {
    void SetUp() override
    {
        texts.loadFile(std::string(TARVO_SOURCE_DIR) + "/src/GUI/resources/Localization.xml");
        rig.mirel->setAreas(MirelFullSyncTest::kSyncAreas);
        ASSERT_NO_FATAL_FAILURE(rig.prepare());

        // The user as an earlier sign-in left it: in the settings file, read
        // back by the settings the program starts with.
        const std::string file = home.path + "/Settings.xml";
        {
            Zembrin::Settings earlier(file);
            earlier.addUserDevice(MirelFullSyncTest::kSerial, "Mirel", MirelFullSyncTest::kEmail, "",
                                  MirelFullSyncTest::kUserKey, true);
            ASSERT_TRUE(earlier.serialize());
        }
        settings = std::make_unique<Zembrin::Settings>(file);
        settings->deserialize();
        ASSERT_TRUE(settings->getUserForDevice(MirelFullSyncTest::kSerial));
        window = std::make_unique<TransferPageWindow>(texts, *settings);
    }

    void TearDown() override { endProgram(); }

    void start()
    {
        startProgram([this] { return std::move(rig.engine); });
    }

    bool windowShows(const std::string& prefix)
    {
        const auto calls = window->snapshot();
        return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }

    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        for (const TransferPageState& s : window->states)
            out.push_back(s.event);
        return out;
    }

    std::string logText() const { return SyncTest::readFile(rig.data / "vaskelapp.log"); }
};

} // namespace DesktopTest
