/*
 * Plays a wrist computer's boot loader on the DizSimulator. install registers three responders:
 * start opens an Upload holding the header from the start request, piece appends each data payload
 * to the newest upload, and reset installs the last upload when it is complete and then calls the
 * observer. Tests inject failures through refused starts and refused or silent piece numbers,
 * which the responders consult. All state sits under m_lock because the responders run on the
 * simulator's thread while tests call the accessors.
 */
#include "support/UpdateModeWrist.h"

#include <algorithm>
#include <random>

namespace TestSupport {
namespace {

constexpr std::size_t kHeaderSize = 32;

// Little-endian read: bytes 10 00 00 00 give 16.
uint32_t u32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

} // namespace

UpdateModeWrist::Bytes UpdateModeWrist::Upload::data() const
{
    Bytes all;
    for (const Bytes& piece : pieces)
        all.insert(all.end(), piece.begin(), piece.end());
    return all;
}

UpdateModeWrist::UpdateModeWrist(DizSimulator& simulator, DizVersion application)
    : m_simulator(simulator), m_application(application)
{
    install();
}

void UpdateModeWrist::install()
{
    DizSimulator& simulator = m_simulator;
    simulator.setResponder(DIZ_MSG_ID_FIRMWARE, DIZ_MSG_SUBID_FIRMWARE_UPLOAD_START,
                           [this](const DizPacket& r) { return start(r); });
    simulator.setResponder(DIZ_MSG_ID_FIRMWARE, DIZ_MSG_SUBID_FIRMWARE_UPLOAD_DATA,
                           [this](const DizPacket& r) { return piece(r); });
    simulator.setResponder(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_RESET,
                           [this](const DizPacket& r) { return reset(r); });
}

std::string UpdateModeWrist::makeImage(DizVersion version, std::size_t dataSize, unsigned seed)
{
    // All 32 bytes start at zero, so bytes 12 to 31 stay zero after the fields are written.
    std::string image(kHeaderSize, '\0');
    image.replace(0, 4, "TVFW");
    image[4] = char(version.major);
    image[5] = char(version.minor);
    image[6] = char(version.build & 0xFF);
    // The build is split low byte first: 0x0102 becomes 0x02 at index 6 and 0x01 at index 7.
    image[7] = char(version.build >> 8);
    for (int i = 0; i < 4; ++i)
        image[8 + i] = char((dataSize >> (8 * i)) & 0xFF);
    // A fixed seed yields the same bytes on every run, so a test can compare installedImage() with
    // a second makeImage() result.
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < dataSize; ++i)
        image.push_back(char(random() & 0xFF));
    return image;
}

std::optional<DizSimulator::Reply> UpdateModeWrist::start(const DizPacket& request)
{
    std::lock_guard<std::mutex> lock(m_lock);
    DizSimulator::Reply reply;
    // A refused start adds no Upload, so data pieces sent before any accepted start are answered
    // FAILED.
    if (m_refuseStarts > 0) {
        --m_refuseStarts;
        reply.errorFlags = DIZ_ERROR_FLAG_FAILED;
        return reply;
    }
    const Bytes data = request.dataBytes();
    Upload upload;
    // Bytes 4 to 7 give the header length and the header follows at offset 8, clamped to what
    // arrived. With 40 bytes and a length of 100, 32 are taken; with under 8 bytes the header
    // stays empty and never installs.
    if (data.size() >= 8) {
        const std::size_t length = std::min<std::size_t>(u32(data.data() + 4), data.size() - 8);
        upload.header.assign(data.begin() + 8, data.begin() + 8 + long(length));
    }
    m_uploads.push_back(std::move(upload));
    return reply;
}

std::optional<DizSimulator::Reply> UpdateModeWrist::piece(const DizPacket& request)
{
    std::lock_guard<std::mutex> lock(m_lock);
    DizSimulator::Reply reply;
    // The count grows for every piece, refused ones too, across all uploads, so numbers match
    // those given to refusePiece and loseAcknowledgementOf.
    const std::size_t number = m_piecesSeen++;
    if (m_uploads.empty() || m_refusedPieces.count(number)) {
        reply.errorFlags = DIZ_ERROR_FLAG_FAILED;
        return reply;
    }
    m_uploads.back().pieces.push_back(request.dataBytes());
    if (m_silentPieces.count(number))
        return std::nullopt;
    return reply;
}

std::optional<DizSimulator::Reply> UpdateModeWrist::reset(const DizPacket&)
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_uploads.empty()) {
        const Upload& last = m_uploads.back();
        const Bytes data = last.data();
        // Only the last upload is considered. If its header says 1000, pieces of 512 and 488
        // install it, while 512 alone leaves the version unchanged. Another reset reinstalls the
        // same upload and counts again.
        if (last.header.size() == kHeaderSize && u32(last.header.data() + 8) == data.size()) {
            m_application = DizVersion(last.header[4], last.header[5],
                                       uint16_t(last.header[6] | last.header[7] << 8));
            m_installed = last.header;
            m_installed.insert(m_installed.end(), data.begin(), data.end());
            ++m_installs;
        }
    }
    // The observer is copied and the lock released before the call, so the observer can call the
    // accessors, which take m_lock, without deadlock.
    const std::function<void()> observer = m_resetObserver;
    lock.unlock();
    if (observer)
        observer();
    return DizSimulator::Reply();
}

void UpdateModeWrist::setResetObserver(std::function<void()> observer)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_resetObserver = std::move(observer);
}

std::vector<UpdateModeWrist::Upload> UpdateModeWrist::uploads() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_uploads;
}

DizVersion UpdateModeWrist::applicationVersion() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_application;
}

UpdateModeWrist::Bytes UpdateModeWrist::installedImage() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_installed;
}

std::size_t UpdateModeWrist::installs() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_installs;
}

void UpdateModeWrist::refuseStarts(int count)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_refuseStarts = count;
}

void UpdateModeWrist::loseAcknowledgementOf(std::size_t piece)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_silentPieces.insert(piece);
}

void UpdateModeWrist::refusePiece(std::size_t piece)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_refusedPieces.insert(piece);
}

} // namespace TestSupport
