/*
 * Fills the texts, buttons, progress and visibility flags of the firmware pages from the latest
 * sync record and the localized strings, and leaves drawing to the toolkit side. Each updateView
 * rebuilds its texts between beginEditing and endEditing, then calls BaseView::updateView. The
 * update and recovery pages switch between an introduction with a button and a progress bar.
 * showFirmwareUpdateIntro sets that introduction, and showFirmwareUpdateStarted or a click clears
 * it. When the application itself has an update, both pages lead with a notice whose in-page link
 * clickedOnLink turns into an application update through the host. The recovery page also marks a
 * forced update started from it, so that a failure of that update shows the contact text.
 */
#include "src/GUI/Zembrin2/FirmwarePages.h"
#include "src/GUI/Zembrin2/PageTexts.h"

#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/Synchronization.h"
#include "src/GUI/Zembrin2/Utils.h"

namespace Zembrin {

namespace {

// Not an address: clickedOnLink takes any link equal to this name and handles it in the page,
// instead of letting it reach the URL opener.
const char* const kApplicationUpdateLink = "zb_update";
const char* const kNotOkIcon = "icon_notok";

// The notice asking for the application's own update first, with the link
// that starts it.
void putApplicationUpdateNotice(CustomTextView& text, const Localization& localization,
                                const std::string& deviceName)
{
    text.setStatusIconName(kNotOkIcon);
    // The device name fills the notice's placeholder; the trailing newline puts the link on its
    // own line below.
    text.addContentFromPlainText(
        replacePlaceholder(localization.localizedString("ESW_ZEMBRIN_UPDATE_NOTIFICATION"), deviceName) + "\n");
    text.addLink(kApplicationUpdateLink, localization.localizedString("UPDATE_NOW"));
}

} // namespace

// ---- the update page ----

FirmwareUpdateView::FirmwareUpdateView(const Localization& localization, FirmwarePagesHost& host)
    : mLocalization(localization), mHost(host)
{
}

// Only records the state; nothing changes on screen until the next updateView.
void FirmwareUpdateView::showFirmwareUpdateIntro(bool forced)
{
    mShowIntro = true;
    mForce = forced;
}

void FirmwareUpdateView::showFirmwareUpdateStarted()
{
    // A new update starts the bar at zero, not at the percentage the previous update reached.
    mProgress = 0;
    mShowIntro = false;
}

void FirmwareUpdateView::updateView(const Synchronization* record)
{
    // A null record keeps the name and version from the last record, so a plain redraw still names
    // the device.
    if (record) {
        mDeviceName = record->deviceName;
        mFwVersion = record->firmwareVersion;
    }
    auto localized = [this](const char* key) { return mLocalization.localizedString(key); };

    // All three texts are opened for editing here, filled below, and closed together at the end.
    for (CustomTextView* text : {&mUpdateText, &mButtonInfoText, &mUpdateZembrinText}) {
        text->beginEditing();
        text->setFontSize(ColorsAndFonts::mediumFontSize());
    }
    // These are reset on every redraw, because a previous redraw with an application update
    // pending disabled the button and showed the border.
    mButtonInfoText.setAlign(TextAlignment::Right);
    mUpdateText.setStatusIconName(kNotOkIcon);
    mUpdateText.centerStatusIcon(false);
    mUpdateZembrinBorderVisible = false;
    mUpdateButton.enabled = true;

    // Only during the introduction: the update button stays disabled until the application is
    // updated, so a firmware update cannot be started from this page meanwhile.
    if (mShowIntro && mHost.applicationUpdateAvailable()) {
        putApplicationUpdateNotice(mUpdateZembrinText, mLocalization, mDeviceName);
        mUpdateZembrinBorderVisible = true;
        mUpdateButton.enabled = false;
    }

    // With an empty firmware version, only the name part is kept, ending in a space before the
    // newline.
    std::string version = replacePlaceholder(localized("FWUPDATE_VERSION"), mDeviceName) + " ";
    if (!mFwVersion.empty()) {
        // The name is in already, so only the version's placeholder is left.
        version += "- " + localized("FW_VERSION");
        version = replacePlaceholder(version, mFwVersion);
    }
    version += "\n" + localized("TRANSFER_INFO_DONT_REMOVE_DEVICE") + "\n" + localized("CONNECT_UPDATE_AVAILABLE_NOTE");
    mUpdateText.addContentFromPlainText(version);

    // In the introduction the button replaces the progress bar. The info line next to the button
    // shows only when the update was not forced, e.g. mForce false gives mButtonInfoVisible true.
    if (mShowIntro) {
        mUpdateButton.title = localized("UPDATEWITHOUTSAVE_BUTTON_CONTINUE");
        mUpdateText.addContentFromPlainText("\n");
        // The release notes link appears only when releaseNotesUrl knows an address for this
        // device name.
        if (auto notes = releaseNotesUrl(mDeviceName))
            mUpdateText.addLink(*notes, localized("FWUPDATE_WHATS_NEW"));
        mButtonInfoText.setContentFromPlainText(localized("FW_UPDATE_MANDATORY") + ":");
        mProgressBarVisible = false;
        mUpdateButton.visible = true;
        mButtonInfoVisible = !mForce;
    } else {
        mProgressBarVisible = true;
        mUpdateButton.visible = false;
        mButtonInfoVisible = false;
        // Uses the last value from showFirmwareUpdateProgress, which is 0 right after
        // showFirmwareUpdateStarted.
        mProgressBar.setProgressPercent(mProgress);
    }

    mUpdateText.endEditing();
    mButtonInfoText.endEditing();
    mUpdateZembrinText.endEditing();
    BaseView::updateView(record);
}

void FirmwareUpdateView::updateClicked()
{
    // The forced flag given with the introduction is passed on, so a forced update stays forced
    // when the user confirms it.
    mHost.startFirmwareUpdate(mForce);
}

bool FirmwareUpdateView::clickedOnLink(const std::string& link)
{
    // False lets the caller open the link as an address, as with the release notes link.
    if (link != kApplicationUpdateLink)
        return false;
    mHost.startApplicationUpdate();
    return true;
}

// ---- the confirmation page ----

UpdateWithoutSavingView::UpdateWithoutSavingView(const Localization& localization, FirmwarePagesHost& host)
    : mLocalization(localization), mHost(host)
{
}

// Uses nothing from the record; the page is the same for every device.
void UpdateWithoutSavingView::updateView(const Synchronization* record)
{
    mInfoText.beginEditing();
    mInfoText.setStatusIconName(kNotOkIcon);
    mInfoText.setFontSize(ColorsAndFonts::mediumFontSize());
    mInfoText.setContentFromPlainText(mLocalization.localizedString("UPDATEWITHOUTSAVE_WARNING"));
    mInfoText.endEditing();

    mNoteText.beginEditing();
    mNoteText.setFontSize(ColorsAndFonts::tinyFontSize());
    // Falls back to black when the shared palette has no "greyText" colour.
    mNoteText.setFontColor(ColorsAndFonts::shared().color("greyText").value_or(Color::black()));
    mNoteText.setContentFromPlainText(mLocalization.localizedString("CONNECT_UPDATE_AVAILABLE_NOTE"));
    mNoteText.endEditing();

    mBack.title = mLocalization.localizedString("UPDATEWITHOUTSAVE_BUTTON_BACK");
    mContinue.title = mLocalization.localizedString("UPDATEWITHOUTSAVE_BUTTON_CONTINUE");
    BaseView::updateView(record);
}

// ---- the failure page ----

FirmwareUpdateFailedView::FirmwareUpdateFailedView(const Localization& localization)
    : mLocalization(localization)
{
}

void FirmwareUpdateFailedView::updateView(const Synchronization* record)
{
    // As on the update page, a null record keeps the last name and version.
    if (record) {
        mDeviceName = record->deviceName;
        mFwVersion = record->firmwareVersion;
    }
    auto localized = [this](const char* key) { return mLocalization.localizedString(key); };

    mVersionText.beginEditing();
    mVersionText.setFontSize(ColorsAndFonts::mediumFontSize());
    mVersionText.setContentFromPlainText(firmwareVersionText(mLocalization, mDeviceName, mFwVersion));
    mVersionText.endEditing();

    mFailedText.beginEditing();
    mFailedText.setFontSize(ColorsAndFonts::bigFontSize());
    mFailedText.setStatusIconName(kNotOkIcon);
    mFailedText.setContentFromPlainText("\n" + localized("FW_UPDATE_FAILED") + "\n");
    mFailedText.endEditing();

    mInfoText.beginEditing();
    mInfoText.setFontSize(ColorsAndFonts::smallFontSize());
    // The two paragraphs are joined first; the device name then replaces the placeholder in the
    // joined text.
    mInfoText.setContentFromPlainText(replacePlaceholder(
        localized("FW_UPDATE_FAILED_TEXT1") + "\n\n" + localized("FW_UPDATE_FAILED_TEXT2"), mDeviceName));
    mInfoText.endEditing();

    mBorder.setBgColor(1);
    BaseView::updateView(record);
}

// ---- the success page ----

FirmwareUpdateSucceededView::FirmwareUpdateSucceededView(const Localization& localization)
    : mLocalization(localization)
{
}

void FirmwareUpdateSucceededView::updateView(const Synchronization* record)
{
    // The record's values are kept, so a redraw with a null record repeats the last outcome.
    if (record) {
        mStoredMoveCount = record->storedMoveCount;
        mSyncFailed = record->syncFailed;
        mSettingsRestorePending = record->firmwareSettingsRestorePending;
        mDeviceName = record->deviceName;
    }
    auto localized = [this](const char* key) { return mLocalization.localizedString(key); };

    mInfoText.beginEditing();
    mInfoText.setFontSize(ColorsAndFonts::mediumFontSize());
    mInfoText.setStatusIconName("icon_ok");
    mInfoText.centerStatusIcon(false);
    // Each sentence ends in a space, so the optional ones and the link run on as one paragraph.
    mInfoText.setContentFromPlainText(localized("FW_UPDATE_COMPLETED") + " ");
    if (mSyncFailed)
        mInfoText.addContentFromPlainText(localized("FW_UPDATE_RESTORE_FAILED") + " ");
    if (mSettingsRestorePending)
        mInfoText.addContentFromPlainText(localized("FW_UPDATE_SETTINGS_RESTORED_LATER") + " ");
    if (auto notes = releaseNotesUrl(mDeviceName))
        mInfoText.addLink(*notes, localized("FWUPDATE_WHATS_NEW"));
    // A sync after the update that stored nothing (a belt keeps no moves)
    // has no count to tell.
    if (mStoredMoveCount > 0) {
        mInfoText.addContentFromPlainText("\n\n");
        // countedText is given both keys and the count; a count of 3, for example, is shown with
        // its number.
        mInfoText.addContentFromPlainText(
            "\n" + countedText(mLocalization, "INFO_ONE_MOVE_STORED", "INFO_N_MOVES_STORED", mStoredMoveCount) +
            "\n");
    }
    mInfoText.endEditing();
    BaseView::updateView(record);
}

// ---- the recovery page ----

DeviceRecoveryView::DeviceRecoveryView(const Localization& localization, FirmwarePagesHost& host)
    : mLocalization(localization), mHost(host)
{
}

std::string DeviceRecoveryView::localized(const std::string& key) const
{
    return mLocalization.localizedString(key);
}

void DeviceRecoveryView::showFirmwareUpdateStarted()
{
    mProgress = 0;
    mShowIntro = false;
}

void DeviceRecoveryView::updateView(const Synchronization* record)
{
    // The started-here mark lives only while the forced update it started
    // is the step being shown.
    if (mStep != ForcedFirmware)
        mUpdateHere = UpdateHere::None;
    // Unlike the other pages, a null record clears the device name but keeps the last firmware
    // version.
    mDeviceName = record ? record->deviceName : std::string();
    if (record)
        mFwVersion = record->firmwareVersion;

    // The application update notice takes over the whole page and returns early. The step is not
    // handled then, so a Reset step does not ask the host for a new check until the notice is
    // gone.
    if (mShowIntro && mHost.applicationUpdateAvailable()) {
        mZembrinUpdateText.beginEditing();
        mZembrinUpdateText.setFontSize(ColorsAndFonts::mediumFontSize());
        mZembrinUpdateText.setStatusIconName(kNotOkIcon);
        mZembrinUpdateText.centerStatusIcon(false);
        mZembrinUpdateText.setContentFromPlainText("\n" + localized("TRANSFER_INFO_DONT_REMOVE_DEVICE"));
        mZembrinUpdateText.endEditing();

        mUpdateZembrinText.beginEditing();
        mUpdateZembrinText.setFontSize(ColorsAndFonts::mediumFontSize());
        putApplicationUpdateNotice(mUpdateZembrinText, mLocalization, mDeviceName);
        mUpdateZembrinText.endEditing();

        mFirmwareBoxVisible = false;
        mRecoveryBoxVisible = false;
        mUpdateZembrinVisible = true;
        BaseView::updateView(record);
        return;
    }

    switch (mStep) {
    case Reset:
        mUpdateZembrinVisible = false;
        mFirmwareBoxVisible = false;
        mRecoveryBoxVisible = false;
        // Every redraw while the step is Reset asks the host for a new recovery check, with all
        // boxes hidden.
        mHost.deviceRecovery();
        break;
    case ForcedFirmware:
        mFirmwareBoxVisible = true;
        mRecoveryBoxVisible = true;
        mUpdateZembrinVisible = false;
        // The introduction offers the forced update with a button. After a click or
        // showFirmwareUpdateStarted, the progress bar takes the button's place.
        if (mShowIntro) {
            mRecoveryText.beginEditing();
            mRecoveryText.setFontSize(ColorsAndFonts::mediumFontSize());
            mRecoveryText.setStatusIconName(kNotOkIcon);
            mRecoveryText.centerStatusIcon(false);
            mRecoveryText.setContentFromPlainText(localized("FW_RECOVERY_AVAILABLE_NOTE"));
            mRecoveryText.endEditing();

            mFirmwareUpdateText.beginEditing();
            mFirmwareUpdateText.setStatusIconName(kNotOkIcon);
            mFirmwareUpdateText.centerStatusIcon(false);
            mFirmwareUpdateText.setContentFromPlainText("\n");
            mFirmwareUpdateText.endEditing();

            mButtonInfoText.beginEditing();
            mButtonInfoText.setFontSize(ColorsAndFonts::mediumFontSize());
            mButtonInfoText.setContentFromPlainText(replacePlaceholder(localized("FWUPDATE_VERSION") + " ", mDeviceName) +
                                                    "\n\n" + localized("FW_RECOVERY_NEEDED"));
            mButtonInfoText.endEditing();

            mButton.title = localized("UPDATEWITHOUTSAVE_BUTTON_CONTINUE");
            mButton.visible = true;
            mButton.enabled = true;
            mButtonInfoVisible = true;
            mProgressBarVisible = false;
        } else {
            mProgressBarVisible = true;
            mButton.visible = false;
            mButtonInfoVisible = false;
        }
        mProgressBar.setProgressPercent(mProgress);
        // Run last, so that a failed update started here replaces the firmware box with the
        // contact text.
        updateViewToContactCS();
        break;
    case ForcedFirmwareNoRestore:
    case ContactCenter:
        updateViewToContactCS();
        break;
    // Invalid and unknown steps leave every visibility flag as the previous redraw set it.
    default:
        break;
    }
    BaseView::updateView(record);
}

void DeviceRecoveryView::updateViewToContactCS()
{
    // For example: step ForcedFirmware, a click here left the mark Running or Checking, and the
    // host's getFirmwareUpdatedSuccesfully() is false. That gives true, and the contact text is
    // shown. The ContactCenter step shows it in every case.
    const bool failedAfterUpdateHere = (mStep == ForcedFirmware || mStep == ForcedFirmwareNoRestore) &&
                                       getFirmwareUpdateProcessStartedInAppDelegate() &&
                                       !mHost.getFirmwareUpdatedSuccesfully();
    // Otherwise the boxes stay as the step set them.
    if (mStep != ContactCenter && !failedAfterUpdateHere)
        return;
    mUpdateZembrinVisible = false;
    mFirmwareBoxVisible = false;
    mRecoveryBoxVisible = true;
    mRecoveryText.beginEditing();
    mRecoveryText.setFontSize(ColorsAndFonts::mediumFontSize());
    mRecoveryText.setContentFromPlainText(localized("FW_RECOVERY_FAILED"));
    mRecoveryText.endEditing();
}

void DeviceRecoveryView::firmwareUpdateClicked()
{
    // The introduction is cleared and the button disabled, so a second click cannot start another
    // update. The update from this page is always forced.
    mShowIntro = false;
    mButton.enabled = false;
    mUpdateHere = UpdateHere::Running;
    mHost.startFirmwareUpdate(true);
}

bool DeviceRecoveryView::takeFirmwareUpdateStartedHere()
{
    // Hands out the Running mark once: the first call returns true and moves it to Checking, and
    // later calls return false until the next click.
    if (mUpdateHere != UpdateHere::Running)
        return false;
    mUpdateHere = UpdateHere::Checking;
    return true;
}

bool DeviceRecoveryView::clickedOnLink(const std::string& link)
{
    // Same handling as on the update page: only the application update link is taken here.
    if (link != kApplicationUpdateLink)
        return false;
    mHost.startApplicationUpdate();
    return true;
}

} // namespace Zembrin
