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

namespace tests_DesktopQt_test_desktop_qt_small_windows {
using namespace Zembrin;

TEST(DesktopQtSmallWindows, NotificationPanelTopRightFadesAndCloses)
{
    // The manual clock moves only when advance() is called, so the fade steps and the ten-second
    // hide happen at exact, repeatable moments.
    DesktopTest::ManualRepeatingTimers timers;
    QtNotificationPanel panel;
    NotificationWindow window(panel, timers);
    // Routes the panel's own close to the window logic. The checks after the hand close rely on
    // this path to see the hide and fade timers stopped.
    panel.setClosing([&] { window.windowShouldClose(); });

    window.showNotification("Found Vaskel Quillon");
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The panel sits against the right edge of the available area with a 2-pixel gap. For example,
    // with area x 0 and width 1024, x is 1022 minus kWidth.
    EXPECT_EQ(panel.x(), area.x() + area.width() - QtNotificationPanel::kWidth - 2);
    EXPECT_EQ(panel.y(), area.y());
    EXPECT_EQ(panel.shownText(), "Found Vaskel Quillon");
    EXPECT_TRUE(panel.isVisible());
    // Half a second of the manual clock is enough for the fade-in to reach full opacity, within
    // 0.01.
    timers.advance(0.5);
    EXPECT_NEAR(panel.windowOpacity(), 1.0, 0.01);

    // Closed by hand: the pending hide goes with it.
    panel.close();
    EXPECT_FALSE(window.hideTimerRunning());
    // running() counts the timers still active. Zero means neither the hide nor a fade outlived
    // the close.
    EXPECT_EQ(timers.running(), 0u);

    // Shown again and left alone: gone after ten seconds and the fade.
    window.showNotification("Found Vaskel Veko");
    // 10.6 is the ten seconds of display plus the fade-out, which ends within the remaining 0.6 s
    // and leaves the panel hidden.
    timers.advance(10.6);
    EXPECT_FALSE(panel.isVisible());
}

TEST(DesktopQtSmallWindows, HelpWindowShowsTheLocalPageBesideTheMainWindow)
{
    DesktopTest::TempHome home;
    const std::string folder = home.path + "/resources/";
    std::filesystem::create_directories(folder);
    // The page must be in the folder before the HelpWindow is built and shown.
    DesktopTest::writeText(folder + "Help_English.htm", "<html><body><p>Plug the device in.</p></body></html>");

    Localization texts;
    DesktopTest::ManualRepeatingTimers timers;
    QtHelpWindow surface;
    HelpWindow help(surface, timers, texts, folder, WindowRect{0, 0, 370, 450});
    help.setTitle("Help");
    const int screenHeight = QGuiApplication::primaryScreen()->geometry().height();
    // The y passed counts up from the bottom: screenHeight - 120 puts the main window's top 120
    // pixels from the screen top.
    help.show(100, screenHeight - 120);
    timers.advance(0.2);

    EXPECT_TRUE(surface.isVisible());
    EXPECT_EQ(surface.windowTitle(), "Help");
    // The help window stands 10 pixels right of the 370-wide main window at x 100.
    EXPECT_EQ(surface.x(), 100 + 370 + 10);
    // The bottoms line up: the main window's top 120 plus its height 450, minus the help window's
    // own height.
    EXPECT_EQ(surface.y(), 120 + 450 - QtHelpWindow::kHeight);
    EXPECT_TRUE(surface.browser()->toPlainText().contains("Plug the device in."));
}

TEST(DesktopQtSmallWindows, ANewerMessageStaysTenSecondsAndACloseDuringTheFadeEndsIt)
{
    DesktopTest::ManualRepeatingTimers timers;
    QtNotificationPanel panel;
    NotificationWindow window(panel, timers);
    panel.setClosing([&] { window.windowShouldClose(); });

    window.showNotification("Found Vaskel Quillon");
    timers.advance(5);
    // Shown at 5 s. After a further 9.9 s (14.9 in all), the first message's ten seconds have
    // passed, but the panel must still show because the hide counts from this message.
    window.showNotification("Found Vaskel Veko");
    EXPECT_EQ(panel.shownText(), "Found Vaskel Veko");
    timers.advance(9.9);
    EXPECT_TRUE(panel.isVisible()) << "ten seconds from its own display";
    EXPECT_NEAR(panel.windowOpacity(), 1.0, 0.01);

    // Closed by hand halfway through the fade-out: no step of it follows.
    timers.advance(0.1 + 0.26);
    ASSERT_TRUE(panel.isVisible());
    ASSERT_LT(panel.windowOpacity(), 0.9);
    panel.close();
    EXPECT_EQ(timers.running(), 0u);

    // The next message fades in from the start.
    window.showNotification("Found Vaskel Quillon");
    // The new message starts from opacity 0, not from where the interrupted fade-out stopped.
    EXPECT_NEAR(panel.windowOpacity(), 0.0, 0.01);
    timers.advance(0.51);
    EXPECT_NEAR(panel.windowOpacity(), 1.0, 0.01);
}

TEST(DesktopQtSmallWindows, HelpFallsBackToEnglishAndAnOpenWindowStaysPut)
{
    DesktopTest::TempHome home;
    const std::string folder = home.path + "/resources/";
    std::filesystem::create_directories(folder);
    DesktopTest::writeText(folder + "Help_English.htm", "<html><body><p>Plug the device in.</p></body></html>");

    Localization texts;
    texts.loadText(R"(<Localization><Language name="English" ascii_name="English"/>
                      <Language name="Suomi" ascii_name="Suomi"/></Localization>)");
    // Suomi has no Help_Suomi.htm yet, so the English page is the one expected.
    texts.setCurrentLanguage("Suomi");
    DesktopTest::ManualRepeatingTimers timers;
    QtHelpWindow surface;
    HelpWindow help(surface, timers, texts, folder, WindowRect{0, 0, 370, 450});
    const int screenHeight = QGuiApplication::primaryScreen()->geometry().height();
    help.show(100, screenHeight - 120);
    timers.advance(0.2);
    EXPECT_TRUE(surface.browser()->toPlainText().contains("Plug the device in.")) << "the English page";
    const QPoint at = surface.pos();

    // Pressed again: neither moved nor reloaded.
    DesktopTest::writeText(folder + "Help_English.htm", "<html><body><p>Changed.</p></body></html>");
    // Different coordinates from the first show, so any move would change pos().
    help.show(300, screenHeight - 300);
    timers.advance(0.2);
    EXPECT_EQ(surface.pos(), at);
    EXPECT_TRUE(surface.browser()->toPlainText().contains("Plug the device in."));

    // A language with its own page gets it on the reload of a language
    // change, in place.
    DesktopTest::writeText(folder + "Help_Suomi.htm", "<html><body><p>Kytke laite.</p></body></html>");
    // refreshContent reloads for the current language. It now finds Help_Suomi.htm and shows it
    // without moving the window.
    help.refreshContent();
    EXPECT_TRUE(surface.browser()->toPlainText().contains("Kytke laite."));
    EXPECT_EQ(surface.pos(), at);
}
} // namespace tests_DesktopQt_test_desktop_qt_small_windows
