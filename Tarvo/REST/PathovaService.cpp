#include "Tarvo/REST/PathovaService.h"

#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/REST/ChainRegistry.h"
#include "Tarvo/REST/CompressedText.h"
#include "Tarvo/REST/PVConn.h"
#include "Tarvo/urdl/http.h"


#include <sys/random.h>

#include <cerrno>
#include <exception>
#include <stdexcept>

namespace Ridodu {

namespace {

using ptree = boost::property_tree::ptree;

bool hasPath(const ptree& tree, const char* path)
{
    return static_cast<bool>(tree.get_child_optional(path));
}

// Settings are absent, or asked for: the whole user-device document.
bool wantsFull(const ptree& device, bool full)
{
    return (!hasPath(device, "settings") && !hasPath(device, "zml.DeviceSettings")) || full;
}

// Whether the device keeps its settings in markup form. The training plans
// put the member's heart-rate zones under "zml.DeviceSettings" of every tree
// (the training program images read them there), so a tree that keeps its
// settings under "settings" holds both after its first sync and stays a
// settings-form tree.
bool markupSettings(const ptree& device)
{
    return hasPath(device, "zml.DeviceSettings") && !hasPath(device, "settings");
}

// A top-level child of the tree, copied; none when the tree has none.
boost::optional<ptree> optionalChild(const ptree& tree, const char* key)
{
    const auto child = tree.get_child_optional(key);
    return child ? boost::optional<ptree>(*child) : boost::none;
}

// Makes the tree's `key` child `kept` again (or removes it, when there was
// none).
void putBack(ptree& tree, const char* key, const boost::optional<ptree>& kept)
{
    tree.erase(key);
    if (kept)
        tree.add_child(key, *kept);
}

// Fills `bytes` from the system's random source; false when it fails.
bool systemRandom(unsigned char* bytes, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = getrandom(bytes + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// What the timeline sync is told of a call: the HTTP result, or, when the
// call failed outside HTTP (no connection, a time-out, a cut answer, a
// request that could not be made here), that failure itself, which the
// blackboard would show as HTTP 500. The sync keeps its events pending for
// these and gives events up only for what the service itself answered.
std::error_code timelineResult(PSContextData& board)
{
    const std::error_code cause = board.getFailureCause();
    if (cause && !urdl::http::is_http_category(cause.category()))
        return cause;
    return board.getHttpCode();
}

} // namespace

// ---- construction and settings --------------------------------------------------

PathovaService::PathovaService(Pathova::ServiceType type) : mType(type)
{
    mSettings.baseUrl = Pathova::getServerUrl(type);
}

PathovaService::~PathovaService() = default;

std::string PathovaService::getServerUrl(Pathova::ServiceType type)
{
    return Pathova::getServerUrl(type);
}

std::string PathovaService::getServerUrl()
{
    return Pathova::getServerUrl(mType);
}

std::string PathovaService::getServiceTypeStr()
{
    return Pathova::getServiceTypeStr(mType);
}

std::string PathovaService::getAppKey()
{
    std::lock_guard<std::mutex> lock(mSettingsLock);
    return mSettings.appKey;
}

void PathovaService::setAppkey(const std::string& key)
{
    Tarvo::registerSecret(key);
    std::lock_guard<std::mutex> lock(mSettingsLock);
    mSettings.appKey = key;
}

void PathovaService::setUser(const std::string& email)
{
    Tarvo::registerSecret(email);
    std::lock_guard<std::mutex> lock(mSettingsLock);
    mSettings.email = email;
}

void PathovaService::setUserkey(const std::string& userkey)
{
    Tarvo::registerSecret(userkey);
    std::lock_guard<std::mutex> lock(mSettingsLock);
    mSettings.userkey = userkey;
}

std::string PathovaService::getUserkey()
{
    std::lock_guard<std::mutex> lock(mSettingsLock);
    return mSettings.userkey;
}

void PathovaService::setUrl(const std::string& url)
{
    std::lock_guard<std::mutex> lock(mSettingsLock);
    mSettings.baseUrl = url;
}

void PathovaService::setAppName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mSettingsLock);
    mSettings.appName = name;
}

std::string PathovaService::getUrl()
{
    std::lock_guard<std::mutex> lock(mSettingsLock);
    return mSettings.baseUrl;
}

std::string PathovaService::createUrl(const std::string& path, bool withKey)
{
    const Settings s = settings();
    std::string url = s.baseUrl + path;
    if (withKey)
        url += "?appkey=" + s.appKey;
    return url;
}

PathovaService::Settings PathovaService::settings() const
{
    std::lock_guard<std::mutex> lock(mSettingsLock);
    return mSettings;
}

std::shared_ptr<PVConn> PathovaService::makeConnection(const Settings& s)
{
    auto connection = std::make_shared<PVConn>(s.baseUrl);
    connection->setAppName(s.appName);
    connection->setAppkey(s.appKey);
    connection->setUserkey(s.userkey);
    connection->setUser(s.email);
    connection->setLogTag(tagOf(s.email));
    return connection;
}

std::string PathovaService::tagOf(const std::string& email)
{
    return Tarvo::maskSecrets(email);
}

// A user key that guessing cannot find: drawn from the system's random
// source, not from a generator seeded with the time of day.
std::string PathovaService::createUserkey(const std::string&)
{
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
    constexpr std::size_t kAlphabetSize = sizeof kAlphabet - 1; // 62
    constexpr std::size_t kKeyLength = 14;
    // Bytes at or above the largest multiple of 62 are drawn again, so that
    // every character is equally likely.
    constexpr unsigned kLimit = 256 - 256 % kAlphabetSize;

    std::string key;
    while (key.size() < kKeyLength) {
        unsigned char bytes[32];
        if (!systemRandom(bytes, sizeof bytes)) {
            TLOG_ERROR("PathovaService::createUserkey: no random bytes from the system");
            return std::string();
        }
        for (unsigned char b : bytes) {
            if (b < kLimit && key.size() < kKeyLength)
                key += kAlphabet[b % kAlphabetSize];
        }
    }
    return key;
}

// ---- direct requests ----------------------------------------------------------

int32_t PathovaService::toServiceCode(ReturnCode code)
{
    switch (code) {
    case OK: return 0;
    case UNAUTHORIZED: return 2;
    case UNAVAILABLE: return 8;
    default: return kGeneralFailure;
    }
}

namespace {

// Converts `answer` with the tree adapter `treeName` of "Pathova" into a copy
// of `output`, which takes the result only when all of it converted.
int32_t convertAnswer(const ptree& answer, const char* treeName, ptree& output, const std::string& tag)
{
    std::shared_ptr<const TreeAdapter> adapter = ServiceAdapterFactory::appInstance().findTreeAdapter(treeName, tag);
    if (!adapter)
        return WebService::kGeneralFailure;
    ptree converted = output;
    adapter->convert(converted, answer, true, tag);
    output.swap(converted);
    return 0;
}

} // namespace

int32_t PathovaService::readFirmwareVersionAnswer(const std::string& body, ptree& output, const std::string& tag)
{
    try {
        return convertAnswer(JSONAdapter::deserializeToPtree(body, false), "hardware", output, tag);
    } catch (const std::exception& e) {
        TLOG_ERROR("[%s] PathovaService::getFirmwareVersion: unreadable answer: %s", tag.c_str(),
                   Tarvo::maskSecrets(e.what()).c_str());
        return kGeneralFailure;
    }
}

int32_t PathovaService::readFirmwareInfoAnswer(const std::string& body, ptree& output, const std::string& tag)
{
    try {
        return convertAnswer(JSONAdapter::deserializeToPtree(body, false), "firmware", output, tag);
    } catch (const std::exception& e) {
        TLOG_ERROR("[%s] PathovaService::getFirmwareInfo: unreadable answer: %s", tag.c_str(),
                   Tarvo::maskSecrets(e.what()).c_str());
        return kGeneralFailure;
    }
}

bool PathovaService::readChangedSettingsAnswer(const std::string& body, const std::string& tag)
{
    try {
        const ptree document = JSONAdapter::deserializeToPtree(body, false);
        boost::optional<const ptree&> changed = document.get_child_optional("Settings");
        if (!changed)
            return false;
        // Custom modes and their groups are always sent whole; only other
        // settings mean that the user changed something on the service.
        ptree rest = *changed;
        rest.erase("CustomModes");
        rest.erase("CustomModeGroups");
        return !rest.empty();
    } catch (const std::exception& e) {
        TLOG_ERROR("[%s] PathovaService::settingsChangedInServer: unreadable answer: %s", tag.c_str(),
                   Tarvo::maskSecrets(e.what()).c_str());
        return false;
    }
}

int32_t PathovaService::getFirmwareVersion(ptree& response, const ptree& request,
                                           std::chrono::milliseconds timeLimit)
{
    // Required: a request without them is the caller's fault and raises.
    const std::string model = request.get<std::string>("device.model");
    const std::string hardware = request.get<std::string>("device.version.hardware");

    const Settings s = settings();
    const std::string tag = tagOf(s.email);
    std::shared_ptr<PVConn> connection = makeConnection(s);
    connection->setTimeLimit(timeLimit);
    std::string body;
    const ReturnCode rc = connection->getFirmwareVersion(model, hardware, body);
    if (rc != OK)
        return toServiceCode(rc);

    return readFirmwareVersionAnswer(body, response, tag);
}

int32_t PathovaService::getFirmwareInfo(ptree& info, const std::string& uri)
{
    const Settings s = settings();
    const std::string tag = tagOf(s.email);
    std::shared_ptr<PVConn> connection = makeConnection(s);
    std::string body;
    const ReturnCode rc = connection->getFirmwareInfo(uri, body);
    if (rc != OK)
        return toServiceCode(rc);

    return readFirmwareInfoAnswer(body, info, tag);
}

int32_t PathovaService::downloadFirmware(const std::string& uri, unsigned char** image, unsigned int* length)
{
    std::shared_ptr<PVConn> connection = makeConnection(settings());
    return toServiceCode(connection->downloadFirmwareImage(uri, image, length));
}

bool PathovaService::settingsChangedInServer(const UserCredentials& user, const std::string& serial,
                                             const std::string& model, const std::string& softwareVersion,
                                             std::chrono::milliseconds timeLimit)
{
    Tarvo::registerSecret(user.email);
    Tarvo::registerSecret(user.userkey);
    Settings s = settings();
    s.email = user.email;
    s.userkey = user.userkey;
    const std::string tag = tagOf(s.email);
    std::shared_ptr<PVConn> connection = makeConnection(s);
    connection->setTimeLimit(timeLimit);

    std::string body;
    if (connection->getUserdevice(serial, model, softwareVersion, body, false, false) != OK)
        return false;
    return readChangedSettingsAnswer(body, tag);
}

// ---- chain-running operations -------------------------------------------------

PathovaService::Board PathovaService::newBoard(const Settings& s) const
{
    auto board = std::make_shared<PSContextData>(makeConnection(s));
    board->userTag = tagOf(s.email);
    return board;
}

int32_t PathovaService::runChain(const char* operation, const char* chainName, const Board& board)
{
    TLOG_TRACE("[%s] %s", board->userTag.c_str(), operation);
    ChainFactory factory = findChain(chainName);
    std::shared_ptr<StateMachine::Operation> chain = factory ? factory() : nullptr;
    if (!chain) {
        TLOG_ERROR("[%s] PathovaService::%s: no operation chain %s is registered", board->userTag.c_str(),
                   operation, chainName);
        return kGeneralFailure;
    }
    try {
        chain->run(board);
    } catch (const std::exception& e) {
        TLOG_ERROR("[%s] PathovaService::%s: %s failed: %s", board->userTag.c_str(), operation, chainName,
                   Tarvo::maskSecrets(e.what()).c_str());
        return kGeneralFailure;
    } catch (...) {
        TLOG_ERROR("[%s] PathovaService::%s: %s failed", board->userTag.c_str(), operation, chainName);
        return kGeneralFailure;
    }
    return board->serviceCode;
}

int32_t PathovaService::syncDeviceSettings(ptree& device, bool full)
{
    const Settings s = settings();
    Board board = newBoard(s);
    board->deviceTree = &device;
    board->model = device.get<std::string>("device.model");
    board->softwareVersion = device.get<std::string>("device.version.software");
    board->serial = device.get<std::string>("device.serial");
    board->zmlPresent = markupSettings(device);
    board->full = wantsFull(device, full);
    ptree handedOver;
    if (board->full) {
        if (handedOverSettings(board->serial, handedOver))
            board->settingsHandedOver = std::make_shared<const ptree>(std::move(handedOver));
    } else if (ptree sent; unansweredSettings(board->serial, sent) && handedOverSettings(board->serial, handedOver)) {
        board->settingsHandedOver = std::make_shared<const ptree>(std::move(handedOver));
        board->settingsSentUnanswered = std::make_shared<const ptree>(std::move(sent));
    }
    const int32_t code = runChain("syncDeviceSettings", "SyncDeviceSettingsContext", board);
    if (board->settingsTaken)
        settingsTaken(board->serial, board->settingsUnanswered);
    if (board->partLeftOut())
        partLeftOut(board->serial);
    if (board->registered) {
        std::lock_guard<std::mutex> lock(mRegisteredLock);
        mRegistered.insert(board->serial);
    }
    return code;
}

int32_t PathovaService::getDeviceSettings(ptree& device, bool full)
{
    Board board = newBoard(settings());
    board->serial = device.get<std::string>("device.serial");
    board->deviceTree = &device;
    // The settings merge picks its rules by this, as in syncDeviceSettings.
    board->zmlPresent = markupSettings(device);
    board->full = wantsFull(device, full);
    const int32_t code = runChain("getDeviceSettings", "GetDeviceSettingsContext", board);
    if (board->partLeftOut())
        partLeftOut(board->serial);
    return code;
}

int32_t PathovaService::createDevice(ptree& device)
{
    Board board = newBoard(settings());
    board->deviceTree = &device;
    board->serial = device.get<std::string>("device.serial");
    board->zmlPresent = markupSettings(device);
    return runChain("createDevice", "CreateDeviceContext", board);
}

int32_t PathovaService::syncDeviceMoves(ptree& log, int* movesSynced, bool archive, bool)
{
    Board board = newBoard(settings());
    board->deviceTree = &log;
    board->setLogCounter(0);
    board->syncedMoveCounter = movesSynced;
    board->lapMarkState = false;
    board->moveArchive = archive;
    board->zmlPresent = hasPath(log, "zml.DeviceLog");
    return runChain("syncDeviceMoves", "SyncDeviceMovesContext", board);
}

int32_t PathovaService::getSgeeFile(std::string& file)
{
    Board board = newBoard(settings());
    board->satelliteFile = file;
    const int32_t code = runChain("getSgeeFile", "GetSgeeFileContext", board);
    file = board->satelliteFile;
    return code;
}

int32_t PathovaService::getUserDevice(ptree& output, const std::string& serial, const std::string& model,
                                      const std::string& softwareVersion)
{
    Board board = newBoard(settings());
    board->serial = serial;
    board->model = model;
    board->softwareVersion = softwareVersion;
    board->full = true;
    const int32_t code = runChain("getUserDevice", "GetUserDeviceContext", board);
    output = board->answerTree;
    return code;
}

int32_t PathovaService::getRules(ptree& output, const std::string& filter)
{
    Board board = newBoard(settings());
    board->ruleFilter = filter;
    const int32_t code = runChain("getRules", "GetRulesContext", board);
    output = board->answerTree;
    if (boost::optional<ptree&> rules = output.get_child_optional("Rules")) {
        for (auto& child : *rules) {
            if (child.first != "Rule")
                continue;
            if (boost::optional<ptree&> source = child.second.get_child_optional("Source"))
                source->put_value(decodeBase64(source->data()));
        }
    }
    return code;
}

int32_t PathovaService::postRule(ptree& rule)
{
    Board board = newBoard(settings());
    // The service takes the rule's source Base64-encoded; the caller keeps
    // the plain text.
    boost::optional<ptree&> source = rule.get_child_optional("Source");
    std::string plain;
    if (source) {
        plain = source->data();
        source->put_value(encodeBase64(plain));
    }
    board->deviceTree = &rule;
    const int32_t code = runChain("postRule", "PostRuleContext", board);

    if (boost::optional<int> id = board->answerTree.get_optional<int>("RuleID"))
        rule.put("RuleID", *id);
    if (boost::optional<std::string> uri = board->answerTree.get_optional<std::string>("RuleURI"))
        rule.put("SelfURI", *uri);
    if (source) {
        if (boost::optional<ptree&> again = rule.get_child_optional("Source"))
            again->put_value(plain);
    }
    return code;
}

int32_t PathovaService::deleteRule(const std::string& uri)
{
    Board board = newBoard(settings());
    board->ruleUri = uri;
    return runChain("deleteRule", "DeleteRuleContext", board);
}

int32_t PathovaService::downloadFirmware(ptree& device, unsigned char** image, uint32_t* length)
{
    Board board = newBoard(settings());
    board->deviceTree = &device;
    board->firmwareImage = image;
    board->firmwareImageLength = length;
    return runChain("downloadFirmware", "FirmwareServiceContext", board);
}

int32_t PathovaService::postTimeline(ptree& request, std::error_code& error)
{
    Board board = newBoard(settings());
    board->deviceTree = &request;
    const int32_t code = runChain("postTimeline", "TimelinePostServiceContext", board);
    error = timelineResult(*board);
    return code;
}

int32_t PathovaService::getTimeline(ptree& request, std::error_code& error)
{
    Board board = newBoard(settings());
    board->deviceTree = &request;
    const int32_t code = runChain("getTimeline", "TimelineGetServiceContext", board);
    const ptree& answer = board->answerTree;
    boost::optional<const ptree&> samples = answer.get_child_optional("Samples");
    request.add_child("Samples", samples ? *samples : ptree());
    error = timelineResult(*board);
    return code;
}

int32_t PathovaService::syncDeviceWaypoints(ptree& device, bool, bool)
{
    Board board = newBoard(settings());
    board->deviceTree = &device;
    board->full = false;
    board->serial = device.get<std::string>("device.serial", std::string());
    board->model = device.get<std::string>("device.model", std::string());
    board->softwareVersion = device.get<std::string>("device.version.software", std::string());
    {
        std::lock_guard<std::mutex> lock(mRegisteredLock);
        board->registered = mRegistered.erase(board->serial) > 0;
    }
    // The device's waypoints and routes as it gave them: the routes' own
    // waypoints share the store with the points, so a route that does not
    // come leaves the whole store as it is.
    const boost::optional<ptree> waypoints = optionalChild(device, "waypoints");
    const boost::optional<ptree> routes = optionalChild(device, "routes");
    // A markup device's points, marks and all: it writes back whatever list
    // the tree holds. They are a store of their own, apart from the routes.
    boost::optional<ptree> markupPoints;
    if (const auto zml = device.get_child_optional("zml.WayPoints"))
        markupPoints = *zml;
    const int32_t code = runChain("syncDeviceWaypoints", "SyncDeviceWaypointsContext", board);
    if (board->settingsTaken)
        settingsTaken(board->serial, board->settingsUnanswered);
    if (!board->routesLeftOut && !board->pointsLeftOut) {
        // The web holds the list now, the points made on the device among
        // them: their marks are done with. Left on, they would keep the
        // device's store as it was whenever the list is the device's own
        // (a device registered just now, a web list with nothing to add),
        // and a mark kept takes its point to the web again at every sync,
        // back over its deletion there.
        if (code == 0)
            if (auto list = device.get_child_optional("waypoints"))
                for (auto& point : *list)
                    point.second.erase("action");
        return code;
    }
    putBack(device, "waypoints", waypoints);
    putBack(device, "routes", routes);
    if (!board->pointsLeftOut)
        if (auto list = device.get_child_optional("waypoints")) {
            // Only the routes were left out: the web took the points, marks
            // and all, so the device's own list goes back without them (a
            // point deleted on it is gone from the web too), or the marks
            // would take the points to the web again at the next sync.
            for (auto point = list->begin(); point != list->end();) {
                if (point->second.get<std::string>("action", "") == "delete") {
                    point = list->erase(point);
                    continue;
                }
                point->second.erase("action");
                ++point;
            }
        }
    if (board->pointsLeftOut && markupPoints)
        device.put_child("zml.WayPoints", *markupPoints);
    partLeftOut(board->serial);
    return 0;
}

} // namespace Ridodu
