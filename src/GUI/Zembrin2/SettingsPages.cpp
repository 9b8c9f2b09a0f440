/*
 * Builds the settings page and the diagnostics page as data, from copies taken out of Settings and
 * the localized strings. It turns the drawing side's check box and link events into calls on
 * Settings, the login items and the host. Each updateView rebuilds its page's texts from scratch,
 * so the settings page redraws itself after a device is removed. The diagnostics page keeps the
 * last record it was given, to tell whether a user is signed in. Device entries are laid out from
 * the list's bottom upward with fixed frames, which grow by what the wrap measure reports.
 */
#include "src/GUI/Zembrin2/SettingsPages.h"

#include <algorithm>

#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/Platform.h"
#include "src/GUI/Zembrin2/Utils.h"

namespace Zembrin {

namespace {

// Link targets that come back through clickedOnLink. On the settings page, any other target is
// taken as the serial that a device's remove link carries.
const char* const kDiagnosticsLink = "diagnostics";
const char* const kSendLogsLink = "sendLogs";
// Shown in bold in place of a device name that is empty.
const char* const kNamelessDevice = "Vaskel Quillon";

} // namespace

// Lower-cases byte by byte: ASCII letters directly, and the two-byte UTF-8 forms of the Latin-1
// capitals by raising their second byte by 0x20. Every other byte, and so every other script, is
// left as it is.
std::string lowerCaseText(const std::string& text)
{
    std::string lower = text;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(lower[i]);
        if (c >= 'A' && c <= 'Z') {
            lower[i] = static_cast<char>(c + ('a' - 'A'));
        } else if (c == 0xC3 && i + 1 < lower.size()) {
            // U+00C0 to U+00DE, but not the multiplication sign U+00D7.
            const unsigned char next = static_cast<unsigned char>(lower[i + 1]);
            // Example: "É" is C3 89 and becomes C3 A9, "é". The multiplication sign C3 97 is left
            // alone, because C3 B7 would be the division sign.
            if (next >= 0x80 && next <= 0x9E && next != 0x97)
                lower[i + 1] = static_cast<char>(next + 0x20);
            // Skips the second byte, so that it is never taken as a character of its own.
            ++i;
        }
    }
    return lower;
}

void putVersionText(CustomTextView& text, const Localization& localization, int server)
{
    text.beginEditing();
    text.setContentFromPlainText(getVersionText(localization.localizedString("ZEMBRIN_VERSION"), server));
    if (auto notes = releaseNotesUrl("Zembrin2"))
        text.addLink(*notes, localization.localizedString("RELEASE_NOTES"));
    text.endEditing();
}

// ---- settings ----

SettingsView::SettingsView(const Localization& localization, Settings& settings, LoginItems& loginItems,
                           SettingsPagesHost& host, DateFormatter formatDate)
    : mLocalization(localization),
      mSettings(settings),
      mLoginItems(loginItems),
      mHost(host),
      mFormatDate(std::move(formatDate))
{
}

std::string SettingsView::localized(const std::string& key) const
{
    return mLocalization.localizedString(key);
}

void SettingsView::updateView(const Synchronization* record)
{
    mBackTitle = localized("LINK_BACK");

    mDiagnostics.beginEditing();
    mDiagnostics.setBoldFont(false);
    mDiagnostics.setFontSize(ColorsAndFonts::smallFontSize());
    mDiagnostics.setAlign(TextAlignment::Right);
    mDiagnostics.addLink(kDiagnosticsLink, localized("DIAGNOSTICS_TITLE"));
    mDiagnostics.endEditing();

    // Example: a localized "SETTINGS" gives the header "Zembrin settings".
    mHeader = "Zembrin " + lowerCaseText(localized("MAIN_MENU_SETTINGS"));

    mCheckBoxBorder.setBgColor(2);
    // One copy, taken under the settings' lock, so the three check boxes and the server shown
    // below all come from the same moment.
    const SettingsData data = mSettings.data();
    mCheckBoxes[int(Option::OpenPathova)] = {localized("MAIN_MENU_OPTION_OPENPATHOVA"), data.openPathovaWhenMovesSent};
    mCheckBoxes[int(Option::AutoStart)] = {localized("MAIN_MENU_OPTION_AUTOSTART"), data.autostart};
    mCheckBoxes[int(Option::SyncTime)] = {localized("MAIN_MENU_OPTION_SYNC_TIME"), data.syncTime};

    // addUserDevices only appends, so the old entries must go first, or each refresh would list
    // every device again.
    mDevices.clear();
    addUserDevices();
    mScrollHeight = std::min(mListHeight, kListMaxHeight);
    // Set from the count alone. Three entries of the usual height already make 80·3 − 6 = 234
    // points, more than the 158 that are shown.
    mScrolledToTop = mDevices.size() >= 3;

    putVersionText(mVersion, mLocalization, data.server);
    BaseView::updateView(record);
}

void SettingsView::addUserDevices()
{
    float y = 0;
    for (const User& user : mSettings.users()) {
        for (const UserDevice& device : user.devices) {
            // One entry per device, in the order of users and then of their devices. The box
            // starts at kEntryBox and is moved up by the height of the entries below it.
            DeviceEntry entry{kEntryBox, CustomTextView(), device.deviceId, kEntryText};
            entry.box.y = y;
            CustomTextView& text = entry.text;
            text.beginEditing();
            text.setAlign(TextAlignment::Right);
            text.setBoldFont(true);
            text.setFontSize(ColorsAndFonts::mediumFontSize());
            text.setContentFromPlainText(device.deviceName.empty() ? kNamelessDevice : device.deviceName);
            text.setBoldFont(false);
            text.setFontSize(ColorsAndFonts::smallFontSize());
            // Left blank when the device never synced or when no formatter was given.
            const std::string date = device.lastSyncDate && mFormatDate ? mFormatDate(*device.lastSyncDate) : "";
            const std::string lead = localized("DEVICE_CONNECTED_TO_USER") + " ";
            text.addContentFromPlainText("\n\n" + lead + user.email + "\n" + localized("LAST_SYNC_DATE") + " " + date +
                                         "\n");
            text.addLink(device.deviceId, localized("COMMAND_REMOVE"));
            text.endEditing();
            // Without a measure, the entries keep their fixed size, and a wrapped line may be cut.
            if (mWrapGrowth) {
                const float grown = mWrapGrowth(text, kEntryText.width);
                if (grown > 0) {
                    // Text frame and box grow together, so the text still fits its box and `y`
                    // below pushes the later entries up by the same amount.
                    entry.textFrame.height += grown;
                    entry.box.height += grown;
                }
            }
            // Example: two usual entries stand at y = 0 and y = 80.
            y += entry.box.height + kEntryGap;
            mDevices.push_back(std::move(entry));
        }
    }
    // The last gap is dropped: two usual entries give 160 − 6 = 154 points.
    mListHeight = mDevices.empty() ? 0 : y - kEntryGap;
}

float SettingsView::entryTopFromListTop(const DeviceEntry& entry) const
{
    // Turns the bottom-up `box.y` into a top-down offset. With two usual entries (list 154), the
    // first has top 154 − 0 − 74 = 80 and the second has top 0.
    return mListHeight - entry.box.y - entry.box.height;
}

void SettingsView::checkBoxChanged(Option option, bool on)
{
    switch (option) {
    case Option::OpenPathova:
        mSettings.setOpenPathovaWhenMovesSent(on);
        break;
    case Option::AutoStart:
        mSettings.setAutostart(on);
        // The setting and the system's own login item are both set, so the two agree.
        mLoginItems.set(on);
        break;
    case Option::SyncTime:
        mSettings.setSyncTime(on);
        mHost.setSyncDeviceTime(on);
        break;
    }
    // Updates the cached check box so the page shows the new state without a full refresh.
    mCheckBoxes[int(option)].on = on;
}

bool SettingsView::clickedOnLink(const std::string& link)
{
    if (link == kDiagnosticsLink) {
        mHost.showDiagnostics();
        return true;
    }
    // The page is rebuilt right away so the removed entry disappears from the list.
    mHost.removeUserDevice(link);
    updateView(nullptr);
    return true;
}

// ---- diagnostics ----

DiagnosticsView::DiagnosticsView(const Localization& localization, const Settings& settings, SettingsPagesHost& host)
    : mLocalization(localization), mSettings(settings), mHost(host)
{
}

bool DiagnosticsView::lacksUser() const
{
    // False when no record has been seen yet, so the notice stays hidden until a record says a
    // value is missing.
    return mLastRecord && (mLastRecord->userEmail.empty() || mLastRecord->userKey.empty());
}

void DiagnosticsView::updateView(const Synchronization* record)
{
    auto localized = [this](const char* key) { return mLocalization.localizedString(key); };
    // A copy, because the caller's record may not outlive this call and clickedOnLink consults it
    // later.
    mLastRecord = record ? std::optional<Synchronization>(*record) : std::nullopt;

    mHeader = localized("DIAGNOSTICS_BUTTON_TITLE");
    mBackTitle = localized("LINK_BACK");
    mBorder.setBgColor(2);

    mInstructions.beginEditing();
    mInstructions.setFontSize(ColorsAndFonts::mediumFontSize());
    mInstructions.setContentFromPlainText(localized("DIAGNOSTICS_INSTRUCTIONS") + "\n\n");
    mInstructions.addLink(kSendLogsLink, localized("DIAGNOSTICS_BUTTON_TITLE"));
    mInstructions.endEditing();

    putVersionText(mVersion, mLocalization, mSettings.server());

    mError.beginEditing();
    mErrorVisible = lacksUser();
    if (mErrorVisible) {
        mError.setStatusIconName("icon_notok");
        mError.addContentFromPlainText(localized("DIAGNOSTIC_NOEMAIL_FOUND_MESSAGE1") + "\n\n");
        mError.addLink(applicationPageUrl(mSettings.server()), localized("DIAGNOSTIC_NOEMAIL_FOUND_MESSAGE2"));
    }
    mError.endEditing();
    BaseView::updateView(record);
}

bool DiagnosticsView::clickedOnLink(const std::string& link)
{
    if (link != kSendLogsLink)
        return false;
    // The notice is on the page: the user must sign in first.
    if (lacksUser())
        return true;
    if (!mHost.confirm(mLocalization.localizedString("DIAGNOSTICS_CONFIRMATION_TITLE"),
                       mLocalization.localizedString("DIAGNOSTIC_CONFIRMATION_YES_BUTTON"),
                       mLocalization.localizedString("DIAGNOSTIC_CONFIRMATION_NO_BUTTON")))
        return true;
    // Nothing is started while an earlier sending still runs.
    if (mHost.stillSendingLogs())
        return false;
    mHost.sendLogs();
    return true;
}

} // namespace Zembrin
