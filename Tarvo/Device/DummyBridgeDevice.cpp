/*
 * Builds the bridge end device and sets its host's DIZ layer to direction flag 0 once, at
 * construction; the factory's create only wraps the constructor.
 */
#include "Tarvo/Device/DummyBridgeDevice.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Vuduzudad/Protocol/DizHost.h"
#include "Tarvo/Vuduzudad/Protocol/DizProtocol.h"

DummyBridgeDevice::DummyBridgeDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host)
    : DizEndDevice(std::move(host), true)
{
    // The cast gives null for a host that is not a DIZ host, so that case and a DIZ host without a
    // layer both end in the logged error.
    auto dizHost = std::dynamic_pointer_cast<Vuduzudad::DizHost>(getProtocolHost());
    std::shared_ptr<Vuduzudad::DizProtocol> layer = dizHost ? dizHost->getDizLayer() : nullptr;
    if (!layer) {
        // Nothing to turn round; every task will report the missing layer.
        TLOG_ERROR("DummyBridgeDevice: no DIZ layer on the host");
        return;
    }
    layer->setOwnFlag(0);
}

std::unique_ptr<EndDevice> DummyBridgeDevice::create(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                                     DeviceInfoCache& /*cache*/)
{
    return std::make_unique<DummyBridgeDevice>(std::move(host));
}
