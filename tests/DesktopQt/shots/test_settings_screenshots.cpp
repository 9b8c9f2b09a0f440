// The settings page with two users' devices and the diagnostics page with
// the missing-user notice, in the main window with the shipped texts. The
// sync dates are drawn in UTC, so the shots do not depend on the zone.

#include "DesktopQt/WindowTestSupport.h"
#include "DesktopQt/support/QuietHosts.h"
#include "DesktopQt/support/Screenshots.h"
#include "DesktopQt/support/SecondLanguage.h"
#include "src/GUI/Qt/QtInstructionsPage.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Qt/QtPlatform.h"
#include "src/GUI/Qt/QtSettingsPages.h"
#include "src/GUI/Zembrin2/Localization.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QCheckBox>
#include <QDir>
#include <QStyle>
#include <QLocale>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

namespace tests_DesktopQt_shots_test_settings_screenshots {
using namespace Zembrin;
using namespace DesktopQtTest;

namespace {

class QuietHost : public SettingsPagesHost {
public:
    void showPreviousView() override {}
    void showDiagnostics() override {}
    void showSettingsNoPrev() override {}
    void setSyncDeviceTime(bool) override {}
    void removeUserDevice(const std::string&) override {}
    bool stillSendingLogs() override { return false; }
    void sendLogs() override {}
    bool confirm(const std::string&, const std::string&, const std::string&) override { return false; }
};

class NoLoginItems : public LoginItems {
public:
    bool set(bool) override { return true; }
    bool isSet() const override { return false; }
};

std::string utcShortDate(SystemTime time)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC), QLocale::ShortFormat).toStdString();
}

struct SettingsShots : ::testing::Test {
    Localization texts;
    QtTimers timers;
    LocalNotificationCenter centre;
    RecordingOpener opener;
    FixedDelegate delegate;
    QuietHost host;
    NoLoginItems loginItems;
    // Never written: the shots only read it.
    Settings settings{QDir::tempPath().toStdString() + "/tarvo-settings-shots-unwritten/Settings.xml"};

    void SetUp() override
    {
        useSourceImages();
        texts.loadFile(std::string(TARVO_DESKTOP_RESOURCES_DIR) + "/Localization.xml");
        settings.addUserDevice("AA1001", "Vaskel Veko", "runner@example.org", "Runner", "key-a", false);
        settings.updateLastSyncDate("AA1001", SystemTime(std::chrono::seconds(1781000000)));
        settings.addUserDevice("BB2002", "", "swimmer@example.org", "Swimmer", "key-b", false);
        settings.updateLastSyncDate("BB2002", SystemTime(std::chrono::seconds(1781090000)));
    }

    bool shot(QtMainWindow& window, const char* name)
    {
        window.show();
        return Screenshots::matchesGolden(Screenshots::renderWindow(window), name);
    }

    // The settings page in `window`, shown; null when another page is.
    QtSettingsPage* openSettings(QtMainWindow& window, const Localization& table)
    {
        auto* page = new QtSettingsPage(table, settings, loginItems, host, opener, nullptr, utcShortDate);
        window.addPage(page);
        window.attach(delegate);
        window.showSettingsView();
        return window.activeViewName() == "SettingsView" ? page : nullptr;
    }
};

} // namespace

TEST_F(SettingsShots, SettingsWithTwoUsers)
{
    QtMainWindow window(texts, timers, centre, opener);
    window.addPage(new QtSettingsPage(texts, settings, loginItems, host, opener, nullptr, utcShortDate));
    window.attach(delegate);
    window.showSettingsView();
    ASSERT_EQ(window.activeViewName(), "SettingsView");
    EXPECT_TRUE(shot(window, "settings_two_users"));
}

// A language that says the account line at greater length, and a long
// address: each entry takes the lines its text needs, the whole address
// readable, and pushes the entry above it up.
TEST_F(SettingsShots, SettingsWithLongerTexts)
{
    std::ifstream shipped(std::string(TARVO_DESKTOP_RESOURCES_DIR) + "/Localization.xml");
    std::string table((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
    const std::string open = "<DEVICE_CONNECTED_TO_USER>";
    const std::size_t from = table.find(open);
    ASSERT_NE(from, std::string::npos);
    table.replace(from + open.size(), table.find("</", from) - from - open.size(),
                  "Account on the web service that this device sends its moves to:");
    Localization longer;
    longer.loadText(table);
    const std::string address = "first.middle.lastname.of.a.runner.with.a.long.name@sub.example.org";
    settings.addUserDevice("CC3003", "Vaskel Quillon", address, "Long", "key-c", false);
    settings.updateLastSyncDate("CC3003", SystemTime(std::chrono::seconds(1781180000)));

    QtMainWindow window(longer, timers, centre, opener);
    QtSettingsPage* page = openSettings(window, longer);
    ASSERT_TRUE(page);
    const auto& boxes = page->deviceBoxes();
    const auto& entryTexts = page->deviceTexts();
    ASSERT_EQ(boxes.size(), 3u);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        SCOPED_TRACE(i);
        // The grown entry has room for its text as a usual entry has.
        EXPECT_EQ(entryTexts[i]->textHeight() - entryTexts[i]->parentWidget()->height(),
                  entryTexts[0]->textHeight() - entryTexts[0]->parentWidget()->height());
        EXPECT_LE(entryTexts[i]->parentWidget()->geometry().bottom(), boxes[i]->height());
        if (i > 0) {
            EXPECT_LT(boxes[i]->geometry().bottom(), boxes[i - 1]->geometry().top()) << "the entries overlap";
        }
    }
    EXPECT_TRUE(entryTexts[2]->plainText().contains(QString::fromStdString(address)));
    EXPECT_GT(boxes[2]->height(), int(SettingsView::kEntryBox.height));
    // The list scrolls to the top: the long entry is the one in the shot.
    EXPECT_TRUE(shot(window, "settings_longer_texts"));
}

// An address far longer than an entry's line, and one without a place to
// break it: each entry takes the lines its text needs, and the list stays
// above the diagnostics link, scrolling, instead of running under it.
TEST_F(SettingsShots, SettingsWithAVeryLongAddress)
{
    Settings many{QDir::tempPath().toStdString() + "/tarvo-settings-shots-unwritten/Settings.xml"};
    const std::string dotted = "the.runner.who.signed.in.with.the.longest.address.anyone.ever.typed.into.the.sign.in."
                               "page@a-very-long-mail-provider-domain.example.org";
    const std::string unbroken = "averyveryveryverylongmailboxnamewithoutanyplacetobreakitatall@example.org";
    many.addUserDevice("DD4004", "Vaskel Quillon", dotted, "Long", "key-d", false);
    many.updateLastSyncDate("DD4004", SystemTime(std::chrono::seconds(1781180000)));
    many.addUserDevice("EE5005", "Vaskel Veko", unbroken, "Unbroken", "key-e", false);
    many.updateLastSyncDate("EE5005", SystemTime(std::chrono::seconds(1781190000)));
    QtMainWindow window(texts, timers, centre, opener);
    auto* page = new QtSettingsPage(texts, many, loginItems, host, opener, nullptr, utcShortDate);
    window.addPage(page);
    window.attach(delegate);
    window.showSettingsView();
    ASSERT_EQ(window.activeViewName(), "SettingsView");
    window.show();
    const QRect list = page->devicesView().geometry();
    EXPECT_LT(list.bottom(), page->diagnosticsText().y());
    for (QtTextView* text : page->deviceTexts()) {
        // Every line of the entry inside its place.
        EXPECT_LE(text->textHeight(), text->parentWidget()->height()) << text->plainText().toStdString();
    }
    EXPECT_TRUE(shot(window, "settings_very_long_address"));
}

// The program's table in a second, longer language: each option's title
// wraps inside the frame instead of running past the page's edge, the frame
// grows with them, and the device list below moves down and stays above the
// diagnostics link.
TEST_F(SettingsShots, SettingsInASecondLanguage)
{
    Localization german;
    ASSERT_TRUE(loadSecondLanguage(german));
    QtMainWindow window(german, timers, centre, opener);
    QtSettingsPage* page = openSettings(window, german);
    ASSERT_TRUE(page);
    window.show();
    const QRect frame = page->checkBoxBorder().geometry();
    EXPECT_LE(frame.right(), page->width());
    int below = 0;
    for (auto option : {SettingsView::Option::OpenPathova, SettingsView::Option::AutoStart,
                        SettingsView::Option::SyncTime}) {
        QCheckBox& box = page->checkBox(option);
        SCOPED_TRACE(box.text().toStdString());
        // The title's words, wrapped beside the box's mark, need this room.
        const int mark = box.style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, &box) +
                         box.style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, &box);
        const QRect title = box.fontMetrics().boundingRect(QRect(0, 0, box.width() - mark, 1000), Qt::TextWordWrap,
                                                           box.text());
        EXPECT_GE(box.height(), title.height()) << "the title is cut";
        EXPECT_LE(box.geometry().bottom(), frame.height()) << "the title runs out of its frame";
        EXPECT_GE(box.y(), below) << "the titles overlap";
        below = box.geometry().bottom();
    }
    const QRect list = page->devicesView().geometry();
    EXPECT_GT(list.top(), frame.bottom());
    EXPECT_LT(list.bottom(), page->diagnosticsText().y());
    EXPECT_TRUE(shot(window, "settings_second_language"));
}

// A new version found while the settings were open is on the home page the
// user returns to.
TEST_F(SettingsShots, UpdateFoundDuringSettingsIsAnnouncedOnReturn)
{
    QuietPageHost pageHost;
    QtMainWindow window(texts, timers, centre, opener);
    auto* home = new QtInstructionsPage(texts, pageHost, opener);
    window.addPage(home);
    window.addPage(new QtSettingsPage(texts, settings, loginItems, host, opener, nullptr, utcShortDate));
    window.attach(delegate);
    window.showInstructionsView(0, false, false);
    window.showSettingsView();
    window.showUpdateAvailable(0);
    ASSERT_EQ(window.activeViewName(), "SettingsView");
    window.showPreviousView();
    ASSERT_EQ(window.activeViewName(), "InstructionsView");
    home->versionText().hide();
    EXPECT_TRUE(shot(window, "home_update_after_settings"));
    window.detach();
}

TEST_F(SettingsShots, DiagnosticsWithTheMissingUserNotice)
{
    Synchronization record; // a device no user signed in for
    record.deviceName = "Vaskel Veko";
    record.deviceId = "CC3003";
    delegate.record = record;
    QtMainWindow window(texts, timers, centre, opener);
    window.addPage(new QtDiagnosticsPage(texts, settings, host, opener));
    window.attach(delegate);
    window.showDiagnosticsView();
    ASSERT_EQ(window.activeViewName(), "DiagnosticsView");
    EXPECT_TRUE(shot(window, "diagnostics_missing_user"));
}
} // namespace tests_DesktopQt_shots_test_settings_screenshots
