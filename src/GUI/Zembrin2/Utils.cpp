// The web site's hosts by environment. Every address the application builds
// is https, except the local machine's: the sign-in page takes the user's
// password, and a plain-text page could be changed on its way. Hosts that
// are not settled yet are names under the reserved ".invalid" domain, which
// reaches no one; kSiteUrlVariable points the application at a real site.
#include "src/GUI/Zembrin2/Utils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"

#ifndef TARVO_APP_KEY
#error "TARVO_APP_KEY is a build setting"
#endif

namespace fs = std::filesystem;

namespace Zembrin {

namespace {

struct Site {
    int server;
    const char* name;
    const char* suffix;
    const char* signIn;
    const char* scoreboard;
};

constexpr const char* kProductionSite = "https://www.pathova.invalid";

constexpr Site kSites[kEnvironmentCount] = {
    {Pathova::Nightly, "Nightly", " (Nightly version)", "https://www.nightly.pathova.invalid",
     "https://www.nightly.pathova.invalid"},
    {Pathova::Testing, "Testing", " (Test version)", "https://www.testing.pathova.invalid",
     "https://www.testing.pathova.invalid"},
    {Pathova::Production, "Production", "", kProductionSite, kProductionSite},
    {Pathova::Partner, "Partner", " (Partner version)", "https://www.partner.pathova.invalid",
     "https://www.partner.pathova.invalid"},
    {Pathova::Preprod, "Preprod", " (Preprod version)", "https://www.preprod.pathova.invalid",
     "https://www.preprod.pathova.invalid"},
    {Pathova::Localhost, "Localhost", " (Localhost version)", "http://127.0.0.1:5555", "http://127.0.0.1"},
    {Pathova::ExternalTest, "ExternalTest", " (ExternalTest version)", "https://www.exttest.pathova.invalid",
     "https://www.exttest.pathova.invalid"},
    {Pathova::Development, "Development", "", kProductionSite, kProductionSite},
    {Pathova::FieldTest, "FieldTest", " (FieldTest version)", "https://www.fieldtest.pathova.invalid",
     "https://www.fieldtest.pathova.invalid"},
    {Pathova::China, "China", "", "https://www.china.pathova.invalid", "https://www.china.pathova.invalid"},
};

constexpr const char* kReleaseNotesSite = "https://cdn.pathova.invalid/release_notes/";

const Site& siteOf(int server)
{
    // Any other index is the development environment's.
    if (server < 0 || server >= kEnvironmentCount)
        return kSites[Pathova::Development];
    return kSites[server];
}

std::vector<const char*> builtInSites()
{
    std::vector<const char*> sites;
    for (const Site& site : kSites) {
        sites.push_back(site.signIn);
        sites.push_back(site.scoreboard);
    }
    return sites;
}

// Each address is named once, not at every page it builds.
void reportSite(const std::string& site, bool refused)
{
    static std::mutex lock;
    static std::string reported;
    std::lock_guard<std::mutex> guard(lock);
    if (site == reported)
        return;
    reported = site;
    const std::string shown = Pathova::loggableAddress(site);
    if (refused) {
        TLOG_ERROR("Zembrin: the site address %s is refused: that site is reached over https only",
                   shown.c_str());
        return;
    }
    if (Pathova::isPlainHttpAddress(site))
        TLOG_INFO("Zembrin: WARNING: the site address %s is plain http: the password typed in it travels in "
                  "the clear",
                  shown.c_str());
    TLOG_INFO("Zembrin: site address set to %s", shown.c_str());
}

// The sign-in page takes the user's password: the rule of the web address
// holds for the site too, so a plain http address to a host that an
// environment serves over https is refused (the environment's own site
// stays in force).
std::string siteOverride()
{
    const char* value = std::getenv(kSiteUrlVariable);
    std::string site = value ? value : "";
    // Blanks around the address, as a shell line leaves them, are no part
    // of it: a site read with them would be taken as set and load nothing.
    site.erase(0, std::min(site.find_first_not_of(" \t\r\n"), site.size()));
    while (!site.empty() && (site.back() == '/' || std::isspace(static_cast<unsigned char>(site.back()))))
        site.pop_back();
    if (site.empty())
        return site;
    const bool refused = Pathova::isRefusedPlainAddress(site, builtInSites());
    reportSite(site, refused);
    return refused ? std::string() : site;
}

std::string withSlash(std::string folder)
{
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Creates each missing folder of `path` with 0700: the data folder holds the
// user's key in the settings file.
void makePrivateFolders(const fs::path& path)
{
    fs::path walked;
    for (const fs::path& part : path) {
        walked /= part;
        if (::mkdir(walked.c_str(), 0700) != 0 && errno != EEXIST)
            return;
    }
}

std::string programName(const std::string& program)
{
    return Util::makeSafeFileName(fs::path(program).filename().string());
}

} // namespace

std::string xdgBaseDirectory(const char* variable)
{
    // A relative one would name a folder that moves with the working folder.
    const char* value = std::getenv(variable);
    return value && value[0] == '/' ? std::string(value) : std::string();
}

std::string singleInstanceName(const std::string& program, const std::string& dataFolder)
{
    std::string runtime = xdgBaseDirectory("XDG_RUNTIME_DIR");
    // Without one the data folder serves, private too; a bare name would go
    // to a temporary folder that may be missing or relative, and the guard
    // would then be off.
    if (runtime.empty() && !dataFolder.empty() && dataFolder[0] == '/')
        runtime = dataFolder;
    while (runtime.size() > 1 && runtime.back() == '/')
        runtime.pop_back();
    return runtime.empty() ? program : runtime + "/" + program;
}

std::string dataPath(const std::string& program)
{
    fs::path base;
    const std::string xdg = xdgBaseDirectory("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (!xdg.empty())
        base = xdg;
    else if (home && *home)
        base = fs::path(home) / ".local" / "share";
    else
        return std::string();
    const fs::path folder = base / "Vaskel" / programName(program);
    makePrivateFolders(folder);
    return withSlash(folder.string());
}

std::string settingsFile(const std::string& program)
{
    return dataPath(program) + "Settings.xml";
}

std::string sdkConfigPath(const std::string& given)
{
    if (!given.empty())
        return withSlash(given);
    std::error_code error;
    return withSlash((fs::current_path(error) / "config").string());
}

std::string resourcePath(const std::string& programPath)
{
    return withSlash((fs::path(programPath).parent_path() / "resources").string());
}

std::string sdkTmpPath()
{
    std::error_code error;
    const fs::path tmp = fs::temp_directory_path(error);
    return withSlash(error ? std::string("/tmp") : tmp.string());
}

std::string environmentName(int server)
{
    if (server < 0 || server >= kEnvironmentCount)
        return std::string();
    return kSites[server].name;
}

std::optional<int> environmentFromName(const std::string& name)
{
    const std::string wanted = lower(name);
    for (const Site& site : kSites)
        if (lower(site.name) == wanted)
            return site.server;
    return std::nullopt;
}

std::string getServerName(int server)
{
    if (server < 0 || server >= kEnvironmentCount)
        return std::string();
    return kSites[server].suffix;
}

std::string getVersionText(const std::string& versionWord, int server)
{
    return versionWord + " " + Tarvo::getVersionString() + " " + getServerName(server);
}

std::string signInSite(int server)
{
    const std::string set = siteOverride();
    return set.empty() ? siteOf(server).signIn : set;
}

std::string scoreboardSite(int server)
{
    const std::string set = siteOverride();
    return set.empty() ? siteOf(server).scoreboard : set;
}

std::string determineUserLanguage(const std::string& pvName)
{
    const std::string code = lower(pvName);
    if (code.size() >= 3 && code.compare(0, 5, "en-us") != 0)
        return code.substr(0, 2);
    return std::string();
}

std::string getAuthUrlForServer(int server, const std::string& languageCode, const std::string& clientId)
{
    std::string url = signInSite(server);
    url += languageCode.empty() ? "/auth" : "/" + languageCode + "/auth";
    if (!clientId.empty())
        url += "?client_id=" + clientId;
    return url;
}

std::string signInUrl(int server, const std::string& pvName)
{
    return getAuthUrlForServer(server, determineUserLanguage(pvName), TARVO_APP_KEY);
}

std::string scoreboardUrl(int server, const std::string& pvName)
{
    return scoreboardSite(server) + "/go?u=scoreboard&c=" + pvName;
}

std::string applicationPageUrl(int server)
{
    return signInSite(server) + "/applications/zembrin";
}

std::optional<std::string> releaseNotesUrl(const std::string& name)
{
    static const struct {
        const char* name;
        const char* page;
    } kNotes[] = {
        {"Vaskel Quillon", "VaskelQuillon_ReleaseNotes.html"},
        {"Zembrin2", "Zembrin2_ReleaseNotes.html"},
        {"Vaskel Quillon2", "VaskelQuillon2_ReleaseNotes.html"},
        {"Vaskel Quillon2 S", "VaskelQuillon2S_ReleaseNotes.html"},
    };
    for (const auto& notes : kNotes)
        if (name == notes.name)
            return std::string(kReleaseNotesSite) + notes.page;
    return std::nullopt;
}

std::optional<std::string> deviceImageName(const std::string& name)
{
    if (name.compare(0, 14, "Vaskel Quillon") == 0)
        return std::string("quillon");
    // The devices mapping names the pod "Veko"; earlier tables said
    // "Vaskel Veko".
    if (name == "Vaskel Veko" || name == "Veko")
        return std::string("veko");
    // Every other device the build talks to (the wrist computers, the dive
    // computers, a device in update mode) gets the neutral picture rather
    // than an empty place on the page.
    if (!name.empty())
        return std::string(kNeutralDeviceImage);
    return std::nullopt;
}

std::string fileUrl(const std::string& path)
{
    std::error_code error;
    const fs::path absolute = fs::path(path).is_absolute() ? fs::path(path) : fs::absolute(path, error);
    static const char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (char c : absolute.string()) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            url += c;
        } else {
            url += '%';
            url += kHex[u >> 4];
            url += kHex[u & 15];
        }
    }
    return url;
}

// ---- autostart entry ----

AutostartLoginItems::AutostartLoginItems(std::string program, std::string programPath)
    : mProgram(programName(program)), mProgramPath(std::move(programPath))
{
}

std::string AutostartLoginItems::entryPath() const
{
    fs::path base;
    const std::string xdg = xdgBaseDirectory("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (!xdg.empty())
        base = xdg;
    else
        base = fs::path(home && *home ? home : ".") / ".config";
    return (base / "autostart" / (mProgram + ".desktop")).string();
}

std::string AutostartLoginItems::entryText(const std::string& program, const std::string& programPath)
{
    // The Exec value: the path as one quoted argument (inside the quotes '"',
    // '`', '$' and '\' take a backslash, '%' is doubled), then the whole
    // value in the entry's string form, where a backslash is doubled again.
    std::string quoted = "\"";
    for (char c : programPath) {
        if (c == '\n' || c == '\r' || c == '\0')
            return std::string();
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += "\"";
    std::string exec;
    for (char c : quoted) {
        if (c == '\\')
            exec += '\\';
        exec += c;
    }
    std::string name;
    for (char c : program)
        if (c != '\n' && c != '\r')
            name += c;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + name + "\n"
           "Exec=" + exec + " " + kLoginItemArgument + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool AutostartLoginItems::set(bool startAtLogin)
{
    const std::string path = entryPath();
    if (!startAtLogin) {
        std::error_code error;
        fs::remove(path, error);
        return !error;
    }
    const std::string text = entryText(mProgram, mProgramPath);
    if (text.empty()) {
        TLOG_ERROR("Autostart: the program path cannot go into an autostart entry");
        return false;
    }
    std::vector<std::uint8_t> present;
    if (Util::readFileToBuffer(path, present)) {
        if (const auto started = startedProgram(std::string(present.begin(), present.end()))) {
            std::error_code same;
            if (*started == mProgramPath || fs::equivalent(*started, mProgramPath, same))
                return true;
        }
    }
    std::error_code error;
    fs::create_directories(fs::path(path).parent_path(), error);
    // Other programs of the session read the entry: it holds no secret.
    return Util::writeFileAtomically(path, text.data(), text.size(), 0644);
}

namespace {

// Each key and value of a desktop entry's main group, in file order, until
// `take` answers false.
void forEachMainKey(const std::string& entry, const std::function<bool(const std::string&, const std::string&)>& take)
{
    bool inMainGroup = false;
    std::size_t at = 0;
    while (at <= entry.size()) {
        std::size_t end = entry.find('\n', at);
        if (end == std::string::npos)
            end = entry.size();
        std::string line = entry.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup)
            continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        std::string value = line.substr(equals + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        if (!take(key, value))
            return;
    }
}

} // namespace

bool AutostartLoginItems::switchedOff(const std::string& entry)
{
    // The session's tools write "False" or a value with blanks after it as
    // well as "false"; a later line of the same key is the later setting.
    const auto boolean = [](std::string value) -> std::optional<bool> {
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        for (char& c : value)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (value == "true")
            return true;
        if (value == "false")
            return false;
        return std::nullopt;
    };
    std::optional<bool> hidden, gnomeEnabled, mateEnabled;
    forEachMainKey(entry, [&](const std::string& key, const std::string& value) {
        std::optional<bool>* field = key == "Hidden"                      ? &hidden
                                     : key == "X-GNOME-Autostart-enabled" ? &gnomeEnabled
                                     : key == "X-MATE-Autostart-enabled"  ? &mateEnabled
                                                                          : nullptr;
        if (field)
            if (const std::optional<bool> read = boolean(value))
                *field = read;
        return true;
    });
    return hidden.value_or(false) || !gnomeEnabled.value_or(true) || !mateEnabled.value_or(true);
}

std::optional<std::string> AutostartLoginItems::startedProgram(const std::string& entry)
{
    if (switchedOff(entry))
        return std::nullopt;
    std::optional<std::string> exec;
    forEachMainKey(entry, [&exec](const std::string& key, const std::string& value) {
        if (key == "Exec")
            exec = value;
        return !exec;
    });
    if (!exec)
        return std::nullopt;

    // The string form first ("\\" is one backslash), then the first
    // argument, quoted or plain, then the doubled '%'.
    std::string unescaped;
    for (std::size_t i = 0; i < exec->size(); ++i) {
        char c = (*exec)[i];
        if (c == '\\' && i + 1 < exec->size()) {
            const char next = (*exec)[++i];
            c = next == 's' ? ' ' : next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        }
        unescaped += c;
    }
    std::string program;
    std::size_t i = 0;
    if (!unescaped.empty() && unescaped[0] == '"') {
        bool closed = false;
        for (i = 1; i < unescaped.size(); ++i) {
            const char c = unescaped[i];
            if (c == '\\' && i + 1 < unescaped.size()) {
                program += unescaped[++i];
            } else if (c == '"') {
                closed = true;
                break;
            } else {
                program += c;
            }
        }
        if (!closed)
            return std::nullopt;
    } else {
        for (; i < unescaped.size() && unescaped[i] != ' ' && unescaped[i] != '\t'; ++i)
            program += unescaped[i];
    }
    std::string plain;
    for (std::size_t k = 0; k < program.size(); ++k) {
        plain += program[k];
        if (program[k] == '%' && k + 1 < program.size() && program[k + 1] == '%')
            ++k;
    }
    if (plain.empty())
        return std::nullopt;
    return plain;
}

bool AutostartLoginItems::isSet() const
{
    std::error_code error;
    return fs::is_regular_file(entryPath(), error) && !turnedOff();
}

bool AutostartLoginItems::changedAfter(const std::string& file) const
{
    std::error_code error;
    const auto entry = fs::last_write_time(entryPath(), error);
    if (error)
        return false;
    const auto other = fs::last_write_time(file, error);
    return !error && entry > other;
}

bool AutostartLoginItems::turnedOff() const
{
    std::vector<std::uint8_t> entry;
    return Util::readFileToBuffer(entryPath(), entry) && switchedOff(std::string(entry.begin(), entry.end()));
}

} // namespace Zembrin
