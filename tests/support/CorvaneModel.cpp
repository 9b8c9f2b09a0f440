/*
 * Simulates the device side of the app-custom commands on a DizSimulator. It answers reads and
 * writes of a settings record, counts, reads, appends and erases of waypoint records, the older
 * firmware's custom-mode and satellite image commands, and a mark command that is only counted.
 * All device state sits in one State object behind one mutex, shared by the responders and by the
 * test's setters and getters. setFirmwareVersion picks the record sizes, and changing a size
 * resets that state, so call it before setSettings or setWaypoints.
 */
#include "support/CorvaneModel.h"

#include <algorithm>
#include <mutex>

namespace TestSupport {

namespace {

// A record as the firmware makes it, not one of zeros (which a device never
// holds and a read takes for none): every field zero but the display
// contrast, whose place differs between the record sizes.
CorvaneModel::Bytes factorySettings(std::size_t size)
{
    constexpr uint8_t kFactoryContrast = 73;
    CorvaneModel::Bytes record(size, 0);
    // The legacy 1.5 size puts the contrast at byte 28 and the legacy 1.8 size at byte 29; every
    // other size puts it at byte 46.
    const std::size_t contrast = size == CorvaneModel::kLegacySettingsSize1_5   ? 28
                                 : size == CorvaneModel::kLegacySettingsSize1_8 ? 29
                                                                                : 46;
    // A record of 46 bytes or fewer, of a size other than the two legacy ones, has no room for
    // byte 46 and stays all zeros.
    if (contrast < size)
        record[contrast] = kFactoryContrast;
    return record;
}

} // namespace

// Every access, from a responder or from the model's methods, takes lock first.
struct CorvaneModel::State {
    // It is mutable so that the const getters can lock it.
    mutable std::mutex lock;
    std::size_t settingsSize = kSettingsSize;
    Bytes settings = factorySettings(kSettingsSize);
    uint32_t settingsWrites = 0;
    // When set, the read reply is cut to this size or padded with 0x5A, while writes are still
    // checked against settingsSize.
    std::optional<std::size_t> settingsAnswerSize;
    std::size_t waypointSize = kWaypointSize;
    std::vector<Bytes> waypoints;
    uint32_t erases = 0;
    // When set, the count command reports this number, whatever the stored waypoints are.
    std::optional<uint32_t> reportedCount;
    std::set<uint32_t> failingReads;
    // Counts every read request, failed ones included.
    uint32_t reads = 0;
    uint32_t marks = 0;
    Bytes customModes;
    bool customModesValidated = false;
    Bytes sgee;
    bool sgeeActivated = false;
    // Every legacy command in order of arrival, logged before the failure check, so failed ones
    // are listed too.
    std::vector<uint8_t> legacyCommands;
    std::optional<uint8_t> failingCommand;
};

namespace {
// Largest custom-mode or satellite image the model keeps.
constexpr uint64_t kMaxLegacyImage = 1u << 20;
} // namespace

CorvaneModel::CorvaneModel(DizSimulator& simulator) : m_state(std::make_shared<State>())
{
    // Each responder holds its own copy of the shared pointer, so the state outlives the model as
    // long as the simulator keeps the responders.
    auto state = m_state;
    const uint8_t app = DIZ_MSG_ID_APP_CUSTOM;
    using Reply = DizSimulator::Reply;

    simulator.setResponder(app, 0, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        Reply reply;
        reply.data = state->settings;
        if (state->settingsAnswerSize)
            reply.data.resize(*state->settingsAnswerSize, 0x5A);
        return std::optional<Reply>(reply);
    });
    simulator.setResponder(app, 1, [state](const DizPacket& request) {
        std::lock_guard<std::mutex> guard(state->lock);
        Reply reply;
        // A write must carry exactly the current record size; after setFirmwareVersion(1, 7), for
        // example, only the legacy 1.8 size is accepted.
        if (request.header.dataSize != state->settingsSize) {
            reply.errorFlags = DIZ_ERROR_FLAG_FAILED;
            return std::optional<Reply>(reply);
        }
        state->settings.assign(request.data.begin(), request.data.begin() + state->settingsSize);
        ++state->settingsWrites;
        return std::optional<Reply>(reply);
    });
    simulator.setResponder(app, 2, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        const uint32_t count = state->reportedCount.value_or(uint32_t(state->waypoints.size()));
        Reply reply;
        // The count goes out as little-endian u32; for example, 258 becomes 02 01 00 00.
        reply.data = {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(count >> 24)};
        return std::optional<Reply>(reply);
    });
    simulator.setResponder(app, 3, [state](const DizPacket& request) {
        std::lock_guard<std::mutex> guard(state->lock);
        ++state->reads;
        Reply reply;
        // A request shorter than 4 bytes gets index 0xFFFFFFFF, which fails the range check below.
        const uint32_t index = request.header.dataSize >= 4
                                   ? uint32_t(request.data[0]) | (uint32_t(request.data[1]) << 8) |
                                         (uint32_t(request.data[2]) << 16) | (uint32_t(request.data[3]) << 24)
                                   : 0xFFFFFFFFu;
        if (index >= state->waypoints.size() || state->failingReads.count(index)) {
            reply.errorFlags = DIZ_ERROR_FLAG_FAILED;
            return std::optional<Reply>(reply);
        }
        // The reply echoes the 4 index bytes, then the record. Stored records always have
        // waypointSize bytes, because setWaypoints and the append command both fit them to it.
        reply.data.assign(4 + state->waypointSize, 0);
        reply.data[0] = request.data[0];
        reply.data[1] = request.data[1];
        reply.data[2] = request.data[2];
        reply.data[3] = request.data[3];
        std::copy(state->waypoints[index].begin(), state->waypoints[index].end(), reply.data.begin() + 4);
        return std::optional<Reply>(reply);
    });
    simulator.setResponder(app, 4, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        state->waypoints.clear();
        ++state->erases;
        return std::optional<Reply>(Reply());
    });
    simulator.setResponder(app, 5, [state](const DizPacket& request) {
        std::lock_guard<std::mutex> guard(state->lock);
        Reply reply;
        // The append command carries a 4-byte prefix and exactly one record. The prefix is ignored
        // and the record goes to the end.
        if (request.header.dataSize != 4 + state->waypointSize) {
            reply.errorFlags = DIZ_ERROR_FLAG_FAILED;
            return std::optional<Reply>(reply);
        }
        state->waypoints.emplace_back(request.data.begin() + 4, request.data.begin() + 4 + state->waypointSize);
        return std::optional<Reply>(reply);
    });
    // Older firmware: custom modes and the satellite file through commands
    // of their own; the memory writes carry u32 address, u32 length, bytes.
    for (uint8_t sub : {uint8_t(15), uint8_t(16), uint8_t(17), uint8_t(18), uint8_t(20)}) {
        // sub is captured by value, so each of the five responders knows its own command.
        simulator.setResponder(app, sub, [state, sub](const DizPacket& request) {
            std::lock_guard<std::mutex> guard(state->lock);
            state->legacyCommands.push_back(sub);
            Reply reply;
            // The failing command changes no state and returns the failure flag.
            if (state->failingCommand == sub) {
                reply.errorFlags = DIZ_ERROR_FLAG_FAILED;
                return std::optional<Reply>(reply);
            }
            // 15 clears the custom-mode image and its validation, 17 marks it validated, and 20
            // activates the satellite image. 16 and 18 write the custom-mode and satellite images,
            // and 18 also clears activation. A write shorter than its 8-byte header changes
            // nothing but is still acknowledged.
            if (sub == 15) {
                state->customModes.clear();
                state->customModesValidated = false;
            } else if (sub == 17) {
                state->customModesValidated = true;
            } else if (sub == 20) {
                state->sgeeActivated = true;
            } else if (request.header.dataSize >= 8) {
                Bytes& image = sub == 16 ? state->customModes : state->sgee;
                if (sub == 18)
                    state->sgeeActivated = false;
                const uint32_t address = uint32_t(request.data[0]) | (uint32_t(request.data[1]) << 8) |
                                         (uint32_t(request.data[2]) << 16) | (uint32_t(request.data[3]) << 24);
                // The length is clamped to the bytes actually carried. For example, a header
                // claiming 100 bytes in a 48-byte request copies 40.
                const uint32_t count = std::min<uint32_t>(
                    uint32_t(request.data[4]) | (uint32_t(request.data[5]) << 8) | (uint32_t(request.data[6]) << 16) |
                        (uint32_t(request.data[7]) << 24),
                    uint32_t(request.header.dataSize - 8));
                // Summing in 64 bits keeps an address near 2^32 from wrapping past the limit.
                if (uint64_t(address) + count <= kMaxLegacyImage) {
                    // The image grows zero-filled to the write's end, so gaps between writes read
                    // as zeros; only command 15 shrinks it.
                    if (image.size() < address + count)
                        image.resize(address + count, 0);
                    std::copy(request.data.begin() + 8, request.data.begin() + 8 + count, image.begin() + address);
                }
            }
            return std::optional<Reply>(reply);
        });
    }
    simulator.setResponder(app, 27, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        ++state->marks;
        return std::optional<Reply>(Reply());
    });
}

// A new size also replaces any stored record with the factory record of that size.
void CorvaneModel::setSettingsRecordSize(std::size_t size)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->settingsSize = size;
    m_state->settings = factorySettings(size);
}

void CorvaneModel::setWaypointRecordSize(std::size_t size)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->waypointSize = size;
    // The stored records have the old size, so they are dropped.
    m_state->waypoints.clear();
}

CorvaneModel::Personality CorvaneModel::personalityOf(uint8_t major, uint8_t minor)
{
    // 1.0 uses the 1.5 settings size with the legacy waypoint size, 1.1–1.5 the 1.5 size, 1.6–1.8
    // the 1.8 size, and 1.9 and 2.0–2.5 the 2.0 size. Anything else, such as 0.x, 1.10 and up, 2.6
    // and up, or 3.x, gets the current sizes.
    if (major == 1 && minor == 0)
        return {kLegacySettingsSize1_5, kLegacyWaypointSize};
    if (major == 1 && minor <= 5)
        return {kLegacySettingsSize1_5, kWaypointSize};
    if (major == 1 && minor <= 8)
        return {kLegacySettingsSize1_8, kWaypointSize};
    if ((major == 1 && minor == 9) || (major == 2 && minor <= 5))
        return {kLegacySettingsSize2_0, kWaypointSize};
    return {kSettingsSize, kWaypointSize};
}

// This resets the settings to factory and clears the waypoints.
void CorvaneModel::setFirmwareVersion(uint8_t major, uint8_t minor)
{
    const Personality personality = personalityOf(major, minor);
    setSettingsRecordSize(personality.settingsSize);
    setWaypointRecordSize(personality.waypointSize);
}

void CorvaneModel::setSettings(Bytes record)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    // The record is zero-padded or cut to the current settings size.
    record.resize(m_state->settingsSize, 0);
    m_state->settings = std::move(record);
}

CorvaneModel::Bytes CorvaneModel::settings() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->settings;
}

uint32_t CorvaneModel::settingsWrites() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->settingsWrites;
}

void CorvaneModel::setSettingsAnswerSize(std::optional<std::size_t> size)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->settingsAnswerSize = size;
}

void CorvaneModel::setWaypoints(std::vector<Bytes> records)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    // Each record is fit to the current waypoint size, zero-padded or cut.
    for (Bytes& record : records)
        record.resize(m_state->waypointSize, 0);
    m_state->waypoints = std::move(records);
}

std::vector<CorvaneModel::Bytes> CorvaneModel::waypoints() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->waypoints;
}

uint32_t CorvaneModel::waypointErases() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->erases;
}

// nullopt goes back to reporting the real number of stored waypoints.
void CorvaneModel::setReportedWaypointCount(std::optional<uint32_t> count)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->reportedCount = count;
}

void CorvaneModel::setFailingWaypointReads(std::set<uint32_t> indexes)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    // This replaces the whole set of failing indexes.
    m_state->failingReads = std::move(indexes);
}

uint32_t CorvaneModel::waypointReads() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->reads;
}

uint32_t CorvaneModel::markLogsSyncedCount() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->marks;
}

CorvaneModel::Bytes CorvaneModel::customModeImage() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->customModes;
}

bool CorvaneModel::customModesValidated() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->customModesValidated;
}

CorvaneModel::Bytes CorvaneModel::sgeeImage() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->sgee;
}

bool CorvaneModel::sgeeActivated() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->sgeeActivated;
}

std::vector<uint8_t> CorvaneModel::legacyCommands() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->legacyCommands;
}

void CorvaneModel::setFailingCommand(std::optional<uint8_t> subId)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    // nullopt lets every legacy command succeed again.
    m_state->failingCommand = subId;
}

} // namespace TestSupport
