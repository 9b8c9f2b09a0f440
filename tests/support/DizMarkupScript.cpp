/*
 * Scripts the device side of the DIZ markup and file commands on a DizSimulator. The constructor
 * installs one responder per command, and all of them share a single State behind one mutex, which
 * the public setters and getters also lock. Readers serve a stored message in continuation pieces,
 * the path get answers a query by encoding the asked parts of the content tree, and writers
 * reassemble pieces into a Write record that is decoded and then handed to observers or kept as
 * the next served message. The file responders keep named byte buffers with one open file and a
 * paged directory listing, and chosen acknowledgements can be dropped by request index per
 * command.
 */
#include "support/DizMarkupScript.h"

#include "Markup/BzmlTestUtil.h"
#include "Tarvo/Device/Logging/BZML/ZmlParser.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace TestSupport {

namespace {

using Bytes = DizMarkupScript::Bytes;
using Tree = DizMarkupScript::Tree;

// Writes value little-endian into four bytes; the getters below read the same order.
void putU32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(value >> (8 * i));
}

uint32_t getU32(const uint8_t* in) {
    return uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16) |
           (uint32_t(in[3]) << 24);
}

uint16_t getU16(const uint8_t* in) { return uint16_t(in[0] | (in[1] << 8)); }

// A reply with only its data set, wrapped as optional so responders can also return nullopt to
// stay silent.
std::optional<DizSimulator::Reply> ack(Bytes data = {}) {
    DizSimulator::Reply reply;
    reply.data = std::move(data);
    return reply;
}

} // namespace

// Everything the responders and public methods share; each access holds `lock`. Responders capture
// it by shared pointer, so it lives as long as the simulator keeps them.
struct DizMarkupScript::State {
    mutable std::mutex lock;
    // Counts completed writes across all writers; each completed Write takes the next value as its
    // sequence, starting at 1.
    std::size_t wholeWrites = 0;
    Bytes pathDescriptors;
    Bytes settingsDescriptors;
    Tree content;
    Bytes settingsMessage;
    Bytes poisMessage;
    Bytes binaryAreasMessage;
    uint16_t waypoints = 0;
    bool keepPoiWrites = false;
    bool keepSettingsWrites = false;
    std::size_t pieceSize = 100;
    bool neverEnding = false;
    // Request indices per (id, subId) whose acknowledgement is lost; requestCount numbers each
    // request of that command from 0.
    std::map<std::pair<uint8_t, uint8_t>, std::set<int>> dropped;
    std::map<std::pair<uint8_t, uint8_t>, int> requestCount;
    // Encoded answer of the last path-get query, served to the continuation requests that follow
    // it.
    Bytes pathGetAnswer;
    std::vector<std::string> queries;
    std::map<std::pair<uint8_t, uint8_t>, Write> writes;
    std::map<std::pair<uint8_t, uint8_t>, Bytes> bodies;
    std::vector<PathSetObserver> pathSetObservers;

    // One open file at a time; readBase is the file position where the current read sequence
    // began.
    std::map<std::string, Bytes> files;
    std::string openFile;
    bool openForWrite = false;
    uint32_t position = 0;
    uint32_t readBase = 0;
    // Per path, the entries and how many of them go in each directory-read reply.
    std::map<std::string, std::pair<std::vector<DirEntry>, std::size_t>> directories;
    std::vector<DirEntry> listing;
    std::size_t listed = 0;
    std::size_t perReply = 1;

    // True when this request's acknowledgement is to be lost.
    bool dropThis(uint8_t id, uint8_t subId) {
        const auto key = std::make_pair(id, subId);
        // Every request is counted, dropped or not. Example: indices {0, 2} lose the first and
        // third acknowledgements of that command.
        const int index = requestCount[key]++;
        auto found = dropped.find(key);
        return found != dropped.end() && found->second.count(index) != 0;
    }

    // One continuation reply of `message` at the continuation value.
    DizSimulator::Reply piece(const Bytes& message, uint32_t continuation) const {
        DizSimulator::Reply reply;
        // Caps the payload at 1018 bytes, so payload plus the 6-byte head is at most 1024 bytes.
        const std::size_t size = std::min<std::size_t>(pieceSize, 1018);
        // Filler whose word advances by the piece size while the last flag stays 0, so a host
        // keeps asking.
        if (neverEnding) {
            reply.data.assign(6 + size, 0xAB);
            putU32(reply.data.data(), continuation + uint32_t(size));
            reply.data[4] = reply.data[5] = 0;
            return reply;
        }
        // The continuation word is a byte offset into the message, clamped to its end. Example:
        // 250 bytes, piece size 100, continuation 200 gives at 200, n 50, word 250, last flag 1.
        // An empty message answers at once with last set; piece size 0 gives empty pieces that
        // never end a non-empty message.
        const std::size_t at = std::min<std::size_t>(continuation, message.size());
        const std::size_t n = std::min(size, message.size() - at);
        reply.data.assign(6, 0);
        putU32(reply.data.data(), uint32_t(at + n));
        reply.data[4] = at + n >= message.size() ? 1 : 0;
        reply.data.insert(reply.data.end(), message.begin() + at, message.begin() + at + n);
        return reply;
    }

    void decodeWrite(Write& write) const {
        write.decoded = false;
        try {
            BZML::ZmlParser parser;
            // The descriptors are decoded first so the parser knows the chunk ids the message
            // uses; any exception leaves decoded false.
            parser.decode(pathDescriptors.data(), pathDescriptors.size());
            write.tree = parser.decode(write.message.data(), write.message.size());
            write.decoded = true;
        } catch (const std::exception&) {
        }
    }
};

DizMarkupScript::DizMarkupScript(DizSimulator& simulator)
    : m_simulator(simulator), m_state(std::make_shared<State>()) {
    auto state = m_state;
    DizSimulator* sim = &m_simulator;

    using Source = std::function<Bytes(const DizPacket&)>;
    // Wraps a message source as a continuation reader. The source runs before the lock is taken
    // because each source locks it too, and std::mutex is not recursive.
    auto reader = [state](uint8_t id, uint8_t subId, Source source) {
        return [state, id, subId, source](const DizPacket& request) -> std::optional<DizSimulator::Reply> {
            const Bytes message = source(request);
            std::lock_guard<std::mutex> guard(state->lock);
            if (state->dropThis(id, subId))
                return std::nullopt;
            // A request shorter than four bytes reads from offset 0.
            const uint32_t continuation = request.header.dataSize >= 4 ? getU32(request.data.data()) : 0;
            return state->piece(message, continuation);
        };
    };
    sim->setResponder(18, 2, reader(18, 2, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        return state->pathDescriptors;
    }));
    sim->setResponder(DIZ_MSG_ID_SETTINGS, 4, reader(DIZ_MSG_ID_SETTINGS, 4, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        return state->settingsDescriptors;
    }));
    sim->setResponder(DIZ_MSG_ID_SETTINGS, 0, reader(DIZ_MSG_ID_SETTINGS, 0, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        return state->settingsMessage;
    }));
    sim->setResponder(DIZ_MSG_ID_APP_CUSTOM, 36, reader(DIZ_MSG_ID_APP_CUSTOM, 36, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        return state->poisMessage;
    }));
    sim->setResponder(DIZ_MSG_ID_APP_CUSTOM, 33, reader(DIZ_MSG_ID_APP_CUSTOM, 33, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        return state->binaryAreasMessage;
    }));
    // Path get: the first request of a read carries the query; its answer is
    // the asked part of the content, encoded as the device would.
    sim->setResponder(18, 0, reader(18, 0, [state](const DizPacket& request) {
        std::lock_guard<std::mutex> guard(state->lock);
        // Only a request with continuation 0 computes a new answer; later pieces are cut from the
        // stored one, so a whole read sees one encoding. Bytes 6-7 give the query length, clipped
        // to what the packet holds.
        if (request.header.dataSize >= 8 && getU32(request.data.data()) == 0) {
            const uint16_t length = getU16(request.data.data() + 6);
            const std::size_t available = request.header.dataSize - 8;
            Bytes query(request.data.begin() + 8,
                        request.data.begin() + 8 + std::min<std::size_t>(length, available));
            Tree answer;
            try {
                BZML::ZmlParser parser;
                parser.decode(state->pathDescriptors.data(), state->pathDescriptors.size());
                // A query names its parts by the ids of its (empty) chunks.
                std::vector<std::string> paths;
                // Skips the query's first 8 bytes, then walks chunks: a 1-byte id, or 0xFF and a
                // 16-bit id; a 1-byte size, or 0xFF and a 32-bit size; then the chunk's bytes.
                // Example: 02 00 names descriptor 2 with no body, and FF 2C 01 00 names id 300.
                for (std::size_t at = 8; at < query.size();) {
                    uint16_t id = query[at++];
                    if (id == 0xFF && at + 2 <= query.size()) {
                        id = getU16(query.data() + at);
                        at += 2;
                    }
                    if (at >= query.size())
                        break;
                    std::size_t size = query[at++];
                    if (size == 0xFF && at + 4 <= query.size()) {
                        size = getU32(query.data() + at);
                        at += 4;
                    }
                    // Unknown ids are passed over; known ones add their descriptor's path.
                    if (const auto* d = parser.descriptors().getDescriptor(id))
                        paths.push_back(d->path);
                    at += size;
                }
                // Every asked path is logged for queries(), even when the content lacks it and the
                // answer leaves it out.
                for (const auto& path : paths) {
                    state->queries.push_back(path);
                    if (auto part = state->content.get_child_optional(path))
                        answer.put_child(path, *part);
                }
                parser.encode(answer, std::string(), 0);
                state->pathGetAnswer = parser.encodedData();
            } catch (const std::exception&) {
                // Any parse or encode failure serves this fixed eight-byte message instead, so the
                // read still completes.
                state->pathGetAnswer = Bytes{'Z', 'B', 'E', 'M', '0', '1', '0', '2'};
            }
        }
        return state->pathGetAnswer;
    }));

    // Writers: each piece is placed where its offset word says.
    auto writer = [state](uint8_t id, uint8_t subId, bool stream) {
        return [state, id, subId, stream](const DizPacket& request) -> std::optional<DizSimulator::Reply> {
            std::lock_guard<std::mutex> guard(state->lock);
            const auto key = std::make_pair(id, subId);
            // Too short to hold the head: acknowledged with nothing recorded and no drop check.
            if (request.header.dataSize < 14)
                return ack();
            const uint8_t* data = request.data.data();
            const uint32_t word = getU32(data);
            const uint32_t length = request.header.dataSize - 14;
            const bool last = stream ? data[4] != 0 : getU16(data + 4) != 0;
            const bool first = stream && data[5] != 0;
            // The Write and body are kept per (id, subId) across requests until a message
            // completes.
            Write& write = state->writes[key];
            Bytes& body = state->bodies[key];
            // A new message begins after a complete one, and with a stream
            // writer's first piece (one refused midway is begun again).
            if (write.complete || first) {
                write = Write();
                body.clear();
            }
            write.offsetWords.push_back(word);
            write.pieceSizes.push_back(length);
            write.lastFlags.push_back(last ? 1 : 0);
            write.firstFlags.push_back(first ? 1 : 0);
            // A stream writer sends the message header with its first piece
            // only.
            if (!stream || first)
                write.header.assign(data + 6, data + 14);
            // A chunked writer's word is where the next piece begins (the
            // final piece keeps its predecessor's); a stream writer's is
            // where this one begins; the points-of-interest writer sends 0
            // and is rebuilt in arrival order.
            std::size_t start = 0;
            // Example of a chunked write in 100-byte pieces: words 100 and 200 place pieces at 0
            // and 100, and a final 30-byte piece with word 200 lands at 200. Taking min(word,
            // length) keeps start at 0 when the word is smaller than the piece.
            if (!stream)
                start = last ? word : word - std::min(word, length);
            else if (id == DIZ_MSG_ID_SETTINGS)
                start = word;
            else
                start = body.size();
            // Pieces may arrive out of order or overlap; the body grows to fit, and any gap stays
            // zero.
            if (body.size() < start + length)
                body.resize(start + length);
            std::copy(data + 14, data + 14 + length, body.begin() + start);
            // On the last piece the header and body form the message, which is decoded against the
            // path descriptors.
            if (last) {
                write.complete = true;
                write.sequence = ++state->wholeWrites;
                write.message = write.header;
                write.message.insert(write.message.end(), body.begin(), body.end());
                state->decodeWrite(write);
                // Observers run with the lock held, so they must not call methods of this script.
                if (id == 18 && subId == 1 && write.decoded)
                    for (const auto& observer : state->pathSetObservers)
                        observer(write.tree, state->content);
                // With keepSettingsWrites, a decoded settings write becomes the message the
                // settings read serves. keepPoiWrites does the same for points of interest and
                // sets the waypoint count to the number of children under zml.
                if (id == DIZ_MSG_ID_SETTINGS && subId == 1 && write.decoded && state->keepSettingsWrites)
                    state->settingsMessage = write.message;
                if (id == DIZ_MSG_ID_APP_CUSTOM && subId == 37 && write.decoded && state->keepPoiWrites) {
                    state->poisMessage = write.message;
                    state->waypoints = uint16_t(write.tree.get_child("zml", Tree()).size());
                }
            }
            // The drop check comes after the piece is stored, so a lost acknowledgement still
            // leaves the piece recorded.
            if (state->dropThis(id, subId))
                return std::nullopt;
            return ack();
        };
    };
    sim->setResponder(18, 1, writer(18, 1, false));
    sim->setResponder(DIZ_MSG_ID_SETTINGS, 1, writer(DIZ_MSG_ID_SETTINGS, 1, true));
    sim->setResponder(DIZ_MSG_ID_APP_CUSTOM, 37, writer(DIZ_MSG_ID_APP_CUSTOM, 37, true));

    sim->setResponder(DIZ_MSG_ID_APP_CUSTOM, 2, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        // The waypoint count as a little-endian 16-bit value.
        return ack(Bytes{uint8_t(state->waypoints), uint8_t(state->waypoints >> 8)});
    });

    // ---- files ----
    sim->setResponder(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_OPEN, [state](const DizPacket& request) {
        std::lock_guard<std::mutex> guard(state->lock);
        // Bytes 0-3 hold the mode, where 1 opens for writing and empties the file; the name runs
        // from byte 4 to its first NUL or the packet end. Shorter requests change nothing.
        if (request.header.dataSize < 5)
            return ack();
        const char* name = reinterpret_cast<const char*>(request.data.data() + 4);
        state->openFile.assign(name, strnlen(name, request.header.dataSize - 4));
        state->openForWrite = getU32(request.data.data()) == 1;
        if (state->openForWrite)
            state->files[state->openFile].clear();
        state->position = 0;
        return ack();
    });
    sim->setResponder(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_READ,
                      [state](const DizPacket& request) -> std::optional<DizSimulator::Reply> {
        std::lock_guard<std::mutex> guard(state->lock);
        // A dropped read leaves the position unchanged.
        if (state->dropThis(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_READ))
            return std::nullopt;
        const uint32_t offset = getU32(request.data.data());
        // At most 1036 bytes per reply.
        const uint32_t count = std::min<uint32_t>(getU32(request.data.data() + 4), 1036);
        // Offset 0 starts a read sequence at the current position, and later offsets are relative
        // to it. Example: after 1036 bytes of a 3000-byte file were read, a new read at offset 0
        // starts at byte 1036.
        if (offset == 0)
            state->readBase = state->position;
        // operator[] creates an empty file for a name never set, which hasFile then reports.
        const Bytes& bytes = state->files[state->openFile];
        const std::size_t at = std::min<std::size_t>(state->readBase + offset, bytes.size());
        const std::size_t n = std::min<std::size_t>(count, bytes.size() - at);
        // Reply head: the echoed offset and the byte count, then the bytes; past the end the count
        // is 0.
        Bytes data(8, 0);
        putU32(data.data(), offset);
        putU32(data.data() + 4, uint32_t(n));
        data.insert(data.end(), bytes.begin() + at, bytes.begin() + at + n);
        state->position = uint32_t(at + n);
        return ack(data);
    });
    sim->setResponder(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_WRITE, [state](const DizPacket& request) {
        std::lock_guard<std::mutex> guard(state->lock);
        if (request.header.dataSize >= 8) {
            // Bytes 4-7 give the count, clipped to the bytes present after the 8-byte head. Data
            // is appended in arrival order, and the offset word is not used.
            const uint32_t n = std::min<uint32_t>(getU32(request.data.data() + 4),
                                                  request.header.dataSize - 8);
            Bytes& bytes = state->files[state->openFile];
            bytes.insert(bytes.end(), request.data.begin() + 8, request.data.begin() + 8 + n);
        }
        return ack();
    });
    sim->setResponder(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_SIZE, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        Bytes data(8, 0);
        // The size goes in bytes 4-7; bytes 0-3 stay zero.
        putU32(data.data() + 4, uint32_t(state->files[state->openFile].size()));
        return ack(data);
    });
    sim->setResponder(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_CLOSE, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        state->openFile.clear();
        return ack();
    });
    sim->setResponder(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_DIRECTORY_OPEN, [state](const DizPacket& request) {
        std::lock_guard<std::mutex> guard(state->lock);
        const char* path = reinterpret_cast<const char*>(request.data.data() + 4);
        // Unknown paths give an empty listing, and entriesPerReply 0 counts as 1.
        const std::string name(path, strnlen(path, request.header.dataSize > 4 ? request.header.dataSize - 4 : 0));
        auto found = state->directories.find(name);
        state->listing = found == state->directories.end() ? std::vector<DirEntry>() : found->second.first;
        state->perReply = found == state->directories.end() ? 1 : std::max<std::size_t>(1, found->second.second);
        state->listed = 0;
        return ack();
    });
    sim->setResponder(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_DIRECTORY_READ, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        // Each reply carries up to perReply entries after an 8-byte head with the count and a done
        // flag at byte 4; each entry is type, name length, name and NUL. Example: 5 entries at 2
        // per reply give replies of 2, 2 and 1, done only on the third, and an empty listing
        // answers 0 entries, done.
        const std::size_t n = std::min(state->perReply, state->listing.size() - state->listed);
        Bytes data(8, 0);
        putU32(data.data(), uint32_t(n));
        for (std::size_t i = 0; i < n; ++i) {
            const DirEntry& e = state->listing[state->listed + i];
            Bytes entry(8, 0);
            putU32(entry.data(), e.type);
            putU32(entry.data() + 4, uint32_t(e.name.size()));
            entry.insert(entry.end(), e.name.begin(), e.name.end());
            entry.push_back(0);
            data.insert(data.end(), entry.begin(), entry.end());
        }
        state->listed += n;
        data[4] = state->listed >= state->listing.size() ? 1 : 0;
        return ack(data);
    });
}

void DizMarkupScript::setPathDescriptors(const Bytes& message) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->pathDescriptors = message;
}

void DizMarkupScript::setSettingsDescriptors(const Bytes& message) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->settingsDescriptors = message;
}

void DizMarkupScript::addPathSetObserver(PathSetObserver observer) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->pathSetObservers.push_back(std::move(observer));
}

void DizMarkupScript::editContent(const std::function<void(Tree&)>& edit) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    edit(m_state->content);
}

void DizMarkupScript::setContent(const Tree& content) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->content = content;
}

void DizMarkupScript::setSettingsMessage(const Bytes& message) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->settingsMessage = message;
}

void DizMarkupScript::setPoisMessage(const Bytes& message) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->poisMessage = message;
}

void DizMarkupScript::setBinaryAreasMessage(const Bytes& message) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->binaryAreasMessage = message;
}

void DizMarkupScript::setWaypointAmount(uint16_t amount) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->waypoints = amount;
}

void DizMarkupScript::setReplyPieceSize(std::size_t size) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->pieceSize = size; // 0: pieces without bytes, never the last
}

void DizMarkupScript::setNeverEndingReader(bool on) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->neverEnding = on;
}

void DizMarkupScript::dropAcknowledgements(uint8_t id, uint8_t subId, std::set<int> indices) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    const auto key = std::make_pair(id, subId);
    m_state->dropped[key] = std::move(indices);
    // Resets the request count so indices count from this call.
    m_state->requestCount[key] = 0;
}

DizMarkupScript::Write DizMarkupScript::write(uint8_t id, uint8_t subId) const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    auto found = m_state->writes.find(std::make_pair(id, subId));
    // A copy, or an empty Write when that command was never written.
    return found == m_state->writes.end() ? Write() : found->second;
}

DizMarkupScript::Tree DizMarkupScript::servedSettings() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    Write served;
    served.message = m_state->settingsMessage;
    // Decoded the same way as written messages; an empty tree when the stored message does not
    // decode.
    m_state->decodeWrite(served);
    return served.decoded ? served.tree : Tree();
}

std::vector<std::string> DizMarkupScript::queries() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->queries;
}

void DizMarkupScript::setFile(const std::string& name, const Bytes& bytes) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->files[name] = bytes;
}

DizMarkupScript::Bytes DizMarkupScript::file(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    auto found = m_state->files.find(name);
    return found == m_state->files.end() ? Bytes() : found->second;
}

bool DizMarkupScript::hasFile(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->files.count(name) != 0;
}

void DizMarkupScript::setDirectory(const std::string& path, const std::vector<DirEntry>& entries,
                                   std::size_t entriesPerReply) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->directories[path] = std::make_pair(entries, entriesPerReply);
}

DizMarkupScript::Bytes DizMarkupScript::standardPathDescriptors() {
    using namespace MarkupTest;
    // Entries 1 and 4 carry <QRY> and no format; settingsOnlyDescriptors reuses ids 2, 3 and 6
    // with the same paths.
    return message({
        descriptorChunk(1, "<PTH>zml.DeviceSettings\n<QRY>\n"),
        descriptorChunk(2, "<PTH>zml.DeviceSettings.Name\n<FRM>utf8\n"),
        descriptorChunk(3, "<PTH>zml.DeviceSettings.Volume\n<FRM>uint8\n"),
        descriptorChunk(4, "<PTH>zml.Sounds\n<QRY>\n"),
        descriptorChunk(5, "<PTH>zml.Sounds.Level\n<FRM>uint8\n"),
        descriptorChunk(6, "<PTH>zml.DeviceSettings.Motto\n<FRM>utf8\n"),
    });
}

DizMarkupScript::Bytes DizMarkupScript::settingsOnlyDescriptors() {
    using namespace MarkupTest;
    return message({
        descriptorChunk(2, "<PTH>zml.DeviceSettings.Name\n<FRM>utf8\n"),
        descriptorChunk(3, "<PTH>zml.DeviceSettings.Volume\n<FRM>uint8\n"),
        descriptorChunk(6, "<PTH>zml.DeviceSettings.Motto\n<FRM>utf8\n"),
    });
}

// The descriptors are decoded first so encode can map tree paths to chunk ids.
DizMarkupScript::Bytes DizMarkupScript::encode(const Bytes& descriptors, const Tree& tree,
                                               uint32_t maxChunk) {
    BZML::ZmlParser parser;
    parser.decode(descriptors.data(), descriptors.size());
    parser.encode(tree, std::string(), maxChunk);
    return parser.encodedData();
}

void DizMarkupScript::setContentPart(const std::string& path, const Tree& part) {
    // Goes through editContent so the replacement happens under the lock.
    editContent([&](Tree& content) { content.put_child(path, part); });
}

void DizMarkupScript::keepPoiWrites() {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->keepPoiWrites = true;
}

void DizMarkupScript::keepSettingsWrites() {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->keepSettingsWrites = true;
}

void DizMarkupScript::storePathSetsAt(const std::string& path) {
    // Each decoded path-set write copies its subtree at `path`, if present, into the content that
    // later path gets answer from.
    addPathSetObserver([path](const Tree& written, Tree& content) {
        if (auto part = written.get_child_optional(path))
            content.put_child(path, *part);
    });
}

} // namespace TestSupport
