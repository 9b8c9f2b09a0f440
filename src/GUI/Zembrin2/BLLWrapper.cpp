/*
 * Gui turns each engine event into a message posted through the dispatcher, and a flag shared with
 * those queued messages lets close() cut off any still on their way. userRequested alone calls the
 * delegate directly, on the thread that raised it. BLLWrapper owns the Gui and the application
 * object, forwards requests to it, and answers with fixed fallbacks once it is gone. terminate()
 * stops the bridge's jobs, closes the Gui and then deletes the application object, in that order.
 */
#include "src/GUI/Zembrin2/BLLWrapper.h"

namespace Zembrin {

Gui::Gui(BridgeDelegate* delegate, MainThreadDispatcher* dispatcher)
    : m(std::make_shared<Shared>()), mDispatcher(dispatcher)
{
    m->delegate = delegate;
}

void Gui::close() { m->open = false; }

void Gui::post(std::function<void(BridgeDelegate&)> message)
{
    if (!m->open)
        return;
    // The flag is checked again on the main thread, so a message queued before close() but run
    // after it is dropped. Holding the shared state keeps that flag readable even after the Gui is
    // gone.
    mDispatcher->post([shared = m, message = std::move(message)] {
        if (shared->open)
            message(*shared->delegate);
    });
}

void Gui::deviceConnected(const std::string& name, const std::string& serial, const std::string& version,
                          const std::vector<std::string>&)
{
    // The notes are dropped; the delegate gets name, serial and version, in that order, as one
    // vector.
    post([args = std::vector<std::string>{name, serial, version}](BridgeDelegate& d) { d.deviceConnected(args); });
}

void Gui::deviceDisconnected()
{
    post([](BridgeDelegate& d) { d.deviceDisconnected(); });
}

void Gui::deviceConnectingSoon(const std::string& name)
{
    post([name](BridgeDelegate& d) { d.deviceConnectingSoon(name); });
}

void Gui::firmwareUpdateNeeded(const std::string& name, const std::string& serial)
{
    post([args = std::vector<std::string>{name, serial}](BridgeDelegate& d) { d.firmwareUpdateNeeded(args); });
}

void Gui::firmwareUpdateProgress(int percent)
{
    post([percent](BridgeDelegate& d) { d.firmwareUpdateProgress(percent); });
}

void Gui::firmwareUpdateFinished(int result)
{
    post([result](BridgeDelegate& d) { d.firmwareUpdateFinished(result); });
}

void Gui::transferStepCompleted(int step, int result, int value)
{
    post([args = std::vector<int>{step, result, value}](BridgeDelegate& d) { d.transferStepCompleted(args); });
}

void Gui::transferLoadNotStored()
{
    post([](BridgeDelegate& d) { d.transferLoadNotStored(); });
}

void Gui::transferStepProgress(int percent)
{
    post([percent](BridgeDelegate& d) { d.transferStepProgress(percent); });
}

void Gui::userRequested(const std::string& serial)
{
    // The worker waits for the answer, so it is given here, on its thread.
    if (m->open)
        m->delegate->userRequested(serial);
}

void Gui::settingsChangedInServer()
{
    post([](BridgeDelegate& d) { d.settingsChangedInServer(); });
}

void Gui::serverIsDown()
{
    post([](BridgeDelegate& d) { d.serverIsDown(); });
}

void Gui::deviceRecoveryStep(const std::string&, int step)
{
    post([step](BridgeDelegate& d) { d.deviceRecoveryStep(step); });
}

void Gui::transferStarted()
{
    // A start has no message of its own: it reaches the delegate as the step report {0, 1, 0}.
    post([](BridgeDelegate& d) { d.transferStepCompleted({0, 1, 0}); });
}

void Gui::transferFinished(int result)
{
    post([result](BridgeDelegate& d) { d.transferFinished(result); });
}

void Gui::transferEnded(const DeviceSyncOutcome& outcome)
{
    post([outcome](BridgeDelegate& d) { d.transferEnded(outcome); });
}

BLLWrapper::BLLWrapper(BridgeDelegate* delegate, MainThreadDispatcher* dispatcher, const std::string& dataDirectory,
                       const std::string& configDirectory, const std::string& tmpDirectory, Pathova::ServiceType type)
    : BLLWrapper(delegate, dispatcher, [&](IGui* gui) {
          return std::make_unique<MainApp>(gui, dataDirectory, configDirectory, tmpDirectory, type);
      })
{
}

BLLWrapper::BLLWrapper(BridgeDelegate* delegate, MainThreadDispatcher* dispatcher, const AppFactory& makeApp)
    : mGui(std::make_unique<Gui>(delegate, dispatcher))
{
    // Ownership moves into a raw pointer, which terminate() deletes.
    mApp = makeApp(mGui.get()).release();
}

// After an explicit terminate() this runs it again: mApp is null by then, so nothing is deleted
// twice.
BLLWrapper::~BLLWrapper() { terminate(); }

void BLLWrapper::startSgeeDownload()
{
    mJobs.run([this] {
        // Checked inside the job, since the job may run after terminate() has begun.
        if (mApp)
            mApp->downloadSgee();
    });
}

void BLLWrapper::terminate()
{
    // Jobs end first, so none calls into the application object while it is deleted. The Gui
    // closes next, so events its threads send while shutting down are dropped.
    mJobs.endAll();
    mGui->close();
    delete mApp;
    mApp = nullptr;
}

bool BLLWrapper::syncDevice(const std::string&, const std::string&)
{
    // The engine asks for the user itself, through userRequested.
    return mApp && mApp->syncDevice();
}

bool BLLWrapper::updateFirmware(bool force) { return mApp && mApp->updateFirmware(force); }

std::string BLLWrapper::getUsername(const std::string&, const std::string&) { return std::string(); }

int BLLWrapper::getDeviceCharging() { return mApp ? mApp->getDeviceCharging() : 0; }

int BLLWrapper::getPendingMoveCount() { return mApp ? mApp->getPendingMoveCount() : 0; }

void BLLWrapper::setSyncDeviceTime(bool on)
{
    if (mApp)
        mApp->setSyncDeviceTime(on);
}

void BLLWrapper::setUser(const std::optional<std::string>& email, const std::optional<std::string>& userKey)
{
    if (!mApp)
        return;
    // Either both parts are handed on or neither is.
    if (email && userKey)
        mApp->setUser(*email, *userKey);
    else
        mApp->setUser(std::string(), std::string());
}

void BLLWrapper::checkSettingsChangedInServer(const std::string& serial, const std::string& email,
                                              const std::string& userKey)
{
    if (mApp)
        mApp->checkSettingsChangedInServer(serial, email, userKey);
}

bool BLLWrapper::recoveryCheck() { return mApp && mApp->recoveryCheck(); }

bool BLLWrapper::sendLogs() { return mApp && mApp->sendLogs(); }

// With no application object this counts as a failed download.
bool BLLWrapper::downloadSgee() { return !mApp || mApp->downloadSgee() != 0; }

// 4 is the "no device" code.
int BLLWrapper::updateSgee() { return mApp ? static_cast<int>(mApp->updateSgee()) : 4; }

} // namespace Zembrin
