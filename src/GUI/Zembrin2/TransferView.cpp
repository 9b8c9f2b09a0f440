#include "src/GUI/Zembrin2/TransferView.h"

#include <cctype>
#include <cstdio>

#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/PageTexts.h"

namespace Zembrin {

namespace {

Color namedColor(const char* name)
{
    return ColorsAndFonts::shared().color(name).value_or(Color::black());
}

std::string trimmedRight(std::string text)
{
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

} // namespace

TransferView::TransferView(const Localization& localization, TransferViewHost& host, RepeatingTimers& timers)
    : BaseView(ProgressBar(ProgressBar::Host::Page, true)),
      mLocalization(localization),
      mHost(host),
      mTimers(timers)
{
}

TransferView::~TransferView()
{
    stopSgeeTimer();
}

std::string TransferView::localized(const std::string& key) const
{
    return mLocalization.localizedString(key);
}

void TransferView::showSyncStep(unsigned step, bool succeeded, bool unauthorized)
{
    if (step > 4)
        return;
    if (step == 0) {
        mStepResults.fill(NotReported);
        mLogsLeftOut = 0;
        mLeftOutForRoom = false;
        mSyncEnded = false;
        mLogsStayLocal = false;
        mLogsStored = 0;
        mDeviceGone = false;
    }
    mCurrentStep = step;
    mCurrentStepProgress = 0;
    mStepResults[step] = succeeded ? Succeeded : (unauthorized ? FailedUnauthorized : Failed);
    if (step == 3) {
        startSgeeTimer();
    } else if (step == 4) {
        stopSgeeTimer();
        mSyncEnded = true;
    }
}

void TransferView::showSyncEnded(const TransferEnd& end)
{
    mSyncEnded = true;
    mLogsStayLocal = end.logsStayLocal;
    mLogsStored = end.logsStored;
    if (end.settingsNotWritable && mStepResults[2] == Failed)
        mStepResults[2] = NotForDevice;
    if (end.loadNotImplemented && mCurrentStep == 1 && mStepResults[1] == Failed)
        mStepResults[1] = NotForDevice;
    if (!onlySgeeUpdate())
        stopSgeeTimer();
}

bool TransferView::runOver() const
{
    return onlySgeeUpdate() ? mStepResults[4] != NotReported : mSyncEnded;
}

void TransferView::showLoadIncomplete(int logsLeftOut, bool diskFull)
{
    mCurrentStep = 1;
    mCurrentStepProgress = 0;
    mStepResults[1] = LoadIncomplete;
    mLogsLeftOut = logsLeftOut;
    mLeftOutForRoom = diskFull;
}

void TransferView::showSgeeSync()
{
    mStepResults.fill(NotReported);
    mLogsLeftOut = 0;
    mLeftOutForRoom = false;
    mSyncEnded = false;
    mLogsStayLocal = false;
    mLogsStored = 0;
    mDeviceGone = false;
    mCurrentStep = 4;
    mCurrentStepProgress = 0;
    startSgeeTimer();
}

void TransferView::showDeviceDisconnected()
{
    mDeviceGone = true;
    // Decide first, then mark: marking one step changes what runs. After a
    // failed step only a progress report says that the next one had begun:
    // a load that failed because the device went took the sync with it.
    std::array<bool, 5> running{};
    const bool afterFailure = !onlySgeeUpdate() && mStepResults[mCurrentStep] == Failed;
    for (unsigned step = 1; step <= 4; ++step)
        running[step] = isInProgress(step) && (!afterFailure || mCurrentStepProgress > 0);
    // The moves go up from the library on this computer: the upload goes on
    // without the device, and its own report tells how it went.
    if (running[kMovesStep] && !onlySgeeUpdate())
        return;
    for (unsigned step = 1; step <= 4; ++step)
        if (running[step])
            mStepResults[step] = Failed;
    // Every other step needs the device: the sync goes no further.
    mSyncEnded = true;
}

bool TransferView::onlySgeeUpdate() const
{
    return mCurrentStep >= 3 && mStepResults[1] == NotReported && mStepResults[2] == NotReported &&
           mStepResults[3] == NotReported;
}

bool TransferView::isInProgress(unsigned step) const
{
    if (step < 1 || step > 4)
        return false;
    if (onlySgeeUpdate())
        return step == 4 && mStepResults[4] == NotReported;
    // Whatever the step before it reported, the next one runs until the
    // sync has ended: a failed step ends some syncs and not others.
    return mStepResults[step] == NotReported && step == mCurrentStep + 1 && mStepResults[mCurrentStep] != NotReported &&
           !mSyncEnded;
}

bool TransferView::isStepTextVisible(unsigned step) const
{
    if (step < 1 || step > 4)
        return false;
    if (onlySgeeUpdate())
        return mCurrentStep + 1 >= step;
    // Reported steps, and the one that runs now.
    return step == 1 || mStepResults[step] != NotReported || isInProgress(step);
}

void TransferView::setStatusText(unsigned step, CustomTextView& text)
{
    text.setFontColor(Color::black());
    if (isInProgress(step)) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%d%%", mCurrentStepProgress);
        text.setContentFromPlainText(buffer);
        return;
    }
    switch (mStepResults[step]) {
    case Failed:
    case FailedUnauthorized:
    case LoadIncomplete:
        text.setFontColor(namedColor("redText"));
        text.setContentFromPlainText("- " + localized("TRANSFER_FAILED"));
        break;
    case Succeeded:
        text.setContentFromPlainText("- " + localized("TRANSFER_OK"));
        break;
    case NotForDevice:
        text.setContentFromPlainText("- " + localized("TRANSFER_NOT_FOR_DEVICE"));
        break;
    default:
        text.setContentFromPlainText("");
        break;
    }
}

void TransferView::showErrorMessage(unsigned step)
{
    std::string message = localized("TRANSFER_FAILED_" + std::to_string(step));
    if (step == 1 || step == 2)
        message = replacePlaceholder(message, mDeviceName);
    const bool over = runOver();
    // Only what happened after the failure tells whether steps follow it:
    // a load that ended the sync keeps its one message in the device text.
    if (step == 1 && over && mCurrentStep <= 1) {
        mDeviceText.setFontSize(ColorsAndFonts::tinyFontSize());
        mDeviceText.setContentFromPlainText(message);
        mErrorText.setContentFromPlainText("");
        return;
    }
    std::string note;
    if (mLogsStayLocal) {
        // Counted among the moves waiting to be sent, they never will be.
        message += " " + replacePlaceholder(localized("TRANSFER_LOGS_STAY_LOCAL"), mDeviceName);
    } else if ((step == 2 || step == 3) && (over || mStepResults[3] != NotReported)) {
        // Only once this sync has tried the moves is what still waits
        // waiting for a later one.
        const int pending = mHost.getPendingMoveCount();
        // With nothing waiting there is nothing to count.
        if (pending > 0) {
            message += " " + localized("TRANSFER_FAILED_DATA_WILL_BE_SENT_LATER");
            note = countedText(mLocalization, "INFO_ONE_MOVE_PENDING", "INFO_MOVES_PENDING", pending) + " ";
        }
    }
    mErrorText.setContentFromPlainText(message);
    // The device stays until the steps after the failure have run; one that
    // has left is told neither.
    const std::string deviceText =
        mDeviceGone ? trimmedRight(note)
                    : note + localized(over ? "TRANSFER_INFO_REMOVE_DEVICE" : "TRANSFER_INFO_DONT_REMOVE_DEVICE");
    mDeviceText.setContentFromPlainText(deviceText);
    if (mStepResults[3] == Succeeded)
        addMovesStored(!deviceText.empty());
}

void TransferView::addLogsKeptHere(bool newLine)
{
    const std::string lead = newLine ? "\n" : "";
    mDeviceText.addContentFromPlainText(
        lead + countedText(mLocalization, "TRANSFER_ONE_LOG_STORED", "TRANSFER_N_LOGS_STORED", mLogsStored) + " " +
        replacePlaceholder(localized("TRANSFER_LOGS_STAY_LOCAL"), mDeviceName));
}

void TransferView::addMovesStored(bool newLine)
{
    const std::string lead = newLine ? "\n" : "";
    mDeviceText.addContentFromPlainText(
        lead + countedText(mLocalization, "INFO_ONE_MOVE_STORED", "INFO_N_MOVES_STORED", mStoredMoveCount) + " ");
    mDeviceText.addLink(mHost.scoreboardUrl(), localized("BUTTON_VIEW_MOVES_IN_PATHOVA"));
}

void TransferView::updateView(const Synchronization* record)
{
    if (record) {
        mDeviceName = record->deviceName;
        mStoredMoveCount = record->storedMoveCount;
    }

    mDeviceText.beginEditing();
    for (unsigned i = 0; i < 4; ++i) {
        mSyncStep[i].beginEditing();
        mSyncStepResult[i].beginEditing();
    }
    mErrorText.beginEditing();

    for (auto& step : mSyncStep)
        step.setFontSize(ColorsAndFonts::mediumFontSize());
    mDeviceText.setFontSize(ColorsAndFonts::bigFontSize());
    mErrorText.setFontSize(ColorsAndFonts::tinyFontSize());

    if (onlySgeeUpdate())
        for (unsigned i = 0; i < 3; ++i)
            mSyncStep[i].setFontColor(namedColor("greyText"));

    if (record && !record->deviceName.empty())
        mHeader = deviceHeaderName(record->deviceName) + " " + localized("EMAILADDRESSVIEW_HEADER");

    for (unsigned step = 1; step <= 4; ++step) {
        mSyncStep[step - 1].setContentFromPlainText(localized("TRANSFER_INFO_" + std::to_string(step)));
        setStatusText(step, mSyncStepResult[step - 1]);
    }

    bool errorShown = false;
    for (unsigned step = 1; step <= 3 && !errorShown; ++step) {
        if (mStepResults[step] == Failed) {
            showErrorMessage(step);
            errorShown = true;
        }
    }

    // The load's failure stays in view while the later steps report theirs.
    if (mStepResults[1] == LoadIncomplete) {
        const std::string leftOut =
            mLeftOutForRoom
                ? countedText(mLocalization, "TRANSFER_LOG_NOT_STORED_DISK_FULL", "TRANSFER_LOGS_NOT_STORED_DISK_FULL",
                              mLogsLeftOut)
                : countedText(mLocalization, "TRANSFER_LOG_LEFT_OUT", "TRANSFER_LOGS_LEFT_OUT", mLogsLeftOut);
        if (errorShown)
            mErrorText.addContentFromPlainText(" " + leftOut);
        else
            mErrorText.setContentFromPlainText(leftOut);
    }

    mStepLineVisible[0] = true;
    for (unsigned step = 2; step <= 4; ++step)
        mStepLineVisible[step - 1] = isStepTextVisible(step);

    if (!errorShown) {
        // The device may go only once the run is over: the satellite step
        // runs as step 4 before it reports.
        // A device that has left is told neither: only what the steps that
        // need no device still do is shown.
        const std::string removal =
            mDeviceGone ? std::string()
                        : localized(runOver() ? "TRANSFER_INFO_REMOVE_DEVICE" : "TRANSFER_INFO_DONT_REMOVE_DEVICE");
        // The satellite-only update stores no moves: the count and the link
        // belong to a sync's own moves step. A sync that ended at its
        // settings step as designed stored the device's logs here, and only
        // here.
        const bool moves = (mCurrentStep == 3 || mCurrentStep == 4) && !onlySgeeUpdate();
        const bool logsHere = !moves && mLogsStayLocal && runOver();
        // Nothing said about the device, no mark beside the nothing.
        if (removal.empty() && !moves && !logsHere)
            mDeviceText.setStatusIconName("");
        else
            mDeviceText.setStatusIconName(runOver() ? "icon_ok" : "icon_notok");
        mDeviceText.setContentFromPlainText(removal);
        if (moves)
            addMovesStored(!removal.empty());
        else if (logsHere)
            addLogsKeptHere(!removal.empty());
    }

    mDeviceText.endEditing();
    for (unsigned i = 0; i < 4; ++i) {
        mSyncStep[i].endEditing();
        mSyncStepResult[i].endEditing();
    }
    mErrorText.endEditing();
    BaseView::updateView(record);
}

void TransferView::startSgeeTimer()
{
    // A second start replaces the first, so one counter runs at a time.
    stopSgeeTimer();
    mSgeeTimer = mTimers.start(kSgeeTick, [this] { updateSgeeCounter(); });
}

void TransferView::stopSgeeTimer()
{
    if (mSgeeTimer != 0) {
        mTimers.stop(mSgeeTimer);
        mSgeeTimer = 0;
    }
}

void TransferView::updateSgeeCounter()
{
    // The completion flag belongs to the satellite-only update; in a normal
    // sync it may be left over from an earlier one and is not this step's.
    if (onlySgeeUpdate() && mHost.sgeeSyncWasCompleted()) {
        mStepResults[4] = mHost.sgeeSyncStatus() == 0 ? Succeeded : Failed;
        stopSgeeTimer();
        updateView(nullptr);
        return;
    }
    if (mCurrentStep != 4)
        return;
    const int progress = mCurrentStepProgress;
    if (progress >= 99)
        stopSgeeTimer();
    mCurrentStepProgress = progress + 1;
    updateView(nullptr);
}

} // namespace Zembrin
