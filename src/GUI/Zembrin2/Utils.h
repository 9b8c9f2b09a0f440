#pragma once

// Folders, server environments and web addresses of the desktop
// application. Every operation is a function of its arguments and the
// process environment; none keeps state. Any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "Tarvo/REST/Pathova.h"
#include "src/GUI/Zembrin2/Platform.h"

namespace Zembrin {

// ---- folders ----

// The value of an XDG base-directory variable ("XDG_DATA_HOME", ...) when
// it is an absolute path; empty when it is unset or relative, which the
// base-directory convention says to ignore.
std::string xdgBaseDirectory(const char* variable);

// The name of the running copy's socket: in the session's runtime folder
// ($XDG_RUNTIME_DIR) + "/" + `program`; without one in the absolute
// `dataFolder`, or `program` alone without either.
std::string singleInstanceName(const std::string& program, const std::string& dataFolder);

// The data folder, which also holds "Settings.xml": $XDG_DATA_HOME (or
// ~/.local/share) + "/Vaskel/" + the program's file name + "/". Missing
// folders on the way are created 0700 (a failure shows later, when a write
// into it fails). Empty when neither XDG_DATA_HOME nor HOME is set, so that
// everything built on it is relative to the working folder.
std::string dataPath(const std::string& program);
inline std::string settingsPath(const std::string& program) { return dataPath(program); }
std::string settingsFile(const std::string& program);
// The engine's configuration folder (devices mapping document, service
// adapter definitions), as the console takes it: the given folder, or
// "config" in the working folder; with a trailing "/".
std::string sdkConfigPath(const std::string& given);
// The folder of the application's resources (localization table, help
// pages, images): "resources" beside the program; with a trailing "/".
std::string resourcePath(const std::string& programPath);
// The system's temporary folder, with a trailing "/".
std::string sdkTmpPath();

// ---- server environments ----

constexpr int kEnvironmentCount = 10;
// "Nightly" .. "China" for 0 .. 9; empty for any other index.
std::string environmentName(int server);
// The environment of a name, compared without regard to case; none when the
// name is no environment's.
std::optional<int> environmentFromName(const std::string& name);
// The title suffix (" (Nightly version)"); empty for 2, 7, 9 and every
// index outside 0 .. 9.
std::string getServerName(int server);
// The localized "ZEMBRIN_VERSION" text, the version and the title suffix,
// joined by blanks.
std::string getVersionText(const std::string& versionWord, int server);

// ---- web addresses ----

// The environment variable that replaces scheme, host and port of the web
// site (sign-in, scoreboard and application pages) for every environment,
// for tests and demonstration runs: for example "http://127.0.0.1:8080".
constexpr const char* kSiteUrlVariable = "TARVO_SITE_URL";

// Scheme, host and port of the sign-in page and of the scoreboard page of
// an environment (the site address of kSiteUrlVariable when set).
std::string signInSite(int server);
std::string scoreboardSite(int server);

// The language part of the sign-in address for a language's web service
// code: lower-cased and cut to its first two letters when it has three or
// more and does not begin "en-us"; empty otherwise.
std::string determineUserLanguage(const std::string& pvName);
// Site + "/auth" or "/<code>/auth", then "?client_id=" + the client id
// unless that is empty.
std::string getAuthUrlForServer(int server, const std::string& languageCode, const std::string& clientId);
// The sign-in address with the build's application key.
std::string signInUrl(int server, const std::string& pvName);
// Site + "/go?u=scoreboard&c=" + the code as it is.
std::string scoreboardUrl(int server, const std::string& pvName);
// The application's own page on the web site.
std::string applicationPageUrl(int server);
// The release notes of the four products that have them; none otherwise.
std::optional<std::string> releaseNotesUrl(const std::string& name);
// "quillon" for names beginning "Vaskel Quillon", "veko" for exactly
// "Vaskel Veko" or "Veko", the neutral picture for any other device name;
// none for an empty name.
constexpr const char* kNeutralDeviceImage = "device";
std::optional<std::string> deviceImageName(const std::string& name);

// The "file:" address of a local file (the help pages), built from its
// absolute path byte by byte: every byte but letters, digits, "-._~" and "/"
// is percent-encoded, so a blank, "#" or "?" in a folder name stays part of
// the path. A relative path is taken from the working folder.
std::string fileUrl(const std::string& path);

// ---- start at login ----

// The session's autostart entry, "$XDG_CONFIG_HOME/autostart/<program>.desktop"
// (XDG_CONFIG_HOME defaults to ~/.config), starting `programPath` with
// kLoginItemArgument. Turning it on leaves an entry that already starts this
// program as it is: the user may have changed its name or its arguments.
class AutostartLoginItems : public LoginItems {
public:
    AutostartLoginItems(std::string program, std::string programPath);
    bool set(bool startAtLogin) override;
    bool isSet() const override;
    bool turnedOff() const override;
    bool changedAfter(const std::string& file) const override;

    std::string entryPath() const;
    // The entry's text for the program path; empty when the path cannot be
    // written into an entry (a line break).
    static std::string entryText(const std::string& program, const std::string& programPath);
    // The program an entry's text starts at login, or nothing when it starts
    // none (no Exec line, or the entry is hidden or switched off).
    static std::optional<std::string> startedProgram(const std::string& entry);
    // "Hidden" true, or "X-GNOME-Autostart-enabled" or
    // "X-MATE-Autostart-enabled" false, in the entry's main group: each
    // key's last value counts, booleans in any case and with blanks around.
    static bool switchedOff(const std::string& entry);

private:
    std::string mProgram;
    std::string mProgramPath;
};

// Earlier versions kept no other automatic-start entry on this platform, so
// there is nothing to remove; kept so that start-up reads as it does
// elsewhere.
inline void removeFromAutoLaunchDirectory() {}

} // namespace Zembrin
