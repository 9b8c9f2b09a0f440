// The DIZ host over a real TCP link to the device simulator.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "Tarvo/Vuduzudad/Port/NetworkPort.h"
#include "Tarvo/Vuduzudad/Port/PortInfo.h"
#include "Tarvo/Vuduzudad/Protocol/DizHost.h"
#include "Tarvo/Vuduzudad/Protocol/DizLayerRegistration.h"
#include "Tarvo/Vuduzudad/Protocol/DizProtocol.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "support/DizHostStack.h"
#include "support/DizSimulator.h"
#include "LogCapture.h"

namespace tests_Transport_test_diz_host {
using namespace std::chrono_literals;
using namespace Vuduzudad;
using TestSupport::DizSimulator;
using Bytes = std::vector<uint8_t>;
namespace asio = boost::asio;

namespace {

// What a task would do: register for a class, send, poll until answered.
struct Answers {
    // Guards both vectors: the handler can run on the host's poll thread while the test thread
    // reads count().
    std::mutex lock;
    std::vector<DizPacket> packets;
    // Records which thread ran each handler, so tests can tell answers handled on the polling test
    // thread from requests run on the host's own thread.
    std::vector<std::thread::id> threads;

    // Matches the host's handler signature. user is the Answers given to addHandler, and returning
    // true reports the packet as handled.
    static bool handler(void* user, DizPacket& packet, std::shared_ptr<DizHost>)
    {
        auto* self = static_cast<Answers*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->packets.push_back(packet);
        self->threads.push_back(std::this_thread::get_id());
        return true;
    }
    // Takes the lock because pollUntil predicates call this while another thread may still be
    // appending.
    std::size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return packets.size();
    }
};

// Polls until `done` or a bound of polls passes; the bound only stops a
// broken build from hanging, it asserts nothing about speed.
template <typename Done>
int32_t pollUntil(DizHost& host, Done done, int bound = 500)
{
    // Stays 0 if done() is already true before the first poll, or if every poll returned 0.
    int32_t result = 0;
    for (int i = 0; i < bound && !done(); ++i) {
        result = host.poll(10);
        // A nonzero poll result, such as -3 for a lost link, ends the loop at once and is returned
        // to the caller.
        if (result != 0)
            break;
    }
    return result;
}

// Each test runs once per simulator stack, so both framings pass through the same host code.
class DizHostTest : public testing::TestWithParam<DizSimulator::Stack> {
protected:
    void SetUp() override
    {
        // Layers must be registered in the app factory before stackDizHost looks up the keys for
        // this stack. ASSERT_NO_FATAL_FAILURE stops SetUp if a helper fails an assertion.
        sim = std::make_unique<DizSimulator>(GetParam());
        registerDizLayers(ProtocolFactory::appInstance());
        ASSERT_NO_FATAL_FAILURE(TestSupport::connectToSimulator(*sim, io, info, port));
        ASSERT_NO_FATAL_FAILURE(
            TestSupport::stackDizHost(port, TestSupport::dizLayerKeys(GetParam()), host));
    }

    void TearDown() override
    {
        // The host is unstacked before the port is closed. port can still be null if SetUp stopped
        // before connecting.
        TestSupport::unstackDizHost(host, port);
        if (port)
            port->close();
    }

    // Builds a request that asks for an acknowledgement. The simulator's record shows DIZ_FLAG_PC
    // added to these flags on the wire.
    DizPacket request(uint8_t id, uint8_t sub, Bytes data = {})
    {
        DizPacket p;
        p.header.id = id;
        p.header.subId = sub;
        p.header.flags = DIZ_FLAG_REQUIRE_ACK;
        p.setData(data);
        return p;
    }

    std::unique_ptr<DizSimulator> sim;
    std::shared_ptr<asio::io_context> io;
    std::unique_ptr<NetworkPortInfo> info;
    std::shared_ptr<NetworkPort> port;
    std::shared_ptr<DizHost> host;
};

} // namespace

TEST_P(DizHostTest, AnswerIsHandledOnTheWaitingThread)
{
    // The canned data the simulator returns for this id and sub-id pair.
    sim->setReply(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_GET_BATTERY_STATUS, {0x00, 0x57});
    Answers answers;
    host->addHandler(DIZ_MSG_ID_SET, &Answers::handler, &answers);
    DizPacket p = request(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_GET_BATTERY_STATUS);
    ASSERT_EQ(host->transmitRequest(p), 0);
    // Returns 0 because the answer is routed during a poll on this thread, before any link error.
    EXPECT_EQ(pollUntil(*host, [&] { return answers.count() == 1; }), 0);
    ASSERT_EQ(answers.count(), 1u);
    // The handler ran on the polling test thread, so answers wait for the task's poll instead of
    // running on the host's thread.
    EXPECT_EQ(answers.threads[0], std::this_thread::get_id());
    const DizPacket& a = answers.packets[0];
    EXPECT_EQ(a.header.flags, DIZ_FLAG_DEVICE | DIZ_FLAG_ACK);
    // The answer echoes the number the request went out with.
    EXPECT_EQ(a.header.packetNumber, p.header.packetNumber);
    EXPECT_EQ(a.dataBytes(), (Bytes{0x00, 0x57}));
    EXPECT_EQ(host->poll(0), 0); // nothing queued: returns at once

    const auto recorded = sim->requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].header.flags, DIZ_FLAG_PC | DIZ_FLAG_REQUIRE_ACK);
    host->removeHandler(DIZ_MSG_ID_SET);
}

TEST_P(DizHostTest, AnswersWaitInTheQueueUntilTheTaskPolls)
{
    // Two answers reach the host while the task does not poll; the second
    // closes the link. Once the poll thread has ended, both are known to sit
    // in the task's queue, handled by nobody, and one poll hands over both,
    // in the order they came, before it reports the link gone.
    DizSimulator::Fault closing;
    // One SYSTEM request is answered, and then the simulator closes the connection.
    closing.id = DIZ_MSG_ID_SYSTEM;
    closing.count = 1;
    closing.closeAfterReply = true;
    sim->addFault(closing);
    sim->setReply(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_GET_BATTERY_STATUS, {0x00, 0x57});
    Answers answers;
    host->addHandler(DIZ_MSG_ID_SET, &Answers::handler, &answers);
    host->addHandler(DIZ_MSG_ID_SYSTEM, &Answers::handler, &answers);
    DizPacket battery = request(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_GET_BATTERY_STATUS);
    ASSERT_EQ(host->transmitRequest(battery), 0);
    DizPacket reset = request(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_RESET);
    ASSERT_EQ(host->transmitRequest(reset), 0);
    // Waits up to 1000 × 10 ms for the host's poll thread to end after the link closes.
    for (int i = 0; i < 1000 && host->isRunning(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(host->isRunning());
    // No answer is handled yet, because nothing has polled.
    EXPECT_EQ(answers.count(), 0u);

    // A single poll routes both queued answers and then reports the lost link with -3.
    EXPECT_EQ(host->poll(0), -3);
    ASSERT_EQ(answers.count(), 2u);
    // The battery answer came first and is handled first.
    EXPECT_EQ(answers.packets[0].header.id, DIZ_MSG_ID_SET);
    EXPECT_EQ(answers.packets[0].dataBytes(), (Bytes{0x00, 0x57}));
    EXPECT_EQ(answers.packets[1].header.id, DIZ_MSG_ID_SYSTEM);
    EXPECT_EQ(answers.threads[0], std::this_thread::get_id());
    host->removeHandler(DIZ_MSG_ID_SET);
    host->removeHandler(DIZ_MSG_ID_SYSTEM);
}

TEST_P(DizHostTest, SecondRegistrationForAClassIsIgnored)
{
    Answers first, second;
    host->addHandler(DIZ_MSG_ID_SET, &Answers::handler, &first);
    // The second registration comes from another thread. The join makes sure it is done before the
    // request goes out.
    std::thread other([&] { host->addHandler(DIZ_MSG_ID_SET, &Answers::handler, &second); });
    other.join();
    DizPacket p = request(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_GET_TIME);
    ASSERT_EQ(host->transmitRequest(p), 0);
    pollUntil(*host, [&] { return first.count() == 1; });
    EXPECT_EQ(first.count(), 1u);
    // The first registration for the class is kept, so the second handler never runs.
    EXPECT_EQ(second.count(), 0u);
}

TEST_P(DizHostTest, StaleDuplicateAndLateAnswersAreDropped)
{
    DizSimulator::Fault noisy;
    noisy.count = 1;
    // Each fault applies to one reply. This one makes the first request's answer arrive after a
    // stale answer and be repeated.
    noisy.staleFirst = true; // an answer to the previous number arrives first
    noisy.duplicates = 2;    // and the real answer three times
    sim->addFault(noisy);
    DizSimulator::Fault wrong;
    wrong.count = 1;
    // The next reply's packet number is off by 3, so it matches no outstanding request.
    wrong.packetNumberOffset = 3;
    sim->addFault(wrong);
    Answers answers;
    host->addHandler(DIZ_MSG_ID_FLASH, &Answers::handler, &answers);

    DizPacket p = request(DIZ_MSG_ID_FLASH, DIZ_MSG_SUBID_READ, {0, 0x10, 0, 0, 4, 0, 0, 0});
    ASSERT_EQ(host->transmitRequest(p), 0);
    // The first real answer arrives; its stale predecessor and repeats are meant to be dropped
    // around it.
    pollUntil(*host, [&] { return answers.count() >= 1; });
    // Let the duplicates arrive and be judged, then check nothing got through.
    DizPacket second = request(DIZ_MSG_ID_FLASH, DIZ_MSG_SUBID_READ);
    ASSERT_EQ(host->transmitRequest(second), 0); // answered with a wrong number
    DizPacket third = request(DIZ_MSG_ID_FLASH, DIZ_MSG_SUBID_READ);
    ASSERT_EQ(host->transmitRequest(third), 0);
    // The third request's correctly numbered answer is the only other one that should get through.
    pollUntil(*host, [&] { return answers.count() >= 2; });
    // Once the simulator has all three requests, poll(20) gives any late repeats time to arrive
    // and be judged.
    ASSERT_TRUE(sim->waitForReceived(3, 5s));
    host->poll(20);
    // Only p's and third's answers get through. The stale, repeated and misnumbered replies are
    // all dropped.
    ASSERT_EQ(answers.count(), 2u);
    EXPECT_EQ(answers.packets[0].header.packetNumber, p.header.packetNumber);
    EXPECT_EQ(answers.packets[1].header.packetNumber, third.header.packetNumber);
}

TEST_P(DizHostTest, ForeignConnectionIsDroppedExceptForQuery)
{
    // The host stamps 5 on outgoing requests, as checked against the simulator's record below.
    host->setConnectionId(5);
    EXPECT_EQ(host->getConnectionId(), 5);
    // Every answer comes back with connection id 9, which differs from the host's 5.
    sim->setConnectionId(9);
    Answers query, set;
    host->addHandler(DIZ_MSG_ID_QUERY, &Answers::handler, &query);
    host->addHandler(DIZ_MSG_ID_SET, &Answers::handler, &set);
    DizPacket q = request(DIZ_MSG_ID_QUERY, DIZ_MSG_SUBID_QUERY);
    DizPacket s = request(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_GET_DATE);
    // The SET request goes first, so its answer, which carries a foreign connection id, is dropped
    // before the query's answer arrives.
    ASSERT_EQ(host->transmitRequest(s), 0);
    ASSERT_EQ(host->transmitRequest(q), 0);
    pollUntil(*host, [&] { return query.count() == 1; });
    // The extra poll gives a wrongly accepted SET answer a chance to show up.
    host->poll(20);
    ASSERT_EQ(query.count(), 1u);
    EXPECT_EQ(query.packets[0].header.connectionId, 9);
    EXPECT_EQ(set.count(), 0u);
    EXPECT_EQ(sim->requests().at(0).header.connectionId, 5);
}

TEST_P(DizHostTest, DeviceRequestRunsOnPollThreadAndIsAcknowledged)
{
    std::promise<std::thread::id> ran;
    struct Context {
        std::promise<std::thread::id>* ran;
    } context{&ran};
    // Handles a request the device starts with id 18. It acknowledges through the DIZ layer and
    // reports which thread it ran on.
    host->addRequestHandler(18, [](void* user, DizPacket& packet, std::shared_ptr<DizHost> h) {
        auto* c = static_cast<Context*>(user);
        h->getDizLayer()->transmitAckFor(&packet);
        c->ran->set_value(std::this_thread::get_id());
        return true;
    }, &context);
    uint16_t number = 0;
    // number receives the packet number the simulator used, so the acknowledgement can be matched
    // to it.
    ASSERT_TRUE(sim->sendDeviceRequest(18, 1, {1, 2, 3}, DIZ_FLAG_DEVICE | DIZ_FLAG_REQUIRE_ACK, &number));
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    // Device requests run on the host's poll thread, not on the test thread.
    EXPECT_NE(future.get(), std::this_thread::get_id());
    ASSERT_TRUE(sim->waitForReceived(1, 5s));
    const DizPacket ack = sim->received().at(0);
    EXPECT_EQ(ack.header.id, 18);
    EXPECT_EQ(ack.header.subId, 1);
    // The acknowledgement repeats the request's id, sub-id and packet number, with PC and ACK
    // flags.
    EXPECT_EQ(ack.header.packetNumber, number);
    EXPECT_EQ(ack.header.flags, DIZ_FLAG_PC | DIZ_FLAG_ACK);
    host->removeRequestHandler(18);
}

TEST_P(DizHostTest, DamagedAndOversizeAnswersAreDroppedAndLinkRecovers)
{
    // Two one-shot faults: a damaged frame and an oversize one. The test expects only the third
    // request's answer to arrive.
    DizSimulator::Fault corrupt;
    corrupt.count = 1;
    corrupt.corruptFrame = true;
    sim->addFault(corrupt);
    DizSimulator::Fault oversize;
    oversize.count = 1;
    oversize.oversize = true;
    sim->addFault(oversize);
    Answers answers;
    host->addHandler(DIZ_MSG_ID_SET, &Answers::handler, &answers);
    for (int i = 0; i < 3; ++i) {
        DizPacket p = request(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_GET_TIME);
        ASSERT_EQ(host->transmitRequest(p), 0);
        // Waiting for each request to reach the simulator keeps replies in request order before
        // polling.
        ASSERT_TRUE(sim->waitForReceived(i + 1, 5s));
        if (i == 2)
            pollUntil(*host, [&] { return answers.count() == 1; });
        else
            host->poll(20);
    }
    ASSERT_EQ(answers.count(), 1u);
    EXPECT_EQ(answers.packets[0].header.packetNumber, sim->requests().at(2).header.packetNumber);
}

TEST_P(DizHostTest, LostPortMakesWaitingPollReturnMinusThree)
{
    Answers answers;
    host->addHandler(DIZ_MSG_ID_SET, &Answers::handler, &answers);
    // The simulator swallows the next request, so the poll below can only end through the
    // disconnect.
    sim->addFault([] { DizSimulator::Fault f; f.silent = true; return f; }());
    DizPacket p = request(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_GET_TIME);
    ASSERT_EQ(host->transmitRequest(p), 0);
    ASSERT_TRUE(sim->waitForReceived(1, 5s));
    // A 60 s poll on another thread must wake when the port is lost.
    auto waiter = std::async(std::launch::async, [&] { return host->poll(60000); });
    sim->disconnect();
    // The 30 s bound is shorter than the poll's timeout, so readiness here comes from the
    // disconnect, not from the timeout.
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), -3);
    // Once the link is lost, every later poll returns -3 without waiting.
    EXPECT_EQ(host->poll(60000), -3); // at once, for any thread
    // Release after the poll thread ended on its own.
    host->releasePort();
    // After release, the DIZ layer is gone and the connection id reads 0.
    EXPECT_FALSE(host->getDizLayer());
    EXPECT_EQ(host->getConnectionId(), 0);
}

TEST_P(DizHostTest, ReleaseWhileTaskRoutesItsLastMessage)
{
    struct Context {
        std::promise<void> entered;
        std::shared_ptr<DizHost> host;
        std::atomic<bool> finished{false};
    } context;
    // The context's copy keeps the host alive until the end of the test.
    context.host = host;
    host->addHandler(DIZ_MSG_ID_SET, [](void* user, DizPacket&, std::shared_ptr<DizHost> h) {
        auto* c = static_cast<Context*>(user);
        // Signals the releaser thread to call releasePort.
        c->entered.set_value();
        // Wait until the release has begun, then use the host lock: the
        // release must not hold it while it waits for us.
        while (h->isRunning())
            std::this_thread::yield();
        // Both calls take the host lock. The handler finishes only if releasePort does not hold
        // that lock while it waits for this poll to end.
        h->removeHandler(DIZ_MSG_ID_SET);
        (void)h->getConnectionId();
        c->finished = true;
        return true;
    }, &context);
    DizPacket p = request(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_GET_TIME);
    ASSERT_EQ(host->transmitRequest(p), 0);
    auto entered = context.entered.get_future();
    auto releaser = std::async(std::launch::async, [&] {
        entered.wait();
        host->releasePort();
    });
    // The poll loop stops once the handler has finished or the release ends the link.
    const int32_t result = pollUntil(*host, [&] { return context.finished.load(); });
    ASSERT_EQ(releaser.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(context.finished.load());
    // Either outcome is accepted, depending on whether the release ended the link before the poll
    // returned.
    EXPECT_TRUE(result == 0 || result == -3);
    // After release, the host refuses to poll.
    EXPECT_EQ(host->poll(0), -3);
    context.host.reset();
}

TEST_P(DizHostTest, LastReferenceDroppedOnPollThread)
{
    struct Context {
        std::promise<void> entered;
        std::promise<void> proceed;
    } context;
    // Holds the poll thread inside the handler until the test drops its reference.
    host->addRequestHandler(18, [](void* user, DizPacket&, std::shared_ptr<DizHost>) {
        auto* c = static_cast<Context*>(user);
        c->entered.set_value();
        c->proceed.get_future().wait();
        return true;
    }, &context);
    ASSERT_TRUE(sim->sendDeviceRequest(18, 0));
    ASSERT_EQ(context.entered.get_future().wait_for(10s), std::future_status::ready);
    std::weak_ptr<DizHost> weak = host;
    host.reset(); // the poll thread now holds the last references
    context.proceed.set_value();
    // Waits up to 5 s for the host to be destroyed once the poll thread lets go.
    for (int i = 0; i < 5000 && !weak.expired(); ++i)
        std::this_thread::sleep_for(1ms);
    // Expiry shows that destroying the host from its own poll thread completes.
    EXPECT_TRUE(weak.expired());
}

TEST_P(DizHostTest, EveryPartOfAMultiPartReplyIsDeliveredAndOnlyARepeatedFinalIsDropped)
{
    // Two erased pages read alike: the first two parts are byte for byte the
    // same. The device then repeats its final part.
    DizSimulator* simulator = sim.get();
    // The responder sends all four packets itself: two identical continued parts and the final
    // part twice. It then returns nullopt.
    sim->setResponder(DIZ_MSG_ID_FLASH, DIZ_MSG_SUBID_READ,
                      [simulator](const DizPacket& request) -> std::optional<DizSimulator::Reply> {
        DizPacket part;
        part.header = request.header;
        part.header.flags = DIZ_FLAG_DEVICE | DIZ_FLAG_ACK | DIZ_FLAG_DATA_CONTINUE;
        part.setData(Bytes(16, 0xFF));
        DizPacket last = part;
        last.header.flags = DIZ_FLAG_DEVICE | DIZ_FLAG_ACK;
        last.setData(Bytes{1, 2, 3});
        simulator->sendPacket(part);
        simulator->sendPacket(part);
        simulator->sendPacket(last);
        simulator->sendPacket(last);
        return std::nullopt;
    });
    Answers answers;
    host->addHandler(DIZ_MSG_ID_FLASH, &Answers::handler, &answers);
    DizPacket p = request(DIZ_MSG_ID_FLASH, DIZ_MSG_SUBID_READ, {0, 0, 0, 0, 16, 0, 0, 0});
    ASSERT_EQ(host->transmitRequest(p), 0);
    // Both identical continued parts count; only the repeated final part is meant to be dropped.
    pollUntil(*host, [&] { return answers.count() >= 3; });
    host->poll(50); // room for the repeat to arrive and be judged
    ASSERT_EQ(answers.count(), 3u);
    EXPECT_EQ(answers.packets[0].dataBytes(), Bytes(16, 0xFF));
    EXPECT_EQ(answers.packets[1].dataBytes(), Bytes(16, 0xFF));
    EXPECT_EQ(answers.packets[2].dataBytes(), (Bytes{1, 2, 3}));
    // Delivered parts keep their continue flag, so a handler can tell a middle part from the last.
    EXPECT_NE(answers.packets[1].header.flags & DIZ_FLAG_DATA_CONTINUE, 0);
    EXPECT_EQ(answers.packets[2].header.flags & DIZ_FLAG_DATA_CONTINUE, 0);

    // The next request gets its answer again (the final-part mark is per
    // request).
    DizPacket next = request(DIZ_MSG_ID_FLASH, DIZ_MSG_SUBID_READ, {0, 0, 0, 0, 16, 0, 0, 0});
    ASSERT_EQ(host->transmitRequest(next), 0);
    // Three more answers for the second request make six.
    pollUntil(*host, [&] { return answers.count() >= 6; });
    EXPECT_EQ(answers.count(), 6u);
    host->removeHandler(DIZ_MSG_ID_FLASH);
}

TEST_P(DizHostTest, AnswerSentJustBeforeTheLinkClosesReachesTheTask)
{
    // The next reply is sent, and then the connection is closed.
    DizSimulator::Fault closing;
    closing.count = 1;
    closing.closeAfterReply = true;
    sim->addFault(closing);
    Answers answers;
    host->addHandler(DIZ_MSG_ID_SYSTEM, &Answers::handler, &answers);
    DizPacket p = request(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_RESET);
    ASSERT_EQ(host->transmitRequest(p), 0);
    int32_t result = 0;
    // Polls until a nonzero result. The closed link should produce -3.
    for (int i = 0; i < 500 && result == 0; ++i)
        result = host->poll(10);
    EXPECT_EQ(result, -3);
    // The answer sent just before the close is still delivered before -3 is reported.
    ASSERT_EQ(answers.count(), 1u);
    EXPECT_EQ(answers.packets[0].header.packetNumber, p.header.packetNumber);
    // The poll thread ended with the link; the host says so.
    EXPECT_FALSE(host->isRunning());
    host->removeHandler(DIZ_MSG_ID_SYSTEM);
}

TEST_P(DizHostTest, ReleaseFromThePollThreadIsRefused)
{
    LogCapture log;
    std::promise<void> handled;
    host->addRequestHandler(18, [](void* user, DizPacket&, std::shared_ptr<DizHost> h) {
        // Releasing from the poll thread is refused and logged, and the handler carries on.
        h->releasePort();
        static_cast<std::promise<void>*>(user)->set_value();
        return true;
    }, &handled);
    ASSERT_TRUE(sim->sendDeviceRequest(18, 0));
    ASSERT_EQ(handled.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(log.contains("DizHost::releasePort: called on the poll thread, refused"));
    // Still serving answers.
    EXPECT_TRUE(host->isRunning());
    // The refused release left the layer in place.
    ASSERT_TRUE(host->getDizLayer());
    Answers answers;
    host->addHandler(DIZ_MSG_ID_SET, &Answers::handler, &answers);
    DizPacket p = request(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_GET_TIME);
    ASSERT_EQ(host->transmitRequest(p), 0);
    pollUntil(*host, [&] { return answers.count() == 1; });
    EXPECT_EQ(answers.count(), 1u);
    host->removeRequestHandler(18);
    host->removeHandler(DIZ_MSG_ID_SET);
    // Released from here, then dropped: the poll thread is joined, nothing
    // runs on into a freed host (checked by the sanitizer builds).
    host->releasePort();
    // A release from the test thread ends the poll thread.
    EXPECT_FALSE(host->isRunning());
}

// Runs every DizHostTest on both the USB framing and the CRC32 serial framing.
INSTANTIATE_TEST_SUITE_P(Stacks, DizHostTest,
                         testing::Values(DizSimulator::Stack::UsbFrame, DizSimulator::Stack::SerialFrameCrc32));
} // namespace tests_Transport_test_diz_host
