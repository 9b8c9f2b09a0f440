#pragma once

// Tasks that move binary markup messages, larger than one DIZ message, in
// pieces: the continuation readers (markup path get, descriptors, settings,
// points of interest, binary areas), the chunked writers (markup path set and
// the answer to a device's own path request), the stream writers (settings
// and points of interest) and the single exchanges of the settings class.
//
// Every piece is matched to the request it answers: a reader appends, and a
// writer moves on, only on the acknowledgement of the request outstanding
// (its class, sub-id and packet number). A late or repeated acknowledgement
// would otherwise append a piece twice or report a piece written that the
// device never confirmed.

#include "Tarvo/Tasks/DizTask.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Task {
namespace DIZ {

// The markup path class; it has no name among the DIZ classes.
constexpr DizMsgId kDizMsgIdMarkupPath = DizMsgId(18);
constexpr uint8_t kSubIdPathGet = 0;
constexpr uint8_t kSubIdPathSet = 1;
constexpr uint8_t kSubIdPathDescriptorGet = 2;
constexpr uint8_t kSubIdDescriptorLoad = 4; // of the settings class
constexpr uint8_t kSubIdGetWaypointAmount = 2;
constexpr uint8_t kSubIdGetBinaryAreas = 33;
constexpr uint8_t kSubIdPoisLoad = 36;
constexpr uint8_t kSubIdPoisSave = 37;
// Every markup message starts with an 8-byte header ("ZBEM" and four more
// bytes); piece offsets on the wire are counted after it.
constexpr std::size_t kMarkupHeaderSize = 8;
// The largest message a continuation reader collects. Descriptor and
// settings messages are a few kilobytes; a device that never sets its
// last-piece flag must not fill the memory.
constexpr std::size_t kMaxReadMessageSize = 8u * 1024u * 1024u;
// The most pieces a continuation reader asks for: a device fills its pieces
// (up to 1018 bytes each) but the last, so this holds the largest message
// at an average of 512 bytes a piece. A device that sends pieces without
// bytes, or crumbs of a few, would otherwise keep the exchange lock for as
// long as it likes.
constexpr std::size_t kMaxReadPieces = kMaxReadMessageSize / 512u;
// Pieces without bytes in a row that a continuation reader accepts: such a
// piece moves nothing forward.
constexpr std::size_t kMaxEmptyPiecesInARow = 8;

// The whole size of the markup chunk that begins at `chunk`: its data size
// plus 2, plus 2 with an extended id (0xFF then a u16), plus 4 with an
// extended size (0xFF then a u32). `available` bytes may be read from
// `chunk`; a header cut short by the end counts as running to the end. The
// result may exceed `available` when the chunk claims more than is there.
uint64_t getChunkSize(const uint8_t* chunk, std::size_t available);

// The largest piece after a prefix of `prefix` bytes on a device of the
// given maximum packet size: that size minus the prefix, within what the
// data area holds after the prefix; 0 when the packet size leaves no room.
std::size_t pieceLimit(int32_t maxPacketSize, std::size_t prefix);

// One piece of a chunked writer: whole chunks from `offset`; the chunk walk
// starts at `walkFrom` (>= offset). A chunk that makes the piece exactly
// `limit` long closes it, not final (an empty final piece follows); one that
// would make it longer is left for the next piece. The piece that reaches the
// end of the message is final, and its offset word stays as it was. False
// when a chunk does not fit a piece at all (or `limit` is 0).
struct ChunkedPiece {
    std::size_t length = 0;
    bool last = false;
    uint32_t offsetWord = 0;
};
bool cutChunkedPiece(const uint8_t* message, std::size_t length, std::size_t offset,
                     std::size_t walkFrom, std::size_t limit, ChunkedPiece& piece);

// The piece cutter of the stream writers. Puts the message's 8-byte header
// into prefix bytes 6-13 of `request` when the message starts with "ZBEM" and
// `offset` is 0, moving `offset` past it; then whole chunks while they fit
// `limit`; the piece reaching the end of the message sets the last-piece flag
// (prefix byte 4). The piece is copied after the 14-byte prefix. False, with
// an ERROR line, when a chunk is larger than `limit`.
bool nextDizPacket(DizPacket& request, uint32_t& pieceLength, uint32_t& offset, uint32_t limit,
                   uint32_t messageLength, const uint8_t* message);

// A command task that builds its requests itself (the markup path get and
// set): handlePacketOut sends one request, packetDataSize gives its size.
class PathBaseTask : public DizCommandTask {
public:
    PathBaseTask(DizMsgId id, DizMsgSubId subId, EndDevice* device);
    std::string getName() const override { return "DIZ::PathBaseTask"; }
    // Class, sub-id, DIZ_FLAG_REQUIRE_ACK, packetDataSize(), preparePacket;
    // time-out 5000 ms; sends and restarts the timer.
    virtual void handlePacketOut();
    virtual uint32_t packetDataSize() { return 0; }
};

// Reads a message piece by piece. Each reply carries a u32 continuation
// value, a u16 last-piece flag and the next bytes; the next request carries
// the continuation value back. Reply sizes outside 6..1024 are ignored and
// the request goes again after its time-out.
class ContinuationReader : public PathBaseTask {
public:
    static constexpr uint32_t kReplyPrefixSize = 6;
    static constexpr uint32_t kMaxReplySize = 1024;

    ContinuationReader(DizMsgId id, DizMsgSubId subId, EndDevice* device);
    std::string getName() const override { return "DIZ::ContinuationReader"; }
    TaskResult runTask() override;
    void preparePacket(DizPacket& packet) override;
    uint32_t packetDataSize() override { return 4; }
    bool processResponsePacket(DizPacket& packet) override;

    const uint8_t* getData() const { return mData.data(); }
    uint32_t getDataSize() const { return uint32_t(mData.size()); }
    const std::vector<uint8_t>& data() const { return mData; }
    // Continuation 0, no bytes.
    virtual void reset();
    // The largest message taken (kMaxReadMessageSize unless set).
    void setMaxMessageSize(std::size_t size) { mMaxMessageSize = size; }
    // The most pieces taken (kMaxReadPieces unless set).
    void setMaxPieces(std::size_t pieces) { mMaxPieces = pieces; }

protected:
    // Before a re-send after an unanswered request.
    virtual void logResend();
    // A reply with the task's sub-id whose size is outside 6..1024.
    virtual void logBadSize(const DizPacket& packet);
    // Consumed and ignored instead of left to the base: replies without
    // DIZ_FLAG_ACK (the descriptor readers).
    bool mConsumeUnacknowledged = false;

private:
    uint32_t mContinuation = 0;
    bool mAccepted = false;
    bool mSent = false;
    std::size_t mMaxMessageSize = kMaxReadMessageSize;
    std::size_t mMaxPieces = kMaxReadPieces;
    std::size_t mPieces = 0;
    std::size_t mEmptyInARow = 0;
    std::vector<uint8_t> mData;
};

// Reads the part of the device's markup that a query names (18 / 0).
class PathGet : public ContinuationReader {
public:
    static constexpr std::size_t kMaxQueryLength = 1016;

    PathGet(const uint8_t* query, std::size_t length, EndDevice* device);
    PathGet(const std::string& query, EndDevice* device);
    std::string getName() const override { return "DIZ::PathGet"; }
    // A query longer than kMaxQueryLength ends with ERROR, nothing sent.
    TaskResult runTask() override;
    void preparePacket(DizPacket& packet) override;
    uint32_t packetDataSize() override { return uint32_t(mQuery.size() + 8); }

protected:
    void logBadSize(const DizPacket& packet) override;

private:
    std::vector<uint8_t> mQuery;
};

// The descriptor message of the settings class (17 / 4), or of a given
// class and sub-id.
class DescriptorLoad : public ContinuationReader {
public:
    explicit DescriptorLoad(EndDevice* device);
    DescriptorLoad(DizMsgId id, DizMsgSubId subId, EndDevice* device);
    std::string getName() const override { return "DIZ::DescriptorLoad"; }
    virtual void init() { reset(); }

protected:
    void logResend() override;
    void logBadSize(const DizPacket& packet) override;
};

// The descriptors of the markup path class (18 / 2).
class PathDescriptorGet : public DescriptorLoad {
public:
    explicit PathDescriptorGet(EndDevice* device)
        : DescriptorLoad(kDizMsgIdMarkupPath, DizMsgSubId(kSubIdPathDescriptorGet), device) {}
    std::string getName() const override { return "DIZ::PathDescriptorGet"; }
};

class SettingsLoad : public ContinuationReader {
public:
    explicit SettingsLoad(EndDevice* device)
        : ContinuationReader(DIZ_MSG_ID_SETTINGS, DIZ_MSG_SUBID_SETTINGS_LOAD, device) {}
    std::string getName() const override { return "DIZ::SettingsLoad"; }
};

class PoisLoad : public ContinuationReader {
public:
    explicit PoisLoad(EndDevice* device)
        : ContinuationReader(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(kSubIdPoisLoad), device) {}
    std::string getName() const override { return "DIZ::PoisLoad"; }
};

class GetBinaryAreas : public ContinuationReader {
public:
    explicit GetBinaryAreas(EndDevice* device)
        : ContinuationReader(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(kSubIdGetBinaryAreas), device) {}
    std::string getName() const override { return "DIZ::GetBinaryAreas"; }
};

// Writes a markup message (18 / 1) in pieces of whole chunks. Prefix: u32
// offset word (where the next piece begins, counted after the message
// header), u16 last-piece flag, the message's 8-byte header. The message is
// not copied: it must outlive the task.
class PathSet : public PathBaseTask {
public:
    static constexpr std::size_t kPrefixSize = 14;

    PathSet(const uint8_t* message, std::size_t length, EndDevice* device);
    std::string getName() const override { return "DIZ::PathSet"; }
    TaskResult runTask() override;
    bool processResponsePacket(DizPacket& packet) override;
    // Cuts the piece at the current offset and sends it; a chunk that does
    // not fit one piece ends the task with ERROR.
    void handlePacketOut() override;
    virtual void reset();

private:
    const uint8_t* mMessage;
    std::size_t mLength;
    uint8_t mHeader[kMarkupHeaderSize] = {};
    std::size_t mOffset = 0;
    ChunkedPiece mPiece;
    uint32_t mOffsetWord = 0;
    bool mSendNow = true;
};

// Answers a request that the device sent on its own (markup path get or set)
// with a markup message, in pieces that each hold whole chunks. Each piece
// is one message with the request's class and sub-id, flagged as an
// acknowledgement (request flags AND 0xF0, ACK, PC) and numbered like every
// task message; its data is a 6-byte prefix (u32 offset word, u16 last-piece
// flag) and the piece. The device acknowledges every piece; the task ends
// with OK once the final piece is acknowledged.
//
// The message is not copied: it must outlive the task.
class PathRequestAck : public DizCommandTask {
public:
    static constexpr std::size_t kPrefixSize = 6;

    PathRequestAck(const DizPacket& request, const uint8_t* message, std::size_t length,
                   EndDevice* device);

    std::string getName() const override { return "DIZ::PathRequestAck"; }
    TaskResult runTask() override;
    // Another sub-id is not consumed; a message without DIZ_FLAG_ACK is
    // consumed and ignored; the acknowledgement of the piece outstanding
    // moves on to the next piece, or ends the task after the final one.
    bool processResponsePacket(DizPacket& packet) override;

    // Cuts the piece at the current offset and sends it. A chunk that does
    // not fit one piece ends the task with ERROR.
    virtual void handlePacketOut();
    // Back to the start of the message, ready to send at once.
    virtual void reset();

    // The largest piece with the device's maximum packet size.
    std::size_t pieceLimit() const;

private:
    DizHeader mRequest;
    const uint8_t* mMessage;
    std::size_t mLength;
    std::size_t mOffset = 0;
    ChunkedPiece mPiece;
    uint32_t mOffsetWord = 0;
    bool mSendNow = true;
};

// Writes a message with the stream layout (DizStreamWriteRequest): u32
// offset word, byte 4 last-piece flag, byte 5 first-piece flag, 6-13 the
// message header, then the piece. A piece whose acknowledgement does not
// come is sent again as it was. The message is not copied.
class StreamWriter : public DizCommandTask {
public:
    static constexpr std::size_t kPrefixSize = 14;

    StreamWriter(DizMsgId id, DizMsgSubId subId, const uint8_t* message, std::size_t length,
                 bool writesOffset, EndDevice* device);
    TaskResult runTask() override;
    bool processResponsePacket(DizPacket& packet) override;

private:
    void sendPiece();

    const uint8_t* mMessage;
    uint32_t mLength;
    bool mWritesOffset;
    uint32_t mOffset = 0;
    uint32_t mPieceOffset = 0;
    uint32_t mPieceLength = 0;
    bool mFirst = true;
    bool mLastSent = false;
    bool mHavePiece = false;
    DizPacket mRequestPacket;
};

class SettingsSave : public StreamWriter {
public:
    SettingsSave(const uint8_t* message, std::size_t length, EndDevice* device)
        : StreamWriter(DIZ_MSG_ID_SETTINGS, DIZ_MSG_SUBID_SETTINGS_SAVE, message, length, true,
                       device) {}
    std::string getName() const override { return "DIZ::SettingsSave"; }
};

class PoisSave : public StreamWriter {
public:
    PoisSave(const uint8_t* message, std::size_t length, EndDevice* device)
        : StreamWriter(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(kSubIdPoisSave), message, length, false,
                       device) {}
    std::string getName() const override { return "DIZ::PoisSave"; }
};

// The number of waypoints (APP_CUSTOM / 2): u16 from reply bytes 0-1.
class GetWaypointAmount : public DizCommandTask {
public:
    explicit GetWaypointAmount(EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(kSubIdGetWaypointAmount), device) {}
    std::string getName() const override { return "DIZ::GetWaypointAmount"; }
    // The exchange of the base, with a receive reset before each re-send
    // and an INFO line when the tries are used up.
    TaskResult runTask() override;
    bool processResponsePacket(DizPacket& packet) override;
    uint16_t getAmount() const { return mAmount; }

private:
    uint16_t mAmount = 0;
};

// Settings as text into the device (SETTINGS / LOAD_FROM_FILE): 4 reserved
// bytes, the text and its zero byte.
class SettingsWrite : public DizCommandTask {
public:
    SettingsWrite(const std::string& text, EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_SETTINGS, DIZ_MSG_SUBID_SETTINGS_LOAD_FROM_FILE, device),
          mText(text) {}
    std::string getName() const override { return "DIZ::SettingsWrite"; }
    void preparePacket(DizPacket& packet) override;

private:
    std::string mText;
};

// Settings as text from the device (SETTINGS / SAVE_TO_FILE): the text from
// reply byte 4 up to its zero byte or the end of the reply.
class SettingsRead : public DizCommandTask {
public:
    explicit SettingsRead(EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_SETTINGS, DIZ_MSG_SUBID_SETTINGS_SAVE_TO_FILE, device) {}
    std::string getName() const override { return "DIZ::SettingsRead"; }
    bool processResponsePacket(DizPacket& packet) override;
    const std::string& getText() const { return mText; }

private:
    std::string mText;
};

} // namespace DIZ
} // namespace Task
