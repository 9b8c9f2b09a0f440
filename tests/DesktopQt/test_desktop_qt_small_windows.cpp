// The notification panel and the help window on their Qt surfaces,
// offscreen: where they stand, what they show, and the fades on the
// manual clock.

#include "src/GUI/Qt/QtSmallWindows.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include <filesystem>

#include "src/GUI/Zembrin2/Localization.h"
#include "tests/Desktop/DesktopTestSupport.h"

using namespace Zembrin;

TEST(DesktopQtSmallWindows, NotificationPanelTopRightFadesAndCloses)
{
    DesktopTest::ManualRepeatingTimers timers;
    QtNotificationPanel panel;
    NotificationWindow window(panel, timers);
    panel.setClosing([&] { window.windowShouldClose(); });

    window.showNotification("Found Vaskel Quillon");
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(panel.x(), area.x() + area.width() - QtNotificationPanel::kWidth - 2);
    EXPECT_EQ(panel.y(), area.y());
    EXPECT_EQ(panel.shownText(), "Found Vaskel Quillon");
    EXPECT_TRUE(panel.isVisible());
    timers.advance(0.5);
    EXPECT_NEAR(panel.windowOpacity(), 1.0, 0.01);

    // Closed by hand: the pending hide goes with it.
    panel.close();
    EXPECT_FALSE(window.hideTimerRunning());
    EXPECT_EQ(timers.running(), 0u);

    // Shown again and left alone: gone after ten seconds and the fade.
    window.showNotification("Found Vaskel Veko");
    timers.advance(10.6);
    EXPECT_FALSE(panel.isVisible());
}

TEST(DesktopQtSmallWindows, HelpWindowShowsTheLocalPageBesideTheMainWindow)
{
    DesktopTest::TempHome home;
    const std::string folder = home.path + "/resources/";
    std::filesystem::create_directories(folder);
    DesktopTest::writeText(folder + "Help_English.htm", "<html><body><p>Plug the device in.</p></body></html>");

    Localization texts;
    DesktopTest::ManualRepeatingTimers timers;
    QtHelpWindow surface;
    HelpWindow help(surface, timers, texts, folder, WindowRect{0, 0, 370, 450});
    help.setTitle("Help");
    const int screenHeight = QGuiApplication::primaryScreen()->geometry().height();
    help.show(100, screenHeight - 120);
    timers.advance(0.2);

    EXPECT_TRUE(surface.isVisible());
    EXPECT_EQ(surface.windowTitle(), "Help");
    EXPECT_EQ(surface.x(), 100 + 370 + 10);
    EXPECT_EQ(surface.y(), 120 + 450 - QtHelpWindow::kHeight);
    EXPECT_TRUE(surface.browser()->toPlainText().contains("Plug the device in."));
}
