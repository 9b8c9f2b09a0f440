/*
 * Registers the frame, DIZ message and checksum layer factories from one table, each lambda
 * building a new layer with its fixed constructor argument.
 */
#include "Tarvo/Vuduzudad/Protocol/DizLayerRegistration.h"

#include "Tarvo/Vuduzudad/Protocol/DizProtocol.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "Tarvo/Vuduzudad/Protocol/SerialFrameProtocol.h"
#include "Tarvo/Vuduzudad/Protocol/UsbFrameProtocol.h"

namespace Vuduzudad {

void registerDizLayers(ProtocolFactory& factory)
{
    // One row per layer: the key, the factory type and the function the factory calls to build a
    // new instance.
    struct Row {
        const char* name;
        ProtocolType type;
        ProtocolFactory::CreateFunction create;
    };
    const Row rows[] = {
        {"FixedFrame", ProtocolType::FixedFrame, [] { return std::make_shared<FixedFrameProtocol>(64); }},
        {"SerialFrame", ProtocolType::SerialFrame, [] { return std::make_shared<SerialFrameProtocol>(1024); }},
        {"UsbFrame", ProtocolType::UsbFrame, [] { return std::make_shared<UsbFrameProtocol>(64); }},
        {"DIZ", ProtocolType::DIZ, [] { return std::make_shared<DizProtocol>(); }},
        {"BleFrame", ProtocolType::BleFrame, [] { return std::make_shared<BleFrameProtocol>(20); }},
        // "class": the layer kind enumerator of the same name hides the type.
        {"CRC32Protocol", ProtocolType::CRC32Protocol, [] { return std::make_shared<CRC32Protocol>(); }},
    };
    // Each key is probed before it is registered, so a factory already registered by an earlier
    // call keeps its place, and the table order only sets the order of registration.
    for (const auto& row : rows)
        if (!factory.createProtocol(row.name))
            factory.registerProtocol(row.name, row.type, row.create);
}

} // namespace Vuduzudad
