// RUZ tasks and the RUZ end device over the simulated dive computer:
// identity from EEPROM, memory in 27-byte pieces, write enable once, dive
// profiles block by block (also split across polls, cut, oversize).

#include "DiveTestRig.h"

#include "Tarvo/Tasks/RuzTasks.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace tests_Device_test_ruz_end_device {
using namespace DiveTest;
using namespace Task;

namespace {

DiveSimulator::Script ruzScript(uint8_t code = 12)
{
    DiveSimulator::Script script;
    script.setRuzIdentity(code, 3, {1, 2, 34, 56});
    return script;
}

TEST(RuzEndDevice, IdentityFromEeprom)
{
    RuzRig rig(ruzScript());
    EXPECT_EQ(RuzEndDevice::kDeviceTimeoutMs, rig.host->getTimeout());
    EndDevice::Tree tree;
    ASSERT_TRUE(rig.device->createMatchTree(tree));
    EXPECT_EQ("RUZ", tree.get<std::string>("device"));
    EXPECT_EQ("1023456", tree.get<std::string>("serial"));
    EXPECT_EQ("3.0.0", tree.get<std::string>("swVersion"));
    EXPECT_EQ("12.0.0", tree.get<std::string>("hwVersion"));
    EXPECT_EQ("0.0.0", tree.get<std::string>("bslVersion"));
    EXPECT_EQ("01023456", rig.device->getIdentity().getSerial());
    EXPECT_EQ(6, rig.device->getProtocol());
    EXPECT_EQ(std::vector<Bytes>({{0, 27, 27}}), rig.requestData(5, 1));

    // Matching reads the identity every time.
    ASSERT_TRUE(rig.device->createMatchTree(tree));
    EXPECT_EQ(2u, rig.sim.requestCount());
}

TEST(RuzEndDevice, WatchdogReReadsTheIdentityWhileOthersReadIt)
{
    // The device manager's watchdog runs isAlive, which reads the identity
    // again, while the engine's threads ask for the name and serial number.
    RuzRig rig(ruzScript());
    ASSERT_TRUE(rig.device->queryDevice());
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(rig.device->isAlive());
        done = true;
    });
    int reads = 0;
    while (!done) {
        EXPECT_EQ("RUZ", rig.device->getName());
        EXPECT_EQ("1023456", rig.device->getSerialNumber());
        ++reads;
    }
    watchdog.join();
    EXPECT_GT(reads, 0);
}

TEST(RuzEndDevice, ModelTable)
{
    for (uint8_t code : {1, 2, 3, 4, 5, 10, 11, 12, 13, 22}) {
        uint8_t area[27] = {};
        area[9] = code;
        area[10] = 7;
        DizExtendedDeviceInfo identity;
        EXPECT_TRUE(RuzEndDevice::decodeIdentity(area, identity)) << int(code);
        EXPECT_EQ(code, identity.hardwareVersion.major);
        EXPECT_EQ("7.0.0", identity.softwareVersion.toString());
    }
    for (uint8_t code : {0, 6, 7, 9, 14, 21, 23, 255}) {
        uint8_t area[27] = {};
        area[9] = code;
        DizExtendedDeviceInfo identity;
        EXPECT_FALSE(RuzEndDevice::decodeIdentity(area, identity)) << int(code);
        // The code read is kept even when unknown.
        EXPECT_EQ(code, identity.hardwareVersion.major);
    }

    RuzRig rig(ruzScript(7));
    EndDevice::Tree tree;
    EXPECT_FALSE(rig.device->createMatchTree(tree));
}

TEST(RuzEndDevice, ReadsEepromInPiecesOf27)
{
    DiveSimulator::Script script = ruzScript();
    const Bytes content = ramp(60, 11);
    std::copy(content.begin(), content.end(), script.eeprom.begin() + 0x0500);
    RuzRig rig(script);
    Bytes out(60);
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->readEeprom(0x0500, out.data(), 60));
    EXPECT_EQ(content, out);
    const std::vector<Bytes> expected = {{0x05, 0x00, 27}, {0x05, 0x1B, 27}, {0x05, 0x36, 6}};
    EXPECT_EQ(expected, rig.requestData(5, 1));
    EXPECT_FLOAT_EQ(1.0f, rig.device->getProgress());
}

TEST(RuzEndDevice, ReadTakesOnlyTheOutstandingPiece)
{
    DiveSimulator::Script script = ruzScript();
    const Bytes content = ramp(100, 50);
    std::copy(content.begin(), content.end(), script.eeprom.begin() + 0x40);
    {
        RuzRig rig(script);
        DiveSimulator::Faults faults;
        faults.duplicateReplies = true;
        rig.sim.setFaults(faults);
        Bytes out(100);
        ASSERT_EQ(DEVICE_RESULT_OK, rig.device->readEeprom(0x40, out.data(), 100));
        EXPECT_EQ(content, out);
        EXPECT_EQ(4u, rig.sim.requests(5).size());
    }
    // Empty, oversize or misaddressed replies: never taken, the tries are not
    // restored, and one transmission later the read gives up.
    for (int fault = 0; fault < 3; ++fault) {
        RuzRig rig(script, 200);
        DiveSimulator::Faults faults;
        faults.emptyReads = fault == 0;
        faults.oversizeBy = fault == 1 ? 3 : 0;
        faults.wrongAddressEcho = fault == 2;
        rig.sim.setFaults(faults);
        uint8_t out[20];
        EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, rig.device->readEeprom(0x40, out, 20)) << fault;
        EXPECT_EQ(1u, rig.sim.requestCount()) << fault;
    }
    // Addresses beyond 16 bits are refused, not wrapped.
    RuzRig rig(script);
    uint8_t out[8];
    EXPECT_EQ(DEVICE_RESULT_ERROR, rig.device->readEeprom(0xFFFC, out, 8));
    EXPECT_EQ(0u, rig.sim.requestCount());
}

TEST(RuzEndDevice, WriteEnablesOnce)
{
    RuzRig rig(ruzScript());
    const Bytes first = ramp(30, 1);
    const Bytes second = ramp(5, 200);
    EXPECT_FALSE(rig.device->isWriteEnabled());
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->writeEeprom(0x100, first.data(), 30));
    EXPECT_TRUE(rig.device->isWriteEnabled());
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->writeEeprom(0x200, second.data(), 5));
    EXPECT_EQ(1u, rig.sim.requests(7).size());
    EXPECT_EQ(Bytes({7, 0xA5, 0xA2}), rig.sim.requests(7)[0].frame);
    const auto writes = rig.sim.requests(6);
    ASSERT_EQ(3u, writes.size());
    EXPECT_EQ(Bytes({6, 0x01, 0x00, 27}), Bytes(writes[0].frame.begin(), writes[0].frame.begin() + 4));
    EXPECT_EQ(Bytes({6, 0x01, 0x1B, 3}), Bytes(writes[1].frame.begin(), writes[1].frame.begin() + 4));
    const Bytes eeprom = rig.sim.eeprom();
    EXPECT_EQ(first, Bytes(eeprom.begin() + 0x100, eeprom.begin() + 0x11E));
    EXPECT_EQ(second, Bytes(eeprom.begin() + 0x200, eeprom.begin() + 0x205));
}

TEST(RuzEndDevice, FailedWriteEnableWritesNothing)
{
    RuzRig rig(ruzScript(), 200);
    DiveSimulator::Faults faults;
    faults.silent = true;
    rig.sim.setFaults(faults);
    const Bytes data = ramp(4);
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, rig.device->writeEeprom(0x10, data.data(), 4));
    EXPECT_FALSE(rig.device->isWriteEnabled());
    EXPECT_EQ(4u, rig.sim.requests(7).size());
    EXPECT_EQ(0u, rig.sim.requests(6).size());
}

TEST(RuzEndDevice, WriteRetriesARejectedPiece)
{
    // Time moves only by the time-out of the rejected first piece, so every
    // other answer counts however late a loaded machine delivers it.
    RuzRig rig(ruzScript(), FastClock::kManual);
    DiveSimulator::Faults faults;
    faults.errorReplies = 1; // count 0: not taken
    faults.duplicateReplies = true;
    rig.sim.setFaults(faults);
    const Bytes data = ramp(40, 9);
    auto result = std::async(std::launch::async, [&] { return rig.device->writeEeprom(0x300, data.data(), 40); });
    // The write enable, then the first piece: its timer runs two reads
    // after it is on the line.
    EXPECT_TRUE(rig.sim.waitForRequests(2, 10000));
    EXPECT_TRUE(rig.clock->waitForReads(rig.clock->reads(), 2));
    rig.clock->advance(RuzTaskTraits::kDefaultTimeoutMs);
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        ADD_FAILURE() << "the answers did not end the write";
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        rig.clock->advance(RuzTaskTraits::kDefaultTimeoutMs);
    ASSERT_EQ(DEVICE_RESULT_OK, result.get());
    EXPECT_GE(rig.sim.requests(6).size(), 3u);
    const Bytes eeprom = rig.sim.eeprom();
    EXPECT_EQ(data, Bytes(eeprom.begin() + 0x300, eeprom.begin() + 0x328));
}

TEST(RuzEndDevice, ReadsProfilesBlockByBlock)
{
    DiveSimulator::Script script = ruzScript();
    script.profiles = {ramp(70, 1), ramp(64, 2), ramp(5, 3)};
    RuzRig rig(script);
    Bytes profile(RUZ::ReadProfile::kBufferSize);
    DeviceResult status = DEVICE_RESULT_OK;

    EXPECT_EQ(70u, rig.device->readFirstProfile(profile.data(), status));
    EXPECT_EQ(ramp(70, 1), Bytes(profile.begin(), profile.begin() + 70));
    EXPECT_EQ(1u, rig.sim.requests(8).size());
    EXPECT_EQ(Bytes({8, 0xA5, 0xAD}), rig.sim.requests(8)[0].frame);

    // 64 bytes end with an empty block after two full ones.
    EXPECT_EQ(64u, rig.device->readNextProfile(profile.data(), status));
    EXPECT_EQ(ramp(64, 2), Bytes(profile.begin(), profile.begin() + 64));
    EXPECT_EQ(5u, rig.device->readNextProfile(profile.data(), status));
    // No more: the device answers an empty block.
    EXPECT_EQ(0u, rig.device->readNextProfile(profile.data(), status));
    EXPECT_EQ(3u, rig.sim.requests(9).size());
    EXPECT_EQ(RUZ::ReadProfile::kDeviceTimeoutMs, rig.host->getTimeout());
}

TEST(RuzEndDevice, ProfileSplitAcrossPausesIsReadWhole)
{
    DiveSimulator::Script script = ruzScript();
    script.profiles = {ramp(100, 4)};
    RuzRig rig(script);
    DiveSimulator::Faults faults;
    faults.profileSplitAfterBlocks = 2;
    faults.profilePauseMs = 60;
    rig.sim.setFaults(faults);
    Bytes profile(RUZ::ReadProfile::kBufferSize);
    DeviceResult status = DEVICE_RESULT_OK;
    EXPECT_EQ(100u, rig.device->readFirstProfile(profile.data(), status));
    EXPECT_EQ(ramp(100, 4), Bytes(profile.begin(), profile.begin() + 100));
    EXPECT_EQ(1u, rig.sim.requestCount());
}

TEST(RuzEndDevice, ProfileNeverStoredCutShort)
{
    struct Case {
        const char* name;
        DiveSimulator::Faults faults;
        std::size_t size;
        // Full blocks the task takes before the device falls silent; 0 when
        // the answer itself ends the read.
        uint32_t blocksBeforeSilence;
    };
    DiveSimulator::Faults cut;
    cut.profileCutAfterBlocks = 2; // then silence
    DiveSimulator::Faults oversize;
    oversize.oversizeBy = 1; // 33-byte blocks
    // A long profile in bursts, as a slow line delivers it.
    DiveSimulator::Faults paced;
    paced.profileSplitAfterBlocks = 16;
    paced.profilePauseMs = 10;
    // Line noise in the middle: the device goes on, the damaged block is
    // dropped by the layer, and what arrives would be one block short.
    DiveSimulator::Faults noisy;
    noisy.profileCorruptBlock = 2;
    const Case cases[] = {
        {"silence after two blocks", cut, 100, 2},
        {"a damaged block in the middle", noisy, 100, 0},
        {"oversize blocks", oversize, 100, 0},
        {"longer than the buffer", paced, RUZ::ReadProfile::kBufferSize + 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiveSimulator::Script script = ruzScript();
        script.profiles = {ramp(c.size, 1)};
        // Time stands still until the silence is to be waited out, so the
        // first request never times out before its answer, however slowly
        // the answer comes.
        RuzRig rig(script, FastClock::kManual);
        rig.sim.setFaults(c.faults);
        Bytes profile(RUZ::ReadProfile::kBufferSize);
        DeviceResult status = DEVICE_RESULT_OK;
        if (c.blocksBeforeSilence == 0) {
            EXPECT_EQ(0u, rig.device->readFirstProfile(profile.data(), status));
        } else {
            std::atomic<uint32_t> got{~0u};
            std::thread reader([&] { got = rig.device->readFirstProfile(profile.data(), status); });
            // The progress moves with every full block taken, after the
            // block restarted the time-out.
            const float taken = float(c.blocksBeforeSilence * RUZ::ReadProfile::kBlockSize) /
                                float(RUZ::ReadProfile::kBufferSize);
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (rig.device->getProgress() < taken && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_FLOAT_EQ(taken, rig.device->getProgress());
            // The silence is waited out. A task that asks again is failed
            // by the request count; the device then falls silent for good,
            // so the task runs out of tries instead of hanging the test.
            // Three reads after an advance, the task has acted on the new
            // time.
            for (int i = 0; i < 64 && got == ~0u; ++i) {
                if (i == 8) {
                    DiveSimulator::Faults silent;
                    silent.silent = true;
                    rig.sim.setFaults(silent);
                }
                rig.clock->advance(RUZ::ReadProfile::kDefaultTimeoutMs);
                const uint64_t reads = rig.clock->reads();
                while (got == ~0u && rig.clock->reads() < reads + 3 && std::chrono::steady_clock::now() < limit)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            reader.join();
            EXPECT_EQ(0u, got.load());
        }
        // Once data came, the request is never repeated: a repeated "next"
        // would skip to the following profile.
        EXPECT_EQ(1u, rig.sim.requestCount());
        EXPECT_EQ(RUZ::ReadProfile::kDeviceTimeoutMs, rig.host->getTimeout());
    }
}

// An answer cut off inside its first block: the device has moved on, so a
// "next" asked again would bring the profile after the one cut; only the
// "first" may be asked again. On the manual clock, so the cut bytes are in
// before the time-out that asks again.
TEST(RuzEndDevice, ProfileAnswerCutOffIsAskedAgainOnlyForTheFirst)
{
    for (const uint8_t id : {uint8_t(8), uint8_t(9)}) {
        SCOPED_TRACE(int(id));
        DiveSimulator::Script script = ruzScript();
        script.profiles = {ramp(40, 1), ramp(50, 2)};
        RuzRig rig(script, FastClock::kManual);
        rig.sim.strikeAt(1, DiveSimulator::Strike::Short);
        Bytes profile(RUZ::ReadProfile::kBufferSize);
        DeviceResult status = DEVICE_RESULT_OK;
        std::atomic<uint32_t> got{~0u};
        std::thread reader([&] {
            got = id == 8 ? rig.device->readFirstProfile(profile.data(), status)
                          : rig.device->readNextProfile(profile.data(), status);
        });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The cut frame is one write: once the layer holds part of it, the
        // next polls take the rest.
        while (!rig.layer->frameUnfinished() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(rig.clock->waitForReads(rig.clock->reads(), 3));
        rig.clock->advance(RUZ::ReadProfile::kDefaultTimeoutMs);
        while (got == ~0u && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Whatever is left runs out of tries.
        for (int i = 0; i < 8 && got == ~0u; ++i) {
            rig.clock->advance(RUZ::ReadProfile::kDefaultTimeoutMs);
            rig.clock->waitForReads(rig.clock->reads(), 3);
        }
        reader.join();
        ASSERT_TRUE(rig.sim.strikeApplied());
        if (id == 8) {
            EXPECT_EQ(40u, got.load());
            EXPECT_EQ(ramp(40, 1), Bytes(profile.begin(), profile.begin() + 40));
            EXPECT_EQ(2u, rig.sim.requests(8).size());
        } else {
            EXPECT_EQ(0u, got.load());
            EXPECT_EQ(1u, rig.sim.requests(9).size());
        }
    }
}

TEST(RuzEndDevice, ProfileFillingTheBuffer)
{
    DiveSimulator::Script script = ruzScript();
    script.profiles = {ramp(RUZ::ReadProfile::kBufferSize - 1, 1)};
    // No time-out may pass during the read, however slowly the bursts come.
    RuzRig rig(script, FastClock::kManual);
    DiveSimulator::Faults paced;
    paced.profileSplitAfterBlocks = 16;
    paced.profilePauseMs = 10;
    rig.sim.setFaults(paced);
    Bytes profile(RUZ::ReadProfile::kBufferSize);
    DeviceResult status = DEVICE_RESULT_OK;
    EXPECT_EQ(RUZ::ReadProfile::kBufferSize - 1,
              rig.device->readFirstProfile(profile.data(), status));
    EXPECT_EQ(ramp(RUZ::ReadProfile::kBufferSize - 1, 1),
              Bytes(profile.begin(), profile.end() - 1));
}

TEST(RuzEndDevice, SilentProfileReadAsksFourTimes)
{
    RuzRig rig(ruzScript(), 200);
    DiveSimulator::Faults faults;
    faults.silent = true;
    rig.sim.setFaults(faults);
    Bytes profile(RUZ::ReadProfile::kBufferSize);
    DeviceResult status = DEVICE_RESULT_OK;
    EXPECT_EQ(0u, rig.device->readNextProfile(profile.data(), status));
    EXPECT_EQ(4u, rig.sim.requests(9).size());
}

TEST(RuzEndDevice, ClockAndFlashAreNotSupported)
{
    RuzRig rig(ruzScript());
    const boost::posix_time::ptime now(boost::gregorian::date(2016, 10, 12));
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, rig.device->setDateAndTime(now, now));
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED,
              rig.device->setDateAndTime(now.date(), now.time_of_day()));
    uint8_t out[4];
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, rig.device->readFlash(0, out, 4));
    EXPECT_EQ(0u, rig.sim.requestCount());
}

TEST(RuzEndDevice, AliveAndRenamed)
{
    RuzRig rig(ruzScript());
    EXPECT_TRUE(rig.device->isAlive());
    rig.device->setName("Kestrum");
    EXPECT_EQ("Kestrum", rig.device->getName());
    rig.clock->setFactor(200);
    DiveSimulator::Faults faults;
    faults.silent = true;
    rig.sim.setFaults(faults);
    EXPECT_FALSE(rig.device->isAlive());
}

} // namespace
} // namespace tests_Device_test_ruz_end_device
