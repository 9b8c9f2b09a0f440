// The DIZ host's poll thread while nothing happens: it sleeps on the port
// until data arrives, a request goes out or the host stops, instead of
// polling the port every millisecond. Over a real TCP link to the device
// simulator; the port counts how often the thread polls it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "Tarvo/Vuduzudad/Port/NetworkPort.h"
#include "Tarvo/Vuduzudad/Port/PortInfo.h"
#include "Tarvo/Vuduzudad/Protocol/DizHost.h"
#include "Tarvo/Vuduzudad/Protocol/DizLayerRegistration.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "support/DizHostStack.h"
#include "support/DizSimulator.h"

namespace tests_Transport_test_diz_host_idle {
using namespace std::chrono_literals;
using namespace Vuduzudad;
using TestSupport::DizSimulator;

namespace {

// A network port that counts its polls and can pretend it cannot wait for
// data, as the ports without a descriptor to wait on.
class CountingPort : public NetworkPort {
public:
    using NetworkPort::NetworkPort;
    bool poll() override
    {
        ++polls;
        return NetworkPort::poll();
    }
    bool waitReadable(int wakeFd, unsigned timeoutMs) override
    {
        return canWait && NetworkPort::waitReadable(wakeFd, timeoutMs);
    }
    std::atomic<unsigned> polls{0};
    bool canWait = true;
};

struct Answers {
    std::atomic<int> count{0};
    static bool handler(void* user, DizPacket&, std::shared_ptr<DizHost>)
    {
        ++static_cast<Answers*>(user)->count;
        return true;
    }
};

class DizHostIdle : public testing::Test {
protected:
    // Far longer than any test waits: only a wake can end the thread's wait.
    static constexpr unsigned kLongIdleWaitMs = 600000;

    void SetUp() override { sim = std::make_unique<DizSimulator>(); }

    void connect(bool canWait)
    {
        registerDizLayers(ProtocolFactory::appInstance());
        io = std::make_shared<boost::asio::io_context>();
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(*io);
        socket->connect({boost::asio::ip::make_address("127.0.0.1"), sim->port()});
        ASSERT_TRUE(sim->waitForConnection(5s));
        info = std::make_unique<NetworkPortInfo>(false, "127.0.0.1", sim->port());
        port = std::make_shared<CountingPort>(info.get(), socket, io);
        port->canWait = canWait;
        ASSERT_TRUE(port->open());
        ASSERT_NO_FATAL_FAILURE(TestSupport::stackDizHost(
            port, TestSupport::dizLayerKeys(DizSimulator::Stack::UsbFrame), host));
        host->setIdleWait(kLongIdleWaitMs);
        // The thread may already wait with the default limit: one exchange
        // wakes it, and every wait after that has the long one.
        sim->setReply(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_GET_BATTERY_STATUS, {0x00, 0x40});
        ASSERT_TRUE(exchange());
        std::this_thread::sleep_for(20ms);
        port->polls = 0;
    }

    void TearDown() override
    {
        TestSupport::unstackDizHost(host, port);
        if (port)
            port->close();
    }

    // Sends a battery query and polls for its answer for at most 5 s.
    bool exchange()
    {
        Answers answers;
        host->addHandler(DIZ_MSG_ID_SET, &Answers::handler, &answers);
        DizPacket p;
        p.header.id = DIZ_MSG_ID_SET;
        p.header.subId = DIZ_MSG_SUBID_GET_BATTERY_STATUS;
        p.header.flags = DIZ_FLAG_REQUIRE_ACK;
        const bool sent = host->transmitRequest(p) == 0;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (sent && answers.count == 0 && std::chrono::steady_clock::now() < until)
            host->poll(10);
        host->removeHandler(DIZ_MSG_ID_SET);
        return answers.count == 1;
    }

    std::unique_ptr<DizSimulator> sim;
    std::shared_ptr<boost::asio::io_context> io;
    std::unique_ptr<NetworkPortInfo> info;
    std::shared_ptr<CountingPort> port;
    std::shared_ptr<DizHost> host;
};

TEST_F(DizHostIdle, AnIdleHostSleepsUntilTheAnswerArrives)
{
    ASSERT_NO_FATAL_FAILURE(connect(true));
    std::this_thread::sleep_for(200ms);
    // Polling every millisecond would have made some two hundred polls.
    EXPECT_LE(port->polls.load(), 2u);

    // The answer wakes the thread: the wait limit is minutes away.
    for (int i = 0; i < 3; ++i) {
        const unsigned before = port->polls.load();
        ASSERT_TRUE(exchange()) << "exchange " << i;
        EXPECT_GE(port->polls.load(), before + 1);
        std::this_thread::sleep_for(50ms);
    }
    const unsigned settled = port->polls.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(port->polls.load(), settled + 1) << "asleep again after the exchanges";
}

TEST_F(DizHostIdle, ReleaseEndsTheWait)
{
    ASSERT_NO_FATAL_FAILURE(connect(true));
    std::this_thread::sleep_for(50ms); // the thread is waiting on the port
    auto released = std::async(std::launch::async, [&] { host->releasePort(); });
    EXPECT_EQ(released.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(host->isRunning());
}

TEST_F(DizHostIdle, APeerThatLeavesEndsTheWait)
{
    ASSERT_NO_FATAL_FAILURE(connect(true));
    std::this_thread::sleep_for(50ms);
    Answers answers;
    host->addHandler(DIZ_MSG_ID_SET, &Answers::handler, &answers);
    sim->disconnect();
    // A task waiting for an answer learns that the link is gone.
    int32_t result = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (result == 0 && std::chrono::steady_clock::now() < until)
        result = host->poll(50);
    EXPECT_EQ(result, -3);
    EXPECT_FALSE(host->isRunning());
}

TEST_F(DizHostIdle, APortThatCannotWaitIsPolledSparinglyWhileIdle)
{
    ASSERT_NO_FATAL_FAILURE(connect(false));
    // Once the exchange of the set-up is a busy window behind, the link is
    // idle: one poll per idle interval, not one per millisecond.
    std::this_thread::sleep_for(std::chrono::milliseconds(DizHost::kBusyWindowMs + 100));
    port->polls = 0;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(400ms);
    // A loaded machine may hold the thread back: it is given time to look
    // twice, and the bound is taken over the time that really passed.
    while (port->polls.load() < 2 && std::chrono::steady_clock::now() - start < 10s)
        std::this_thread::sleep_for(10ms);
    const unsigned polls = port->polls.load();
    const auto passedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
    EXPECT_LE(polls, unsigned(passedMs) / DizHost::kIdlePollIntervalMs + 5);
    EXPECT_GE(polls, 2u) << "still looked at";
    // A request is answered all the same.
    ASSERT_TRUE(exchange());
    ASSERT_TRUE(exchange());
}

} // namespace
} // namespace tests_Transport_test_diz_host_idle
