// The frame layers and the DIZ message layer as ProtocolBase stacks.
#include <gtest/gtest.h>

#include <numeric>

#include "support/RecordingLayers.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Vuduzudad/Protocol/Crc.h"
#include "Tarvo/Vuduzudad/Protocol/DizLayerRegistration.h"
#include "Tarvo/Vuduzudad/Protocol/DizProtocol.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "Tarvo/Vuduzudad/Protocol/SerialFrameProtocol.h"
#include "Tarvo/Vuduzudad/Protocol/UsbFrameProtocol.h"

namespace tests_Transport_test_diz_layers {
using namespace Vuduzudad;
using namespace LayerTest;

namespace {

// Builds bottom, the named layers upwards, and returns them bottom first.
std::vector<std::shared_ptr<ProtocolBase>> stack(ProtocolFactory& factory, std::vector<std::string> names)
{
    // Index 0 is always the recording BottomLayer, so layer i of the result is names[i-1] and each
    // one sits directly on the one before it. A name the factory does not know fails the test, but
    // the loop still goes on.
    std::vector<std::shared_ptr<ProtocolBase>> layers{std::make_shared<BottomLayer>()};
    for (const auto& name : names) {
        auto layer = factory.createProtocol(name);
        EXPECT_TRUE(layer) << name;
        link(layers.back(), layer);
        layers.push_back(layer);
    }
    return layers;
}

// Builds a request-like packet. setData is expected to fill both the data area and
// header.dataSize, which the wire form then carries.
DizPacket message(uint8_t id, uint8_t sub, Bytes data = {}, uint8_t flags = 0)
{
    DizPacket p;
    p.header.id = id;
    p.header.subId = sub;
    p.header.flags = flags;
    p.setData(data);
    return p;
}

// The wire form is the 12-byte header followed by dataSize data bytes. With three data bytes that
// is 15 bytes, as the packet test checks. The result of serialize is not looked at here.
Bytes wire(const DizPacket& p)
{
    Bytes w;
    p.serialize(w);
    return w;
}

} // namespace

// Registering a second time must neither throw nor change the outcome. Each key must build a layer
// both by name and by ProtocolType, and that layer must report the key as its name. Lookup by name
// is case-sensitive: "DIZ" exists but "diz" does not.
TEST(DizLayerRegistration, KeysTypesAndCaseSensitivity)
{
    Unlinker unlinker;
    ProtocolFactory factory;
    registerDizLayers(factory);
    registerDizLayers(factory); // idempotent
    const struct {
        const char* key;
        ProtocolType type;
    } rows[] = {{"FixedFrame", ProtocolType::FixedFrame}, {"SerialFrame", ProtocolType::SerialFrame},
                {"UsbFrame", ProtocolType::UsbFrame}, {"DIZ", ProtocolType::DIZ},
                {"BleFrame", ProtocolType::BleFrame}, {"CRC32Protocol", ProtocolType::CRC32Protocol}};
    for (const auto& row : rows) {
        auto byName = factory.createProtocol(row.key);
        auto byType = factory.createProtocol(row.type);
        ASSERT_TRUE(byName && byType) << row.key;
        EXPECT_EQ(byName->getLayerName(), row.key);
        EXPECT_EQ(byType->getLayerName(), row.key);
    }
    EXPECT_FALSE(factory.createProtocol("diz"));
}

TEST(UsbFrameLayer, SendsFramesOfStoredBytesAndReassembles)
{
    Unlinker unlinker;
    ProtocolFactory factory;
    registerDizLayers(factory);
    auto layers = stack(factory, {"UsbFrame"});
    auto bottom = std::static_pointer_cast<BottomLayer>(layers[0]);
    auto top = std::make_shared<TopLayer>();
    link(layers[1], top);

    // Reserved space beyond the stored bytes must not be sent.
    ProtocolPacket packet(200);
    Bytes data(100);
    std::iota(data.begin(), data.end(), 0);
    packet.put(data.data(), 100);
    // Only the 100 stored bytes are split, not the 200 reserved. Byte 1 of each frame holds that
    // frame's payload length: 54 in the first frame and the remaining 46 in the second, 100 in
    // all.
    ASSERT_EQ(layers[1]->transmitPacket(&packet), 0);
    ASSERT_EQ(bottom->sent.size(), 2u);
    EXPECT_EQ(bottom->sent[0][1], 54);
    EXPECT_EQ(bottom->sent[1][1], 46);

    // Back up in one-byte deliveries.
    for (uint8_t b : bottom->allSent())
        bottom->deliver({b});
    // Feeding the concatenated frames one byte at a time must still yield exactly one reassembled
    // message, equal to the 100 bytes sent.
    ASSERT_EQ(top->received.size(), 1u);
    EXPECT_EQ(top->received[0], data);

    // A failing lower layer stops the message at the first frame.
    bottom->result = -1;
    bottom->sent.clear();
    // The lower layer's -1 is passed straight back. Only the first frame was handed down, so the
    // second frame was never tried.
    EXPECT_EQ(layers[1]->transmitPacket(&packet), -1);
    EXPECT_EQ(bottom->sent.size(), 1u);

    // resetReceive reaches the layer below.
    layers[1]->resetReceive();
    EXPECT_EQ(bottom->resets, 1);
}

TEST(FrameLayers, MissingNeighboursAndEmptyPackets)
{
    Unlinker unlinker;
    const struct {
        std::shared_ptr<ProtocolBase> layer;
        bool emptyDownFails;
    } rows[] = {
        {std::make_shared<UsbFrameProtocol>(64), false},
        {std::make_shared<SerialFrameProtocol>(1024), true},
        {std::make_shared<FixedFrameProtocol>(64), false},
        {std::make_shared<BleFrameProtocol>(20), false},
        {std::make_shared<CRC32Protocol>(), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.layer->getLayerName());
        ProtocolPacket some(Bytes{1, 2, 3, 4, 5, 6}.data(), 6);
        // With no layer linked below, transmit returns -1. With none linked above, receive returns
        // -1 as well.
        EXPECT_EQ(row.layer->transmitPacket(&some), -1);
        ProtocolPacket up(Bytes{0x5D, 0x7E, 0x7A, 1, 2, 3}.data(), 6);
        EXPECT_EQ(row.layer->receivePacket(&up), -1);
        auto bottom = std::make_shared<BottomLayer>();
        link(bottom, row.layer);
        ProtocolPacket empty;
        // An empty packet is refused with -1 by the serial and CRC-32 layers and accepted with 0
        // by the others. In both cases nothing reaches the bottom layer.
        EXPECT_EQ(row.layer->transmitPacket(&empty), row.emptyDownFails ? -1 : 0);
        EXPECT_TRUE(bottom->sent.empty());
    }
    // A four-byte packet is no longer than the CRC-32 trailer alone. It is refused with -1 even
    // though an upper layer is linked.
    auto crc = std::make_shared<CRC32Protocol>();
    link(crc, std::make_shared<TopLayer>());
    ProtocolPacket four(Bytes{1, 2, 3, 4}.data(), 4);
    EXPECT_EQ(crc->receivePacket(&four), -1);
}

TEST(FrameLayers, BleChunksAndFrameSizeLimit)
{
    Unlinker unlinker;
    auto ble = std::make_shared<BleFrameProtocol>(20);
    auto bottom = std::make_shared<BottomLayer>();
    link(bottom, ble);
    Bytes data(45, 0x11);
    ProtocolPacket packet(data.data(), 45);
    ASSERT_EQ(ble->transmitPacket(&packet), 0);
    // BLE chunks carry no header of their own: 45 bytes become 20, 20 and 5, which sum back to 45.
    ASSERT_EQ(bottom->sent.size(), 3u);
    EXPECT_EQ(bottom->sent[0].size(), 20u);
    EXPECT_EQ(bottom->sent[1].size(), 20u);
    EXPECT_EQ(bottom->sent[2].size(), 5u);

    // A frame size of 1024 or 0 is not rejected when the layer is built. Instead it throws
    // AssertException on the first transmit.
    for (unsigned bad : {1024u, 0u}) {
        auto big = std::make_shared<BleFrameProtocol>(bad);
        link(bottom, big);
        EXPECT_THROW(big->transmitPacket(&packet), Tarvo::AssertException);
    }
}

TEST(FrameLayers, FixedFrameLayerSplitsAndChecks)
{
    Unlinker unlinker;
    auto fixed = std::make_shared<FixedFrameProtocol>(64);
    auto bottom = std::make_shared<BottomLayer>();
    auto top = std::make_shared<TopLayer>();
    link(bottom, fixed);
    link(fixed, top);
    Bytes data(61, 0x22);
    ProtocolPacket packet(data.data(), 61);
    ASSERT_EQ(fixed->transmitPacket(&packet), 0);
    // A 64-byte frame carries at most 60 payload bytes, so 61 bytes become frames with length
    // bytes 60 and 1.
    ASSERT_EQ(bottom->sent.size(), 2u);
    EXPECT_EQ(bottom->sent[0][1], 60);
    EXPECT_EQ(bottom->sent[1][1], 1);
    Bytes corrupted = bottom->sent[0];
    corrupted[5] ^= 1;
    bottom->deliver(corrupted);
    bottom->deliver(bottom->sent[1]);
    // Each frame is checked on its own. The first frame, with byte 5 flipped, is discarded, and
    // the intact second frame is passed up alone as the one-byte message {0x22}.
    ASSERT_EQ(top->received.size(), 1u);
    EXPECT_EQ(top->received[0], Bytes{0x22});
}

// The BLE stack: CRC-32 trailer, serial frame, 20-byte chunks; and back.
TEST(FrameLayers, BleStackRoundTrip)
{
    Unlinker unlinker;
    ProtocolFactory factory;
    registerDizLayers(factory);
    // The tx and rx stacks are built separately, each with its own BottomLayer. The sender's
    // output is therefore only seen by rx when the test hands it over by hand.
    auto tx = stack(factory, {"BleFrame", "SerialFrame", "CRC32Protocol", "DIZ"});
    auto rx = stack(factory, {"BleFrame", "SerialFrame", "CRC32Protocol", "DIZ"});
    auto txBottom = std::static_pointer_cast<BottomLayer>(tx[0]);
    auto rxBottom = std::static_pointer_cast<BottomLayer>(rx[0]);
    auto txDiz = std::static_pointer_cast<DizProtocol>(tx.back());
    auto rxDiz = std::static_pointer_cast<DizProtocol>(rx.back());

    DizPacket p = message(3, 1);
    ASSERT_EQ(txDiz->transmitPacket(&p, true), 0);
    std::size_t total = 0;
    for (const auto& chunk : txBottom->sent) {
        EXPECT_LE(chunk.size(), 20u);
        total += chunk.size();
    }
    // At least 18 bytes: the 12-byte header, the 4-byte CRC-32 trailer and two frame delimiters,
    // plus escape bytes if any.
    EXPECT_GE(total, 18u); // 12 + 4 trailer + 2 flags, plus any escapes

    // The device side sees a PC message; flip it to a device answer so the
    // receiving layer keeps it (its own messages would be echoes).
    Bytes framed = txBottom->allSent();
    SerialFrameDecoder decoder;
    Bytes payload;
    decoder.feed(framed.data(), framed.size(), [&](Bytes& f) { payload = f; });
    ASSERT_EQ(stripCrc32Trailer(payload), Crc32Check::Ok);
    // Byte 2 of the header is the flags byte, as the wire-order test shows. The trailer is
    // recomputed after the change and the frame re-encoded, then delivered in 20-byte slices like
    // BLE chunks.
    payload[2] = DIZ_FLAG_DEVICE | DIZ_FLAG_ACK;
    appendCrc32Trailer(payload);
    const Bytes answer = encodeSerialFrame(payload.data(), payload.size());
    for (std::size_t i = 0; i < answer.size(); i += 20)
        rxBottom->deliver(Bytes(answer.begin() + i, answer.begin() + std::min(answer.size(), i + 20)));
    DizPacket got;
    ASSERT_TRUE(rxDiz->getReceivedPacket(got));
    EXPECT_EQ(got.header.id, 3);
    EXPECT_EQ(got.header.subId, 1);

    // A flipped data bit under the CRC drops the message silently.
    Bytes bad = payload;
    // Byte 1 is the subId. The old trailer no longer matches, so the CRC layer drops the frame:
    // nothing is queued and nothing is thrown.
    bad[1] ^= 0x04;
    const Bytes badFrame = encodeSerialFrame(bad.data(), bad.size());
    rxBottom->deliver(badFrame);
    EXPECT_FALSE(rxDiz->hasReceivedPackets());
}

// Each test gets a fresh bottom and DIZ layer, linked in SetUp. deliver splits bytes into pieces
// of up to chunk bytes, and drain pops every queued packet.
class DizLayerTest : public testing::Test {
protected:
    void SetUp() override
    {
        link(bottom, diz);
    }
    void deliver(const Bytes& bytes, std::size_t chunk = 1024)
    {
        for (std::size_t i = 0; i < bytes.size(); i += chunk)
            bottom->deliver(Bytes(bytes.begin() + i, bytes.begin() + std::min(bytes.size(), i + chunk)));
    }
    std::vector<DizPacket> drain()
    {
        std::vector<DizPacket> out;
        DizPacket p;
        while (diz->getReceivedPacket(p))
            out.push_back(p);
        return out;
    }
    Unlinker unlinker;
    std::shared_ptr<BottomLayer> bottom = std::make_shared<BottomLayer>();
    std::shared_ptr<DizProtocol> diz = std::make_shared<DizProtocol>();
};

TEST_F(DizLayerTest, ReceiveSizesChunkingAndOversize)
{
    deliver(wire(message(1, 3, {}, DIZ_FLAG_DEVICE)));
    // A header with dataSize 0 is a complete message, with no data bytes to wait for.
    EXPECT_EQ(drain().size(), 1u); // header alone completes a message

    // The largest accepted size, 1044, is delivered one byte at a time and must arrive whole.
    deliver(wire(message(4, 0, Bytes(1044, 0x5A), DIZ_FLAG_DEVICE)), 1);
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header.dataSize, 1044u);
    EXPECT_EQ(got[0].data[1043], 0x5A);

    Bytes oversize(12, 0);
    oversize[8] = 0x15;
    oversize[9] = 0x04; // 1045
    // Bytes 8 and 9 give dataSize 0x0415 = 1045, one past the limit. The layer resets the receiver
    // below it, counted in resets, and the following message still parses.
    deliver(oversize);
    EXPECT_EQ(bottom->resets, 1);
    deliver(wire(message(2, 2, {7}, DIZ_FLAG_DEVICE)));
    got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header.id, 2);
}

TEST_F(DizLayerTest, EchoesAreDropped)
{
    for (uint8_t flags : {0x01, 0x03, 0x02, 0x00, 0x09})
        deliver(wire(message(5, flags, {}, flags)));
    std::vector<uint8_t> kept;
    for (const auto& p : drain())
        kept.push_back(p.header.flags);
    EXPECT_EQ(kept, (std::vector<uint8_t>{0x03, 0x02, 0x00}));
}

TEST_F(DizLayerTest, QueueIsBounded)
{
    Bytes many;
    // Each message gets its own packet number, so the test can tell which ones survived the bound.
    for (std::size_t i = 0; i < DizProtocol::kMaxReceivedQueue + 10; ++i) {
        DizPacket p = message(1, 0, {}, DIZ_FLAG_DEVICE);
        p.header.packetNumber = static_cast<uint16_t>(i);
        const Bytes w = wire(p);
        many.insert(many.end(), w.begin(), w.end());
    }
    deliver(many);
    const auto got = drain();
    ASSERT_EQ(got.size(), DizProtocol::kMaxReceivedQueue);
    // kMaxReceivedQueue + 10 messages arrive and only kMaxReceivedQueue are kept. The last kept
    // one carries number kMaxReceivedQueue + 9, so the oldest ones are discarded, not the newest.
    EXPECT_EQ(got.back().header.packetNumber, DizProtocol::kMaxReceivedQueue + 9); // newest kept
}

// The own flag only tells echoes: a bridge's layer (own flag 0) answers as
// the computer like any other.
TEST_F(DizLayerTest, AnswersCarryTheComputersFlagWhateverTheOwnFlag)
{
    for (uint8_t own : {uint8_t(DIZ_FLAG_PC), uint8_t(0)}) {
        SCOPED_TRACE(int(own));
        diz->setOwnFlag(own);
        const DizPacket request = message(18, 1, {9}, 0x16);
        ASSERT_EQ(diz->transmitAckFor(&request), 0);
        ASSERT_EQ(diz->transmitErrorFor(&request, DIZ_ERROR_FLAG_FAILED), 0);
        const auto& s = bottom->sent;
        DizPacket ack, error;
        ASSERT_EQ(DizPacket::parse(s[s.size() - 2].data(), s[s.size() - 2].size(), ack), DizPacket::ParseResult::Ok);
        ASSERT_EQ(DizPacket::parse(s.back().data(), s.back().size(), error), DizPacket::ParseResult::Ok);
        // Request flags 0x16 keep only their bits above the low three, which gives 0x10. The ack
        // adds ACK (0x08) and PC (0x01) to make 0x19. The error adds only PC, making 0x11,
        // whichever own flag is set.
        EXPECT_EQ(ack.header.flags, 0x19);
        EXPECT_EQ(error.header.flags, 0x11);
    }
}

TEST_F(DizLayerTest, TransmitNumbersStampsAndAnswers)
{
    diz->setConnectionId(0x0405);
    DizPacket a = message(3, 1, {1, 2});
    DizPacket b = message(3, 1);
    ASSERT_EQ(diz->transmitPacket(&a, true), 0);
    ASSERT_EQ(diz->transmitPacket(&b, true), 0);
    // Numbered sends take consecutive numbers from the layer's counter and get the PC flag. The
    // counter overwrites whatever number the caller put in the packet.
    EXPECT_EQ(b.header.packetNumber, static_cast<uint16_t>(a.header.packetNumber + 1));
    EXPECT_EQ(a.header.flags & DIZ_FLAG_PC, DIZ_FLAG_PC);
    ASSERT_EQ(bottom->sent.size(), 2u);
    DizPacket onWire;
    ASSERT_EQ(DizPacket::parse(bottom->sent[0].data(), bottom->sent[0].size(), onWire), DizPacket::ParseResult::Ok);
    EXPECT_EQ(onWire.header.connectionId, 0x0405);
    EXPECT_EQ(onWire.dataBytes(), (Bytes{1, 2}));

    // The counter is 16 bits wide: 65535 is used, and the next number wraps to 0.
    diz->setPacketCounter(65535);
    ASSERT_EQ(diz->transmitPacket(&a, true), 0);
    ASSERT_EQ(diz->transmitPacket(&b, true), 0);
    EXPECT_EQ(a.header.packetNumber, 65535);
    EXPECT_EQ(b.header.packetNumber, 0);

    // Unnumbered keeps the caller's number.
    DizPacket c = message(3, 1);
    c.header.packetNumber = 77;
    // Passing false sends the packet with the number the caller set, 77 here.
    ASSERT_EQ(diz->transmitPacket(&c, false), 0);
    EXPECT_EQ(c.header.packetNumber, 77);

    DizPacket request = message(18, 1, {9, 9}, 0x16);
    request.header.packetNumber = 0x1234;
    ASSERT_EQ(diz->transmitAckFor(&request), 0);
    ASSERT_EQ(diz->transmitErrorFor(&request, DIZ_ERROR_FLAG_FAILED), 0);
    DizPacket ack, error;
    const auto& s = bottom->sent;
    ASSERT_EQ(DizPacket::parse(s[s.size() - 2].data(), s[s.size() - 2].size(), ack), DizPacket::ParseResult::Ok);
    ASSERT_EQ(DizPacket::parse(s.back().data(), s.back().size(), error), DizPacket::ParseResult::Ok);
    // The ack copies the request's number 0x1234 and carries no data. Its connection id comes from
    // the layer, 0x0405, not from the request.
    EXPECT_EQ(ack.header.flags, 0x19);
    EXPECT_EQ(ack.header.packetNumber, 0x1234);
    EXPECT_EQ(ack.header.dataSize, 0u);
    EXPECT_EQ(ack.header.connectionId, 0x0405);
    EXPECT_EQ(error.header.flags, (0x16 & 0xF8) | DIZ_FLAG_PC);
    EXPECT_EQ(error.header.errorFlags, DIZ_ERROR_FLAG_FAILED);
    EXPECT_EQ(error.header.subId, 1);

    // Nothing that could read past the data area leaves the layer.
    DizPacket bad = message(3, 1);
    // A dataSize past kDizMaxDataSize is refused with -1 before anything is handed to the bottom
    // layer.
    bad.header.dataSize = kDizMaxDataSize + 1;
    const auto before = bottom->sent.size();
    EXPECT_EQ(diz->transmitPacket(&bad, true), -1);
    EXPECT_EQ(bottom->sent.size(), before);
    // A plain ProtocolPacket with no DIZ header is refused with -1 by the one-argument transmit.
    ProtocolPacket raw;
    EXPECT_EQ(diz->transmitPacket(&raw), -1);
}

TEST_F(DizLayerTest, MissingLowerLayer)
{
    // With no layer linked below, both numbered transmits and acks return -1.
    auto alone = std::make_shared<DizProtocol>();
    DizPacket p = message(1, 0);
    EXPECT_EQ(alone->transmitPacket(&p, true), -1);
    EXPECT_EQ(alone->transmitAckFor(&p), -1);
}
} // namespace tests_Transport_test_diz_layers
