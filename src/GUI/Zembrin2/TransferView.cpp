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
    }
    mCurrentStep = step;
    mCurrentStepProgress = 0;
    mStepResults[step] = succeeded ? Succeeded : (unauthorized ? FailedUnauthorized : Failed);
    if (step == 3)
        startSgeeTimer();
    else if (step == 4)
        stopSgeeTimer();
}

void TransferView::showLoadIncomplete(int logsLeftOut)
{
    mCurrentStep = 1;
    mCurrentStepProgress = 0;
    mStepResults[1] = LoadIncomplete;
    mLogsLeftOut = logsLeftOut;
}

void TransferView::showSgeeSync()
{
    mStepResults.fill(NotReported);
    mLogsLeftOut = 0;
    mCurrentStep = 4;
    mCurrentStepProgress = 0;
    startSgeeTimer();
}

void TransferView::showDeviceDisconnected()
{
    // Decide first, then mark: marking one step changes what runs.
    std::array<bool, 5> running{};
    for (unsigned step = 1; step <= 4; ++step)
        running[step] = isInProgress(step);
    for (unsigned step = 1; step <= 4; ++step)
        if (running[step])
            mStepResults[step] = Failed;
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
    const int before = mStepResults[mCurrentStep];
    // The sync goes on after an incomplete load and after moves that could
    // not be sent (the satellite step follows).
    return mStepResults[step] == NotReported && step == mCurrentStep + 1 &&
           (before == Succeeded || before == FailedUnauthorized || before == LoadIncomplete ||
            (step == 4 && before == Failed));
}

bool TransferView::isStepTextVisible(unsigned step) const
{
    if (step < 1 || step > 4)
        return false;
    return mCurrentStep + 1 >= step && (mStepResults[step - 1] != Failed || step == 4);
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
    std::string note;
    if (step == 2 || step == 3) {
        const int pending = mHost.getPendingMoveCount();
        // With nothing waiting there is nothing to count.
        if (pending > 0) {
            message += " " + localized("TRANSFER_FAILED_DATA_WILL_BE_SENT_LATER");
            note = replacePlaceholder(localized("INFO_MOVES_PENDING"), std::to_string(pending)) + " ";
        }
    }
    if (step == 1) {
        mDeviceText.setFontSize(ColorsAndFonts::tinyFontSize());
        mDeviceText.setContentFromPlainText(message);
        mErrorText.setContentFromPlainText("");
    } else {
        mErrorText.setContentFromPlainText(message);
        // After failed moves the satellite step still talks to the device.
        const bool stillSyncing = step == 3 && mCurrentStep < 4;
        mDeviceText.setContentFromPlainText(
            note + localized(stillSyncing ? "TRANSFER_INFO_DONT_REMOVE_DEVICE" : "TRANSFER_INFO_REMOVE_DEVICE"));
    }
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
            replacePlaceholder(localized(mLogsLeftOut == 1 ? "TRANSFER_LOG_LEFT_OUT" : "TRANSFER_LOGS_LEFT_OUT"),
                               std::to_string(mLogsLeftOut));
        if (errorShown)
            mErrorText.addContentFromPlainText(" " + leftOut);
        else
            mErrorText.setContentFromPlainText(leftOut);
    }

    mStepLineVisible[0] = true;
    for (unsigned step = 2; step <= 4; ++step)
        mStepLineVisible[step - 1] = isStepTextVisible(step);

    if (!errorShown) {
        // The satellite step runs as step 4 before it reports: the device
        // may go only once the file is written.
        if (mCurrentStep == 4 && mStepResults[4] != NotReported) {
            mDeviceText.setStatusIconName("icon_ok");
            mDeviceText.setContentFromPlainText(localized("TRANSFER_INFO_REMOVE_DEVICE"));
        } else {
            mDeviceText.setStatusIconName("icon_notok");
            mDeviceText.setContentFromPlainText(localized("TRANSFER_INFO_DONT_REMOVE_DEVICE"));
        }
        if (mCurrentStep == 3 || mCurrentStep == 4) {
            mDeviceText.addContentFromPlainText(
                "\n" + replacePlaceholder(localized("INFO_N_MOVES_STORED"), std::to_string(mStoredMoveCount)) + " ");
            mDeviceText.addLink(mHost.scoreboardUrl(), localized("BUTTON_VIEW_MOVES_IN_PATHOVA"));
        }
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
