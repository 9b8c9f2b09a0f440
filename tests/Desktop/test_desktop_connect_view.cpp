// The connect page as data: the firmware notice with and without the
// application's own update first, the satellite-data link, the note after a
// firmware update with the controls shifted once each way, the header and
// its refresh; and Connect against the stand-in web service: only a page
// that answers 200 on a computer that can reach it leads to the sign-in.

#include "src/GUI/Zembrin2/ConnectToPathovaView.h"

#include <gtest/gtest.h>

#include "DesktopTestSupport.h"
#include "PageTestSupport.h"
#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/NetworkUtilities.h"
#include "src/GUI/Zembrin2/Utils.h"
#include "Tarvo/REST/Pathova.h"
#include "support/SignInSite.h"
#include "support/WebStandIn.h"

namespace tests_Desktop_test_desktop_connect_view {
using namespace Zembrin;
using namespace std::chrono_literals;
using DesktopTest::linksOf;

namespace {

// Localization table loaded by the fixture. Each {0} is filled with the device name, so "Keep {0}
// safe." becomes "Keep Vaskel Quillon safe.".
const char* const kTable = R"(<?xml version="1.0" encoding="UTF-8"?>
<Localization>
  <Language name="English" ascii_name="English" pv_name="en-US">
    <EMAILADDRESSVIEW_HEADER>CONNECT</EMAILADDRESSVIEW_HEADER>
    <CONNECT_BUTTON_CONNECT>Connect</CONNECT_BUTTON_CONNECT>
    <CONNECT_WHY_TO_CONNECT_TEXT1>Keep {0} safe.</CONNECT_WHY_TO_CONNECT_TEXT1>
    <CONNECT_WHY_TO_CONNECT_TEXT2>Share.</CONNECT_WHY_TO_CONNECT_TEXT2>
    <CONNECT_WHY_TO_CONNECT_TEXT3>Plan.</CONNECT_WHY_TO_CONNECT_TEXT3>
    <ESW_ZEMBRIN_UPDATE_NOTIFICATION>Update the app for {0}.</ESW_ZEMBRIN_UPDATE_NOTIFICATION>
    <UPDATE_NOW>Update now</UPDATE_NOW>
    <FWUPDATE_VERSION>Firmware for {0}</FWUPDATE_VERSION>
    <FW_VERSION>version {0}</FW_VERSION>
    <CONNECT_UPDATE_AVAILABLE_NOTE>Firmware note.</CONNECT_UPDATE_AVAILABLE_NOTE>
    <UPDATEWITHOUTSAVE_BUTTON_CONTINUE>Continue</UPDATEWITHOUTSAVE_BUTTON_CONTINUE>
    <CONNECT_UPDATE_AVAILABLE>New firmware for {0}</CONNECT_UPDATE_AVAILABLE>
    <GET_SATELLITEDATA_LINK>Satellites</GET_SATELLITEDATA_LINK>
    <FW_UPDATE_COMPLETED>Updated.</FW_UPDATE_COMPLETED>
    <FW_UPDATE_SETTINGS_RESTORED_LATER>Settings later.</FW_UPDATE_SETTINGS_RESTORED_LATER>
    <FWUPDATE_WHATS_NEW>What's new</FWUPDATE_WHATS_NEW>
    <CONNECT_KEY_REFUSED>Key of {0} refused.</CONNECT_KEY_REFUSED>
    <EMAILADDRESSVIEW_CONNECTTOPATHOVA_BUTTON_NOINTERNETCONNECTION_TOOLTIP>No connection</EMAILADDRESSVIEW_CONNECTTOPATHOVA_BUTTON_NOINTERNETCONNECTION_TOOLTIP>
  </Language>
</Localization>
)";

// The three reasons, each ending in a newline, with the device name filled into the first. Used
// wherever a page should show its plain reasons.
const std::string kReasons = "Keep Vaskel Quillon safe.\nShare.\nPlan.\n";

// Records every request the page makes of its host. appUpdate decides what updateAvailable
// reports, and url is what signInUrl hands back to be probed.
class RecordingHost : public ConnectViewHost {
public:
    bool updateAvailable() override { return appUpdate; }
    bool startUpdate() override
    {
        ++updates;
        // Always reports success, so a test only counts the calls.
        return true;
    }
    void startSgeeSync() override { ++sgeeSyncs; }
    void showFirmwareUpdateConfirmation() override { ++confirmations; }
    void showPathovaAuthenticationView() override { ++signIns; }
    std::string signInUrl() override { return url; }

    bool appUpdate = false;
    int updates = 0;
    int sgeeSyncs = 0;
    int confirmations = 0;
    int signIns = 0;
    // Default address; tests that use the scripted probe key their answer by this exact string.
    std::string url = "http://127.0.0.1:9/auth?client_id=k";
};

// Counts the probes made through it.
class CountingProbe : public HeadProbe {
public:
    // Keeps only a reference, so the inner probe must outlive this wrapper; the fixture declares
    // scripted before probe, so it is built first and destroyed last.
    explicit CountingProbe(HeadProbe& inner) : mInner(inner) {}
    void probe(const std::string& url, std::function<void(int)> answer) override
    {
        urls.push_back(url);
        // The url is recorded before the call is passed on, so it is counted even if the inner
        // probe answers at once.
        mInner.probe(url, std::move(answer));
    }
    std::vector<std::string> urls;

private:
    HeadProbe& mInner;
};

// A version string is set only when a firmware update is flagged, so "version 2.1.0" can appear in
// the notice only when firmware is true.
Synchronization quillon(bool firmware)
{
    Synchronization record;
    record.deviceName = "Vaskel Quillon";
    record.deviceId = "0123456789";
    record.firmwareUpdateAvailable = firmware;
    record.firmwareVersion = firmware ? "2.1.0" : "";
    return record;
}

class ConnectViewTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so dispatcher, scripted, probe, reachability and
    // timers all exist before the page that holds references to them. The table is loaded only
    // after the page is built, so its strings are first read by later calls such as updateView.
    ConnectViewTest() : scripted(dispatcher), probe(scripted), view(texts, host, probe, reachability, timers)
    {
        texts.loadText(kTable);
    }

    // Scratch directory; the routing-table test writes its files under home.path.
    DesktopTest::TempHome home;
    Localization texts;
    RecordingHost host;
    DesktopTest::QueueDispatcher dispatcher;
    DesktopTest::ScriptedHeadProbe scripted;
    CountingProbe probe;
    DesktopTest::FixedReachability reachability;
    DesktopTest::ManualRepeatingTimers timers;
    ConnectToPathovaView view;
};

// Expected colour of the firmware notice's first run when no application update is pending; with
// one pending, that run is black.
const Color kGrey{147, 149, 152};

} // namespace

TEST_F(ConnectViewTest, FirmwareNoticeOrSatelliteLink)
{
    // Each row sets whether firmware waits and whether the application has its own update; the
    // notice text, its links and the Continue button's state follow from that. Only the last row
    // links zb_update and disables Continue, because the firmware must wait for the application.
    const struct {
        const char* what;
        bool firmware;
        bool appUpdate;
        std::string notice;
        std::vector<std::string> noticeLinks;
        bool updateEnabled;
    } rows[] = {
        {"no firmware waiting", false, false, "", {}, true},
        {"no firmware, application update", false, true, "", {}, true},
        {"firmware waiting", true, false, "Firmware for Vaskel Quillon - version 2.1.0\nFirmware note.", {}, true},
        {"firmware after the application update", true, true,
         "Firmware for Vaskel Quillon - version 2.1.0\nUpdate the app for Vaskel Quillon.\nUpdate now",
         {"zb_update"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        host.appUpdate = row.appUpdate;
        // A fresh page for each row, so nothing from an earlier row carries over. host.appUpdate
        // is set before the page is used.
        ConnectToPathovaView page(texts, host, probe, reachability, timers);
        const Synchronization record = quillon(row.firmware);
        page.updateView(&record);

        // The header is the device name without its maker's word, in capitals, still led by the
        // blank that followed that word, then CONNECT. "Vaskel Quillon" becomes " QUILLON
        // CONNECT".
        EXPECT_EQ(page.header(), " QUILLON CONNECT");
        EXPECT_EQ(page.whyToConnectText().text(), kReasons);
        EXPECT_EQ(page.whyToConnectText().runs().at(0).fontSize, ColorsAndFonts::smallFontSize());
        EXPECT_EQ(page.connectButton().title, "Connect");
        EXPECT_EQ(page.connectButton().keyEquivalent, "\r");
        EXPECT_TRUE(page.connectButton().enabled);
        EXPECT_EQ(page.connectButton().titleColor, Color({235, 235, 235}));
        EXPECT_EQ(page.connectButton().background, Color({173, 25, 37}));
        EXPECT_EQ(page.firmwareUpdateAvailableText().statusIconName(), "quillon");
        EXPECT_TRUE(page.firmwareUpdateAvailableText().centerIcon());
        EXPECT_EQ(page.firmwareUpdateAvailableText().text(), row.notice);
        EXPECT_EQ(linksOf(page.firmwareUpdateAvailableText()), row.noticeLinks);
        EXPECT_FALSE(page.updateDoneBorderVisible());

        // The firmware border and line show exactly when firmware waits. Otherwise the
        // satellite-data text shows in their place, linked as "sgee".
        EXPECT_EQ(page.updateAvailableBorderVisible(), row.firmware);
        EXPECT_EQ(page.updateLineVisible(), row.firmware);
        EXPECT_EQ(page.updateSgeeTextVisible(), !row.firmware);
        if (row.firmware) {
            EXPECT_EQ(page.updateLine(), "New firmware for Vaskel Quillon");
            EXPECT_EQ(page.updateAvailableBorder().bgColor(), 3);
            EXPECT_EQ(page.updateButton().title, "Continue");
            EXPECT_EQ(page.updateButton().enabled, row.updateEnabled);
            EXPECT_EQ(page.updateSgeeText().text(), "");
            const TextRun& first = page.firmwareUpdateAvailableText().runs().at(0);
            EXPECT_EQ(first.fontSize, ColorsAndFonts::tinyFontSize());
            EXPECT_EQ(first.color, row.appUpdate ? Color::black() : kGrey);
        } else {
            EXPECT_EQ(page.updateSgeeText().text(), "Satellites");
            EXPECT_EQ(linksOf(page.updateSgeeText()), std::vector<std::string>{"sgee"});
        }
    }
}

// Back on the page because the web service refused the device's stored
// key: the page says so in the first reason's place; a device that was
// never signed in, or one signed in again since, gets the reasons alone.
TEST_F(ConnectViewTest, ARefusedKeyIsNamedAsTheReasonToSignInAgain)
{
    // With keyRefused set, the first reason becomes the refused-key text filled with the device
    // name, while the second and third stay as they are.
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused);
        Synchronization record = quillon(false);
        record.keyRefused = refused;
        view.updateView(&record);
        EXPECT_EQ(view.whyToConnectText().text(),
                  refused ? std::string("Key of Vaskel Quillon refused.\nShare.\nPlan.\n") : kReasons);
    }
}

// While the application has its own update, Continue asks for no confirmation, and the zb_update
// link starts that update. Once updateAvailable is false, the same click opens the firmware
// confirmation.
TEST_F(ConnectViewTest, UpdateButtonWaitsForTheApplicationUpdate)
{
    host.appUpdate = true;
    const Synchronization record = quillon(true);
    view.updateView(&record);
    view.updateClicked();
    EXPECT_EQ(host.confirmations, 0);
    EXPECT_TRUE(view.linkClicked("zb_update"));
    EXPECT_EQ(host.updates, 1);

    host.appUpdate = false;
    view.updateView(&record);
    view.updateClicked();
    EXPECT_EQ(host.confirmations, 1);
}

TEST_F(ConnectViewTest, LinksItHandles)
{
    EXPECT_TRUE(view.linkClicked("sgee"));
    EXPECT_EQ(host.sgeeSyncs, 1);
    // Release-notes and web addresses, bare words and the empty string are all declined with false
    // and start nothing. Of these links, only "sgee" is taken.
    for (const char* other : {"https://cdn.pathova.invalid/release_notes/x.html", "http://www.pathova.invalid/",
                              "update", "sync", ""})
        EXPECT_FALSE(view.linkClicked(other)) << other;
    EXPECT_EQ(host.sgeeSyncs, 1);
    EXPECT_EQ(host.updates, 0);
}

TEST_F(ConnectViewTest, DevicePictureIsTheConnectedDevices)
{
    // The status picture follows the device name: "Vaskel Veko" gives "veko", while a name with no
    // picture of its own gets "device".
    Synchronization veko = quillon(false);
    veko.deviceName = "Vaskel Veko";
    view.updateView(&veko);
    EXPECT_EQ(view.firmwareUpdateAvailableText().statusIconName(), "veko");
    Synchronization other = quillon(false);
    other.deviceName = "vaskel Lumo";
    view.updateView(&other);
    // Not the last device's picture: the neutral one.
    EXPECT_EQ(view.firmwareUpdateAvailableText().statusIconName(), "device");
    // A maker's name in any case leaves the blank that followed it.
    EXPECT_EQ(view.header(), " LUMO CONNECT");
}

// show(true) sets the firmware-updated note. Repeated refreshes leave the shift at kShift instead
// of adding it again, and after show(false) it drops back to 0 just once.
TEST_F(ConnectViewTest, FirmwareUpdatedNoteShiftsControlsOnceEachWay)
{
    const Synchronization record = quillon(false);
    view.show(true);
    for (int refresh = 0; refresh < 3; ++refresh) {
        view.updateView(&record);
        EXPECT_EQ(view.controlsShift(), ConnectToPathovaView::kShift) << refresh;
    }
    EXPECT_TRUE(view.updateDoneBorderVisible());
    EXPECT_EQ(view.updateDoneBorder().bgColor(), 0);
    EXPECT_EQ(view.updateDoneText().text(), "Updated. What's new");
    // The link is whatever releaseNotesUrl gives for this device. It is dereferenced without a
    // check because this device has release notes; the Veko case below has none and gets the note
    // with a trailing blank and no link.
    EXPECT_EQ(linksOf(view.updateDoneText()), std::vector<std::string>{*releaseNotesUrl("Vaskel Quillon")});
    EXPECT_EQ(view.updateDoneText().statusIconName(), "icon_ok");
    EXPECT_TRUE(view.updateDoneText().centerIcon());
    for (const auto& run : view.updateDoneText().runs())
        EXPECT_EQ(run.alignment, TextAlignment::Center);

    view.show(false);
    for (int refresh = 0; refresh < 3; ++refresh) {
        view.updateView(&record);
        EXPECT_EQ(view.controlsShift(), 0.0f) << refresh;
    }
    EXPECT_FALSE(view.updateDoneBorderVisible());
    EXPECT_EQ(view.updateDoneText().text(), "");

    // A device without release notes: the note without its link.
    Synchronization veko = quillon(false);
    veko.deviceName = "Vaskel Veko";
    view.show(true);
    view.updateView(&veko);
    EXPECT_EQ(view.updateDoneText().text(), "Updated. ");
    EXPECT_TRUE(linksOf(view.updateDoneText()).empty());
    EXPECT_EQ(view.controlsShift(), ConnectToPathovaView::kShift);

    // The firmware is in but the settings are not yet: the note says so.
    veko.firmwareSettingsRestorePending = true;
    view.updateView(&veko);
    // A pending settings restore puts the settings-later text after the completed note, where the
    // link would otherwise start.
    EXPECT_EQ(view.updateDoneText().text(), "Updated. Settings later. ");
}

// The layout's second value is compared with kDoneTextLimit: at the limit, moveControls(true)
// leaves the shift at 0, while at 281 it shifts. A false before any true does nothing, two trues
// shift once and two falses undo once.
TEST_F(ConnectViewTest, ShiftNeedsTheNoteHighAndTheBarInPlace)
{
    // A note laid out at or below the limit never moves the controls down.
    ConnectToPathovaView low(texts, host, probe, reachability, timers,
                             ConnectPageLayout{8.0f, ConnectToPathovaView::kDoneTextLimit});
    low.moveControls(true);
    EXPECT_EQ(low.controlsShift(), 0.0f);
    ConnectToPathovaView high(texts, host, probe, reachability, timers, ConnectPageLayout{8.0f, 281.0f});
    high.moveControls(false);
    EXPECT_EQ(high.controlsShift(), 0.0f);
    high.moveControls(true);
    high.moveControls(true);
    EXPECT_EQ(high.controlsShift(), ConnectToPathovaView::kShift);
    high.moveControls(false);
    high.moveControls(false);
    EXPECT_EQ(high.controlsShift(), 0.0f);
}

// A null record leaves the page as it was: no header, no key equivalent on Connect, no header
// timer and no charging redraw.
TEST_F(ConnectViewTest, NoRecordChangesNothing)
{
    view.updateView(nullptr);
    EXPECT_EQ(view.header(), "");
    EXPECT_EQ(view.connectButton().keyEquivalent, "");
    EXPECT_EQ(timers.running(), 0u);
    EXPECT_EQ(view.chargingRedraws(), 0u);
}

TEST_F(ConnectViewTest, HeaderRefreshesTenSecondsOn)
{
    const Synchronization record = quillon(false);
    view.updateView(&record);
    view.updateView(&record);
    // A refresh replaces the pending header refresh.
    EXPECT_EQ(timers.running(), 1u);
    Synchronization other = quillon(false);
    other.deviceName = "Vaskel Veko";
    view.updateConnectedDeviceStatus(&other);
    EXPECT_EQ(view.header(), " VEKO CONNECT");
    view.updateConnectedDeviceStatus(nullptr);
    EXPECT_EQ(view.header(), " VEKO CONNECT");
    timers.advance(9.9);
    EXPECT_EQ(view.header(), " VEKO CONNECT");
    timers.advance(0.2);
    EXPECT_EQ(view.header(), " QUILLON CONNECT");
    // Once only.
    EXPECT_FALSE(view.headerTimerRunning());
    EXPECT_EQ(timers.running(), 0u);
}

// The first click disables Connect and starts one probe, and a second click while disabled starts
// none. The scripted 200 is delivered only when the dispatcher runs, which re-enables the button,
// opens sign-in once, restores the reasons and stops the header timer.
TEST_F(ConnectViewTest, ConnectPressedTwiceMakesOneProbe)
{
    const Synchronization record = quillon(false);
    view.updateView(&record);
    scripted.statuses[host.url] = 200;
    view.connectClicked();
    EXPECT_FALSE(view.connectButton().enabled);
    view.connectClicked();
    EXPECT_EQ(probe.urls, std::vector<std::string>{host.url});
    EXPECT_EQ(host.signIns, 0);
    dispatcher.runFor(1s);
    EXPECT_TRUE(view.connectButton().enabled);
    EXPECT_EQ(host.signIns, 1);
    EXPECT_EQ(view.whyToConnectText().text(), kReasons);
    // The answer ends the pending header refresh.
    EXPECT_EQ(timers.running(), 0u);
}

// A 200 answer is not enough on its own: with no default route in the tables, the page shows "No
// connection" and re-enables the button. The IPv6 path is passed but never written.
TEST_F(ConnectViewTest, NoRouteIsNoConnection)
{
    const Synchronization record = quillon(false);
    view.updateView(&record);
    // A site elsewhere that would answer, but the routing tables have no
    // default route.
    host.url = "https://www.pathova.invalid/auth?client_id=k";
    scripted.statuses[host.url] = 200;
    const std::string v4 = home.path + "/route";
    DesktopTest::writeText(v4, "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
                               "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\n");
    // The same object gives a different result after the file is rewritten, so it reads the table
    // again on each later connect.
    RouteReachability routes(v4, home.path + "/ipv6_route");
    ConnectToPathovaView page(texts, host, probe, routes, timers);
    page.updateView(&record);
    page.connectClicked();
    dispatcher.runFor(1s);
    EXPECT_EQ(host.signIns, 0);
    EXPECT_EQ(page.whyToConnectText().text(), "No connection\n");
    EXPECT_TRUE(page.connectButton().enabled);

    // With a default route the same answer leads on.
    DesktopTest::writeText(v4, "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
                               "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\n");
    page.connectClicked();
    dispatcher.runFor(1s);
    EXPECT_EQ(host.signIns, 1);
    EXPECT_EQ(page.whyToConnectText().text(), kReasons);
}

// The page is destroyed while its probe answer is still queued. Running the dispatcher afterwards
// must not reach the page, and no sign-in follows.
TEST_F(ConnectViewTest, AnswerAfterThePageWentIsDropped)
{
    scripted.statuses[host.url] = 200;
    {
        ConnectToPathovaView page(texts, host, probe, reachability, timers);
        const Synchronization record = quillon(false);
        page.updateView(&record);
        page.connectClicked();
    }
    dispatcher.runFor(1s);
    EXPECT_EQ(host.signIns, 0);
}

namespace {

// Connect over the network to the stand-in: one probe per row.
struct StandInRow {
    const char* what;
    std::string url;
    bool signIn;
};

} // namespace

TEST_F(ConnectViewTest, ConnectAgainstTheStandIn)
{
    // The local server answers HEAD /auth with 200, while /slow/auth waits 30 s before its header;
    // RefusedPort supplies a port on which connections are refused.
    TestSupport::WebStandIn server;
    server.on("HEAD", "/auth", TestSupport::StandInReply::text(200, "", "text/html"));
    TestSupport::StandInReply stall = TestSupport::StandInReply::text(200, "", "text/html");
    stall.stallBeforeHeader = 30s;
    server.on("HEAD", "/slow/auth", stall);
    TestSupport::RefusedPort refused;
    // The limit is shortened so that the stall outlasts it soon, yet leaves
    // the rows that answer room on a loaded machine.
    WebHeadProbe network(dispatcher, 3000ms);
    CountingProbe counting(network);
    ConnectToPathovaView page(texts, host, counting, reachability, timers);
    const Synchronization record = quillon(false);
    page.updateView(&record);

    // Only the 200 row leads to sign-in. A 404, a refused connection and a stall past the 3 s
    // limit all end in "No connection".
    const StandInRow rows[] = {
        {"answers 200", server.baseUrl() + "/auth?client_id=k", true},
        {"answers 404", server.baseUrl() + "/missing/auth?client_id=k", false},
        {"refused", "http://127.0.0.1:" + std::to_string(refused.port()) + "/auth", false},
        {"stalls past the limit", server.baseUrl() + "/slow/auth?client_id=k", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        host.url = row.url;
        const int before = host.signIns;
        page.connectClicked();
        page.connectClicked();
        EXPECT_FALSE(page.connectButton().enabled);
        // Polls for up to 300 × 100 ms, 30 s in all, for the button to come back, far beyond the 3
        // s probe limit.
        for (int i = 0; i < 300 && !page.connectButton().enabled; ++i)
            dispatcher.runFor(100ms);
        EXPECT_TRUE(page.connectButton().enabled);
        EXPECT_EQ(host.signIns - before, row.signIn ? 1 : 0);
        EXPECT_EQ(page.whyToConnectText().text(), row.signIn ? kReasons : "No connection\n");
    }
    // One HEAD request per press pair.
    EXPECT_EQ(counting.urls.size(), 4u);
    for (const auto& request : server.requests())
        EXPECT_EQ(request.method, "HEAD");
    // The server sees three requests: the refused row never reaches it, while the 404 and the
    // stalled row do.
    EXPECT_EQ(server.requestCount(), 3u);
    server.stop();
}

TEST_F(ConnectViewTest, ConnectAgainstTheStandInSignInSite)
{
    TestSupport::WebStandIn server;
    // The site address variable is set only while the rows build their addresses, so the localhost
    // addresses point at this server; it is unset again before any probe is made.
    TestSupport::SignInSite site(server, TARVO_APP_KEY, "ann@example.org", "Key0001");
    ::setenv("TARVO_SITE_URL", server.baseUrl().c_str(), 1);
    WebHeadProbe network(dispatcher, 5000ms);
    ConnectToPathovaView page(texts, host, network, reachability, timers);
    const Synchronization record = quillon(false);
    page.updateView(&record);
    const struct {
        const char* what;
        std::string url;
        bool signIn;
    } rows[] = {
        {"sign-in address", signInUrl(Pathova::Localhost, "en-US"), true},
        {"in another language", signInUrl(Pathova::Localhost, "fr-FR"), true},
        {"another client", getAuthUrlForServer(Pathova::Localhost, "", "SomeoneElse"), false},
    };
    ::unsetenv("TARVO_SITE_URL");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        host.url = row.url;
        const int before = host.signIns;
        page.connectClicked();
        // Waits for up to 100 × 100 ms, 10 s in all, well beyond the 5 s probe limit.
        for (int i = 0; i < 100 && !page.connectButton().enabled; ++i)
            dispatcher.runFor(100ms);
        EXPECT_EQ(host.signIns - before, row.signIn ? 1 : 0);
    }
    const auto requests = server.requests();
    // One HEAD request per row, and the second, for fr-FR, arrives at /fr/auth.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].path, "/fr/auth");
    for (const auto& request : requests)
        EXPECT_EQ(request.method, "HEAD");
    server.stop();
}
} // namespace tests_Desktop_test_desktop_connect_view
