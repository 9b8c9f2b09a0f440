/*
 * Parses the descriptor chunks of a markup message into path records that the decoder reads. Each
 * chunk is a little-endian 16-bit id followed by items of the form "<TAG>value", each ended by a
 * line feed or a zero byte; the items set a record's path, group members, format, modifiers,
 * reference or query flag. A chunk is built in a working copy and only published into the id map
 * and the path index when every item parsed and each path step is a valid element name. A
 * redefined id overwrites its record in place, so pointers to it stay valid. Free helpers give
 * format widths and classes and read decimal numbers.
 */
#include "Tarvo/Device/Logging/BZML/ZmlDescriptor.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"

#include <cstdio>

namespace BZML {

// The element name that parsePath appends to a path ending in a dot; the decoder's treeToStr
// leaves these elements out of its text.
const char* const ZML_EXPLICIT_TAG = "__TARVO_EXPLICIT_TAG__";

// Bytes a fixed-width format takes in a payload. Zero means no fixed width: none, utf8, unset and
// any unknown value all give 0.
std::size_t formatWidth(ZmlFormat format)
{
    switch (format) {
    case ZML_FORMAT_BOOL:
    case ZML_FORMAT_UINT8:
    case ZML_FORMAT_INT8:
    case ZML_FORMAT_DUINT8:
    case ZML_FORMAT_DINT8:
    case ZML_FORMAT_ENUM:
        return 1;
    case ZML_FORMAT_UINT16:
    case ZML_FORMAT_INT16:
    case ZML_FORMAT_DUINT16:
    case ZML_FORMAT_DINT16:
        return 2;
    case ZML_FORMAT_UINT32:
    case ZML_FORMAT_INT32:
    case ZML_FORMAT_FLOAT32:
        return 4;
    case ZML_FORMAT_UINT64:
    case ZML_FORMAT_INT64:
    case ZML_FORMAT_FLOAT64:
        return 8;
    default:
        return 0;
    }
}

bool isIntegerFormat(ZmlFormat format)
{
    // The range tests depend on the enum listing UINT8 to UINT64 and INT8 to INT64 as contiguous
    // runs; the four difference formats count as integers too.
    return (format >= ZML_FORMAT_UINT8 && format <= ZML_FORMAT_UINT64) ||
           (format >= ZML_FORMAT_INT8 && format <= ZML_FORMAT_INT64) || isDeltaFormat(format);
}

bool isSignedFormat(ZmlFormat format)
{
    // Of the difference formats, only DINT8 and DINT16 are signed.
    return (format >= ZML_FORMAT_INT8 && format <= ZML_FORMAT_INT64) || format == ZML_FORMAT_DINT8 ||
           format == ZML_FORMAT_DINT16;
}

bool isDeltaFormat(ZmlFormat format)
{
    return format == ZML_FORMAT_DUINT8 || format == ZML_FORMAT_DUINT16 || format == ZML_FORMAT_DINT8 ||
           format == ZML_FORMAT_DINT16;
}

// Reads the decimal digits from `pos` up to the first non-digit; no digit gives 0, and a value
// past 64 bits saturates. Example: with value 1844674407370955161 and digit 6, (UINT64_MAX - 6) /
// 10 is 1844674407370955160, so the result is UINT64_MAX. Callers narrow the result, so an id of
// "70000" becomes 4464.
uint64_t leadingUnsigned(const std::string& text, std::size_t pos)
{
    uint64_t value = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        const uint64_t digit = uint64_t(text[pos] - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// Kept apart from the published records so that a failing chunk leaves both the id map and the
// path index as they were.
struct ZmlDescriptor::Work {
    PathDescriptor record;
    std::vector<std::string> indexPaths; // PTH items, entered once published
};

namespace {

bool isNameStart(unsigned char c)
{
    // Any byte from 0x80 up passes here; pathMakesElements then checks the whole multibyte
    // sequence with utf8SequenceAt.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}

bool isNameChar(unsigned char c)
{
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '-';
}

// The length of the well-formed UTF-8 sequence of a character beyond ASCII
// at `at`, or 0: no stray or missing continuation byte, no overlong form,
// no surrogate, nothing past U+10FFFF. The document is written as UTF-8;
// a name of other bytes would make it unreadable.
std::size_t utf8SequenceAt(const std::string& text, std::size_t at)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    std::size_t length;
    // Only the second byte gets a narrowed range: E0 needs A0 or more (no overlong form), ED stops
    // at 9F (no surrogate), F0 needs 90 or more, F4 stops at 8F (nothing past U+10FFFF). Lead
    // bytes C0, C1, F5 and up, and stray continuation bytes take the else branch.
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // Callers pass `at` inside the text, so this cannot wrap; a sequence cut short by the end of
    // the step is refused.
    if (text.size() - at < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[at + i]);
        // Bytes after the second must lie in 80 to BF.
        if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF))
            return 0;
    }
    return length;
}

} // namespace

// The steps of a path, split at its dots, as element names of the written
// document: a letter, "_" or a UTF-8 character beyond ASCII first, then
// those, digits and "-". An empty path (a tag closer) names nothing.
bool pathMakesElements(const std::string& path, std::string& badStep)
{
    if (path.empty())
        return true;
    std::size_t from = 0;
    for (;;) {
        const std::size_t dot = path.find('.', from);
        // Two dots in a row or a leading dot make an empty step, which is refused.
        const std::string step = path.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        bool valid = !step.empty() && isNameStart(static_cast<unsigned char>(step[0]));
        for (std::size_t i = 0; valid && i < step.size();) {
            const unsigned char c = static_cast<unsigned char>(step[i]);
            // An ASCII byte counts 1 when it is a name character, else 0; a length of 0 ends the
            // loop as invalid. Example: in "a.2b" the step "2b" fails at its first byte and
            // becomes `badStep`.
            const std::size_t length = c < 0x80 ? std::size_t(isNameChar(c)) : utf8SequenceAt(step, i);
            valid = length > 0;
            i += length;
        }
        if (!valid) {
            badStep = step;
            return false;
        }
        if (dot == std::string::npos)
            return true;
        from = dot + 1;
    }
}

ZmlDescriptor::ZmlDescriptor()
    : m_tags{{"PTH", ZML_TAG_PTH}, {"GRP", ZML_TAG_GRP}, {"FRM", ZML_TAG_FRM},
             {"MOD", ZML_TAG_MOD}, {"REF", ZML_TAG_REF}, {"QRY", ZML_TAG_QRY}},
      m_formats{{"none", ZML_FORMAT_NONE},       {"bool", ZML_FORMAT_BOOL},
                {"uint8", ZML_FORMAT_UINT8},     {"uint16", ZML_FORMAT_UINT16},
                {"uint32", ZML_FORMAT_UINT32},   {"uint64", ZML_FORMAT_UINT64},
                {"int8", ZML_FORMAT_INT8},       {"int16", ZML_FORMAT_INT16},
                {"int32", ZML_FORMAT_INT32},     {"int64", ZML_FORMAT_INT64},
                {"duint8", ZML_FORMAT_DUINT8},   {"duint16", ZML_FORMAT_DUINT16},
                {"dint8", ZML_FORMAT_DINT8},     {"dint16", ZML_FORMAT_DINT16},
                {"float32", ZML_FORMAT_FLOAT32}, {"float64", ZML_FORMAT_FLOAT64},
                {"enum", ZML_FORMAT_ENUM},       {"utf8", ZML_FORMAT_UTF8}}
{
}

ZmlDescriptor::~ZmlDescriptor() = default;

// Deep copy: each record is copied, then reference pointers and path lists are remapped to this
// object's own records through `copies`. A reference whose target is not among the records becomes
// null.
ZmlDescriptor::ZmlDescriptor(const ZmlDescriptor& other)
    : m_tags(other.m_tags), m_formats(other.m_formats), m_listed(other.m_listed)
{
    std::map<const PathDescriptor*, PathDescriptor*> copies;
    for (const auto& [id, record] : other.m_byId) {
        auto copy = std::make_unique<PathDescriptor>(*record);
        copies[record.get()] = copy.get();
        m_byId.emplace(id, std::move(copy));
    }
    for (auto& [id, record] : m_byId) {
        if (record->reference) {
            auto target = copies.find(record->reference);
            record->reference = target == copies.end() ? nullptr : target->second;
        }
    }
    for (const auto& [path, list] : other.m_byPath) {
        auto& mine = m_byPath[path];
        for (const PathDescriptor* d : list)
            mine.push_back(copies.at(d));
    }
}

bool ZmlDescriptor::parseDescriptor(const uint8_t* data, std::size_t size)
{
    if (!data || size < 2)
        throw Tarvo::TarvoException("ZmlDescriptor::parseDescriptor: descriptor shorter than its id, log corrupted?", 0);
    // Little-endian id: bytes 0x2A, 0x01 give 0x012A, 298.
    const uint16_t id = uint16_t(data[0] | (data[1] << 8));

    // The chunk is parsed into a working record and published only when all
    // of it parsed: a corrupt chunk then leaves neither a half-made record
    // nor index entries that point at one.
    Work work;
    // A redefinition starts from the earlier record; the fields not reset below (path, members,
    // alias, enum tables, modifiers, nil value) keep their earlier values unless an item sets them
    // again.
    auto existing = m_byId.find(id);
    if (existing != m_byId.end())
        work.record = *existing->second;
    PathDescriptor& d = work.record;
    d.id = id;
    d.reference = nullptr;
    d.format = ZML_FORMAT_UNSET;
    d.precision = kNoPrecision;
    d.isArray = false;
    d.arrayPos = 0;
    d.nillable = false;
    d.isQuery = false;
    d.isTagOpener = false;
    d.isTagCloser = false;

    // rawText is the id padded to three places, then the last line-feed piece, then the others in
    // order. Example: id 7 with "<PTH>a\n<FRM>uint8\n" splits into "<PTH>a", "<FRM>uint8" and "",
    // giving "  7  <PTH>a <FRM>uint8".
    const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
    {
        std::vector<std::string> pieces;
        std::size_t from = 0;
        for (;;) {
            const std::size_t lf = text.find('\n', from);
            pieces.push_back(text.substr(from, lf == std::string::npos ? std::string::npos : lf - from));
            if (lf == std::string::npos)
                break;
            from = lf + 1;
        }
        char number[16];
        std::snprintf(number, sizeof number, "%3u", unsigned(id));
        d.rawText = number;
        d.rawText += " " + pieces.back();
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
            d.rawText += " " + pieces[i];
    }

    // Items are read only when at least two bytes follow the id. An item with no line feed or zero
    // byte before the chunk's end throws; fewer than two bytes after an item end the loop, so a
    // lone trailing byte is ignored. Any throw leaves the published records untouched.
    if (size >= 4) {
        std::size_t pos = 2;
        for (;;) {
            std::size_t end = pos;
            while (end < size && data[end] != '\n' && data[end] != 0)
                ++end;
            if (end >= size)
                throw Tarvo::TarvoException("Description attribute with no end, log corrupted?", 0);
            parseItem(work, std::string(reinterpret_cast<const char*>(data) + pos, end - pos));
            pos = end + 1;
            if (size - pos < 2)
                break;
        }
    }

    // Each step of the path becomes an element of the decoded document; a
    // step that is no element name would only surface when the caller reads
    // that document back, far from the device that sent it.
    std::string badStep;
    if (!pathMakesElements(d.path, badStep)) {
        TLOG_ERROR("ZmlDescriptor::parseDescriptor: descriptor %u names the element \"%s\" in path \"%s\", "
                   "which is not a valid element name; descriptor refused",
                   unsigned(id), badStep.c_str(), d.path.c_str());
        return false;
    }

    PathDescriptor* published = nullptr;
    if (existing != m_byId.end()) {
        // In place: index entries from earlier definitions stay valid.
        *existing->second = std::move(work.record);
        published = existing->second.get();
    } else {
        auto record = std::make_unique<PathDescriptor>(std::move(work.record));
        published = record.get();
        m_byId.emplace(id, std::move(record));
    }
    // Index entries are appended for each PTH item of this chunk and never removed here, so a path
    // can list the same record again after a redefinition.
    for (const std::string& path : work.indexPaths)
        m_byPath[path].push_back(published);
    // Marks each member as listed in some group; parseGroup runs its loop check only for ids
    // marked here.
    for (uint16_t member : published->members)
        m_listed[member] = true;
    return true;
}

void ZmlDescriptor::parseItem(Work& work, const std::string& item)
{
    // A missing '<' throws, which abandons the whole chunk, unlike the cases below that skip only
    // this item.
    if (item.empty() || item[0] != '<') {
        TLOG_INFO("ZmlDescriptor::parseDescriptor: missing '<'");
        throw Tarvo::TarvoException("missing '<', corrupted descriptor data?", 0);
    }
    const std::size_t close = item.find('>');
    // The tag runs from '<' to the first '>'; with no '>' the rest is the tag and the value is
    // empty. Example: "<FRM>uint8" gives tag "FRM", value "uint8".
    const std::string tag = item.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    const std::string value = close == std::string::npos ? std::string() : item.substr(close + 1);
    if (tag.empty()) {
        TLOG_INFO("ZmlDescriptor::parseDescriptor: empty tag");
        return;
    }
    const auto known = m_tags.find(tag);
    if (known == m_tags.end()) {
        TLOG_INFO("ZmlDescriptor::parseDescriptor: skipping unknown tag <%s>", tag.c_str());
        return;
    }
    // QRY alone may be empty: it only sets the query flag.
    if (value.empty() && known->second != ZML_TAG_QRY) {
        TLOG_INFO("ZmlDescriptor::parseDescriptor: empty attribute for <%s>", tag.c_str());
        return;
    }
    PathDescriptor& d = work.record;
    switch (known->second) {
    case ZML_TAG_PTH: parsePath(work, value); break;
    case ZML_TAG_GRP: parseGroup(work, value); break;
    case ZML_TAG_FRM: parseFormat(d, value); break;
    case ZML_TAG_MOD: parseModifier(d, value); break;
    case ZML_TAG_REF: parseReference(d, value); break;
    case ZML_TAG_QRY: parseQuery(d, value); break;
    }
}

// Only the first '+' marks an array, at its position in the text. A leading '+' is dropped;
// elsewhere it becomes a dot: "dive+sample" gives "dive.sample" with arrayPos 4. A '{' makes a tag
// opener whose alias is the text after it, and a '}' anywhere makes a closer with an empty path;
// both clear the array marks.
void ZmlDescriptor::parsePath(Work& work, const std::string& value)
{
    PathDescriptor& d = work.record;
    d.path = value;
    const std::size_t plus = d.path.find('+');
    if (plus != std::string::npos) {
        d.isArray = true;
        d.arrayPos = plus;
        if (plus == 0)
            d.path.erase(0, 1);
        else
            d.path[plus] = '.';
    }
    const std::size_t brace = d.path.find('{');
    if (brace != std::string::npos) {
        d.isTagOpener = true;
        d.format = ZML_FORMAT_NONE;
        d.isArray = false;
        d.arrayPos = 0;
        d.alias = d.path.substr(brace + 1);
        d.path.erase(brace);
    }
    if (d.path.find('}') != std::string::npos) {
        d.isTagCloser = true;
        d.isArray = false;
        d.arrayPos = 0;
        d.path.clear();
    }
    if (!d.path.empty() && d.path.back() == '.')
        d.path += ZML_EXPLICIT_TAG;
    // A closer's empty path is indexed as well.
    work.indexPaths.push_back(d.path);
}

// Depth-first reachability through member lists; `from` equal to `target` counts as reached.
// `seen` has one slot for each possible 16-bit id.
bool ZmlDescriptor::leadsTo(uint16_t from, uint16_t target) const
{
    // Depth-first over published groups; `seen` keeps a cycle among older
    // records from looping here.
    std::vector<bool> seen(std::size_t(UINT16_MAX) + 1, false);
    std::vector<uint16_t> stack{from};
    while (!stack.empty()) {
        const uint16_t id = stack.back();
        stack.pop_back();
        if (id == target)
            return true;
        if (seen[id])
            continue;
        seen[id] = true;
        if (const PathDescriptor* d = getDescriptor(id))
            stack.insert(stack.end(), d->members.begin(), d->members.end());
    }
    return false;
}

void ZmlDescriptor::parseGroup(Work& work, const std::string& value)
{
    PathDescriptor& d = work.record;
    // A redefinition states the whole member list again.
    d.members.clear();
    // `pos <= size` lets the piece after the last comma be read; empty pieces are skipped, so
    // "3,,5" gives members 3 and 5. An unknown or looping member stops the list there, keeping the
    // members read before it.
    std::size_t pos = 0;
    while (pos <= value.size()) {
        std::size_t comma = value.find(',', pos);
        if (comma == std::string::npos)
            comma = value.size();
        if (comma > pos) {
            // Only leading digits count, so "3x" reads as member 3.
            const uint16_t member = uint16_t(leadingUnsigned(value, pos));
            if (!getDescriptor(member)) {
                TLOG_INFO("ZmlDescriptor::parseGroups: unidentified id %d in group", int(member));
                return;
            }
            // A redefined id could list a group that lists it: decoding such
            // a group would never end. Only an id that some group already
            // lists can close such a loop (a member must exist before its
            // group), so the walk runs for those alone and parsing a set
            // stays linear.
            if (member == d.id || (isListed(d.id) && leadsTo(member, d.id))) {
                TLOG_INFO("ZmlDescriptor::parseGroups: id %d in group %d leads back to the group", int(member),
                          int(d.id));
                return;
            }
            d.members.push_back(member);
        }
        pos = comma + 1;
    }
}

void ZmlDescriptor::parseFormat(PathDescriptor& d, const std::string& value)
{
    // With a colon, the name ends there and options are not read; otherwise the name ends at the
    // first comma and options follow it. Example: "uint16,prec=2,nill=65535" sets precision 2 and
    // the nil value "65535". An unknown name leaves the format as it was.
    const std::size_t colon = value.find(':');
    const std::size_t comma = value.find(',');
    std::string name;
    std::size_t optionsAt = std::string::npos;
    if (colon != std::string::npos) {
        name = value.substr(0, colon);
    } else {
        name = value.substr(0, comma);
        optionsAt = comma;
    }
    const auto known = m_formats.find(name);
    if (known == m_formats.end()) {
        TLOG_INFO("ZmlDescriptor::parseFormat: unidentified format '%s'", name.c_str());
        return;
    }
    d.format = known->second;
    if (d.format == ZML_FORMAT_ENUM) {
        const std::size_t from = colon != std::string::npos ? colon : comma;
        if (from != std::string::npos)
            parseFormatEnum(d, value.substr(from + 1));
    }
    while (optionsAt != std::string::npos) {
        const std::size_t start = optionsAt + 1;
        // Five or fewer remaining characters end option reading with an INFO line. An option is
        // known by its first four characters and needs an '='; any other option is passed over
        // without a message.
        if (value.size() - start <= 5) {
            TLOG_INFO("ZmlDescriptor::parseFormat: unidentified additional '%s'", value.substr(start).c_str());
            return;
        }
        const std::size_t next = value.find(',', start);
        const std::string option = value.substr(start, next == std::string::npos ? std::string::npos : next - start);
        const std::size_t eq = option.find('=');
        if (eq != std::string::npos) {
            if (option.compare(0, 4, "nill") == 0) {
                d.nillable = true;
                d.nillValue = option.substr(eq + 1);
            } else if (option.compare(0, 4, "prec") == 0) {
                // Only the low eight bits are kept: "prec=300" gives 44.
                d.precision = uint8_t(leadingUnsigned(option, eq + 1) & 0xFF);
            }
        }
        optionsAt = next;
    }
}

// Each piece is "number=name", the number cut to eight bits. Later pieces overwrite earlier ones
// in both tables; a piece without '=' stops reading and keeps the pairs before it.
void ZmlDescriptor::parseFormatEnum(PathDescriptor& d, const std::string& text)
{
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            comma = text.size();
        if (comma > pos) {
            const std::string piece = text.substr(pos, comma - pos);
            const std::size_t eq = piece.find('=');
            if (eq == std::string::npos) {
                TLOG_INFO("ZmlDescriptor::parseFormatEnum: invalid enumeration '%s'", piece.c_str());
                return;
            }
            const uint8_t number = uint8_t(leadingUnsigned(piece.substr(0, eq)) & 0xFF);
            const std::string name = piece.substr(eq + 1);
            d.enumNames[number] = name;
            d.enumValues[name] = number;
        }
        pos = comma + 1;
    }
}

// The value is split at its first comma: the decoding modifier before it, the encoding modifier
// after it. Without a comma both modifiers stay as they were.
void ZmlDescriptor::parseModifier(PathDescriptor& d, const std::string& value)
{
    const std::size_t comma = value.find(',');
    if (comma == std::string::npos) {
        TLOG_INFO("ZmlDescriptor::parseModifier: encoding and decoding modifiers required, got [%s]", value.c_str());
        return;
    }
    d.decodeModifier.init(value.substr(0, comma), "x");
    d.encodeModifier.init(value.substr(comma + 1), "y");
}

// The target must exist and must not itself be a reference, so references are one step deep. The
// record takes the target's path but is indexed under it only through a PTH item.
void ZmlDescriptor::parseReference(PathDescriptor& d, const std::string& value)
{
    const uint16_t id = uint16_t(leadingUnsigned(value));
    auto target = m_byId.find(id);
    if (target == m_byId.end()) {
        TLOG_INFO("ZmlDescriptor::parseReference: reference to unknown id %d", int(id));
        return;
    }
    if (target->second->reference) {
        TLOG_INFO("ZmlDescriptor::parseReference: illegal reference to reference");
        return;
    }
    d.reference = target->second.get();
    d.path = target->second->path;
}

// A non-empty QRY value is read just like an FRM value.
void ZmlDescriptor::parseQuery(PathDescriptor& d, const std::string& value)
{
    d.isQuery = true;
    if (!value.empty()) {
        TLOG_DEBUG("ZmlDescriptro::parseQuery: parsing format for: %s", value.c_str());
        parseFormat(d, value);
    }
}

const PathDescriptor* ZmlDescriptor::getDescriptor(uint16_t id) const
{
    auto it = m_byId.find(id);
    return it == m_byId.end() ? nullptr : it->second.get();
}

// The first record indexed under the path.
const PathDescriptor* ZmlDescriptor::getDescriptor(const std::string& path) const
{
    auto it = m_byPath.find(path);
    return it == m_byPath.end() || it->second.empty() ? nullptr : it->second.front();
}

// Returns the list's total size, which includes any entries the caller's list already held.
std::size_t ZmlDescriptor::getDescriptors(const std::string& path, std::vector<const PathDescriptor*>& list) const
{
    auto it = m_byPath.find(path);
    if (it == m_byPath.end())
        return 0;
    list.insert(list.end(), it->second.begin(), it->second.end());
    return list.size();
}

// m_byId iterated in reverse, so this is the closer with the highest id.
const PathDescriptor* ZmlDescriptor::getTagCloser() const
{
    for (auto it = m_byId.rbegin(); it != m_byId.rend(); ++it)
        if (it->second->isTagCloser)
            return it->second.get();
    return nullptr;
}

// Appends each record's raw text in id order, but returns the number of distinct indexed paths,
// not the number of texts appended.
std::size_t ZmlDescriptor::getRawPathDescriptors(std::list<std::string>& list) const
{
    for (const auto& [id, record] : m_byId)
        list.push_back(record->rawText);
    return m_byPath.size();
}

} // namespace BZML
