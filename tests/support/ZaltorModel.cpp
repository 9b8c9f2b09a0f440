/*
 * Simulates a device's file service on a DizSimulator, backed by an in-memory FAT volume. The
 * constructor formats the volume, seeds a FILECNT.DAT in the root and in three log directories,
 * and registers one responder per file command. All responders share one State, and every access
 * in this file takes its mutex first. Opening a file loads it whole; read pieces and seeks move a
 * position within it; writes are buffered and stored at close. Test setters script failures, false
 * sizes, aliases, disconnects and listings, and counters report what the host did.
 */
#include "support/ZaltorModel.h"

#include "Markup/BzmlTestUtil.h"
#include "Tarvo/Device/Logging/BZML/ZmlParser.h"

#include <algorithm>
#include <cstring>

namespace TestSupport {

namespace {

using Bytes = ZaltorModel::Bytes;

// Little-endian, as the wire words are: 0x01020304 goes out as 04 03 02 01.
void putU32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(value >> (8 * i));
}

uint32_t getU32(const uint8_t* in)
{
    return uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16) | (uint32_t(in[3]) << 24);
}

// A reply with no error flags, carrying `data` as its payload.
std::optional<DizSimulator::Reply> ack(Bytes data = {})
{
    DizSimulator::Reply reply;
    reply.data = std::move(data);
    return reply;
}

std::optional<DizSimulator::Reply> failed()
{
    DizSimulator::Reply reply;
    reply.errorFlags = DIZ_ERROR_FLAG_FAILED;
    return reply;
}

// The text after the 4-byte word of a name command.
std::string nameOf(const DizPacket& request)
{
    // A payload of 4 bytes or fewer holds no name.
    if (request.header.dataSize <= 4)
        return std::string();
    const char* text = reinterpret_cast<const char*>(request.data.data() + 4);
    // strnlen stops at the payload's end, so a name without a terminating NUL still ends inside
    // the packet.
    return std::string(text, strnlen(text, request.header.dataSize - 4));
}

// Each gets its own FILECNT.DAT at construction; rootOf maps these names to log root names.
const char* const kDirectories[] = {"zaevlog", "rndlogs", "dives"};

} // namespace

struct ZaltorModel::State {
    mutable std::mutex lock;
    std::unique_ptr<Tarvo::FatFS> volume;
    // Scripted listings by the host's path; a path found here is answered from it instead of from
    // the volume.
    std::map<std::string, std::vector<DirEntry>> listings;
    // Sizes the size command reports instead of the real one, keyed by the name the host opened,
    // before aliasing.
    std::map<std::string, uint32_t> claimedSizes;
    // Per host name, how many read pieces of one open succeed; the piece with that index and all
    // later ones fail.
    std::map<std::string, unsigned> failingReads;
    std::map<std::string, unsigned> failingListings;
    // Host name to volume path; only the open command consults it.
    std::map<std::string, std::string> aliases;
    // One-shot names: reaching them arms a disconnect once, then the name is cleared.
    std::string unplugAfterOpen;
    std::string unplugAtClose;

    // The open file.
    std::string openName;
    bool open = false;
    bool writing = false;
    Bytes openBytes;
    uint32_t position = 0;
    // position is where the next read goes on from; readBase is where the current host read began,
    // taken from position when a piece with offset 0 arrives.
    uint32_t readBase = 0;
    unsigned pieces = 0;
    // reads counts successful opens for reading; contentReads counts opens that served at least
    // one read piece.
    std::size_t reads = 0;
    std::size_t contentReads = 0;
    std::size_t closes = 0;
    // The bytes of the open file read so far, each counted once; a file
    // whose every byte was read by one open is a whole read.
    std::vector<bool> readBytes;
    std::size_t wholeReads = 0;
    std::size_t seeks = 0;
    bool refuseSeeks = false;

    void endRead()
    {
        // An empty file never counts, and a file open for writing has no readBytes.
        if (open && !writing && !openBytes.empty() &&
            std::all_of(readBytes.begin(), readBytes.end(), [](bool read) { return read; }))
            ++wholeReads;
        // Cleared so a later close or open of the same file doesn't count it again.
        readBytes.clear();
    }

    // The open directory.
    std::vector<DirEntry> listing;
    std::size_t listed = 0;
    std::string listingPath;
    // Replies sent for the current listing, compared with failingListings.
    unsigned listingReplies = 0;
    std::size_t entriesPerReply = 2;

    // Creates `path`; true only when every byte went in and close succeeds. An empty file skips
    // the write call.
    bool write(const std::string& path, const Bytes& bytes)
    {
        std::unique_ptr<Tarvo::FatFS::File> file = volume->create(path);
        if (!file)
            return false;
        const uint32_t written = bytes.empty() ? 0 : file->write(bytes.data(), uint32_t(bytes.size()));
        return file->close() && written == bytes.size();
    }

    // Loads the whole file; false when it can't be opened or the read comes up short, in which
    // case `out` keeps the full size with zeros where nothing arrived.
    bool read(const std::string& path, Bytes& out) const
    {
        std::unique_ptr<Tarvo::FatFS::File> file = volume->open(path);
        if (!file)
            return false;
        out.assign(file->size(), 0);
        const uint32_t got = out.empty() ? 0 : file->read(out.data(), uint32_t(out.size()));
        file->close();
        return got == out.size();
    }
};

ZaltorModel::ZaltorModel(DizSimulator& simulator)
    : m_simulator(simulator), m_markup(std::make_unique<DizMarkupScript>(simulator)),
      m_state(std::make_shared<State>())
{
    m_state->volume = std::make_unique<Tarvo::FatFS>(kVolumeSize);
    m_state->volume->format();
    // A little-endian 3, written as FILECNT.DAT in the root and in each directory.
    const Bytes count{3, 0, 0, 0};
    m_state->write("FILECNT.DAT", count);
    for (const char* directory : kDirectories) {
        m_state->volume->mkdir(directory);
        m_state->write(std::string(directory) + "/FILECNT.DAT", count);
    }
    m_markup->setSettingsDescriptors(settingsDescriptors());
    // The settings descriptors serve as path descriptors too.
    m_markup->setPathDescriptors(settingsDescriptors());
    // Starts from an empty tree, so the settings message exists before any setSettings call.
    setSettings(Tree());

    // Responders capture the shared State and the simulator, not `this`.
    auto state = m_state;
    DizSimulator* sim = &m_simulator;
    sim->setResponder(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_OPEN, [state, sim](const DizPacket& request) {
        std::lock_guard<std::mutex> guard(state->lock);
        // The payload needs the 4-byte mode word and at least one byte of name.
        if (request.header.dataSize < 5)
            return failed();
        const std::string name = nameOf(request);
        // A file still open from before is settled first, so its whole read counts even without a
        // close.
        state->endRead();
        // Mode word 1 opens for writing; any other value opens for reading.
        state->writing = getU32(request.data.data()) == 1;
        state->openBytes.clear();
        state->position = state->readBase = 0;
        state->pieces = 0;
        auto alias = state->aliases.find(name);
        const std::string path = alias != state->aliases.end() ? alias->second : name;
        // Writing needs no existing file, since the buffer starts empty and is stored at close; a
        // failed read-open leaves nothing open.
        if (!state->writing && !state->read(path, state->openBytes)) {
            state->open = false;
            return failed();
        }
        // openName keeps the host's name, so claimed sizes, failing reads, the unplug triggers and
        // the store at close all use it rather than the aliased path.
        state->openName = name;
        state->open = true;
        state->readBytes.assign(state->writing ? 0 : state->openBytes.size(), false);
        state->reads += state->writing ? 0 : 1;
        // Cleared first, so only the first read-open of that name arms setDisconnectAfter(1).
        if (!state->writing && name == state->unplugAfterOpen) {
            state->unplugAfterOpen.clear();
            sim->setDisconnectAfter(1);
        }
        return ack();
    });
    sim->setResponder(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_SIZE, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        if (!state->open)
            return failed();
        // Two words: zero, then the size. A claimed size wins, so a test can announce more or
        // fewer bytes than the file holds.
        Bytes data(8, 0);
        auto claimed = state->claimedSizes.find(state->openName);
        putU32(data.data() + 4,
               claimed != state->claimedSizes.end() ? claimed->second : uint32_t(state->openBytes.size()));
        return ack(data);
    });
    sim->setResponder(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_READ, [state, sim](const DizPacket& request) {
        std::lock_guard<std::mutex> guard(state->lock);
        if (!state->open || state->writing || request.header.dataSize < 8)
            return failed();
        auto failing = state->failingReads.find(state->openName);
        // With failReadsFrom(name, 2), pieces 0 and 1 of an open are served and every later piece
        // fails; 0 fails the first piece.
        if (failing != state->failingReads.end() && state->pieces >= failing->second)
            return failed();
        state->contentReads += state->pieces == 0 ? 1 : 0;
        ++state->pieces;
        // Each read starts where the last one ended; the offset word counts
        // within one read request of the host.
        const uint32_t offset = getU32(request.data.data());
        // At most 1036 bytes per piece, whatever the host asks for.
        const uint32_t count = std::min<uint32_t>(getU32(request.data.data() + 4), 1036);
        // Example: position is 2000 after an earlier read; a piece at offset 0 sets readBase to
        // 2000 and serves from 2000, and the next piece at offset 1036 serves from 3036.
        if (offset == 0)
            state->readBase = state->position;
        const Bytes& bytes = state->openBytes;
        // Past the end, `at` clamps to the size and n becomes 0, so the reply carries no bytes
        // instead of failing.
        const std::size_t at = std::min<std::size_t>(std::size_t(state->readBase) + offset, bytes.size());
        const std::size_t n = std::min<std::size_t>(count, bytes.size() - at);
        // Reply: the offset echoed, the byte count, then the bytes.
        Bytes data(8, 0);
        putU32(data.data(), offset);
        putU32(data.data() + 4, uint32_t(n));
        data.insert(data.end(), bytes.begin() + at, bytes.begin() + at + n);
        std::fill(state->readBytes.begin() + at, state->readBytes.begin() + at + n, true);
        state->position = uint32_t(at + n);
        // Fires on the piece that reaches the end of the file, not on the close command.
        if (state->openName == state->unplugAtClose && state->position >= bytes.size()) {
            state->unplugAtClose.clear();
            sim->setDisconnectAfter(1);
        }
        return ack(data);
    });
    // The next read begins at the position given; one past the end fails.
    sim->setResponder(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_SEEK, [state](const DizPacket& request) {
        std::lock_guard<std::mutex> guard(state->lock);
        if (!state->open || state->writing || request.header.dataSize < 4 || state->refuseSeeks)
            return failed();
        const uint32_t position = getU32(request.data.data());
        // A position equal to the size is accepted; a read there returns 0 bytes.
        if (position > state->openBytes.size())
            return failed();
        ++state->seeks;
        state->position = state->readBase = position;
        return ack();
    });
    sim->setResponder(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_WRITE, [state](const DizPacket& request) {
        std::lock_guard<std::mutex> guard(state->lock);
        if (!state->open || !state->writing || request.header.dataSize < 8)
            return failed();
        // Takes the declared count clipped to the bytes present after the 8-byte header; the
        // offset word is unused and each write appends.
        const uint32_t n = std::min<uint32_t>(getU32(request.data.data() + 4), request.header.dataSize - 8);
        state->openBytes.insert(state->openBytes.end(), request.data.begin() + 8, request.data.begin() + 8 + n);
        return ack();
    });
    sim->setResponder(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_CLOSE, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        // Counted and acknowledged even when nothing is open.
        ++state->closes;
        // Must precede clearing `open`, since endRead counts only while a file is open.
        state->endRead();
        // Stored under openName; the result of write isn't checked and the close still
        // acknowledges.
        if (state->open && state->writing)
            state->write(state->openName, state->openBytes);
        state->open = false;
        return ack();
    });
    sim->setResponder(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_DIRECTORY_OPEN, [state](const DizPacket& request) {
        std::lock_guard<std::mutex> guard(state->lock);
        const std::string path = nameOf(request);
        // Each directory open restarts the listing, its reply count and its position.
        state->listing.clear();
        state->listed = 0;
        state->listingPath = path;
        state->listingReplies = 0;
        auto own = state->listings.find(path);
        if (own != state->listings.end()) {
            state->listing = own->second;
            return ack();
        }
        Tarvo::FatFS::iterator it = state->volume->readDir(path);
        // A directory that readDir reports at its end at once fails the open.
        if (it.atEnd())
            return failed();
        // The iterator advances before each name is taken, as in removeDirectory. Type 2 marks a
        // directory, 1 a file; "." and ".." are dropped.
        while (!(++it).atEnd()) {
            const std::string name = it.fileName();
            if (name == "." || name == "..")
                continue;
            state->listing.push_back(DirEntry{it.isDir() ? 2u : 1u, name});
        }
        return ack();
    });
    sim->setResponder(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_DIRECTORY_READ, [state](const DizPacket&) {
        std::lock_guard<std::mutex> guard(state->lock);
        const auto failing = state->failingListings.find(state->listingPath);
        // listingReplies rises only after this check, so failListingFrom(path, 1) lets the first
        // reply through and fails the rest.
        if (failing != state->failingListings.end() && state->listingReplies >= failing->second)
            return failed();
        ++state->listingReplies;
        // Two entries per reply unless set otherwise, so a listing takes several.
        const std::size_t n = std::min<std::size_t>(state->entriesPerReply, state->listing.size() - state->listed);
        // Header: entry count, then byte 4 as the end flag. Each entry: type word, name length
        // word, the name, a NUL.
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
    // Keeps the listing state; the next directory open resets it.
    sim->setResponder(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_DIRECTORY_CLOSE,
                      [](const DizPacket&) { return ack(); });
}

// Responders holding the State may still run; dropping the volume under the lock keeps that from
// overlapping one in progress.
ZaltorModel::~ZaltorModel()
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->volume.reset();
}

// Any other name, "dives" among them, gets "DeviceLog".
std::string ZaltorModel::rootOf(const std::string& directory)
{
    if (directory == "zaevlog")
        return "DeviceDebugLog";
    if (directory == "rndlogs")
        return "RnDLog";
    return "DeviceLog";
}

Bytes ZaltorModel::logFile(const std::string& root, const std::string& serial, const std::string& dateTime,
                           unsigned maxDepthCm, unsigned samples)
{
    using namespace MarkupTest;
    const std::string base = "zml." + root;
    const Bytes descriptors = message({
        descriptorChunk(1, "<PTH>" + base + ".Header.DateTime\n<FRM>utf8\n"),
        descriptorChunk(2, "<PTH>" + base + ".Header.MaxDepth\n<FRM>uint16\n"),
        descriptorChunk(3, "<PTH>" + base + ".Device.SerialNumber\n<FRM>utf8\n"),
        descriptorChunk(4, "<PTH>" + base + ".Samples+Sample.Time\n<FRM>uint32\n"),
        descriptorChunk(5, "<PTH>" + base + ".Samples.Sample.Depth\n<FRM>uint16\n"),
    });
    // An empty dateTime or serial, or a zero depth, leaves that field out of the tree.
    Tree log;
    if (!dateTime.empty())
        log.put(base + ".Header.DateTime", dateTime);
    if (maxDepthCm != 0)
        log.put(base + ".Header.MaxDepth", maxDepthCm);
    if (!serial.empty())
        log.put(base + ".Device.SerialNumber", serial);
    Tree list;
    for (unsigned i = 0; i < samples; ++i) {
        Tree sample;
        sample.put("Time", i * 10);
        // Times go 0, 10, 20…; depths climb 100, 150, 200… capped at maxDepthCm: with 1830, sample
        // 35 would be 1850 and becomes 1830. With maxDepthCm 0 every depth is 0.
        sample.put("Depth", std::min(maxDepthCm, 100 + i * 50));
        list.add_child("Sample", sample);
    }
    if (samples > 0)
        log.put_child(base + ".Samples", list);
    Bytes data = DizMarkupScript::encode(descriptors, log);
    Bytes file = descriptors;
    // The file is the descriptors followed by the encoded message without its first 8 bytes, or
    // without any of it when shorter.
    file.insert(file.end(), data.begin() + std::min<std::size_t>(8, data.size()), data.end());
    return file;
}

void ZaltorModel::addLog(const std::string& directory, const std::string& name, const std::string& serial,
                         const std::string& dateTime, unsigned samples)
{
    // Every log added this way has a maximum depth of 1830.
    putFile(directory + "/" + name, logFile(rootOf(directory), serial, dateTime, 1830, samples));
}

void ZaltorModel::putFile(const std::string& path, const Bytes& bytes)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    // A failed write is not reported.
    m_state->write(path, bytes);
}

Bytes ZaltorModel::file(const std::string& path) const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    Bytes out;
    // A missing file yields no bytes, the same as an empty file; hasFile tells the two apart.
    m_state->read(path, out);
    return out;
}

bool ZaltorModel::hasFile(const std::string& path) const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    // Tests existence by opening; the handle is released at the end of the statement.
    return m_state->volume->open(path) != nullptr;
}

void ZaltorModel::removeDirectory(const std::string& directory)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    // The FAT module removes only empty directories: an entry of the
    // listing table that answers FAILED stands in for the whole directory.
    m_state->listings.erase("0:/" + directory);
    Tarvo::FatFS::iterator it = m_state->volume->readDir(directory);
    std::vector<std::string> names;
    // Names are collected first and unlinked afterwards, so removals don't disturb the iteration;
    // only one level is removed.
    while (!it.atEnd() && !(++it).atEnd())
        names.push_back(it.fileName());
    for (const std::string& name : names)
        ff::f_unlink(m_state->volume->buildFilename(directory + "/" + name).c_str());
    ff::f_unlink(m_state->volume->buildFilename(directory).c_str());
}

void ZaltorModel::setListing(const std::string& path, const std::vector<DirEntry>& entries)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->listings[path] = entries;
}

void ZaltorModel::failListingFrom(const std::string& path, unsigned reply)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->failingListings[path] = reply;
}

void ZaltorModel::claimSize(const std::string& path, uint32_t size)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->claimedSizes[path] = size;
}

void ZaltorModel::setListingEntriesPerReply(std::size_t entries)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    // Zero would send no entries and never finish a listing, so at least one is kept.
    m_state->entriesPerReply = std::max<std::size_t>(1, entries);
}

void ZaltorModel::aliasFile(const std::string& hostPath, const std::string& volumePath)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->aliases[hostPath] = volumePath;
}

void ZaltorModel::unplugAfterOpen(const std::string& path)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->unplugAfterOpen = path;
}

void ZaltorModel::unplugAtCloseOf(const std::string& path)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->unplugAtClose = path;
}

void ZaltorModel::refuseSeeks(bool refuse)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->refuseSeeks = refuse;
}

void ZaltorModel::failReadsFrom(const std::string& path, unsigned piece)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->failingReads[path] = piece;
}

Bytes ZaltorModel::settingsDescriptors()
{
    using namespace MarkupTest;
    return message({
        descriptorChunk(1, "<PTH>zml.DeviceSettings.Name\n<FRM>utf8\n"),
        descriptorChunk(2, "<PTH>zml.DeviceSettings.Units.Depth\n<FRM>uint8\n"),
        descriptorChunk(3, "<PTH>zml.DeviceSettings.Diving.Salinity\n<FRM>uint16\n"),
        descriptorChunk(4, "<PTH>zml.Plans+Plan.Name\n<FRM>utf8\n"),
        descriptorChunk(5, "<PTH>zml.Plans.Plan.Depth\n<FRM>uint16\n"),
    });
}

void ZaltorModel::setSettings(const Tree& settings)
{
    m_markup->setSettingsMessage(DizMarkupScript::encode(settingsDescriptors(), settings));
}

DizMarkupScript::Write ZaltorModel::writtenSettings() const
{
    return m_markup->write(DIZ_MSG_ID_SETTINGS, 1);
}

std::size_t ZaltorModel::fileReads() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->reads;
}

std::size_t ZaltorModel::fileContentReads() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->contentReads;
}

std::size_t ZaltorModel::fileWholeReads() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->wholeReads;
}

std::size_t ZaltorModel::fileSeeks() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->seeks;
}

std::size_t ZaltorModel::fileCloses() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->closes;
}

bool ZaltorModel::saveImage(const std::string& path) const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->volume->save(path);
}

} // namespace TestSupport
