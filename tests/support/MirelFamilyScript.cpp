/*
 * Scripts a third-generation wrist computer on a DizSimulator. It owns a family script for memory
 * and raw writes and a markup script for path, settings and content messages, and it answers four
 * application-custom message ids itself. The mutable answers and records sit in one State that the
 * responder lambdas share, guarded by its mutex. The destructor clears the State's script
 * pointers, so registered responders stop using them. Finalize requests recompute each listed
 * area's digest from the raw writes, store it and republish the binary-area list, which tests read
 * back through areaList and areaDigest.
 */
#include "support/MirelFamilyScript.h"

#include "Markup/BzmlTestUtil.h"
#include "support/MirelAreasModel.h"
#include "Tarvo/Device/Logging/BZML/ZmlParser.h"

#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace TestSupport {

namespace {

constexpr uint8_t kApp = DIZ_MSG_ID_APP_CUSTOM;

// Reads four bytes little-endian: the bytes 01 02 03 04 give 0x04030201.
uint32_t getU32(const uint8_t* in) {
    return uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16) | (uint32_t(in[3]) << 24);
}

// Appends value little-endian, the layout getU32 reads back.
void putU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

// Two upper-case hex digits per byte, high nibble first, so 0xA5 gives "A5". Recomputed digests
// and the digests received in an array finalize both pass through here, so comparing them is plain
// string equality.
std::string hexUpper(const uint8_t* bytes, std::size_t size) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The fixture texts of the device's descriptors: settings (with the clock,
// the rules and the user's weight), the log book, the area list and the points of interest.
struct DescriptorText {
    uint16_t id;
    const char* text;
};
// The numbers are the chunk ids each path is sent under; ids 24 and 39 group the area fields and
// the point fields into one record each.
const DescriptorText kDescriptorTexts[] = {
    {1, "<PTH>zml.DeviceSettings\n<QRY>\n"},
    {2, "<PTH>zml.DeviceSettings.Name\n<FRM>utf8\n"},
    {3, "<PTH>zml.DeviceSettings.Volume\n<FRM>uint8\n"},
    {4, "<PTH>zml.DeviceSettings.Time.TimeISO8601\n<FRM>utf8\n"},
    {5, "<PTH>zml.DeviceSettings.Rules.Id\n<FRM>uint32\n"},
    {6, "<PTH>zml.DeviceSettings.Personal.Weight\n<FRM>uint8\n"},
    {10, "<PTH>zml.DeviceLogBook\n<QRY>\n"},
    {11, "<PTH>zml.DeviceLogBook.Summary.Count\n<FRM>uint16\n"},
    {12, "<PTH>zml.DeviceLogBook.Summary.UnsyncedPvLogCount\n<FRM>uint16\n"},
    {13, "<PTH>zml.DeviceLogBook.Summary.Entries+Entry.Time\n<FRM>utf8\n"},
    {14, "<PTH>zml.DeviceLogBook.Summary.Entries.Entry.IsPvSynced\n<FRM>bool\n"},
    // An entry's fields are chunks of their own (no group record), so that
    // the log book model can leave the synced flag out; the addresses say
    // where each move's bytes lie in the log memory.
    {16, "<PTH>zml.DeviceLogBook.Summary.Entries.Entry.MemArea.StartAddress1\n<FRM>uint32\n"},
    {17, "<PTH>zml.DeviceLogBook.Summary.Entries.Entry.MemArea.EndAddress1\n<FRM>uint32\n"},
    {18, "<PTH>zml.DeviceLogBook.Summary.Entries.Entry.MemArea.StartAddress2\n<FRM>uint32\n"},
    {19, "<PTH>zml.DeviceLogBook.Summary.Entries.Entry.MemArea.EndAddress2\n<FRM>uint32\n"},
    {20, "<PTH>zml+BinaryDataArea.Name\n<FRM>utf8\n"},
    {21, "<PTH>zml.BinaryDataArea.Address\n<FRM>uint32\n"},
    {22, "<PTH>zml.BinaryDataArea.Size\n<FRM>uint32\n"},
    {23, "<PTH>zml.BinaryDataArea.Checksum\n<FRM>utf8\n"},
    {24, "<GRP>20,21,22,23\n"},
    {30, "<PTH>zml+WayPoint.Name\n<FRM>utf8\n"},
    {31, "<PTH>zml.WayPoint.Timestamp\n<FRM>utf8\n"},
    {32, "<PTH>zml.WayPoint.Location.Latitude\n<FRM>float64\n"},
    {33, "<PTH>zml.WayPoint.Location.Longitude\n<FRM>float64\n"},
    {34, "<PTH>zml.WayPoint.Altitude\n<FRM>int16\n"},
    {35, "<PTH>zml.WayPoint.Type\n<FRM>uint8\n"},
    {36, "<PTH>zml.WayPoint.SubType\n<FRM>uint8\n"},
    {37, "<PTH>zml.WayPoint.TypeIndex\n<FRM>uint8\n"},
    {38, "<PTH>zml.WayPoint.Flags\n<FRM>uint8\n"},
    {39, "<GRP>30,31,32,33,34,35,36,37,38\n"},
};

} // namespace

// Holds what the responders and the public methods share. The responders keep it by shared_ptr, so
// it can outlive the script; the setters and the responders take lock before touching it.
struct MirelFamilyScript::State {
    mutable std::mutex lock;
    // Cleared by the destructor; the finalize responders and publish check these pointers before
    // use.
    DravikFamilyScript* family = nullptr;
    DizMarkupScript* markup = nullptr;
    Bytes serialAnswer;
    int erases = 0;
    // A device always lists some area: one no sync step writes, until a
    // test gives its own.
    std::vector<Area> areas = {{"Diagnostics", 500000, 1024}};
    // Maps an area name to its current digest text; a name with no entry is listed with the digest
    // of no bytes.
    std::map<std::string, std::string> digests;
    // When set, this tree is published in place of the list built from areas and digests.
    std::optional<Tree> listOverride;
    // When set, these bytes are sent as the array finalize's reply instead of the failure count
    // and the failed entries.
    std::optional<Bytes> finalizeAnswer;
    bool finalizeNotSupported = false;
    // One entry per array finalize, in arrival order, holding the items that request parsed.
    std::vector<std::vector<FinalizeItem>> arrayRequests;
    std::vector<FinalizeItem> singleRequests;

    // Returns the first area whose start equals address exactly; an address inside an area matches
    // nothing.
    const Area* areaAt(uint32_t address) const {
        for (const Area& area : areas)
            if (area.address == address)
                return &area;
        return nullptr;
    }

    // What the last run of raw writes that began at the area's address put
    // there, within the area.
    std::string recomputedDigest(const Area& area) const {
        // Example: a write of 100 bytes at the area's start, then one of 50 at start+100, gives a
        // run of 150. A later write at the start resets the run to that write's length. Writes
        // elsewhere neither extend nor break the run.
        uint64_t run = 0;
        for (const auto& write : family->rawWrites()) {
            if (write.address == area.address)
                run = write.length;
            else if (run > 0 && write.address == area.address + run)
                run += write.length;
        }
        // Capped at the area's size, so bytes written past the area's end are not digested.
        run = std::min<uint64_t>(run, area.size);
        // The area's bytes alone: a copy of the memory up to each area made
        // a finalize of many areas slow enough, in an instrumented build on
        // a loaded machine, to answer after the host had asked again.
        return sha256(family->pmemRange(area.address, uint32_t(run)));
    }

    // Each area becomes one repeated zml.BinaryDataArea child in area order, matching the group
    // record of ids 20 to 23.
    Tree list() const {
        if (listOverride)
            return *listOverride;
        Tree tree;
        for (const Area& area : areas) {
            Tree node;
            node.put("Name", area.name);
            node.put("Address", area.address);
            node.put("Size", area.size);
            auto found = digests.find(area.name);
            node.put("Checksum", found == digests.end() ? sha256(Bytes()) : found->second);
            tree.add_child("zml.BinaryDataArea", node);
        }
        return tree;
    }

    // Takes no lock itself; the responders and setters call it while holding lock. Does nothing
    // once the markup pointer is cleared.
    void publish() {
        if (markup)
            markup->setBinaryAreasMessage(encode(list()));
    }
};

MirelFamilyScript::MirelFamilyScript(DizSimulator& simulator)
    : m_simulator(simulator), m_family(std::make_unique<DravikFamilyScript>(simulator)),
      m_markup(std::make_unique<DizMarkupScript>(simulator)), m_state(std::make_shared<State>()) {
    // Set before anything publishes, since publish needs the markup pointer.
    m_state->family = m_family.get();
    m_state->markup = m_markup.get();
    // Paths and settings use the same descriptor message, so both share these chunk ids.
    m_markup->setPathDescriptors(descriptors());
    m_markup->setSettingsDescriptors(descriptors());
    m_markup->setReplyPieceSize(1000);
    setRealSerial("#MIREL0000001");
    // A device always holds its settings; an answer without them is a fault.
    Tree settings;
    settings.put("zml.DeviceSettings.Volume", "3");
    setSettings(settings);
    // Nor is a device without points without its list: it gives the
    // message's header alone, as after an erase.
    setPoisMessage(Bytes{'Z', 'B', 'E', 'M', '0', '1', '0', '2'}, 0);
    // Nor one without moves without its log book: it counts none.
    Tree book;
    book.put("Summary.Count", 0);
    book.put("Summary.UnsyncedPvLogCount", 0);
    m_markup->setContentPart("zml.DeviceLogBook", book);
    m_state->publish();

    auto state = m_state;
    DizSimulator* sim = &m_simulator;
    // Answers with the stored serial payload as it is; the request's contents are not read.
    sim->setResponder(kApp, 30, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        DizSimulator::Reply reply;
        reply.data = state->serialAnswer;
        return std::optional<DizSimulator::Reply>(reply);
    });
    // Counts the erase and empties the points: no waypoints and the header-only message, the same
    // as the constructor's default.
    sim->setResponder(kApp, 4, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        ++state->erases;
        if (state->markup) {
            state->markup->setWaypointAmount(0);
            state->markup->setPoisMessage(Bytes{'Z', 'B', 'E', 'M', '0', '1', '0', '2'});
        }
        return std::optional<DizSimulator::Reply>(DizSimulator::Reply());
    });
    // Expects a four-byte address, four skipped bytes, then the digest text. A request shorter
    // than eight bytes, or one arriving after destruction, gets an empty reply and is not
    // recorded. The stored digest is recomputed from the raw writes, not taken from the request.
    // An unknown address is still recorded and republished but changes no digest.
    sim->setResponder(kApp, 24, [state](const DizPacket& request) {
        std::lock_guard<std::mutex> guard(state->lock);
        DizSimulator::Reply reply;
        if (request.header.dataSize < 8 || !state->family)
            return std::optional<DizSimulator::Reply>(reply);
        FinalizeItem item;
        item.address = getU32(request.data.data());
        item.digest.assign(reinterpret_cast<const char*>(request.data.data() + 8), request.header.dataSize - 8);
        state->singleRequests.push_back(item);
        if (const Area* area = state->areaAt(item.address))
            state->digests[area->name] = state->recomputedDigest(*area);
        state->publish();
        return std::optional<DizSimulator::Reply>(reply);
    });
    sim->setResponder(kApp, 39, [state](const DizPacket& request) {
        std::lock_guard<std::mutex> guard(state->lock);
        DizSimulator::Reply reply;
        // When not-supported is switched on, the request is neither parsed nor recorded.
        if (state->finalizeNotSupported) {
            reply.errorFlags = DIZ_ERROR_FLAG_NOT_SUPPORTED;
            return std::optional<DizSimulator::Reply>(reply);
        }
        std::vector<FinalizeItem> items;
        const uint32_t size = request.header.dataSize;
        // The count comes from the first four bytes, and each item is 36 bytes: a four-byte
        // address and a 32-byte digest. The loop stops at count or at the first item that would
        // run past the data, so a 76-byte request with count 3 parses two items.
        const uint32_t count = size >= 4 ? getU32(request.data.data()) : 0;
        Bytes failed;
        uint32_t failures = 0;
        for (uint32_t i = 0; i < count && 4 + (i + 1) * 36 <= size; ++i) {
            const uint8_t* at = request.data.data() + 4 + i * 36;
            FinalizeItem item;
            item.address = getU32(at);
            item.digest = hexUpper(at + 4, 32);
            items.push_back(item);
            const Area* area = state->family ? state->areaAt(item.address) : nullptr;
            std::string digest;
            if (area) {
                digest = state->recomputedDigest(*area);
                state->digests[area->name] = digest;
            }
            // An unknown address, or a digest that differs from the recomputed one, is a failure,
            // and its 36 request bytes are echoed back unchanged.
            if (!area || digest != item.digest) {
                ++failures;
                failed.insert(failed.end(), at, at + 36);
            }
        }
        // Recorded and republished even when finalizeAnswer replaces the reply.
        state->arrayRequests.push_back(items);
        state->publish();
        if (state->finalizeAnswer) {
            reply.data = *state->finalizeAnswer;
        } else {
            // Default reply: the failure count, then the failed entries in request order; no
            // failures gives four zero bytes.
            putU32(reply.data, failures);
            reply.data.insert(reply.data.end(), failed.begin(), failed.end());
        }
        return std::optional<DizSimulator::Reply>(reply);
    });
}

// Clears the script pointers under lock, so a responder the simulator still calls finds them null
// instead of reaching destroyed scripts.
MirelFamilyScript::~MirelFamilyScript() {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->family = nullptr;
    m_state->markup = nullptr;
}

MirelFamilyScript::Bytes MirelFamilyScript::descriptors() {
    // Built once on first use and returned by every call: the header, this file's chunks, then the
    // area model's chunks.
    static const Bytes message = [] {
        Bytes out{'Z', 'B', 'E', 'M', '0', '1', '0', '2'};
        for (const auto& d : kDescriptorTexts) {
            const Bytes chunk = MarkupTest::descriptorChunk(d.id, d.text);
            out.insert(out.end(), chunk.begin(), chunk.end());
        }
        // Timeline and credentials paths.
        MirelAreasModel::appendDescriptors(out);
        return out;
    }();
    return message;
}

MirelFamilyScript::Bytes MirelFamilyScript::encode(const Tree& tree, uint32_t maxChunk) {
    return DizMarkupScript::encode(descriptors(), tree, maxChunk);
}

std::string MirelFamilyScript::sha256(const Bytes& bytes) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    return hexUpper(digest, sizeof digest);
}

void MirelFamilyScript::setRealSerial(const std::string& serial) {
    // Builds 24 zero bytes with the serial at offset 9, cut to 15 characters so it ends at the
    // payload's end; a shorter serial leaves zeros after it.
    Bytes payload(24, 0);
    std::copy_n(serial.begin(), std::min<std::size_t>(serial.size(), 15), payload.begin() + 9);
    setRealSerialAnswer(payload);
}

void MirelFamilyScript::setRealSerialAnswer(const Bytes& payload) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->serialAnswer = payload;
}

void MirelFamilyScript::setSettings(const Tree& tree) {
    m_markup->setSettingsMessage(encode(tree));
}

void MirelFamilyScript::setLogBook(const Tree& tree) {
    m_markup->setContent(tree);
}

MirelFamilyScript::Tree MirelFamilyScript::point(const std::string& name, const std::string& time, double latitude,
                                                 double longitude, int flags) {
    Tree p;
    p.put("Name", name);
    p.put("Timestamp", time);
    p.put("Location.Latitude", latitude);
    p.put("Location.Longitude", longitude);
    p.put("Altitude", 120);
    p.put("Type", 5);
    p.put("SubType", 0);
    p.put("TypeIndex", 0);
    p.put("Flags", flags);
    return p;
}

void MirelFamilyScript::setPois(const std::vector<Tree>& pois) {
    Tree tree;
    for (const Tree& poi : pois)
        tree.add_child("zml.WayPoint", poi);
    // The waypoint count is the number of points, truncated to 16 bits.
    setPoisMessage(encode(tree), uint16_t(pois.size()));
}

void MirelFamilyScript::setPoisMessage(const Bytes& message, uint16_t count) {
    m_markup->setPoisMessage(message);
    m_markup->setWaypointAmount(count);
}

int MirelFamilyScript::eraseCount() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->erases;
}

void MirelFamilyScript::publishAreas() {
    m_state->publish();
}

void MirelFamilyScript::setAreas(const std::vector<Area>& areas) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->areas = areas;
    publishAreas();
}

// Stores the digest of content as if those bytes had been written; memory itself is not touched.
void MirelFamilyScript::setAreaContent(const std::string& name, const Bytes& content) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->digests[name] = sha256(content);
    publishAreas();
}

void MirelFamilyScript::setAreaDigest(const std::string& name, const std::string& digest) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->digests[name] = digest;
    publishAreas();
}

std::string MirelFamilyScript::areaDigest(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    auto found = m_state->digests.find(name);
    // An area with no recorded digest reports the digest of no bytes, as the published list does.
    return found == m_state->digests.end() ? sha256(Bytes()) : found->second;
}

MirelFamilyScript::Tree MirelFamilyScript::areaList() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->list();
}

void MirelFamilyScript::setAreaListOverride(std::optional<Tree> list) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->listOverride = std::move(list);
    publishAreas();
}

MirelFamilyScript::Bytes MirelFamilyScript::areaBytes(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    for (const Area& area : m_state->areas) {
        if (area.name != name)
            continue;
        // Reads memory up to the area's end and returns the part from its start. The result is
        // empty when memory ends before the start or no area has that name, and can be shorter
        // than the area when memory ends inside it.
        const Bytes memory = m_family->pmemPrefix(area.address + area.size);
        if (memory.size() < area.address)
            return Bytes();
        return Bytes(memory.begin() + area.address, memory.end());
    }
    return Bytes();
}

void MirelFamilyScript::setFinalizeArrayAnswer(std::optional<Bytes> payload) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->finalizeAnswer = std::move(payload);
}

void MirelFamilyScript::setFinalizeArrayNotSupported(bool on) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->finalizeNotSupported = on;
}

std::vector<std::vector<MirelFamilyScript::FinalizeItem>> MirelFamilyScript::finalizeArrayRequests() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->arrayRequests;
}

std::vector<MirelFamilyScript::FinalizeItem> MirelFamilyScript::finalizeRequests() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->singleRequests;
}

} // namespace TestSupport
