// One application run for the crash loop: the engine on the data directory,
// the wrist computer found on the device link, one device sync. Writes
// "connected" and "done <result>" lines to its standard output as it goes;
// the parent kills it at any moment.
//
// Arguments: <data dir> <config dir> <tmp dir> <web service url> <app key>
//            <e-mail> <user key>

#include "Tarvo/Device/DeviceManager.h"
#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/SyncService/SyncServiceImplementation.h"
#include "support/SyncTestPeers.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s data config tmp url appkey email userkey\n", argv[0]);
        return 64;
    }
    const std::string url = argv[4];
    SyncTest::RecordingSyncClient client;
    client.email = argv[6];
    client.userkey = argv[7];

    DeviceManager& manager = DeviceManager::appInstance();
    manager.setCycleInterval(std::chrono::milliseconds(10));
    auto engine = std::make_unique<Tarvo::SyncServiceImplementation>(argv[1], argv[2], argv[3]);
    Tarvo::SyncServiceImplementation::Timing timing;
    timing.serviceCycle = std::chrono::milliseconds(1);
    timing.progressTick = std::chrono::milliseconds(20);
    engine->setTiming(timing);
    engine->setFacadeFactory([url](Pathova::ServiceType type) {
        auto facade = std::make_unique<Ridodu::PathovaService>(type);
        facade->setUrl(url);
        return std::unique_ptr<Ridodu::WebService>(std::move(facade));
    });
    if (!engine->init(&client, argv[5], Pathova::Testing))
        return 2;
    if (!client.log.waitFor("deviceConnected", 1, std::chrono::seconds(20)))
        return 3;
    std::printf("connected\n");
    std::fflush(stdout);
    const int result = engine->syncDevice();
    std::printf("done %d\n", result);
    std::fflush(stdout);
    engine.reset();
    manager.reset();
    return 0;
}
