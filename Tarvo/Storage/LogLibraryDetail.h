#pragma once

// Helpers shared by the log library's source files; not part of its interface.

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Tarvo {
namespace LibraryDetail {

boost::posix_time::ptime localNow();
boost::posix_time::ptime utcNow();

// True when `key` can be written as an XML element name. The data tree's XML
// writer does not check names, so a bad one would make the whole index
// unreadable on the next load.
bool isXmlName(const std::string& key);
// True when every "."-separated part of `path` is an XML name.
bool isXmlPath(const std::string& path);

// Makes `tree` safe to keep in the index: values are cut at a NUL (the XML
// reader stops there, which would tear the document), and children whose key
// is no XML name are dropped with an ERROR line naming `context`.
void sanitizeForIndex(boost::property_tree::ptree& tree, const char* context);
std::string cutAtNul(const std::string& text);

// The "Logs" of the devices of a loaded index, kept packed until something
// needs them as a tree. A tree of 50 000 logs takes over a million small
// blocks; packed, the logs of a device are one string. Only the plain form
// is packed: "Log" elements whose children are texts, each key once. In the
// index tree a packed "Logs" is an empty child, and this store, looked up by
// that child's address, holds what it stands for.
class PackedLogs {
public:
    using ptree = boost::property_tree::ptree;

    // One log while it is visited: its fields in document order.
    struct Field {
        std::uint32_t key;
        std::string_view value;
    };
    using Log = std::vector<Field>;

    // The logs of one "Logs" element.
    struct Entry {
        // Per log: the field count, then per field the key number, the value
        // size and the value, numbers as base-128 varints. Kept in the
        // store's blocks.
        const char* bytes = nullptr;
        std::size_t count = 0;
    };

    bool empty() const { return m_entries.empty(); }
    const Entry* find(const ptree* logs) const;
    // Adds the packed form of `logs` (an empty child of the index tree):
    // `count` logs in `bytes`, which are copied.
    void add(const ptree* logs, std::string_view bytes, std::size_t count);
    // The tree `logs` stands for, put in place (appended to `logs`); the
    // packed form is dropped. False when `logs` is not packed.
    bool unpack(ptree& logs);
    // The children of the tree an entry stands for, appended to `out`.
    void expand(const Entry& entry, ptree& out) const;
    // One log as a "Log" child appended to `out`.
    void expandLog(const Log& log, ptree& out) const;

    // The number of a key, made on first use.
    std::uint32_t keyNumber(std::string_view key);
    // The number of a key or -1 when no log has it.
    long findKey(std::string_view key) const;
    const std::string& keyName(std::uint32_t number) const { return m_keys[number]; }

    // Whether a log of the entry holds `value` as the last value of key
    // `first` or of key `second` (an empty value when it has no such key),
    // as a walk over its logs would find. The values are gathered at the
    // first question about an entry and kept while it stays packed: a
    // lookup by file name runs once per log of a sync, over every device.
    bool holdsValue(const Entry& entry, long first, long second, std::string_view value) const;

    // Calls `visit(const Log&)` for each log of an entry, in order.
    template <typename Visit>
    void forEach(const Entry& entry, Visit visit) const
    {
        Log log;
        const char* p = entry.bytes;
        for (std::size_t n = 0; n < entry.count; ++n) {
            log.clear();
            const std::uint64_t fields = readNumber(p);
            for (std::uint64_t f = 0; f < fields; ++f) {
                const auto key = static_cast<std::uint32_t>(readNumber(p));
                const auto size = static_cast<std::size_t>(readNumber(p));
                log.push_back(Field{key, std::string_view(p, size)});
                p += size;
            }
            visit(static_cast<const Log&>(log));
        }
    }

    static void appendNumber(std::string& out, std::uint64_t value)
    {
        while (value >= 0x80) {
            out += static_cast<char>((value & 0x7F) | 0x80);
            value >>= 7;
        }
        out += static_cast<char>(value);
    }
    static std::uint64_t readNumber(const char*& p)
    {
        std::uint64_t value = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = static_cast<unsigned char>(*p++);
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if (byte < 0x80)
                return value;
        }
    }

private:
    // Names stay where they are while keys are added: the lookup views them.
    std::deque<std::string> m_keys;
    std::unordered_map<std::string_view, std::uint32_t> m_keyNumbers;
    std::unordered_map<const ptree*, Entry> m_entries;
    struct ValueSet {
        const char* bytes;
        long first;
        long second;
        // The values' 32-bit hashes in an open-addressed table (0 marks a
        // free slot), its size a power of two at least twice their number.
        // Sorted texts cost a compare of their long shared beginnings (file
        // names that start alike) at every step, which made the first
        // question about a large library's device longer than a log's
        // download.
        std::vector<std::uint32_t> hashes;
    };
    // By the entry, which stays where it is while it is packed.
    mutable std::unordered_map<const Entry*, ValueSet> m_valueSets;
    // The bytes of all entries, in large blocks filled in turn: one block
    // per entry would cost a block of its own and the copies of its growth.
    std::vector<std::unique_ptr<char[]>> m_blocks;
    char* m_free = nullptr;
    std::size_t m_freeSize = 0;
};

// A text as runs: bytes of its own, or ranges of an earlier text. An index
// save writes the runs as they are, and only once the file is in place is
// the earlier text turned into the new one, where it lies. A large index
// then never needs a second buffer of its size: on some machines every page
// of fresh memory costs more than writing the file.
struct TextPieces {
    struct Piece {
        bool previous = false; // a range of the earlier text, else of `own`
        std::size_t offset = 0;
        std::size_t size = 0;
    };
    std::string own;
    std::vector<Piece> pieces;
    // The length of the whole text.
    std::size_t size = 0;

    bool reusesPrevious() const;
    // The runs in order, `previous` being the earlier text.
    std::vector<std::string_view> views(std::string_view previous) const;
    // Whether the whole text is `previous`.
    bool equals(std::string_view previous) const;
    // Makes `previous` the whole text: in place when its runs are in order
    // and its memory holds the new length, else in new memory.
    void assembleInto(std::string& previous) const;
};

// Where the text of each packed "Logs" element lies in the index text last
// written. A packed entry does not change while it stays packed, so the next
// save writes its text from there instead of writing it once more: the logs
// of a large library's other devices then cost no more than their write.
struct PackedTexts {
    struct Span {
        const char* bytes = nullptr;
        std::size_t count = 0;
        int indent = 0;
        std::size_t offset = 0;
        std::size_t size = 0;
    };
    // By the entry's bytes, which stay where they are while the store lives.
    std::unordered_map<const char*, Span> spans;
    // The next save's text; its own bytes keep their memory between saves.
    TextPieces next;
    void clear() { spans.clear(); }
};

// The XML form of the index and of the settings backup: utf-8, one tab per
// level, the data tree's own XML writer's text. `sizeHint` is the expected
// length, reserved up front. With `packed`, the packed "Logs" in `tree` are
// written as the trees they stand for.
std::string treeToXml(const boost::property_tree::ptree& tree, std::size_t sizeHint = 0,
                      const PackedLogs* packed = nullptr);
// The index's text as runs into `out` (emptied first, the memory of its
// own bytes kept): the text of a packed entry found in `reuse` is a range of
// `previous`, everything else is written into `out.own`, which reserves
// `sizeHint` when nothing can be reused. `written` receives where the
// packed entries lie in the whole text.
void treeToXmlPieces(TextPieces& out, const boost::property_tree::ptree& tree, std::size_t sizeHint,
                     const PackedLogs* packed, const PackedTexts* reuse, std::string_view previous,
                     PackedTexts* written);
// Parses with the whitespace around every text trimmed; throws the data
// tree's XML error.
void xmlToTree(const std::string& text, boost::property_tree::ptree& out);
// The same for the index: the plain "Logs" of each "Devices.Device" are
// packed into `packed` (which is replaced) instead of built as trees.
// Expanded, the tree is the one xmlToTree builds.
// `text` is followed by a NUL (as a string's or a FileText's is).
void xmlToIndex(std::string_view text, boost::property_tree::ptree& out, PackedLogs& packed);
// The reader that loading the index uses: xmlToIndex, unless a test put
// another in its place (null puts xmlToIndex back) to raise what no file
// makes the real one raise.
using IndexReader = void (*)(std::string_view text, boost::property_tree::ptree& out, PackedLogs& packed);
void setIndexReaderForTesting(IndexReader reader);
IndexReader indexReader();
// Called with every entry LogLibrary::addDeviceLog is handed, before it
// changes anything, when a test set one (null: none), so that the test can
// end the process there as a kill would.
using EntryObserver = void (*)(const boost::property_tree::ptree& identityTree,
                               const boost::property_tree::ptree& logEntry);
void setEntryObserverForTesting(EntryObserver observer);
EntryObserver entryObserver();

bool readWholeFile(const std::string& path, std::string& out);
// The same, telling why it failed: 0 when `out` holds the whole file, else
// the system's error number (EISDIR for a directory).
int readWholeFileOrErrno(const std::string& path, std::string& out);

// The whole of a file as readWholeFileOrErrno reads it, followed by a NUL. A
// large regular file is not read into memory but mapped from a private copy
// (see readOpen); a small one, or one on a file system that cannot copy so,
// is read into a string.
class FileText {
public:
    FileText() = default;
    FileText(const FileText&) = delete;
    FileText& operator=(const FileText&) = delete;
    ~FileText();

    // 0 when the text is here, else the system's error number.
    int read(const std::string& path);

    std::string_view view() const
    {
        return m_data ? std::string_view(m_data, m_size) : std::string_view(m_text);
    }
    // True when the text was read into `text()`.
    bool inString() const { return m_data == nullptr; }
    std::string& text() { return m_text; }

private:
    int readOpen(int fd, const std::string& path);

    std::string m_text;
    void* m_map = nullptr;
    std::size_t m_mapSize = 0;
    const char* m_data = nullptr;
    std::size_t m_size = 0;
};

// True when `name` is a temporary file that Util::writeFileAtomically makes
// for `target` ("<target>.tmp.<pid>" with an optional ".<counter>"); `pid`
// receives the process id.
bool isTemporaryOf(const std::string& name, const std::string& target, long& pid);

} // namespace LibraryDetail
} // namespace Tarvo
