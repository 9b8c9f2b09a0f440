#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/REST/OrbelService.h"
#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/REST/WebService.h"

#include <mutex>

namespace Ridodu {

namespace {

std::mutex g_factoryLock;
WebService::Factory g_factory;

} // namespace

std::unique_ptr<WebService> WebService::create(const std::string& appKey, Pathova::ServiceType type,
                                               bool thruOrbel)
{
    // The key is a secret: the line shows only whether one was given.
    Tarvo::registerSecret(appKey);
    TLOG_DEBUG("WebService::create. appKey=%s, serviceType=%d, thruOrbel=%d", appKey.empty() ? "" : "***",
               static_cast<int>(type), thruOrbel ? 1 : 0);

    Factory factory;
    {
        std::lock_guard<std::mutex> lock(g_factoryLock);
        factory = g_factory;
    }
    // The installed function makes plain facades only: a request to go
    // through the relay always gets the relay client, whose address the
    // address setting chooses.
    std::unique_ptr<WebService> service;
    if (thruOrbel) {
        service = std::make_unique<OrbelService>(appKey, type);
    } else if (factory) {
        service = factory(type);
        if (service)
            service->setAppkey(appKey);
    } else {
        auto facade = std::make_unique<PathovaService>(type);
        facade->setAppkey(appKey);
        service = std::move(facade);
    }
    return service;
}

void WebService::setFactory(Factory factory)
{
    std::lock_guard<std::mutex> lock(g_factoryLock);
    g_factory = std::move(factory);
}

} // namespace Ridodu
