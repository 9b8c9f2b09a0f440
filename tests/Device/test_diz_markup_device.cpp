// The markup operations of the DIZ end device against the DIZ simulator,
// with the real log library on a temporary data directory as the descriptor
// store: descriptors from the device and from the cache, markup read and
// written through the real codec, the status records of each failure, and the
// request handler with the real codec.

#include "DizTaskFixture.h"

#include "Tarvo/Common/ZmlNamespace.h"
#include "Tarvo/Device/BzmlMarkupCodec.h"
#include "Tarvo/Device/DescriptorStore.h"
#include "Tarvo/Device/DizEndDevice.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Storage/LogLibraryDescriptorStore.h"
#include "Tarvo/Tasks/DizPathTasks.h"
#include "Tarvo/Tasks/DizRequestHandler.h"
#include "support/DizMarkupScript.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tests_Device_test_diz_markup_device {
using namespace DeviceTests;
using TestSupport::DizDeviceScript;
using TestSupport::DizMarkupScript;
using TestSupport::DizSimulator;
using Bytes = std::vector<uint8_t>;
using Tree = boost::property_tree::ptree;

namespace {

// Message id that the simulator uses for the markup path. In the tests below, subId 0 is the
// markup read, 1 is the markup write and 2 is the descriptor read.
constexpr uint8_t kPath = 18;
// Serial under which the library files the descriptors of the simulated device; the default
// identity of the script reports it.
const char* const kSerial = "0123456789ABCDEF";

// Makes the end device concrete for the tests. `mustFit` is read through the override, so a test
// switches the one-chunk-per-packet rule on after creating the device and before writing.
class MarkupTestDevice : public DizEndDevice {
public:
    using DizEndDevice::DizEndDevice;
    std::string getDeviceFamily() override { return "Test"; }
    bool binZmlChunkMustFitIntoOneDizPacket() override { return mustFit; }
    bool mustFit = false;
};

// `read_xml` throws on text that is not well-formed XML, which fails the test at the parse instead
// of at a later lookup.
Tree parseXml(const std::string& text) {
    std::istringstream in(text);
    Tree tree;
    boost::property_tree::read_xml(in, tree);
    return tree;
}

// A file that cannot be opened gives an empty vector, because the stream yields no characters.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Serves as the script's content and is also encoded as the settings record, so path reads and
// settings reads report the same values, such as Name "Ridge" and Sounds.Level 3.
Tree settingsContent() {
    Tree content;
    content.put("zml.DeviceSettings.Name", "Ridge");
    content.put("zml.DeviceSettings.Volume", "7");
    content.put("zml.Sounds.Level", "3");
    return content;
}

class DizMarkupDeviceTest : public DizTaskTest {
protected:
    // `mkdtemp` replaces the XXXXXX in `pattern` in place, so `pattern` holds the created
    // directory afterwards. The store is registered globally before any device exists, so every
    // `loadDescriptor` in a test reaches this library.
    void SetUp() override {
        DizTaskTest::SetUp();
        char pattern[] = "/tmp/tarvo-markup-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dataDir = pattern;
        library = std::make_unique<Tarvo::LogLibrary>(dataDir);
        Vuduzudad::setDescriptorStore(std::make_shared<Tarvo::LogLibraryDescriptorStore>(*library));
        markup = std::make_unique<DizMarkupScript>(*sim);
        markup->setPathDescriptors(DizMarkupScript::standardPathDescriptors());
        markup->setSettingsDescriptors(DizMarkupScript::settingsOnlyDescriptors());
        markup->setContent(settingsContent());
        markup->setSettingsMessage(
            DizMarkupScript::encode(DizMarkupScript::settingsOnlyDescriptors(), settingsContent()));
    }
    // Releases users before what they use: the handler that listens on the device, then the
    // device, then the global store, then the library the store was built on, and last the
    // directory itself.
    void TearDown() override {
        handler.reset();
        markupDevice.reset();
        Vuduzudad::setDescriptorStore(nullptr);
        markup.reset();
        library.reset();
        // The `error_code` overload keeps a failed removal from throwing during teardown.
        std::error_code ignored;
        std::filesystem::remove_all(dataDir, ignored);
        DizTaskTest::TearDown();
    }

    // A device that asked its identity on creation.
    std::unique_ptr<MarkupTestDevice> newDevice() {
        auto d = std::make_unique<MarkupTestDevice>(host, false);
        // The check is non-fatal, so a failed identity exchange is reported and the test goes on
        // with the device.
        EXPECT_TRUE(d->isValid());
        return d;
    }

    // Faults accumulate in the simulator until `clearFaults`, so a test that needs a different
    // failure clears them first.
    void failWith(int id, int subId, uint8_t flags) {
        DizSimulator::Fault fault;
        fault.id = id;
        fault.subId = subId;
        fault.errorFlags = flags;
        sim->addFault(fault);
    }

    // Whole reads of a reader: requests with continuation 0.
    std::size_t readsOf(uint8_t id, uint8_t subId) const {
        // A read that spans several pieces sends continuation 0 only on its first request, so it
        // counts once. For example, continuations 0, 100, 200 and 300 count as one read. Requests
        // with fewer than 4 data bytes are not counted.
        std::size_t n = 0;
        for (const auto& p : requestsOf(id, subId))
            n += p.header.dataSize >= 4 && Task::getU32(p.data.data()) == 0 ? 1 : 0;
        return n;
    }

    std::string dataDir;
    std::unique_ptr<Tarvo::LogLibrary> library;
    std::unique_ptr<DizMarkupScript> markup;
    // Kept as members rather than locals so that TearDown can release the handler before the
    // device it listens on.
    std::unique_ptr<MarkupTestDevice> markupDevice;
    std::unique_ptr<DizRequestHandler> handler;
};

// ---- Descriptors -----------------------------------------------------------------

TEST_F(DizMarkupDeviceTest, DescriptorsReadFromTheDeviceAreCachedAndUsedNextTime) {
    auto first = newDevice();
    // The first load reads the six path descriptors from the device in one read and never asks for
    // the settings descriptors (subId 4).
    ASSERT_EQ(first->loadDescriptor(false), DEVICE_RESULT_OK);
    EXPECT_EQ(first->zmlParser().descriptors().size(), 6u);
    EXPECT_EQ(readsOf(kPath, 2), 1u);
    EXPECT_TRUE(requestsOf(DIZ_MSG_ID_SETTINGS, 4).empty());
    // Loaded once per object.
    ASSERT_EQ(first->loadDescriptor(false), DEVICE_RESULT_OK);
    EXPECT_EQ(readsOf(kPath, 2), 1u);

    // On disk under the serial and the software version 1.6.10.
    EXPECT_TRUE(library->hasDevice(kSerial));
    const std::string file = library->getDescriptorsFilename(kSerial);
    ASSERT_FALSE(file.empty());
    // The cached file holds exactly the bytes that the device sent. The version key "1.6.10" comes
    // from the software version of the default identity.
    EXPECT_EQ(readFile(file), DizMarkupScript::standardPathDescriptors());
    std::vector<uint8_t> cached;
    Tarvo::LogLibraryDescriptorStore store(*library);
    EXPECT_TRUE(store.getDeviceDescriptors(kSerial, "1.6.10", cached));

    // The next connection takes them from the cache; the handed-out set is a
    // copy.
    auto second = newDevice();
    std::shared_ptr<const Vuduzudad::MarkupDescriptorSet> set;
    // A new object loads from the cache, so the device read count stays at one.
    ASSERT_EQ(second->getDescriptors(set), DEVICE_RESULT_OK);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->size(), 6u);
    EXPECT_EQ(readsOf(kPath, 2), 1u);
    // Clearing the parser's descriptors leaves the handed-out set at six entries, so the set does
    // not share storage with the parser.
    second->zmlParser().clearDescs();
    EXPECT_EQ(set->size(), 6u);
}

TEST_F(DizMarkupDeviceTest, DeviceWithoutPathDescriptorsGivesTheSettingsOnesWithoutLosingAnAttempt) {
    // The path descriptor read answers not-supported. The device falls back to the settings
    // descriptors (three of them), with one read each and no retry of the refused read.
    failWith(kPath, 2, DIZ_ERROR_FLAG_NOT_SUPPORTED);
    auto device = newDevice();
    ASSERT_EQ(device->loadDescriptor(false), DEVICE_RESULT_OK);
    EXPECT_EQ(device->zmlParser().descriptors().size(), 3u);
    EXPECT_EQ(readsOf(kPath, 2), 1u);
    EXPECT_EQ(readsOf(DIZ_MSG_ID_SETTINGS, 4), 1u);
}

TEST_F(DizMarkupDeviceTest, DevelopmentFirmwareNeverUsesTheCache) {
    DizDeviceScript::Identity identity;
    // A first software byte of 255 marks development firmware. Each of the two devices reads from
    // the device, although the descriptors are still written under "255.6.10".
    identity.software[0] = 255;
    script->setIdentity(identity);
    for (int i = 0; i < 2; ++i) {
        auto device = newDevice();
        ASSERT_EQ(device->loadDescriptor(false), DEVICE_RESULT_OK);
    }
    EXPECT_EQ(readsOf(kPath, 2), 2u);
    Tarvo::LogLibraryDescriptorStore store(*library);
    std::vector<uint8_t> cached;
    EXPECT_TRUE(store.getDeviceDescriptors(kSerial, "255.6.10", cached));
}

TEST_F(DizMarkupDeviceTest, UndecodableDescriptorsAreTriedThreeTimes) {
    // These bytes do not decode as descriptors. They are read three times, with two retry lines
    // and one give-up line, and nothing is cached.
    markup->setPathDescriptors(Bytes{'N', 'O', 'P', 'E', 0, 0, 0, 0, 1, 2});
    LogCapture log;
    auto device = newDevice();
    EXPECT_EQ(device->loadDescriptor(false), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_EQ(readsOf(kPath, 2), 3u);
    EXPECT_EQ(log.matching("Failed to decode -> retrying to load and decode").size(), 2u);
    EXPECT_TRUE(log.contains("DizEndDevice::loadDescriptor: Failed to decode -> giving up"));
    EXPECT_TRUE(library->getDescriptorsFilename(kSerial).empty()) << "nothing bad is cached";
}

TEST_F(DizMarkupDeviceTest, DamagedCacheIsReplacedByTheDevicesDescriptors) {
    // Files a device entry and then a descriptor set that does not decode, so that the load first
    // meets a damaged cache.
    library->addDevice([] {
        Tree identity;
        identity.put("serial", kSerial);
        return identity;
    }());
    const Bytes damaged = {'Z', 'B', 'E', 'M', '0', '1', '0', '2', 0, 3, 1};
    ASSERT_TRUE(library->setDeviceDescriptors(kSerial, "1.6.10", uint32_t(damaged.size()), damaged.data()));
    auto device = newDevice();
    // The device read replaces the damaged file with the device's bytes, read once.
    ASSERT_EQ(device->loadDescriptor(false), DEVICE_RESULT_OK);
    EXPECT_EQ(readsOf(kPath, 2), 1u);
    EXPECT_EQ(readFile(library->getDescriptorsFilename(kSerial)), DizMarkupScript::standardPathDescriptors());
}

TEST_F(DizMarkupDeviceTest, WithoutAStoreNothingIsLoaded) {
    // With no store registered, the load fails before any descriptor request is sent, and the
    // reason is logged.
    Vuduzudad::setDescriptorStore(nullptr);
    auto device = newDevice();
    LogCapture log;
    EXPECT_NE(device->loadDescriptor(false), DEVICE_RESULT_OK);
    EXPECT_TRUE(log.contains("DizEndDevice::loadDescriptor: no descriptor store is registered"));
    EXPECT_TRUE(requestsOf(kPath, 2).empty());
}

// ---- Reading and writing markup -----------------------------------------------

TEST_F(DizMarkupDeviceTest, QueryReadsTheAskedPartAsAMarkedDocument) {
    auto device = newDevice();
    std::string response;
    // The query names only Sounds. The answer holds Sounds, a RequestStatus of 200 without a
    // Message, the version attribute and the three namespace declarations. The script saw the
    // single query path "zml.Sounds".
    ASSERT_EQ(device->getZmlData("<zml.Sounds/>", response), DEVICE_RESULT_OK);
    const Tree tree = parseXml(response);
    EXPECT_EQ(tree.get<int>("zml.Sounds.Level"), 3);
    EXPECT_FALSE(tree.get_child_optional("zml.DeviceSettings"));
    EXPECT_EQ(tree.get<int>("zml.Tarvo.RequestStatus.Status"), 200);
    EXPECT_FALSE(tree.get_child_optional("zml.Tarvo.RequestStatus.Message"));
    EXPECT_EQ(tree.get<std::string>("zml.<xmlattr>.Version"), "2.4.89");
    EXPECT_EQ(tree.get<std::string>("zml.<xmlattr>.xmlns"), Tarvo::kZmlNamespace);
    EXPECT_EQ(tree.get<std::string>("zml.<xmlattr>.xmlns:xsi"), Tarvo::kXmlSchemaInstanceNamespace);
    EXPECT_EQ(tree.get<std::string>("zml.<xmlattr>.xmlns:xsd"), Tarvo::kXmlSchemaNamespace);
    EXPECT_EQ(markup->queries(), std::vector<std::string>{"zml.Sounds"});
}

TEST_F(DizMarkupDeviceTest, SettingsQueryFallsBackToTheSettingsRecord) {
    failWith(kPath, 2, DIZ_ERROR_FLAG_NOT_SUPPORTED); // settings descriptors only
    auto device = newDevice();
    std::string response;
    // With only settings descriptors, the query is served from the settings record (subId 0), and
    // no path read is sent.
    ASSERT_EQ(device->getZmlData("<zml.DeviceSettings/>", response), DEVICE_RESULT_OK);
    const Tree tree = parseXml(response);
    EXPECT_EQ(tree.get<std::string>("zml.DeviceSettings.Name"), "Ridge");
    EXPECT_EQ(tree.get<int>("zml.Tarvo.RequestStatus.Status"), 200);
    EXPECT_EQ(readsOf(DIZ_MSG_ID_SETTINGS, 0), 1u);
    EXPECT_TRUE(requestsOf(kPath, 0).empty());

    // Any other query that no descriptor covers, even after a forced load.
    std::string other;
    // No settings descriptor covers Sounds. The device forces a second descriptor load before it
    // fails, which is why subId 4 is read twice.
    EXPECT_EQ(device->getZmlData("<zml.Sounds/>", other), DEVICE_RESULT_NOT_VALID_DATA);
    const Tree status = parseXml(other);
    EXPECT_EQ(status.get<int>("zml.Tarvo.RequestStatus.Status"),
              EndDevice::deviceResultToStatusCode(DEVICE_RESULT_NOT_VALID_DATA));
    EXPECT_EQ(status.get<std::string>("zml.Tarvo.RequestStatus.Message"),
              "Could not encode query to binary format");
    EXPECT_EQ(readsOf(DIZ_MSG_ID_SETTINGS, 4), 2u) << "the forced load read them again";
}

TEST_F(DizMarkupDeviceTest, DocumentIsWrittenAndDecodedByTheDevice) {
    auto device = newDevice();
    // Preset so that the test proves the call overwrites the response.
    std::string response = "stale";
    ASSERT_EQ(device->setZmlData("<zml><DeviceSettings><Name>Crest</Name><Volume>9</Volume>"
                                 "</DeviceSettings></zml>",
                                 response),
              DEVICE_RESULT_OK);
    EXPECT_EQ(parseXml(response).get<int>("zml.Tarvo.RequestStatus.Status"), 200);
    // The script decodes the received write with its own descriptors, so these values went through
    // the real encoder.
    const auto write = markup->write(kPath, 1);
    ASSERT_TRUE(write.complete && write.decoded);
    EXPECT_EQ(write.tree.get<std::string>("zml.DeviceSettings.Name"), "Crest");
    EXPECT_EQ(write.tree.get<int>("zml.DeviceSettings.Volume"), 9);

    // A document that no descriptor covers: no answer at all.
    response = "stale";
    // When nothing covers the document, the response is cleared to empty and no second write
    // request follows the first.
    EXPECT_EQ(device->setZmlData("<zml><Other>1</Other></zml>", response), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_TRUE(response.empty());
    EXPECT_EQ(requestsOf(kPath, 1).size(), 1u);
}

TEST_F(DizMarkupDeviceTest, DeviceThatTakesOneChunkPerPacketGetsSmallChunks) {
    DizDeviceScript::Identity identity;
    // A piece carries 14 bytes before its data, so 64 - 14 = 50 bytes remain for chunks.
    identity.maxPacketSize = 64; // pieces of 50 bytes
    script->setIdentity(identity);
    auto device = newDevice();
    // With the rule on, each encoded chunk must fit in one piece. The 40-byte value still fits,
    // while the 60-byte value in the next test does not.
    device->mustFit = true;
    const std::string motto(40, 'm');
    std::string response;
    ASSERT_EQ(device->setZmlData("<zml><DeviceSettings><Name>Crest</Name><Motto>" + motto +
                                     "</Motto><Volume>9</Volume></DeviceSettings></zml>",
                                 response),
              DEVICE_RESULT_OK);
    const auto write = markup->write(kPath, 1);
    ASSERT_TRUE(write.decoded);
    EXPECT_EQ(write.tree.get<std::string>("zml.DeviceSettings.Motto"), motto);
    for (const auto& request : requestsOf(kPath, 1))
        EXPECT_LE(request.header.dataSize, 64u);
    // Walks the received message chunk by chunk after its 8-byte header, using the chunk size that
    // the codec reads from each chunk.
    for (std::size_t at = 8; at < write.message.size();) {
        const uint64_t chunk = Task::DIZ::getChunkSize(write.message.data() + at, write.message.size() - at);
        EXPECT_LE(chunk, 50u);
        at += std::size_t(chunk);
    }
}

TEST_F(DizMarkupDeviceTest, AValueThatCannotBeEncodedFailsTheWriteNamingIt) {
    DizDeviceScript::Identity identity;
    identity.maxPacketSize = 64; // chunks of at most 50 bytes
    script->setIdentity(identity);
    auto device = newDevice();
    device->mustFit = true;
    std::string response;
    // A 60-byte value cannot fit in a chunk of at most 50 bytes. The result is an error with
    // status 400 naming the value's path, and no write request goes out.
    EXPECT_EQ(device->setZmlData("<zml><DeviceSettings><Name>Crest</Name><Motto>" + std::string(60, 'm') +
                                     "</Motto></DeviceSettings></zml>",
                                 response),
              DEVICE_RESULT_ERROR);
    const Tree tree = parseXml(response);
    EXPECT_EQ(tree.get<int>("zml.Tarvo.RequestStatus.Status"), 400);
    EXPECT_EQ(tree.get<std::string>("zml.Tarvo.RequestStatus.Message"),
              "Values could not be encoded: zml.DeviceSettings.Motto");
    EXPECT_TRUE(requestsOf(kPath, 1).empty());
}

// Each row installs one fault, creates a new device and runs one get or one set. Descriptor
// failures map through `deviceResultToStatusCode`, while read and write failures map through
// `taskResultToStatusCode`.
TEST_F(DizMarkupDeviceTest, StatusRecordOfEachFailure) {
    struct Row {
        const char* name;
        bool write;
        int id, subId;
        uint8_t flags;
        DeviceResult result;
        int status;
        const char* message;
    } rows[] = {
        {"get: descriptors fail", false, kPath, 2, DIZ_ERROR_FLAG_FAILED, DEVICE_RESULT_ERROR,
         EndDevice::deviceResultToStatusCode(DEVICE_RESULT_ERROR), "Failed to load descriptors from the device"},
        {"set: descriptors fail", true, kPath, 2, DIZ_ERROR_FLAG_FAILED, DEVICE_RESULT_ERROR,
         EndDevice::deviceResultToStatusCode(DEVICE_RESULT_ERROR), "Failed to load descriptors from the device"},
        {"get: read fails", false, kPath, 0, DIZ_ERROR_FLAG_FAILED, DEVICE_RESULT_ERROR,
         EndDevice::taskResultToStatusCode(Task::TASK_RESULT_ERROR), "Failed to read from device"},
        {"set: write not supported", true, kPath, 1, DIZ_ERROR_FLAG_NOT_SUPPORTED, DEVICE_RESULT_NOT_SUPPORTED,
         EndDevice::taskResultToStatusCode(Task::TASK_RESULT_NOT_SUPPORTED), "Failed to write to device"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the fault of the previous row so that only this row's fault applies.
        sim->clearFaults();
        failWith(row.id, row.subId, row.flags);
        auto device = newDevice();
        // Stores an empty descriptor set, so the descriptors must come from the failing device
        // read rather than from the cache.
        if (row.id == kPath && row.subId == 2)
            library->setDeviceDescriptors(kSerial, "1.6.10", 0, nullptr); // no cache
        std::string response;
        const DeviceResult result =
            row.write ? device->setZmlData("<zml><Sounds><Level>1</Level></Sounds></zml>", response)
                      : device->getZmlData("<zml.Sounds/>", response);
        EXPECT_EQ(result, row.result);
        const Tree tree = parseXml(response);
        EXPECT_EQ(tree.get<int>("zml.Tarvo.RequestStatus.Status"), row.status);
        EXPECT_EQ(tree.get<std::string>("zml.Tarvo.RequestStatus.Message"), row.message);
    }

    // A reply that does not decode: 400 without a message.
    sim->clearFaults();
    DizSimulator::Reply garbage;
    // Six reply bytes in the layout of `replyData` (continuation, last flag), followed by bytes
    // that the codec cannot decode as markup.
    garbage.data = {0, 0, 0, 0, 1, 0, 'J', 'U', 'N', 'K', 0, 0, 0, 0, 0xFF};
    sim->queueReply(kPath, 0, garbage);
    auto device = newDevice();
    std::string response;
    LogCapture log;
    // An undecodable reply gives NOT_VALID_DATA and a 400 status without a Message; the failure is
    // logged.
    EXPECT_EQ(device->getZmlData("<zml.Sounds/>", response), DEVICE_RESULT_NOT_VALID_DATA);
    const Tree tree = parseXml(response);
    EXPECT_EQ(tree.get<int>("zml.Tarvo.RequestStatus.Status"), 400);
    EXPECT_FALSE(tree.get_child_optional("zml.Tarvo.RequestStatus.Message"));
    EXPECT_TRUE(log.contains("DizEndDevice::getZmlData: Failed to decode"));
}

// ---- The request handler with the real codec ---------------------------------------

// Acknowledges the pieces of a response the host sends.
class PieceAcker {
public:
    // `m_stop` is declared before `m_thread`, so it is initialized before the thread starts `run`.
    explicit PieceAcker(DizSimulator& sim) : m_sim(sim), m_thread([this] { run(); }) {}
    // `run` waits at most 10 ms per round, so `join` returns shortly after the flag is set.
    ~PieceAcker() {
        m_stop = true;
        m_thread.join();
    }

private:
    // `seen` counts the received packets already examined, so each response piece is acknowledged
    // once.
    void run() {
        std::size_t seen = 0;
        while (!m_stop) {
            if (!m_sim.waitForReceived(seen + 1, std::chrono::milliseconds(10)))
                continue;
            const auto all = m_sim.received();
            for (; seen < all.size(); ++seen) {
                const DizPacket& p = all[seen];
                // Only host packets on the path with the ACK flag and at least 6 data bytes are
                // response pieces; all other packets are skipped.
                if (p.header.id != kPath || !(p.header.flags & DIZ_FLAG_ACK) || p.header.dataSize < 6)
                    continue;
                // The acknowledgement reuses the piece's header with the device flag set and no
                // data.
                DizPacket ack;
                ack.header = p.header;
                ack.header.flags = DIZ_FLAG_DEVICE | DIZ_FLAG_ACK;
                ack.header.dataSize = 0;
                m_sim.sendPacket(ack);
            }
        }
    }
    DizSimulator& m_sim;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct Answers {
    std::mutex lock;
    std::vector<std::string> requests;
    std::string response;
    // The handler calls this on its own thread. The lock guards `requests` and `response`, which
    // the test thread also reads and sets.
    static bool callback(void* user, bool, const std::string& request, std::string& response) {
        auto* self = static_cast<Answers*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->requests.push_back(request);
        response = self->response;
        return true;
    }
};

TEST_F(DizMarkupDeviceTest, RequestHandlerDecodesAndAnswersWithTheRealCodec) {
    markupDevice = newDevice();
    // Each piece carries a 6-byte prefix, so a limit of 40 leaves 34 bytes of response per piece.
    markupDevice->setMaxPacketSize(40); // response pieces of 34 bytes
    handler = std::make_unique<DizRequestHandler>(std::make_unique<Vuduzudad::BzmlMarkupCodec>());
    Answers answers;
    handler->setRequestCallback(&Answers::callback, &answers);
    ASSERT_TRUE(handler->startListening(markupDevice.get()));
    // The device's own requests carry the connection id its identity gave.
    sim->setConnectionId(DizDeviceScript::Identity().connectionId);

    Tree asked;
    asked.put("zml.Sounds.Level", "4");
    const Bytes message = DizMarkupScript::encode(DizMarkupScript::standardPathDescriptors(), asked);
    // Builds the device's request: a 6-byte prefix of four zero bytes and two bytes set to 1,
    // followed by the markup message.
    auto requestOf = [](const Bytes& markupMessage) {
        Bytes data(6, 0);
        data[4] = data[5] = 1;
        data.insert(data.end(), markupMessage.begin(), markupMessage.end());
        return data;
    };
    // Sends a device request on subId 1 and returns the first host packet received after it, or
    // nothing if none arrives within 5 seconds.
    auto answerTo = [&](const Bytes& data) -> std::optional<DizPacket> {
        const std::size_t before = sim->received().size();
        if (!sim->sendDeviceRequest(kPath, 1, data) || !sim->waitForReceived(before + 1, std::chrono::seconds(5)))
            return std::nullopt;
        return sim->received()[before];
    };

    // Well formed: decoded, handed to the callback, acknowledged.
    auto reply = answerTo(requestOf(message));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->header.flags & DIZ_FLAG_ACK);
    EXPECT_EQ(reply->header.errorFlags, 0);
    {
        std::lock_guard<std::mutex> guard(answers.lock);
        ASSERT_EQ(answers.requests.size(), 1u);
        EXPECT_EQ(parseXml(answers.requests[0]).get<int>("zml.Sounds.Level"), 4);
    }
    // Too short: FAILED.
    reply = answerTo(Bytes(10, 1));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.errorFlags, DIZ_ERROR_FLAG_FAILED);

    // A response goes back in pieces of whole chunks.
    {
        std::lock_guard<std::mutex> guard(answers.lock);
        answers.response = "<zml><DeviceSettings><Name>A long device name</Name><Motto>Keep going, always</Motto>"
                           "<Volume>5</Volume></DeviceSettings></zml>";
    }
    LogCapture log;
    // The acker must run before the request is sent, so that every piece is acknowledged and the
    // response task can finish and log its status.
    PieceAcker acker(*sim);
    ASSERT_TRUE(sim->sendDeviceRequest(kPath, 0, requestOf(message)));
    ASSERT_TRUE(waitUntil([&] { return log.contains("Task 'DIZ::PathRequestAck' returning with status 0"); }));
    Bytes rebuilt;
    std::size_t pieces = 0;
    for (const auto& p : sim->received()) {
        if (p.header.id != kPath || !(p.header.flags & DIZ_FLAG_ACK) || p.header.dataSize < 6)
            continue;
        ++pieces;
        EXPECT_LE(p.header.dataSize, 40u);
        // Strips each piece's 6-byte prefix. The response is longer than 34 bytes, so at least two
        // pieces arrive.
        rebuilt.insert(rebuilt.end(), p.data.begin() + 6, p.data.begin() + p.header.dataSize);
    }
    EXPECT_GE(pieces, 2u);
    BZML::ZmlParser parser;
    const Bytes descriptors = DizMarkupScript::standardPathDescriptors();
    // The parser learns the descriptors by decoding them first; only then can it decode the
    // rebuilt message.
    parser.decode(descriptors.data(), descriptors.size());
    const Tree decoded = parser.decode(rebuilt.data(), rebuilt.size());
    EXPECT_EQ(decoded.get<std::string>("zml.DeviceSettings.Motto"), "Keep going, always");
    // Stops listening before TearDown destroys the handler and the device.
    handler->stopListening();
}

} // namespace
} // namespace tests_Device_test_diz_markup_device
