/*
 * Builds the connect page's state from a synchronization record and handles the page's clicks.
 * updateView clears and refills the four text views between beginEditing and endEditing. It
 * chooses between the firmware notice and the satellite-data link, adds the completed-update note
 * when show(true) came first, shifts the controls, sets the header and arms a one-shot header
 * refresh. connectClicked disables Connect, checks reachability and sends a probe. The probe's
 * answer is ignored once the view is gone; otherwise it re-enables the button and either opens
 * sign-in or shows the no-internet text.
 */
#include "src/GUI/Zembrin2/ConnectToPathovaView.h"

#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/NetworkUtilities.h"
#include "src/GUI/Zembrin2/PageTexts.h"
#include "src/GUI/Zembrin2/Utils.h"

namespace Zembrin {

ConnectToPathovaView::ConnectToPathovaView(const Localization& localization, ConnectViewHost& host, HeadProbe& probe,
                                           Reachability& reachability, RepeatingTimers& timers, Layout layout)
    : ConnectPage(ProgressBar(ProgressBar::Host::Page, true)),
      mLocalization(localization),
      mHost(host),
      mProbe(probe),
      mReachability(reachability),
      mTimers(timers),
      mLayout(layout)
{
    // Connect starts enabled; otherwise connectClicked would ignore the first click.
    mConnectButton.enabled = true;
}

ConnectToPathovaView::~ConnectToPathovaView()
{
    // Cancels a pending header refresh, whose callback captures this, before the view is
    // destroyed.
    stopHeaderTimer();
}

std::string ConnectToPathovaView::localized(const std::string& key) const
{
    return mLocalization.localizedString(key);
}

void ConnectToPathovaView::setReasons(const std::string& deviceName)
{
    // The reasons may name the device ("{0}"); a text that does not keeps
    // its words. A key the web service refused is why the page is back: it
    // takes the first reason's place (connecting it is what the user did).
    std::string reasons;
    // Each reason ends with a newline, so the three reasons stand on separate lines.
    for (const char* key : {mKeyRefused ? "CONNECT_KEY_REFUSED" : "CONNECT_WHY_TO_CONNECT_TEXT1",
                            "CONNECT_WHY_TO_CONNECT_TEXT2", "CONNECT_WHY_TO_CONNECT_TEXT3"})
        reasons += localized(key) + "\n";
    mWhyToConnectText.setContentFromPlainText(replacePlaceholder(reasons, deviceName));
}

void ConnectToPathovaView::updateView(const Synchronization* record)
{
    // A null record leaves everything as it was, including the running header timer.
    if (!record)
        return;
    // Both values are kept for setReasons, which toggleConnectButtonBasedOnInternetConnectivity
    // calls again later without a record.
    mDeviceName = record->deviceName;
    mKeyRefused = record->keyRefused;
    mConnectButton.keyEquivalent = "\r";

    // Opening every text resets it to empty, black and left aligned. Together with the cleared
    // flags below, this means nothing from the previous record survives the rebuild.
    CustomTextView* const texts[] = {&mWhyToConnectText, &mFirmwareUpdateAvailableText, &mUpdateSgeeText,
                                     &mUpdateDoneText};
    for (CustomTextView* text : texts)
        text->beginEditing();
    mUpdateAvailableBorderVisible = false;
    mUpdateLineVisible = false;
    mUpdateDoneBorderVisible = false;

    // Sizes must be set before any text is added, because each run takes the size in force when it
    // is added.
    mWhyToConnectText.setFontSize(ColorsAndFonts::smallFontSize());
    mFirmwareUpdateAvailableText.setFontSize(ColorsAndFonts::mediumFontSize());
    // The picture is the connected device's; another device's picture must
    // not stay behind when this one has none.
    const std::optional<std::string> image = deviceImageName(record->deviceName);
    mFirmwareUpdateAvailableText.setStatusIconName(image.value_or(std::string()));
    mFirmwareUpdateAvailableText.centerStatusIcon(true);

    mConnectButton.title = localized("CONNECT_BUTTON_CONNECT");
    mConnectButton.titleColor = ColorsAndFonts::colorFromRGB(235, 235, 235);
    mConnectButton.background = ColorsAndFonts::colorFromRGB(173, 25, 37);

    setReasons(record->deviceName);

    if (record->firmwareUpdateAvailable) {
        mUpdateButton.enabled = true;
        // When an update is offered, the tiny size replaces the medium size set just above for the
        // notice text.
        mFirmwareUpdateAvailableText.setFontSize(ColorsAndFonts::tinyFontSize());
        const std::string offered =
            firmwareVersionText(mLocalization, record->deviceName, record->firmwareVersion) + "\n";
        // A pending application update disables the firmware button and offers the "zb_update"
        // link, which linkClicked sends to startUpdate.
        if (mHost.updateAvailable()) {
            // The application has to be updated before the device can be.
            mFirmwareUpdateAvailableText.setFontColor(Color::black());
            mFirmwareUpdateAvailableText.addContentFromPlainText(
                offered + replacePlaceholder(localized("ESW_ZEMBRIN_UPDATE_NOTIFICATION") + "\n", record->deviceName));
            mFirmwareUpdateAvailableText.addLink("zb_update", localized("UPDATE_NOW"));
            mUpdateButton.enabled = false;
        } else {
            mFirmwareUpdateAvailableText.setFontColor(
                ColorsAndFonts::shared().color("greyText").value_or(Color::black()));
            mFirmwareUpdateAvailableText.addContentFromPlainText(offered + localized("CONNECT_UPDATE_AVAILABLE_NOTE"));
        }
        mUpdateButton.title = localized("UPDATEWITHOUTSAVE_BUTTON_CONTINUE");
        mUpdateLine = replacePlaceholder(localized("CONNECT_UPDATE_AVAILABLE"), record->deviceName);
        // Style 3 falls to styleOf's default, so the notice's frame is shown but draws neither
        // fill nor frame.
        mUpdateAvailableBorder.setBgColor(3);
        mUpdateAvailableBorderVisible = true;
        mUpdateLineVisible = true;
        mUpdateSgeeTextVisible = false;
    } else {
        // The address "sgee" is the one that linkClicked matches to startSgeeSync.
        mUpdateSgeeText.addLink("sgee", localized("GET_SATELLITEDATA_LINK"));
        mUpdateSgeeTextVisible = true;
    }

    // The flag comes from the last show() call and stays set across later refreshes until show()
    // changes it.
    if (mShowFirmwareUpdated) {
        mUpdateDoneText.setStatusIconName("icon_ok");
        mUpdateDoneText.centerStatusIcon(true);
        mUpdateDoneText.setAlign(TextAlignment::Center);
        mUpdateDoneText.addContentFromPlainText(localized("FW_UPDATE_COMPLETED") + " ");
        if (record->firmwareSettingsRestorePending)
            mUpdateDoneText.addContentFromPlainText(localized("FW_UPDATE_SETTINGS_RESTORED_LATER") + " ");
        // The notes address is not one that linkClicked matches, so that click returns false and
        // is left to the text view.
        if (const std::optional<std::string> notes = releaseNotesUrl(record->deviceName))
            mUpdateDoneText.addLink(*notes, localized("FWUPDATE_WHATS_NEW"));
        // Style 0 gives the done note a yellow fill with its frame.
        mUpdateDoneBorder.setBgColor(0);
        mUpdateDoneBorderVisible = true;
    }

    moveControls(mShowFirmwareUpdated);
    // Only now do the rebuilt runs replace what each view shows.
    for (CustomTextView* text : texts)
        text->endEditing();
    updateConnectedDeviceStatus(record);

    // One refresh of the header 10 s on, from this record; a newer refresh
    // of the page replaces it.
    stopHeaderTimer();
    // The lambda holds its own copy of the record, so it does not depend on the caller's record
    // after updateView returns.
    const Synchronization copy = *record;
    mHeaderTimer = mTimers.start(kHeaderRefresh, [this, copy] {
        // Stopping the timer inside its own tick makes the refresh happen once.
        stopHeaderTimer();
        updateConnectedDeviceStatus(&copy);
    });
    BaseView::updateView(record);
}

void ConnectToPathovaView::updateConnectedDeviceStatus(const Synchronization* record)
{
    // A null record or an empty device name keeps the previous header.
    if (!record || record->deviceName.empty())
        return;
    mHeader = deviceHeaderName(record->deviceName) + " " + localized("EMAILADDRESSVIEW_HEADER");
}

void ConnectToPathovaView::stopHeaderTimer()
{
    // 0 stands for no timer; resetting to 0 keeps headerTimerRunning accurate.
    if (mHeaderTimer != 0) {
        mTimers.stop(mHeaderTimer);
        mHeaderTimer = 0;
    }
}

// Moves the controls down or up by at most one step. From a zero shift, the done text at 290
// stands above the limit of 280, so moving down sets mShift to 50. A second move down sees 240 and
// does nothing. Moving up at 240 brings the shift back to 0.
void ConnectToPathovaView::moveControls(bool down)
{
    // The layout's positions as they stand now: every control but the
    // note's frame moves together.
    const float chargingY = mLayout.chargingIndicatorY - mShift;
    const float doneTextY = mLayout.doneTextY - mShift;
    // The test is true only for a negative shift, meaning the controls stand above the layout; no
    // move is then made.
    if (chargingY > mLayout.chargingIndicatorY)
        return;
    if (down && doneTextY > kDoneTextLimit)
        mShift += kShift;
    else if (!down && doneTextY <= kDoneTextLimit)
        mShift -= kShift;
}

void ConnectToPathovaView::connectClicked()
{
    if (!mConnectButton.enabled)
        return;
    // The button stays disabled until the probe answers, so repeated clicks start no second check.
    mConnectButton.enabled = false;
    const std::string url = mHost.signInUrl();
    const bool online = canReachSite(mReachability, url);
    // mAlive dies with the view, so lock() fails afterwards and a late answer touches nothing.
    std::weak_ptr<bool> alive = mAlive;
    mProbe.probe(url, [this, alive, online](int status) {
        if (alive.lock())
            toggleConnectButtonBasedOnInternetConnectivity(online, status);
    });
}

void ConnectToPathovaView::toggleConnectButtonBasedOnInternetConnectivity(bool online, int status)
{
    // Re-enabled whatever the outcome, so the user can try again.
    mConnectButton.enabled = true;
    mWhyToConnectText.beginEditing();
    // Sign-in needs both the reachability check and a 200 answer from the probe; either failing
    // shows the no-internet text instead of the reasons.
    const bool signIn = online && status == kPageOk;
    if (signIn) {
        setReasons(mDeviceName);
    } else {
        mWhyToConnectText.setContentFromPlainText(
            localized("EMAILADDRESSVIEW_CONNECTTOPATHOVA_BUTTON_NOINTERNETCONNECTION_TOOLTIP") + "\n");
    }
    mWhyToConnectText.endEditing();
    // The header timer is stopped here in both outcomes.
    stopHeaderTimer();
    if (signIn)
        mHost.showPathovaAuthenticationView();
}

void ConnectToPathovaView::updateClicked()
{
    // The button is disabled while an application update waits, so a click then does nothing.
    if (!mUpdateButton.enabled)
        return;
    mHost.showFirmwareUpdateConfirmation();
}

bool ConnectToPathovaView::linkClicked(const std::string& link)
{
    if (link == "zb_update") {
        // The result of startUpdate is not used; the link counts as handled either way.
        mHost.startUpdate();
        return true;
    }
    if (link == "sgee") {
        mHost.startSgeeSync();
        return true;
    }
    return false;
}

} // namespace Zembrin
