// DIZ messages through the in-memory HID device: the port, the report driver,
// the USB frame layer (for the wrist computers) or none (for the DIZ dive
// computer), the DIZ layer and the DIZ host, against a device side that
// decodes what the host sent and answers in reports.
#include "support/DizHostStack.h"
#include "support/FakeHidBackend.h"
#include "UsbTestRegistry.h"

#include "Tarvo/Vuduzudad/Port/HidHost.h"
#include "Tarvo/Vuduzudad/Port/UsbPort.h"
#include "Tarvo/Vuduzudad/Protocol/DizHost.h"
#include "Tarvo/Vuduzudad/Protocol/DizLayerRegistration.h"
#include "Tarvo/Vuduzudad/Protocol/DizPacket.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "Tarvo/Vuduzudad/Protocol/UsbFrameCodec.h"

#include <gtest/gtest.h>

namespace tests_Transport_test_hid_diz_end_to_end {
using namespace Vuduzudad;
using namespace TarvoTest;
using Bytes = std::vector<uint8_t>;

namespace {

// layers lists protocol keys from the port upward; two entries mean the UsbFrame layer is in use.
struct Variant {
    const char* name;
    uint16_t productId;
    std::vector<std::string> layers;
};

// The device: reassembles the host's messages from output reports and answers
// each with the data its script holds for the class, in input reports.
class ReportDevice {
public:
    // The responder captures this, so the destructor clears it before the object goes away.
    ReportDevice(std::shared_ptr<FakeHidDevice> device, bool usbFrames)
        : m_device(std::move(device)), m_usbFrames(usbFrames)
    {
        m_device->setResponder([this](const Report& report) { onReport(report); });
    }
    ~ReportDevice() { m_device->setResponder(nullptr); }

    // Looked up with operator[], so a class with no entry is answered with empty data.
    std::map<uint8_t, Bytes> answers;  // by message class
    std::vector<DizPacket> requests() { std::lock_guard<std::mutex> l(m_lock); return m_requests; }

private:
    void onReport(const Report& report)
    {
        // Byte 1 of a report is its payload count and the payload starts at byte 2; the count is
        // clamped to what the report holds. For example, a count of 200 in a 64-byte report would
        // give 62.
        const std::size_t n = std::min<std::size_t>(report[1], report.size() - 2);
        std::lock_guard<std::mutex> l(m_lock);
        // With frames, whole messages are reassembled before parsing. Without them, DizReceiver
        // parses straight from the byte stream and fails the test on a corrupt size.
        if (m_usbFrames) {
            m_frames.feed(report.data() + 2, n, [this](std::vector<uint8_t>& message) {
                DizPacket packet;
                ASSERT_EQ(DizPacket::parse(message.data(), message.size(), packet), DizPacket::ParseResult::Ok);
                answer(packet);
            });
        } else {
            m_stream.feed(report.data() + 2, n, [this](DizPacket& packet) { answer(packet); },
                          [](uint32_t size) { FAIL() << "corrupt size " << size; });
        }
    }

    void answer(const DizPacket& request)
    {
        m_requests.push_back(request);
        DizPacket reply;
        reply.header = request.header;
        // The reply keeps the request's header but is marked as coming from the device and
        // acknowledged.
        reply.header.flags = DIZ_FLAG_DEVICE | DIZ_FLAG_ACK;
        reply.setData(answers[request.header.id]);
        Bytes wire;
        ASSERT_TRUE(reply.serialize(wire));
        if (m_usbFrames) {
            for (const auto& frame : encodeUsbFrames(wire.data(), wire.size()))
                m_device->pushInputReport(makeReport(frame));
        } else {
            // Without frames the serialized reply is cut into 62-byte report payloads; for
            // example, 130 bytes go out as 62, 62 and 6.
            for (std::size_t at = 0; at < wire.size(); at += 62)
                m_device->pushInputReport(makeReport(
                    Bytes(wire.begin() + at, wire.begin() + std::min(wire.size(), at + 62))));
        }
    }

    std::shared_ptr<FakeHidDevice> m_device;
    bool m_usbFrames;
    std::mutex m_lock;
    UsbFrameDecoder m_frames;
    DizReceiver m_stream;
    std::vector<DizPacket> m_requests;
};

struct Answers {
    std::mutex lock;
    std::vector<DizPacket> packets;
    static bool handler(void* user, DizPacket& packet, std::shared_ptr<DizHost>)
    {
        auto* self = static_cast<Answers*>(user);
        std::lock_guard<std::mutex> l(self->lock);
        self->packets.push_back(packet);
        return true;
    }
    std::size_t count() { std::lock_guard<std::mutex> l(lock); return packets.size(); }
};

class HidDizEndToEnd : public testing::TestWithParam<Variant> {
protected:
    void SetUp() override
    {
        fillUsbRegistry();
        registerDizLayers(ProtocolFactory::appInstance());
        // Each test gets a fresh fake device at the path that the port info below opens.
        auto fake = backend->addDevice("/dev/hidraw0", kMakerUsbVendorId, GetParam().productId, 0x01400000);
        device = std::make_unique<ReportDevice>(fake, GetParam().layers.size() == 2);
        HidPortInfo info(kMakerUsbVendorId, GetParam().productId, 0x01400000, "/dev/hidraw0");
        port = std::dynamic_pointer_cast<UsbPort>(hidHost.createPort(&info));
        ASSERT_TRUE(port);
        ASSERT_TRUE(port->open());
        ASSERT_TRUE(port->configure());
        // The variant's layers are stacked on the opened port, and the DIZ host is attached on
        // top.
        ASSERT_NO_FATAL_FAILURE(TestSupport::stackDizHost(port, GetParam().layers, host));
    }

    void TearDown() override
    {
        TestSupport::unstackDizHost(host, port);
        port.reset();
    }

    // Sends one request and polls (bounded) until its answer was handled.
    DizPacket exchange(uint8_t id, uint8_t subId, const Bytes& data = {})
    {
        Answers answers;
        host->addHandler(id, &Answers::handler, &answers);
        DizPacket request;
        request.header.id = id;
        request.header.subId = subId;
        request.header.flags = DIZ_FLAG_REQUIRE_ACK;
        request.setData(data);
        EXPECT_EQ(host->transmitRequest(request), 0);
        for (int i = 0; i < 500 && answers.count() == 0; ++i)
            host->poll(10);
        host->removeHandler(id);
        EXPECT_EQ(answers.count(), 1u);
        // When no answer came, a default packet is returned, so the caller's checks fail instead
        // of indexing an empty vector.
        return answers.count() ? answers.packets[0] : DizPacket();
    }

    std::shared_ptr<FakeHidBackend> backend = std::make_shared<FakeHidBackend>();
    UsbHidHost hidHost{backend};
    std::unique_ptr<ReportDevice> device;
    std::shared_ptr<UsbPort> port;
    std::shared_ptr<DizHost> host;
};

} // namespace

TEST_P(HidDizEndToEnd, ShortAndLongMessagesTravelBothWays)
{
    device->answers[DIZ_MSG_ID_SET] = {0x00, 0x57};
    Bytes block(1000);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i * 7);
    // At 1000 bytes, the answer spans many reports on either stack.
    device->answers[DIZ_MSG_ID_FLASH] = block;

    const DizPacket battery = exchange(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_GET_BATTERY_STATUS);
    EXPECT_EQ(battery.dataBytes(), (Bytes{0x00, 0x57}));
    // The flags come from the device side, not from the host.
    EXPECT_EQ(battery.header.flags, DIZ_FLAG_DEVICE | DIZ_FLAG_ACK);

    // A long request out and a long answer back, each over many reports.
    Bytes payload(600, 0xA5);
    const DizPacket read = exchange(DIZ_MSG_ID_FLASH, DIZ_MSG_SUBID_READ, payload);
    EXPECT_EQ(read.dataBytes(), block);

    const auto requests = device->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].dataBytes(), payload);
    // The host sent only DIZ_FLAG_REQUIRE_ACK, so DIZ_FLAG_PC was added on the way out.
    EXPECT_EQ(requests[1].header.flags, DIZ_FLAG_PC | DIZ_FLAG_REQUIRE_ACK);
}

// Each variant's name becomes its test-name suffix.
INSTANTIATE_TEST_SUITE_P(
    Stacks, HidDizEndToEnd,
    testing::Values(Variant{"CorvaneDriverUsbFrame", 0x001d, {"UsbFrame", "DIZ"}},
                    Variant{"GenericHIDDizOnly", 0x0030, {"DIZ"}}),
    [](const testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });
} // namespace tests_Transport_test_hid_diz_end_to_end
