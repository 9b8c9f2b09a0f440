#pragma once

// The transfer page as data: the four steps of a sync with their results
// and progress, the device text with its icon, stored moves and scoreboard
// link, the failure texts, and the satellite-only update with its own
// counter, which rises by one every 2 s while that update runs. The Qt side
// draws the texts and routes the link to the URL opener.
//
// Main thread only; the counter's ticks arrive on the main thread.

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "src/GUI/Zembrin2/CustomTextView.h"
#include "src/GUI/Zembrin2/ProgressBar.h"
#include "src/GUI/Zembrin2/Synchronization.h"

namespace Zembrin {

class Localization;

// A repeating timer service: the Qt side runs it on the event loop, tests
// on a manual clock.
class RepeatingTimers {
public:
    virtual ~RepeatingTimers() = default;
    // Calls `tick` every `seconds` until stopped; answers an id above 0.
    virtual int start(double seconds, std::function<void()> tick) = 0;
    virtual void stop(int id) = 0;
};

// What the page asks of the application delegate.
class TransferViewHost {
public:
    virtual ~TransferViewHost() = default;
    virtual int getPendingMoveCount() = 0;
    virtual bool sgeeSyncWasCompleted() = 0;
    virtual int sgeeSyncStatus() = 0;
    // The scoreboard page of the settings' server environment.
    virtual std::string scoreboardUrl() = 0;
};

class TransferView : public BaseView {
public:
    // LoadIncomplete: the load left logs out but the sync goes on.
    // NotForDevice: a step whose work the device class does not have (a
    // belt keeps nothing to read, a dive computer takes no settings) ended
    // there, as it always does; nothing failed.
    enum Result {
        NotReported = 0,
        Succeeded = 1,
        Failed = 2,
        FailedUnauthorized = 3,
        LoadIncomplete = 4,
        NotForDevice = 5
    };
    static constexpr double kSgeeTick = 2.0;
    // The step that sends the moves from this computer's library.
    static constexpr unsigned kMovesStep = 3;

    TransferView(const Localization& localization, TransferViewHost& host, RepeatingTimers& timers);
    ~TransferView();
    TransferView(const TransferView&) = delete;
    TransferView& operator=(const TransferView&) = delete;

    void showSyncStep(unsigned step, bool succeeded, bool unauthorized);
    void showSyncStepProgress(int percent) { mCurrentStepProgress = percent; }
    // The load step failed with `logsLeftOut` logs it could not read, or
    // (`diskFull`) read and could not store for want of room; the sync goes
    // on with the steps after it.
    void showLoadIncomplete(int logsLeftOut, bool diskFull = false);
    int logsLeftOut() const { return mLogsLeftOut; }
    // The sync has ended: a step left without a result runs no more, and
    // the device may go. See TransferEnd for what else the end tells.
    void showSyncEnded(const TransferEnd& end);
    bool syncEnded() const { return mSyncEnded; }
    void showSgeeSync();
    // The device left. A step that needs it has failed with it and the
    // sync is over; the moves step goes on without it, and its report and
    // the sync's end still come.
    void showDeviceDisconnected();
    bool deviceGone() const { return mDeviceGone; }
    std::string className() const override { return "TransferView"; }
    void updateView(const Synchronization* record) override;

    bool isInProgress(unsigned step) const;
    bool isStepTextVisible(unsigned step) const;
    bool onlySgeeUpdate() const;

    void startSgeeTimer();
    void stopSgeeTimer();
    void updateSgeeCounter();
    bool sgeeTimerRunning() const { return mSgeeTimer != 0; }

    int stepResult(unsigned step) const { return mStepResults.at(step); }
    unsigned currentStep() const { return mCurrentStep; }
    int currentStepProgress() const { return mCurrentStepProgress; }
    const std::string& deviceName() const { return mDeviceName; }
    int storedMoveCount() const { return mStoredMoveCount; }

    // The shown texts; steps are 1 to 4.
    const std::string& header() const { return mHeader; }
    const CustomTextView& syncStep(unsigned step) const { return mSyncStep.at(step - 1); }
    const CustomTextView& syncStepResult(unsigned step) const { return mSyncStepResult.at(step - 1); }
    // Step line 1 is always shown; 2 to 4 as isStepTextVisible says.
    bool stepLineVisible(unsigned step) const { return mStepLineVisible.at(step - 1); }
    const CustomTextView& deviceText() const { return mDeviceText; }
    const CustomTextView& errorText() const { return mErrorText; }

private:
    void setStatusText(unsigned step, CustomTextView& text);
    // The run the page shows is over: the sync ended, or the satellite-only
    // update reported its result.
    bool runOver() const;
    // Each on a line of its own after what the device text already holds.
    void addMovesStored(bool newLine);
    // What the load stored of a device whose logs stay on this computer.
    void addLogsKeptHere(bool newLine);
    void showErrorMessage(unsigned step);
    std::string localized(const std::string& key) const;

    const Localization& mLocalization;
    TransferViewHost& mHost;
    RepeatingTimers& mTimers;

    std::array<int, 5> mStepResults{};
    unsigned mCurrentStep = 0;
    int mCurrentStepProgress = 0;
    int mStoredMoveCount = 0;
    int mLogsLeftOut = 0;
    bool mLeftOutForRoom = false;
    bool mSyncEnded = false;
    bool mLogsStayLocal = false;
    int mLogsStored = 0;
    bool mDeviceGone = false;
    std::string mDeviceName;
    int mSgeeTimer = 0;

    std::string mHeader;
    std::array<CustomTextView, 4> mSyncStep;
    std::array<CustomTextView, 4> mSyncStepResult;
    std::array<bool, 4> mStepLineVisible{{true, false, false, false}};
    CustomTextView mDeviceText;
    CustomTextView mErrorText;
};

} // namespace Zembrin
