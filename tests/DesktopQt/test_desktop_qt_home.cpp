// The home and connect pages over Qt, run offscreen: what each state draws,
// clicks on their links and buttons reaching the host, Connect's check with
// its redraw when the answer comes, the Return key, the controls moved
// below the firmware note, and the window starting on the home page.

#include "src/GUI/Qt/QtAuthenticationPage.h"
#include "src/GUI/Qt/QtConnectPage.h"
#include "src/GUI/Qt/QtInstructionsPage.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Qt/QtPlatform.h"
#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/Utils.h"

#include "Desktop/DesktopTestSupport.h"
#include "DesktopQt/WindowTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QPointer>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The shortcut map's entry for a key press, as the window system's key
// events reach it (exported by Qt GUI for its test library).
Q_GUI_EXPORT bool qt_sendShortcutOverrideEvent(QObject* o, ulong timestamp, int k, Qt::KeyboardModifiers mods,
                                               const QString& text = QString(), bool autorep = false,
                                               ushort count = 1);

namespace tests_DesktopQt_test_desktop_qt_home {
using namespace Zembrin;
using namespace DesktopQtTest;
using namespace std::chrono_literals;

namespace {

// English texts for every key the pages ask for, loaded in SetUp before any page is built. The
// placeholders are filled by the pages: INFO_MOVES_PENDING with 3 reads "3 moves wait.", as the
// first test expects.
const char* const kHomeTexts = R"(<?xml version="1.0" encoding="UTF-8"?>
<Localization>
  <Language name="English" ascii_name="English" pv_name="en-US">
    <BUTTON_HELP>Help</BUTTON_HELP>
    <MAIN_MENU_SETTINGS>Settings</MAIN_MENU_SETTINGS>
    <CHARGING>CHARGING</CHARGING>
    <NEW_VERSION_NOTIFICATION>New version.</NEW_VERSION_NOTIFICATION>
    <SETTINGS_CHANGED_NOTIFY>Settings of {0} changed.</SETTINGS_CHANGED_NOTIFY>
    <RECONNECTED_DEVICE_TO_SEND_MOVES>Reconnect the device.</RECONNECTED_DEVICE_TO_SEND_MOVES>
    <INFO_MOVES_PENDING>{0} moves wait.</INFO_MOVES_PENDING>
    <INFO_NOT_YET_SENT>Not sent.</INFO_NOT_YET_SENT>
    <INFO_NO_INTERNET_CONNECTION>Offline.</INFO_NO_INTERNET_CONNECTION>
    <BUTTON_SEND_NOW>Send now</BUTTON_SEND_NOW>
    <UNDER_MAINTENANCE_HEADER>Maintenance</UNDER_MAINTENANCE_HEADER>
    <UNDER_MAINTENANCE_TEXT>Back soon.</UNDER_MAINTENANCE_TEXT>
    <INSTRUCTION_TEXT1>Plug in.</INSTRUCTION_TEXT1>
    <INSTRUCTION_TEXT2>We sync.</INSTRUCTION_TEXT2>
    <HOW_DO_I_DO_THIS>How?</HOW_DO_I_DO_THIS>
    <ZEMBRIN_VERSION>Version</ZEMBRIN_VERSION>
    <EMAILADDRESSVIEW_HEADER>CONNECT</EMAILADDRESSVIEW_HEADER>
    <CONNECT_BUTTON_CONNECT>Connect</CONNECT_BUTTON_CONNECT>
    <CONNECT_WHY_TO_CONNECT_TEXT1>Keep {0} safe.</CONNECT_WHY_TO_CONNECT_TEXT1>
    <CONNECT_WHY_TO_CONNECT_TEXT2>Share.</CONNECT_WHY_TO_CONNECT_TEXT2>
    <CONNECT_WHY_TO_CONNECT_TEXT3>Plan.</CONNECT_WHY_TO_CONNECT_TEXT3>
    <ESW_ZEMBRIN_UPDATE_NOTIFICATION>Update the app first.</ESW_ZEMBRIN_UPDATE_NOTIFICATION>
    <UPDATE_NOW>Update now</UPDATE_NOW>
    <CONNECT_UPDATE_AVAILABLE_NOTE>Firmware note.</CONNECT_UPDATE_AVAILABLE_NOTE>
    <FWUPDATE_VERSION>Firmware for {0}</FWUPDATE_VERSION>
    <FW_VERSION>version {0}</FW_VERSION>
    <UPDATEWITHOUTSAVE_BUTTON_CONTINUE>Continue</UPDATEWITHOUTSAVE_BUTTON_CONTINUE>
    <CONNECT_UPDATE_AVAILABLE>New firmware for {0}</CONNECT_UPDATE_AVAILABLE>
    <GET_SATELLITEDATA_LINK>Satellites</GET_SATELLITEDATA_LINK>
    <FW_UPDATE_COMPLETED>Updated.</FW_UPDATE_COMPLETED>
    <FWUPDATE_WHATS_NEW>What's new</FWUPDATE_WHATS_NEW>
    <EMAILADDRESSVIEW_CONNECTTOPATHOVA_BUTTON_NOINTERNETCONNECTION_TOOLTIP>No connection</EMAILADDRESSVIEW_CONNECTTOPATHOVA_BUTTON_NOINTERNETCONNECTION_TOOLTIP>
    <SIGN_IN_PAGE_UNAVAILABLE>No sign-in page.</SIGN_IN_PAGE_UNAVAILABLE>
  </Language>
</Localization>)";

// What both pages ask of the application; the window, when given, is asked
// the pages the delegate would show.
class RecordingHost : public InstructionsViewHost, public ConnectViewHost {
public:
    // Keeps each call's force flag, so a test checks both how many syncs began and whether they
    // were forced.
    void startSync(bool force) override { syncs.push_back(force); }
    bool startUpdate() override
    {
        ++updates;
        return true;
    }
    // The tests build the expected application-page URL and version text with environment 0 as
    // well.
    int serverEnvironment() override { return 0; }
    // FirmwareNoticeAndItsButton sets appUpdate so the connect page asks for the application
    // update before the firmware.
    bool updateAvailable() override { return appUpdate; }
    void startSgeeSync() override { ++sgeeSyncs; }
    // The counter rises first and then the window, if one is set, is asked for its page. Page
    // tests without a window still count, and the window test sees the window's error when that
    // page is absent.
    void showFirmwareUpdateConfirmation() override
    {
        ++confirmations;
        if (window)
            window->showFirmwareUpdateConfirmationView();
    }
    void showPathovaAuthenticationView() override
    {
        ++signIns;
        if (window)
            window->showPathovaAuthenticationView();
    }
    // The probe's answers are keyed on this same string, so tests choose the check's result with
    // probe.statuses[host.url].
    std::string signInUrl() override { return url; }

    // Null in the single-page tests; only the window tests set it.
    QtMainWindow* window = nullptr;
    std::vector<bool> syncs;
    int updates = 0;
    bool appUpdate = false;
    int sgeeSyncs = 0;
    int confirmations = 0;
    int signIns = 0;
    std::string url = "http://127.0.0.1:9/auth?client_id=k";
};

// A record with a fixed id; the firmware flag alone decides whether the firmware notice shows, and
// all other fields keep their defaults.
Synchronization device(const std::string& name, bool firmware)
{
    Synchronization record;
    record.deviceName = name;
    record.deviceId = "0123456789";
    record.firmwareUpdateAvailable = firmware;
    return record;
}

// Clicks the middle of the only link a text view draws.
bool clickLink(QtTextView& text)
{
    // The widget is grabbed as drawn, and linkColumns finds the horizontal spans in the link
    // colour.
    const QImage image = text.grab().toImage();
    const auto links = linkColumns(image);
    // Exactly one link is required, so a click can never land on the wrong one; false makes the
    // caller's ASSERT fail.
    if (links.size() != 1)
        return false;
    const int row = linkRow(image, links[0].first, links[0].second);
    // Middle of the span, 4 px below the row linkRow found: for columns 40 to 100 at row 10 the
    // click goes to (70, 14).
    click(text, QPoint((links[0].first + links[0].second) / 2, row + 4));
    return true;
}

// Whether the text view draws the named image where its model puts the
// status icon: most of the image's opaque pixels show at their place.
bool drawsIcon(QtTextView& text, const std::string& name)
{
    // The placement depends on the widget's height. A missing icon, or one with another name,
    // fails without comparing pixels.
    const auto placement = text.model().statusIcon(static_cast<float>(text.height()));
    if (!placement || placement->name != name)
        return false;
    const QImage icon = Images::shared().image(name).toImage();
    const QImage drawn = text.grab().toImage();
    int opaque = 0, matching = 0;
    for (int y = 0; y < icon.height(); ++y)
        for (int x = 0; x < icon.width(); ++x) {
            const QColor wanted = icon.pixelColor(x, y);
            // Only fully opaque pixels are compared, because anti-aliased edges blend with the
            // background and would not match.
            if (wanted.alpha() < 255)
                continue;
            ++opaque;
            if (near(drawn.pixelColor(static_cast<int>(placement->x) + x, static_cast<int>(placement->y) + y), wanted,
                     8))
                ++matching;
        }
    // At least nine in ten must match: with 400 opaque pixels, 360 pass since 3600 >= 3600. The
    // opaque > 0 test keeps a blank or missing image from passing with 0 >= 0.
    return opaque > 0 && matching * 10 >= opaque * 9;
}

// Counts the paint events of a widget and all its children.
class PaintCounter : public QObject {
public:
    // Filters the top widget and the children that exist now; widgets created later are not
    // counted.
    explicit PaintCounter(QWidget& top)
    {
        top.installEventFilter(this);
        for (QWidget* child : top.findChildren<QWidget*>())
            child->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++painted[watched];
        // Returning false lets every paint proceed; the filter only counts.
        return false;
    }
    int total() const
    {
        int sum = 0;
        for (const auto& entry : painted)
            sum += entry.second;
        return sum;
    }
    // Tests read entries with operator[], which inserts 0, so an unpainted widget reads 0.
    std::map<QObject*, int> painted;
};

// Lets the pending repaints happen.
void flushPaints()
{
    // Several rounds, so events posted while the earlier ones are handled (a repaint queued by a
    // layout) are also delivered.
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QApplication::processEvents();
    }
}

// Each test gets fresh fakes. The probe queues its answers on the dispatcher, so a check completes
// only when the test calls dispatcher.runFor.
struct DesktopQtHome : ::testing::Test {
    Localization texts;
    RecordingHost host;
    RecordingOpener opener;
    DesktopTest::QueueDispatcher dispatcher;
    DesktopTest::ScriptedHeadProbe probe{dispatcher};
    DesktopTest::FixedReachability reachability;
    DesktopTest::ManualTimers clock;

    void SetUp() override
    {
        // Images come from the source tree, and the texts are loaded before any page is built from
        // them.
        useSourceImages();
        texts.loadText(kHomeTexts);
    }
};

} // namespace

TEST_F(DesktopQtHome, HomePageDrawsEachNoticeAndItsLinksReachTheHost)
{
    QtInstructionsPage page(texts, host, opener);
    InstructionsView& model = page.instructionsView();
    const Synchronization record = device("Vaskel Quillon", false);
    // The model changes first and the page draws it only on refresh; without the refresh the
    // widgets keep the previous state.
    auto show = [&](const Synchronization* r) {
        model.updateView(r);
        page.refresh();
    };

    // The expectations below show the flags: (2, true, false) adds "Offline." and (0, false, true)
    // gives "New version.".
    model.showMovesPending(3, false, false);
    show(&record);
    EXPECT_FALSE(page.border().isHidden());
    EXPECT_EQ(page.notificationText().plainText().toStdString(), "3 moves wait. Not sent. Send now");
    EXPECT_TRUE(drawsIcon(page.notificationText(), "icon_notok"));
    ASSERT_TRUE(clickLink(page.notificationText()));
    // One sync, not forced, from the Send now link.
    EXPECT_EQ(host.syncs, std::vector<bool>{false});

    model.showMovesPending(0, false, true);
    show(&record);
    EXPECT_EQ(page.notificationText().plainText().toStdString(), "New version.\n");
    ASSERT_TRUE(clickLink(page.notificationText()));
    EXPECT_EQ(host.updates, 1);

    // Without a device: the reconnect text and no link.
    model.showMovesPending(2, true, false);
    // With no record there is no device to send to, so the reconnect text replaces the Send now
    // link.
    show(nullptr);
    EXPECT_EQ(page.notificationText().plainText().toStdString(),
              "Offline.\n\n2 moves wait. Not sent. Reconnect the device.");
    EXPECT_TRUE(linkColumns(page.notificationText().grab().toImage()).empty());

    // Plain: no frame, and the text with its icon goes with it.
    model.showMovesPending(0, false, false);
    show(&record);
    EXPECT_TRUE(page.border().isHidden());
    EXPECT_FALSE(page.notificationText().isVisibleTo(&page));
    EXPECT_FALSE(page.image().isHidden());
    EXPECT_FALSE(page.image().pixmap().isNull());
    EXPECT_EQ(page.instructions1().plainText().toStdString(), "1.");
    EXPECT_EQ(page.instructions2().plainText().toStdString(), "2.");
    EXPECT_EQ(page.instructionsText1().plainText().toStdString(), "Plug in.");
    EXPECT_EQ(page.instructionsText2().plainText().toStdString(), "We sync. How?");
    EXPECT_EQ(page.versionText().plainText().toStdString(), getVersionText("Version", 0));
    // The application page is the browser's.
    ASSERT_TRUE(clickLink(page.instructionsText2()));
    // The link goes to the opener, not the host: the sync and update counts stay as they were.
    EXPECT_EQ(opener.opened, std::vector<std::string>{applicationPageUrl(0)});
    EXPECT_EQ(host.syncs.size(), 1u);
    EXPECT_EQ(host.updates, 1);

    // Maintenance: its header and icon in a frame that draws nothing, no
    // picture, no instructions.
    model.showServerDown();
    show(&record);
    EXPECT_FALSE(page.border().isHidden());
    // Style 3 is the bordered view's see-through style; the settings notice below returns to style
    // 0.
    EXPECT_EQ(page.border().model().bgColor(), 3);
    EXPECT_EQ(page.notificationText().plainText().toStdString(), "Maintenance\nBack soon.");
    EXPECT_TRUE(drawsIcon(page.notificationText(), "under_maintenance"));
    EXPECT_TRUE(page.image().isHidden());
    for (QtTextView* text : {&page.instructions1(), &page.instructions2(), &page.instructionsText1(),
                             &page.instructionsText2()})
        EXPECT_TRUE(text->plainText().isEmpty());
    EXPECT_FALSE(page.versionText().plainText().isEmpty());

    model.showSettingsChangedNotification("Vaskel Veko");
    show(nullptr);
    EXPECT_EQ(page.notificationText().plainText().toStdString(),
              "Settings of Vaskel Veko changed.\nReconnect the device.");
    EXPECT_EQ(page.border().model().bgColor(), 0);
    EXPECT_FALSE(page.image().isHidden());
}

TEST_F(DesktopQtHome, ConnectChecksOnceRedrawsWithTheAnswerAndReturnPressesIt)
{
    // The connect check goes through the probe and dispatcher, and the header's timed redraw goes
    // through the manual clock.
    QtConnectPage page(texts, host, probe, reachability, clock, opener);
    ConnectToPathovaView& model = page.connectView();
    const Synchronization record = device("Vaskel Quillon", false);
    model.updateView(&record);
    page.refresh();
    // The header holds the last word of the device name in capitals: "Vaskel Quillon" gives "
    // QUILLON CONNECT".
    EXPECT_EQ(page.header().text().toStdString(), " QUILLON CONNECT");
    EXPECT_EQ(page.whyToConnectText().plainText().toStdString(), "Keep Vaskel Quillon safe.\nShare.\nPlan.\n");
    EXPECT_EQ(page.connectButton().text().toStdString(), "Connect");
    EXPECT_TRUE(page.connectButton().isEnabled());
    // The status icon is the device model's picture, named after the last word of its name.
    EXPECT_TRUE(drawsIcon(page.firmwareUpdateAvailableText(), "quillon"));
    EXPECT_TRUE(page.updateAvailableBorder().isHidden());
    EXPECT_FALSE(page.updateSgeeText().isHidden());
    EXPECT_TRUE(page.updateDoneBorder().isHidden());

    // Pressed twice: one probe, the button disabled until the answer.
    probe.statuses[host.url] = 404;
    click(page.connectButton(), page.connectButton().rect().center());
    EXPECT_FALSE(page.connectButton().isEnabled());
    click(page.connectButton(), page.connectButton().rect().center());
    // The second click met a disabled button, so exactly one probe job was queued and run.
    EXPECT_EQ(dispatcher.runFor(0ms), 1u);
    EXPECT_TRUE(page.connectButton().isEnabled()) << "the answer redraws the page";
    // On failure the reasons give way to the no-connection text until the next refresh.
    EXPECT_EQ(page.whyToConnectText().plainText().toStdString(), "No connection\n");
    EXPECT_EQ(host.signIns, 0);

    probe.statuses[host.url] = 200;
    page.connectButton().click();
    EXPECT_EQ(dispatcher.runFor(0ms), 1u);
    // A 200 answer asks the host for the sign-in page once.
    EXPECT_EQ(host.signIns, 1);
    EXPECT_EQ(page.whyToConnectText().plainText().toStdString(), "Keep Vaskel Quillon safe.\nShare.\nPlan.\n");

    // Return presses Connect while the page shows in the active window.
    page.show();
    // The Return shortcut only fires in the active window, so the page is shown and activated
    // first.
    QApplication::setActiveWindow(&page);
    ASSERT_TRUE(page.isActiveWindow());
    // True means the shortcut map consumed the key; the button disables at once, just as a click
    // does.
    EXPECT_TRUE(qt_sendShortcutOverrideEvent(&page, 0, Qt::Key_Return, Qt::NoModifier));
    EXPECT_FALSE(page.connectButton().isEnabled());
    EXPECT_EQ(dispatcher.runFor(0ms), 1u);
    EXPECT_EQ(host.signIns, 2);
    page.hide();
    // Once hidden, the key matches nothing and no probe is queued.
    EXPECT_FALSE(qt_sendShortcutOverrideEvent(&page, 0, Qt::Key_Return, Qt::NoModifier));
    EXPECT_EQ(dispatcher.pending(), 0u);

    // The satellite link is the page's.
    ASSERT_TRUE(clickLink(page.updateSgeeText()));
    // The satellite link is handled by the host, never the browser.
    EXPECT_EQ(host.sgeeSyncs, 1);
    EXPECT_TRUE(opener.opened.empty());

    // The header's refresh 10 s on is drawn without the window.
    model.updateView(&record);
    page.refresh();
    const Synchronization other = device("Vaskel Veko", false);
    // Another device's status shows its name at once; the 10 s timer then restores the record's
    // header without a page refresh.
    model.updateConnectedDeviceStatus(&other);
    page.refresh();
    EXPECT_EQ(page.header().text().toStdString(), " VEKO CONNECT");
    clock.advance(10s);
    EXPECT_EQ(page.header().text().toStdString(), " QUILLON CONNECT");
}

TEST_F(DesktopQtHome, ABatteryReadOfTheSameLevelRepaintsNothing)
{
    // The connected device's level is read every 30 s; the page is
    // refreshed with each answer, and mostly nothing it shows has changed.
    QtConnectPage page(texts, host, probe, reachability, clock, opener);
    ConnectToPathovaView& model = page.connectView();
    // Firmware available, so the update border shows and must not repaint on a same-level read.
    const Synchronization record = device("Vaskel Quillon", true);
    model.updateView(&record);
    model.updateChargingIndicator(true, 63);
    page.refresh();
    page.show();
    // Paints from the first show happen before the counter is installed and are not counted.
    flushPaints();
    PaintCounter paints(page);
    const auto read = [&](int percent) {
        model.updateChargingIndicator(true, percent);
        page.refresh();
        flushPaints();
    };
    read(63);
    EXPECT_EQ(paints.total(), 0) << "the same level drew the page again";

    read(64);
    EXPECT_GT(paints.painted[&page.chargingBar()], 0) << "a new level is drawn";
    // A level below 100 reads "CHARGING - n %".
    EXPECT_EQ(page.chargingBar().labelText().toStdString(), "CHARGING - 64 %");
    EXPECT_EQ(paints.painted[&page.header()], 0);
    EXPECT_EQ(paints.painted[&page.updateAvailableBorder()], 0);

    // A changed header and border are drawn again too.
    paints.painted.clear();
    const Synchronization other = device("Vaskel Veko", false);
    model.updateView(&other);
    page.refresh();
    flushPaints();
    EXPECT_EQ(page.header().text().toStdString(), " VEKO CONNECT");
    EXPECT_GT(paints.painted[&page.header()], 0);
    paints.painted.clear();
    read(64);
    // After the header change has been drawn, the same level again still draws nothing.
    EXPECT_EQ(paints.total(), 0);
    page.hide();
}

TEST_F(DesktopQtHome, FirmwareNoticeAndItsButton)
{
    QtConnectPage page(texts, host, probe, reachability, clock, opener);
    ConnectToPathovaView& model = page.connectView();
    Synchronization record = device("Vaskel Quillon", true);
    // Fills FW_VERSION, giving "Firmware for Vaskel Quillon - version 2.1.0".
    record.firmwareVersion = "2.1.0";
    model.updateView(&record);
    page.refresh();
    EXPECT_FALSE(page.updateAvailableBorder().isHidden());
    EXPECT_FALSE(page.updateLine().isHidden());
    EXPECT_EQ(page.updateLine().text().toStdString(), "New firmware for Vaskel Quillon");
    EXPECT_EQ(page.updateButton().text().toStdString(), "Continue");
    EXPECT_TRUE(page.updateSgeeText().isHidden());
    EXPECT_EQ(page.firmwareUpdateAvailableText().plainText().toStdString(),
              "Firmware for Vaskel Quillon - version 2.1.0\nFirmware note.");
    // The button asks the host for the confirmation page once.
    click(page.updateButton(), page.updateButton().rect().center());
    EXPECT_EQ(host.confirmations, 1);

    // The application first: the button waits, the notice's link updates it.
    host.appUpdate = true;
    model.updateView(&record);
    page.refresh();
    // While the application needs updating the button is disabled; the click below leaves
    // confirmations at 1.
    EXPECT_FALSE(page.updateButton().isEnabled());
    click(page.updateButton(), page.updateButton().rect().center());
    EXPECT_EQ(host.confirmations, 1);
    EXPECT_EQ(page.firmwareUpdateAvailableText().plainText().toStdString(),
              "Firmware for Vaskel Quillon - version 2.1.0\nUpdate the app first.\nUpdate now");
    // The notice's link starts the application update through the host, not the browser.
    ASSERT_TRUE(clickLink(page.firmwareUpdateAvailableText()));
    EXPECT_EQ(host.updates, 1);
    EXPECT_TRUE(opener.opened.empty());
}

TEST_F(DesktopQtHome, FirmwareNoteMovesTheOtherControlsDownOnce)
{
    QtConnectPage page(texts, host, probe, reachability, clock, opener);
    ConnectToPathovaView& model = page.connectView();
    const Synchronization record = device("Vaskel Quillon", false);
    model.updateView(&record);
    page.refresh();
    const QRect header = page.header().geometry();
    const QRect connect = page.connectButton().geometry();
    const QRect bar = page.chargingBar().geometry();
    const QRect note = page.updateDoneBorder().geometry();
    // The note's place is free until the controls move down.
    EXPECT_LE(note.bottom(), header.top() + ConnectToPathovaView::kShift);

    model.show(true);
    // Two refreshes of the same state: the shift is applied once, not once per refresh, so the
    // header stays 50 px down.
    for (int refresh = 0; refresh < 2; ++refresh) {
        model.updateView(&record);
        page.refresh();
        EXPECT_FALSE(page.updateDoneBorder().isHidden());
        EXPECT_EQ(page.updateDoneBorder().geometry(), note);
        EXPECT_EQ(page.header().geometry(), header.translated(0, 50));
        // The bar stays whole on the page, the connect button above it and
        // below the satellite link.
        const QRect movedBar = page.chargingBar().geometry();
        const QRect movedConnect = page.connectButton().geometry();
        EXPECT_EQ(movedBar.size(), bar.size());
        EXPECT_LT(movedBar.bottom(), page.height());
        EXPECT_GT(movedBar.top(), bar.top());
        EXPECT_EQ(movedConnect.size(), connect.size());
        EXPECT_LT(movedConnect.bottom(), movedBar.top());
        EXPECT_GT(movedConnect.top(), page.updateSgeeText().geometry().bottom());
    }
    EXPECT_EQ(page.updateDoneText().plainText().toStdString(), "Updated. What's new");
    EXPECT_TRUE(drawsIcon(page.updateDoneText(), "icon_ok"));
    // The release notes are the browser's.
    ASSERT_TRUE(clickLink(page.updateDoneText()));
    // releaseNotesUrl gives an optional, dereferenced here because a known device has notes.
    EXPECT_EQ(opener.opened, std::vector<std::string>{*releaseNotesUrl("Vaskel Quillon")});

    // Hiding the note returns every control to the geometry measured before it was shown.
    model.show(false);
    model.updateView(&record);
    page.refresh();
    EXPECT_TRUE(page.updateDoneBorder().isHidden());
    EXPECT_EQ(page.header().geometry(), header);
    EXPECT_EQ(page.connectButton().geometry(), connect);
    EXPECT_EQ(page.chargingBar().geometry(), bar);
}

TEST_F(DesktopQtHome, WindowStartsOnTheHomePageAndGoesToTheConnectPage)
{
    QtTimers timers;
    LocalNotificationCenter centre;
    FixedDelegate delegate;
    // The window and connect page use real Qt timers, while the probe still answers through the
    // test dispatcher.
    QtMainWindow window(texts, timers, centre, opener);
    host.window = &window;
    auto* home = new QtInstructionsPage(texts, host, opener);
    auto* connect = new QtConnectPage(texts, host, probe, reachability, timers, opener);
    window.addPage(home);
    window.addPage(connect);
    // Set up before attach, ahead of the calls whose logged errors are checked.
    CapturedErrors errors;
    window.attach(delegate);
    EXPECT_EQ(window.activeViewName(), "InstructionsView");
    EXPECT_EQ(window.shownPage(), home);

    window.showInstructionsView(2, false, false);
    // Showing the home page logs no missing-page error.
    EXPECT_FALSE(errors.has("not in this build"));
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.shownPage(), home);
    EXPECT_EQ(home->notificationText().plainText().toStdString(), "2 moves wait. Not sent. Reconnect the device.");

    // No record: the connect page is not shown.
    window.showConnectToPathovaView(false);
    EXPECT_EQ(window.shownPage(), home);

    delegate.record = device("Vaskel Quillon", true);
    window.showConnectToPathovaView(false);
    EXPECT_EQ(window.shownPage(), connect);
    EXPECT_EQ(connect->header().text().toStdString(), " QUILLON CONNECT");
    // The level arrived and is drawn on the page that asked.
    EXPECT_FALSE(connect->chargingBar().isHidden());
    EXPECT_EQ(connect->chargingBar().labelText().toStdString(), "CHARGING - 63 %");

    // Pages this window lacks: the ERROR, and the connect page stays.
    connect->updateButton().click();
    EXPECT_TRUE(errors.has("MainWindow: page UpdateWithoutSavingView is not in this build"));
    probe.statuses[host.url] = 200;
    // A 200 answer leads the host to ask for the sign-in page, also absent here.
    connect->connectButton().click();
    dispatcher.runFor(0ms);
    EXPECT_TRUE(errors.has("MainWindow: page PathovaAuthenticationView is not in this build"));
    EXPECT_EQ(window.shownPage(), connect);

    // Unplugged on the connect page: home again.
    delegate.record.reset();
    // The record is cleared first, so the disconnect leaves no device for the connect page.
    window.deviceDisconnected();
    EXPECT_EQ(window.shownPage(), home);
    window.detach();
}
TEST_F(DesktopQtHome, ConnectWithoutTheWebModuleShowsTheSignInPageWithItsError)
{
    // leftToConnect counts requests to leave the sign-in page for the email page; it must stay 0.
    struct SignInHost : SignInViewHost {
        std::string url;
        int leftToConnect = 0;
        std::string signInUrl() override { return url; }
        int serverEnvironment() override { return 0; }
        void showEmailAddressView() override { ++leftToConnect; }
        void startSyncWithEmailAddressAndUserKey(const std::string&, const std::string&) override {}
        void openInBrowser(const std::string&) override {}
    } signInHost;
    // Both hosts share one URL, so the single probe status answers the connect check and the
    // sign-in page alike.
    signInHost.url = host.url;
    QtTimers timers;
    LocalNotificationCenter centre;
    FixedDelegate delegate;
    delegate.record = device("Vaskel Quillon", false);
    QtMainWindow window(texts, timers, centre, opener);
    host.window = &window;
    auto* connect = new QtConnectPage(texts, host, probe, reachability, timers, opener);
    // A module that is not there, as in an installation that lost it.
    auto* signIn = new QtAuthenticationPage(texts, signInHost, probe, reachability, clock, nullptr,
                                            [](QWidget* parent, std::string& error) {
                                                return makeWebWidgetFromModule("/nonexistent/zembrin2-web.so",
                                                                               parent, error);
                                            });
    window.addPage(connect);
    window.addPage(signIn);
    window.attach(delegate);
    window.showConnectToPathovaView(false);
    probe.statuses[host.url] = 200;
    connect->connectButton().click();
    // Two rounds, so jobs queued while the first round runs are run as well.
    dispatcher.runFor(0ms);
    dispatcher.runFor(0ms);

    ASSERT_EQ(window.shownPage(), signIn);
    EXPECT_EQ(signIn->signInView().state(), PathovaAuthenticationView::State::Unavailable);
    // No web view was made, and the page falls back to its unavailable text.
    EXPECT_FALSE(signIn->webView());
    ASSERT_TRUE(signIn->unavailableText());
    EXPECT_FALSE(signIn->unavailableText()->isHidden());
    EXPECT_EQ(signIn->unavailableText()->plainText().toStdString(), "No sign-in page.");
    EXPECT_TRUE(drawsIcon(*signIn->unavailableText(), "icon_notok"));
    EXPECT_TRUE(signIn->loadingAnimation().isHidden());
    // Nothing is left waiting that would take the user away from the error.
    EXPECT_FALSE(signIn->signInView().loadTimerRunning());
    // With no timer left, advancing the clock moves neither the page nor the host's counter.
    clock.advance(31s);
    EXPECT_EQ(window.shownPage(), signIn);
    EXPECT_EQ(signInHost.leftToConnect, 0);
    window.detach();
}
} // namespace tests_DesktopQt_test_desktop_qt_home
