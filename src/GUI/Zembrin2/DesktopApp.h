#pragma once

// How the desktop application comes up and goes down, apart from any
// toolkit: one running copy, the settings, the language, the bridge to the
// application object, the autostart entry, the instructions at a start by
// the user, the update check, and an orderly end.
//
// Main thread only.

#include "src/GUI/Zembrin2/BLLWrapper.h"
#include "src/GUI/Zembrin2/BackgroundJobs.h"
#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/Platform.h"
#include "src/GUI/Zembrin2/Settings.h"
#include "src/GUI/Zembrin2/UpdateCheck.h"
#include "src/GUI/Zembrin2/WindowPorts.h"
#include "src/GUI/Zembrin2/ZembrinAppDelegate.h"

#include <functional>
#include <memory>
#include <string>

namespace Zembrin {

struct AppFolders {
    std::string data;   // holds Settings.xml
    std::string config;
    std::string tmp;
};

struct AppParts {
    Platform platform;
    DelegateWindows windows;
    Localization* localization = nullptr;
    FeedFetcher* feedFetcher = nullptr;
    std::string feedUrl;
    std::string version; // this build's, "major.minor.patch"
    // Runs in the first copy when a later copy was started.
    std::function<void()> onActivated;
    // Makes the application object; empty: the engine over the folders.
    BLLWrapper::AppFactory makeApp;
};

class DesktopApp {
public:
    static constexpr const char* kSettingsFile = "Settings.xml";

    // Why create() made nothing.
    enum class NotStarted {
        // Another copy runs: it was brought forward.
        AlreadyRunning,
        // Another program (a copy under another session, the console) holds
        // the data folder: the user was told so in an alert.
        DataFolderInUse,
        // The data folder can be neither made, locked nor written: the user
        // was told so, with the folder and the cause, in an alert.
        DataFolderUnusable,
    };
    // None when another copy already runs (that copy was brought forward) or
    // when, for the engine over the folders, another program holds the data
    // folder or it cannot be used (said in an alert, and in `why`); nothing
    // of this one was made or read then.
    static std::unique_ptr<DesktopApp> create(const AppParts& parts, const AppFolders& folders,
                                              NotStarted* why = nullptr);
    ~DesktopApp();
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    // The windows exist: their texts, the focus watch, the autostart entry.
    void awakeFromNib();
    // How this start was made, the update check, the instructions.
    void finishLaunching();
    // Window position, settings file, the program's jobs, the engine. Once.
    void shutdown();
    // The toolkit ends the process with exit() when its display connection
    // breaks, and the loop never returns to shutdown(): from now until
    // shutdown(), an exit still writes the settings as a quit does.
    void writeSettingsAtExit();

    ZembrinAppDelegate& delegate() { return *mDelegate; }
    Settings& settings() { return *mSettings; }
    BLLWrapper& bridge() { return *mBridge; }
    UpdateCheck& updateCheck() { return *mUpdateCheck; }
    bool didFinishLaunching() const { return mDidFinishLaunching; }

private:
    DesktopApp(const AppParts& parts, const AppFolders& folders);
    void windowClosing();
    void writeQuitSettings();

    AppParts mParts;
    std::unique_ptr<Settings> mSettings;
    BackgroundJobs mJobs;
    std::unique_ptr<ZembrinAppDelegate> mDelegate;
    std::unique_ptr<BLLWrapper> mBridge;
    std::unique_ptr<UpdateCheck> mUpdateCheck;
    NotificationCenter::Token mFocusToken = 0;
    bool mDidFinishLaunching = false;
    bool mShutDown = false;
};

} // namespace Zembrin
