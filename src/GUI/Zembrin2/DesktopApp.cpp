#include "src/GUI/Zembrin2/DesktopApp.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Storage/LogLibrary.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace Zembrin {

namespace {
// Main thread: set and cleared there, read by the exit handler that runs
// there when exit() is called on it.
DesktopApp* gWriteAtExit = nullptr;
} // namespace

namespace {

// Takes the data folder for this process's log library before the engine
// starts, as the engine would at its start. A folder the engine could not
// take would leave an engine that started nothing under a window that looks
// ready: another program holding it (the console, a copy under another
// session; the settings there are that program's too), or a folder that can
// be neither made, locked nor written. Each is said in an alert that names
// the folder, and nothing starts.
std::optional<DesktopApp::NotStarted> claimDataFolder(const AppParts& parts, const std::string& folder)
{
    const auto refuse = [&](const char* key, const std::string& cause) {
        const std::string message = replacePlaceholder(parts.localization->localizedString(key), folder);
        TLOG_ERROR("DesktopApp: %s%s%s", message.c_str(), cause.empty() ? "" : " ", cause.c_str());
        if (parts.platform.alerts)
            parts.platform.alerts->show(message, cause);
    };
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        std::filesystem::create_directories(folder, error);
        if (error) {
            refuse("DATA_DIRECTORY_UNUSABLE", "cannot create " + folder + ": " + error.message());
            return DesktopApp::NotStarted::DataFolderUnusable;
        }
        // It will hold the users' keys: its owner's alone from the start.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, error);
    }
    Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
    library.setDataDirectory(folder);
    switch (library.claimDataDirectory()) {
    case Tarvo::LogLibrary::Claim::Held:
        return std::nullopt;
    case Tarvo::LogLibrary::Claim::OtherProgram:
        refuse("DATA_DIRECTORY_IN_USE", library.claimFailure());
        return DesktopApp::NotStarted::DataFolderInUse;
    case Tarvo::LogLibrary::Claim::Failed:
        break;
    }
    refuse("DATA_DIRECTORY_UNUSABLE", library.claimFailure());
    return DesktopApp::NotStarted::DataFolderUnusable;
}

} // namespace

std::unique_ptr<DesktopApp> DesktopApp::create(const AppParts& parts, const AppFolders& folders, NotStarted* why)
{
    if (parts.platform.singleInstance && !parts.platform.singleInstance->claim(parts.onActivated)) {
        if (why)
            *why = NotStarted::AlreadyRunning;
        return nullptr;
    }
    if (!parts.makeApp) {
        if (const std::optional<NotStarted> refused = claimDataFolder(parts, folders.data)) {
            if (why)
                *why = *refused;
            return nullptr;
        }
    }
    return std::unique_ptr<DesktopApp>(new DesktopApp(parts, folders));
}

DesktopApp::DesktopApp(const AppParts& parts, const AppFolders& folders) : mParts(parts)
{
    mSettings = std::make_unique<Settings>(folders.data + "/" + kSettingsFile);
    mSettings->deserialize();
    mParts.localization->setCurrentLanguage(mSettings->language());

    mDelegate = std::make_unique<ZembrinAppDelegate>(*mSettings, *mParts.localization, mParts.platform,
                                                     mParts.windows, mJobs);
    const auto type = static_cast<Pathova::ServiceType>(mSettings->server());
    if (mParts.makeApp)
        mBridge = std::make_unique<BLLWrapper>(mDelegate.get(), mParts.platform.dispatcher, mParts.makeApp);
    else
        mBridge = std::make_unique<BLLWrapper>(mDelegate.get(), mParts.platform.dispatcher, folders.data,
                                               folders.config, folders.tmp, type);
    mDelegate->setBridge(mBridge.get());
    // The engine has now pointed the log at the data folder's file: what
    // went wrong with the settings goes where support will read it.
    for (const std::string& line : mSettings->errors())
        TLOG_ERROR("Settings: %s", line.c_str());
    mBridge->startSgeeDownload();
    mBridge->setSyncDeviceTime(mSettings->syncTime());

    mUpdateCheck = std::make_unique<UpdateCheck>(*mParts.platform.timers, *mParts.feedFetcher, *mParts.platform.urls,
                                                 mParts.feedUrl, mParts.version,
                                                 [this] { mDelegate->showUpdateAvailable(); });
    mDelegate->setUpdateAvailableSource([this] { return mUpdateCheck->updateAvailable(); });
}

DesktopApp::~DesktopApp() { shutdown(); }

void DesktopApp::awakeFromNib()
{
    mParts.windows.helpWindow->setTitle(mParts.localization->localizedString("BUTTON_HELP"));
    if (mParts.platform.notifications)
        mFocusToken = mParts.platform.notifications->observe(kMainWindowLostFocus, [this] { windowClosing(); });
    LoginItems* loginItems = mParts.platform.loginItems;
    if (!loginItems)
        return;
    if (mSettings->fileDamaged()) {
        // The flag in memory may be a default, not the user's: the entry as
        // it is tells the choice, and stays.
        mSettings->setAutostart(loginItems->isSet());
    } else if (mSettings->autostart() && loginItems->turnedOff()) {
        mSettings->setAutostart(false);
    } else if (!mSettings->autostart() && loginItems->isSet() && loginItems->changedAfter(mSettings->filename())) {
        // Turned back on in the session's tool after the program last wrote
        // its settings: the user's latest choice.
        mSettings->setAutostart(true);
    } else if (!loginItems->set(mSettings->autostart())) {
        TLOG_ERROR("DesktopApp: the autostart entry could not be made to match the settings");
    }
}

void DesktopApp::finishLaunching()
{
    const bool loginItem = mParts.platform.launchMarker && mParts.platform.launchMarker->startedAsLoginItem();
    mSettings->setOpenInstructions(!loginItem);
    mUpdateCheck->checkUpdates();
    mDidFinishLaunching = true;
    if (mSettings->openInstructions())
        mDelegate->showInstructions(true);
}

void DesktopApp::windowClosing()
{
    mSettings->setWindowPos({mParts.windows.mainWindow->originX(), mParts.windows.mainWindow->originY()});
}

void DesktopApp::shutdown()
{
    if (mShutDown)
        return;
    mShutDown = true;
    if (gWriteAtExit == this)
        gWriteAtExit = nullptr;
    if (mParts.windows.mainWindow->isKeyWindow())
        windowClosing();
    if (mFocusToken && mParts.platform.notifications)
        mParts.platform.notifications->remove(mFocusToken);
    writeQuitSettings();
    mUpdateCheck.reset();
    // The jobs call into the bridge: they end before the engine goes.
    mJobs.endAll();
    mBridge->terminate();
}

void DesktopApp::writeQuitSettings()
{
    mSettings->setOpenInstructions(false);
    // Support reads the log, not the terminal the program may not have had.
    if (!mSettings->serialize())
        TLOG_ERROR("Settings: %s could not be written at quit; the choices of this run are not kept",
                   mSettings->filename().c_str());
}

void DesktopApp::writeSettingsAtExit()
{
    static bool installed = false;
    gWriteAtExit = this;
    if (installed)
        return;
    installed = true;
    std::atexit([] {
        if (DesktopApp* app = gWriteAtExit) {
            gWriteAtExit = nullptr;
            app->writeQuitSettings();
        }
    });
}

} // namespace Zembrin
