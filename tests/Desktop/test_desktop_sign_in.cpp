// Signing in through the web page, apart from the web engine: the hand-over
// address read by name, the decision on each navigation (only the sign-in
// site's own top-level page hands over), the keys the page takes, and the
// sign-in page's model over a scripted web view: checks, loading, the
// 30 s limit, failures back to the connect page, and the hand-over that
// registers both values as secrets before the application gets them.

#include "src/GUI/Zembrin2/PathovaAuthenticationView.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Desktop/BridgeTestSupport.h"
#include "Desktop/RecordingWindows.h"
#include "Desktop/DesktopTestSupport.h"
#include "Desktop/PageTestSupport.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/REST/Pathova.h"
#include "src/GUI/Zembrin2/DelegatePageHost.h"
#include "src/GUI/Zembrin2/SignInNavigation.h"
#include "src/GUI/Zembrin2/UpdateCheck.h"
#include "src/GUI/Zembrin2/ZembrinAppDelegate.h"

namespace tests_Desktop_test_desktop_sign_in {
using namespace Zembrin;
using Effect = NavigationDecision::Effect;

namespace {

// Origin of the sign-in site in the localhost environment. kPage is the sign-in page on that site
// and the initiator of most navigations below.
const char* const kSite = "http://127.0.0.1:5555";
const char* const kPage = "http://127.0.0.1:5555/auth?client_id=k";

// Builds a navigation started by the sign-in page. The fields left at their defaults are the
// top-level case with action information; frame() and noInformation switch these off by setting
// mainFrame or hasActionInformation to false.
WebNavigation fromSignInPage(const std::string& address)
{
    WebNavigation navigation;
    navigation.address = address;
    navigation.initiator = kPage;
    return navigation;
}

} // namespace

TEST(SignInRedirect, ReadByName)
{
    // The e-mail is percent-decoded, with '+' kept as a plus. The user key is kept exactly as
    // written, escapes included, as in "ab%2Fcd%40"; a key holding a space or a non-ASCII byte is
    // refused. Names match whole, in any order and under any scheme, and a fragment is dropped. A
    // name without '=' gives nullopt while "email=" gives an empty string. A name given twice, a
    // broken escape, bytes that are not UTF-8 or a control character give nullopt for that value
    // only.
    const struct {
        const char* address;
        std::optional<std::string> email;
        std::optional<std::string> key;
    } rows[] = {
        {"pathova://authorized?email=ann%40example.org&userkey=K3y", "ann@example.org", "K3y"},
        {"pathova://authorized?userkey=K3y&email=ann%40example.org", "ann@example.org", "K3y"},
        {"pathova://authorized?email=ann@example.org&userkey=ab%2Fcd%40", "ann@example.org", "ab%2Fcd%40"},
        {"pathova://authorized?email=j%C3%B6rg%2btag%40example.org&userkey=K", "j\xc3\xb6rg+tag@example.org", "K"},
        {"pathova://authorized?email=a+b%40c.d&userkey=K", "a+b@c.d", "K"},
        {"pathova://authorized?email=&userkey=", "", ""},
        {"pathova://authorized?email&userkey", std::nullopt, std::nullopt},
        {"pathova://authorized?userkey=K", std::nullopt, "K"},
        {"pathova://authorized?email=a%40b.c", "a@b.c", std::nullopt},
        {"pathova://authorized?email=a%40b.c&userkey=K#more", "a@b.c", "K"},
        {"pathova://authorized?state=x&email=a%40b.c&extra=1&userkey=K", "a@b.c", "K"},
        {"http://www.pathova.invalid/scoreboard?email=a%40b.c&userkey=K", "a@b.c", "K"},
        // Repeated names: neither value was meant.
        {"pathova://authorized?email=a%40b.c&email=e%40vil.x&userkey=K", std::nullopt, "K"},
        {"pathova://authorized?email=a%40b.c&userkey=K&userkey=L", "a@b.c", std::nullopt},
        // Broken escapes, bytes that are not UTF-8, control characters.
        {"pathova://authorized?email=a%4&userkey=K", std::nullopt, "K"},
        {"pathova://authorized?email=a%zz&userkey=K", std::nullopt, "K"},
        {"pathova://authorized?email=%C3%28&userkey=K", std::nullopt, "K"},
        {"pathova://authorized?email=%C0%AF&userkey=K", std::nullopt, "K"},
        {"pathova://authorized?email=a%00b&userkey=K", std::nullopt, "K"},
        {"pathova://authorized?email=a%0Ab&userkey=K", std::nullopt, "K"},
        {"pathova://authorized?email=a%40b.c&userkey=K%20ey", "a@b.c", "K%20ey"},
        {"pathova://authorized?email=a%40b.c&userkey=K ey", "a@b.c", std::nullopt},
        {"pathova://authorized?email=a%40b.c&userkey=K\xc3\xa9", "a@b.c", std::nullopt},
        // Names are whole names.
        {"pathova://authorized?myemail=a%40b.c&userkeys=K", std::nullopt, std::nullopt},
        {"pathova://authorized", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        const SignInRedirect redirect = readSignInRedirect(row.address);
        EXPECT_EQ(redirect.email, row.email);
        EXPECT_EQ(redirect.userKey, row.key);
    }
}

TEST(SignInRedirect, Origins)
{
    // Scheme and host are lower-cased, and a missing port gets the scheme's default, 80 or 443.
    // Only http and https have an origin. User info, an empty port, a port above 65535, text after
    // the port's digits or an empty host give none.
    const struct {
        const char* address;
        std::optional<WebOrigin> origin;
    } rows[] = {
        {"http://127.0.0.1:5555/auth?client_id=k", WebOrigin{"http", "127.0.0.1", 5555}},
        {"HTTP://LocalHost/", WebOrigin{"http", "localhost", 80}},
        {"https://www.pathova.invalid", WebOrigin{"https", "www.pathova.invalid", 443}},
        {"https://www.pathova.invalid:443/x", WebOrigin{"https", "www.pathova.invalid", 443}},
        {"http://[::1]:8080/a", WebOrigin{"http", "[::1]", 8080}},
        {"http://127.0.0.1:5555.evil.invalid/", std::nullopt},
        {"http://user@127.0.0.1:5555/", std::nullopt},
        {"http://127.0.0.1:/", std::nullopt},
        {"http://127.0.0.1:70000/", std::nullopt},
        {"http://:80/", std::nullopt},
        {"ftp://127.0.0.1/", std::nullopt},
        {"pathova://authorized?email=a", std::nullopt},
        {"about:blank", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        const std::optional<WebOrigin> origin = webOriginOf(row.address);
        // Both sides must agree on whether there is an origin before the fields are compared.
        ASSERT_EQ(origin.has_value(), row.origin.has_value());
        if (origin) {
            EXPECT_EQ(origin->scheme, row.origin->scheme);
            EXPECT_EQ(origin->host, row.origin->host);
            EXPECT_EQ(origin->port, row.origin->port);
        }
    }
}

TEST(SignInNavigation, DecisionTable)
{
    // No site address is set in the environment, so the localhost environment's sign-in site is
    // kSite.
    DesktopTest::TempHome home; // no site address set
    const SignInSites sites = signInSites(Pathova::Localhost);
    EXPECT_EQ(sites.signInSite, kSite);

    // Same as fromSignInPage, but from a sub-frame, which never hands over and never sends the
    // user back.
    const auto frame = [](std::string address) {
        WebNavigation navigation = fromSignInPage(address);
        navigation.mainFrame = false;
        return navigation;
    };
    // Replaces the initiator, to test which origins count as the sign-in page.
    const auto startedBy = [](std::string address, std::string initiator) {
        WebNavigation navigation = fromSignInPage(address);
        navigation.initiator = initiator;
        return navigation;
    };
    // Marks the navigation as a user's click, the only way to reach OpenInBrowser.
    const auto clicked = [](std::string address) {
        WebNavigation navigation = fromSignInPage(address);
        navigation.linkClicked = true;
        return navigation;
    };
    // The engine names who started it only at its request.
    const auto namedAtRequest = [](std::string address, bool mainFrame) {
        WebNavigation navigation = fromSignInPage(address);
        navigation.initiator.clear();
        navigation.mainFrame = mainFrame;
        navigation.initiatorAtRequest = true;
        return navigation;
    };
    // Scoreboard address carrying both values, on the sign-in site over plain http.
    const std::string scoreboard = std::string(kSite) + "/scoreboard?email=ann%40example.org&userkey=K3y";
    // A navigation without action information is neither allowed nor acted on, even one to kPage.
    WebNavigation noInformation;
    noInformation.hasActionInformation = false;
    noInformation.address = kPage;
    // The key is handed over still escaped, as "K3y%2F1".
    const std::string good = "pathova://authorized?email=ann%40example.org&userkey=K3y%2F1";

    // A hand-over needs a top-level navigation whose initiator has the sign-in site's origin;
    // https on the same host and port is another origin, while a capitalised scheme is the same
    // one. Empty values send the user back, and a missing value only clears them. access_denied
    // sends the user back even with values. A top-level about:blank sends the user back, but a
    // blank frame or an empty address may load. file, data and javascript addresses are refused in
    // any frame. A refusal or about:blank counts only as the whole address, not inside a query.
    const struct {
        const char* what;
        WebNavigation navigation;
        bool allow;
        Effect effect;
        std::string email;
        std::string key;
    } rows[] = {
        {"hand-over", fromSignInPage(good), false, Effect::HandOver, "ann@example.org", "K3y%2F1"},
        {"swapped order", fromSignInPage("pathova://authorized?userkey=K3y%2F1&email=ann%40example.org"), false,
         Effect::HandOver, "ann@example.org", "K3y%2F1"},
        {"from a frame", frame(good), false, Effect::None, "", ""},
        {"scoreboard, decided at its request", namedAtRequest(scoreboard, true), true, Effect::None, "", ""},
        {"scoreboard of a frame, named at request", namedAtRequest(scoreboard, false), false, Effect::None, "", ""},
        {"app scheme, named at request", namedAtRequest(good, true), false, Effect::None, "", ""},
        {"from a second site", startedBy(good, "http://127.0.0.1:5556/auth"), false, Effect::None, "", ""},
        {"from the site over https", startedBy(good, "https://127.0.0.1:5555/auth"), false, Effect::None, "", ""},
        {"from a look-alike host", startedBy(good, "http://127.0.0.1:5555.evil.invalid/"), false, Effect::None, "",
         ""},
        {"from nowhere known", startedBy(good, ""), false, Effect::None, "", ""},
        {"host in another case", startedBy(good, "HTTP://127.0.0.1:5555/auth"), false, Effect::HandOver,
         "ann@example.org", "K3y%2F1"},
        {"empty e-mail", fromSignInPage("pathova://authorized?email=&userkey=K3y"), false, Effect::BackToConnect,
         "", ""},
        {"empty key", fromSignInPage("pathova://authorized?email=a%40b.c&userkey="), false, Effect::BackToConnect,
         "", ""},
        {"missing value", fromSignInPage("pathova://authorized?email&userkey=K3y"), false, Effect::ClearValues, "",
         ""},
        {"names only elsewhere", fromSignInPage("pathova://authorized?user=1&note=email,userkey"), false,
         Effect::ClearValues, "", ""},
        {"access denied", fromSignInPage("pathova://authorized?error=access_denied"), false, Effect::BackToConnect,
         "", ""},
        {"access denied with values",
         fromSignInPage("pathova://authorized?error=access_denied&email=a%40b.c&userkey=K"), false,
         Effect::BackToConnect, "", ""},
        {"access denied from a frame", frame("pathova://authorized?error=access_denied"), false, Effect::None, "",
         ""},
        {"other app address", fromSignInPage("pathova://elsewhere"), false, Effect::None, "", ""},
        {"production scoreboard over http",
         fromSignInPage("http://www.pathova.invalid/scoreboard?email=a%40b.c&userkey=K"), false, Effect::HandOver,
         "a@b.c", "K"},
        {"production scoreboard over https",
         fromSignInPage("https://www.pathova.invalid/scoreboard?email=a%40b.c&userkey=K"), false, Effect::HandOver,
         "a@b.c", "K"},
        {"site scoreboard over https",
         fromSignInPage("https://127.0.0.1:5555/scoreboard?email=a%40b.c&userkey=K"), false, Effect::HandOver,
         "a@b.c", "K"},
        {"site scoreboard without key", fromSignInPage("http://127.0.0.1:5555/scoreboard?email=a%40b.c"), false,
         Effect::None, "", ""},
        {"production refusal", fromSignInPage("https://www.pathova.invalid/?home&error=access_denied"), false,
         Effect::BackToConnect, "", ""},
        {"test host refusal", fromSignInPage("http://www.exttest.pathova.invalid/?home&error=access_denied"), false,
         Effect::BackToConnect, "", ""},
        {"blank page", fromSignInPage("about:blank"), false, Effect::BackToConnect, "", ""},
        {"blank frame", frame("about:blank"), true, Effect::None, "", ""},
        {"empty address", fromSignInPage(""), true, Effect::None, "", ""},
        {"no action information", noInformation, false, Effect::None, "", ""},
        {"the sign-in page", fromSignInPage(kPage), true, Effect::None, "", ""},
        {"its form", fromSignInPage("http://127.0.0.1:5555/auth/login"), true, Effect::None, "", ""},
        {"a resource in a frame", frame("https://cdn.example.invalid/captcha.html"), true, Effect::None, "", ""},
        {"a values look-alike elsewhere", fromSignInPage("https://evil.invalid/?email=a%40b.c&userkey=K"), false,
         Effect::None, "", ""},
        // The top-level page stays on the sign-in site and the sites its
        // sign-in needs; a link elsewhere goes to the user's browser.
        {"a link elsewhere", clicked("https://help.example.invalid/faq"), false, Effect::OpenInBrowser, "", ""},
        {"a link to the site over https", clicked("https://127.0.0.1:5555/auth"), false, Effect::OpenInBrowser, "",
         ""},
        {"a script leading elsewhere", fromSignInPage("http://evil.invalid/"), false, Effect::None, "", ""},
        {"a port of its own", fromSignInPage("http://127.0.0.1:5556/auth"), false, Effect::None, "", ""},
        {"the accounts site", fromSignInPage("https://www.pathova.invalid/account/reset"), true, Effect::None, "",
         ""},
        {"the accounts site over http", fromSignInPage("http://www.pathova.invalid/account/reset"), false,
         Effect::None, "", ""},
        {"a link to the site itself", clicked("http://127.0.0.1:5555/auth/help"), true, Effect::None, "", ""},
        {"another scheme", clicked("ftp://127.0.0.1:5555/x"), false, Effect::None, "", ""},
        {"a frame elsewhere", frame("https://evil.invalid/"), true, Effect::None, "", ""},
        // Local files and self-contained addresses: never, in any frame.
        {"a local file", clicked("file:///etc/passwd"), false, Effect::None, "", ""},
        {"a local file in capitals", fromSignInPage("FILE:///etc/passwd"), false, Effect::None, "", ""},
        {"a local file in a frame", frame("file:///etc/passwd"), false, Effect::None, "", ""},
        {"a data page", fromSignInPage("data:text/html,<b>x</b>"), false, Effect::None, "", ""},
        {"a data frame", frame("data:text/html;base64,PGI+eDwvYj4="), false, Effect::None, "", ""},
        {"a script address", clicked("javascript:alert(1)"), false, Effect::None, "", ""},
        {"a script address in a frame", frame("JavaScript:alert(1)"), false, Effect::None, "", ""},
        // Refusals are addresses, not text inside another one.
        {"a refusal inside a site address", fromSignInPage("http://127.0.0.1:5555/x?next=pathova://authorized?error=access_denied"),
         true, Effect::None, "", ""},
        {"a production refusal inside a frame address",
         frame("https://cdn.example.invalid/?u=https://www.pathova.invalid/?home%26error=access_denied"), true,
         Effect::None, "", ""},
        {"blank inside a site address", fromSignInPage("http://127.0.0.1:5555/x?back=about:blank"), true,
         Effect::None, "", ""},
        {"refusal, parameters reordered", fromSignInPage("https://www.pathova.invalid/?error=access_denied&home"),
         false, Effect::BackToConnect, "", ""},
        {"refusal, port and fragment written", fromSignInPage("https://WWW.pathova.invalid:443/?home&error=access_denied#top"),
         false, Effect::BackToConnect, "", ""},
        {"refusal of the app, host in capitals", fromSignInPage("pathova://AUTHORIZED?error=access_denied"), false,
         Effect::BackToConnect, "", ""},
        {"not quite a refusal", fromSignInPage("pathova://authorized?error=access_denied_not"), false, Effect::None,
         "", ""},
        {"refusal on another path", fromSignInPage("https://www.pathova.invalid/x?home&error=access_denied"), true,
         Effect::None, "", ""},
        {"blank page with a fragment", fromSignInPage("about:blank#x"), false, Effect::BackToConnect, "", ""},
        {"not blank", fromSignInPage("about:blankness"), false, Effect::None, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const NavigationDecision decision = decideNavigation(row.navigation, sites);
        EXPECT_EQ(decision.allow, row.allow);
        EXPECT_EQ(decision.effect, row.effect);
        EXPECT_EQ(decision.email, row.email);
        EXPECT_EQ(decision.userKey, row.key);
        // A decision carries an address only for OpenInBrowser, and then it is the navigation's
        // own; every other effect leaves it empty.
        EXPECT_EQ(decision.address, row.effect == Effect::OpenInBrowser ? row.navigation.address : "");
    }
}

TEST(SignInNavigation, SiteAddressSetForTestsIsTheSignInHost)
{
    DesktopTest::TempHome home;
    ::setenv("TARVO_SITE_URL", "http://127.0.0.1:40123/", 1);
    // TARVO_SITE_URL overrides the sign-in site even for Production, with the trailing slash
    // dropped. The variable can be removed right after because sites already holds the address.
    const SignInSites sites = signInSites(Pathova::Production);
    ::unsetenv("TARVO_SITE_URL");
    EXPECT_EQ(sites.signInSite, "http://127.0.0.1:40123");
    WebNavigation navigation;
    navigation.address = "pathova://authorized?email=a%40b.c&userkey=K";
    navigation.initiator = "http://127.0.0.1:40123/auth?client_id=k";
    // Hand-overs follow the override: the overriding host's page hands over, and a page on the
    // production host no longer does.
    EXPECT_EQ(decideNavigation(navigation, sites).effect, Effect::HandOver);
    navigation.initiator = "https://www.pathova.invalid/auth";
    EXPECT_EQ(decideNavigation(navigation, sites).effect, Effect::None);
}

// The page takes the user's password: as the web address is, a plain http
// site is named in a WARNING, and refused where an environment serves that
// host over https, however the scheme is written.
TEST(SignInNavigation, PlainHttpSiteIsNamedAndRefusedForBuiltInHosts)
{
    DesktopTest::TempHome home;
    // Static so that the captureless callback can reach it. Each row clears it before its lookups.
    static std::vector<std::string> lines;
    Tarvo::setDebugLogCallback([](LogLevel, const char* line) {
        lines.emplace_back(line);
        return true;
    });
    const std::string production = signInSite(Pathova::Production);
    ASSERT_EQ(production.rfind("https://", 0), 0u);
    const std::string host = production.substr(8);
    struct Row {
        std::string site;
        std::string inForce;
        std::string line;
    };
    // Any http spelling for the production host is refused: no second slash, capitals or no
    // slashes at all. The production address stays in force, logged with the spelling as given
    // minus a trailing slash. Other http hosts are used after trimming spaces and the trailing
    // slash, with a WARNING. An https address with its own port is taken and logged as set.
    const Row rows[] = {
        {"http://" + host, production, "the site address http://" + host + " is refused"},
        {"http:/" + host + "/", production, "the site address http:/" + host + " is refused"},
        {"HTTP://" + host, production, "the site address HTTP://" + host + " is refused"},
        {"http:" + host, production, "the site address http:" + host + " is refused"},
        {" http://127.0.0.1:40124/ ", "http://127.0.0.1:40124",
         "WARNING: the site address http://127.0.0.1:40124 is plain http"},
        {"http://127.0.0.1:40123", "http://127.0.0.1:40123",
         "WARNING: the site address http://127.0.0.1:40123 is plain http"},
        {"https://" + host + ":8443", "https://" + host + ":8443", "site address set to https://" + host + ":8443"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.site);
        lines.clear();
        ::setenv("TARVO_SITE_URL", row.site.c_str(), 1);
        // The scoreboard site takes the same address as the sign-in site.
        EXPECT_EQ(signInSite(Pathova::Production), row.inForce);
        EXPECT_EQ(scoreboardSite(Pathova::Production), row.inForce);
        // Exactly one matching line over both lookups, so the message is not logged again for the
        // second one.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(row.line) != std::string::npos; }),
                  1);
    }
    ::unsetenv("TARVO_SITE_URL");
    // Unhooks the callback so later tests do not log into the static vector.
    Tarvo::setDebugLogCallback(nullptr);
}

TEST(SignInKeys, ControlAndTheFourLetters)
{
    // Only Control alone, with one of v, c, x or a, maps to an edit action. Added Shift or Alt,
    // Meta, no modifier, another letter, or an empty or two-letter key give none.
    EXPECT_EQ(editActionForKey(kControlKey, "v"), EditAction::Paste);
    EXPECT_EQ(editActionForKey(kControlKey, "c"), EditAction::Copy);
    EXPECT_EQ(editActionForKey(kControlKey, "x"), EditAction::Cut);
    EXPECT_EQ(editActionForKey(kControlKey, "a"), EditAction::SelectAll);
    EXPECT_FALSE(editActionForKey(kControlKey | kShiftKey, "v"));
    EXPECT_FALSE(editActionForKey(kMetaKey, "v"));
    EXPECT_FALSE(editActionForKey(kControlKey | kAltKey, "c"));
    EXPECT_FALSE(editActionForKey(0, "v"));
    EXPECT_FALSE(editActionForKey(kControlKey, "z"));
    EXPECT_FALSE(editActionForKey(kControlKey, ""));
    EXPECT_FALSE(editActionForKey(kControlKey, "vv"));
}

// ---- the sign-in page over a scripted web view ----

namespace {

// Sign-in host double: it serves url as the page to sign in at, counts returns to the connect
// page, and records hand-overs and browser opens.
class RecordingHost : public SignInViewHost {
public:
    std::string signInUrl() override { return url; }
    int serverEnvironment() override { return Pathova::Localhost; }
    void showEmailAddressView() override { ++backToConnect; }
    void startSyncWithEmailAddressAndUserKey(const std::string& email, const std::string& userKey) override
    {
        handedOver.emplace_back(email, userKey);
        // The values are secrets before the application sees them.
        maskedWhenHandedOver = Tarvo::maskSecrets("user " + email + " key " + userKey);
    }
    void openInBrowser(const std::string& address) override { inBrowser.push_back(address); }
    std::vector<std::string> inBrowser;

    // Defaults to kPage, whose probe status the fixture sets to 200; ChecksThatSendTheUserBack
    // changes it per row.
    std::string url = kPage;
    int backToConnect = 0;
    std::vector<std::pair<std::string, std::string>> handedOver;
    std::string maskedWhenHandedOver;
};

class SignInPageTest : public ::testing::Test {
public:
    // The probe answers through the dispatcher, so a check completes only when a test runs it.
    // page is declared last, so its collaborators exist before it is built.
    SignInPageTest() : probe(dispatcher), page(host, web, probe, reachability, timers)
    {
        // Registered secrets are global; clearing them at both ends keeps one test's hand-over
        // from masking text in another.
        Tarvo::clearRegisteredSecrets();
        probe.statuses[kPage] = 200;
    }
    ~SignInPageTest() override { Tarvo::clearRegisteredSecrets(); }

    // Refreshed, checked and loading.
    void open()
    {
        // A refresh starts the check. Running the dispatcher for a second lets the probe's answer
        // arrive, which moves a passing check to Loading.
        page.updateView(nullptr);
        dispatcher.runFor(std::chrono::seconds(1));
    }
    // Returns the client's answer: true lets the engine load the address, false stops it.
    bool navigate(const std::string& address, bool mainFrame = true)
    {
        WebNavigation navigation = fromSignInPage(address);
        navigation.mainFrame = mainFrame;
        return web.client->navigationRequested(navigation);
    }

    DesktopTest::TempHome home;
    RecordingHost host;
    DesktopTest::ScriptedWebView web;
    DesktopTest::QueueDispatcher dispatcher;
    DesktopTest::ScriptedHeadProbe probe;
    DesktopTest::FixedReachability reachability;
    DesktopTest::ManualRepeatingTimers timers;
    PathovaAuthenticationView page;
};

using State = PathovaAuthenticationView::State;

} // namespace

TEST_F(SignInPageTest, SignsInAndHandsOver)
{
    // The page registers its client on the web view when it is built.
    ASSERT_EQ(web.client, &page.webViewClient());
    EXPECT_EQ(page.className(), "PathovaAuthenticationView");
    EXPECT_FALSE(page.showsCharging());
    page.updateView(nullptr);
    // A refresh only starts a check; nothing loads until the probe answers.
    EXPECT_EQ(page.state(), State::Checking);
    EXPECT_EQ(page.request().url, kPage);
    // The request carries a 30 s limit and bypasses the cache.
    EXPECT_EQ(page.request().timeoutSeconds, 30.0);
    EXPECT_TRUE(page.request().ignoreCache);
    EXPECT_TRUE(web.loads.empty());

    dispatcher.runFor(std::chrono::seconds(1));
    EXPECT_TRUE(page.doesSystemHaveInternet());
    EXPECT_TRUE(page.doesAuthPageRespond());
    EXPECT_EQ(page.state(), State::Loading);
    EXPECT_TRUE(page.loadingAnimationShown());
    ASSERT_EQ(web.loads.size(), 1u);
    EXPECT_EQ(web.loads[0].url, kPage);

    // The sign-in page's own load is allowed. Finishing it shows the page, hides the animation,
    // sets the zoom to 0.65 once and stops the load timer.
    EXPECT_TRUE(navigate(kPage));
    web.client->loadFinished();
    EXPECT_EQ(page.state(), State::PageShown);
    EXPECT_FALSE(page.loadingAnimationShown());
    EXPECT_EQ(web.zoom, std::vector<double>{0.65});
    EXPECT_FALSE(page.loadTimerRunning());

    EXPECT_TRUE(navigate("http://127.0.0.1:5555/auth/login"));
    // The hand-over is declined as a load and given to the host with the key still escaped; the
    // page then counts as left.
    EXPECT_FALSE(navigate("pathova://authorized?email=ann%40example.org&userkey=Key%2F0001"));
    ASSERT_EQ(host.handedOver.size(), 1u);
    EXPECT_EQ(host.handedOver[0].first, "ann@example.org");
    EXPECT_EQ(host.handedOver[0].second, "Key%2F0001");
    // maskedWhenHandedOver was taken inside the host call. Neither value appearing in it means
    // both were registered as secrets before the host got them.
    EXPECT_EQ(host.maskedWhenHandedOver.find("Key%2F0001"), std::string::npos) << host.maskedWhenHandedOver;
    EXPECT_EQ(host.maskedWhenHandedOver.find("ann@example.org"), std::string::npos);
    // Masking hides the key both after "key=" and where it stands alone.
    EXPECT_EQ(Tarvo::maskSecrets("key=Key%2F0001 " + std::string("Key%2F0001")).find("Key%2F0001"),
              std::string::npos);
    EXPECT_TRUE(page.handedOver());
    EXPECT_EQ(page.state(), State::Left);

    // The engine reports the declined load as failed, then anything else
    // the page does: none of it reaches the application now.
    web.client->loadFailed(false);
    web.client->loadFinished();
    EXPECT_FALSE(navigate("pathova://authorized?email=b%40example.org&userkey=Other"));
    EXPECT_EQ(host.backToConnect, 0);
    EXPECT_EQ(host.handedOver.size(), 1u);
    EXPECT_EQ(web.zoom.size(), 1u);
}

// An address that would end the sign-in but is not taken leaves the user on
// the page with the reason to show; the next sign-in starts without one.
TEST_F(SignInPageTest, ARefusedHandOverSaysWhy)
{
    using Refusal = NavigationDecision::Refusal;
    const std::string good = "pathova://authorized?email=ann%40example.org&userkey=K3y";
    const auto startedBy = [](const std::string& address, const std::string& initiator) {
        WebNavigation navigation = fromSignInPage(address);
        navigation.initiator = initiator;
        return navigation;
    };
    WebNavigation inAFrame = fromSignInPage(good);
    inAFrame.mainFrame = false;
    // Navigations that look like a hand-over but are refused, each with the reason the page keeps.
    // NotFromSignInPage covers a frame, another site and no initiator. MissingValues covers an
    // absent key, no values, a repeated name and a scoreboard without a key.
    const struct {
        const char* what;
        WebNavigation navigation;
        Refusal refusal;
    } rows[] = {
        {"a frame of the page", inAFrame, Refusal::NotFromSignInPage},
        {"another site at the top", startedBy(good, "http://127.0.0.1:5556/top-link"), Refusal::NotFromSignInPage},
        {"nobody named", startedBy(good, ""), Refusal::NotFromSignInPage},
        {"no user key", fromSignInPage("pathova://authorized?email=ann%40example.org"), Refusal::MissingValues},
        {"no values at all", fromSignInPage("pathova://authorized?"), Refusal::MissingValues},
        {"a value twice", fromSignInPage(good + "&userkey=Other"), Refusal::MissingValues},
        {"scoreboard without key", fromSignInPage(std::string(kSite) + "/scoreboard?email=a%40b.c"),
         Refusal::MissingValues},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row reopens the page, which resets the reason to None, as checked just below.
        open();
        EXPECT_TRUE(navigate(kPage));
        web.client->loadFinished();
        EXPECT_EQ(page.handOverRefusal(), Refusal::None);
        EXPECT_FALSE(web.client->navigationRequested(row.navigation));
        EXPECT_EQ(page.handOverRefusal(), row.refusal);
        // A refusal keeps the page shown, stores no e-mail, hands nothing over and does not send
        // the user back.
        EXPECT_EQ(page.state(), State::PageShown);
        EXPECT_TRUE(page.email().empty());
        EXPECT_TRUE(host.handedOver.empty());
        EXPECT_EQ(host.backToConnect, 0);
        // The page's own navigations, and a refusal by the user, say nothing.
        EXPECT_TRUE(navigate("http://127.0.0.1:5555/auth/login"));
        // An allowed navigation of the page leaves the last reason in place.
        EXPECT_EQ(page.handOverRefusal(), row.refusal);
    }
    // Taken after a refusal: the user is signed in.
    EXPECT_FALSE(navigate(good));
    EXPECT_EQ(host.handedOver.size(), 1u);
    open();
    EXPECT_EQ(page.handOverRefusal(), Refusal::None);
    // The user's own refusal sends the user back without setting a reason.
    EXPECT_FALSE(navigate("pathova://authorized?error=access_denied"));
    EXPECT_EQ(page.handOverRefusal(), Refusal::None);
    EXPECT_EQ(host.backToConnect, 1);
}

// A link the page offers to a site of its own goes to the user's browser;
// the sign-in page stays as it is.
TEST_F(SignInPageTest, ALinkElsewhereOpensInTheUsersBrowser)
{
    open();
    EXPECT_TRUE(navigate(kPage));
    web.client->loadFinished();
    // A clicked link to another site is declined and given to the host's browser with its query
    // intact, while the page stays shown.
    WebNavigation link = fromSignInPage("https://help.example.invalid/faq?x=1");
    link.linkClicked = true;
    EXPECT_FALSE(web.client->navigationRequested(link));
    EXPECT_EQ(host.inBrowser, std::vector<std::string>{"https://help.example.invalid/faq?x=1"});
    EXPECT_EQ(page.state(), State::PageShown);
    EXPECT_EQ(host.backToConnect, 0);
    // Only a click does: a script leading away is merely stopped.
    EXPECT_FALSE(navigate("https://help.example.invalid/other"));
    EXPECT_EQ(host.inBrowser.size(), 1u);
}

TEST_F(SignInPageTest, ChecksThatSendTheUserBack)
{
    // Status 0 stands for no answer. Besides 200, a 404 or a 302 also fails the check. A 200 from
    // a host elsewhere still fails when the system is offline.
    const struct {
        const char* what;
        std::string url;
        int status;
        bool online;
    } rows[] = {
        {"no answer", kPage, 0, true},
        {"not found", kPage, 404, true},
        {"moved", kPage, 302, true},
        {"no route to a site elsewhere", "https://www.pathova.invalid/auth?client_id=k", 200, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        host.url = row.url;
        probe.statuses[row.url] = row.status;
        reachability.online = row.online;
        const int before = host.backToConnect;
        const std::size_t loads = web.loads.size();
        open();
        // Each failed check sends the user back exactly once and loads nothing.
        EXPECT_EQ(host.backToConnect - before, 1);
        EXPECT_EQ(web.loads.size(), loads);
        EXPECT_EQ(page.state(), State::Left);
    }
    // A site on this machine needs no route.
    host.url = kPage;
    // The status is restored after the 302 row. Reachability is still offline from the last row,
    // so reaching Loading shows that a site on this machine skips the route check.
    probe.statuses[kPage] = 200;
    open();
    EXPECT_EQ(page.state(), State::Loading);
}

TEST_F(SignInPageTest, FailuresReturnToTheConnectPage)
{
    // Each row acts on a loading page; the host is shared, so counts are deltas. Only failures of
    // the whole page send the user back. A cancelled load, a blank frame, a missing value and a
    // hand-over from a frame leave it loading. The 30 s row drives the limit through the manual
    // timers.
    const struct {
        const char* what;
        std::function<void(SignInPageTest&)> act;
        int back;
        State state;
    } rows[] = {
        {"load failed", [](SignInPageTest& t) { t.web.client->loadFailed(false); }, 1, State::Left},
        {"load cancelled", [](SignInPageTest& t) { t.web.client->loadFailed(true); }, 0, State::Loading},
        {"refused", [](SignInPageTest& t) { t.navigate("pathova://authorized?error=access_denied"); }, 1,
         State::Left},
        {"blank page", [](SignInPageTest& t) { t.navigate("about:blank"); }, 1, State::Left},
        {"blank frame", [](SignInPageTest& t) { t.navigate("about:blank", false); }, 0, State::Loading},
        {"empty values", [](SignInPageTest& t) { t.navigate("pathova://authorized?email=&userkey="); }, 1,
         State::Left},
        {"missing value", [](SignInPageTest& t) { t.navigate("pathova://authorized?email=a%40b.c&userkey"); }, 0,
         State::Loading},
        {"hand-over from a frame",
         [](SignInPageTest& t) { t.navigate("pathova://authorized?email=a%40b.c&userkey=K", false); }, 0,
         State::Loading},
        {"30 s without the page", [](SignInPageTest& t) { t.timers.advance(30.0); }, 1, State::Left},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const int before = host.backToConnect;
        open();
        ASSERT_EQ(page.state(), State::Loading);
        row.act(*this);
        EXPECT_EQ(host.backToConnect - before, row.back);
        EXPECT_EQ(page.state(), row.state);
        EXPECT_TRUE(host.handedOver.empty());
        EXPECT_EQ(page.email(), "");
        EXPECT_EQ(page.userKey(), "");
        // A left page has its animation hidden and its timer stopped.
        if (row.state == State::Left) {
            EXPECT_FALSE(page.loadingAnimationShown());
            EXPECT_FALSE(page.loadTimerRunning());
            // Nothing the left page reports brings the user back twice.
            web.client->loadFailed(false);
            EXPECT_EQ(host.backToConnect - before, row.back);
        }
    }
}

TEST_F(SignInPageTest, LoadLimitStopsThePage)
{
    open();
    // At 29.9 s the page is still loading and has not been stopped. At 30.1 s the limit has
    // passed, so the web view is stopped once and the user is sent back.
    timers.advance(29.9);
    EXPECT_EQ(page.state(), State::Loading);
    EXPECT_EQ(web.stops, 0);
    timers.advance(0.2);
    EXPECT_EQ(host.backToConnect, 1);
    EXPECT_EQ(web.stops, 1);
    // The engine's cancel that follows changes nothing.
    web.client->loadFailed(true);
    EXPECT_EQ(host.backToConnect, 1);

    // A page that loads in time keeps no timer running.
    open();
    // Finishing the load stops the timer, so 60 s more changes nothing and no timer is left
    // running.
    web.client->loadFinished();
    timers.advance(60.0);
    EXPECT_EQ(host.backToConnect, 1);
    EXPECT_EQ(page.state(), State::PageShown);
    EXPECT_EQ(timers.running(), 0u);
}

TEST_F(SignInPageTest, OnlyTheLatestCheckCounts)
{
    // Two refreshes before the dispatcher runs: the earlier check's answer is dropped, so only one
    // load happens.
    page.updateView(nullptr);
    page.updateView(nullptr);
    dispatcher.runFor(std::chrono::seconds(1));
    EXPECT_EQ(web.loads.size(), 1u);
    EXPECT_EQ(page.state(), State::Loading);
    // A new sign-in stops the page still loading.
    page.updateView(nullptr);
    EXPECT_EQ(web.stops, 1);
    EXPECT_EQ(page.state(), State::Checking);
}

TEST_F(SignInPageTest, AnswerAfterThePageWentIsDropped)
{
    DesktopTest::ScriptedWebView other;
    {
        // The page is destroyed while its probe's answer is still queued.
        PathovaAuthenticationView gone(host, other, probe, reachability, timers);
        gone.updateView(nullptr);
    }
    // Destruction detaches the page's client from the web view.
    EXPECT_EQ(other.client, nullptr);
    // The queued answer then runs, loading nothing and calling no host method.
    dispatcher.runFor(std::chrono::seconds(1));
    EXPECT_TRUE(other.loads.empty());
    EXPECT_EQ(host.backToConnect, 0);
}

// ---- the hand-over through the application delegate ----

namespace {

// Feed fetcher that never calls back, so the update check never gets an answer.
class NoFeed : public FeedFetcher {
public:
    void fetch(const std::string&, std::function<void(std::optional<std::string>)>) override {}
};

} // namespace

TEST(SignInThroughTheDelegate, HandOverStoresTheUserOnTopAndSyncs)
{
    using namespace DesktopTest;
    Tarvo::clearRegisteredSecrets();
    TempHome home;
    ::setenv("TARVO_SITE_URL", "http://127.0.0.1:40999", 1);
    QueueDispatcher dispatcher;
    RecordingWindows windows;
    Localization texts;
    texts.loadText(R"(<Localization><Language name="English" ascii_name="English" pv_name="en-US"/></Localization>)");
    const std::string file = home.path + "/Settings.xml";
    Settings settings(file);
    // An existing user, so the hand-over must put the new one first in the file.
    settings.addUserDevice("111", "Vela", "old@example.org", "", "OldKey01", true);
    BackgroundJobs jobs;
    auto engine = std::make_shared<RecordingEngine::Shared>();
    Platform platform;
    platform.dispatcher = &dispatcher;
    ZembrinAppDelegate delegate(settings, texts, platform, DelegateWindows{&windows, &windows, &windows, &windows},
                                jobs);
    // The bridge builds the main app over a recording engine that shares its state through engine,
    // so the test drives engine->client and reads engine->log.
    BLLWrapper bridge(&delegate, &dispatcher, [engine](IGui* gui) {
        return std::make_unique<MainApp>(gui, std::make_unique<RecordingEngine>(engine), Pathova::Testing);
    });
    delegate.setBridge(&bridge);
    ManualTimers clock;
    NoFeed feed;
    RecordingUrlOpener urls;
    UpdateCheck updateCheck(clock, feed, urls, "https://updates.invalid/feed.json", "1.0.0", [] {});
    DelegatePageHost pageHost(delegate, updateCheck, texts);
    // The sign-in address is the TARVO_SITE_URL set above plus the app key.
    EXPECT_EQ(pageHost.signInUrl(), std::string("http://127.0.0.1:40999/auth?client_id=") + TARVO_APP_KEY);

    // A device connecting through the engine gives the delegate a current sync for the hand-over
    // to use.
    engine->client->deviceConnected("Vela", "222", "", {});
    // Runs queued work until a pass finds none, since handling one item can queue more.
    while (dispatcher.runFor(std::chrono::milliseconds(0)) > 0) {
    }
    ASSERT_TRUE(delegate.currentSync());

    ScriptedWebView web;
    ScriptedHeadProbe probe(dispatcher);
    // signInUrl() is read again for the probe and for the initiator while the variable is still
    // set.
    probe.statuses[pageHost.signInUrl()] = 200;
    FixedReachability reachability;
    ManualRepeatingTimers timers;
    PathovaAuthenticationView page(pageHost, web, probe, reachability, timers);
    page.updateView(nullptr);
    dispatcher.runFor(std::chrono::seconds(1));
    ASSERT_EQ(web.loads.size(), 1u);
    web.client->loadFinished();
    WebNavigation redirect;
    redirect.address = "pathova://authorized?email=new%40example.org&userkey=NewKey%2F02";
    redirect.initiator = pageHost.signInUrl();
    // Declined as a load and handed over through the page host to the delegate.
    EXPECT_FALSE(web.client->navigationRequested(redirect));
    ::unsetenv("TARVO_SITE_URL");

    // The hand-over starts exactly one device sync.
    EXPECT_EQ(engine->log.count("startSyncDevice"), 1u);
    // A fresh Settings reads the file back: the new user comes first, with the key still escaped.
    Settings reread(file);
    reread.deserialize();
    ASSERT_FALSE(reread.data().users.empty());
    EXPECT_EQ(reread.data().users.front().email, "new@example.org");
    EXPECT_EQ(reread.data().users.front().userKey, "NewKey%2F02");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The settings file is readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The new key is registered as a secret.
    EXPECT_EQ(Tarvo::maskSecrets("NewKey%2F02").find("NewKey"), std::string::npos);

    // Background jobs end before the bridge terminates, and secrets are cleared so later tests
    // start without them.
    jobs.endAll();
    bridge.terminate();
    Tarvo::clearRegisteredSecrets();
}
} // namespace tests_Desktop_test_desktop_sign_in
