#include "src/GUI/Qt/QtPlatform.h"

#include <QCollator>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QDir>
#include <QLocalServer>
#include <QLockFile>
#include <QLocalSocket>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cerrno>
#include <mutex>
#include <optional>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Zembrin {

QtMainThreadDispatcher::QtMainThreadDispatcher() : mContext(std::make_unique<QObject>())
{
    if (QCoreApplication* app = QCoreApplication::instance())
        mContext->moveToThread(app->thread());
}

QtMainThreadDispatcher::~QtMainThreadDispatcher() = default;

void QtMainThreadDispatcher::post(std::function<void()> work)
{
    QMetaObject::invokeMethod(
        mContext.get(), [work = std::move(work)]() { work(); }, Qt::QueuedConnection);
}

// ---- timers ----

QtTimers::~QtTimers()
{
    for (auto& entry : mTimers)
        delete entry.second;
}

Timers::Id QtTimers::start(std::chrono::milliseconds interval, bool repeating, std::function<void()> action)
{
    const Id id = mNext++;
    auto* timer = new QTimer();
    timer->setSingleShot(!repeating);
    timer->setInterval(static_cast<int>(interval.count()));
    QObject::connect(timer, &QTimer::timeout, timer, [this, id, repeating, action = std::move(action)]() {
        const std::function<void()> run = action;
        if (!repeating)
            stop(id); // deletes the timer later, after this slot
        if (run)
            run();
    });
    mTimers[id] = timer;
    timer->start();
    return id;
}

void QtTimers::stop(Id id)
{
    const auto it = mTimers.find(id);
    if (it == mTimers.end())
        return;
    it->second->stop();
    // The timer may be the one whose slot is running.
    it->second->deleteLater();
    mTimers.erase(it);
}

// ---- browser and alerts ----

bool QtUrlOpener::open(const std::string& url)
{
    const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    if (!address.isValid())
        return false;
    return QDesktopServices::openUrl(address);
}

void QtAlerts::show(const std::string& message, const std::string& informative)
{
    QMessageBox box;
    box.setText(QString::fromStdString(message));
    box.setInformativeText(QString::fromStdString(informative));
    box.exec();
}

// ---- single instance ----

namespace {
constexpr const char* kActivate = "activate\n";

// The user id at the other end of a connected local socket; none when the
// system does not say.
std::optional<uid_t> peerUid(qintptr descriptor)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (descriptor < 0 ||
        ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

// A real folder (no link) owned by the user that no one else can enter or
// write into.
bool isPrivateFolder(const std::string& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return false;
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

// A folder of the user's own that only the user may enter: made when
// missing, and taken when it is private. Anything else at that place
// (another user's folder, a link, a socket) is not used.
bool privateFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    return isPrivateFolder(path);
}
} // namespace

QtSingleInstance::QtSingleInstance(const std::string& program, std::chrono::milliseconds lockWait)
    : mLockWait(lockWait)
{
    const std::string user = std::to_string(::geteuid());
    std::string name = program;
    const std::size_t slash = program.rfind('/');
    if (slash != std::string::npos) {
        // The session's runtime folder, when it is what it should be: where
        // another user may write, a name planted there (a lock that is a
        // folder, a socket) would stop or answer for this program.
        if (slash > 0 && isPrivateFolder(program.substr(0, slash))) {
            mName = program + "-" + user;
            return;
        }
        name = program.substr(slash + 1);
    }
    if (name.empty())
        return;
    // No runtime folder of the session: a folder of the user's own in the
    // shared temporary folder holds the socket and its lock, so another user
    // can neither take the name first nor answer in the running copy's
    // place.
    const std::string folder = QDir::temp().filePath(QString::fromStdString(name + "-" + user)).toStdString();
    if (privateFolder(folder))
        mName = folder + "/" + name;
}

QtSingleInstance::~QtSingleInstance() = default;

bool QtSingleInstance::claim(std::function<void()> onActivated)
{
    // No place of the user's own for the socket: no way to tell; better one
    // copy too many than none.
    if (mName.empty())
        return true;
    const QString name = QString::fromStdString(mName);
    // Two copies started at once must not both find no one listening and
    // both take the socket: the claim itself runs under a lock file.
    // A lock that cannot be had in a while (held by a copy that hangs, or
    // something else in its place) is gone without: the program starts
    // rather than wait for ever.
    QLockFile claiming(name + ".lock");
    claiming.tryLock(static_cast<int>(mLockWait.count()));
    {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (socket.waitForConnected(1000)) {
            // Only a copy run by the same user is the running copy; whatever
            // else answers there is told nothing and believed in nothing.
            if (peerUid(socket.socketDescriptor()) != ::geteuid())
                return true;
            socket.write(kActivate);
            socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
            return false;
        }
    }
    // Nobody answers: a socket file left by a copy that crashed is taken over.
    QLocalServer::removeServer(name);
    mServer = std::make_unique<QLocalServer>();
    mServer->setSocketOptions(QLocalServer::UserAccessOption);
    if (!mServer->listen(name)) {
        mServer.reset();
        return true; // no way to tell; better one copy too many than none
    }
    QLocalServer* server = mServer.get();
    QObject::connect(server, &QLocalServer::newConnection, server, [server, onActivated]() {
        while (QLocalSocket* peer = server->nextPendingConnection()) {
            if (peerUid(peer->socketDescriptor()) != ::geteuid()) {
                peer->abort();
                peer->deleteLater();
                continue;
            }
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer, onActivated]() {
                if (peer->canReadLine() && peer->readLine() == kActivate && onActivated)
                    onActivated();
            });
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        }
    });
    return true;
}

// ---- collator ----

struct QtCollator::Impl {
    std::mutex lock; // QCollator keeps a cache that is not shared safely
    QCollator collator;
};

QtCollator::QtCollator() : mImpl(std::make_shared<Impl>())
{
    mImpl->collator.setCaseSensitivity(Qt::CaseInsensitive);
}

int QtCollator::compare(const std::string& a, const std::string& b) const
{
    std::lock_guard<std::mutex> lock(mImpl->lock);
    return mImpl->collator.compare(QString::fromStdString(a), QString::fromStdString(b));
}

// ---- window focus ----

namespace {

class FocusFilter : public QObject {
public:
    FocusFilter(QWidget* window, NotificationCenter& notifications)
        : mWindow(window), mNotifications(notifications)
    {
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == mWindow && event->type() == QEvent::WindowDeactivate)
            mNotifications.post(kMainWindowLostFocus);
        return false;
    }

private:
    QPointer<QWidget> mWindow;
    NotificationCenter& mNotifications;
};

} // namespace

QtFocusWatcher::QtFocusWatcher(QWidget* window, NotificationCenter& notifications)
    : mFilter(std::make_unique<FocusFilter>(window, notifications))
{
    if (window)
        window->installEventFilter(mFilter.get());
}

QtFocusWatcher::~QtFocusWatcher() = default;

} // namespace Zembrin
