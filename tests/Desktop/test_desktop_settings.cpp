// "Settings.xml": file text to memory and memory to the exact file text,
// with the edge cases users' files and earlier versions bring.

#include "src/GUI/Zembrin2/Settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "DesktopTestSupport.h"

namespace tests_Desktop_test_desktop_settings {
using namespace Zembrin;
using DesktopTest::readText;
using DesktopTest::TempHome;
using DesktopTest::writeText;

namespace {

// Every fixture's clock returns this instant. That fixes the dates written by updateLastSyncDate
// and the suffix of copies kept aside, ".damaged-20240501-093000".
const SystemTime kNow = SystemTime(std::chrono::seconds(1714555800)); // 2024-05-01 09:30:00 UTC

// Members initialize in declaration order. file is built from home.path, and the log lambda
// captures this to append to lines, so home, file and lines must stay declared before settings.
struct Fixture {
    TempHome home;
    std::string file = home.path + "/Settings.xml";
    std::vector<std::string> lines;
    // Settings takes the file path, a sink called with each log line, and a clock. The lines are
    // collected so tests can search them with contains().
    Settings settings{file, [this](const std::string& line) { lines.push_back(line); }, [] { return kNow; }};
};

// The exact text serialize() writes for untouched settings: the four flags on, English, the
// Production server, and neither a window position nor a Users element.
const char* const kDefaultText = R"(<?xml version="1.0" encoding="UTF-8"?>
<Settings>
    <OpenPathovaWhenMovesSent>1</OpenPathovaWhenMovesSent>
    <Autostart>1</Autostart>
    <SyncTime>1</SyncTime>
    <ShowInstructions>1</ShowInstructions>
    <Language>English</Language>
    <Server>Production</Server>
</Settings>
)";

// The text expected after MemoryToExactText's changes. The user added last is written first, and
// the language's &, < and > are escaped. The synced device carries kNow with a +0000 offset; the
// never-synced one has an empty date.
const char* const kTwoUsersText = R"(<?xml version="1.0" encoding="UTF-8"?>
<Settings>
    <OpenPathovaWhenMovesSent>0</OpenPathovaWhenMovesSent>
    <Autostart>1</Autostart>
    <SyncTime>0</SyncTime>
    <ShowInstructions>0</ShowInstructions>
    <Language>Suomi &amp; &lt;more&gt;</Language>
    <Server>Localhost</Server>
    <PosX>120.5</PosX>
    <PosY>33</PosY>
    <Users>
        <User>
            <Email>new@example.org</Email>
            <Username>New User</Username>
            <UserKey>KEYNEW</UserKey>
            <Devices>
                <Device>
                    <Id>1234</Id>
                    <Name>Vaskel Quillon2</Name>
                    <LastSyncDate>2024-05-01 09:30:00 +0000</LastSyncDate>
                </Device>
            </Devices>
        </User>
        <User>
            <Email>old@example.org</Email>
            <Username>Old User</Username>
            <UserKey>KEYOLD</UserKey>
            <Devices>
                <Device>
                    <Id>5678</Id>
                    <Name>Vaskel Veko</Name>
                    <LastSyncDate></LastSyncDate>
                </Device>
            </Devices>
        </User>
    </Users>
</Settings>
)";

// True when any log line holds part as a substring, so tests can match a message without spelling
// out its variable parts.
bool contains(const std::vector<std::string>& lines, const std::string& part)
{
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST(DesktopSettings, DefaultsWrittenExactly)
{
    Fixture f;
    // Ten servers are known and index 5 is Localhost. FileEdgeCases shows the default is index 2,
    // written as Production.
    EXPECT_EQ(Settings::servers().size(), 10u);
    EXPECT_EQ(Settings::servers()[5], "Localhost");
    f.settings.deserialize(); // no file: nothing changes
    ASSERT_TRUE(f.settings.serialize());
    EXPECT_EQ(readText(f.file), kDefaultText);
    // Even with no users, the log reports that none were written.
    EXPECT_TRUE(contains(f.lines, "[Warning] No User Element(s) were written into Setting.xml file as there were "
                                  "no device(s) for any of 0 user(s) left."));
    struct stat st {};
    ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
    // The file is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DesktopSettings, MemoryToExactText)
{
    Fixture f;
    f.settings.setOpenPathovaWhenMovesSent(false);
    f.settings.setSyncTime(false);
    f.settings.setOpenInstructions(false);
    f.settings.setLanguage("Suomi & <more>");
    // The server is stored as an index into servers() and written by name, so 5 appears as
    // Localhost.
    f.settings.setServer(5);
    f.settings.setWindowPos({120.5, 33.0});
    // With true as the last argument a new user goes on top. That is why New User, added second,
    // comes first in kTwoUsersText; SignInAsKnownAndNewUsers shows the same.
    f.settings.addUserDevice("5678", "Vaskel Veko", "old@example.org", "Old User", "KEYOLD", true);
    f.settings.addUserDevice("1234", "Vaskel Quillon2", "new@example.org", "New User", "KEYNEW", true);
    // Without a time argument the date comes from the fixture's clock, so the device's date
    // becomes kNow.
    f.settings.updateLastSyncDate("1234");
    ASSERT_TRUE(f.settings.serialize());
    EXPECT_EQ(readText(f.file), kTwoUsersText);

    // And back: the same memory, the same text.
    Fixture g;
    // A second fixture with its own empty home reads back the exact text just checked.
    writeText(g.file, kTwoUsersText);
    g.settings.deserialize();
    const SettingsData d = g.settings.data();
    EXPECT_FALSE(d.openPathovaWhenMovesSent);
    EXPECT_TRUE(d.autostart);
    EXPECT_FALSE(d.syncTime);
    EXPECT_FALSE(d.openInstructions);
    EXPECT_EQ(d.language, "Suomi & <more>");
    EXPECT_EQ(d.server, 5);
    EXPECT_EQ(d.windowPos.x, 120.5);
    EXPECT_EQ(d.windowPos.y, 33.0);
    ASSERT_EQ(d.users.size(), 2u);
    EXPECT_EQ(d.users[0].email, "new@example.org");
    // The date read back equals kNow, so formatting and parsing round-trip to the second.
    EXPECT_EQ(d.users[0].devices[0].lastSyncDate, kNow);
    // The empty date is no sync: not the time the file was read.
    EXPECT_EQ(d.users[1].devices[0].lastSyncDate, std::nullopt);
    // getDevicesCount counts devices across all users: one under each here.
    EXPECT_EQ(g.settings.getDevicesCount(), 2u);
    ASSERT_TRUE(g.settings.serialize());
    EXPECT_EQ(readText(g.file), kTwoUsersText);
}

TEST(DesktopSettings, FileEdgeCases)
{
    // Server names match in any case, so fIeLdTeSt is index 8, while an unknown name keeps index 2
    // and marks the file. Flags accept only the exact digit, so "true" or " 1" reads as off.
    const struct {
        const char* what;
        const char* body; // inside <Settings>
        int server;
        bool autostart;
        double x, y;
        const char* language;
        bool keptAside; // a setting could not be taken as written
    } rows[] = {
        {"server in lower case", "<Server>production</Server>", 2, true, 0, 0, "English", false},
        {"server any case", "<Server>fIeLdTeSt</Server>", 8, true, 0, 0, "English", false},
        {"unknown server keeps the default", "<Server>Staging</Server>", 2, true, 0, 0, "English", true},
        {"flag true is no", "<Autostart>true</Autostart>", 2, false, 0, 0, "English", true},
        {"flag 1 with blanks is no", "<Autostart> 1</Autostart>", 2, false, 0, 0, "English", true},
        {"PosX alone", "<PosX>100</PosX>", 2, true, 0, 0, "English", true},
        {"PosY alone", "<PosY>100</PosY>", 2, true, 0, 0, "English", true},
        {"both", "<PosY>7.25</PosY><PosX>100</PosX>", 2, true, 100, 7.25, "English", false},
        {"not numbers", "<PosY>abc</PosY><PosX>inf</PosX>", 2, true, 0, 0, "English", true},
        {"beyond single precision", "<PosX>5</PosX><PosY>1e39</PosY>", 2, true, 5, 0, "English", true},
        {"number prefix", "<PosX> 12.5px</PosX><PosY>3</PosY>", 2, true, 12.5, 3, "English", false},
        {"first element counts; the second, which no write keeps, is kept aside",
         "<Language>Deutsch</Language><Language>Suomi</Language>", 2, true, 0, 0, "Deutsch", true},
        {"empty language", "<Language/>", 2, true, 0, 0, "", false},
    };
    // A position needs both PosX and PosY. With both present each is parsed alone: 1e39, too big
    // for a float, leaves y at 0 while x is 5, and " 12.5px" reads as 12.5 without marking the
    // file.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture f;
        writeText(f.file, std::string("<?xml version=\"1.0\"?>\n<Settings>") + row.body + "</Settings>\n");
        f.settings.deserialize();
        const SettingsData d = f.settings.data();
        EXPECT_EQ(d.server, row.server);
        EXPECT_EQ(d.autostart, row.autostart);
        EXPECT_EQ(d.windowPos.x, row.x);
        EXPECT_EQ(d.windowPos.y, row.y);
        EXPECT_EQ(d.language, row.language);
        // The copy's name comes from the fixed clock, so its presence tells whether the file was
        // kept aside.
        EXPECT_EQ(std::filesystem::exists(f.file + ".damaged-20240501-093000"), row.keptAside);
    }
}

TEST(DesktopSettings, BrokenFilesLeaveTheDefaults)
{
    // None of these texts is read at all. The character references &#1; and &#x1F; are refused
    // just like raw control characters.
    const char* const broken[] = {
        "",
        "not xml at all",
        "<Settings><Autostart>0</Autostart>",                       // not closed
        "<Settings><Autostart>0</Wrong></Settings>",                 // wrong closing tag
        "<Settings><Autostart>0</Autostart></Settings><Settings/>",  // two roots
        "<Settings><Autostart>0</Autostart></Settings>trailing",
        "<Settings><Autostart a=\"1>0</Autostart></Settings>",
        // Control characters XML cannot carry, raw or as references: a
        // serial "\fS1" would be written as "S1" and then be another's.
        ("<Settings><Autostart>0</Autostart><Users><User><Devices><Device><Id>\fS1</Id></Device></Devices>"
         "</User></Users></Settings>"),
        "<Settings><Autostart>0</Autostart><Language>&#1;</Language></Settings>",
        "<Settings><Autostart>0</Autostart><Language>&#x1F;</Language></Settings>",
    };
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        Fixture f;
        writeText(f.file, text);
        f.settings.deserialize();
        // Nothing of a broken file is used: autostart keeps its default of on, and no device is
        // registered.
        EXPECT_TRUE(f.settings.autostart());
        EXPECT_EQ(f.settings.getDevicesCount(), 0u);
        // Kept aside whole, never written over by the defaults.
        const std::string aside = f.file + ".damaged-20240501-093000";
        // The copy aside holds the broken text unchanged, byte for byte.
        EXPECT_EQ(readText(aside), text);
        EXPECT_TRUE(contains(f.lines, "[Error] " + f.file + " could not be read; it is kept as " + aside));
        ASSERT_TRUE(f.settings.serialize());
        // The quit's write makes a new file at the path and leaves the copy untouched.
        EXPECT_EQ(readText(aside), text);
    }
    // Nesting a parser cannot follow is refused, not followed.
    Fixture deep;
    // 100000 unclosed <a> tags. The check is only that reading ends with the default autostart
    // still in place.
    std::string text = "<Settings>";
    for (int i = 0; i < 100000; ++i)
        text += "<a>";
    writeText(deep.file, text);
    deep.settings.deserialize();
    EXPECT_TRUE(deep.settings.autostart());
}

TEST(DesktopSettings, AUserOrDeviceThatCannotBeReadKeepsTheFileAside)
{
    // One user that reads, then one entry of each kind that does not; what
    // reads stays, and the file is kept whole before the quit's write.
    const std::string good = "<User><Email>a@example.org</Email><Username>A</Username><UserKey>KA</UserKey>"
                             "<Devices><Device><Id>S1</Id><Name>Veko</Name><LastSyncDate/></Device></Devices>"
                             "</User>";
    // Builds a second user, B with key KB, around the given devices markup.
    const auto user = [](const std::string& inner) {
        return "<User><Email>b@example.org</Email><Username>B</Username><UserKey>KB</UserKey>" + inner +
               "</User>";
    };
    const std::string device = "<Id>S2</Id><Name>Quillon</Name><LastSyncDate/>";
    const std::string devices2 = "<Devices><Device>" + device + "</Device></Devices>";
    // Each row's users go inside the first Users element. devices is the count read in the end,
    // including S1 from good.
    const struct {
        const char* what;
        std::string users;
        std::size_t devices;
        bool keptAside;
        // Rows that leave out afterUsers get the empty string through this default member
        // initializer.
        std::string afterUsers = ""; // inside <Settings>, after the first <Users>
    } rows[] = {
        {"all read", good + user("<Devices><Device>" + device + "</Device></Devices>"), 2, false},
        {"devices in lower case", good + user("<devices><Device>" + device + "</Device></devices>"), 1, true},
        {"no device", good + user("<Devices/>"), 1, true},
        {"user in lower case", good + "<user>" + user("") + "</user>", 1, true},
        {"device in lower case", good + user("<Devices><device>" + device + "</device></Devices>"), 1, true},
        {"device without id", good + user("<Devices><Device><Name>Q</Name><LastSyncDate/></Device></Devices>"), 1,
         true},
        {"date unreadable",
         good + user("<Devices><Device><Id>S2</Id><Name>Q</Name><LastSyncDate>May</LastSyncDate></Device>"
                     "</Devices>"),
         2, true},
        // Blocks after the first: each one's user is lost if the file is
        // written over.
        {"users in lower case", good, 1, true, "<users>" + user(devices2) + "</users>"},
        {"second users block", good, 1, true, "<Users>" + user(devices2) + "</Users>"},
        {"prefixed users block", good, 1, true, "<x:Users xmlns:x=\"u\">" + user(devices2) + "</x:Users>"},
        {"second devices block",
         good + user("<Devices><Device>" + device + "</Device></Devices><Devices><Device><Id>S3</Id><Name>Q</Name>"
                     "<LastSyncDate/></Device></Devices>"),
         2, true},
        {"unknown entry in a device",
         good + user("<Devices><Device>" + device + "<Note>x</Note></Device></Devices>"), 2, true},
        {"no key", "<User><Email>c@example.org</Email><Username>C</Username><Devices><Device>" + device +
                       "</Device></Devices></User>",
         1, true},
    };
    // Element names match by case, so lower-case users, user, devices or device parts are not
    // read, and a device without Id is dropped. A device with an unreadable date is still counted,
    // and a keyless user's device counts too, yet both mark the file. So do a second Devices block
    // (S3 is not counted), a second or prefixed Users block, and an unknown element in a Device.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture f;
        const std::string text =
            "<Settings><Autostart>0</Autostart><Users>" + row.users + "</Users>" + row.afterUsers + "</Settings>";
        writeText(f.file, text);
        f.settings.deserialize();
        EXPECT_EQ(f.settings.getDevicesCount(), row.devices);
        EXPECT_FALSE(f.settings.autostart()) << "what could be read is used";
        // fileDamaged() reports that the read was only partial.
        EXPECT_EQ(f.settings.fileDamaged(), row.keptAside);
        const std::string aside = f.file + ".damaged-20240501-093000";
        ASSERT_TRUE(f.settings.serialize());
        // When nothing was lost, no copy exists even after the write.
        if (!row.keptAside) {
            EXPECT_FALSE(std::filesystem::exists(aside));
            continue;
        }
        EXPECT_EQ(readText(aside), text);
        EXPECT_TRUE(contains(f.lines, "[Error] " + f.file + " could not be read in full; it is kept as " + aside +
                                          " and what could be read is used."));
        // One unreadable part in a file yields exactly one recorded error.
        EXPECT_EQ(f.settings.errors().size(), 1u);
    }
}

TEST(DesktopSettings, FileCutShortIsKeptBesideEarlierDamagedOnes)
{
    // A whole file with two users, cut as a crash during a write leaves it.
    Fixture f;
    const std::string whole = kTwoUsersText;
    // The first 600 characters keep the start of the document but lose its closing tags, so
    // nothing of it is read.
    const std::string cut = whole.substr(0, 600);
    writeText(f.file, cut);
    const std::string first = f.file + ".damaged-20240501-093000";
    // A copy already holds the name the clock gives, so the new copy takes the -2 suffix instead
    // of replacing it.
    writeText(first, "an earlier damaged file");
    f.settings.deserialize();
    EXPECT_EQ(f.settings.getDevicesCount(), 0u);
    EXPECT_EQ(readText(first), "an earlier damaged file");
    EXPECT_EQ(readText(first + "-2"), cut);
    // A file that cannot be read at all is moved aside, leaving nothing at the path. A partly read
    // file stays in place, as the next test shows.
    EXPECT_FALSE(std::filesystem::exists(f.file));
    struct stat st {};
    ASSERT_EQ(::stat((first + "-2").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the kept file holds user keys and stays private";
    // No e-mail address reaches the console through the file's name.
    for (const std::string& line : f.lines)
        EXPECT_EQ(line.find("example.org"), std::string::npos) << line;
}

TEST(DesktopSettings, APartlyReadFileStaysInPlaceUntilTheFirstWrite)
{
    // A signed-in file with one flag that does not read: the program
    // starts, ends without its quit's write (killed), and starts again.
    std::string text = kTwoUsersText;
    // 13 is the length of "<Autostart>1<" (11 + 1 + 1). Only that tag and digit are replaced,
    // giving the value " 1", which no flag accepts.
    text.replace(text.find("<Autostart>1<"), 13, "<Autostart> 1<");
    Fixture first;
    writeText(first.file, text);
    first.settings.deserialize();
    // After a partial read the file is both copied aside and left in place.
    ASSERT_TRUE(first.settings.fileDamaged());
    const std::string aside = first.file + ".damaged-20240501-093000";
    EXPECT_EQ(readText(aside), text);
    EXPECT_EQ(readText(first.file), text);
    struct stat st {};
    ASSERT_EQ(::stat(aside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another Settings on the same path stands for the next start; its log lines are discarded.
    Settings again{first.file, [](const std::string&) {}, [] { return kNow; }};
    again.deserialize();
    EXPECT_EQ(again.getDevicesCount(), 2u) << "the user stays signed in";
    // The second start leaves the existing copy as it was.
    EXPECT_EQ(readText(aside), text);
    // The first write replaces the file (the same words: the unread flag
    // as the user wrote it, the empty date still empty); the copy stays.
    struct stat before {};
    ASSERT_EQ(::stat(first.file.c_str(), &before), 0);
    ASSERT_TRUE(again.serialize());
    struct stat after {};
    ASSERT_EQ(::stat(first.file.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file took the old one's place";
    EXPECT_EQ(readText(aside), text);
    // A third start reads the written file. " 1" is still unreadable, so the file is marked again
    // while both devices remain.
    Settings third{first.file, [](const std::string&) {}, [] { return kNow; }};
    third.deserialize();
    // The flag that could not be read is written back as the user wrote it.
    EXPECT_TRUE(third.fileDamaged());
    EXPECT_NE(readText(first.file).find("<Autostart> 1</Autostart>"), std::string::npos);
    EXPECT_EQ(third.getDevicesCount(), 2u);
}

// The program writes each entry, user and device once: a file that holds
// one twice is read as one, and the quit would drop what the other held
// (a user's key, a choice), so the file is kept aside first.
TEST(DesktopSettings, AnEntryTheFileHoldsTwiceKeepsTheFileAside)
{
    // Builds a user with one device named by serial. The rows pair two such users to repeat either
    // an e-mail or a serial.
    const auto user = [](const std::string& email, const std::string& key, const std::string& serial) {
        return "<User><Email>" + email + "</Email><Username>Demo</Username><UserKey>" + key +
               "</UserKey><Devices><Device><Id>" + serial + "</Id><Name>Mirel</Name><LastSyncDate/></Device>"
               "</Devices></User>";
    };
    const struct {
        const char* what;
        std::string body; // inside <Settings>
        // Substrings that must survive in the copy, including the second entry, which reading
        // drops.
        std::vector<std::string> kept; // in the copy aside
    } rows[] = {
        {"two users of one e-mail",
         "<Users>" + user("demo@example.org", "DemoUserKey0001", "A") +
             user("demo@example.org", "OtherKeyForSameMail", "B") + "</Users>",
         {"DemoUserKey0001", "OtherKeyForSameMail"}},
        {"one device under two users",
         "<Users>" + user("a@example.org", "KA", "S1") + user("b@example.org", "KB", "S1") + "</Users>", {"KA", "KB"}},
        {"a second Autostart", "<Autostart>1</Autostart><Autostart>0</Autostart>", {"<Autostart>0</Autostart>"}},
        {"a second SyncTime", "<SyncTime>0</SyncTime><SyncTime>1</SyncTime>", {"<SyncTime>1</SyncTime>"}},
        {"a second Server", "<Server>Testing</Server><Server>China</Server>", {"China"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture f;
        const std::string text = "<Settings>" + row.body + "</Settings>";
        writeText(f.file, text);
        f.settings.deserialize();
        EXPECT_TRUE(f.settings.fileDamaged());
        ASSERT_TRUE(f.settings.serialize());
        const std::string aside = readText(f.file + ".damaged-20240501-093000");
        // After the quit's write the copy still holds the file exactly as it was, both entries of
        // each pair included.
        EXPECT_EQ(aside, text);
        for (const std::string& part : row.kept)
            EXPECT_NE(aside.find(part), std::string::npos) << part;
    }
}

// A value that cannot be read is in force as a stand-in only (the device
// clock is left alone): the file keeps it as the user wrote it, so a quit
// never turns it into a lasting choice, until the program sets the value.
// Each start reads it in part again, and one copy aside is enough.
TEST(DesktopSettings, AValueThatCannotBeReadIsWrittenBackAsTheUserWroteIt)
{
    // Each row gives an entry as the user wrote it, a setter that later gives it a real value, and
    // the text that setter should produce.
    const struct {
        const char* entry;
        const char* written; // as the user wrote it
        std::function<void(Settings&)> set;
        const char* afterSet;
    } rows[] = {
        {"SyncTime", " 1", [](Settings& s) { s.setSyncTime(true); }, "1"},
        {"Autostart", "true", [](Settings& s) { s.setAutostart(false); }, "0"},
        {"OpenPathovaWhenMovesSent", "yes", [](Settings& s) { s.setOpenPathovaWhenMovesSent(true); }, "1"},
        {"Server", "Staging", [](Settings& s) { s.setServer(3); }, "Partner"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.entry);
        // For example "<SyncTime> 1</SyncTime>", the only entry inside the Settings root.
        const std::string entry = std::string("<") + row.entry + ">" + row.written + "</" + row.entry + ">";
        Fixture f;
        writeText(f.file, "<Settings>" + entry + "</Settings>");
        f.settings.deserialize();
        EXPECT_FALSE(f.settings.syncTime()) << "the clock is set only on the user's own choice";
        ASSERT_TRUE(f.settings.serialize());
        // The written file holds the entry exactly as it was read, so every later start reads the
        // file only in part again.
        EXPECT_NE(readText(f.file).find(entry), std::string::npos) << readText(f.file);

        Settings again{f.file, [](const std::string&) {}, [] { return kNow; }};
        again.deserialize();
        EXPECT_TRUE(again.fileDamaged());
        ASSERT_TRUE(again.serialize());
        EXPECT_NE(readText(f.file).find(entry), std::string::npos) << readText(f.file);
        Settings third{f.file, [](const std::string&) {}, [] { return kNow; }};
        third.deserialize();
        EXPECT_TRUE(third.fileDamaged());
        std::size_t copies = 0;
        // After three starts exactly two copies exist, counted by name prefix. The third start
        // adds none.
        for (const auto& e : std::filesystem::directory_iterator(f.home.path))
            copies += e.path().filename().string().rfind("Settings.xml.damaged-", 0) == 0;
        EXPECT_EQ(copies, 2u) << "the first file, and the one the quit wrote";

        // Once a setter has run, the value is the program's own and is written normally.
        // setServer(3) writes Partner, for example.
        row.set(again);
        ASSERT_TRUE(again.serialize());
        const std::string set = std::string("<") + row.entry + ">" + row.afterSet + "</" + row.entry + ">";
        EXPECT_NE(readText(f.file).find(set), std::string::npos) << readText(f.file);
    }
}

TEST(DesktopSettings, ADeviceClockSettingThatWasNotReadIsOff)
{
    // SyncTime is on only when the file is absent, is read whole, or had its own SyncTime entry
    // read. Any other failed or partial read leaves it off, whatever value the file held.
    const struct {
        const char* what;
        const char* text; // nullptr: no file
        bool syncTime;
    } rows[] = {
        {"no file: a newcomer's default", nullptr, true},
        {"whole file without the entry", "<Settings><Autostart>0</Autostart></Settings>", true},
        {"whole file, on", "<Settings><SyncTime>1</SyncTime></Settings>", true},
        {"file not readable", "<Settings><SyncTime>0</SyncTime>", false},
        {"read in part, entry read", "<Settings><SyncTime>1</SyncTime><PosX>1</PosX></Settings>", true},
        {"read in part, entry unreadable", "<Settings><SyncTime>yes</SyncTime></Settings>", false},
        {"read in part, no entry", "<Settings><Autostart>true</Autostart></Settings>", false},
        {"another root", "<settings><SyncTime>0</SyncTime></settings>", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture f;
        if (row.text)
            writeText(f.file, row.text);
        f.settings.deserialize();
        EXPECT_EQ(f.settings.syncTime(), row.syncTime);
    }
}

TEST(DesktopSettings, ADirectoryInTheFilesPlaceIsKeptAsAUsableDirectory)
{
    Fixture f;
    std::filesystem::create_directory(f.file);
    // A directory holding a file takes the settings file's path.
    writeText(f.file + "/inside", "x");
    f.settings.deserialize();
    const std::string aside = f.file + ".damaged-20240501-093000";
    struct stat st {};
    ASSERT_EQ(::stat(aside.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The directory is renamed aside whole, keeping its contents, with mode 0700.
    EXPECT_EQ(readText(aside + "/inside"), "x");
    ASSERT_TRUE(f.settings.serialize());
    // The path is free again, so the write creates a regular file there.
    EXPECT_TRUE(std::filesystem::is_regular_file(f.file));
}

TEST(DesktopSettings, WindowPositionInPlainDecimal)
{
    // Numbers such as 10000000, which an exponent format would shorten, must appear as plain
    // digits.
    const struct {
        double value;
        const char* text;
    } rows[] = {
        {200, "200"}, {10000000, "10000000"}, {120.5, "120.5"}, {0.1, "0.1"}, {1920.25, "1920.25"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        Fixture f;
        f.settings.setWindowPos({row.value, row.value});
        const std::string text = f.settings.serializeText();
        EXPECT_NE(text.find(std::string("<PosX>") + row.text + "</PosX>"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("<PosY>") + row.text + "</PosY>"), std::string::npos) << text;
        Fixture g;
        ASSERT_TRUE(g.settings.deserializeText(text));
        // Compared as float because the position is kept in single precision; see
        // RemoveFirstMatchAndPositions.
        EXPECT_EQ(float(g.settings.windowPos().x), float(row.value));
    }
    // Files written in exponent form by earlier versions still read.
    Fixture f;
    ASSERT_TRUE(f.settings.deserializeText("<Settings><PosX>2e+02</PosX><PosY>1.5E1</PosY></Settings>"));
    // 2e+02 reads as 200, and 1.5E1 as 15.
    EXPECT_EQ(f.settings.windowPos().x, 200);
    EXPECT_EQ(f.settings.windowPos().y, 15);
}

TEST(DesktopSettings, SerialUnderTwoUsersEndsUnderTheLater)
{
    Fixture f;
    // S1 appears under both A and B, and A's second device, S2, has an unreadable date.
    writeText(f.file, R"(<Settings><Users>
  <User><Email>a@example.org</Email><Username>A</Username><UserKey>KA</UserKey>
    <Devices><Device><Id>S1</Id><Name>Watch</Name><LastSyncDate>2020-01-02 03:04:05 +0200</LastSyncDate></Device>
             <Device><Id>S2</Id><Name>Other</Name><LastSyncDate>garbage</LastSyncDate></Device></Devices></User>
  <User><Email>b@example.org</Email><Username>B</Username><UserKey>KB</UserKey>
    <Devices><Device><Id>S1</Id><Name>Watch B</Name><LastSyncDate/></Device></Devices></User>
</Users></Settings>)");
    f.settings.deserialize();
    const std::optional<User> owner = f.settings.getUserForDevice("S1");
    ASSERT_TRUE(owner);
    // The later user wins the serial: B keeps S1, and A is left with S2 only.
    EXPECT_EQ(owner->email, "b@example.org");
    EXPECT_EQ(owner->devices[0].deviceName, "Watch B");
    const std::vector<User> users = f.settings.users();
    ASSERT_EQ(users.size(), 2u);
    ASSERT_EQ(users[0].devices.size(), 1u);
    EXPECT_EQ(users[0].devices[0].deviceId, "S2");
    // An unreadable date is no date, not now; an offset is taken into
    // account.
    EXPECT_EQ(users[0].devices[0].lastSyncDate, std::nullopt);
    // 03:04:05 at +0200 is 01:04:05 in UTC.
    EXPECT_EQ(Settings::formatDate(*Settings::parseDate("2020-01-02 03:04:05 +0200")), "2020-01-02 01:04:05 +0000");
    // The move is logged with the e-mail masked as '***'.
    EXPECT_TRUE(contains(f.lines, "[Info] The device (deviceId S1, deviceName: 'Watch') previously registered for "
                                  "user 'A' (email: '***') in Setting.xml file is now unregistered from it"));
    // No line carries an e-mail address.
    for (const std::string& line : f.lines)
        EXPECT_EQ(line.find("@example.org"), std::string::npos) << line;
}

TEST(DesktopSettings, SignInAsKnownAndNewUsers)
{
    Fixture f;
    // With false a new user is appended, so A sits at index 0 and B at index 1.
    f.settings.addUserDevice("S1", "Watch", "a@example.org", "A", "KA1", false);
    f.settings.addUserDevice("S2", "Pod", "b@example.org", "B", "KB", false);
    // A known e-mail: place and name kept, key replaced, the device moves.
    f.settings.addUserDevice("S1", "Watch", "b@example.org", "B renamed", "KB2", true);
    std::vector<User> users = f.settings.users();
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].email, "a@example.org");
    EXPECT_TRUE(users[0].devices.empty());
    EXPECT_EQ(users[1].userName, "B");
    EXPECT_EQ(users[1].userKey, "KB2");
    ASSERT_EQ(users[1].devices.size(), 2u);
    // The moved S1 is appended after B's own S2, and "B renamed" is ignored.
    EXPECT_EQ(users[1].devices[1].deviceId, "S1");

    // A new user goes on top and takes the device from the other.
    f.settings.addUserDevice("S2", "Pod 2", "c@example.org", "C", "KC", true);
    users = f.settings.users();
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[0].email, "c@example.org");
    // B, now at index 2, has lost S2 to C and keeps only S1.
    EXPECT_EQ(users[2].devices.size(), 1u);
    EXPECT_EQ(f.settings.getDevicesCount(), 2u);

    // The same serial under a new name: renamed with a warning.
    f.lines.clear();
    // Same serial and same e-mail, only a new device name.
    f.settings.addUserDevice("S2", "Pod 3", "c@example.org", "C", "KC", true);
    EXPECT_TRUE(contains(f.lines, "[Warning] The deviceId S2 registered for user 'C' (email: '***') in Setting.xml "
                                  "file is registered with deviceName 'Pod 2' different from what is given to "
                                  "addUserDevice() as input deviceName: 'Pod 3'. Updated."));
    EXPECT_EQ(f.settings.getUserForDevice("S2")->devices[0].deviceName, "Pod 3");

    // A user left without devices is not written, with its line.
    f.lines.clear();
    ASSERT_TRUE(f.settings.serialize());
    const std::string text = readText(f.file);
    EXPECT_EQ(text.find("a@example.org"), std::string::npos);
    // A, with no devices, is absent, and C precedes B as it does in memory.
    EXPECT_LT(text.find("c@example.org"), text.find("b@example.org"));
    EXPECT_TRUE(contains(f.lines, "Didn't write User element [Name: 'A', email: '***'] to Setting.xml file as there "
                                  "were no device(s) registered for it."));

    // Removing the last devices: no Users element at all.
    f.settings.removeUserDevice("S1");
    f.settings.removeUserDevice("S2");
    // A serial no user holds is ignored.
    f.settings.removeUserDevice("nothing");
    EXPECT_EQ(f.settings.getDevicesCount(), 0u);
    EXPECT_FALSE(f.settings.getUserForDevice("S1"));
    ASSERT_TRUE(f.settings.serialize());
    EXPECT_EQ(readText(f.file).find("<Users>"), std::string::npos);
    // The warning counts all three users even though none were written.
    EXPECT_TRUE(contains(f.lines, "for any of 3 user(s) left."));

    // clearUserDevices removes the users themselves, not only their devices.
    f.settings.clearUserDevices();
    EXPECT_TRUE(f.settings.users().empty());
}

TEST(DesktopSettings, RemoveFirstMatchAndPositions)
{
    Fixture f;
    f.settings.addUserDevice("S1", "W", "a@example.org", "A", "K", false);
    f.settings.addUserDevice("S9", "W", "a@example.org", "A", "K", false);
    // Both serials sit under one user, and removing S1 leaves only S9.
    f.settings.removeUserDevice("S1");
    ASSERT_EQ(f.settings.users()[0].devices.size(), 1u);
    EXPECT_EQ(f.settings.users()[0].devices[0].deviceId, "S9");

    // A position is written only when both coordinates are above zero. A zero or negative value on
    // either side omits both elements.
    const struct {
        double x, y;
        bool written;
    } rows[] = {{10, 20, true}, {0, 20, false}, {10, 0, false}, {-5, 20, false}, {0.1, 0.1, true}};
    for (const auto& row : rows) {
        f.settings.setWindowPos({row.x, row.y});
        ASSERT_TRUE(f.settings.serialize());
        EXPECT_EQ(readText(f.file).find("<PosX>") != std::string::npos, row.written) << row.x << "," << row.y;
    }
    // Single precision, the shortest text that reads back the same.
    f.settings.setWindowPos({0.1, 1234.5678});
    ASSERT_TRUE(f.settings.serialize());
    const std::string text = readText(f.file);
    EXPECT_NE(text.find("<PosX>0.1</PosX>"), std::string::npos) << text;
    // The nearest float to 1234.5678 reads back from the shorter 1234.5677, while 0.1 is written
    // as 0.1.
    EXPECT_NE(text.find("<PosY>1234.5677</PosY>"), std::string::npos) << text;
}

TEST(DesktopSettings, PrivateFileAndFailedWrite)
{
    Fixture f;
    // An older file readable by others becomes the owner's alone.
    writeText(f.file, kDefaultText);
    // The existing file is first made readable by group and others.
    ASSERT_EQ(::chmod(f.file.c_str(), 0644), 0);
    f.settings.addUserDevice("S1", "W", "a@example.org", "A", "SECRETKEY", false);
    ASSERT_TRUE(f.settings.serialize());
    struct stat st {};
    ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
    // The write resets the mode to 0600 even though the file already existed.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A write that the file system refuses part-way (here a file size
    // limit, which binds root too): the old file stays whole.
    const std::string before = readText(f.file);
    f.settings.addUserDevice("S2", "Second", "b@example.org", "B", "KEY2", false);
    f.lines.clear();
    {
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit small = old;
        // 64 bytes is less than the text now written, so the write fails part-way.
        small.rlim_cur = 64;
        // Exceeding the file size limit raises SIGXFSZ, whose default action ends the process.
        // Ignoring it makes the write fail with an error instead.
        void (*previous)(int) = ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // The old limit and handler are restored right after the call, so the rest of the test
        // runs normally.
        const bool written = f.settings.serialize();
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, previous);
        EXPECT_FALSE(written);
    }
    EXPECT_EQ(readText(f.file), before);
    EXPECT_TRUE(contains(f.lines, "[Error] Could not write"));
    // No temporary file is left beside the settings file.
    for (const auto& entry : std::filesystem::directory_iterator(f.home.path))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();

    if (::geteuid() == 0)
        return; // root writes into a read-only folder
    // 0500 lets the folder be read but not written, so no new file can be made in it.
    ASSERT_EQ(::chmod(f.home.path.c_str(), 0500), 0);
    f.lines.clear();
    EXPECT_FALSE(f.settings.serialize());
    ::chmod(f.home.path.c_str(), 0700);
    EXPECT_EQ(readText(f.file), before);
    EXPECT_TRUE(contains(f.lines, "[Error] Could not write"));
}

TEST(DesktopSettings, DatesAndConcurrentLookups)
{
    // The format is "YYYY-MM-DD HH:MM:SS" followed by a signed four-digit offset. A T separator, a
    // missing offset, hour 24, month 13 and 29 February in a non-leap year are refused.
    const std::pair<const char*, bool> dates[] = {
        {"2024-05-01 09:30:00 +0000", true}, {"2024-02-29 23:59:59 -1130", true},
        {"2023-02-29 00:00:00 +0000", false}, {"2024-13-01 00:00:00 +0000", false},
        {"2024-05-01T09:30:00 +0000", false}, {"2024-05-01 09:30:00", false},
        {"", false},                          {"2024-05-01 24:00:00 +0000", false},
        // Years the clock can hold, and years beyond its span either side.
        {"1700-01-01 00:00:00 +0000", true},  {"2262-01-01 00:00:00 +0000", true},
        {"1012-05-01 09:30:00 +0000", false}, {"9999-12-31 23:59:59 +0000", false},
    };
    for (const auto& d : dates)
        EXPECT_EQ(Settings::parseDate(d.first).has_value(), d.second) << d.first;
    EXPECT_EQ(Settings::formatDate(kNow), "2024-05-01 09:30:00 +0000");
    // 23:59:59 at -1130 plus 11 h 30 min gives 11:29:59 of the next day in UTC. Since 2024 is a
    // leap year, that day is 1 March.
    EXPECT_EQ(Settings::parseDate("2024-02-29 23:59:59 -1130").value(),
              *Settings::parseDate("2024-03-01 11:29:59 +0000"));

    // The engine's worker asks for a device's user while the interface
    // registers devices: each answer is a whole copy.
    Fixture f;
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop) {
            const std::optional<User> user = f.settings.getUserForDevice("S0");
            if (user) {
                // Any user returned for S0 must list at least one device.
                EXPECT_FALSE(user->devices.empty());
            }
        }
    });
    // i % 7 cycles the serials S0 to S6 across three e-mails and alternates the last argument.
    // Each serial ends under one user, so seven devices remain.
    for (int i = 0; i < 2000; ++i) {
        f.settings.addUserDevice("S" + std::to_string(i % 7), "W", "u" + std::to_string(i % 3) + "@example.org",
                                 "U", "K", i % 2 == 0);
        f.settings.updateLastSyncDate("S0", kNow);
    }
    stop = true;
    worker.join();
    EXPECT_EQ(f.settings.getDevicesCount(), 7u);
}
} // namespace tests_Desktop_test_desktop_settings
