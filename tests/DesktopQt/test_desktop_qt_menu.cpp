// The application's menu and the header's language pop-up, offscreen: the
// menu's commands as the real delegate switches them and after a language
// change, its actions reaching the delegate, Quit ending the event loop, the
// header's logo opening the same menu; the language items' pixels and a
// click on one of them.

#include "src/GUI/Qt/QtMainMenu.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Qt/QtPlatform.h"
#include "src/GUI/Zembrin2/BackgroundJobs.h"
#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/Settings.h"
#include "src/GUI/Zembrin2/ZembrinAppDelegate.h"

#include "Desktop/BridgeTestSupport.h"
#include "Desktop/DesktopTestSupport.h"
#include "Desktop/RecordingWindows.h"
#include "DesktopQt/WindowTestSupport.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QImage>
#include <QPainter>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

namespace tests_DesktopQt_test_desktop_qt_menu {
using namespace Zembrin;
using namespace DesktopQtTest;

namespace {

const char* const kMenuTexts = R"(<Localization>
  <Language name="English" ascii_name="English">
    <MAIN_MENU_OPENINSTRUCTIONS>Open instructions</MAIN_MENU_OPENINSTRUCTIONS>
    <MAIN_MENU_OPTION_SYNCHRONIZE>Synchronize</MAIN_MENU_OPTION_SYNCHRONIZE>
    <MAIN_MENU_FORCE_FW_UPDATE>Update firmware</MAIN_MENU_FORCE_FW_UPDATE>
    <MAIN_MENU_QUIT>Quit</MAIN_MENU_QUIT>
  </Language>
  <Language name="Suomi" ascii_name="Suomi">
    <MAIN_MENU_OPENINSTRUCTIONS>Avaa ohjeet</MAIN_MENU_OPENINSTRUCTIONS>
    <MAIN_MENU_OPTION_SYNCHRONIZE>Synkronoi</MAIN_MENU_OPTION_SYNCHRONIZE>
    <MAIN_MENU_FORCE_FW_UPDATE>Päivitä laiteohjelmisto</MAIN_MENU_FORCE_FW_UPDATE>
    <MAIN_MENU_QUIT>Lopeta</MAIN_MENU_QUIT>
  </Language>
  <Language name="Svenska" ascii_name="Svenska"/>
</Localization>)";

// The items as "title" or "(title)" when disabled; "-" for a separator.
std::vector<std::string> shown(QtMainMenu& menu)
{
    std::vector<std::string> items;
    for (QAction* action : menu.menu().actions()) {
        const std::string title = action->text().toStdString();
        items.push_back(action->isSeparator() ? "-" : action->isEnabled() ? title : "(" + title + ")");
    }
    return items;
}

// The real delegate over recording windows, with the Qt menu as its menu.
struct DesktopQtMenu : ::testing::Test {
    DesktopTest::TempHome home;
    Localization texts;
    LocalNotificationCenter centre;
    DesktopTest::RecordingWindows windows;
    std::unique_ptr<Settings> settings;
    BackgroundJobs jobs;
    std::vector<std::string> quits;
    DelegateMenuLink link{[this] { quits.push_back("quit"); }};
    std::unique_ptr<QtMainMenu> menu;
    std::unique_ptr<ZembrinAppDelegate> delegate;

    void SetUp() override
    {
        useSourceImages();
        texts.loadText(kMenuTexts);
        settings = std::make_unique<Settings>(home.path + "/Settings.xml");
        settings->addUserDevice("111", "Vela", "u@x", "", "key1", true);
        menu = std::make_unique<QtMainMenu>(texts, centre, link, QtMainMenu::Tray::Never);
        Platform platform;
        platform.notifications = &centre;
        delegate = std::make_unique<ZembrinAppDelegate>(*settings, texts, platform,
                                                        DelegateWindows{&windows, menu.get(), &windows, &windows},
                                                        jobs);
        link.attach(delegate.get());
    }
    void TearDown() override
    {
        link.attach(nullptr);
        jobs.endAll();
    }
};

} // namespace

TEST_F(DesktopQtMenu, CommandsStartDisabledFollowTheDelegateAndALanguageChangeDisablesThem)
{
    const std::vector<std::string> atStart = {"Open instructions", "-", "(Synchronize)", "(Update firmware)", "-",
                                              "Quit"};
    EXPECT_EQ(shown(*menu), atStart);

    // A firmware update's end enables both; a language change rebuilds the
    // menu in the new language with both off again.
    delegate->firmwareUpdateFinished(0);
    EXPECT_EQ(shown(*menu), (std::vector<std::string>{"Open instructions", "-", "Synchronize", "Update firmware", "-",
                                                      "Quit"}));
    delegate->changeLanguage("Suomi");
    EXPECT_EQ(shown(*menu), (std::vector<std::string>{"Avaa ohjeet", "-", "(Synkronoi)",
                                                      "(Päivitä laiteohjelmisto)", "-", "Lopeta"}));

    // Removing the last device (the settings page) turns both off.
    delegate->firmwareUpdateFinished(0);
    ASSERT_TRUE(menu->action(2)->isEnabled());
    delegate->removeUserDevice("111");
    EXPECT_FALSE(menu->action(2)->isEnabled());
    EXPECT_FALSE(menu->action(3)->isEnabled());
}

TEST_F(DesktopQtMenu, ActionsReachTheDelegateAndDisabledOnesDoNothing)
{
    menu->action(2)->trigger(); // disabled: nothing
    EXPECT_TRUE(windows.calls.empty());

    delegate->firmwareUpdateFinished(0);
    windows.calls.clear();
    for (std::size_t i : {0u, 2u, 3u, 5u})
        menu->action(i)->trigger();
    // The instructions with the pending moves; a sync without a user goes
    // to the connect page; the forced update's introduction.
    EXPECT_EQ(windows.calls, (std::vector<std::string>{"setNormalLevel()", "showInstructionsView(0,0,0)",
                                                       "showConnectToPathovaView(0)", "showFirmwareUpdateIntroView(1)"}));
    EXPECT_EQ(quits, std::vector<std::string>{"quit"});
}

// The menu over a sync that goes on after a failed step: the real delegate
// and bridge in front of an engine that records its starts. Synchronize and
// Update firmware stay off until the engine has ended the sync; a sync
// asked for meanwhile runs after it instead of resetting the page.
struct DesktopQtMenuDuringSync : DesktopQtMenu {
    DesktopTest::QueueDispatcher dispatcher;
    std::shared_ptr<DesktopTest::RecordingEngine::Shared> engine =
        std::make_shared<DesktopTest::RecordingEngine::Shared>();
    std::unique_ptr<BLLWrapper> bridge;

    void SetUp() override
    {
        DesktopQtMenu::SetUp();
        bridge = std::make_unique<BLLWrapper>(delegate.get(), &dispatcher, [this](IGui* gui) {
            return std::make_unique<MainApp>(gui, std::make_unique<DesktopTest::RecordingEngine>(engine),
                                             Pathova::Testing);
        });
        delegate->setBridge(bridge.get());
    }
    void TearDown() override
    {
        bridge->terminate();
        DesktopQtMenu::TearDown();
    }
    void drain()
    {
        while (dispatcher.runFor(std::chrono::milliseconds(0)) > 0) {
        }
    }
    void step(int guiStep, int result, int value)
    {
        engine->client->transferStepCompleted(guiStep - 1, result, value);
        drain();
    }
    std::size_t starts() const { return engine->log.count("startSyncDevice"); }
};

TEST_F(DesktopQtMenuDuringSync, CommandsStayOffUntilTheSyncHasEnded)
{
    engine->client->deviceConnected("Vela", "111", "", {});
    drain();
    ASSERT_EQ(starts(), 1u);
    const std::vector<std::string> off = {"Open instructions", "-", "(Synchronize)", "(Update firmware)", "-", "Quit"};
    const std::vector<std::string> on = {"Open instructions", "-", "Synchronize", "Update firmware", "-", "Quit"};
    EXPECT_EQ(shown(*menu), off);

    // The device refused its settings: the moves and satellite steps follow.
    step(1, 0, 0);
    step(2, 2, 0);
    EXPECT_EQ(shown(*menu), off);
    windows.calls.clear();
    menu->action(2)->trigger();
    menu->action(3)->trigger();
    EXPECT_TRUE(windows.calls.empty());
    EXPECT_EQ(starts(), 1u);

    step(3, 0, 0);
    EXPECT_EQ(shown(*menu), off);
    step(4, 0, 0);
    EXPECT_EQ(shown(*menu), off) << "the engine has not ended the sync yet";
    engine->client->deviceSyncFinished(2);
    drain();
    EXPECT_EQ(shown(*menu), on);

    // Chosen now, Synchronize starts a sync of its own, and the commands go
    // off with it.
    windows.calls.clear();
    menu->action(2)->trigger();
    EXPECT_EQ(starts(), 2u);
    EXPECT_EQ(windows.calls.front(), "showTransferStep(0,1,0)");
    EXPECT_EQ(shown(*menu), off);
}

TEST(DesktopQtMenuQuit, QuitEndsTheEventLoop)
{
    Localization texts;
    texts.loadText(kMenuTexts);
    LocalNotificationCenter centre;
    DelegateMenuLink link([] { QCoreApplication::quit(); });
    QtMainMenu menu(texts, centre, link, QtMainMenu::Tray::Never);
    bool timedOut = false;
    QTimer::singleShot(0, &menu, [&] { menu.action(5)->trigger(); });
    QTimer::singleShot(10000, &menu, [&] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(timedOut);
}

TEST(DesktopQtMenuTray, TrayIconOnlyWhereTheDesktopHasATray)
{
    useSourceImages();
    Localization texts;
    texts.loadText(kMenuTexts);
    LocalNotificationCenter centre;
    DelegateMenuLink link(nullptr);
    QtMainMenu menu(texts, centre, link);
    ASSERT_EQ(menu.trayIcon() != nullptr, QSystemTrayIcon::isSystemTrayAvailable());
    if (QSystemTrayIcon* tray = menu.trayIcon()) {
        EXPECT_EQ(tray->toolTip(), "Zembrin for Pathova");
        EXPECT_EQ(tray->contextMenu(), &menu.menu());
        EXPECT_FALSE(tray->icon().isNull());
    }
}

namespace {

class LanguageDelegate : public FixedDelegate {
public:
    void changeLanguage(const std::string& name) override { languages.push_back(name); }
    std::vector<std::string> languages;
};

struct DesktopQtHeaderMenus : ::testing::Test {
    Localization texts;
    QtTimers timers;
    LocalNotificationCenter centre;
    RecordingOpener opener;
    LanguageDelegate delegate;

    void SetUp() override
    {
        useSourceImages();
        texts.loadText(kMenuTexts);
    }
};

// Runs the event loop for a while.
void spin(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The item `row` as the language list draws it, `highlighted` or not.
QImage drawItem(QComboBox& popup, int row, bool highlighted)
{
    QAbstractItemDelegate* painter = popup.itemDelegate();
    const QModelIndex index = popup.model()->index(row, 0);
    QStyleOptionViewItem option;
    option.initFrom(popup.view());
    const QSize size = painter->sizeHint(option, index);
    option.rect = QRect(QPoint(0, 0), size);
    option.state = QStyle::State_Enabled | (highlighted ? QStyle::State_Selected : QStyle::State_None);
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::red);
    QPainter on(&image);
    painter->paint(&on, option, index);
    return image;
}

// The pixels in a rectangle that are neither `background` nor close to it.
int inkIn(const QImage& image, const QRect& area, const QColor& background)
{
    int ink = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (!near(image.pixelColor(x, y), background, 60))
                ++ink;
    return ink;
}

} // namespace

TEST_F(DesktopQtHeaderMenus, TheLogoOpensTheSameMenu)
{
    QtMainWindow window(texts, timers, centre, opener);
    window.attach(delegate);
    DelegateMenuLink link(nullptr);
    QtMainMenu menu(texts, centre, link, QtMainMenu::Tray::Never);
    menu.attachButton(window.topView().menuButton());
    window.show();
    const QRect logo = window.topView().menuButton().geometry();
    EXPECT_TRUE(logo.contains(34, 42)) << "over the logo of the header's background";
    click(window.topView().menuButton(), QPoint(logo.width() / 2, logo.height() / 2));
    EXPECT_TRUE(menu.menu().isVisible());
    menu.menu().hide();
    window.detach();
}

TEST_F(DesktopQtHeaderMenus, LanguageItemsTallerAtTheEndsLightOnDarkTheCurrentOneTicked)
{
    texts.setCurrentLanguage("Suomi");
    QtMainWindow window(texts, timers, centre, opener);
    window.attach(delegate);
    (void)window.grab(); // builds the pop-up
    QComboBox& popup = window.topView().languagePopup();
    ASSERT_EQ(popup.count(), 3);
    ASSERT_EQ(popup.currentIndex(), 1);

    struct Case {
        int row;
        bool highlighted;
        int height;
        int frameTop; // where the item's own 20-point frame starts
        QColor fill, title;
        bool ticked;
    };
    const QColor black(Qt::black), white(Qt::white);
    const Case cases[] = {
        {0, false, 24, 4, black, white, false}, {0, true, 24, 4, white, black, false},
        {1, false, 20, 0, black, white, true},  {1, true, 20, 0, white, black, true},
        {2, false, 24, 0, black, white, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + (c.highlighted ? " highlighted" : ""));
        const QImage item = drawItem(popup, c.row, c.highlighted);
        ASSERT_EQ(item.height(), c.height);
        EXPECT_GE(item.width(), popup.width());
        // Filled edge to edge, the grown part included.
        EXPECT_EQ(item.pixelColor(0, 0), c.fill);
        EXPECT_EQ(item.pixelColor(item.width() - 1, item.height() - 1), c.fill);
        // The title in its colour from x 20 on, inside the frame below y 4.
        const QRect title(20, c.frameTop + 4, item.width() - 20, 16);
        EXPECT_EQ(inkIn(item, QRect(15, 0, 5, item.height()), c.fill), 0) << "nothing between the tick and the title";
        int titleInk = 0;
        for (int y = title.top(); y <= std::min(title.bottom(), item.height() - 1); ++y)
            for (int x = title.left(); x <= title.right(); ++x)
                if (near(item.pixelColor(x, y), c.title, 40))
                    ++titleInk;
        EXPECT_GT(titleInk, 10);
        EXPECT_EQ(inkIn(item, QRect(0, 0, item.width(), c.frameTop + 4), c.fill), 0) << "nothing above the title";
        // The check mark in (5, 5, 10, 10): white on black, dark on white.
        const int tickInk = inkIn(item, QRect(5, c.frameTop + 5, 10, 10), c.fill);
        if (c.ticked)
            EXPECT_GT(tickInk, 5);
        else
            EXPECT_EQ(tickInk, 0);
    }
    window.detach();
}

TEST_F(DesktopQtHeaderMenus, ClickingALanguageSelectsItAndChangesTheLanguage)
{
    QtMainWindow window(texts, timers, centre, opener);
    window.attach(delegate);
    window.show();
    (void)window.grab();
    QComboBox& popup = window.topView().languagePopup();
    ASSERT_EQ(popup.currentIndex(), 0);
    popup.showPopup();
    QAbstractItemView* list = popup.view();
    ASSERT_TRUE(list->isVisible());
    // A release right after the opening press is the press's own; wait it out.
    spin(QApplication::doubleClickInterval() + 100);
    const QRect svenska = list->visualRect(popup.model()->index(2, 0));
    ASSERT_EQ(svenska.height(), 24);
    click(*list->viewport(), svenska.center());
    EXPECT_FALSE(list->isVisible());
    EXPECT_EQ(popup.currentIndex(), 2);
    EXPECT_EQ(delegate.languages, std::vector<std::string>{"Svenska"});
    window.detach();
}

TEST_F(DesktopQtHeaderMenus, PopupBorderOnlyWhileHovered)
{
    QtMainWindow window(texts, timers, centre, opener);
    window.attach(delegate);
    (void)window.grab();
    auto* popup = dynamic_cast<QtLanguagePopup*>(&window.topView().languagePopup());
    ASSERT_NE(popup, nullptr);
    // The popup draws on the header's dark background; its right edge is
    // the border's place.
    auto edgeInk = [&] {
        const QImage image = window.topView().grab().toImage();
        const QRect box = popup->geometry();
        int ink = 0;
        for (int y = box.top() + 4; y < box.bottom() - 4; ++y)
            if (image.pixelColor(box.right(), y).lightness() > 120)
                ++ink;
        return ink;
    };
    EXPECT_EQ(edgeInk(), 0);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(popup, &enter);
    EXPECT_TRUE(popup->hovered());
    EXPECT_GT(edgeInk(), 5);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(popup, &leave);
    EXPECT_EQ(edgeInk(), 0);
    window.detach();
}
} // namespace tests_DesktopQt_test_desktop_qt_menu
