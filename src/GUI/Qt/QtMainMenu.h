#pragma once

// The application's menu over Qt: a tray icon where the desktop has a tray,
// and always the header's logo button, both opening the same menu (open the
// instructions, synchronise, force a firmware update, quit) that MainMenu
// decides. Also the header's language pop-up: light on dark items, the
// current language ticked, the arrow image, a border only under the mouse.
//
// Main thread only.

#include <QAbstractButton>
#include <QComboBox>
#include <QMenu>
#include <QStyledItemDelegate>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <vector>

#include "src/GUI/Zembrin2/Platform.h"
#include "src/GUI/Zembrin2/SmallWindows.h"

namespace Zembrin {

class Localization;
class ZembrinAppDelegate;

// The menu's actions as the application delegate runs them. The delegate
// is made after the menu, so it is handed in later; until then (and after
// detach) the commands do nothing. Quit ends the event loop; the program
// then shuts down in order (settings written, engine ended).
class DelegateMenuLink : public MainMenuHost {
public:
    explicit DelegateMenuLink(std::function<void()> quit) : mQuit(std::move(quit)) {}
    void attach(ZembrinAppDelegate* delegate) { mDelegate = delegate; }

    void showInstructions(bool withPendingMoves) override;
    void startSync(bool force) override;
    void showFirmwareUpdateIntro(bool forced) override;
    void quit() override;

private:
    ZembrinAppDelegate* mDelegate = nullptr;
    std::function<void()> mQuit;
};

// The header's menu button: the logo, drawn by the header's background;
// the button itself draws nothing and shows the pointing hand.
class QtMenuButton : public QAbstractButton {
public:
    explicit QtMenuButton(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override {}
};

class QtMainMenu : public QObject, public StatusMenuPort {
public:
    enum class Tray { IfAvailable, Never };

    QtMainMenu(const Localization& localization, NotificationCenter& notifications, MainMenuHost& host,
               Tray tray = Tray::IfAvailable);
    ~QtMainMenu() override;

    void updateSyncronizeMenuItem(bool enabled) override { mModel.updateSyncronizeMenuItem(enabled); }
    void updateForceFwUpdateMenuItem(bool enabled) override { mModel.updateForceFwUpdateMenuItem(enabled); }

    // Builds the items in the current language, both commands disabled: at
    // start once the settings chose the language, and at each change.
    void populate() { mModel.populate(); }

    // The header's button opens the menu under itself.
    void attachButton(QAbstractButton& button);

    QMenu& menu() { return mMenu; }
    // None where the desktop shows no tray.
    QSystemTrayIcon* trayIcon() { return mTray.get(); }
    const MainMenu& model() const { return mModel; }
    // The action of the model's item `index` (separators included).
    QAction* action(std::size_t index);

private:
    void rebuild();

    NotificationCenter& mNotifications;
    MainMenu mModel;
    QMenu mMenu;
    std::vector<QAction*> mActions;
    std::unique_ptr<QSystemTrayIcon> mTray;
    NotificationCenter::Token mLanguageToken = 0;
};

// The language pop-up: the arrow image at (0, 9, 6, 8), the title beside
// it, the border only while the mouse is over it, and the pointing hand over
// all but its last 7 points; its items drawn by QtLanguageItemDelegate.
class QtLanguagePopup : public QComboBox {
public:
    static constexpr int kItemHeight = 20;

    explicit QtLanguagePopup(QWidget* parent = nullptr);
    bool hovered() const { return mHovered; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    bool mHovered = false;
};

// Draws one language item as languageItemLook says: the first and last
// items 4 points taller, white on black, black on white while highlighted,
// the title at (20, 4), the current language ticked.
class QtLanguageItemDelegate : public QStyledItemDelegate {
public:
    explicit QtLanguageItemDelegate(QComboBox& popup);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The menu's own check mark, as drawn on a highlighted item.
    static QPixmap onStateImage();

private:
    QComboBox& mPopup;
};

} // namespace Zembrin
