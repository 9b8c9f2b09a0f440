#pragma once

// A third-generation wrist computer played by the DIZ simulator on the local
// TCP device link, with its data areas, and a DIZ host stacked on the client
// side of that link. The device object is the caller's to make on `host`.

#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"
#include "Tarvo/Vuduzudad/Protocol/DizLayerRegistration.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "support/DizDeviceScript.h"
#include "support/DizHostStack.h"
#include "support/DizSimulator.h"
#include "support/MirelAreasModel.h"
#include "support/MirelFamilyScript.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace TestSupport {

struct MirelOnLink {
    std::unique_ptr<DizSimulator> sim;
    std::unique_ptr<DizDeviceScript> script;
    std::unique_ptr<MirelFamilyScript> mirel;
    std::unique_ptr<MirelAreasModel> areas;
    std::shared_ptr<boost::asio::io_context> io;
    std::unique_ptr<Vuduzudad::NetworkPortInfo> info;
    std::shared_ptr<Vuduzudad::NetworkPort> port;
    std::shared_ptr<Vuduzudad::DizHost> host;

    ~MirelOnLink() { unplug(); }

    // Call under ASSERT_NO_FATAL_FAILURE.
    void plugIn(const std::string& serial, uint16_t connectionId)
    {
        sim = std::make_unique<DizSimulator>();
        DizDeviceScript::Identity identity;
        identity.name = "Mirel";
        identity.serial = serial;
        identity.connectionId = connectionId;
        script = std::make_unique<DizDeviceScript>(*sim, identity);
        mirel = std::make_unique<MirelFamilyScript>(*sim);
        areas = std::make_unique<MirelAreasModel>(*mirel);
        mirel->setAreas(MirelAreasModel::standardAreas());
        Vuduzudad::registerDizLayers(Vuduzudad::ProtocolFactory::appInstance());
        ASSERT_NO_FATAL_FAILURE(connectToSimulator(*sim, io, info, port));
        ASSERT_NO_FATAL_FAILURE(stackDizHost(port, dizLayerKeys(DizSimulator::Stack::UsbFrame), host));
        sim->setConnectionId(connectionId);
    }

    std::shared_ptr<MirelDevice> makeDevice() const
    {
        auto device = std::make_shared<MirelDevice>(host);
        device->setModel("Mirel");
        return device;
    }

    // After whoever holds the device (an engine, the device itself) let go.
    void unplug()
    {
        unstackDizHost(host, port);
        if (port)
            port->close();
        port.reset();
        areas.reset();
        mirel.reset();
        script.reset();
        sim.reset();
    }
};

} // namespace TestSupport
