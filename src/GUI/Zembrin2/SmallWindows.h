#pragma once

// The status-bar menu, the language menu's items, the notification panel
// and the help window, as data and timed steps free of any window system.
// The Qt side supplies the surfaces (a tray menu, a frameless tool window,
// a text browser) and draws what these decide.
//
// Main thread only; timers fire on the main thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/GUI/Zembrin2/ColorsAndFonts.h"
#include "src/GUI/Zembrin2/TransferView.h"
#include "src/GUI/Zembrin2/WindowPorts.h"

namespace Zembrin {

class Localization;

struct WindowRect {
    double x = 0;
    double y = 0; // top edge; y grows downwards
    double width = 0;
    double height = 0;
};

// ---- status-bar menu ----

class MainMenuHost {
public:
    virtual ~MainMenuHost() = default;
    virtual void showInstructions(bool withPendingMoves) = 0;
    virtual void startSync(bool force) = 0;
    virtual void showFirmwareUpdateIntro(bool forced) = 0;
    // Ends the application; the settings are written first.
    virtual void quit() = 0;
};

class MainMenu : public StatusMenuPort {
public:
    enum class Action { None, OpenInstructions, Synchronize, ForceFirmwareUpdate, Quit };
    struct Item {
        std::string title; // empty for a separator
        Action action = Action::None;
        bool enabled = true;
        bool separator() const { return action == Action::None; }
    };
    static constexpr const char* kTooltip = "Zembrin for Pathova";
    static constexpr const char* kIcon = "ZembrinIcon";

    MainMenu(const Localization& localization, MainMenuHost& host);

    // Builds the items anew: both commands disabled until the delegate
    // enables them again. Also the answer to "LanguageChanged".
    void populate();

    void updateSyncronizeMenuItem(bool enabled) override;
    void updateForceFwUpdateMenuItem(bool enabled) override;

    const std::vector<Item>& items() const { return mItems; }
    // Runs the item's action; a disabled item or a separator does nothing.
    void choose(std::size_t index);

    // The menu's surface rebuilds itself when the items change.
    void setChanged(std::function<void()> changed) { mChanged = std::move(changed); }

private:
    void setEnabled(Action action, bool enabled);

    const Localization& mLocalization;
    MainMenuHost& mHost;
    std::vector<Item> mItems;
    std::function<void()> mChanged;
};

// ---- language menu items ----

struct LanguageItemLook {
    WindowRect rect; // the drawn rectangle, relative to the item's own frame
    Color fill;
    Color title;
    double titleX = 20;
    double titleY = 4;
    // The check mark in (5, 5, 10, 10): "tick_white", or while highlighted
    // kItemOnStateImage, the menu's own on-state mark; none for other
    // languages.
    std::optional<std::string> tickImage;
    static constexpr const char* kItemOnStateImage = "onState";
};

// The first item grows 4 points upwards, the last 4 points downwards, so
// the two cover the menu's margins; light on dark, inverted while
// highlighted.
LanguageItemLook languageItemLook(std::size_t index, std::size_t count, double width, double height,
                                  bool highlighted, bool current);

// ---- fades ----

// What a fading window offers.
class FadingSurface {
public:
    virtual ~FadingSurface() = default;
    virtual bool isVisible() const = 0;
    virtual void setOpacity(double opacity) = 0;
    // Shows the window in front as the key window.
    virtual void showInFront() = 0;
    virtual void close() = 0;
};

// Fades in or out in ten steps of 0.1, one step per interval, on a timer:
// the main loop keeps running between steps. A new fade stops the one
// running.
class Fader {
public:
    Fader(FadingSurface& surface, RepeatingTimers& timers) : mSurface(surface), mTimers(timers) {}
    ~Fader() { stop(); }
    Fader(const Fader&) = delete;
    Fader& operator=(const Fader&) = delete;

    // Nothing for a window already visible, unless it is fading out: that
    // fade is turned back into a fade-in from where it stands.
    void fadeIn(double interval);
    // Nothing for a window that is not visible; the window closes at the end.
    void fadeOut(double interval);
    void stop();
    bool running() const { return mTimer != 0; }

private:
    FadingSurface& mSurface;
    RepeatingTimers& mTimers;
    int mTimer = 0;
    int mSteps = 0;
    bool mFadingOut = false;
};

// ---- notification panel ----

class NotificationSurface : public FadingSurface {
public:
    virtual void setText(const std::string& text) = 0;
    virtual void moveTo(double x, double y) = 0;
    virtual double width() const = 0;
    // The screen's area left for windows; none without a screen.
    virtual std::optional<WindowRect> availableScreenArea() const = 0;
};

class NotificationWindow : public NotificationWindowPort {
public:
    static constexpr double kShownSeconds = 10.0;
    static constexpr double kFadeInterval = 0.05;
    static constexpr double kEdgeGap = 2.0;

    NotificationWindow(NotificationSurface& surface, RepeatingTimers& timers);
    ~NotificationWindow() override;

    void showNotification(const std::string& text) override;
    // The user closed the panel: the pending hide ends with it.
    void windowShouldClose();
    bool hideTimerRunning() const { return mHideTimer != 0; }

private:
    void hideNotification();
    void stopHideTimer();

    NotificationSurface& mSurface;
    RepeatingTimers& mTimers;
    Fader mFader;
    int mHideTimer = 0;
};

// ---- help window ----

class HelpSurface : public FadingSurface {
public:
    virtual void setTitle(const std::string& title) = 0;
    virtual void load(const std::string& url) = 0;
    virtual void moveTo(double x, double y) = 0;
    virtual double height() const = 0;
    // The height of the screen the windows stand on.
    virtual double screenHeight() const = 0;
};

class HelpWindow : public HelpWindowPort {
public:
    static constexpr double kGap = 10.0;
    static constexpr double kFadeInterval = 0.02;

    // `mainWindowSize` is the main window's width and height; the page
    // comes from `resourceFolder` (ending in "/").
    HelpWindow(HelpSurface& surface, RepeatingTimers& timers, const Localization& localization,
               std::string resourceFolder, WindowRect mainWindowSize);

    void setTitle(const std::string& title) override { mSurface.setTitle(title); }
    // Beside the main window whose top-left corner is (x, y), y counted up
    // from the screen's bottom as the main window reports its origin;
    // bottoms aligned. An open help window stays where it is and keeps its
    // page.
    void show(double x, double y) override;
    // Loads the current language's page, the English one when it has none.
    void refreshContent() override;
    std::string pagePath() const;

private:
    HelpSurface& mSurface;
    Fader mFader;
    const Localization& mLocalization;
    std::string mResourceFolder;
    WindowRect mMainWindowSize;
};

} // namespace Zembrin
