/*
 * Fills the home page's texts from the state the main window last prepared. One of the show
 * operations sets the flags, the count and the device name, and updateView turns them into three
 * things: the notification text with its icon and frame, either the numbered instructions or the
 * service notice, and the version text. The flags persist across refreshes, so each refresh
 * rebuilds every text from them; they change only through the next show call or
 * noteUpdateAvailable. linkClicked answers the two link names that updateView puts into the
 * notification text, "update" and "sync".
 */
#include "src/GUI/Zembrin2/InstructionsView.h"

#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/PageTexts.h"
#include "src/GUI/Zembrin2/Utils.h"

namespace Zembrin {

InstructionsView::InstructionsView(const Localization& localization, InstructionsViewHost& host)
    : InstructionsPage(ProgressBar(ProgressBar::Host::Page, true)), mLocalization(localization), mHost(host)
{
}

std::string InstructionsView::localized(const std::string& key) const
{
    return mLocalization.localizedString(key);
}

// Leaves mServerUnreachable as it was; clearing mShowUnderMaintenance is enough to hide the
// service notice, since both of its accessors require that flag.
void InstructionsView::showMovesPending(int pendingMoves, bool noInternetConnection, bool updateAvailable)
{
    mPendingMoveCount = pendingMoves;
    mNoInternetConnection = noInternetConnection;
    mUpdateAvailable = updateAvailable;
    mShowSettingsChanged = false;
    mShowUnderMaintenance = false;
}

void InstructionsView::showServerDown()
{
    mShowSettingsChanged = false;
    mShowUnderMaintenance = true;
    mServerUnreachable = false;
    mPendingMoveCount = 0;
    mUpdateAvailable = false;
}

void InstructionsView::showServerUnreachable()
{
    // showServerDown resets mServerUnreachable to false, so the flag has to be set after that
    // call, not before.
    showServerDown();
    mServerUnreachable = true;
}

void InstructionsView::showSettingsChangedNotification(const std::string& deviceName)
{
    // The pending count and the update flag are kept, but updateView checks this flag first, so
    // the pending-moves notice stays hidden while it is set.
    mShowSettingsChanged = true;
    mShowUnderMaintenance = false;
    mDisconnectedDeviceName = deviceName;
}

void InstructionsView::updateView(const Synchronization* record)
{
    // The frame and its colour start cleared on each refresh; only a branch that adds a notice
    // makes the frame visible again, so a refresh with nothing to report shows no frame.
    mBorderVisible = false;
    mBorder.setBgColor(0);

    CustomTextView* const texts[] = {&mNotificationText, &mInstructionsText1, &mInstructionsText2,
                                     &mInstructions1,    &mInstructions2,     &mVersionText};
    for (CustomTextView* text : texts)
        text->beginEditing();
    // Only the first five views take the medium size; the version text, last in the array, keeps
    // its own.
    for (std::size_t i = 0; i < 5; ++i)
        texts[i]->setFontSize(ColorsAndFonts::mediumFontSize());
    mNotificationText.centerStatusIcon(false);
    // The icon stays with the text view between refreshes; a refresh with
    // no notice must not leave the last notice's icon beside empty text.
    mNotificationText.setStatusIconName("");

    if (mUpdateAvailable) {
        mNotificationText.setStatusIconName("icon_notok");
        mNotificationText.addLink("update", localized("NEW_VERSION_NOTIFICATION"));
        mNotificationText.addContentFromPlainText("\n");
        mBorderVisible = true;
    }

    // Settings changed wins over pending moves: with both set, only the settings notice appears,
    // with its placeholder filled by the device name, below the update link if there is one.
    if (mShowSettingsChanged) {
        mNotificationText.setStatusIconName("icon_notok");
        mNotificationText.addContentFromPlainText(
            replacePlaceholder(localized("SETTINGS_CHANGED_NOTIFY") + "\n" + localized("RECONNECTED_DEVICE_TO_SEND_MOVES"),
                               mDisconnectedDeviceName));
        mBorderVisible = true;
    } else if (mPendingMoveCount > 0) {
        mNotificationText.setStatusIconName("icon_notok");
        // One pending move picks the singular key; with 3 the plural text gets "3" for its
        // placeholder. Without internet the connection notice is put in front, and the replacement
        // runs over the whole joined text.
        std::string text = localized(mPendingMoveCount == 1 ? "INFO_ONE_MOVE_PENDING" : "INFO_MOVES_PENDING") + " " +
                           localized("INFO_NOT_YET_SENT") + " ";
        if (mNoInternetConnection)
            text = localized("INFO_NO_INTERNET_CONNECTION") + "\n\n" + text;
        mNotificationText.addContentFromPlainText(replacePlaceholder(text, std::to_string(mPendingMoveCount)));
        // The send link needs a sync record; without one the text asks for the device to be
        // reconnected instead.
        if (record)
            mNotificationText.addLink("sync", localized("BUTTON_SEND_NOW"));
        else
            mNotificationText.addContentFromPlainText(localized("RECONNECTED_DEVICE_TO_SEND_MOVES"));
        mBorderVisible = true;
    }

    // The header is set while the big size is in force and the body is added after the switch to
    // the small size; the frame gets its own background and the device picture is hidden.
    if (mShowUnderMaintenance) {
        mNotificationText.setFontSize(ColorsAndFonts::bigFontSize());
        mNotificationText.setStatusIconName(mServerUnreachable ? "icon_notok" : "under_maintenance");
        mNotificationText.setContentFromPlainText(
            localized(mServerUnreachable ? "SERVICE_UNREACHABLE_HEADER" : "UNDER_MAINTENANCE_HEADER"));
        mNotificationText.setFontSize(ColorsAndFonts::smallFontSize());
        mNotificationText.addContentFromPlainText(
            "\n" + localized(mServerUnreachable ? "SERVICE_UNREACHABLE_TEXT" : "UNDER_MAINTENANCE_TEXT"));
        mBorder.setBgColor(3);
        mBorderVisible = true;
        mImageVisible = false;
    } else {
        mInstructions1.setContentFromPlainText("1.");
        mInstructions2.setContentFromPlainText("2.");
        mInstructionsText1.setContentFromPlainText(localized("INSTRUCTION_TEXT1"));
        mInstructionsText2.setContentFromPlainText(localized("INSTRUCTION_TEXT2") + " ");
        mInstructionsText2.addLink(applicationPageUrl(mHost.serverEnvironment()), localized("HOW_DO_I_DO_THIS"));
        mImageVisible = true;
    }

    mVersionText.setContentFromPlainText(getVersionText(localized("ZEMBRIN_VERSION"), mHost.serverEnvironment()));

    // Editing is closed on all six views, matching the begin calls, before the base class refresh
    // runs.
    for (CustomTextView* text : texts)
        text->endEditing();
    BaseView::updateView(record);
}

bool InstructionsView::linkClicked(const std::string& link)
{
    // Plain web links return false so the text view opens them; any link other than the two names
    // below returns false too.
    if (link.compare(0, 7, "http://") == 0)
        return false;
    if (link == "sync") {
        mHost.startSync(false);
        return true;
    }
    if (link == "update") {
        // The result of startUpdate is not used; the click counts as handled either way.
        mHost.startUpdate();
        return true;
    }
    return false;
}

} // namespace Zembrin
