// scripts/run as `make run` starts it: which front end it picks and says it
// picks, the desktop program's command line and environment, the stand-in's
// web site and relay for it, and the end of the whole run on Ctrl-C.
//
// Each run uses a build folder of its own: the real simulator and stand-in,
// and front ends that record their command line and environment and then
// wait for a stop signal (the real programs have tests of their own; the
// last test runs them too). Each run is a session of its own, so every
// process it started can be found, and must be gone once it has ended.

#include "support/ChildProgram.h"

#include <gtest/gtest.h>

#include <boost/property_tree/xml_parser.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tests_RunScript_test_run_script {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kSource = TARVO_SOURCE_DIR;

using TestSupport::readText;
using TestSupport::writeText;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// A front end that writes "<its path>.record" ("arg ..." lines, then
// "env ..." lines), says it runs, and ends on SIGINT or SIGTERM.
constexpr const char* kFakeFrontEnd = R"(#!/bin/sh
record="$0.record"
{ for a in "$@"; do printf 'arg %s\n' "$a"; done; env | sed 's/^/env /'; } > "$record.part"
mv "$record.part" "$record"
trap 'echo "$(basename "$0") (fake) stopped"; exit 0' INT TERM
echo "$(basename "$0") (fake) running"
while :; do sleep 0.1; done
)";

// A build folder of its own: the real simulator and stand-in; a fake or
// the real console and desktop program, or no desktop program at all.
struct BuildFolder {
    enum class FrontEnds { Fake, FakeWithoutDesktop, Real };
    fs::path root;

    explicit BuildFolder(FrontEnds frontEnds)
    {
        std::string pattern = (fs::temp_directory_path() / "tarvo-run-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        for (const char* folder : {"build/tools", "build/src/GUI", "home", "data", "runtime"})
            fs::create_directories(root / folder);
        fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_symlink(DIZ_SIMULATOR_PROGRAM, build() / "tools/diz_simulator");
        fs::create_symlink(WEB_STANDIN_PROGRAM, build() / "tools/web_standin");
        if (frontEnds == FrontEnds::Real) {
            fs::create_symlink(TARVO_CONSOLE_PROGRAM, consolePath());
#ifdef ZEMBRIN2_PROGRAM
            fs::create_symlink(ZEMBRIN2_PROGRAM, desktopPath());
#endif
            return;
        }
        writeText(consolePath(), kFakeFrontEnd);
        fs::permissions(consolePath(), fs::perms::owner_all);
        if (frontEnds == FrontEnds::Fake) {
            writeText(desktopPath(), kFakeFrontEnd);
            fs::permissions(desktopPath(), fs::perms::owner_all);
        }
    }
    ~BuildFolder()
    {
        std::error_code error;
        fs::remove_all(root, error);
    }
    fs::path build() const { return root / "build"; }
    fs::path consolePath() const { return build() / "tools/tarvo_console"; }
    fs::path desktopPath() const { return build() / "src/GUI/zembrin2"; }

    // What a fake front end recorded: its arguments and its environment;
    // none when it never ran.
    struct Record {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    };
    std::optional<Record> record(const fs::path& program) const
    {
        const fs::path path = program.string() + ".record";
        if (!fs::exists(path))
            return std::nullopt;
        Record record;
        std::istringstream lines(readText(path));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("arg ", 0) == 0) {
                record.args.push_back(line.substr(4));
            } else if (line.rfind("env ", 0) == 0) {
                const std::string entry = line.substr(4);
                const auto equals = entry.find('=');
                if (equals != std::string::npos)
                    record.env[entry.substr(0, equals)] = entry.substr(equals + 1);
            }
        }
        return record;
    }
};

// The processes of a session: pid and command line (arguments joined by
// blanks).
std::map<pid_t, std::string> sessionProcesses(pid_t session)
{
    std::map<pid_t, std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = readText(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        long parent = 0, group = 0, sessionId = 0;
        fields >> state >> parent >> group >> sessionId;
        if (sessionId != session || state == 'Z')
            continue;
        std::string command = readText(entry.path() / "cmdline");
        for (char& c : command)
            if (c == '\0')
                c = ' ';
        found[static_cast<pid_t>(std::stol(name))] = command;
    }
    return found;
}

std::string describe(const std::map<pid_t, std::string>& processes)
{
    std::string text;
    for (const auto& [pid, command] : processes)
        text += "  " + std::to_string(pid) + " " + command + "\n";
    return text;
}

// scripts/run on a build folder, in a session of its own, with exactly the
// environment given (plus PATH); standard output and error are read here,
// standard input is a pipe the test keeps open, as a terminal would be.
class ScriptRun : public TestSupport::ChildProgram {
public:
    // As the README says, `make run` from the source folder names the
    // build folder relative to it; the other way the script is given an
    // absolute one.
    enum class How { Script, MakeRun };
    ScriptRun(const BuildFolder& folder, const std::map<std::string, std::string>& variables,
              How how = How::Script)
        : ChildProgram(start(folder, variables, how))
    {
    }

    // True once every process of the run's session is gone and the output
    // has reached its end (no process holds it any more), within the limit.
    bool everyProcessGone(std::chrono::milliseconds limit = 15s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        bool ended = false;
        while (std::chrono::steady_clock::now() < end) {
            ended = ended || readToEnd(20);
            if (ended && sessionProcesses(pid()).empty())
                return true;
            if (ended)
                std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Ctrl-C in the terminal reaches every process of its group; the
    // other way only the script.
    void interrupt(bool wholeGroup) { signal(SIGINT, wholeGroup); }

private:
    static ChildProgram::Start start(const BuildFolder& folder, const std::map<std::string, std::string>& variables,
                                     How how)
    {
        std::map<std::string, std::string> all = {
            {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"HOME", (folder.root / "home").string()},
            {"XDG_DATA_HOME", (folder.root / "data").string()},
            {"XDG_RUNTIME_DIR", (folder.root / "runtime").string()},
        };
        for (const auto& [key, value] : variables)
            all[key] = value;
        std::vector<std::string> environment;
        for (const auto& [key, value] : all)
            environment.push_back(key + "=" + value);
        if (how == How::MakeRun) {
            // "-o build": the build folder is made by hand here.
            return {"/usr/bin/make",
                    {"make", "-s", "-o", "build", "run",
                     "BUILD=" + fs::relative(folder.build(), kSource).string()},
                    std::move(environment),
                    kSource,
                    true};
        }
        return {"/bin/bash",
                {"bash", (kSource / "scripts/run").string(), folder.build().string()},
                std::move(environment),
                folder.root,
                true};
    }
};

// The status line of a plain http GET of `path` at "http://127.0.0.1:N".
std::string httpStatusLine(const std::string& site, const std::string& path)
{
    const std::string prefix = "http://127.0.0.1:";
    if (site.rfind(prefix, 0) != 0)
        return "not a local http site: " + site;
    const int port = std::stoi(site.substr(prefix.size()));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == ssize_t(request.size())) {
            char buffer[512];
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) > 0) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0)
                    answer.assign(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    return firstLine(answer);
}

std::string argAfter(const std::vector<std::string>& args, const std::string& option)
{
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == option)
            return args[i + 1];
    return std::string();
}

bool hasArg(const std::vector<std::string>& args, const std::string& arg)
{
    for (const auto& a : args)
        if (a == arg)
            return true;
    return false;
}

std::string sandboxSetting(const BuildFolder::Record& record)
{
    const auto found = record.env.find("QTWEBENGINE_DISABLE_SANDBOX");
    return found == record.env.end() ? "(unset)" : found->second;
}

std::string standInCommand(pid_t session)
{
    for (const auto& [pid, command] : sessionProcesses(session))
        if (command.find("/tools/web_standin ") != std::string::npos)
            return command;
    return std::string();
}

} // namespace

TEST(RunScript, EachFrontEndChoiceIsNamedOnTheFirstLineAndEndsWithCtrlC)
{
    enum class Expect { Desktop, Console };
    const struct {
        const char* name;
        std::map<std::string, std::string> variables;
        BuildFolder::FrontEnds frontEnds;
        Expect frontEnd;
        const char* firstLine;
        ScriptRun::How how = ScriptRun::How::Script;
    } cases[] = {
        {"X11 display", {{"DISPLAY", ":77"}}, BuildFolder::FrontEnds::Fake, Expect::Desktop,
         "front end: desktop window"},
        {"Wayland display", {{"WAYLAND_DISPLAY", "wayland-7"}}, BuildFolder::FrontEnds::Fake, Expect::Desktop,
         "front end: desktop window"},
        {"no display", {}, BuildFolder::FrontEnds::Fake, Expect::Console, "front end: console (no display)"},
        {"empty display", {{"DISPLAY", ""}}, BuildFolder::FrontEnds::Fake, Expect::Console,
         "front end: console (no display)"},
        {"desktop not built", {{"DISPLAY", ":77"}}, BuildFolder::FrontEnds::FakeWithoutDesktop, Expect::Console,
         "front end: console (desktop program not built)"},
        {"chosen console", {{"DISPLAY", ":77"}, {"TARVO_RUN_UI", "console"}}, BuildFolder::FrontEnds::Fake,
         Expect::Console, "front end: console (TARVO_RUN_UI=console)"},
        {"earlier name", {{"DISPLAY", ":77"}, {"TARVO_RUN_APP", "console"}}, BuildFolder::FrontEnds::Fake,
         Expect::Console, "front end: console (TARVO_RUN_APP=console)"},
        {"chosen desktop", {{"DISPLAY", ":77"}, {"TARVO_RUN_UI", "desktop"}}, BuildFolder::FrontEnds::Fake,
         Expect::Desktop, "front end: desktop window"},
        {"make run from the source folder", {{"DISPLAY", ":77"}}, BuildFolder::FrontEnds::Fake, Expect::Desktop,
         "front end: desktop window", ScriptRun::How::MakeRun},
        {"make run, console", {}, BuildFolder::FrontEnds::Fake, Expect::Console, "front end: console (no display)",
         ScriptRun::How::MakeRun},
        {"chosen desktop, Corvane", {{"DISPLAY", ":77"}, {"TARVO_RUN_UI", "desktop"}, {"TARVO_RUN_CLASS", "Corvane"}},
         BuildFolder::FrontEnds::Fake, Expect::Desktop, "front end: desktop window"},
        {"class", {{"DISPLAY", ":77"}, {"TARVO_RUN_CLASS", "Corvane"}}, BuildFolder::FrontEnds::Fake,
         Expect::Console, "front end: console (TARVO_RUN_CLASS set, which the console runs)"},
        {"send logs", {{"DISPLAY", ":77"}, {"TARVO_RUN_SEND_LOGS", "1"}}, BuildFolder::FrontEnds::Fake,
         Expect::Console, "front end: console (TARVO_RUN_SEND_LOGS set, which the console runs)"},
        {"firmware update", {{"WAYLAND_DISPLAY", "wayland-7"}, {"TARVO_RUN_FIRMWARE_UPDATE", "1"}},
         BuildFolder::FrontEnds::Fake, Expect::Console,
         "front end: console (TARVO_RUN_FIRMWARE_UPDATE set, which the console runs)"},
        {"configuration", {{"DISPLAY", ":77"}, {"TARVO_CONFIG", (kSource / "config").string()}},
         BuildFolder::FrontEnds::Fake, Expect::Console,
         "front end: console (TARVO_CONFIG set, which the console runs)"},
    };
    bool wholeGroup = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Half the runs are stopped through the script alone.
        wholeGroup = !wholeGroup;
        BuildFolder folder(c.frontEnds);
        ScriptRun run(folder, c.variables, c.how);
        const fs::path chosen = c.frontEnd == Expect::Desktop ? folder.desktopPath() : folder.consolePath();
        const fs::path other = c.frontEnd == Expect::Desktop ? folder.consolePath() : folder.desktopPath();
        ASSERT_TRUE(run.waitFor(chosen.filename().string() + " (fake) running")) << run.output();
        EXPECT_EQ(firstLine(run.output()), c.firstLine) << run.output();
        EXPECT_FALSE(folder.record(other)) << run.output();
        auto record = folder.record(chosen);
        ASSERT_TRUE(record);
        const std::string standIn = standInCommand(run.pid());

        if (c.frontEnd == Expect::Desktop) {
            // zembrin2 --web-url URL --web-ca FILE --site-url SITE <run configuration>
            const auto& args = record->args;
            ASSERT_EQ(args.size(), 7u) << run.output();
            const std::string webUrl = argAfter(args, "--web-url");
            const std::string site = argAfter(args, "--site-url");
            EXPECT_EQ(webUrl.rfind("https://127.0.0.1:", 0), 0u) << webUrl;
            EXPECT_TRUE(fs::is_regular_file(argAfter(args, "--web-ca"))) << argAfter(args, "--web-ca");
            EXPECT_EQ(args.back(), (folder.build() / "run-config").string());
            EXPECT_TRUE(fs::is_regular_file(folder.build() / "run-config/Devices.xml"));
            EXPECT_TRUE(fs::is_regular_file(folder.build() / "run-config/ServiceAdapter.xml"));
            // The stand-in serves the sign-in site and the relay, and the
            // program is pointed at both.
            EXPECT_TRUE(has(standIn, " --site")) << standIn;
            EXPECT_TRUE(has(standIn, " --relay")) << standIn;
            EXPECT_EQ(record->env["TARVO_RELAY_URL"], webUrl + "/orbel");
            EXPECT_EQ(httpStatusLine(site, "/auth").rfind("HTTP/1.1 ", 0), 0u) << site;
            EXPECT_TRUE(run.waitFor("[web] site GET /auth")) << run.output();
            // The scoreboard the program opens after a sync is there too.
            EXPECT_EQ(httpStatusLine(site, "/go?u=scoreboard&c=en-us").rfind("HTTP/1.1 200 ", 0), 0u) << site;
            // Its autostart entry stays in the build folder (a relative
            // config folder would be ignored for the session's own); its
            // data is the user's own.
            EXPECT_EQ(record->env["XDG_CONFIG_HOME"], (folder.build() / "desktop-run/config").string());
            EXPECT_EQ(record->env["XDG_DATA_HOME"], (folder.root / "data").string());
            // The web view's sandbox is off for root only.
            EXPECT_EQ(sandboxSetting(*record), ::geteuid() == 0 ? "1" : "(unset)");
        } else {
            EXPECT_FALSE(has(standIn, "--site")) << standIn;
            EXPECT_EQ(sandboxSetting(*record), "(unset)");
            EXPECT_EQ(hasArg(record->args, "--send-logs"), c.variables.count("TARVO_RUN_SEND_LOGS") == 1);
            EXPECT_EQ(hasArg(record->args, "--update-firmware"), c.variables.count("TARVO_RUN_FIRMWARE_UPDATE") == 1);
            if (c.variables.count("TARVO_CONFIG")) {
                EXPECT_EQ(record->args, std::vector<std::string>{(folder.build() / "real-config").string()});
            } else {
                EXPECT_EQ(argAfter(record->args, "--web-url").rfind("https://127.0.0.1:", 0), 0u);
            }
        }

        // A run that does not end stops the test (and goes with it). Under
        // make, Ctrl-C is the way: make passes on no signal, and once the
        // run has ended it ends by the same signal.
        const bool underMake = c.how == ScriptRun::How::MakeRun;
        run.interrupt(wholeGroup || underMake);
        ASSERT_EQ(run.wait(20s), underMake ? -SIGINT : 0) << run.output();
        EXPECT_TRUE(has(run.output(), chosen.filename().string() + " (fake) stopped")) << run.output();
        ASSERT_TRUE(run.everyProcessGone()) << describe(sessionProcesses(run.pid())) << run.output();
    }
}

// A device that restarts in the run: the desktop program's firmware update
// (firmware other than the device's own offered) and the recovery case. The
// simulator acts out update mode (or the recovery case), and the device link
// is dialled again once the device left it; otherwise neither.
TEST(RunScript, FirmwareAndRecoveryRunsLetTheDeviceRestart)
{
    const struct {
        const char* name;
        std::map<std::string, std::string> variables;
        const char* frontEnd;
        const char* simulatorSwitch; // none: neither switch
    } cases[] = {
        // The menu's "Update firmware" takes the device through an update
        // in every desktop run.
        {"desktop, own firmware", {{"DISPLAY", ":77"}}, "zembrin2", " --update-mode"},
        {"desktop, firmware offered", {{"DISPLAY", ":77"}, {"TARVO_RUN_FIRMWARE", "9.9.9"}}, "zembrin2",
         " --update-mode"},
        {"desktop, recovery", {{"DISPLAY", ":77"}, {"TARVO_RUN_RECOVERY", "1"}}, "zembrin2", " --recovery"},
        {"console, recovery", {{"TARVO_RUN_RECOVERY", "1"}}, "tarvo_console", " --recovery"},
        {"console, firmware offered", {{"TARVO_RUN_FIRMWARE", "9.9.9"}}, "tarvo_console", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BuildFolder folder(BuildFolder::FrontEnds::Fake);
        ScriptRun run(folder, c.variables);
        ASSERT_TRUE(run.waitFor(std::string(c.frontEnd) + " (fake) running")) << run.output();
        std::string simulator;
        for (const auto& [pid, command] : sessionProcesses(run.pid()))
            if (command.find("/tools/diz_simulator") != std::string::npos)
                simulator = command;
        const std::string mapping = readText(folder.build() / "run-config/Devices.xml");
        if (c.simulatorSwitch) {
            EXPECT_TRUE(has(simulator, c.simulatorSwitch)) << simulator;
            EXPECT_TRUE(has(mapping, "<tcpredial>true</tcpredial>"));
        } else {
            EXPECT_FALSE(has(simulator, " --update-mode") || has(simulator, " --recovery")) << simulator;
            EXPECT_FALSE(has(mapping, "tcpredial"));
        }
        if (c.variables.count("TARVO_RUN_RECOVERY")) {
            EXPECT_TRUE(run.waitFor("its application not running")) << run.output();
        }
        run.interrupt(true);
        ASSERT_EQ(run.wait(20s), 0) << run.output();
        ASSERT_TRUE(run.everyProcessGone()) << describe(sessionProcesses(run.pid())) << run.output();
    }
}

// The belt's shipped entry marks every belt it matches as one in update
// mode, which the window takes straight into a forced firmware update. The
// window's run plays the belt's application: its mapping syncs the belt by
// that entry and keeps the update mode for the belt's boot loader, so an
// update started from the menu finds the belt again both ways. The console
// keeps the shipped entry and announces the update.
TEST(RunScript, TheWindowsBeltRunSyncsTheBelt)
{
    const struct {
        const char* name;
        std::map<std::string, std::string> variables;
        const char* frontEnd;
        // "firmware.upload" of the entry that takes each identity; none:
        // no entry takes it.
        std::optional<bool> application, bootLoader;
    } cases[] = {
        {"desktop", {{"DISPLAY", ":77"}, {"TARVO_RUN_CLASS", "Tesmor"}, {"TARVO_RUN_UI", "desktop"}}, "zembrin2",
         false, true},
        {"console", {{"TARVO_RUN_CLASS", "Tesmor"}}, "tarvo_console", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BuildFolder folder(BuildFolder::FrontEnds::Fake);
        ScriptRun run(folder, c.variables);
        ASSERT_TRUE(run.waitFor(std::string(c.frontEnd) + " (fake) running")) << run.output();
        boost::property_tree::ptree mapping;
        std::istringstream text(readText(folder.build() / "run-config/Devices.xml"));
        ASSERT_NO_THROW(boost::property_tree::read_xml(text, mapping));
        std::map<std::string, std::vector<bool>> uploadsByIdentity;
        for (const auto& [tag, device] : mapping.get_child("devices")) {
            if (tag != "device")
                continue;
            EXPECT_EQ(device.get<std::string>("<xmlattr>.type", ""), "Tesmor");
            uploadsByIdentity[device.get<std::string>("host.match.device", "")].push_back(
                device.get<bool>("options.firmware.upload", false));
        }
        const auto expect = [&](const char* identity, std::optional<bool> upload) {
            SCOPED_TRACE(identity);
            if (!upload) {
                EXPECT_EQ(uploadsByIdentity.count(identity), 0u);
                return;
            }
            EXPECT_EQ(uploadsByIdentity[identity], std::vector<bool>{*upload});
        };
        expect("Tesmor", c.application);
        expect("BSL", c.bootLoader);
        run.interrupt(true);
        ASSERT_EQ(run.wait(20s), 0) << run.output();
        ASSERT_TRUE(run.everyProcessGone()) << describe(sessionProcesses(run.pid())) << run.output();
    }
}

TEST(RunScript, AChoiceThatCannotBeRunEndsAtOnceWithStatusTwo)
{
    const struct {
        const char* name;
        std::map<std::string, std::string> variables;
        BuildFolder::FrontEnds frontEnds;
        const char* message;
    } cases[] = {
        {"desktop without a display", {{"TARVO_RUN_UI", "desktop"}}, BuildFolder::FrontEnds::Fake,
         "TARVO_RUN_UI=desktop needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set"},
        {"earlier name without a display", {{"TARVO_RUN_APP", "desktop"}}, BuildFolder::FrontEnds::Fake,
         "TARVO_RUN_APP=desktop needs a display"},
        {"desktop not built", {{"DISPLAY", ":77"}, {"TARVO_RUN_UI", "desktop"}},
         BuildFolder::FrontEnds::FakeWithoutDesktop, "the desktop program is not built"},
        {"desktop with a console switch", {{"DISPLAY", ":77"}, {"TARVO_RUN_UI", "desktop"}, {"TARVO_RUN_SEND_LOGS", "1"}},
         BuildFolder::FrontEnds::Fake, "runs the full-sync demos only"},
        {"desktop with a dive computer", {{"DISPLAY", ":77"}, {"TARVO_RUN_UI", "desktop"}, {"TARVO_RUN_CLASS", "RUZDevice"}},
         BuildFolder::FrontEnds::Fake, "not TARVO_RUN_CLASS=RUZDevice"},
        {"unknown choice", {{"DISPLAY", ":77"}, {"TARVO_RUN_UI", "window"}}, BuildFolder::FrontEnds::Fake,
         "TARVO_RUN_UI must be console or desktop, not 'window'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BuildFolder folder(c.frontEnds);
        ScriptRun run(folder, c.variables);
        ASSERT_EQ(run.wait(20s), 2) << run.output();
        EXPECT_TRUE(has(run.output(), c.message)) << run.output();
        EXPECT_FALSE(has(run.output(), "front end:")) << run.output();
        EXPECT_FALSE(folder.record(folder.consolePath()));
        EXPECT_FALSE(folder.record(folder.desktopPath()));
        EXPECT_TRUE(run.everyProcessGone()) << describe(sessionProcesses(run.pid()));
    }
}

// The real programs: Ctrl-C once each has started ends the run in order,
// and nothing of it stays behind.
TEST(RunScript, CtrlCEndsTheRealFrontEndsAndEverythingTheRunStarted)
{
    const struct {
        const char* name;
        std::map<std::string, std::string> variables;
        const char* started;
        const char* ended;
    } cases[] = {
        {"console, mid-sync", {{"TARVO_RUN_UI", "console"}}, "transferStepCompleted", "stopping"},
#ifdef ZEMBRIN2_PROGRAM
        // A display is named, but the program draws offscreen.
        {"desktop", {{"DISPLAY", ":77"}, {"QT_QPA_PLATFORM", "offscreen"}}, "running; SIGINT or SIGTERM ends it",
         "zembrin2 ended"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BuildFolder folder(BuildFolder::FrontEnds::Real);
        ScriptRun run(folder, c.variables);
        ASSERT_TRUE(run.waitFor(c.started, 120s)) << run.output();
        run.interrupt(true);
        ASSERT_EQ(run.wait(), 0) << run.output();
        ASSERT_TRUE(run.everyProcessGone()) << describe(sessionProcesses(run.pid())) << run.output();
        EXPECT_TRUE(has(run.output(), c.ended)) << run.output();
    }
}

// The demo user's web content reaches the device: after the console's sync
// the simulator names each area the custom mode, the rule, the route and
// the planned move were written to, with the routes and planned moves they
// hold.
TEST(RunScript, TheDemoSyncWritesTheUsersWebContentToTheDevice)
{
    BuildFolder folder(BuildFolder::FrontEnds::Real);
    ScriptRun run(folder, {{"TARVO_RUN_UI", "console"}});
    // An empty route store and an empty training program are written
    // anyway: the counts tell the demo's apart.
    const std::vector<std::string> areas{"CustomModes (", "Rules (", "Routes (1 route)",
                                         "TrainingProgram (1 planned move)"};
    // The simulator reports after each quiet second the areas written since
    // its last report: a slow build's pause inside the sync splits the
    // sync's areas over several lines, so they are taken together.
    auto written = [&run] {
        const std::string marker = "[simulator] areas written:";
        const std::string output = run.output();
        std::string all;
        for (std::size_t at = output.find(marker); at != std::string::npos; at = output.find(marker, at + 1)) {
            const std::size_t end = output.find('\n', at);
            if (end != std::string::npos)
                all += output.substr(at + marker.size(), end - at - marker.size()) + ";";
        }
        return all;
    };
    auto allWritten = [&] {
        const std::string text = written();
        return std::all_of(areas.begin(), areas.end(), [&](const std::string& a) { return has(text, a); });
    };
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (!allWritten() && std::chrono::steady_clock::now() < deadline)
        run.waitFor("\x01", 500ms);
    const std::string text = written();
    for (const std::string& area : areas)
        EXPECT_TRUE(has(text, area)) << area << " in: " << text << "\n" << run.output();
    run.interrupt(true);
    EXPECT_EQ(run.wait(), 0) << run.output();
    EXPECT_TRUE(run.everyProcessGone()) << describe(sessionProcesses(run.pid())) << run.output();
}

namespace {
TestSupport::ChildProgram::Start consoleStart(const fs::path& root, const std::string& dataHome)
{
    return {TARVO_CONSOLE_PROGRAM,
            {"tarvo_console", (kSource / "config").string()},
            {"PATH=/usr/bin:/bin", "HOME=" + (root / "home").string(), "XDG_DATA_HOME=" + dataHome},
            root,
            true};
}
} // namespace

// Two programs on one data directory each drop what the other entered: the
// second is refused, saying why, while the first runs; a relative
// XDG_DATA_HOME is ignored as the base-directory rule says.
TEST(Console, OneConsoleAtATimeUsesADataDirectory)
{
    const fs::path root = fs::temp_directory_path() / ("tarvo_console_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "home");
    const std::string data = (root / "data").string();
    const std::string folder = data + "/Vaskel/tarvo_console";

    TestSupport::ChildProgram first(consoleStart(root, data));
    ASSERT_TRUE(first.waitFor("Waiting for devices")) << first.output();
    TestSupport::ChildProgram second(consoleStart(root, data));
    EXPECT_EQ(second.wait(), std::optional<int>(1)) << second.output();
    EXPECT_NE(second.output().find("another program is using the data directory " + folder), std::string::npos)
        << second.output();

    TestSupport::ChildProgram relative(consoleStart(root, "data"));
    ASSERT_TRUE(relative.waitFor("Waiting for devices")) << relative.output();
    EXPECT_NE(relative.output().find((root / "home/.local/share/Vaskel/tarvo_console").string()), std::string::npos)
        << relative.output();
    for (TestSupport::ChildProgram* console : {&first, &relative}) {
        console->signal(SIGINT);
        EXPECT_EQ(console->wait(), std::optional<int>(0)) << console->output();
        EXPECT_EQ(console->output().find("standard input has ended"), std::string::npos) << console->output();
    }
    fs::remove_all(root);
}

// Run from a script or with "< /dev/null", the console's input has ended
// before any device could connect: it stops, and says that this is why, as
// a stop signal alone tells nothing.
TEST(Console, AnInputThatHasEndedIsNamedAsTheReasonToStop)
{
    const fs::path root = fs::temp_directory_path() / ("tarvo_console_in_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "home");
    TestSupport::ChildProgram console(consoleStart(root, (root / "data").string()));
    console.closeInput();
    EXPECT_EQ(console.wait(), std::optional<int>(0)) << console.output();
    const std::string output = console.output();
    const std::size_t reason = output.find("standard input has ended");
    ASSERT_NE(reason, std::string::npos) << output;
    EXPECT_NE(output.find("README.md", reason), std::string::npos) << output;
    EXPECT_LT(reason, output.find("stopping")) << output;
    fs::remove_all(root);
}
} // namespace tests_RunScript_test_run_script
