// The language menu open over the window's header, the notification panel
// and the help window with the shipped English page. Fixture texts.

#include "DesktopQt/WindowTestSupport.h"
#include "DesktopQt/support/Screenshots.h"
#include "src/GUI/Qt/QtMainMenu.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Qt/QtPlatform.h"
#include "src/GUI/Qt/QtSmallWindows.h"
#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/Utils.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QPainter>

namespace tests_DesktopQt_shots_test_menu_screenshots {
using namespace Zembrin;
using namespace DesktopQtTest;

namespace {

// Only English has entries; the other two languages add rows to the language list, with Suomi at
// row 1.
const char* const kLanguages = R"(<Localization>
  <Language name="English" ascii_name="English">
    <BUTTON_HELP>Help</BUTTON_HELP>
    <MAIN_MENU_SETTINGS>Settings</MAIN_MENU_SETTINGS>
  </Language>
  <Language name="Suomi" ascii_name="Suomi"/>
  <Language name="Svenska" ascii_name="Svenska"/>
</Localization>)";

} // namespace

TEST(MenuShots, LanguageMenuOpenOverTheHeader)
{
    useSourceImages();
    Localization texts;
    texts.loadText(kLanguages);
    QtTimers timers;
    LocalNotificationCenter centre;
    RecordingOpener opener;
    FixedDelegate delegate;
    QtMainWindow window(texts, timers, centre, opener);
    window.attach(delegate);
    window.move(40, 40);
    // Taken before the list opens; the open list is grabbed on its own and painted onto this image
    // at its place.
    QImage shot = Screenshots::renderWindow(window);
    ASSERT_FALSE(shot.isNull());

    // The open list drawn where it stands over the window: English current
    // (ticked), Suomi under the mouse.
    QComboBox& popup = window.topView().languagePopup();
    popup.showPopup();
    QAbstractItemView* list = popup.view();
    // Row 1 is Suomi in kLanguages' order; making it current gives it the under-the-mouse
    // highlight.
    list->setCurrentIndex(popup.model()->index(1, 0));
    QWidget* container = list->window();
    // Both corners are global, so the difference is the list's offset inside the window; for
    // example, a list at (60, 100) over a window at (40, 40) gives (20, 60).
    const QPoint at = container->mapToGlobal(QPoint(0, 0)) - window.mapToGlobal(QPoint(0, 0));
    const QImage open = container->grab().toImage();
    // Closed only after the grab, which needs the list open.
    popup.hidePopup();
    {
        // The painter is scoped so it ends before matchesGolden reads the image.
        QPainter painter(&shot);
        painter.drawImage(at, open);
    }
    EXPECT_TRUE(Screenshots::matchesGolden(shot, "menu_language_open"));
    window.detach();
}

TEST(MenuShots, NotificationPanel)
{
    QtNotificationPanel panel;
    panel.setText("Vaskel Quillon 2 found");
    EXPECT_TRUE(Screenshots::matchesGolden(Screenshots::renderWindow(panel), "menu_notification_panel"));
}

TEST(MenuShots, HelpWindowWithTheEnglishPage)
{
    QtHelpWindow help;
    help.setTitle("Help");
    help.load(fileUrl(std::string(TARVO_DESKTOP_RESOURCES_DIR) + "/Help_English.htm"));
    EXPECT_TRUE(Screenshots::matchesGolden(Screenshots::renderWindow(help), "menu_help_window"));
}
} // namespace tests_DesktopQt_shots_test_menu_screenshots
