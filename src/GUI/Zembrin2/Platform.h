#pragma once

// What the desktop application's logic needs of the platform, one short
// interface each. The controller code (settings, localization, addresses,
// the delegate's decisions) sees only these; src/GUI/Qt implements them over
// Qt, and the tests put their own versions (tests/Desktop/TestPlatform.h) in
// their place.
//
// Threads: "main" is the thread that runs the interface's event loop. Each
// operation says which thread may call it and whether it may block.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Zembrin {

// Runs work on the main thread later. post: any thread, never blocks and
// never runs the work before returning; work posted by one thread runs in
// the order that thread posted it. Work still queued when the dispatcher is
// destroyed is dropped.
class MainThreadDispatcher {
public:
    virtual ~MainThreadDispatcher() = default;
    virtual void post(std::function<void()> work) = 0;
};

// One-shot and repeating timers that fire on the main thread. Every call:
// main thread only, never blocks. A timer fires first one interval after it
// was started; stop() of a timer that already ended does nothing.
class Timers {
public:
    using Id = std::uint64_t;
    virtual ~Timers() = default;
    virtual Id start(std::chrono::milliseconds interval, bool repeating, std::function<void()> action) = 0;
    virtual void stop(Id timer) = 0;
};

// Named notifications within the application. Every call: main thread only;
// post runs the observers of that name at once, in the order they were
// added, and an observer added or removed by an observer takes effect from
// the next post.
class NotificationCenter {
public:
    using Token = std::uint64_t;
    virtual ~NotificationCenter() = default;
    virtual Token observe(const std::string& name, std::function<void()> observer) = 0;
    virtual void remove(Token token) = 0;
    virtual void post(const std::string& name) = 0;
};

// The names the application posts.
constexpr const char* kLanguageChanged = "LanguageChanged";
constexpr const char* kMainWindowLostFocus = "MainWindowLostFocus";

// Opens a web address in the user's browser. Main thread; does not wait for
// the browser. False when nothing could be asked to open it.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual bool open(const std::string& url) = 0;
};

// A modal message to the user. Main thread; blocks until the user closes it.
class Alerts {
public:
    virtual ~Alerts() = default;
    virtual void show(const std::string& message, const std::string& informative) = 0;
};

// Asks whether a web address answers. probe: main thread, never blocks; the
// answer (the HTTP status of a HEAD request, or 0 when no answer came: a
// refused connection, an unknown name, no answer within the limit) arrives
// later, exactly once, through the main-thread dispatcher.
class HeadProbe {
public:
    virtual ~HeadProbe() = default;
    virtual void probe(const std::string& url, std::function<void(int status)> answer) = 0;
};

// Whether the computer has a route to the outside. Any thread; reads a few
// small files, does not wait on the network.
class Reachability {
public:
    virtual ~Reachability() = default;
    virtual bool hasRoute() = 0;
};

// Starting the application when the user logs in. Main thread; writes or
// removes one small file.
class LoginItems {
public:
    virtual ~LoginItems() = default;
    // True when the setting is now in force on disk.
    virtual bool set(bool startAtLogin) = 0;
    // True when an entry is there and in force.
    virtual bool isSet() const = 0;
    // An entry is there but the session's own tool switched it off: the
    // user's choice, which a start must not undo.
    virtual bool turnedOff() const { return false; }
    // The entry was changed after that file was last written: set by the
    // user in the session's own tool since the program last saved its
    // settings.
    virtual bool changedAfter(const std::string& file) const
    {
        (void)file;
        return false;
    }
};

// One running copy per user. Main thread. claim() answers true when this is
// the first copy; otherwise it has told the first copy to come forward (its
// activation callback runs on its main thread) and answers false.
class SingleInstance {
public:
    virtual ~SingleInstance() = default;
    virtual bool claim(std::function<void()> onActivated) = 0;
};

// Whether this start was made by the session's autostart entry (the entry
// adds kLoginItemArgument) rather than by the user. Any thread.
constexpr const char* kLoginItemArgument = "--login-item";
class LaunchMarker {
public:
    virtual ~LaunchMarker() = default;
    virtual bool startedAsLoginItem() const = 0;
};

// The launch marker of a command line.
class ArgumentLaunchMarker : public LaunchMarker {
public:
    ArgumentLaunchMarker(int argc, const char* const* argv);
    bool startedAsLoginItem() const override { return mLoginItem; }

private:
    bool mLoginItem = false;
};

// Orders texts as the user's language does, case-insensitively. Any thread.
class Collator {
public:
    virtual ~Collator() = default;
    // Negative, 0 or positive, as strcmp.
    virtual int compare(const std::string& a, const std::string& b) const = 0;
};

// Byte-wise order after ASCII case folding: the fall-back where no
// language-aware collator is given (tests, tools).
class CaseFoldCollator : public Collator {
public:
    int compare(const std::string& a, const std::string& b) const override;
};

// The services together, as the application hands them round.
struct Platform {
    MainThreadDispatcher* dispatcher = nullptr;
    Timers* timers = nullptr;
    NotificationCenter* notifications = nullptr;
    UrlOpener* urls = nullptr;
    Alerts* alerts = nullptr;
    HeadProbe* headProbe = nullptr;
    Reachability* reachability = nullptr;
    LoginItems* loginItems = nullptr;
    SingleInstance* singleInstance = nullptr;
    LaunchMarker* launchMarker = nullptr;
    const Collator* collator = nullptr;
};

} // namespace Zembrin

namespace Zembrin {

// The notification centre itself needs nothing of the platform: the Qt side
// and the tests use this one (the Qt side posts kMainWindowLostFocus into it).
class LocalNotificationCenter : public NotificationCenter {
public:
    Token observe(const std::string& name, std::function<void()> observer) override;
    void remove(Token token) override;
    void post(const std::string& name) override;

private:
    struct Entry {
        Token token;
        std::string name;
        std::shared_ptr<std::function<void()>> observer;
    };
    std::vector<Entry> mEntries;
    Token mNext = 1;
};

} // namespace Zembrin
