// The status-bar menu, the language items' look, the notification panel
// and the help window, on the manual clock and against recording surfaces.

#include "src/GUI/Zembrin2/SmallWindows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/Utils.h"
#include "tests/Desktop/DesktopTestSupport.h"

namespace tests_Desktop_test_desktop_small_windows {
using namespace Zembrin;

namespace {

// Tests the menu, item layout, notification and help window by driving each through recording
// fakes and a set of manual timers that only move when advance is called, so fade steps and hide
// deadlines are checked at exact offsets. The two-language table feeds the menu titles and the
// help window's language choice. RecordingPanel and RecordingHelp pass each window call on to a
// shared RecordingSurface, whose fields the tests read for visibility, opacity and open and close
// counts. Each test builds its own fakes, so no state carries from one test to the next.
const char* const kTable = R"(<?xml version="1.0" encoding="UTF-8"?>
<Localization>
  <Language name="English" ascii_name="English" pv_name="en-US">
    <MAIN_MENU_OPENINSTRUCTIONS>Instructions</MAIN_MENU_OPENINSTRUCTIONS>
    <MAIN_MENU_OPTION_SYNCHRONIZE>Synchronize</MAIN_MENU_OPTION_SYNCHRONIZE>
    <MAIN_MENU_FORCE_FW_UPDATE>Update firmware</MAIN_MENU_FORCE_FW_UPDATE>
    <MAIN_MENU_QUIT>Quit</MAIN_MENU_QUIT>
  </Language>
  <Language name="Suomi" ascii_name="Suomi" pv_name="fi-FI">
    <MAIN_MENU_OPENINSTRUCTIONS>Ohjeet</MAIN_MENU_OPENINSTRUCTIONS>
    <MAIN_MENU_OPTION_SYNCHRONIZE>Synkronoi</MAIN_MENU_OPTION_SYNCHRONIZE>
    <MAIN_MENU_FORCE_FW_UPDATE>Päivitä</MAIN_MENU_FORCE_FW_UPDATE>
    <MAIN_MENU_QUIT>Lopeta</MAIN_MENU_QUIT>
  </Language>
</Localization>
)";

// Each callback becomes one string with its flag folded in, so a single vector comparison checks
// both the order of commands and the argument each got.
class RecordingMenuHost : public MainMenuHost {
public:
    void showInstructions(bool withMoves) override { calls.push_back(withMoves ? "instructions+moves" : "instructions"); }
    void startSync(bool force) override { calls.push_back(force ? "sync forced" : "sync"); }
    void showFirmwareUpdateIntro(bool forced) override { calls.push_back(forced ? "forced update" : "update"); }
    void quit() override { calls.push_back("quit"); }
    std::vector<std::string> calls;
};

// A window that records what it is told; opacity steps are kept.
// Not a surface itself: the panel and the help window each take the
// surface they are from their own base, and these records from here.
class RecordingSurface {
public:
    bool isVisible() const { return visible; }
    void setOpacity(double value) { opacity = value; }
    void showInFront()
    {
        visible = true;
        // Counting fronts lets a test tell a reused open window from one shown a second time.
        ++fronts;
    }
    void close()
    {
        visible = false;
        ++closes;
    }
    bool visible = false;
    double opacity = 1;
    int fronts = 0;
    int closes = 0;
};

// The fixed width of 300 and a screen area starting at 30 with 1920 across give the expected panel
// position of 1920 - 300 - 2 and 30.
class RecordingPanel : public NotificationSurface, public RecordingSurface {
public:
    bool isVisible() const override { return visible; }
    void setOpacity(double value) override { RecordingSurface::setOpacity(value); }
    void showInFront() override { RecordingSurface::showInFront(); }
    void close() override { RecordingSurface::close(); }
    void setText(const std::string& value) override { text = value; }
    void moveTo(double px, double py) override
    {
        x = px;
        y = py;
    }
    double width() const override { return 300; }
    std::optional<WindowRect> availableScreenArea() const override { return WindowRect{0, 30, 1920, 1050}; }
    std::string text;
    double x = -1;
    double y = -1;
};

// A height of 300 and a screen height of 1000 feed the expected position in the help test; loads
// keeps every address in order so reloads can be counted.
class RecordingHelp : public HelpSurface, public RecordingSurface {
public:
    bool isVisible() const override { return visible; }
    void setOpacity(double value) override { RecordingSurface::setOpacity(value); }
    void showInFront() override { RecordingSurface::showInFront(); }
    void close() override { RecordingSurface::close(); }
    void setTitle(const std::string& value) override { title = value; }
    void load(const std::string& url) override { loads.push_back(url); }
    void moveTo(double px, double py) override
    {
        x = px;
        y = py;
    }
    double height() const override { return 300; }
    double screenHeight() const override { return 1000; }
    std::string title;
    std::vector<std::string> loads;
    double x = -1;
    double y = -1;
};

// Separators and disabled items are skipped, and titles come back in menu order.
std::vector<std::string> enabledTitles(const MainMenu& menu)
{
    std::vector<std::string> titles;
    for (const auto& item : menu.items())
        if (!item.separator() && item.enabled)
            titles.push_back(item.title);
    return titles;
}

} // namespace

TEST(DesktopMainMenu, CommandsStartDisabledAndALanguageChangeDisablesThemAgain)
{
    Localization texts;
    texts.loadText(kTable);
    RecordingMenuHost host;
    MainMenu menu(texts, host);
    // Six items with separators at 1 and 4 put Instructions first, Synchronize and Update firmware
    // between the separators, and Quit last.
    ASSERT_EQ(menu.items().size(), 6u);
    EXPECT_TRUE(menu.items()[1].separator());
    EXPECT_TRUE(menu.items()[4].separator());
    EXPECT_EQ(enabledTitles(menu), (std::vector<std::string>{"Instructions", "Quit"}));

    // Both calls pass true, which enables the two commands that start disabled.
    menu.updateSyncronizeMenuItem(true);
    menu.updateForceFwUpdateMenuItem(true);
    EXPECT_EQ(enabledTitles(menu), (std::vector<std::string>{"Instructions", "Synchronize", "Update firmware", "Quit"}));
    // Every index is chosen, separators included; only the four commands leave a record.
    for (std::size_t i = 0; i < menu.items().size(); ++i)
        menu.choose(i);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"instructions+moves", "sync", "forced update", "quit"}));

    texts.setCurrentLanguage("Suomi");
    // populate rebuilds the titles in the new language and puts both commands back to disabled, as
    // the Suomi list shows.
    menu.populate();
    EXPECT_EQ(enabledTitles(menu), (std::vector<std::string>{"Ohjeet", "Lopeta"}));
    host.calls.clear();
    menu.choose(2); // disabled: nothing
    menu.choose(1); // a separator: nothing
    // An index past the end is ignored rather than failing.
    menu.choose(99);
    EXPECT_TRUE(host.calls.empty());
}

TEST(DesktopLanguageItems, EndsAreTallerAndTheCurrentOneTicked)
{
    struct Case {
        std::size_t index;
        bool highlighted;
        bool current;
        WindowRect rect;
        Color fill;
        std::optional<std::string> tick;
    };
    const Color black = Color::black();
    const Color white = Color::white();
    // With three items of height 20, the first grows 4 upward (y -4, height 24), the last grows 4
    // downward (height 24), and the middle one keeps 20; a current item gets a tick image that
    // depends on highlighting.
    const Case cases[] = {
        {0, false, false, {0, -4, 120, 24}, black, std::nullopt},
        {1, false, true, {0, 0, 120, 20}, black, std::string("tick_white")},
        {1, true, true, {0, 0, 120, 20}, white, std::string(LanguageItemLook::kItemOnStateImage)},
        {2, true, false, {0, 0, 120, 24}, white, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        const LanguageItemLook look = languageItemLook(c.index, 3, 120, 20, c.highlighted, c.current);
        EXPECT_EQ(look.rect.y, c.rect.y);
        EXPECT_EQ(look.rect.height, c.rect.height);
        EXPECT_EQ(look.fill, c.fill);
        // The title colour is the opposite of the fill: black on a highlighted white item, white
        // otherwise.
        EXPECT_EQ(look.title, c.highlighted ? black : white);
        EXPECT_EQ(look.tickImage, c.tick);
        EXPECT_EQ(look.titleX, 20);
        EXPECT_EQ(look.titleY, 4);
    }
    // A single item is both first and last.
    EXPECT_EQ(languageItemLook(0, 1, 120, 20, false, false).rect.height, 28);
}

TEST(DesktopNotification, FadesInStaysTenSecondsFromTheLastMessageAndFadesOut)
{
    DesktopTest::ManualRepeatingTimers timers;
    RecordingPanel panel;
    NotificationWindow window(panel, timers);

    window.showNotification("Found Quillon");
    EXPECT_EQ(panel.x, 1920 - 300 - 2);
    EXPECT_EQ(panel.y, 30);
    EXPECT_EQ(panel.text, "Found Quillon");
    EXPECT_TRUE(panel.visible);
    // The panel is shown fully transparent and fades in from there.
    EXPECT_EQ(panel.opacity, 0);
    timers.advance(0.26);
    // The numbers show each 0.05 s tick adds 0.1: five ticks by 0.26 s give 0.5 and ten ticks by
    // 0.51 s give 1.0.
    EXPECT_NEAR(panel.opacity, 0.5, 1e-9);
    timers.advance(0.25);
    EXPECT_NEAR(panel.opacity, 1.0, 1e-9);

    // A second message 5 s later replaces the text without a new fade and
    // stays 10 s from its own display.
    timers.advance(4.49);
    window.showNotification("Found Veko");
    EXPECT_EQ(panel.text, "Found Veko");
    // The open panel is not brought to the front again, so fronts stays at 1.
    EXPECT_EQ(panel.fronts, 1);
    // At 9.9 s after the second message the hide deadline, counted from that message, has not
    // passed.
    timers.advance(9.9);
    EXPECT_NEAR(panel.opacity, 1.0, 1e-9);
    EXPECT_TRUE(panel.visible);
    timers.advance(0.2);
    EXPECT_LT(panel.opacity, 1.0);
    // Ten more ticks take the fade-out to zero, which closes the panel and stops every timer.
    timers.advance(0.5);
    EXPECT_FALSE(panel.visible);
    EXPECT_EQ(panel.closes, 1);
    EXPECT_EQ(timers.running(), 0u);
}

TEST(DesktopNotification, MessageDuringTheFadeOutTurnsItBackAndStaysTenSeconds)
{
    DesktopTest::ManualRepeatingTimers timers;
    RecordingPanel panel;
    NotificationWindow window(panel, timers);
    window.showNotification("Found Quillon");
    // Ten seconds reaches the hide deadline, and the fade-out starts on the following ticks.
    timers.advance(10.0);
    timers.advance(0.21); // four steps into the fade-out
    ASSERT_TRUE(panel.visible);
    ASSERT_NEAR(panel.opacity, 0.6, 1e-9);

    window.showNotification("Found Veko");
    EXPECT_EQ(panel.text, "Found Veko");
    // The fade reverses from the current 0.6, and four upward ticks bring it back to 1.0.
    EXPECT_NEAR(panel.opacity, 0.6, 1e-9) << "no jump to transparent";
    timers.advance(0.21);
    EXPECT_NEAR(panel.opacity, 1.0, 1e-9);
    // This makes 9.71 s since the second message, still short of the new ten-second deadline.
    timers.advance(9.5);
    EXPECT_TRUE(panel.visible);
    EXPECT_NEAR(panel.opacity, 1.0, 1e-9);
    EXPECT_EQ(panel.closes, 0);
    timers.advance(1.0);
    EXPECT_FALSE(panel.visible);
    EXPECT_EQ(panel.closes, 1);
    EXPECT_EQ(timers.running(), 0u);
}

TEST(DesktopNotification, ClosingByHandCancelsTheFadeOut)
{
    DesktopTest::ManualRepeatingTimers timers;
    RecordingPanel panel;
    NotificationWindow window(panel, timers);
    window.showNotification("Found Quillon");
    timers.advance(1);
    // The window is told it should close, as it would be when closed by hand; the fake does not
    // close itself, so the test closes it next.
    window.windowShouldClose();
    panel.close();
    EXPECT_FALSE(window.hideTimerRunning());
    EXPECT_EQ(timers.running(), 0u);
    // Twenty seconds later closes is still 1, so no stale fade-out closed the panel again.
    timers.advance(20);
    EXPECT_EQ(panel.closes, 1);
}

TEST(DesktopHelpWindow, OwnPageOrEnglishBesideTheMainWindowOnce)
{
    DesktopTest::TempHome home;
    // The blank and the "#" in the folder name test how the file address is escaped.
    const std::string folder = home.path + "/res dir#/";
    std::filesystem::create_directories(folder);
    DesktopTest::writeText(folder + "Help_English.htm", "<p>help</p>");

    Localization texts;
    texts.loadText(kTable);
    DesktopTest::ManualRepeatingTimers timers;
    RecordingHelp surface;
    // The main window is 370 by 450; the help window is placed against it.
    HelpWindow help(surface, timers, texts, folder, WindowRect{0, 0, 370, 450});

    // A language without its page shows the English one; the address is
    // built from the path, so the blank and "#" stay part of it.
    texts.setCurrentLanguage("Suomi");
    // The main window's top edge stands 200 points below the screen's top.
    help.show(100, 800);
    ASSERT_EQ(surface.loads.size(), 1u);
    EXPECT_EQ(surface.loads[0], fileUrl(folder + "Help_English.htm"));
    EXPECT_NE(surface.loads[0].find("res%20dir%23/Help_English.htm"), std::string::npos);
    // The help window sits right of the main window with a gap of 10: 100 + 370 + 10 = 480.
    EXPECT_EQ(surface.x, 100 + 370 + 10);
    // With 1000 - 800 = 200 as the main window's top, 200 + 450 - 300 = 350 lines the help
    // window's 300-high bottom up with the main window's bottom.
    EXPECT_EQ(surface.y, 200 + 450 - 300);
    timers.advance(0.2);
    // The fade-in is complete within 0.2 s.
    EXPECT_NEAR(surface.opacity, 1.0, 1e-9);

    // Pressed again while open: neither moved nor reloaded.
    help.show(500, 500);
    EXPECT_EQ(surface.loads.size(), 1u);
    EXPECT_EQ(surface.x, 480);

    // With its own page the language gets it on the next refresh.
    DesktopTest::writeText(folder + "Help_Suomi.htm", "<p>apua</p>");
    // refreshContent looks for the current language's page again and loads it now that the file
    // exists.
    help.refreshContent();
    EXPECT_EQ(surface.loads.back(), fileUrl(folder + "Help_Suomi.htm"));
}
} // namespace tests_Desktop_test_desktop_small_windows
