// The wrist devices' slice-by-slice walk over their log memory (the slice
// count, the begin and next commands for logs and records), fed with device
// answers as they arrive: each request gets the answers the input scripts
// (any data, error flags, parts, stale numbers, other sub-ids, silence; see
// DravikFuzzSupport.h), through the real DIZ layer and host. Whatever the
// device answers, the walk ends, within a number of exchanges the input
// pays for, with logs or Tarvo::DeviceException and nothing else; each log
// is a "log" element.
//
// Input: the answers' script, request after request.
#include "DravikFuzzSupport.h"

#include "FuzzTarget.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneDevice.h"
#include "Tarvo/Device/Dravik/DravikDevice.h"
#include "Tarvo/Device/DizExtendedDeviceInfo.h"
#include "Tarvo/Vuduzudad/Protocol/DizHost.h"
#include "Tarvo/Vuduzudad/Protocol/DizProtocol.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace fuzz_dravik_log_walk {
namespace {

// A first-generation wrist computer's log area with the shipped definition.
class WalkDevice : public DravikDevice {
public:
    WalkDevice(const DizExtendedDeviceInfo& info, std::shared_ptr<Vuduzudad::ProtocolHost> host)
        : DravikDevice(info, std::move(host))
    {
        setLogAreaSize(CorvaneDevice::kLogAreaSize);
    }
    uint32_t getExtFlashSize() override { return CorvaneDevice::kExtFlashSize; }
};

const DravikFuzz::Tree& options()
{
    static const DravikFuzz::Tree tree = [] {
        DravikFuzz::quietLogs();
        DravikFuzz::Tree t;
        t.put_child("log", DravikFuzz::shippedLogDefinition("Wistel"));
        return t;
    }();
    return tree;
}

} // namespace

TARVO_FUZZ_TARGET(dravik_log_walk)
{
    const DravikFuzz::Tree& entryOptions = options();
    DravikFuzz::ScriptedAnswers answers(data, size);
    auto port = std::make_shared<DravikFuzz::ScriptedPort>(answers);
    auto layer = std::make_shared<Vuduzudad::DizProtocol>();
    port->setUpperLayer(layer);
    layer->setLowerLayer(port);
    auto host = std::make_shared<Vuduzudad::DizHost>();
    host->initForPort(port);

    Tarvo::DeviceException* failed = nullptr;
    DravikFuzz::Tree logs;
    {
        DizExtendedDeviceInfo info;
        info.setName("Wistel");
        info.setSerial("FUZZ000000000001");
        WalkDevice device(info, host);
        device.setModel("Wistel");
        device.setOptions(entryOptions);
        // Silence costs the task's time-out: on a clock 20,000 times faster
        // it costs milliseconds.
        const uint64_t start = EndDevice::steadyMilliseconds();
        device.setClock([start] { return start + (EndDevice::steadyMilliseconds() - start) * 20000; });
        try {
            device.loadExerciseLogsIterator(logs);
        } catch (Tarvo::DeviceException& e) {
            failed = &e;
        }
    }
    host->releasePort();
    layer->setLowerLayer(nullptr);
    port->setUpperLayer(nullptr);
    (void)failed;

    for (const auto& child : logs)
        if (child.first != "log")
            std::abort();
    // Every exchange took at least two bytes of the script, or was refused
    // after it; a walk that went on past that never ends on a refusing
    // device.
    if (answers.requests() > size / 2 + 64)
        std::abort();
    return 0;
}
} // namespace fuzz_dravik_log_walk
