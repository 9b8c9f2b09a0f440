#pragma once

// A first-generation wrist computer on the DIZ simulator over the local TCP
// link: the Dravik rig's port, host, scripted identity and family model
// (PMEM memory that keeps every raw write, exercise ring), the first
// generation's own commands (settings record, waypoint store, log marks) and
// a CorvaneDevice with the test mapping entry's options.

#include "DravikRig.h"

#include "Tarvo/Device/Dravik/Corvane/CorvaneDevice.h"
#include "support/CorvaneModel.h"

namespace WristTest {

class CorvaneRig : public DravikRig {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(DravikRig::SetUp());
        model = std::make_unique<TestSupport::CorvaneModel>(*sim);
        corvane = makeCorvane('G');
    }

    void TearDown() override
    {
        corvane.reset();
        model.reset();
        DravikRig::TearDown();
    }

    // A device whose identity reports the hardware letter.
    std::unique_ptr<CorvaneDevice> makeCorvane(char letter, const std::string& model = "Wistel")
    {
        TestSupport::DizDeviceScript::Identity identity;
        identity.name = model;
        identity.serial = device->getSerialNumber();
        identity.hardware[0] = uint8_t(letter);
        identity.connectionId = kConnectionId;
        script->setIdentity(identity);
        auto made = std::make_unique<CorvaneDevice>(host);
        made->setModel(model);
        made->setOptions(testEntryOptions());
        return made;
    }

    // The bytes of the family's PMEM memory from `address`.
    Bytes pmemAt(uint32_t address, uint32_t length) const
    {
        const Bytes all = family->pmem();
        return Bytes(all.begin() + address, all.begin() + address + length);
    }

    std::unique_ptr<TestSupport::CorvaneModel> model;
    std::unique_ptr<CorvaneDevice> corvane;
};

} // namespace WristTest
