/*
 * Decodes chunk payloads of a markup message into a list of ChunkData values, then builds a
 * property tree from that list. handleChunk reads one chunk through addChunkData, which expands
 * groups into their members, rewrites paths under open tag scopes, reads the value with readValue,
 * adds delta bases and marks nil values before appending to m_decoded. getData walks m_decoded in
 * order, finding elements again through m_nodeMap (path to element) and its reverse m_mappedAt,
 * and closes scopes at tag closers. m_maxNodes bounds both the values and the elements built, and
 * exceeding it throws.
 */
#include "Tarvo/Device/Logging/BZML/ZmlDecoder.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <iterator>

namespace BZML {

namespace {

// The attribute that marks an element as nil; valueAt and checkNillable build it under this path.
const char kNilPath[] = "<xmlattr>.xsi:nil";

// Number texts with std::to_chars: the same characters as the printf
// conversions named (to_chars is defined as printf in the "C" locale),
// formatted once, without a locale, straight into the value's text.

// "%.<digits>g"
void general(std::string& out, double value, int digits)
{
    char buf[64];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, digits);
    out.assign(buf, r.ptr);
}

// "%.<decimals>f"; a double has at most 309 integer digits.
void fixed(std::string& out, double value, unsigned decimals)
{
    char buf[320 + 256];
    const std::to_chars_result r =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, int(decimals));
    out.assign(buf, r.ptr);
}

// The leading decimal number of a text; 0 when there is none.
double leadingNumber(const std::string& text)
{
    std::size_t n = 0;
    // strchr also matches the string's own terminator, so an embedded NUL is tested for
    // explicitly. For example, "12.5 kg" gives 12.5, "abc" gives an empty prefix and 0, and "1e"
    // gives 1.
    while (n < text.size() && (std::strchr("0123456789+-.eE", text[n]) != nullptr) && text[n] != '\0')
        ++n;
    const std::string prefix = text.substr(0, n);
    return std::strtod(prefix.c_str(), nullptr);
}

} // namespace

void ChunkData::init(const PathDescriptor* d)
{
    // A null descriptor resets every field to its empty default.
    id = d ? d->id : 0;
    format = d ? d->format : ZML_FORMAT_UNSET;
    precision = d ? d->precision : kNoPrecision;
    arrayPos = d ? d->arrayPos : 0;
    if (d)
        path = d->path;
    else
        path.clear();
    isTagOpener = d && d->isTagOpener;
    isTagCloser = d && d->isTagCloser;
    value.clear();
    rawValue.clear();
    valuePath.clear();
}

ZmlDecoder::ZmlDecoder(const ZmlDescriptor* descriptors, std::size_t maxNodes)
    : m_descriptors(descriptors), m_maxNodes(maxNodes)
{
}

std::size_t ZmlDecoder::handleChunk(const PathDescriptor* descriptor, const uint8_t* payload, std::size_t size)
{
    // The return value is the number of bytes used. Returning size means the rest of the chunk is
    // given up.
    if (!descriptor || !payload || size == 0)
        return 0;
    m_data = payload;
    m_size = size;
    std::size_t consumed = 0;
    if (!descriptor->members.empty()) {
        // A group chunk reads one record: each member at its format's width (length -1), starting
        // at depth 1.
        for (uint16_t member : descriptor->members) {
            ChunkData d;
            d.id = member;
            // The members read before a failed one stay.
            if (!addChunkData(consumed, d, -1, 1))
                return size;
        }
        // A record of members without width would never end its chunk.
        return consumed == 0 ? size : consumed;
    }
    ChunkData d;
    d.id = descriptor->id;
    // A plain value takes the whole payload as its width.
    if (!addChunkData(consumed, d, int64_t(size), 0))
        return size;
    return consumed == 0 ? size : consumed;
}

bool ZmlDecoder::addChunkData(std::size_t& offset, ChunkData& d, int64_t length, std::size_t depth)
{
    const PathDescriptor* descriptor = m_descriptors ? m_descriptors->getDescriptor(d.id) : nullptr;
    if (!descriptor)
        return false;
    if (!descriptor->members.empty()) {
        // Each nested group adds one level, which bounds the recursion on descriptors that hold
        // themselves.
        if (depth >= kMaxGroupNesting) {
            TLOG_INFO("ZmlDecoder::addChunkData: groups nested deeper than %d at id %d, chunk skipped",
                      int(kMaxGroupNesting), int(d.id));
            return false;
        }
        for (uint16_t member : descriptor->members) {
            ChunkData m;
            m.id = member;
            if (!addChunkData(offset, m, -1, depth + 1))
                return false;
        }
        return true;
    }

    // As ChunkData::init, without copying the path unless scopes change it.
    d.format = descriptor->format;
    d.precision = descriptor->precision;
    // An arrayPos outside the path is treated as no array.
    d.arrayPos = descriptor->arrayPos < descriptor->path.size() ? descriptor->arrayPos : 0;
    d.isTagOpener = descriptor->isTagOpener;
    d.isTagCloser = descriptor->isTagCloser;
    d.path.clear();
    d.value.clear();
    d.rawValue.clear();
    d.valuePath.clear();
    // The pool copy is taken before any rewrite. A rewritten path is kept in d.path instead, and
    // the pointer becomes null.
    const std::string* sharedPath = stablePath(descriptor);
    if (!descriptor->isTagCloser && !m_openScopes.empty()) {
        std::string path = descriptor->path;
        int64_t pos = int64_t(d.arrayPos);
        bool moved = false;
        // From the innermost scope outwards, a path that starts with the scope's alias and a '.'
        // gets the alias replaced by the scope's path. With scope ("a.b.list", "L"), the path
        // "L.item" becomes "a.b.list.item". An array position of 1 moves to 1-1+8 = 8, the '.'
        // after "list".
        for (auto scope = m_openScopes.rbegin(); scope != m_openScopes.rend(); ++scope) {
            const std::string& scopePath = scope->first;
            const std::string& alias = scope->second;
            if (path.size() <= alias.size() || path.compare(0, alias.size(), alias) != 0 ||
                path[alias.size()] != '.')
                break;
            path = scopePath + path.substr(alias.size());
            moved = true;
            if (descriptor->isArray)
                pos = pos >= int64_t(alias.size()) ? pos - int64_t(alias.size()) + int64_t(scopePath.size()) : 0;
        }
        // The array position must point at a '.' of the final path, otherwise the value is not
        // treated as an array.
        if (pos < 0 || uint64_t(pos) >= path.size() || path[std::size_t(pos)] != '.')
            pos = 0;
        d.arrayPos = uint64_t(pos);
        if (moved) {
            d.path = std::move(path);
            sharedPath = nullptr;
        }
    }
    // The opener pushes its own unrewritten path and alias; later values under the alias are moved
    // into it.
    if (descriptor->isTagOpener)
        m_openScopes.emplace_back(descriptor->path, descriptor->alias);

    std::string text;
    if (!readValue(offset, length, descriptor, d.rawValue, text))
        return false;

    const ChunkData* base = nullptr;
    // A delta value adds its leading number to the base's. With base "10.5", text "2" and no
    // precision, this gives "12.5" (6 significant digits for a float base, 17 otherwise).
    if (getBaseDataChunk(d, base)) {
        const double sum = leadingNumber(base->value) + leadingNumber(text);
        const bool floatBase = base->format == ZML_FORMAT_FLOAT32 || base->format == ZML_FORMAT_FLOAT64;
        if (base->precision != kNoPrecision)
            fixed(d.value, sum, base->precision);
        else
            general(d.value, sum, floatBase ? 6 : 17);
    } else {
        d.value = std::move(text);
    }

    // A closer's value is the number of scopes it closes; closing more than are open stops at
    // none.
    if (descriptor->isTagCloser) {
        // Not a whole number: a conversion error ends the message.
        int64_t n = boost::lexical_cast<int64_t>(d.value);
        while (n-- > 0 && !m_openScopes.empty())
            m_openScopes.pop_back();
    }
    if (descriptor->nillable)
        checkNillable(descriptor, d);
    // Checked before appending, so no more than m_maxNodes values are ever stored.
    if (m_decoded.size() >= m_maxNodes) {
        TLOG_ERROR("ZmlDecoder::addChunkData: message holds more than %u values, refused", unsigned(m_maxNodes));
        throw Tarvo::TarvoException("ZmlDecoder: message holds too many values", 0);
    }
    // The latest index of each id is the base for later delta values. The base pointer taken above
    // was used before this push_back, which can move m_decoded.
    m_lastById[d.id] = m_decoded.size();
    m_decoded.push_back(std::move(d));
    // m_paths runs parallel to m_decoded, with null where d.path holds a rewritten path.
    m_paths.push_back(sharedPath);
    return true;
}

bool ZmlDecoder::readValue(std::size_t& offset, int64_t length, const PathDescriptor* descriptor,
                           std::string& rawValue, std::string& text)
{
    const ZmlFormat fmt = descriptor->format;
    // A negative length means a member whose width comes from its format.
    const std::size_t width = length < 0 ? formatWidth(fmt) : std::size_t(length);
    const std::size_t left = offset <= m_size ? m_size - offset : 0;
    rawValue.clear();
    text.clear();

    if (fmt == ZML_FORMAT_UTF8) {
        // Text ignores width and runs to the first NUL in the rest of the chunk; the NUL is
        // consumed too.
        const void* nul = std::memchr(m_data + offset, 0, left);
        if (!nul) {
            TLOG_INFO("ZmlDecoder::readValue: text of id %d has no end in its chunk, chunk skipped",
                      int(descriptor->id));
            return false;
        }
        const std::size_t len = std::size_t(static_cast<const uint8_t*>(nul) - (m_data + offset));
        text.assign(reinterpret_cast<const char*>(m_data + offset), len);
        offset += len + 1;
        return true;
    }
    if (width > left) {
        TLOG_INFO("ZmlDecoder::readValue: value of id %d (%u bytes) does not fit its chunk, chunk skipped",
                  int(descriptor->id), unsigned(width));
        return false;
    }
    // A value without a format is skipped over and leaves empty text.
    if (fmt == ZML_FORMAT_UNSET || fmt == ZML_FORMAT_NONE) {
        offset += width;
        return true;
    }
    // Bool and enum take at most 1 byte, other formats up to 8.
    const std::size_t limit = (fmt == ZML_FORMAT_BOOL || fmt == ZML_FORMAT_ENUM) ? 1 : 8;
    if (width > limit) {
        TLOG_INFO("ZmlDecoder::readValue: value of id %d is %u bytes, more than its format holds, chunk skipped",
                  int(descriptor->id), unsigned(width));
        return false;
    }
    uint64_t raw = 0;
    for (std::size_t i = 0; i < width; ++i)
        raw |= uint64_t(m_data[offset + i]) << (8 * i);
    offset += width;

    // The value holds only its format's width; a shorter payload is not
    // sign-extended.
    const std::size_t typeWidth = formatWidth(fmt);
    // Only the format's own bytes count. A 4-byte payload for a 2-byte format keeps its low 16
    // bits.
    if (typeWidth < 8)
        raw &= (uint64_t(1) << (8 * typeWidth)) - 1;

    const bool hasPrecision = descriptor->precision != kNoPrecision;
    ZmlExpression& modifier = descriptor->decodeModifier;

    switch (fmt) {
    case ZML_FORMAT_BOOL:
        text = raw ? "true" : "false";
        rawValue = text;
        return true;
    case ZML_FORMAT_ENUM: {
        // An unknown code leaves both text and rawValue empty.
        auto name = descriptor->enumNames.find(uint8_t(raw));
        if (name != descriptor->enumNames.end()) {
            text = name->second;
        } else {
            TLOG_DEBUG("ZmlDecoder::readValue: unknown enum (%d) in descriptor with id %d", int(int8_t(raw)),
                       int(descriptor->id));
        }
        return true;
    }
    case ZML_FORMAT_FLOAT32:
    case ZML_FORMAT_FLOAT64: {
        double number;
        if (fmt == ZML_FORMAT_FLOAT32) {
            float f;
            const uint32_t bits = uint32_t(raw);
            std::memcpy(&f, &bits, 4);
            number = f;
        } else {
            std::memcpy(&number, &raw, 8);
        }
        if (modifier.valid)
            number = modifier.eval(number);
        else if (!hasPrecision) {
            // Without modifier or precision, 9 significant digits give a float's exact value back
            // and 17 give a double's.
            general(text, number, fmt == ZML_FORMAT_FLOAT32 ? 9 : 17);
            return true;
        }
        if (hasPrecision)
            fixed(text, number, descriptor->precision);
        else
            general(text, number, 17);
        return true;
    }
    default:
        break;
    }
    // Other formats read their bytes but leave the text empty.
    if (!isIntegerFormat(fmt))
        return true;

    double asDouble;
    char digits[24];
    std::to_chars_result r;
    if (isSignedFormat(fmt)) {
        // Shifting left then back right sign-extends: the 1-byte value 0xFF becomes
        // 0xFF00000000000000, then -1.
        const unsigned shift = unsigned(64 - 8 * typeWidth);
        const int64_t v = int64_t(raw << shift) >> shift;
        r = std::to_chars(digits, digits + sizeof digits, v);
        asDouble = double(v);
    } else {
        r = std::to_chars(digits, digits + sizeof digits, raw);
        asDouble = double(raw);
    }
    // rawValue stays the unmodified decimal, which checkNillable compares against nillValue.
    rawValue.assign(digits, r.ptr);
    if (modifier.valid) {
        const double result = modifier.eval(asDouble);
        if (hasPrecision)
            fixed(text, result, descriptor->precision);
        else
            general(text, result, 17);
    } else {
        text.assign(digits, r.ptr);
    }
    return true;
}

bool ZmlDecoder::getBaseDataChunk(const ChunkData& d, const ChunkData*& base) const
{
    // Only delta formats have a base. A referenced descriptor's id is used when one is set,
    // otherwise the value's own id.
    if (!isDeltaFormat(d.format))
        return false;
    const PathDescriptor* descriptor = m_descriptors->getDescriptor(d.id);
    const uint16_t baseId = descriptor && descriptor->reference ? descriptor->reference->id : d.id;
    auto it = m_lastById.find(baseId);
    if (it == m_lastById.end())
        return false;
    // The pointer is into m_decoded and holds only until the next value is appended.
    base = &m_decoded[it->second];
    return true;
}

void ZmlDecoder::checkNillable(const PathDescriptor* descriptor, ChunkData& d) const
{
    bool nil = false;
    // Integers compare the undecorated decimal, text compares the value itself, and floats are nil
    // when the text is "nan". Other formats are never nil.
    if (isIntegerFormat(d.format))
        nil = d.rawValue == descriptor->nillValue;
    else if (d.format == ZML_FORMAT_UTF8)
        nil = d.value == descriptor->nillValue;
    else if (d.format == ZML_FORMAT_FLOAT32 || d.format == ZML_FORMAT_FLOAT64)
        nil = d.value == "nan";
    if (nil) {
        // The value becomes the nil attribute, and setValue builds an element holding only that
        // attribute.
        d.value = "true";
        d.valuePath = kNilPath;
    }
}

const std::string* ZmlDecoder::stablePath(const PathDescriptor* descriptor)
{
    // A descriptor chunk later in the message may give the id another path;
    // the values decoded before it keep the path they were decoded under.
    auto it = m_pathCopies.find(descriptor);
    // A copy is shared for as long as the descriptor's path is unchanged.
    if (it != m_pathCopies.end() && *it->second == descriptor->path)
        return it->second;
    m_pathPool.push_back(descriptor->path);
    const std::string* copy = &m_pathPool.back();
    m_pathCopies[descriptor] = copy;
    return copy;
}

ChunkData ZmlDecoder::getChunkData(std::size_t index) const
{
    // The path pointer is resolved into the copy, so callers get the path it was decoded under.
    ChunkData d = m_decoded.at(index);
    if (m_paths[index])
        d.path = *m_paths[index];
    return d;
}

const std::string& ZmlDecoder::pathOf(std::size_t index) const
{
    return m_paths[index] ? *m_paths[index] : m_decoded[index].path;
}

ZmlDecoder::Tree* ZmlDecoder::getNodeForPath(std::string_view path) const
{
    auto it = m_nodeMap.find(path);
    return it == m_nodeMap.end() ? nullptr : it->second;
}

ZmlDecoder::Tree* ZmlDecoder::appendChild(Tree* parent, std::string_view name)
{
    // The tree copies what it is given: an empty element kept per name
    // saves the temporary element (and its child list) a fresh one costs.
    addNodes(1);
    // A real child gives the element content, so its nil mark goes; attributes leave it.
    if (name != "<xmlattr>")
        clearNil(*parent);
    auto empty = m_emptyElements.find(name);
    if (empty == m_emptyElements.end())
        empty = m_emptyElements.emplace(std::string(name), Tree::value_type(std::string(name), Tree())).first;
    return &parent->push_back(empty->second)->second;
}

void ZmlDecoder::mapPath(const std::string& path, Tree* element)
{
    // Each path maps to one element, and m_mappedAt holds each element's entry, so remapping a
    // path drops the old element's reverse entry.
    auto [entry, added] = m_nodeMap.try_emplace(path, element);
    if (!added) {
        m_mappedAt.erase(entry->second);
        entry->second = element;
    }
    m_mappedAt[element] = entry;
}

void ZmlDecoder::unmap(NodeMap::iterator first, NodeMap::iterator last)
{
    for (auto it = first; it != last; ++it)
        m_mappedAt.erase(it->second);
    m_nodeMap.erase(first, last);
}

void ZmlDecoder::clearNodeMap()
{
    m_nodeMap.clear();
    m_mappedAt.clear();
    m_nilElements.clear();
}

ZmlDecoder::Tree* ZmlDecoder::setNodeForPath(Tree* element, std::string_view relativePath, std::string_view basePath)
{
    std::string& full = m_fullPath;
    full.assign(basePath.data(), basePath.size());
    std::size_t pos = 0;
    while (pos <= relativePath.size()) {
        std::size_t dot = relativePath.find('.', pos);
        if (dot == std::string_view::npos)
            dot = relativePath.size();
        // Each non-empty component gets a new child, always appended, and its full path is mapped
        // to it. Base "a" with relative "b.c" maps "a.b" and "a.b.c"; empty components such as in
        // "b..c" are skipped.
        if (dot > pos) {
            const std::string_view component = relativePath.substr(pos, dot - pos);
            element = appendChild(element, component);
            if (!full.empty())
                full += '.';
            full += component;
            mapPath(full, element);
        }
        pos = dot + 1;
    }
    // Entries below the new element belong to an older one.
    full += '.';
    // The map is ordered, so every path below the new element follows it directly. These are
    // unmapped from lower_bound of "a.b.c." onward while the prefix matches.
    auto first = m_nodeMap.lower_bound(full);
    auto last = first;
    while (last != m_nodeMap.end() && last->first.compare(0, full.size(), full) == 0)
        ++last;
    unmap(first, last);
    return element;
}

void ZmlDecoder::forgetNodesBelow(const Tree& replaced)
{
    std::vector<const Tree*>& todo = m_todo;
    // Works down the replaced subtree with an explicit stack. Every descendant loses its path and
    // nil mark, since the subtree is destroyed after the swap.
    todo.assign(1, &replaced);
    while (!todo.empty()) {
        const Tree* node = todo.back();
        todo.pop_back();
        for (const auto& child : *node) {
            const Tree* gone = &child.second;
            auto mapped = m_mappedAt.find(gone);
            if (mapped != m_mappedAt.end()) {
                m_nodeMap.erase(mapped->second);
                m_mappedAt.erase(mapped);
            }
            m_nilElements.erase(gone);
            if (!child.second.empty())
                todo.push_back(gone);
        }
    }
}

void ZmlDecoder::clearNil(Tree& element)
{
    // Only elements recorded as nil carry the marker; the attribute list is dropped once empty.
    if (m_nilElements.empty() || m_nilElements.erase(&element) == 0)
        return;
    auto attributes = element.find("<xmlattr>");
    if (attributes == element.not_found())
        return;
    attributes->second.erase("xsi:nil");
    if (attributes->second.empty())
        element.erase(element.to_iterator(attributes));
}

void ZmlDecoder::setValue(Tree* element, std::string_view name, const ChunkData& d)
{
    if (!element || name.empty())
        return;
    // Without an array position, a value goes into the first child of its name. With one, each
    // value adds a sibling, which is how array items repeat.
    if (d.arrayPos == 0 && name != ZML_EXPLICIT_TAG) {
        // The first child of that name: the tree's name index keeps
        // children of one name in the order they were added.
        m_name.assign(name.data(), name.size());
        auto found = element->find(m_name);
        if (found != element->not_found()) {
            Tree& child = found->second;
            if (d.valuePath.empty()) {
                // The text only: the element's children stay.
                clearNil(child);
                child.data() = d.value;
            } else {
                // A nil value stands for the whole element: its old
                // children go, and with them every path that led to one.
                addNodes(2); // the attributes and the nil marker
                Tree value = valueAt(d);
                child.swap(value);
                forgetNodesBelow(value);
                m_nilElements.insert(&child);
            }
            return;
        }
    }
    if (!d.valuePath.empty())
        addNodes(2); // the attributes and the nil marker
    // No child of that name yet, or an array item: a new child holds the value or the nil element.
    Tree& added = *appendChild(element, name);
    if (d.valuePath.empty()) {
        added.data() = d.value;
    } else {
        Tree value = valueAt(d);
        added.swap(value);
        m_nilElements.insert(&added);
    }
}

ZmlDecoder::Tree ZmlDecoder::valueAt(const ChunkData& d) const
{
    // Every nil value is the same element: made once, copied.
    static const Tree nil = [] {
        Tree t;
        t.put(Tree::path_type(kNilPath, '.'), "true");
        return t;
    }();
    // The shared copy serves every standard nil value; any other value path is built anew.
    if (d.valuePath == kNilPath && d.value == "true")
        return nil;
    Tree t;
    t.put(Tree::path_type(d.valuePath, '.'), d.value);
    return t;
}

void ZmlDecoder::addNodes(std::size_t count)
{
    m_nodes += count;
    if (m_nodes <= m_maxNodes)
        return;
    // The pointers lead into getData's local tree, which the exception destroys.
    clearNodeMap(); // its tree goes with the exception
    TLOG_ERROR("ZmlDecoder::getData: message makes more than %u elements, refused", unsigned(m_maxNodes));
    throw Tarvo::TarvoException("ZmlDecoder: message makes too many elements", 0);
}

ZmlDecoder::Tree ZmlDecoder::getData()
{
    Tree tree;
    // Each call builds a fresh tree from every decoded value.
    clearNodeMap();
    m_nodes = 0;
    std::vector<std::string> scopes;
    for (std::size_t i = 0; i < m_decoded.size(); ++i) {
        const ChunkData& d = m_decoded[i];
        // A closer pops the scopes it counts and unmaps their openers' paths, so later values
        // under those paths start new elements.
        if (d.isTagCloser) {
            int64_t n = boost::lexical_cast<int64_t>(d.value);
            while (n-- > 0 && !scopes.empty()) {
                auto entry = m_nodeMap.find(scopes.back());
                if (entry != m_nodeMap.end())
                    unmap(entry, std::next(entry));
                scopes.pop_back();
            }
            continue;
        }
        // For "a.b.c" the name is "c" and the candidate is "a.b". An opener has no name and looks
        // up its own path. An array value looks up the path up to its array position, so
        // "a.list.item" at position 6 looks up "a.list" and appends another "item".
        const std::string_view path = pathOf(i);
        const std::size_t lastDot = path.rfind('.');
        const std::string_view beforeDot = lastDot == std::string_view::npos ? path : path.substr(0, lastDot);
        const std::string_view name =
            d.isTagOpener ? std::string_view() : (lastDot == std::string_view::npos ? path : path.substr(lastDot + 1));
        std::string_view candidate = d.isTagOpener ? path
                                     : d.arrayPos != 0 ? path.substr(0, std::size_t(d.arrayPos))
                                                       : beforeDot;
        if (d.isTagOpener)
            scopes.emplace_back(path);

        Tree* element = nullptr;
        // Drops one component at a time until a mapped element is found, then creates the elements
        // between it and the value's parent. When nothing is mapped, the path is built from the
        // root.
        for (;;) {
            if (Tree* mapped = getNodeForPath(candidate)) {
                std::string_view rest;
                // Only a path that continues the candidate with a '.' has a rest.
                if (path.size() > candidate.size() + 1 && path.compare(0, candidate.size(), candidate) == 0)
                    rest = path.substr(candidate.size() + 1);
                const std::size_t restDot = rest.rfind('.');
                element = restDot != std::string_view::npos ? setNodeForPath(mapped, rest.substr(0, restDot), candidate)
                                                            : mapped;
                break;
            }
            const std::size_t dot = candidate.rfind('.');
            if (dot == std::string_view::npos) {
                element = setNodeForPath(&tree, d.isTagOpener ? path : beforeDot, std::string_view());
                break;
            }
            candidate = candidate.substr(0, dot);
        }
        setValue(element, name, d);
    }
    // The pointers go with the tree they point into.
    clearNodeMap();
    return tree;
}

std::string ZmlDecoder::treeToStr(const Tree& tree)
{
    std::string text;
    try {
        std::ostringstream out;
        // Tab indentation, one per level, with a utf-8 declaration. A writer failure gives an
        // empty string and an ERROR line.
        boost::property_tree::write_xml(out, tree,
                                        boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
        text = out.str();
    } catch (const std::exception&) {
        TLOG_ERROR("ZmlDecoder::treeToStr: Failed to generate string from the decoded tree");
        return std::string();
    }
    const std::string tag = ZML_EXPLICIT_TAG;
    // Every opening, closing and empty form of the explicit tag is removed, so its content stands
    // directly in the parent: "<x><T>v</T></x>" becomes "<x>v</x>" for tag T.
    for (const std::string& piece : {"<" + tag + "/>", "<" + tag + ">", "</" + tag + ">"}) {
        std::size_t pos = 0;
        while ((pos = text.find(piece, pos)) != std::string::npos)
            text.erase(pos, piece.size());
    }
    return text;
}

} // namespace BZML
