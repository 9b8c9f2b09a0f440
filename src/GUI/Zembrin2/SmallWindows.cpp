/*
 * Implements the window-free logic of the status-bar menu, the language menu items, the fades, the
 * notification panel and the help window; the Qt surfaces only carry out what these methods
 * decide. The menu keeps its items as data, tells its surface through the changed callback when
 * they change, and forwards a chosen item to its host. Each panel owns a Fader over its own
 * surface, and that Fader drives the opacity through the shared repeating timers. The notification
 * panel adds a second timer that starts the fade-out.
 */
#include "src/GUI/Zembrin2/SmallWindows.h"

#include <filesystem>
#include <utility>

#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/Utils.h"

namespace Zembrin {

// ---- status-bar menu ----

MainMenu::MainMenu(const Localization& localization, MainMenuHost& host) : mLocalization(localization), mHost(host)
{
    // This runs before setChanged can be called, so building the menu notifies nobody.
    populate();
}

void MainMenu::populate()
{
    auto localized = [this](const char* key) { return mLocalization.localizedString(key); };
    // Separators are disabled Action::None items. Synchronize and the forced firmware update start
    // disabled until the port enables them.
    mItems = {
        {localized("MAIN_MENU_OPENINSTRUCTIONS"), Action::OpenInstructions, true},
        {"", Action::None, false},
        {localized("MAIN_MENU_OPTION_SYNCHRONIZE"), Action::Synchronize, false},
        {localized("MAIN_MENU_FORCE_FW_UPDATE"), Action::ForceFirmwareUpdate, false},
        {"", Action::None, false},
        {localized("MAIN_MENU_QUIT"), Action::Quit, true},
    };
    if (mChanged)
        mChanged();
}

void MainMenu::setEnabled(Action action, bool enabled)
{
    // Every item with that action changes; in the list built by populate there is exactly one.
    for (Item& item : mItems)
        if (item.action == action)
            item.enabled = enabled;
    if (mChanged)
        mChanged();
}

void MainMenu::updateSyncronizeMenuItem(bool enabled)
{
    setEnabled(Action::Synchronize, enabled);
}

void MainMenu::updateForceFwUpdateMenuItem(bool enabled)
{
    setEnabled(Action::ForceFirmwareUpdate, enabled);
}

void MainMenu::choose(std::size_t index)
{
    // Separators are built disabled, so they also end here, as does an index past the end.
    if (index >= mItems.size() || !mItems[index].enabled)
        return;
    switch (mItems[index].action) {
    case Action::OpenInstructions:
        mHost.showInstructions(true);
        break;
    case Action::Synchronize:
        mHost.startSync(false);
        break;
    case Action::ForceFirmwareUpdate:
        mHost.showFirmwareUpdateIntro(true);
        break;
    case Action::Quit:
        mHost.quit();
        break;
    case Action::None:
        break;
    }
}

// ---- language menu items ----

LanguageItemLook languageItemLook(std::size_t index, std::size_t count, double width, double height,
                                  bool highlighted, bool current)
{
    LanguageItemLook look;
    look.rect = {0, 0, width, height};
    // With count 3 and height 20, item 0 gets y -4 and height 24, item 2 gets height 24, and item
    // 1 is unchanged; with count 1, item 0 gets both changes, so y -4 and height 28.
    if (index == 0) {
        look.rect.y -= 4;
        look.rect.height += 4;
    }
    if (count > 0 && index + 1 == count)
        look.rect.height += 4;
    look.fill = highlighted ? Color::white() : Color::black();
    look.title = highlighted ? Color::black() : Color::white();
    if (current)
        look.tickImage = highlighted ? LanguageItemLook::kItemOnStateImage : "tick_white";
    return look;
}

// ---- fades ----

void Fader::stop()
{
    // A timer id of 0 means no fade is running.
    if (mTimer != 0)
        mTimers.stop(mTimer);
    mTimer = 0;
    mFadingOut = false;
}

void Fader::fadeIn(double interval)
{
    int from = 0;
    if (mSurface.isVisible()) {
        // Fading in or shown: nothing to do. Fading out: turn back from
        // where it is, or the new content goes with the old.
        if (!mFadingOut)
            return;
        // Fading out at step 3 (opacity 0.7) gives from 7, so the next tick sets 0.8 without
        // resetting or reshowing the window.
        from = 10 - mSteps;
    }
    stop();
    // A hidden window starts fully transparent before it is shown, so it never flashes at full
    // opacity.
    if (from == 0) {
        mSurface.setOpacity(0);
        mSurface.showInFront();
    }
    mSteps = from;
    mTimer = mTimers.start(interval, [this] {
        ++mSteps;
        mSurface.setOpacity(mSteps / 10.0);
        if (mSteps >= 10)
            stop();
    });
}

void Fader::fadeOut(double interval)
{
    if (!mSurface.isVisible())
        return;
    stop();
    mSteps = 0;
    mFadingOut = true;
    // stop clears mFadingOut before close, so a later fadeIn on the closed window starts from
    // zero.
    mTimer = mTimers.start(interval, [this] {
        ++mSteps;
        mSurface.setOpacity(1.0 - mSteps / 10.0);
        if (mSteps >= 10) {
            stop();
            mSurface.close();
        }
    });
}

// ---- notification panel ----

NotificationWindow::NotificationWindow(NotificationSurface& surface, RepeatingTimers& timers)
    : mSurface(surface), mTimers(timers), mFader(surface, timers)
{
}

NotificationWindow::~NotificationWindow()
{
    // The pending hide captures this, so it must not fire after destruction; the Fader member
    // stops its own timer.
    stopHideTimer();
}

void NotificationWindow::stopHideTimer()
{
    if (mHideTimer != 0)
        mTimers.stop(mHideTimer);
    mHideTimer = 0;
}

void NotificationWindow::showNotification(const std::string& text)
{
    if (auto area = mSurface.availableScreenArea()) {
        // Computed in single precision, as the panel's frame is.
        const float x = float(area->x) + float(area->width) - float(mSurface.width()) - float(kEdgeGap);
        mSurface.moveTo(x, area->y);
    }
    mSurface.setText(text);
    mFader.fadeIn(kFadeInterval);
    // A new notification within the shown time restarts the full 10 seconds.
    stopHideTimer();
    mHideTimer = mTimers.start(kShownSeconds, [this] { hideNotification(); });
}

void NotificationWindow::hideNotification()
{
    stopHideTimer();
    mFader.fadeOut(kFadeInterval);
}

void NotificationWindow::windowShouldClose()
{
    stopHideTimer();
    mFader.stop();
}

// ---- help window ----

HelpWindow::HelpWindow(HelpSurface& surface, RepeatingTimers& timers, const Localization& localization,
                       std::string resourceFolder, WindowRect mainWindowSize)
    : mSurface(surface),
      mFader(surface, timers),
      mLocalization(localization),
      mResourceFolder(std::move(resourceFolder)),
      mMainWindowSize(mainWindowSize)
{
}

std::string HelpWindow::pagePath() const
{
    // The name comes from the localization table's own ASCII names; a
    // language without its page shows the English one.
    const std::string own = mResourceFolder + "Help_" + mLocalization.currentLanguageAsAscii() + ".htm";
    std::error_code error;
    // With the error_code overload, a missing or unreadable file gives false instead of throwing.
    if (std::filesystem::is_regular_file(own, error))
        return own;
    return mResourceFolder + "Help_English.htm";
}

void HelpWindow::refreshContent()
{
    mSurface.load(fileUrl(pagePath()));
}

void HelpWindow::show(double x, double y)
{
    if (mSurface.isVisible())
        return;
    refreshContent();
    // With screen height 900, y 700, main height 400 and help height 300, the main window's top is
    // 200 and the help window's top is 300, so both bottoms sit at 700.
    const double mainTop = mSurface.screenHeight() - y;
    mSurface.moveTo(x + mMainWindowSize.width + kGap, mainTop + mMainWindowSize.height - mSurface.height());
    mFader.fadeIn(kFadeInterval);
}

} // namespace Zembrin
