#include "src/BLL/MainApp.h"

#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"

#include <algorithm>
#include <filesystem>

#ifndef TARVO_APP_KEY
#define TARVO_APP_KEY ""
#endif

namespace Zembrin {
namespace {

// The application key the web service knows this application by. It comes
// from the build (TARVO_APP_KEY) so that it is stated once; it is never
// written to the log.
const char* const kAppKey = TARVO_APP_KEY;

} // namespace

MainApp::MainApp(IGui* gui, const std::string& dataDirectory, const std::string& configDirectory,
                 const std::string& tmpDirectory, Pathova::ServiceType type)
    : m_engine(Tarvo::SyncService::create(dataDirectory, configDirectory, tmpDirectory)),
      m_gui(gui)
{
    start(type);
}

MainApp::MainApp(IGui* gui, const std::wstring& dataDirectory,
                 const std::wstring& configDirectory, const std::wstring& tmpDirectory,
                 Pathova::ServiceType type)
    : m_engine(Tarvo::SyncService::create(std::filesystem::path(dataDirectory),
                                          std::filesystem::path(configDirectory),
                                          std::filesystem::path(tmpDirectory))),
      m_gui(gui)
{
    start(type);
}

MainApp::MainApp(IGui* gui, std::unique_ptr<Tarvo::SyncService> engine, Pathova::ServiceType type)
    : m_engine(std::move(engine)), m_gui(gui)
{
    start(type);
}

MainApp::~MainApp()
{
    m_engine.reset();
}

void MainApp::start(Pathova::ServiceType type)
{
    // A failed start leaves an engine without facade and threads; every later
    // request then gets the engine's failure answer, so the result is only
    // worth a line in the log (the engine already wrote why).
    if (m_engine && !m_engine->init(this, kAppKey, type))
        TLOG_ERROR("MainApp: the sync engine did not start");
}

// ---- ISyncClient ----------------------------------------------------------

std::string MainApp::getAppName()
{
    return "zembrin2";
}

std::string MainApp::getAppVersion()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_version;
}

bool MainApp::getUser(std::string& email, std::string& userkey, const std::string& serial)
{
    // The user interface answers by calling setUser before it returns, so the
    // lock must not be held across this call.
    if (m_gui)
        m_gui->userRequested(serial);

    std::lock_guard<std::mutex> lock(m_lock);
    if (m_email.empty() || m_userkey.empty()) {
        // Half a user is no user: forget the half that is there.
        m_email.clear();
        m_userkey.clear();
    }
    email = m_email;
    userkey = m_userkey;
    return !m_email.empty();
}

void MainApp::startFirmwareUpdateNow(const std::string& name, const std::string& serial)
{
    if (m_gui)
        m_gui->firmwareUpdateNeeded(name, serial);
}

void MainApp::deviceConnectingSoon(const std::string& name)
{
    if (m_gui)
        m_gui->deviceConnectingSoon(name);
}

void MainApp::deviceConnected(const std::string& name, const std::string& serial,
                              const std::string& version, const std::vector<std::string>& notes)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_movesSent = 0;
    }
    if (m_gui)
        m_gui->deviceConnected(name, serial, version, notes);
}

void MainApp::deviceDisconnected(const std::string& /*serial*/)
{
    if (m_gui)
        m_gui->deviceDisconnected();
}

void MainApp::firmwareUpdateProgress(int percent)
{
    if (m_gui)
        m_gui->firmwareUpdateProgress(percent);
}

void MainApp::firmwareUpdateFinished(int result)
{
    if (m_gui)
        m_gui->firmwareUpdateFinished(result);
}

void MainApp::transferStepProgress(int percent)
{
    if (m_gui)
        m_gui->transferStepProgress(percent);
}

void MainApp::transferStepCompleted(int step, int result, int value)
{
    if (step < Tarvo::TRANSFER_STEP_LOAD_DEVICE || step > Tarvo::TRANSFER_STEP_SGEE_UPDATE)
        return; // TIMELINE and unknown steps have no place in the user interface

    int movesSent;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Each sync counts its own moves: a count kept from an earlier sync
        // of the same connection (the one that closed a firmware update
        // among them) is not this one's.
        if (step == Tarvo::TRANSFER_STEP_LOAD_DEVICE)
            m_movesSent = 0;
        if (step == Tarvo::TRANSFER_STEP_MOVES)
            m_movesSent = value;
        movesSent = m_movesSent;
    }
    // The value shown with every step is the moves count of this sync: 0
    // before the MOVES step, the count from it on. A failed load shows the
    // number of logs it left out instead (0 when it ended the sync).
    if (step == Tarvo::TRANSFER_STEP_LOAD_DEVICE && result == Tarvo::SYNC_RESULT_FAILED)
        movesSent = value;
    // Logs left out while writes failed for want of room were read and not
    // stored: the page names the full disk, not a log that did not read.
    if (m_gui && step == Tarvo::TRANSFER_STEP_LOAD_DEVICE && result == Tarvo::SYNC_RESULT_FAILED && value > 0 &&
        Util::writesRefusedForRoom() != m_refusedForRoomAtStart.load())
        m_gui->transferLoadNotStored();
    if (m_gui)
        m_gui->transferStepCompleted(step + kGuiStepOffset, result, movesSent);
}

void MainApp::deviceSyncFinished(int result)
{
    if (m_gui)
        m_gui->transferFinished(result);
}

void MainApp::deviceSyncEnded(const DeviceSyncOutcome& outcome)
{
    if (m_gui)
        m_gui->transferEnded(outcome);
}

void MainApp::pendingMoveSendingProgress()
{
    if (m_gui)
        m_gui->pendingMoveSendingProgress();
}

void MainApp::pendingMoveSendingFinished(int result, int count)
{
    if (m_gui)
        m_gui->pendingMoveSendingFinished(result, count);
}

void MainApp::notifySettingsChangedInServer()
{
    if (m_gui)
        m_gui->settingsChangedInServer();
}

void MainApp::deviceRecoveryStep(const std::string& serial, int step)
{
    if (m_gui)
        m_gui->deviceRecoveryStep(serial, step);
}

// ---- requests of the user interface -----------------------------------------

void MainApp::setUser(const std::string& email, const std::string& userkey)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_email = email;
    m_userkey = userkey;
}

bool MainApp::syncDevice()
{
    m_refusedForRoomAtStart.store(Util::writesRefusedForRoom());
    return m_engine->startSyncDevice();
}

bool MainApp::updateFirmware(bool forced)
{
    return m_engine->startUpdateFirmware(forced);
}

bool MainApp::recoveryCheck()
{
    return m_engine->startDeviceRecoveryCheck();
}

void MainApp::checkSettingsChangedInServer(const std::string& serial, const std::string& email,
                                           const std::string& userkey)
{
    m_engine->startCheckSettingsChangedInServer(serial, email, userkey);
}

void MainApp::setSyncDeviceTime(bool on)
{
    m_engine->setSyncDeviceTime(on);
}

uint8_t MainApp::getDeviceCharging()
{
    return std::min(m_engine->getBatteryLevel(), kMaxBatteryLevel);
}

int MainApp::getPendingMoveCount()
{
    return m_engine->getNumberOfPendingMoves();
}

Tarvo::SyncResultCode MainApp::downloadSgee()
{
    return m_engine->downloadSgee();
}

Tarvo::SyncResultCode MainApp::updateSgee()
{
    return m_engine->updateSgeeToDevice();
}

bool MainApp::sendLogs()
{
    return m_engine->sendLogs(nullptr);
}

void MainApp::writeToLog(const char* text)
{
    // The text is data, never a format: a '%' in it must not read arguments.
    TLOG_ERROR("%s", text ? text : "");
}

void MainApp::setVersionNumber(std::string version)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_version = std::move(version);
}

bool MainApp::firmwareUpdateRequiresPV()
{
    return false;
}

void MainApp::checkServerStatus() {}

} // namespace Zembrin
