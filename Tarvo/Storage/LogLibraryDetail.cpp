#include "Tarvo/Storage/LogLibraryDetail.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/XmlText.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/detail/rapidxml.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pt = boost::property_tree;
namespace bpt = boost::posix_time;

namespace Tarvo {
namespace LibraryDetail {


bpt::ptime localNow() { return bpt::second_clock::local_time(); }
bpt::ptime utcNow() { return bpt::second_clock::universal_time(); }

bool isXmlName(const std::string& key)
{
    if (key.empty())
        return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(key[i]);
        const bool start = std::isalpha(c) || c == '_' || c == ':' || c >= 0x80;
        const bool rest = start || std::isdigit(c) || c == '-' || c == '.';
        if (!(i == 0 ? start : rest))
            return false;
    }
    return true;
}

bool isXmlPath(const std::string& path)
{
    std::size_t begin = 0;
    while (true) {
        const auto dot = path.find('.', begin);
        if (!isXmlName(path.substr(begin, dot - begin)))
            return false;
        if (dot == std::string::npos)
            return true;
        begin = dot + 1;
    }
}

std::string cutAtNul(const std::string& text)
{
    const auto nul = text.find('\0');
    return nul == std::string::npos ? text : text.substr(0, nul);
}

void sanitizeForIndex(pt::ptree& tree, const char* context)
{
    tree.data() = cutAtNul(tree.data());
    for (auto it = tree.begin(); it != tree.end();) {
        const std::string& key = it->first;
        const bool special = key == "<xmlattr>" || key == "<xmlcomment>" || key == "<xmltext>";
        if (!special && !isXmlName(key)) {
            TLOG_ERROR("LogLibrary::%s: dropped key \"%s\" that cannot be stored",
                       context, cutAtNul(key).c_str());
            it = tree.erase(it);
            continue;
        }
        sanitizeForIndex(it->second, context);
        ++it;
    }
}

namespace {

// The index's XML text: the data tree's writer with a tab per level, and
// the packed "Logs" lists written from their packed form without being
// expanded into a tree first.
class IndexXmlWriter : public Util::XmlWriter {
public:
    // With `pieces`, `out` is only the own bytes, and the text of a packed
    // entry found in `previousSpans` is a run of `previous`.
    IndexXmlWriter(std::string& out, const PackedLogs* packed, TextPieces* pieces = nullptr,
                   const PackedTexts* previousSpans = nullptr, std::string_view previous = std::string_view(),
                   PackedTexts* spans = nullptr)
        : Util::XmlWriter(out, '\t', 1), m_packed(packed), m_previousSpans(pieces ? previousSpans : nullptr),
          m_previous(previous), m_spans(spans), m_pieces(pieces)
    {
    }

    // Closes the last run of own bytes.
    void finish()
    {
        if (!m_pieces)
            return;
        closeOwnRun();
        m_pieces->size = position();
    }

private:
    // Where the next byte goes in the whole text.
    std::size_t position() const { return m_out.size() + m_previousBytes; }

    void closeOwnRun()
    {
        if (m_out.size() > m_runStart)
            m_pieces->pieces.push_back(TextPieces::Piece{false, m_runStart, m_out.size() - m_runStart});
        m_runStart = m_out.size();
    }

    bool writeOwnChild(const pt::ptree::value_type& child, int indent) override
    {
        const PackedLogs::Entry* entry = packedEntry(child);
        if (entry == nullptr)
            return false;
        const std::size_t offset = position();
        if (const PackedTexts::Span* known = previousSpan(*entry, indent)) {
            closeOwnRun();
            m_pieces->pieces.push_back(TextPieces::Piece{true, known->offset, known->size});
            m_previousBytes += known->size;
        } else {
            packedElement(child.first, *entry, indent);
        }
        if (m_spans)
            m_spans->spans[entry->bytes] = PackedTexts::Span{entry->bytes, entry->count, indent, offset,
                                                             position() - offset};
        return true;
    }

    // The entry's text in the previous text, when it is there as this
    // writer would write it.
    const PackedTexts::Span* previousSpan(const PackedLogs::Entry& entry, int indent) const
    {
        if (!m_previousSpans)
            return nullptr;
        const auto found = m_previousSpans->spans.find(entry.bytes);
        if (found == m_previousSpans->spans.end())
            return nullptr;
        const PackedTexts::Span& span = found->second;
        if (span.count != entry.count || span.indent != indent || span.offset > m_previous.size() ||
            span.size > m_previous.size() - span.offset)
            return nullptr;
        return &span;
    }

    const PackedLogs::Entry* packedEntry(const pt::ptree::value_type& child) const
    {
        if (!m_packed || child.first.size() != 4 || child.first != "Logs")
            return nullptr;
        return m_packed->find(&child.second);
    }

    // What element() writes for the tree a packed entry stands for: "Log"
    // children of text fields.
    void packedElement(const std::string& key, const PackedLogs::Entry& entry, int indent)
    {
        if (entry.count == 0) {
            this->indent(indent);
            m_out += '<';
            m_out += key;
            m_out += "/>\n";
            return;
        }
        this->indent(indent);
        m_out += '<';
        m_out += key;
        m_out += ">\n";
        m_packed->forEach(entry, [&](const PackedLogs::Log& log) {
            this->indent(indent + 1);
            if (log.empty()) {
                m_out += "<Log/>\n";
                return;
            }
            m_out += "<Log>\n";
            for (const PackedLogs::Field& field : log) {
                const std::string& name = m_packed->keyName(field.key);
                this->indent(indent + 2);
                m_out += '<';
                m_out += name;
                if (field.value.empty()) {
                    m_out += "/>\n";
                    continue;
                }
                m_out += '>';
                encode(field.value);
                m_out += "</";
                m_out += name;
                m_out += ">\n";
            }
            this->indent(indent + 1);
            m_out += "</Log>\n";
        });
        this->indent(indent);
        m_out += "</";
        m_out += key;
        m_out += ">\n";
    }

    const PackedLogs* m_packed;
    const PackedTexts* m_previousSpans;
    std::string_view m_previous;
    PackedTexts* m_spans;
    TextPieces* m_pieces;
    std::size_t m_runStart = 0;
    std::size_t m_previousBytes = 0;
};

} // namespace

namespace {

// The text of a large index is written into memory the program has not
// touched yet at least once per run, and often at each of a sync's saves.
// Taken in 4 KiB pages, every first touch is a fault of its own, which on a
// virtual machine costs tens of microseconds: for a 24 MB index that is more
// than writing the file. The hint lets the kernel hand out 2 MiB pages there
// instead; it changes nothing but the page size, and may be ignored.
void reserveText(std::string& out, std::size_t size)
{
    const bool fresh = out.capacity() < size;
    out.reserve(size);
    constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
    if (!fresh || size < 4 * kHugePage)
        return;
    const auto start = reinterpret_cast<std::uintptr_t>(out.data());
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + out.capacity()) & ~(kHugePage - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace

void treeToXmlPieces(TextPieces& out, const pt::ptree& tree, std::size_t sizeHint, const PackedLogs* packed,
                     const PackedTexts* reuse, std::string_view previous, PackedTexts* written)
{
    out.own.clear();
    out.pieces.clear();
    out.size = 0;
    reuse = reuse && !reuse->spans.empty() ? reuse : nullptr;
    if (!reuse)
        reserveText(out.own, sizeHint);
    packed = packed && !packed->empty() ? packed : nullptr;
    if (written)
        written->clear();
    IndexXmlWriter writer(out.own, packed, &out, reuse, previous, packed ? written : nullptr);
    writer.document(tree, "utf-8");
    writer.finish();
}

bool TextPieces::reusesPrevious() const
{
    return std::any_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.previous; });
}

std::vector<std::string_view> TextPieces::views(std::string_view previous) const
{
    std::vector<std::string_view> out;
    out.reserve(pieces.size());
    for (const Piece& p : pieces)
        out.push_back(p.previous ? previous.substr(p.offset, p.size) : std::string_view(own).substr(p.offset, p.size));
    return out;
}

bool TextPieces::equals(std::string_view previous) const
{
    if (size != previous.size())
        return false;
    std::size_t at = 0;
    for (const Piece& p : pieces) {
        if (!(p.previous && p.offset == at)) {
            const std::string_view bytes =
                p.previous ? previous.substr(p.offset, p.size) : std::string_view(own).substr(p.offset, p.size);
            if (previous.substr(at, p.size) != bytes)
                return false;
        }
        at += p.size;
    }
    return true;
}

void TextPieces::assembleInto(std::string& previous) const
{
    // In place, the runs of the earlier text must keep their order without
    // overlapping, and lie within it: then moving those that go left from
    // the front, and those that go right from the back, never overwrites a
    // run before it has moved. Own bytes go into the gaps last.
    bool inPlace = size <= previous.capacity();
    std::size_t end = 0;
    for (const Piece& p : pieces) {
        if (!p.previous)
            continue;
        if (p.offset < end || p.offset > previous.size() || p.size > previous.size() - p.offset)
            inPlace = false;
        end = p.offset + p.size;
    }
    if (!inPlace) {
        std::string whole;
        reserveText(whole, size + size / 16 + 4096);
        for (const std::string_view bytes : views(previous))
            whole.append(bytes);
        previous.swap(whole);
        return;
    }
    std::vector<std::size_t> at(pieces.size());
    std::size_t position = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        at[i] = position;
        position += pieces[i].size;
    }
    if (size > previous.size())
        previous.resize(size);
    char* data = previous.data();
    for (std::size_t i = 0; i < pieces.size(); ++i)
        if (pieces[i].previous && at[i] < pieces[i].offset)
            std::memmove(data + at[i], data + pieces[i].offset, pieces[i].size);
    for (std::size_t i = pieces.size(); i-- > 0;)
        if (pieces[i].previous && at[i] > pieces[i].offset)
            std::memmove(data + at[i], data + pieces[i].offset, pieces[i].size);
    for (std::size_t i = 0; i < pieces.size(); ++i)
        if (!pieces[i].previous && pieces[i].size > 0)
            std::memcpy(data + at[i], own.data() + pieces[i].offset, pieces[i].size);
    previous.resize(size);
}

std::string treeToXml(const pt::ptree& tree, std::size_t sizeHint, const PackedLogs* packed)
{
    std::string out;
    reserveText(out, sizeHint);
    IndexXmlWriter(out, packed && !packed->empty() ? packed : nullptr).document(tree, "utf-8");
    return out;
}

namespace {

namespace rx = pt::detail::rapidxml;

// One empty node per element name, copied in for each element of that name:
// the cheapest way to append a named child (a tree allocates even when
// empty, and the data tree appends only copies).
class Prototypes {
public:
    const pt::ptree::value_type& get(const char* name, std::size_t size)
    {
        // An index repeats a handful of names in a cycle: a small table
        // indexed by length and end characters answers most lookups with
        // one compare, before the names are hashed.
        const pt::ptree::value_type** slot = nullptr;
        if (size > 0) {
            slot = &m_recent[(size * 31 + static_cast<unsigned char>(name[0]) * 7 +
                              static_cast<unsigned char>(name[size - 1])) %
                             kRecentSlots];
            const pt::ptree::value_type* recent = *slot;
            if (recent && recent->first.size() == size && std::memcmp(recent->first.data(), name, size) == 0)
                return *recent;
        }
        const std::string_view key(name, size);
        auto found = m_prototypes.find(key);
        const pt::ptree::value_type* proto;
        if (found != m_prototypes.end()) {
            proto = found->second.get();
        } else {
            auto made = std::make_unique<pt::ptree::value_type>(std::string(name, size), pt::ptree());
            const std::string_view stored(made->first);
            proto = m_prototypes.emplace(stored, std::move(made)).first->second.get();
        }
        if (slot)
            *slot = proto;
        return *proto;
    }

private:
    static constexpr std::size_t kRecentSlots = 64;
    const pt::ptree::value_type* m_recent[kRecentSlots] = {};
    // Keys view the prototypes' own names, which do not move.
    std::unordered_map<std::string_view, std::unique_ptr<pt::ptree::value_type>> m_prototypes;
};

// The data tree's own XML reader, with trimmed whitespace, minus its copies:
// it copies the text into a stream and that, one character at a time, into a
// growing buffer before parsing, and it builds each element from a temporary
// tree that it then copies. On an index of 50 000 logs those copies and
// allocations cost more than the parse and grew faster than the text. The
// parser, its flags and the tree it builds are the same.
class TreeBuilder {
public:
    void copyNode(rx::xml_node<char>* node, pt::ptree& parent)
    {
        switch (node->type()) {
        case rx::node_element: {
            pt::ptree& element =
                parent.push_back(m_prototypes.get(node->name(), node->name_size()))->second;
            if (node->first_attribute()) {
                pt::ptree& attributes =
                    element.push_back(m_prototypes.get("<xmlattr>", 9))->second;
                for (auto* a = node->first_attribute(); a; a = a->next_attribute())
                    attributes.push_back(m_prototypes.get(a->name(), a->name_size()))
                        ->second.data()
                        .assign(a->value(), a->value_size());
            }
            for (auto* child = node->first_node(); child; child = child->next_sibling())
                copyNode(child, element);
            break;
        }
        case rx::node_data:
        case rx::node_cdata:
            parent.data().append(node->value(), node->value_size());
            break;
        case rx::node_comment:
            parent.push_back(m_prototypes.get("<xmlcomment>", 12))
                ->second.data()
                .assign(node->value(), node->value_size());
            break;
        default:
            break;
        }
    }

private:
    Prototypes m_prototypes;
};

// Character classes of the direct reader below: one table lookup per
// character instead of a chain of compares, as it visits every byte of an
// index of many megabytes.
enum : unsigned char { kSpace = 1, kNameEnd = 2, kTextStop = 4 };
struct CharClasses {
    unsigned char of[256] = {};
    constexpr CharClasses()
    {
        for (unsigned char c : {' ', '\n', '\t', '\r'})
            of[c] |= kSpace | kNameEnd | kTextStop;
        for (unsigned char c : {'\0', '/', '>', '?'})
            of[c] |= kNameEnd;
        for (unsigned char c : {'\0', '<', '&'})
            of[c] |= kTextStop;
    }
};
constexpr CharClasses kCharClasses{};

// The reader above in one pass over the text, for the plain XML this library
// writes: elements without attributes, text with the five named entities,
// the declaration and other processing instructions. It builds the tree
// directly, without the parser's document (which takes more memory than the
// text and a second walk) or a copy of the text. It gives up (false) at
// anything else (attributes, comments, CDATA, a document type, character
// references, a byte order mark) and at any fault, leaving the parser above
// to read the text, so both readers agree on every input.
class DirectReader {
public:
    // With `packed`, the plain "Logs" of each "Devices.Device" go there.
    // `text` ends at a NUL.
    explicit DirectReader(const char* text, PackedLogs* packed = nullptr)
        : m_p(text), m_packed(packed)
    {
    }

    bool read(pt::ptree& out)
    {
        if (static_cast<unsigned char>(m_p[0]) == 0xEF)
            return false;
        while (true) {
            skipSpace();
            if (*m_p == '\0')
                return true;
            if (*m_p != '<')
                return false;
            ++m_p;
            if (!node(out, Context::Root))
                return false;
        }
    }

private:
    // As the parser's tables: whitespace is tab, line feed, carriage return
    // and space; a name ends at those, '/', '>', '?' and the end.
    static unsigned char classOf(char c) { return kCharClasses.of[static_cast<unsigned char>(c)]; }
    static bool isSpace(char c) { return (classOf(c) & kSpace) != 0; }
    static bool isNameChar(char c) { return (classOf(c) & kNameEnd) == 0; }
    void skipSpace()
    {
        while (isSpace(*m_p))
            ++m_p;
    }

    // Where an element is: only "Devices.Device.Logs" is packed.
    enum class Context { Root, Devices, Device, Other };

    static bool named(const char* name, std::size_t size, std::string_view expected)
    {
        return size == expected.size() && std::memcmp(name, expected.data(), size) == 0;
    }

    // After '<'.
    bool node(pt::ptree& parent, Context context)
    {
        if (*m_p == '?') {
            // The declaration or another processing instruction: skipped.
            for (++m_p; m_p[0] != '?' || m_p[1] != '>'; ++m_p)
                if (*m_p == '\0')
                    return false;
            m_p += 2;
            return true;
        }
        if (*m_p == '!')
            return false;
        const char* name = m_p;
        while (isNameChar(*m_p))
            ++m_p;
        if (m_p == name)
            return false;
        const std::size_t nameSize = static_cast<std::size_t>(m_p - name);
        skipSpace();
        if (*m_p == '/') {
            if (m_p[1] != '>')
                return false;
            m_p += 2;
            parent.push_back(m_prototypes.get(name, nameSize));
            return true;
        }
        if (*m_p != '>')
            return false;
        ++m_p;
        pt::ptree& element = parent.push_back(m_prototypes.get(name, nameSize))->second;
        Context inner = Context::Other;
        if (m_packed) {
            if (context == Context::Root && named(name, nameSize, "Devices"))
                inner = Context::Devices;
            else if (context == Context::Devices && named(name, nameSize, "Device"))
                inner = Context::Device;
            else if (context == Context::Device && named(name, nameSize, "Logs")) {
                // Anything but the plain form is read again as a tree.
                const char* start = m_p;
                std::size_t count = 0;
                m_entry.clear();
                if (packLogs(m_entry, count)) {
                    m_packed->add(&element, m_entry, count);
                    return true;
                }
                m_p = start;
            }
        }
        return contents(element, inner);
    }

    // The contents of a "Logs" element after its '>' up to its end, packed:
    // "Log" elements of text fields, each key once, nothing else. False at
    // anything else, which the tree reader then reads (or rejects).
    bool packLogs(std::string& out, std::size_t& count)
    {
        while (true) {
            skipSpace();
            if (m_p[0] != '<')
                return false;
            if (m_p[1] == '/')
                return closeElement() && count > 0;
            ++m_p;
            const char* name = m_p;
            while (isNameChar(*m_p))
                ++m_p;
            if (!named(name, static_cast<std::size_t>(m_p - name), "Log"))
                return false;
            skipSpace();
            if (*m_p == '/') {
                if (m_p[1] != '>')
                    return false;
                m_p += 2;
                PackedLogs::appendNumber(out, 0);
                ++count;
                continue;
            }
            if (*m_p != '>')
                return false;
            ++m_p;
            // The field count is written when known; fewer than 128 take one byte.
            const std::size_t countAt = out.size();
            out += '\0';
            unsigned fields = 0;
            ++m_stamp;
            while (true) {
                skipSpace();
                if (m_p[0] != '<' || m_p[1] == '?' || m_p[1] == '!')
                    return false;
                if (m_p[1] == '/') {
                    if (!closeElement())
                        return false;
                    break;
                }
                ++m_p;
                const char* key = m_p;
                while (isNameChar(*m_p))
                    ++m_p;
                if (m_p == key)
                    return false;
                const std::uint32_t number = keyNumber(key, static_cast<std::size_t>(m_p - key));
                if (number >= m_seen.size())
                    m_seen.resize(number + 1, 0);
                if (m_seen[number] == m_stamp)
                    return false;
                m_seen[number] = m_stamp;
                skipSpace();
                m_value.clear();
                if (*m_p == '/') {
                    if (m_p[1] != '>')
                        return false;
                    m_p += 2;
                } else if (*m_p == '>') {
                    ++m_p;
                    skipSpace();
                    if (*m_p != '<' && !text(m_value))
                        return false;
                    if (m_p[0] != '<' || m_p[1] != '/' || !closeElement())
                        return false;
                } else {
                    return false;
                }
                PackedLogs::appendNumber(out, number);
                PackedLogs::appendNumber(out, m_value.size());
                out += m_value;
                if (++fields >= 0x80)
                    return false;
            }
            out[countAt] = static_cast<char>(fields);
            ++count;
        }
    }

    // At "</": the end tag, whose name the parser does not compare.
    bool closeElement()
    {
        m_p += 2;
        while (isNameChar(*m_p))
            ++m_p;
        skipSpace();
        if (*m_p != '>')
            return false;
        ++m_p;
        return true;
    }

    std::uint32_t keyNumber(const char* name, std::size_t size)
    {
        // A handful of keys repeat in every log: most lookups end at one
        // compare, before the name is hashed.
        std::uint32_t& slot = m_recentKeys[(size * 31 + static_cast<unsigned char>(name[0]) * 7 +
                                            static_cast<unsigned char>(name[size - 1])) %
                                           kRecentKeys];
        if (slot != 0) {
            const std::string& known = m_packed->keyName(slot - 1);
            if (known.size() == size && std::memcmp(known.data(), name, size) == 0)
                return slot - 1;
        }
        const std::uint32_t number = m_packed->keyNumber(std::string_view(name, size));
        slot = number + 1;
        return number;
    }

    bool contents(pt::ptree& element, Context context)
    {
        while (true) {
            skipSpace();
            switch (*m_p) {
            case '\0':
                return false;
            case '<':
                if (m_p[1] == '/') {
                    // The parser does not compare the closing name.
                    m_p += 2;
                    while (isNameChar(*m_p))
                        ++m_p;
                    skipSpace();
                    if (*m_p != '>')
                        return false;
                    ++m_p;
                    return true;
                }
                ++m_p;
                if (!node(element, context))
                    return false;
                break;
            default:
                if (!text(element.data()))
                    return false;
                break;
            }
        }
    }

    // Text up to the next '<' or the end: runs of whitespace become one
    // space, a trailing one goes (the leading ones were skipped).
    bool text(std::string& data)
    {
        const char* begin = m_p;
        bool plain = true;
        char c;
        while (true) {
            while (!(classOf(*m_p) & kTextStop))
                ++m_p;
            c = *m_p;
            if (c == '<' || c == '\0')
                break;
            if (c == '&' || c != ' ' || isSpace(m_p[1]))
                plain = false;
            ++m_p;
        }
        if (plain) {
            // An empty text (a cut right after a start tag and its blanks,
            // which the caller has skipped) has no blank of its own to drop.
            const char* end = m_p;
            if (end != begin && end[-1] == ' ')
                --end;
            // An empty text of the tree takes a block of the exact size; a
            // reused buffer keeps its own.
            if (data.empty() && data.capacity() < static_cast<std::size_t>(end - begin))
                data = std::string(begin, end);
            else
                data.append(begin, end);
            return true;
        }
        m_scratch.clear();
        for (const char* p = begin; p != m_p;) {
            if (*p == '&') {
                static const struct {
                    const char* name;
                    std::size_t size;
                    char value;
                } kEntities[] = {{"&amp;", 5, '&'}, {"&apos;", 6, '\''}, {"&quot;", 6, '"'},
                                 {"&gt;", 4, '>'},  {"&lt;", 4, '<'}};
                if (p[1] == '#')
                    return false;
                bool replaced = false;
                for (const auto& entity : kEntities)
                    if (static_cast<std::size_t>(m_p - p) >= entity.size &&
                        std::memcmp(p, entity.name, entity.size) == 0) {
                        m_scratch += entity.value;
                        p += entity.size;
                        replaced = true;
                        break;
                    }
                if (!replaced)
                    m_scratch += *p++;
                continue;
            }
            if (isSpace(*p)) {
                m_scratch += ' ';
                while (p != m_p && isSpace(*p))
                    ++p;
                continue;
            }
            m_scratch += *p++;
        }
        if (!m_scratch.empty() && m_scratch.back() == ' ')
            m_scratch.pop_back();
        data.append(m_scratch);
        return true;
    }

    const char* m_p;
    Prototypes m_prototypes;
    std::string m_scratch;

    PackedLogs* m_packed;
    // The entry being packed and the value being read: reused buffers.
    std::string m_entry;
    std::string m_value;
    // Which keys the current log has: the log's stamp, per key number.
    std::vector<std::uint32_t> m_seen;
    std::uint32_t m_stamp = 0;
    static constexpr std::size_t kRecentKeys = 64;
    // Key number + 1 (0: none yet).
    std::uint32_t m_recentKeys[kRecentKeys] = {};
};

} // namespace

namespace {

// The data tree's reader for what the direct reader gives up on.
void parseWithFullParser(std::string_view text, pt::ptree& out)
{
    // The parser works in place and stops at the first NUL, as the data
    // tree's reader does.
    std::vector<char> buffer(text.size() + 1);
    std::memcpy(buffer.data(), text.data(), text.size());
    buffer[text.size()] = '\0';
    constexpr int flags = rx::parse_normalize_whitespace | rx::parse_trim_whitespace |
                          rx::parse_comment_nodes;
    try {
        auto document = std::make_unique<rx::xml_document<char>>();
        document->parse<flags>(buffer.data());
        pt::ptree tree;
        TreeBuilder builder;
        for (auto* child = document->first_node(); child; child = child->next_sibling())
            builder.copyNode(child, tree);
        out.swap(tree);
    } catch (const rx::parse_error& e) {
        const long line = static_cast<long>(std::count(buffer.data(), e.where<char>(), '\n') + 1);
        throw pt::xml_parser_error(e.what(), std::string(), line);
    }
}

} // namespace

void xmlToIndex(std::string_view text, pt::ptree& out, PackedLogs& packed)
{
    {
        pt::ptree tree;
        PackedLogs logs;
        if (DirectReader(text.data(), &logs).read(tree)) {
            out.swap(tree);
            packed = std::move(logs);
            return;
        }
    }
    pt::ptree tree;
    parseWithFullParser(text, tree);
    out.swap(tree);
    packed = PackedLogs();
}

namespace {
std::atomic<IndexReader> g_indexReader{nullptr};
std::atomic<EntryObserver> g_entryObserver{nullptr};
} // namespace

void setEntryObserverForTesting(EntryObserver observer) { g_entryObserver.store(observer); }

EntryObserver entryObserver() { return g_entryObserver.load(); }

void setIndexReaderForTesting(IndexReader reader) { g_indexReader.store(reader); }

IndexReader indexReader()
{
    const IndexReader reader = g_indexReader.load();
    return reader ? reader : &xmlToIndex;
}

void xmlToTree(const std::string& text, pt::ptree& out)
{
    {
        pt::ptree tree;
        if (DirectReader(text.c_str()).read(tree)) {
            out.swap(tree);
            return;
        }
    }
    parseWithFullParser(text, out);
}

bool readWholeFile(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
        return false;
    out = buffer.str();
    return true;
}

namespace {

// Reads what is left of an open file; 0 or the system's error number.
int readRest(int fd, std::string& out)
{
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    int error = 0;
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    if (error == 0)
        out.swap(text);
    return error;
}

} // namespace

int readWholeFileOrErrno(const std::string& path, std::string& out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = readRest(fd, out);
    ::close(fd);
    return error;
}

FileText::~FileText()
{
    if (m_map)
        ::munmap(m_map, m_mapSize);
}

int FileText::read(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = readOpen(fd, path);
    ::close(fd);
    return error;
}

int FileText::readOpen(int fd, const std::string& path)
{
    // Read into memory, a large file costs the system a fresh page for every
    // 4 KiB of it, which on some machines (virtual ones above all) makes
    // most of the load. Its copy in the page cache costs little, and mapping
    // it nothing: the file is copied to an unnamed file of its directory,
    // which nothing else can change while it is read, and that is mapped.
    constexpr off_t kMappedFrom = off_t(1) << 20;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kMappedFrom)
        return readRest(fd, m_text);
    std::string directory = path.substr(0, path.find_last_of('/') + 1);
    if (directory.empty())
        directory = ".";
    const int copy = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (copy < 0)
        return readRest(fd, m_text);
    std::size_t size = 0;
    ssize_t n = 0;
    while (true) {
        n = ::copy_file_range(fd, nullptr, copy, nullptr, std::size_t(1) << 30, 0);
        if (n > 0) {
            size += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        break;
    }
    if (size == 0 || n < 0) {
        // A file system that cannot copy this way (or copies nothing and says
        // so with an end of file), a full disk, a fault: the file is read as
        // usual, which tells a fault of the file itself.
        ::close(copy);
        if (::lseek(fd, 0, SEEK_SET) != 0)
            return errno;
        return readRest(fd, m_text);
    }
    // At least one zero byte after the text ends it for the readers: the
    // rest of the file's last page, or a page of their own.
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t mapSize = (size / page + 1) * page;
    void* area = ::mmap(nullptr, mapSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area != MAP_FAILED &&
        ::mmap(area, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, copy, 0) != MAP_FAILED) {
        ::close(copy);
        m_map = area;
        m_mapSize = mapSize;
        m_data = static_cast<const char*>(area);
        m_size = size;
        return 0;
    }
    if (area != MAP_FAILED)
        ::munmap(area, mapSize);
    // No room to map it: the copy is read instead.
    const int error = ::lseek(copy, 0, SEEK_SET) == 0 ? readRest(copy, m_text) : errno;
    ::close(copy);
    return error;
}

bool isTemporaryOf(const std::string& name, const std::string& target, long& pid)
{
    const std::string prefix = target + ".tmp.";
    if (name.compare(0, prefix.size(), prefix) != 0)
        return false;
    // Digits, then optionally "." and digits: nothing else is ours.
    const std::string rest = name.substr(prefix.size());
    const auto dot = rest.find('.');
    const std::string pidText = rest.substr(0, dot);
    const std::string counter = dot == std::string::npos ? std::string("0") : rest.substr(dot + 1);
    auto allDigits = [](const std::string& t) {
        return !t.empty() && t.size() <= 18 &&
               t.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!allDigits(pidText) || !allDigits(counter))
        return false;
    pid = std::stol(pidText);
    return true;
}

} // namespace LibraryDetail
} // namespace Tarvo
