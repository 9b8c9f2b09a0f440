// The settings and diagnostics pages in the main window, run offscreen and
// wired as the program wires them: the application started by DesktopApp,
// the pages answering through the delegate, the window through DelegateLink.
// The options reach the autostart entry under a temporary XDG_CONFIG_HOME
// and the engine; a removal reaches the settings file and the menu; the send
// link asks in a real message box and the real engine posts the logs to the
// stand-in relay.

// Before any Qt header: Qt's "forever" keyword would take the relay's
// member of that name.
#include "support/RelayResources.h"

#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Qt/QtSettingsPages.h"
#include "src/GUI/Qt/QtTsanSuppressions.h"
#include "src/GUI/Zembrin2/DesktopApp.h"
#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/Utils.h"

#include "Desktop/BridgeTestSupport.h"
#include "Desktop/DesktopTestSupport.h"
#include "DesktopQt/WindowTestSupport.h"
#include "Tarvo/REST/OrbelService.h"
#include "Tarvo/REST/WebConnection.h"
#include "Tarvo/SyncService/SyncServiceImplementation.h"
#include "support/SyncTestEnv.h"
#include "support/SyncTestPeers.h"
#include "support/WebStandIn.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFontMetricsF>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tests_DesktopQt_settings_test_desktop_qt_settings {
using namespace Zembrin;
using DesktopTest::FixedLaunchMarker;
using DesktopTest::LocalSingleInstance;
using DesktopTest::ManualTimers;
using DesktopTest::QueueDispatcher;
using DesktopTest::RecordingAlerts;
using DesktopTest::RecordingEngine;
using DesktopTest::TempHome;
using DesktopQtTest::RecordingOpener;
using TestSupport::RecordedRequest;
using TestSupport::RelayResources;
using TestSupport::StandInReply;
using TestSupport::WebStandIn;

namespace fs = std::filesystem;

namespace {

constexpr const char* kRelayPrefix = "/relay";
// The longest waitUntilSent keeps the dispatcher running before giving up.
constexpr auto kLimit = std::chrono::seconds(60);

// The callback is never called, so no feed ever reaches the application during these tests.
class SilentFetcher : public FeedFetcher {
public:
    void fetch(const std::string&, std::function<void(std::optional<std::string>)>) override {}
};

// The status-bar menu's two commands as the delegate leaves them.
class RecordingMenu : public StatusMenuPort {
public:
    // Keeps the last state and appends the call, so a test sees both the outcome and the order of
    // the calls across the two commands.
    void updateSyncronizeMenuItem(bool enabled) override
    {
        sync = enabled;
        calls.push_back(std::string("sync ") + (enabled ? "on" : "off"));
    }
    void updateForceFwUpdateMenuItem(bool enabled) override
    {
        force = enabled;
        calls.push_back(std::string("force ") + (enabled ? "on" : "off"));
    }
    // Both start on, so a test can see the delegate turn them off.
    bool sync = true;
    bool force = true;
    std::vector<std::string> calls;
};

// Answers every message box that opens while the event loop runs, and
// keeps what it asked.
class QuestionAnswerer {
public:
    // What one message box showed: its icon, its text, the label of its default button (empty when
    // it has none), and each button's label and role in the box's order.
    struct Question {
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        std::string text;
        std::string defaultButton;
        std::vector<std::pair<std::string, QMessageBox::ButtonRole>> buttons;
    };

    // The timer fires only while an event loop runs. A message box opened with exec runs its own
    // loop, so the poll answers the box from inside the click that opened it. Construct the
    // answerer before that click.
    QuestionAnswerer()
    {
        mPoll.setInterval(5);
        QObject::connect(&mPoll, &QTimer::timeout, [this] { answer(); });
        mPoll.start();
    }
    // True picks a button with YesRole. False picks a button with any other role; with Yes and No
    // buttons that is No.
    bool answerYes = true;
    std::vector<Question> asked;

private:
    void answer()
    {
        // activeModalWidget can be some other dialog, or nothing; qobject_cast then gives null and
        // the tick does nothing.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Only a box on screen is recorded and answered.
        if (!box || !box->isVisible())
            return;
        Question question;
        question.icon = box->icon();
        question.text = box->text().toStdString();
        if (box->defaultButton())
            question.defaultButton = box->defaultButton()->text().toStdString();
        QAbstractButton* chosen = nullptr;
        for (QAbstractButton* button : box->buttons()) {
            const QMessageBox::ButtonRole role = box->buttonRole(button);
            question.buttons.emplace_back(button->text().toStdString(), role);
            // Of several matching buttons, the last one wins.
            if ((role == QMessageBox::YesRole) == answerYes)
                chosen = button;
        }
        asked.push_back(question);
        // Clicking ends the box's exec with that button; with no matching button the box is
        // rejected, so the loop never stays blocked.
        if (chosen)
            chosen->click();
        else
            box->reject();
    }

    QTimer mPoll;
};

// A point of the text view over the link to `address`; none when no such
// link is drawn.
std::optional<QPoint> linkPoint(const QtTextView& text, const std::string& address)
{
    // Scans every second pixel of each axis, row by row, and returns the first point whose link
    // address matches exactly.
    for (int y = 0; y < text.height(); y += 2)
        for (int x = 0; x < text.width(); x += 2)
            if (text.linkAt(QPointF(x, y)) == address)
                return QPoint(x, y);
    return std::nullopt;
}

// Clicks the link; false when the view does not draw it.
bool clickLink(QtTextView& text, const std::string& address)
{
    // Any failed lookup returns before clicking, so a false result means no event was sent.
    const std::optional<QPoint> at = linkPoint(text, address);
    if (!at)
        return false;
    DesktopQtTest::click(text, *at);
    // Entries the click replaced go now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return true;
}

using Files = std::map<std::string, std::string>;

// Maps each path relative to root to its content, or to "<dir>" for anything else, so two
// snapshots compare equal only if no file was added, removed or changed. root must exist, or the
// iterator throws.
Files snapshot(const fs::path& root)
{
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        files[fs::relative(entry.path(), root).string()] =
            entry.is_regular_file() ? SyncTest::readFile(entry.path()) : std::string("<dir>");
    return files;
}

struct SettingsPagesQt : ::testing::Test {
    TempHome home;
    QueueDispatcher dispatcher;
    ManualTimers timers;
    LocalNotificationCenter centre;
    RecordingOpener opener;
    RecordingAlerts alerts;
    // The name of the autostart entry and the program path it names.
    AutostartLoginItems loginItems{"zembrin2", "/opt/zembrin/zembrin2"};
    LocalSingleInstance::Session session;
    LocalSingleInstance instance{session};
    FixedLaunchMarker marker;
    SilentFetcher fetcher;
    RecordingMenu menu;
    AbsentNotificationWindow notificationWindow;
    AbsentHelpWindow help;
    Localization texts;
    // Shared with every RecordingEngine that start builds, so the test can read the engine's calls
    // after MainApp has taken ownership of the engine.
    std::shared_ptr<RecordingEngine::Shared> recording = std::make_shared<RecordingEngine::Shared>();

    // The real engine's peers, for the log upload.
    WebStandIn server{WebStandIn::Tls::Good};
    RelayResources relay{server, WebStandIn::kAppKey, kRelayPrefix};
    // One script shared by every ScriptedPathovaService the engine's facade factory makes.
    std::shared_ptr<SyncTest::ScriptedPathovaService::Script> web =
        std::make_shared<SyncTest::ScriptedPathovaService::Script>();

    std::unique_ptr<QtMainWindow> window;
    std::unique_ptr<DesktopApp> app;
    std::unique_ptr<DelegateSettingsHost> host;
    std::unique_ptr<DelegateLink> link;
    // Both are null until start builds the pages.
    QtSettingsPage* settingsPage = nullptr;
    QtDiagnosticsPage* diagnosticsPage = nullptr;

    // The three application folders, all under the temporary home and created or filled in SetUp.
    fs::path data() const { return fs::path(home.path) / "appdata"; }
    fs::path config() const { return fs::path(home.path) / "appconfig"; }
    fs::path tmp() const { return fs::path(home.path) / "apptmp"; }

    void SetUp() override
    {
        DesktopQtTest::useSourceImages();
        texts.loadFile(std::string(TARVO_DESKTOP_RESOURCES_DIR) + "/Localization.xml");
        fs::create_directories(data());
        fs::create_directories(tmp());
        SyncTest::writeMinimalConfig(config());
        Ridodu::WebConnection::setCaFile(WebStandIn::caFile());
        server.setCredentials(TARVO_APP_KEY, "", "");
    }

    // The app is shut down while the window is still attached, and the window detaches before
    // either is destroyed, so no call reaches a destroyed partner. The CA file is process-wide
    // state, so it is cleared for the next test.
    void TearDown() override
    {
        if (app)
            app->shutdown();
        if (window)
            window->detach();
        app.reset();
        window.reset();
        link.reset();
        host.reset();
        Ridodu::WebConnection::setCaFile("");
        SyncTest::resetLog();
    }

    // The program's start, with the recording engine or the real one.
    void start(bool realEngine)
    {
        window = std::make_unique<QtMainWindow>(texts, timers, centre, opener);
        AppParts parts;
        parts.platform.dispatcher = &dispatcher;
        parts.platform.timers = &timers;
        parts.platform.notifications = &centre;
        parts.platform.urls = &opener;
        parts.platform.alerts = &alerts;
        parts.platform.loginItems = &loginItems;
        parts.platform.singleInstance = &instance;
        parts.platform.launchMarker = &marker;
        parts.windows = {window.get(), &menu, &notificationWindow, &help};
        parts.localization = &texts;
        parts.feedFetcher = &fetcher;
        parts.feedUrl = "https://feed.test/z.json";
        parts.version = "2.4.89";
        if (realEngine) {
            parts.makeApp = [this](IGui* gui) {
                auto engine = std::make_unique<Tarvo::SyncServiceImplementation>(data(), config(), tmp());
                engine->setFacadeFactory([this](Pathova::ServiceType) {
                    return std::make_unique<SyncTest::ScriptedPathovaService>(web);
                });
                const std::string relayUrl = relay.baseUrl();
                engine->setRelayFactory([relayUrl](const std::string& appKey, Pathova::ServiceType type) {
                    auto service = std::make_unique<Ridodu::OrbelService>(appKey, type);
                    service->setUrl(relayUrl);
                    return service;
                });
                return std::make_unique<MainApp>(gui, std::move(engine), Pathova::Testing);
            };
        } else {
            parts.makeApp = [this](IGui* gui) {
                return std::make_unique<MainApp>(gui, std::make_unique<RecordingEngine>(recording),
                                                 Pathova::Testing);
            };
        }
        // A null result fails the test at the next line.
        app = DesktopApp::create(parts, AppFolders{data().string(), config().string(), tmp().string()});
        ASSERT_TRUE(app);
        // The engine's own log stays out of the data folder under test.
        SyncTest::resetLog();

        // The host, the pages and the link need the app's delegate and settings, so they come
        // after create. The pages are added before attach, and awakeFromNib runs last, once
        // everything is wired.
        host = std::make_unique<DelegateSettingsHost>(app->delegate(), window.get());
        settingsPage = new QtSettingsPage(texts, app->settings(), loginItems, *host, opener);
        diagnosticsPage = new QtDiagnosticsPage(texts, app->settings(), *host, opener);
        window->addPage(settingsPage);
        window->addPage(diagnosticsPage);
        link = std::make_unique<DelegateLink>(app->delegate(), texts);
        window->attach(*link);
        app->awakeFromNib();
    }

    // Each device's key is derived from its serial: S1 gets key-S1.
    void addDevice(const std::string& serial, const std::string& name, const std::string& email)
    {
        app->settings().addUserDevice(serial, name, email, "", "key-" + serial, false);
    }

    // Goes through the header button, as a user would.
    void openSettings() { window->topView().settingsButton().click(); }

    // Reaches diagnostics through the settings page's link and asserts that the view changed;
    // callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    void openDiagnostics()
    {
        openSettings();
        ASSERT_TRUE(clickLink(settingsPage->diagnosticsText(), "diagnostics"));
        ASSERT_EQ(window->activeViewName(), "DiagnosticsView");
    }

    // Runs the main thread's posted work until the delegate has the outcome.
    bool waitUntilSent()
    {
        const auto end = std::chrono::steady_clock::now() + kLimit;
        while (app->delegate().stillSendingLogs()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            dispatcher.runFor(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Each matching request adds one, because the bool converts to 0 or 1.
    std::size_t uploads() const
    {
        std::size_t n = 0;
        for (const RecordedRequest& r : server.requests())
            n += r.method == "POST" && r.path == std::string(kRelayPrefix) + "/FileUpload";
        return n;
    }

    // The localized text for key, taken from the shipped table loaded in SetUp.
    std::string text(const char* key) const { return texts.localizedString(key); }
};

} // namespace

TEST_F(SettingsPagesQt, HeaderButtonOpensTheListLaidOutAsTheModelSaysAndBackReturns)
{
    ASSERT_NO_FATAL_FAILURE(start(false));
    addDevice("S1", "Vaskel Veko", "first@example.org");
    // Lines that fit the entry: the usual height (a longer one grows it,
    // ALongAddressWrapsWholeAndItsEntryGrows).
    addDevice("S2", "", "a.runner@example.org");
    // Puts a view other than settings on screen, so the test can check later that Back returns to
    // it.
    window->showTransferStep(0, true, false);
    const std::string before = window->activeViewName();
    ASSERT_EQ(before, "TransferView");

    openSettings();
    ASSERT_EQ(window->activeViewName(), "SettingsView");
    EXPECT_EQ(window->shownPage(), settingsPage);
    EXPECT_EQ(settingsPage->header().text().toStdString(), "Zembrin " + lowerCaseText(text("MAIN_MENU_SETTINGS")));

    // Two users' devices: the first lowest, 154 points, all of it shown.
    const auto& boxes = settingsPage->deviceBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    // The list grows upward: the first device sits at the bottom. Its y of 80 is the upper box's
    // 74 points plus a 6 point gap, and 80 + 74 gives the 154 points of content.
    EXPECT_EQ(boxes[0]->geometry(), QRect(0, 80, 310, 74));
    EXPECT_EQ(boxes[1]->geometry(), QRect(0, 0, 310, 74));
    EXPECT_EQ(settingsPage->deviceTexts()[0]->parentWidget()->geometry(), QRect(5, 1, 300, 68));
    EXPECT_EQ(settingsPage->devicesContent().height(), 154);
    EXPECT_EQ(settingsPage->devicesView().height(), 154);
    EXPECT_EQ(settingsPage->devicesView().y(),
              QtSettingsPage::kBoxY + QtSettingsPage::kBoxHeight + QtSettingsPage::kListGap);
    // The content's 154 points fit the 154 point view, so there is nothing to scroll.
    EXPECT_EQ(settingsPage->devicesView().verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(settingsPage->deviceTexts()[1]->plainText().startsWith("Vaskel Quillon"));
    EXPECT_TRUE(settingsPage->deviceTexts()[0]->plainText().contains("first@example.org"));
    // The remove link stays in the entry's 300 x 68 points.
    for (std::size_t i = 0; i < 2; ++i) {
        const QtTextView& entry = *settingsPage->deviceTexts()[i];
        const std::optional<QPoint> remove = linkPoint(entry, i == 0 ? "S1" : "S2");
        ASSERT_TRUE(remove) << i;
        // The link point is mapped into the bordered parent's coordinates before the check.
        EXPECT_TRUE(entry.parentWidget()->rect().contains(entry.mapTo(entry.parentWidget(), *remove))) << i;
    }

    // Through the diagnostics and back: Back still returns to that view.
    ASSERT_TRUE(clickLink(settingsPage->diagnosticsText(), "diagnostics"));
    ASSERT_EQ(window->activeViewName(), "DiagnosticsView");
    EXPECT_EQ(window->shownPage(), diagnosticsPage);
    diagnosticsPage->backButton().click();
    ASSERT_EQ(window->activeViewName(), "SettingsView");
    settingsPage->backButton().click();
    EXPECT_EQ(window->activeViewName(), before);

    // A third device: 234 points in 158, scrolled to the top at each opening.
    addDevice("S3", "Belt", "second@example.org");
    openSettings();
    ASSERT_EQ(settingsPage->deviceBoxes().size(), 3u);
    QScrollBar& bar = *settingsPage->devicesView().verticalScrollBar();
    EXPECT_EQ(settingsPage->devicesView().height(), 158);
    EXPECT_EQ(settingsPage->devicesContent().height(), 234);
    EXPECT_GT(bar.maximum(), 0);
    EXPECT_EQ(bar.value(), 0);
    // A redraw of the window for another reason keeps where the user went.
    bar.setValue(bar.maximum());
    QtBorderedView* top = settingsPage->deviceBoxes().back();
    // Redraws the window for the charge. The same last box afterwards shows that the entries were
    // not rebuilt.
    window->updateChargingIndicator();
    EXPECT_EQ(bar.value(), bar.maximum());
    EXPECT_EQ(settingsPage->deviceBoxes().back(), top);
    settingsPage->backButton().click();
    openSettings();
    EXPECT_EQ(settingsPage->devicesView().verticalScrollBar()->value(), 0);
}

// A long address is never cut: its line wraps, the entry grows by what the
// text needs, and the entry above it moves up.
TEST_F(SettingsPagesQt, ALongAddressWrapsWholeAndItsEntryGrows)
{
    ASSERT_NO_FATAL_FAILURE(start(false));
    const std::string longAddress = "first.middle.lastname.of.a.runner.with.a.long.name@sub.example.org";
    addDevice("S1", "Vaskel Veko", longAddress);
    addDevice("S2", "", "short@example.org");
    openSettings();
    ASSERT_EQ(settingsPage->deviceTexts().size(), 2u);
    // The text shown in front of each address.
    const QString lead = QString::fromStdString(text("DEVICE_CONNECTED_TO_USER") + " ");
    const auto& boxes = settingsPage->deviceBoxes();
    const char* serials[] = {"S1", "S2"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        QtTextView& entry = *settingsPage->deviceTexts()[i];
        EXPECT_TRUE(entry.plainText().contains(lead + QString::fromStdString(i == 0 ? longAddress : "short@example.org")))
            << entry.plainText().toStdString();
        const std::optional<QPoint> remove = linkPoint(entry, serials[i]);
        ASSERT_TRUE(remove);
        EXPECT_TRUE(entry.parentWidget()->rect().contains(entry.mapTo(entry.parentWidget(), *remove)));
    }
    // The first device's entry, the lowest, grew; the second's kept its
    // height and stands above it.
    EXPECT_GT(boxes[0]->height(), 74);
    EXPECT_EQ(boxes[1]->geometry(), QRect(0, 0, 310, 74));
    EXPECT_EQ(boxes[0]->y(), 80);
    // The grown box still starts at 80, so the box above it keeps its place at 0 to 74.
    EXPECT_EQ(settingsPage->devicesContent().height(), 80 + boxes[0]->height());
}

TEST_F(SettingsPagesQt, AutostartEntryAppearsAndGoesAtOnceAndTheFileWaits)
{
    ASSERT_NO_FATAL_FAILURE(start(false));
    // The entry lives under the temporary home's config folder, so the test writes nothing into
    // the real user's autostart.
    ASSERT_EQ(loginItems.entryPath().rfind(home.path + "/config/", 0), 0u) << loginItems.entryPath();
    openSettings();
    QCheckBox& autostart = settingsPage->checkBox(SettingsView::Option::AutoStart);
    ASSERT_TRUE(autostart.isChecked());
    EXPECT_TRUE(fs::exists(loginItems.entryPath())) << "the start put the entry in place";
    // The settings file as it stood before the clicks, for comparison once they are done.
    const std::string file = SyncTest::readFile(data() / "Settings.xml");

    autostart.click();
    EXPECT_FALSE(autostart.isChecked());
    EXPECT_FALSE(fs::exists(loginItems.entryPath()));
    EXPECT_FALSE(app->settings().autostart());
    autostart.click();
    EXPECT_TRUE(fs::exists(loginItems.entryPath()));
    autostart.click();
    EXPECT_FALSE(fs::exists(loginItems.entryPath()));

    // The option goes into the file with the settings' next write.
    EXPECT_EQ(SyncTest::readFile(data() / "Settings.xml"), file);
    // Forces the write that the option waits for.
    app->settings().serialize();
    EXPECT_NE(SyncTest::readFile(data() / "Settings.xml").find("<Autostart>0</Autostart>"), std::string::npos)
        << SyncTest::readFile(data() / "Settings.xml");
}

TEST_F(SettingsPagesQt, ClockFlagReachesTheEngine)
{
    ASSERT_NO_FATAL_FAILURE(start(false));
    openSettings();
    // The arguments of each setSyncDeviceTime call the recording engine received, in order.
    auto clockCalls = [this] {
        std::vector<std::string> out;
        for (const auto& call : recording->log.calls())
            if (call.name == "setSyncDeviceTime")
                out.push_back(call.args);
        return out;
    };
    // Calls made during start are counted, so that only those caused by the clicks are checked.
    const std::size_t atStart = clockCalls().size();
    QCheckBox& clock = settingsPage->checkBox(SettingsView::Option::SyncTime);
    ASSERT_TRUE(clock.isChecked());
    clock.click();
    clock.click();
    std::vector<std::string> calls = clockCalls();
    calls.erase(calls.begin(), calls.begin() + long(atStart));
    // The first click unchecks the box and sends 0; the second checks it again and sends 1.
    EXPECT_EQ(calls, (std::vector<std::string>{"0", "1"}));
    EXPECT_TRUE(app->settings().syncTime());

    // The other option reaches the settings only.
    QCheckBox& openPathova = settingsPage->checkBox(SettingsView::Option::OpenPathova);
    const bool wasOn = openPathova.isChecked();
    openPathova.click();
    EXPECT_EQ(app->settings().openPathovaWhenMovesSent(), !wasOn);
    // Two calls more than at the start, both from the clock box; the other box added none.
    EXPECT_EQ(clockCalls().size(), atStart + 2);
}

TEST_F(SettingsPagesQt, RemovingTheLastDeviceDisablesBothMenuCommands)
{
    ASSERT_NO_FATAL_FAILURE(start(false));
    addDevice("S1", "Watch", "a@example.org");
    addDevice("S2", "Pod", "b@example.org");
    openSettings();
    // Clears the calls made at start, so only those caused by the removals are counted.
    menu.calls.clear();

    // One of two goes: the file is written without it, the menu stays.
    ASSERT_TRUE(clickLink(*settingsPage->deviceTexts()[0], "S1"));
    ASSERT_EQ(settingsPage->deviceBoxes().size(), 1u);
    EXPECT_FALSE(linkPoint(*settingsPage->deviceTexts()[0], "S1"));
    EXPECT_TRUE(linkPoint(*settingsPage->deviceTexts()[0], "S2"));
    // One 74 point box is left, and the view shrinks to fit it.
    EXPECT_EQ(settingsPage->devicesView().height(), 74);
    EXPECT_EQ(SyncTest::readFile(data() / "Settings.xml").find("<Id>S1</Id>"), std::string::npos);
    EXPECT_NE(SyncTest::readFile(data() / "Settings.xml").find("S2"), std::string::npos);
    EXPECT_TRUE(menu.calls.empty());

    // The last one: both commands off, an empty list, the page stays.
    ASSERT_TRUE(clickLink(*settingsPage->deviceTexts()[0], "S2"));
    EXPECT_TRUE(settingsPage->deviceBoxes().empty());
    // With no devices the list view is hidden, while the page itself stays on screen.
    EXPECT_FALSE(settingsPage->devicesView().isVisibleTo(settingsPage));
    EXPECT_FALSE(menu.sync);
    EXPECT_FALSE(menu.force);
    EXPECT_EQ(menu.calls, (std::vector<std::string>{"sync off", "force off"}));
    EXPECT_EQ(app->settings().getDevicesCount(), 0u);
    EXPECT_EQ(SyncTest::readFile(data() / "Settings.xml").find("S2"), std::string::npos);
    EXPECT_EQ(window->activeViewName(), "SettingsView");
}

TEST_F(SettingsPagesQt, DiagnosticsSendsToTheRelayAfterYesAndShowsTheOutcome)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    // A log file in the data folder, for the engine to upload.
    SyncTest::writeFile(data() / "vaskelapp.log", "[INFO] a line of the log\n");
    QuestionAnswerer answers;
    ASSERT_NO_FATAL_FAILURE(openDiagnostics());
    EXPECT_FALSE(diagnosticsPage->errorBorder().isVisibleTo(diagnosticsPage)) << "no device, no notice";

    // No: nothing goes.
    answers.answerYes = false;
    // The click opens the question, and the answerer's poll declines it inside the box's own loop
    // before clickLink returns.
    ASSERT_TRUE(clickLink(diagnosticsPage->instructionsText(), "sendLogs"));
    ASSERT_EQ(answers.asked.size(), 1u);
    EXPECT_FALSE(app->delegate().stillSendingLogs());
    EXPECT_EQ(uploads(), 0u);
    EXPECT_TRUE(opener.opened.empty());

    // Yes: one upload, then the alert.
    answers.answerYes = true;
    ASSERT_TRUE(clickLink(diagnosticsPage->instructionsText(), "sendLogs"));
    ASSERT_EQ(answers.asked.size(), 2u);
    // The upload finishes on the engine's side; the outcome reaches the delegate through the
    // dispatcher, which waitUntilSent runs.
    ASSERT_TRUE(waitUntilSent());
    EXPECT_EQ(uploads(), 1u);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].first, text("BALLOON_LOGS_SENT"));
    EXPECT_NE(text("BALLOON_LOGS_SENT"), "BALLOON_LOGS_SENT") << "the shipped table has the text";

    // The question: a warning, Yes first and the default.
    const QuestionAnswerer::Question& question = answers.asked[1];
    EXPECT_EQ(question.icon, QMessageBox::Warning);
    EXPECT_EQ(question.text, text("DIAGNOSTICS_CONFIRMATION_TITLE"));
    EXPECT_EQ(question.defaultButton, text("DIAGNOSTIC_CONFIRMATION_YES_BUTTON"));
    EXPECT_EQ(question.buttons,
              (std::vector<std::pair<std::string, QMessageBox::ButtonRole>>{
                  {text("DIAGNOSTIC_CONFIRMATION_YES_BUTTON"), QMessageBox::YesRole},
                  {text("DIAGNOSTIC_CONFIRMATION_NO_BUTTON"), QMessageBox::NoRole}}));
    EXPECT_EQ(window->activeViewName(), "DiagnosticsView");

    // Back goes to the settings.
    diagnosticsPage->backButton().click();
    EXPECT_EQ(window->activeViewName(), "SettingsView");
}

TEST_F(SettingsPagesQt, ARefusingRelayGivesTheFailureAndLeavesTheDataFolder)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    SyncTest::writeFile(data() / "vaskelapp.log", "[INFO] a line of the log\n");
    // The relay answers the upload with 401.
    relay.script("POST", "/FileUpload", StandInReply::text(401, "{}"));
    QuestionAnswerer answers;
    ASSERT_NO_FATAL_FAILURE(openDiagnostics());
    // The data folder is recorded after the pages have opened, so only what the failed send does
    // is compared.
    const Files before = snapshot(data());

    ASSERT_TRUE(clickLink(diagnosticsPage->instructionsText(), "sendLogs"));
    ASSERT_TRUE(waitUntilSent());
    EXPECT_EQ(uploads(), 1u);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0],
              std::make_pair(text("BALLOON_LOGS_SENT_FAILED"), text("SENDING_LOGS_INFORMATIVE_ERROR_TEXT")));
    // Nothing in the data folder is added, removed or changed by the failed send.
    EXPECT_EQ(snapshot(data()), before);
}

TEST_F(SettingsPagesQt, ASecondClickWhileSendingStartsNoSecondUpload)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    SyncTest::writeFile(data() / "vaskelapp.log", "[INFO] a line of the log\n");
    QuestionAnswerer answers;
    ASSERT_NO_FATAL_FAILURE(openDiagnostics());

    ASSERT_TRUE(clickLink(diagnosticsPage->instructionsText(), "sendLogs"));
    // The outcome waits on the main thread's queue: still sending.
    ASSERT_TRUE(app->delegate().stillSendingLogs());
    // The second click asks the question again, but sending is already under way, so no second
    // upload starts.
    ASSERT_TRUE(clickLink(diagnosticsPage->instructionsText(), "sendLogs"));
    EXPECT_EQ(answers.asked.size(), 2u);
    ASSERT_TRUE(waitUntilSent());
    EXPECT_EQ(uploads(), 1u);
    EXPECT_EQ(alerts.shown.size(), 1u);
    // The link the page did not take is no address to open.
    EXPECT_TRUE(opener.opened.empty());
}

TEST_F(SettingsPagesQt, ARecordWithoutUserShowsTheNoticeAndSendsNothingAlsoAfterAnUnplug)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    QuestionAnswerer answers;
    // A device no user has signed in for.
    app->delegate().deviceConnected({"Mirel", "SN900", "1.2.3"});
    ASSERT_TRUE(app->delegate().currentSync());
    ASSERT_NO_FATAL_FAILURE(openDiagnostics());
    EXPECT_TRUE(diagnosticsPage->errorBorder().isVisibleTo(diagnosticsPage));
    EXPECT_TRUE(diagnosticsPage->errorText().plainText().startsWith(
        QString::fromStdString(text("DIAGNOSTIC_NOEMAIL_FOUND_MESSAGE1"))));
    // The site page that the notice links to, built from the server the settings name.
    const std::string sitePage = applicationPageUrl(app->settings().server());
    EXPECT_TRUE(linkPoint(diagnosticsPage->errorText(), sitePage));

    // The first pass clicks with the device connected and then unplugs it; the second clicks after
    // the unplug. After each pass the page and its notice must stay.
    for (const char* when : {"with the device", "after the unplug"}) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(clickLink(diagnosticsPage->instructionsText(), "sendLogs"));
        // No question is asked, so no message box was opened.
        EXPECT_TRUE(answers.asked.empty());
        EXPECT_FALSE(app->delegate().stillSendingLogs());
        app->delegate().deviceDisconnected();
        EXPECT_EQ(window->activeViewName(), "DiagnosticsView");
        EXPECT_TRUE(diagnosticsPage->errorBorder().isVisibleTo(diagnosticsPage));
    }
    // Gives any queued work 100 ms on the dispatcher to start an upload or an alert, if either
    // were pending.
    for (int i = 0; i < 5; ++i)
        dispatcher.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(uploads(), 0u);
    EXPECT_TRUE(alerts.shown.empty());

    // The notice's link opens the application's page on the web site.
    ASSERT_TRUE(clickLink(diagnosticsPage->errorText(), sitePage));
    EXPECT_EQ(opener.opened, std::vector<std::string>{sitePage});
}
} // namespace tests_DesktopQt_settings_test_desktop_qt_settings

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The offscreen platform is chosen unless the caller set one; the variable must be set before
    // QApplication is constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A single QApplication for the whole process, created before any test builds a widget.
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
