#include "Tarvo/REST/PathovaService.h"

#include "Tarvo/Common/Logging.h"

#include <mutex>

namespace Ridodu {
namespace {

// Stands in for the facade while the build has no web service client: every
// request fails, visibly, instead of pretending that the service answered.
class UnavailablePathovaService : public PathovaService {
public:
    explicit UnavailablePathovaService(Pathova::ServiceType type) : m_type(type) {}

    void setAppkey(const std::string&) override {}
    void setUser(const std::string&) override {}
    void setUserkey(const std::string&) override {}
    std::string getServiceTypeStr() override { return std::to_string(static_cast<int>(m_type)); }
    std::string getServerUrl() override { return std::string(); }
    std::string createUrl(const std::string&, bool) override { return std::string(); }
    std::string createUserkey(const std::string&) override
    {
        refuse("createUserkey");
        return std::string();
    }
    int32_t getFirmwareVersion(ptree&, const ptree&, std::chrono::milliseconds) override
    {
        return refuse("getFirmwareVersion");
    }
    bool settingsChangedInServer(const UserCredentials&, const std::string&, const std::string&,
                                 const std::string&, std::chrono::milliseconds) override
    {
        refuse("settingsChangedInServer");
        return false;
    }
    int32_t syncDeviceSettings(ptree&, bool) override { return refuse("syncDeviceSettings"); }
    int32_t syncDeviceWaypoints(ptree&, bool, bool) override
    {
        return refuse("syncDeviceWaypoints");
    }
    int32_t syncDeviceMoves(ptree&, int*, bool, bool) override { return refuse("syncDeviceMoves"); }
    int32_t createDevice(ptree&) override { return refuse("createDevice"); }
    int32_t getFirmwareInfo(ptree&, const std::string&) override
    {
        return refuse("getFirmwareInfo");
    }
    int32_t downloadFirmware(const std::string&, unsigned char**, unsigned int*) override
    {
        return refuse("downloadFirmware");
    }

private:
    static int32_t refuse(const char* operation)
    {
        TLOG_ERROR("PathovaService::%s: no web service client in this build", operation);
        return kGeneralFailure;
    }

    Pathova::ServiceType m_type;
};

std::mutex g_factoryLock;
PathovaService::Factory g_factory;

} // namespace

std::unique_ptr<PathovaService> PathovaService::create(Pathova::ServiceType type)
{
    Factory factory;
    {
        std::lock_guard<std::mutex> lock(g_factoryLock);
        factory = g_factory;
    }
    if (factory)
        return factory(type);
    return std::make_unique<UnavailablePathovaService>(type);
}

void PathovaService::setFactory(Factory factory)
{
    std::lock_guard<std::mutex> lock(g_factoryLock);
    g_factory = std::move(factory);
}

} // namespace Ridodu
