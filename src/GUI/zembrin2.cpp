// The desktop application.
//
//   zembrin2 [--web-url URL [--web-ca FILE]] [--site-url URL] [--login-item]
//            [configuration folder]
//
//   --web-url     the web service to talk to instead of the environment's own
//   --web-ca      the CA file that service's certificate is checked against
//   --site-url    scheme, host and port of the web site (sign-in, scoreboard
//                 and application pages), as TARVO_SITE_URL sets them
//   --login-item  this start was made by the session's autostart entry
//
// Configuration folder: the argument, or "config" in the working folder; it
// must hold "Devices.xml" and "ServiceAdapter.xml". Data folder (settings,
// log, crash reports): $XDG_DATA_HOME/Vaskel/<program>/.
//
// One copy runs per user: a later start brings the running one forward and
// exits 0. A start while another program holds the data folder, or with a
// data folder it cannot write in, says so in an alert and exits 1 once it
// is closed. SIGINT and SIGTERM end the program in order (settings written,
// engine shut down) with status 0.

#include "Tarvo/Common/Logging.h"
#include "Tarvo/REST/WebConnection.h"
#include "src/BLL/WebAddress.h"
#include "src/GUI/Qt/QtAuthenticationPage.h"
#include "src/GUI/Qt/QtWebModule.h"
#include "src/GUI/Qt/QtConnectPage.h"
#include "src/GUI/Qt/QtFeedFetcher.h"
#include "src/GUI/Qt/QtFirmwarePages.h"
#include "src/GUI/Qt/QtInstructionsPage.h"
#include "src/GUI/Qt/QtLook.h"
#include "src/GUI/Qt/QtMainMenu.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Qt/QtPlatform.h"
#include "src/GUI/Qt/QtSettingsPages.h"
#include "src/GUI/Qt/QtSmallWindows.h"
#include "src/GUI/Qt/QtStopSignals.h"
#include "src/GUI/Qt/QtTsanSuppressions.h"
#include "src/GUI/Zembrin2/CrashReport.h"
#include "src/GUI/Zembrin2/DelegateFirmwareHost.h"
#include "src/GUI/Zembrin2/DelegatePageHost.h"
#include "src/GUI/Zembrin2/DesktopApp.h"
#include "src/GUI/Zembrin2/NetworkUtilities.h"
#include "src/GUI/Zembrin2/Utils.h"

#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#ifndef TARVO_UPDATE_FEED_URL
#error "TARVO_UPDATE_FEED_URL is a build setting"
#endif

namespace fs = std::filesystem;

namespace {

struct Options {
    std::string webUrl;
    std::string webCa;
    std::string siteUrl;
    std::string config;
    bool haveConfig = false;
};

int usage(const char* program, int status)
{
    std::fprintf(status == 0 ? stdout : stderr,
                 "usage: %s [--web-url URL [--web-ca FILE]] [--site-url URL] [--login-item] "
                 "[configuration folder]\n",
                 program);
    return status;
}

// "http://" or "https://", a host, and nothing that would break the
// addresses built on it.
bool isSiteUrl(const std::string& url)
{
    std::string rest;
    if (url.rfind("https://", 0) == 0)
        rest = url.substr(8);
    else if (url.rfind("http://", 0) == 0)
        rest = url.substr(7);
    else
        return false;
    if (rest.empty() || rest[0] == '/' || rest[0] == ':')
        return false;
    for (unsigned char c : rest)
        if (c <= ' ' || c == 0x7f || c == '?' || c == '#' || c == '@' || c == '\\')
            return false;
    return true;
}

// False for a command line the program does not take.
bool parse(int argc, char** argv, Options& options, bool& help)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--web-url" || arg == "--web-ca" || arg == "--site-url") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (value.empty())
                return false;
            (arg == "--web-url" ? options.webUrl : arg == "--web-ca" ? options.webCa : options.siteUrl) = value;
        } else if (arg == Zembrin::kLoginItemArgument) {
            // ArgumentLaunchMarker reads it.
        } else if (arg == "--help" || arg == "-h") {
            help = true;
        } else if (!arg.empty() && arg[0] != '-' && !options.haveConfig) {
            options.config = arg;
            options.haveConfig = true;
        } else {
            return false;
        }
    }
    return options.siteUrl.empty() || isSiteUrl(options.siteUrl);
}

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Each alert is said on the standard output too, where a terminal that
// started the program sees it.
class SayingAlerts : public Zembrin::Alerts {
public:
    void show(const std::string& message, const std::string& informative) override
    {
        say("alert: " + message + (informative.empty() ? "" : " (" + informative + ")"));
        mAlerts.show(message, informative);
    }

private:
    Zembrin::QtAlerts mAlerts;
};

std::string withoutTrailingSlash(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    bool help = false;
    if (!parse(argc, argv, options, help))
        return usage(argv[0], 2);
    if (help)
        return usage(argv[0], 0);

    // The addresses are process settings, read when the facades are made:
    // set before any thread starts.
    if (!options.siteUrl.empty())
        ::setenv(Zembrin::kSiteUrlVariable, options.siteUrl.c_str(), 1);
    if (!Zembrin::useWebAddress(options.webUrl, options.webCa))
        return usage(argv[0], 2);

    const std::string program = fs::path(argv[0]).filename().string();
    const std::string version = Tarvo::getVersionString();
    const std::string data = withoutTrailingSlash(Zembrin::dataPath(program));
    if (!Zembrin::installCrashReport(data, version))
        std::fprintf(stderr, "%s: crash reports are off (no data folder)\n", program.c_str());

    const std::string config = Zembrin::sdkConfigPath(options.config);
    // Without these the engine starts nothing and says so only in its log.
    for (const char* name : {"Devices.xml", "ServiceAdapter.xml"}) {
        std::error_code error;
        if (!fs::is_regular_file(fs::path(config) / name, error)) {
            std::fprintf(stderr, "%s: no %s in %s; the application cannot start.\n", program.c_str(), name,
                         config.c_str());
            return 1;
        }
    }

    // The web engine itself is loaded with the first web view.
    Zembrin::prepareWebModule();
    QApplication app(argc, argv);
    // The program lives on with no window open (its home is the status bar).
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QString::fromStdString(program));

    // A stop that arrives during start-up waits in the pipe for the loop.
    // It ends whatever loop runs, an alert's as well as the main one: quit()
    // asks the windows first, and an alert waiting for the user stays.
    Zembrin::QtStopSignals stopSignals([](int) { QCoreApplication::exit(0); });

    const std::string programPath = QCoreApplication::applicationFilePath().toStdString();
    Zembrin::Localization::setSharedResourceFolder(Zembrin::resourcePath(programPath));
    Zembrin::Images::setSharedResourceFolder(Zembrin::resourcePath(programPath));

    // The platform services live longer than the application: the engine's
    // threads post through the dispatcher until the engine is deleted.
    Zembrin::QtMainThreadDispatcher dispatcher;
    Zembrin::QtTimers timers;
    Zembrin::LocalNotificationCenter notifications;
    Zembrin::QtUrlOpener urls;
    SayingAlerts alerts;
    Zembrin::WebHeadProbe headProbe(dispatcher);
    Zembrin::RouteReachability reachability;
    Zembrin::AutostartLoginItems loginItems(program, programPath);
    // The running copy's socket sits in the session's own runtime folder
    // when there is one that is the user's own and private, else in the
    // data folder.
    Zembrin::QtSingleInstance singleInstance(Zembrin::singleInstanceName(program, data));
    Zembrin::ArgumentLaunchMarker launchMarker(argc, argv);
    Zembrin::QtCollator collator;
    Zembrin::QtFeedFetcher feedFetcher;

    Zembrin::Localization& texts = Zembrin::Localization::shared();
    texts.setCollator(&collator);
    Zembrin::QtMainWindow mainWindow(texts, timers, notifications, urls);

    // The menu of the tray icon and of the header's logo; Quit ends the
    // loop, and the program then shuts down as for a stop signal.
    Zembrin::DelegateMenuLink menuLink([] { QCoreApplication::quit(); });
    Zembrin::QtMainMenu mainMenu(texts, notifications, menuLink);
    mainMenu.attachButton(mainWindow.topView().menuButton());

    // The notification panel and the help window step their fades on the
    // event loop's timers.
    Zembrin::QtRepeatingTimers smallWindowTimers(timers, [] {});
    Zembrin::QtNotificationPanel notificationPanel;
    Zembrin::NotificationWindow notificationWindow(notificationPanel, smallWindowTimers);
    notificationPanel.setClosing([&notificationWindow] { notificationWindow.windowShouldClose(); });
    Zembrin::QtHelpWindow helpSurface;
    Zembrin::HelpWindow helpWindow(helpSurface, smallWindowTimers, texts, Zembrin::resourcePath(programPath),
                                   Zembrin::WindowRect{0, 0, double(mainWindow.width()), double(mainWindow.height())});
    Zembrin::QtFocusWatcher focusWatcher(&mainWindow, notifications);

    Zembrin::AppParts parts;
    parts.platform.dispatcher = &dispatcher;
    parts.platform.timers = &timers;
    parts.platform.notifications = &notifications;
    parts.platform.urls = &urls;
    parts.platform.alerts = &alerts;
    parts.platform.headProbe = &headProbe;
    parts.platform.reachability = &reachability;
    parts.platform.loginItems = &loginItems;
    parts.platform.singleInstance = &singleInstance;
    parts.platform.launchMarker = &launchMarker;
    parts.platform.collator = &collator;
    parts.windows = {&mainWindow, &mainMenu, &notificationWindow, &helpWindow};
    parts.localization = &texts;
    parts.feedFetcher = &feedFetcher;
    parts.feedUrl = TARVO_UPDATE_FEED_URL;
    parts.version = version;
    parts.onActivated = [program] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->isVisible())
                continue;
            window->showNormal();
            window->raise();
            window->activateWindow();
        }
        say(program + ": another start brought this copy forward");
    };

    const Zembrin::AppFolders folders{data, withoutTrailingSlash(config),
                                      withoutTrailingSlash(Zembrin::sdkTmpPath())};
    Zembrin::DesktopApp::NotStarted notStarted = Zembrin::DesktopApp::NotStarted::AlreadyRunning;
    std::unique_ptr<Zembrin::DesktopApp> desktop = Zembrin::DesktopApp::create(parts, folders, &notStarted);
    if (!desktop && notStarted == Zembrin::DesktopApp::NotStarted::DataFolderInUse) {
        // The user has read the alert and closed it.
        std::fprintf(stderr, "%s: another program is using the data folder %s; not started\n", program.c_str(),
                     data.c_str());
        return 1;
    }
    if (!desktop && notStarted == Zembrin::DesktopApp::NotStarted::DataFolderUnusable) {
        std::fprintf(stderr, "%s: the data folder %s cannot be used; not started\n", program.c_str(), data.c_str());
        return 1;
    }
    if (!desktop) {
        say(program + " already runs; that copy was brought forward");
        return 0;
    }
    // The home, connect and sign-in pages ask the delegate, the update check
    // and the localization; the window owns the pages and drops them at its
    // end.
    Zembrin::DelegatePageHost pageHost(desktop->delegate(), desktop->updateCheck(), texts);
    mainWindow.addPage(new Zembrin::QtInstructionsPage(texts, pageHost, urls));
    mainWindow.addPage(new Zembrin::QtConnectPage(texts, pageHost, headProbe, reachability, timers, urls));
    mainWindow.addPage(new Zembrin::QtAuthenticationPage(texts, pageHost, headProbe, reachability, timers));
    // The settings and diagnostics pages answer through the delegate.
    Zembrin::DelegateSettingsHost settingsHost(desktop->delegate(), &mainWindow);
    mainWindow.addPage(new Zembrin::QtSettingsPage(texts, desktop->settings(), loginItems, settingsHost, urls));
    mainWindow.addPage(new Zembrin::QtDiagnosticsPage(texts, desktop->settings(), settingsHost, urls));
    // The firmware, result and recovery pages answer through the delegate and the update check.
    Zembrin::DelegateFirmwareHost firmwareHost(desktop->delegate(), desktop->updateCheck());
    Zembrin::addFirmwarePages(mainWindow, texts, firmwareHost, urls);
    Zembrin::DelegateLink windowDelegate(desktop->delegate(), texts);
    menuLink.attach(&desktop->delegate());
    mainMenu.populate();
    mainWindow.attach(windowDelegate);
    desktop->awakeFromNib();
    desktop->finishLaunching();
    desktop->writeSettingsAtExit();
    say("data folder:          " + data);
    say("configuration folder: " + config);
    say(program + " " + version + " running; SIGINT or SIGTERM ends it");

    const int status = QApplication::exec();

    // Whatever a server does, the requests in flight end now, so the
    // program's jobs and the engine's threads that wait on them can be
    // joined.
    Ridodu::WebConnection::shutDown();
    desktop->shutdown();
    menuLink.attach(nullptr);
    mainWindow.detach();
    desktop.reset();
    say(program + " ended");
    return status;
}
