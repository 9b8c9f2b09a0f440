#pragma once

// The firmware side of a wrist computer on the DIZ simulator, beside
// RestartingWrist (which drops the link on SYSTEM / RESET and UPDATE_MODE and
// brings the device back): the boot loader records each upload (the header
// of FIRMWARE / UPLOAD_START, then the pieces of UPLOAD_DATA, each stored as
// it arrives), and a reset after a complete upload installs the image, so
// the application comes back with the version that the image's header
// carries. An upload is complete when its pieces add up to the data size
// that its header announces.
//
// Image header (32 bytes): "TVFW", major, minor, build (16 bits), data size
// (32 bits), zeros; all numbers little-endian.

#include "support/DizSimulator.h"

#include "Tarvo/Device/DizVersion.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace TestSupport {

class UpdateModeWrist {
public:
    using Bytes = std::vector<uint8_t>;
    struct Upload {
        Bytes header;
        std::vector<Bytes> pieces;
        Bytes data() const;
    };

    UpdateModeWrist(DizSimulator& simulator, DizVersion application);
    UpdateModeWrist(const UpdateModeWrist&) = delete;
    // Answers the upload and the reset (again, after a test replaced one
    // of the answers).
    void install();
    UpdateModeWrist& operator=(const UpdateModeWrist&) = delete;

    // A header for `version` and `dataSize` bytes, then that many bytes that
    // a seed determines.
    static std::string makeImage(DizVersion version, std::size_t dataSize, unsigned seed = 1);

    // Every upload begun, in order.
    std::vector<Upload> uploads() const;
    // The version of the application the device runs (after a reset that
    // installed an image, the image's).
    DizVersion applicationVersion() const;
    // Header and data of the image the last installing reset took; empty
    // before one.
    Bytes installedImage() const;
    std::size_t installs() const;

    // The next `count` upload starts are answered FAILED.
    void refuseStarts(int count);
    // The piece with this number (counted from 0 over every upload) is
    // stored but its acknowledgement never sent.
    void loseAcknowledgementOf(std::size_t piece);
    // The piece with this number is answered FAILED and not stored.
    void refusePiece(std::size_t piece);
    // Runs on the simulator's thread after each reset, once the image (if
    // any) is installed.
    void setResetObserver(std::function<void()> observer);

private:
    std::optional<DizSimulator::Reply> start(const DizPacket& request);
    std::optional<DizSimulator::Reply> piece(const DizPacket& request);
    std::optional<DizSimulator::Reply> reset(const DizPacket& request);

    DizSimulator& m_simulator;
    mutable std::mutex m_lock;
    std::vector<Upload> m_uploads;
    DizVersion m_application;
    Bytes m_installed;
    std::size_t m_installs = 0;
    std::size_t m_piecesSeen = 0;
    int m_refuseStarts = 0;
    std::set<std::size_t> m_silentPieces;
    std::set<std::size_t> m_refusedPieces;
    std::function<void()> m_resetObserver;
};

} // namespace TestSupport
