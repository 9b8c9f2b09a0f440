#pragma once

// The platform services of the desktop application over Qt 6. Construct them
// on the main (GUI) thread after the QApplication; each class keeps the
// thread rules of its interface in src/GUI/Zembrin2/Platform.h.

#include <QObject>
#include <QPointer>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "src/GUI/Zembrin2/Platform.h"

class QLocalServer;
class QTimer;
class QWidget;

namespace Zembrin {

// Posts to the main thread's event queue (queued events of one posting
// thread run in the order posted). Work posted after the dispatcher is
// destroyed, or still queued then, is dropped.
class QtMainThreadDispatcher : public MainThreadDispatcher {
public:
    QtMainThreadDispatcher();
    ~QtMainThreadDispatcher() override;
    void post(std::function<void()> work) override;

private:
    // The context object lives on the main thread; work queued to it is
    // dropped with it.
    std::unique_ptr<QObject> mContext;
};

class QtTimers : public Timers {
public:
    ~QtTimers() override;
    Id start(std::chrono::milliseconds interval, bool repeating, std::function<void()> action) override;
    void stop(Id timer) override;

private:
    std::map<Id, QTimer*> mTimers;
    Id mNext = 1;
};

class QtUrlOpener : public UrlOpener {
public:
    bool open(const std::string& url) override;
};

class QtAlerts : public Alerts {
public:
    void show(const std::string& message, const std::string& informative) override;
};

// A local socket named after the program and the user: the first copy
// listens on it, a later copy connects, says "activate" and gets false.
// An absolute `program` (in the session's runtime folder) names the socket
// "<program>-<uid>" when that folder is the user's own and private; a plain
// name, or a folder that is not private, puts the socket and its lock in the
// folder "<program>-<uid>" of the temporary folder, made private to the
// user.
// Only a peer of the same user counts, on either end. Two copies started at
// once claim under a lock, waited for at most `lockWait`.
class QtSingleInstance : public SingleInstance {
public:
    static constexpr std::chrono::milliseconds kLockWait{5000};

    explicit QtSingleInstance(const std::string& program, std::chrono::milliseconds lockWait = kLockWait);
    ~QtSingleInstance() override;
    bool claim(std::function<void()> onActivated) override;
    // Empty when no private place for the socket could be had: claim()
    // then lets the program run.
    const std::string& socketName() const { return mName; }

private:
    std::chrono::milliseconds mLockWait;
    std::string mName;
    std::unique_ptr<QLocalServer> mServer;
};

// QCollator of the user's locale, case-insensitive.
class QtCollator : public Collator {
public:
    QtCollator();
    int compare(const std::string& a, const std::string& b) const override;

private:
    struct Impl;
    std::shared_ptr<Impl> mImpl;
};

// Posts kMainWindowLostFocus into the notification centre each time the
// window stops being the active one.
class QtFocusWatcher {
public:
    QtFocusWatcher(QWidget* window, NotificationCenter& notifications);
    ~QtFocusWatcher();

private:
    std::unique_ptr<QObject> mFilter;
};

} // namespace Zembrin
