// Folders, environments, web addresses and the autostart entry of the
// desktop application.

#include "src/GUI/Zembrin2/CustomTextView.h"
#include "src/GUI/Zembrin2/Utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "DesktopTestSupport.h"
#include "Tarvo/Common/Logging.h"

namespace tests_Desktop_test_desktop_utils {
using namespace Zembrin;
using DesktopTest::TempHome;

namespace {
// The build's key; the sign-in addresses append it as client_id, and one test expects it to be 64
// characters long.
const std::string kKey = TARVO_APP_KEY;
}

TEST(DesktopEnvironments, NamesSuffixesAndLookup)
{
    // Indices 10, -1 and 1000 are out of range and yield an empty name and suffix.
    const struct {
        int index;
        const char* name;
        const char* suffix;
    } rows[] = {
        {0, "Nightly", " (Nightly version)"},
        {1, "Testing", " (Test version)"},
        {2, "Production", ""},
        {3, "Partner", " (Partner version)"},
        {4, "Preprod", " (Preprod version)"},
        {5, "Localhost", " (Localhost version)"},
        {6, "ExternalTest", " (ExternalTest version)"},
        {7, "Development", ""},
        {8, "FieldTest", " (FieldTest version)"},
        {9, "China", ""},
        {10, "", ""},
        {-1, "", ""},
        {1000, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.index);
        EXPECT_EQ(environmentName(row.index), row.name);
        EXPECT_EQ(getServerName(row.index), row.suffix);
        // Only non-empty names are looked up in reverse, since the empty name has no index.
        if (*row.name) {
            EXPECT_EQ(environmentFromName(row.name), row.index);
        }
    }
    // Lookup ignores case but needs the whole name: "Prod" finds nothing.
    EXPECT_EQ(environmentFromName("production"), 2);
    EXPECT_EQ(environmentFromName("EXTERNALTEST"), 6);
    EXPECT_FALSE(environmentFromName("Prod").has_value());
    EXPECT_FALSE(environmentFromName("").has_value());

    // Label, a space, the version, then the suffix; the nightly suffix starts with its own space,
    // giving two, while production leaves one trailing space.
    EXPECT_EQ(getVersionText("Version", 0), "Version " + Tarvo::getVersionString() + "  (Nightly version)");
    EXPECT_EQ(getVersionText("Version", 2), "Version " + Tarvo::getVersionString() + " ");
}

TEST(DesktopAddresses, LanguageCode)
{
    // Both spellings of en-US, a bare "de" and the empty string give an empty code, while "ENG"
    // and "en-GB" give "en".
    const std::pair<const char*, const char*> rows[] = {
        {"fi-FI", "fi"}, {"EN-US", ""}, {"en-us", ""}, {"en-US-x", ""}, {"de", ""},
        {"", ""},        {"ENG", "en"}, {"zh-CN", "zh"}, {"en-GB", "en"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(determineUserLanguage(row.first), row.second) << row.first;
}

TEST(DesktopAddresses, EveryEnvironment)
{
    TempHome home;
    const struct {
        int server;
        const char* signIn;
        const char* scoreboard;
    } rows[] = {
        {0, "https://www.nightly.pathova.invalid", "https://www.nightly.pathova.invalid"},
        {1, "https://www.testing.pathova.invalid", "https://www.testing.pathova.invalid"},
        {2, "https://www.pathova.invalid", "https://www.pathova.invalid"},
        {3, "https://www.partner.pathova.invalid", "https://www.partner.pathova.invalid"},
        {4, "https://www.preprod.pathova.invalid", "https://www.preprod.pathova.invalid"},
        {5, "http://127.0.0.1:5555", "http://127.0.0.1"},
        {6, "https://www.exttest.pathova.invalid", "https://www.exttest.pathova.invalid"},
        // The development environment and every unknown index: the
        // production site, over https like every site but the local one.
        {7, "https://www.pathova.invalid", "https://www.pathova.invalid"},
        {8, "https://www.fieldtest.pathova.invalid", "https://www.fieldtest.pathova.invalid"},
        {9, "https://www.china.pathova.invalid", "https://www.china.pathova.invalid"},
        {10, "https://www.pathova.invalid", "https://www.pathova.invalid"},
        {-3, "https://www.pathova.invalid", "https://www.pathova.invalid"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.server);
        const std::string signIn = row.signIn;
        // A language with a code gets a path segment before /auth; en-US and the empty string get
        // none.
        EXPECT_EQ(signInUrl(row.server, "fi-FI"), signIn + "/fi/auth?client_id=" + kKey);
        EXPECT_EQ(signInUrl(row.server, "EN-US"), signIn + "/auth?client_id=" + kKey);
        EXPECT_EQ(signInUrl(row.server, ""), signIn + "/auth?client_id=" + kKey);
        // Here the language is used as given and an empty last argument adds no client_id query.
        EXPECT_EQ(getAuthUrlForServer(row.server, "de", ""), signIn + "/de/auth");
        // The scoreboard passes the whole locale unchanged in c=, and an empty one leaves c=
        // empty.
        EXPECT_EQ(scoreboardUrl(row.server, "fi-FI"), std::string(row.scoreboard) + "/go?u=scoreboard&c=fi-FI");
        EXPECT_EQ(scoreboardUrl(row.server, ""), std::string(row.scoreboard) + "/go?u=scoreboard&c=");
        EXPECT_EQ(applicationPageUrl(row.server), signIn + "/applications/zembrin");
        // Index 5 is the only local site over plain http.
        if (row.server != 5) {
            // rfind with position 0 only matches at the start, so this tests a prefix.
            EXPECT_EQ(signInUrl(row.server, "").rfind("https://", 0), 0u);
        }
    }
    EXPECT_EQ(kKey.size(), 64u);
}

TEST(DesktopAddresses, SiteSettingReplacesSchemeHostAndPort)
{
    TempHome home;
    ::setenv(kSiteUrlVariable, "http://127.0.0.1:8123/", 1);
    EXPECT_EQ(signInUrl(2, "fi-FI"), "http://127.0.0.1:8123/fi/auth?client_id=" + kKey);
    EXPECT_EQ(scoreboardUrl(5, "de"), "http://127.0.0.1:8123/go?u=scoreboard&c=de");
    EXPECT_EQ(applicationPageUrl(9), "http://127.0.0.1:8123/applications/zembrin");
    // Release notes come from the content host, whatever the site.
    EXPECT_EQ(releaseNotesUrl("Zembrin2"), "https://cdn.pathova.invalid/release_notes/Zembrin2_ReleaseNotes.html");
    ::unsetenv(kSiteUrlVariable);
    // Once the variable is unset, the production address comes back.
    EXPECT_EQ(signInUrl(2, ""), "https://www.pathova.invalid/auth?client_id=" + kKey);
}

TEST(DesktopAddresses, ReleaseNotesAndImages)
{
    const std::string site = "https://cdn.pathova.invalid/release_notes/";
    // Spaces are dropped from the name; the names are matched exactly, so other case or other
    // models give nothing.
    EXPECT_EQ(releaseNotesUrl("Vaskel Quillon"), site + "VaskelQuillon_ReleaseNotes.html");
    EXPECT_EQ(releaseNotesUrl("Zembrin2"), site + "Zembrin2_ReleaseNotes.html");
    EXPECT_EQ(releaseNotesUrl("Vaskel Quillon2"), site + "VaskelQuillon2_ReleaseNotes.html");
    EXPECT_EQ(releaseNotesUrl("Vaskel Quillon2 S"), site + "VaskelQuillon2S_ReleaseNotes.html");
    for (const char* none : {"vaskel quillon", "Vaskel Quillon3", "Vaskel Veko", ""})
        EXPECT_FALSE(releaseNotesUrl(none).has_value()) << none;

    EXPECT_EQ(deviceImageName("Vaskel Quillon"), "quillon");
    EXPECT_EQ(deviceImageName("Vaskel Quillon3 Peak"), "quillon");
    EXPECT_EQ(deviceImageName("Vaskel Veko"), "veko");
    EXPECT_EQ(deviceImageName("Veko"), "veko");
    // Names that match no known family exactly, including a lowercase one, fall back to the
    // neutral "device" picture; only the empty name gives none.
    for (const char* neutral : {"Vaskel Veko BSL", "vaskel quillon", "Vaskel Quillo"})
        EXPECT_EQ(deviceImageName(neutral), "device") << neutral;
    EXPECT_FALSE(deviceImageName("").has_value());
    // Every device the build's mapping names shows a picture that ships.
    const std::string config = DesktopTest::readText(std::string(TARVO_SOURCE_DIR) + "/config/Devices.xml");
    ASSERT_FALSE(config.empty());
    std::size_t names = 0;
    for (std::size_t at = config.find("<device name=\""); at != std::string::npos;
         at = config.find("<device name=\"", at + 1)) {
        // 14 is the length of <device name=", so start is the first character of the name.
        const std::size_t start = at + 14;
        // The name runs up to the next double quote.
        const std::string name = config.substr(start, config.find('"', start) - start);
        const std::optional<std::string> image = deviceImageName(name);
        ASSERT_TRUE(image.has_value()) << name;
        // Known to the image cache, which draws only the images it knows.
        EXPECT_NE(std::find(imageNames().begin(), imageNames().end(), *image), imageNames().end()) << *image;
        EXPECT_TRUE(fixedImageSize(*image)) << *image;
        EXPECT_TRUE(std::filesystem::is_regular_file(std::string(TARVO_SOURCE_DIR) + "/src/GUI/resources/" + *image +
                                                     ".png"))
            << name << " -> " << *image;
        ++names;
    }
    // Guards against the scan silently finding nothing, for instance if the tag were spelled
    // differently.
    EXPECT_GT(names, 10u);
}

TEST(DesktopPaths, FileAddressesFromPaths)
{
    EXPECT_EQ(fileUrl("/opt/My Help/Help_Suomi.htm"), "file:///opt/My%20Help/Help_Suomi.htm");
    // '#', '?' and '%' are percent-encoded, and each UTF-8 byte of a non-ASCII letter is encoded
    // with uppercase hex; slashes stay.
    EXPECT_EQ(fileUrl("/a#b/c?d/100%/\xc3\xa4.htm"), "file:///a%23b/c%3Fd/100%25/%C3%A4.htm");
    // A relative path is resolved against the current folder.
    EXPECT_EQ(fileUrl("help.htm"), "file://" + std::filesystem::current_path().string() + "/help.htm");
}

TEST(DesktopPaths, SingleInstanceSocketIsInAnAbsoluteRuntimeFolderElseTheDataFolder)
{
    struct Case {
        const char* runtime; // null: unset
        const char* name;
        // Empty by default, meaning no data folder is given.
        const char* data = "";
    };
    const Case cases[] = {
        {"/run/user/1000", "/run/user/1000/zembrin"},
        {"/run/user/1000//", "/run/user/1000/zembrin"},
        // A relative one would follow the working folder: ignored, as unset.
        {"run/user", "zembrin"},
        {"./run", "zembrin"},
        {"", "zembrin"},
        {nullptr, "zembrin"},
        // Without a runtime folder the private data folder holds it, never
        // a temporary folder that may be missing or relative.
        {nullptr, "/home/u/.local/share/Vaskel/zembrin/zembrin", "/home/u/.local/share/Vaskel/zembrin/"},
        {"run/user", "/d/zembrin", "/d"},
        {"/run/user/1000", "/run/user/1000/zembrin", "/d"},
        {nullptr, "zembrin", "relative/data"},
    };
    const char* was = std::getenv("XDG_RUNTIME_DIR");
    // Copied into a string because a later setenv may invalidate the pointer getenv returned; the
    // value is restored after the loop.
    const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runtime ? c.runtime : "unset");
        if (c.runtime)
            ::setenv("XDG_RUNTIME_DIR", c.runtime, 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        // An absolute runtime folder wins, with trailing slashes collapsed; otherwise an absolute
        // data folder gets a slash if needed ("/d" gives "/d/zembrin"); otherwise only the bare
        // name remains.
        EXPECT_EQ(singleInstanceName("zembrin", c.data), c.name);
    }
    if (saved)
        ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(DesktopPaths, DataFolderIsPrivateAndHoldsTheSettings)
{
    TempHome home;
    // Only the file name of the program path names the folder, which lies under the temporary
    // home's data folder.
    const std::string data = dataPath("/usr/bin/zembrin");
    EXPECT_EQ(data, home.path + "/data/Vaskel/zembrin/");
    EXPECT_EQ(settingsPath("zembrin"), data);
    EXPECT_EQ(settingsFile("zembrin"), data + "Settings.xml");
    for (const std::string& folder : {home.path + "/data", home.path + "/data/Vaskel", data}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        // Masking with 0777 checks the permission bits exactly: every folder on the way, not just
        // the last, is private.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }

    // A relative base folder is ignored, as if unset.
    for (const char* value : {"", "relative/data", "./data"}) {
        SCOPED_TRACE(value);
        ::setenv("XDG_DATA_HOME", value, 1);
        ::setenv("XDG_CONFIG_HOME", value, 1);
        // Empty, relative or dot-relative base folders fall back to the home folder's .local/share
        // and .config.
        EXPECT_EQ(dataPath("zembrin"), home.path + "/.local/share/Vaskel/zembrin/");
        EXPECT_EQ(AutostartLoginItems("zembrin", "/usr/bin/zembrin").entryPath(),
                  home.path + "/.config/autostart/zembrin.desktop");
    }
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(dataPath("zembrin"), home.path + "/.local/share/Vaskel/zembrin/");
    ::unsetenv("HOME");
    // Without HOME the data path is empty and the settings file is a bare name, so it would be
    // relative to the working folder.
    EXPECT_EQ(dataPath("zembrin"), "");
    EXPECT_EQ(settingsFile("zembrin"), "Settings.xml");

    EXPECT_EQ(sdkConfigPath("/opt/cfg"), "/opt/cfg/");
    // An empty configuration path becomes the config folder under the current folder.
    EXPECT_EQ(sdkConfigPath(""), (std::filesystem::current_path() / "config").string() + "/");
    // Resources sit beside the program, in resources/ of its folder.
    EXPECT_EQ(resourcePath("/opt/zembrin/bin/zembrin"), "/opt/zembrin/bin/resources/");
    EXPECT_EQ(sdkTmpPath().back(), '/');
}

TEST(DesktopLoginItems, AutostartEntryWrittenOnceQuotedAndRemoved)
{
    TempHome home;
    // The space, quote, dollar and percent sign make the entry's quoting necessary.
    const std::string program = home.path + "/my apps/zem\"brin$1%";
    AutostartLoginItems items("zembrin", program);
    EXPECT_EQ(items.entryPath(), home.path + "/config/autostart/zembrin.desktop");
    EXPECT_FALSE(items.isSet());

    ASSERT_TRUE(items.set(true));
    // Setting it twice succeeds and still leaves exactly one entry.
    ASSERT_TRUE(items.set(true));
    EXPECT_TRUE(items.isSet());
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home.path + "/config/autostart")) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
    const std::string text = DesktopTest::readText(items.entryPath());
    // Inside the quotes '"' and '$' take a backslash, which the entry's
    // string form doubles; '%' is doubled.
    EXPECT_NE(text.find("\nExec=\"" + home.path + "/my apps/zem\\\\\"brin\\\\$1%%\" --login-item\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(items.entryPath().c_str(), &st), 0);
    // The entry is written readable by all but writable only by its owner.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    ASSERT_TRUE(items.set(false));
    EXPECT_FALSE(items.isSet());
    // Removing an entry that is already gone still counts as success.
    EXPECT_TRUE(items.set(false));

    // A path that cannot go into one line is refused, not cut.
    AutostartLoginItems broken("zembrin", "/opt/a\nExec=/bin/sh");
    // A refused path leaves no entry behind.
    EXPECT_FALSE(broken.set(true));
    EXPECT_FALSE(broken.isSet());
}

TEST(DesktopLoginItems, TheEntrysLastSettingCountsHoweverItIsSpelled)
{
    const std::string head = "[Desktop Entry]\nType=Application\nExec=/usr/bin/zembrin --login-item\n";
    const struct {
        const char* keys;
        bool off;
    } rows[] = {
        {"", false},
        {"X-MATE-Autostart-enabled=false\n", true},
        {"X-MATE-Autostart-enabled=true\n", false},
        {"X-GNOME-Autostart-enabled=False\n", true},
        {"X-GNOME-Autostart-enabled = FALSE \t\n", true},
        {"Hidden=True  \n", true},
        {"Hidden=false\n", false},
        {"X-GNOME-Autostart-enabled=false\nX-GNOME-Autostart-enabled=true\n", false},
        {"X-GNOME-Autostart-enabled=true\nX-GNOME-Autostart-enabled=false\n", true},
        {"Hidden=true\nHidden=false\r\n", false},
        {"X-GNOME-Autostart-enabled=true\nX-MATE-Autostart-enabled=false\n", true},
        {"X-GNOME-Autostart-enabled=maybe\n", false},
        {"[Desktop Action a]\nHidden=true\n", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.keys);
        // The last setting wins, whichever of the three keys sets it; values ignore case, spaces
        // and tabs around the sign and a trailing carriage return; a value other than true or
        // false changes nothing; keys in other groups are ignored.
        EXPECT_EQ(AutostartLoginItems::switchedOff(head + row.keys), row.off);
    }
}

TEST(DesktopLoginItems, AnEntryChangedAfterTheSettingsFileIsTheLaterChoice)
{
    TempHome home;
    AutostartLoginItems items("zembrin", "/usr/bin/zembrin");
    const std::string settings = home.path + "/Settings.xml";
    // False when either file is missing; true only when the entry was written after the settings
    // file.
    EXPECT_FALSE(items.changedAfter(settings)) << "neither is there";
    ASSERT_TRUE(items.set(true));
    EXPECT_FALSE(items.changedAfter(settings)) << "no settings file";
    DesktopTest::writeText(settings, "<Settings/>");
    const auto now = std::filesystem::last_write_time(settings);
    // Entry five seconds older than the settings: the settings hold the later choice.
    std::filesystem::last_write_time(items.entryPath(), now - std::chrono::seconds(5));
    EXPECT_FALSE(items.changedAfter(settings));
    std::filesystem::last_write_time(items.entryPath(), now + std::chrono::seconds(5));
    EXPECT_TRUE(items.changedAfter(settings));
}

TEST(DesktopLoginItems, AnEntryThatStartsThisProgramIsLeftAsTheUserMadeIt)
{
    TempHome home;
    const std::string program = home.path + "/my apps/zem\"brin%";
    AutostartLoginItems items("zembrin", program);
    const std::string ours = AutostartLoginItems::entryText("zembrin", program);
    const std::string mine = "[Desktop Entry]\nType=Application\nName=My sync\nExec=\"" + home.path +
                             "/my apps/zem\\\\\"brin%%\" --login-item --quiet\nComment=mine\n";
    const struct {
        const char* what;
        std::string entry;
        bool kept;
    } rows[] = {
        {"renamed, other arguments", mine, true},
        {"plain path", "[Desktop Entry]\nExec=" + program.substr(0, program.find(' ')) + "\n", false},
        {"another program", "[Desktop Entry]\nExec=/usr/bin/other --login-item\n", false},
        {"hidden by the user's desktop", mine + "Hidden=true\n", false},
        {"switched off", mine + "X-GNOME-Autostart-enabled=false\n", false},
        {"Exec of another group only", "[Desktop Entry]\nName=x\n[Desktop Action a]\nExec=\"" + program + "\"\n", false},
        {"no Exec", "[Desktop Entry]\nName=x\n", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::create_directories(home.path + "/config/autostart");
        DesktopTest::writeText(items.entryPath(), row.entry);
        // An entry counts as switched off when it is hidden or has autostart disabled; isSet is
        // then the opposite of turnedOff.
        const bool off = row.entry.find("Hidden=true") != std::string::npos ||
                         row.entry.find("Autostart-enabled=false") != std::string::npos;
        EXPECT_EQ(items.turnedOff(), off);
        EXPECT_EQ(items.isSet(), !off);
        // An entry kept as the user made it must run this program, from the main group, and not be
        // switched off; any other entry is overwritten with the program's own text.
        ASSERT_TRUE(items.set(true));
        EXPECT_EQ(DesktopTest::readText(items.entryPath()), row.kept ? row.entry : ours);
    }
    // startedProgram undoes the quoting and escapes, returning the raw path.
    EXPECT_EQ(AutostartLoginItems::startedProgram(ours), program);
    EXPECT_EQ(AutostartLoginItems::startedProgram("[Desktop Entry]\nExec=/usr/bin/zembrin\n"), "/usr/bin/zembrin");

    // Through another name for the same file.
    const std::string link = home.path + "/zembrin-link";
    std::filesystem::create_directories(home.path + "/my apps");
    // The program file must exist for the link to resolve to the same file.
    DesktopTest::writeText(program, "#!/bin/sh\n");
    std::filesystem::create_symlink(program, link);
    const std::string viaLink = "[Desktop Entry]\nExec=" + link + " --login-item\n";
    DesktopTest::writeText(items.entryPath(), viaLink);
    ASSERT_TRUE(items.set(true));
    // The link names the same file, so the user's entry is kept.
    EXPECT_EQ(DesktopTest::readText(items.entryPath()), viaLink);
}

TEST(DesktopLaunchMarker, LoginItemArgument)
{
    const char* withMarker[] = {"zembrin", "--login-item"};
    const char* without[] = {"zembrin", "--login-itemx"};
    EXPECT_TRUE(ArgumentLaunchMarker(2, withMarker).startedAsLoginItem());
    // Only an exact match counts; a longer argument does not.
    EXPECT_FALSE(ArgumentLaunchMarker(2, without).startedAsLoginItem());
    // With a count of one only the program name is read, so the marker is not seen.
    EXPECT_FALSE(ArgumentLaunchMarker(1, withMarker).startedAsLoginItem());
}

TEST(DesktopPlatform, NotificationsAndCollator)
{
    LocalNotificationCenter center;
    std::vector<std::string> seen;
    NotificationCenter::Token second = 0;
    center.observe(kLanguageChanged, [&] {
        seen.push_back("first");
        // Removing the second observer during a post still lets it run in that post; it only
        // misses later ones, as the expected sequence shows.
        center.remove(second); // from the next post on
    });
    second = center.observe(kLanguageChanged, [&] { seen.push_back("second"); });
    center.observe(kMainWindowLostFocus, [&] { seen.push_back("focus"); });
    center.post(kLanguageChanged);
    center.post(kLanguageChanged);
    center.post("Other");
    // Names with no observer, such as "Other", call nothing.
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "first"}));

    CaseFoldCollator collator;
    // Case is ignored, so "avocado" sorts before "Banana" although a plain byte comparison would
    // put it after.
    EXPECT_LT(collator.compare("avocado", "Banana"), 0);
    EXPECT_EQ(collator.compare("SUOMI", "suomi"), 0);
    // A shorter prefix sorts first.
    EXPECT_GT(collator.compare("abc", "ab"), 0);

    DesktopTest::ManualTimers timers;
    int once = 0, repeated = 0;
    timers.start(std::chrono::milliseconds(100), false, [&] { ++once; });
    const auto every = timers.start(std::chrono::milliseconds(40), true, [&] { ++repeated; });
    timers.advance(std::chrono::milliseconds(99));
    EXPECT_EQ(once, 0);
    // At 99 ms the repeating timer has fired at 40 and 80, while the one-shot timer at 100 has not
    // fired.
    EXPECT_EQ(repeated, 2);
    timers.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(once, 1);
    // By 199 ms the one-shot timer has fired once at 100, and the repeating one has added firings
    // at 120 and 160.
    EXPECT_EQ(repeated, 4);
    timers.stop(every);
    timers.advance(std::chrono::milliseconds(1000));
    // A stopped timer fires no more, however far the clock moves.
    EXPECT_EQ(repeated, 4);
}
} // namespace tests_Desktop_test_desktop_utils
