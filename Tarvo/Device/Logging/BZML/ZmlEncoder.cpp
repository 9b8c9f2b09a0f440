/*
 * Turns a property tree, or XML text, into one device message. addExplicitTags wraps the text of
 * mixed-content elements so the reader keeps it. prepareForEncoding and copyTree then cut the tree
 * down to what the descriptors describe. encodeTree walks the result and writes one chunk per leaf
 * through m_builder. Group members go to m_group instead, which checkGroup flushes into the
 * builder before any plain chunk, when another group starts, after a failed add and at the end of
 * the walk. m_memberGroups and m_arrayElements are derived from the descriptor set when
 * handleDescriptors runs, and values that cannot be written are collected in m_leftOut.
 */
#include "Tarvo/Device/Logging/BZML/ZmlEncoder.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/BZML/ZmlDescriptor.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cctype>
#include <sstream>

namespace BZML {

namespace {

// Kind of the tag being read, or of the last one finished, in the copy pass of addExplicitTags; a
// self-closing tag counts as closing.
enum class TagKind { None, Opening, Closing };

bool isXmlBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Turns any std::exception from the reader into false; `flags` are boost xml_parser flags.
bool readXml(const std::string& text, boost::property_tree::ptree& tree, int flags)
{
    try {
        std::istringstream in(text);
        boost::property_tree::read_xml(in, tree, flags);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

ZmlEncoder::ZmlEncoder(const ZmlDescriptor* descriptors) : m_descriptors(descriptors)
{
    handleDescriptors();
}

// Derives two maps from the descriptor set: member id to the id of its group, and the parent path
// of each repeated element to that element's last path step; without descriptors both keep what
// they held.
void ZmlEncoder::handleDescriptors()
{
    if (!m_descriptors)
        return;
    // Rebuilt from scratch; a member listed by several groups maps to the highest group id, since
    // later entries overwrite earlier ones.
    m_memberGroups.clear();
    m_arrayElements.clear();
    // The id map is ordered: ascending ids without probing every id.
    for (const auto& [id, d] : m_descriptors->descriptors())
        for (uint16_t member : d->members)
            m_memberGroups[member] = id;
    // Members, scope openers, closers and paths without a dot are never listed; emplace keeps the
    // lowest-id array element of a parent and ignores later ones.
    for (const auto& [id, d] : m_descriptors->descriptors()) {
        if (!d->isArray || m_memberGroups.count(id) || d->isTagOpener || d->isTagCloser)
            continue;
        const std::size_t dot = d->path.rfind('.');
        if (dot == std::string::npos)
            continue;
        m_arrayElements.emplace(d->path.substr(0, dot), d->path.substr(dot + 1));
    }
}

bool ZmlEncoder::isMember(const PathDescriptor* d) const
{
    return m_memberGroups.count(d->id) != 0;
}

// The tree is trimmed by prepareForEncoding first; the result is the builder's size, header
// included.
uint32_t ZmlEncoder::encode(const Tree& tree, const std::string& path, uint32_t maxChunkSize)
{
    const Tree prepared = prepareForEncoding(tree, path);
    // Every call starts a fresh message: builder, group encoder, pending group paths and left-out
    // list are all reset, so nothing of an earlier encode carries over.
    m_builder.reset();
    m_builder.maxChunkSize = maxChunkSize;
    m_builder.addMsgHeader(kMessageMagic, kMessageVersion);
    m_group.reset();
    m_group.maxChunkSize = maxChunkSize;
    m_groupPaths.clear();
    m_groupRecordStart = 0;
    m_leftOut.clear();
    if (m_descriptors)
        encodeTree(prepared, std::string(), 0);
    return uint32_t(m_builder.size());
}

// Blank text is dropped by trim_whitespace; failure of either step gives 0, not a header-only
// message.
uint32_t ZmlEncoder::encode(const std::string& xmlText, const std::string& path, uint32_t maxChunkSize)
{
    std::string wrapped;
    Tree tree;
    if (!addExplicitTags(xmlText, wrapped) ||
        !readXml(wrapped, tree, boost::property_tree::xml_parser::trim_whitespace)) {
        TLOG_ERROR("ZmlEncoder::encode: Failed to parse %s as xml", xmlText.c_str());
        return 0;
    }
    return encode(tree, path, maxChunkSize);
}

// Two passes over the raw text: a scan that refuses what the wrapping cannot follow, then a copy
// that inserts the explicit tags. Example: `<a>hi<b>1</b></a>` becomes `<a><T>hi</T><b>1</b></a>`,
// with T the explicit tag name, while `<a>hi</a>` stays as it is, its text being the element's
// value.
bool ZmlEncoder::addExplicitTags(const std::string& xmlText, std::string& out)
{
    out = xmlText;
    if (xmlText.empty())
        return true;

    // First a scan for what the wrapping does not know, and the depth.
    {
        // Depth counts open elements: `</` lowers it, a `<` other than `<?` raises it, and a `/>`
        // ending lowers it again for an empty element.
        std::size_t depth = 0;
        bool inTag = false;
        char quote = 0;
        for (std::size_t i = 0; i < xmlText.size(); ++i) {
            const char c = xmlText[i];
            if (!inTag) {
                if (c != '<')
                    continue;
                const char next = i + 1 < xmlText.size() ? xmlText[i + 1] : '\0';
                if (next == '!')
                    return false; // comment, CDATA or document type
                inTag = true;
                if (next == '/') {
                    if (depth > 0)
                        --depth;
                } else if (next != '?') {
                    if (++depth > kMaxXmlDepth)
                        return false;
                }
                continue;
            }
            if (quote) {
                if (c == quote)
                    quote = 0;
                else if (c == '>')
                    return false;
                continue;
            }
            if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                inTag = false;
                if (i > 0 && xmlText[i - 1] == '/' && depth > 0)
                    --depth; // an empty element
            }
        }
    }

    // The copy pass assumes well-formed text, which this trial read (no flags, whitespace kept)
    // confirms.
    Tree check;
    if (!readXml(xmlText, check, 0))
        return true; // left as it is; reading it fails with the caller's line

    const std::string open = std::string("<") + ZML_EXPLICIT_TAG + ">";
    const std::string close = std::string("</") + ZML_EXPLICIT_TAG + ">";
    std::string result;
    result.reserve(xmlText.size() + 64);
    // `reading` is the kind of tag under the cursor, `last` the kind of tag finished most
    // recently, `textSeen` marks non-blank text since then, and `insertAt` is the offset in
    // `result` just past that tag's '>'.
    TagKind reading = TagKind::None;
    TagKind last = TagKind::None;
    bool textSeen = false;
    std::size_t insertAt = 0;
    char quote = 0;
    for (std::size_t i = 0; i < xmlText.size(); ++i) {
        const char c = xmlText[i];
        // The last character has no successor to look at and is copied without further checks.
        if (i + 1 == xmlText.size()) {
            result += c;
            break;
        }
        const char next = xmlText[i + 1];
        if (reading != TagKind::None && quote) {
            if (c == quote)
                quote = 0;
        } else if (reading != TagKind::None && (c == '"' || c == '\'')) {
            quote = c;
        } else if (c == '<') {
            reading = next == '/' ? TagKind::Closing : TagKind::Opening;
            // Text is wrapped when it lies between two opening tags, between two closing tags or
            // after a closing tag, that is beside child elements; text between an opening tag and
            // a closing tag stays as the element's value.
            if (textSeen && (last == TagKind::Closing || last == reading)) {
                // The opening explicit tag goes just after the previous '>' and the closing one at
                // the current end, so exactly the text, blanks included, is enclosed.
                result.insert(insertAt, open);
                result += close;
            }
        } else if (c == '/' && next == '>' && reading != TagKind::None) {
            // A `/>` ending makes the tag count as closing, so text after an empty child is
            // wrapped.
            reading = TagKind::Closing;
        } else if (c == '>' && reading != TagKind::None) {
            last = reading;
            reading = TagKind::None;
            textSeen = false;
            // `c` is not appended yet, so +1 points just past it once it is.
            insertAt = result.size() + 1;
        } else if (reading == TagKind::None && !isXmlBlank(c)) {
            textSeen = true;
        }
        result += c;
    }
    out = std::move(result);
    return true;
}

// An empty path copies the whole tree. Otherwise only the element at the dotted path is kept,
// re-nested under its ancestors, and an unknown path gives an empty tree.
ZmlEncoder::Tree ZmlEncoder::prepareForEncoding(const Tree& tree, const std::string& path) const
{
    Tree result;
    if (path.empty()) {
        copyTree(tree, result, std::string());
        return result;
    }
    const auto element = tree.get_child_optional(Tree::path_type(path, '.'));
    if (!element)
        return result;
    Tree only;
    // The ancestors are rebuilt without their other children or attributes, so copyTree sees the
    // same paths as for the full tree.
    only.put_child(Tree::path_type(path, '.'), *element);
    copyTree(only, result, std::string());
    return result;
}

// Keeps attributes, every element with children, and leaves whose descriptor is no group. `path`
// is the descriptor path of `source`; below a scope opener it becomes the opener's alias, so
// children are looked up under the alias.
void ZmlEncoder::copyTree(const Tree& source, Tree& target, const std::string& path) const
{
    bool first = true;
    for (const auto& [name, child] : source) {
        // At the first child of a parent that has an array element, a placeholder of that element
        // is put first unless the element already leads; the value found later fills it, so that
        // value takes the first place.
        if (first) {
            first = false;
            auto repeated = m_arrayElements.find(path);
            if (repeated != m_arrayElements.end() && name != repeated->second)
                target.push_back(Tree::value_type(repeated->second, Tree(ZML_PLACEHOLDER)));
        }
        if (name == "<xmlattr>") {
            target.push_back(Tree::value_type(name, child));
            continue;
        }
        const std::string childPath = path.empty() ? name : path + "." + name;
        const PathDescriptor* d = m_descriptors ? m_descriptors->getDescriptor(childPath) : nullptr;
        if (!child.empty()) {
            const std::string& inner = d && d->isTagOpener ? d->alias : childPath;
            Tree& copy = target.push_back(Tree::value_type(name, Tree()))->second;
            copyTree(child, copy, inner);
            continue;
        }
        // Leaves without a descriptor, and leaves whose descriptor lists members, are dropped.
        if (!d || !d->members.empty())
            continue;
        // find returns the first child of that name; once filled it is no placeholder, so later
        // repeats are appended.
        auto existing = target.find(name);
        if (existing != target.not_found() && existing->second.data() == ZML_PLACEHOLDER)
            existing->second.data() = child.data();
        else
            target.push_back(Tree::value_type(name, Tree(child.data())));
    }
}

// One closer chunk carries the number of scopes it ends, as decimal text; without a closer
// descriptor nothing is written.
void ZmlEncoder::writeCloser(int64_t open)
{
    if (const PathDescriptor* closer = m_descriptors->getTagCloser())
        m_builder.add(closer, Tree(std::to_string(open)));
}

// Returns how many scope openers were written under `tree` and not yet closed; the caller closes
// them before its next child or, at depth 0, at the end. Example: opener b inside opener a, then a
// sibling c: the walk into a returns 1 for b, the root adds 1 for a, and one closer with 2 is
// written before c.
int64_t ZmlEncoder::encodeTree(const Tree& tree, const std::string& path, std::size_t depth)
{
    int64_t open = 0;
    for (const auto& [name, child] : tree) {
        if (open > 0) {
            writeCloser(open);
            open = 0;
        }
        if (name == "<xmlattr>") {
            // The attribute name is taken as one key, '\0' being the separator; only "true" or "1"
            // mark nil.
            const auto nil = child.get_optional<std::string>(Tree::path_type("xsi:nil", '\0'));
            if (!nil || (*nil != "true" && *nil != "1"))
                continue;
            std::vector<const PathDescriptor*> descriptors;
            // Nil applies to the element owning the attributes, at `path`, and only when its first
            // descriptor is nillable; the nil value text then stands in for a value.
            if (m_descriptors->getDescriptors(path, descriptors) == 0 || !descriptors.front()->nillable)
                continue;
            const PathDescriptor* d = descriptors.front();
            const Tree marker(d->nillValue);
            if (!isMember(d)) {
                // A pending group is flushed first, so its data comes before this chunk in the
                // message.
                checkGroup(m_group);
                if (!m_builder.add(d, marker))
                    logLeftOut(path, "its chunk is too long");
                if (d->isTagOpener)
                    ++open;
            } else {
                addToGroup(m_group, descriptors, marker, path);
            }
            continue;
        }
        const std::string childPath = path.empty() ? name : path + "." + name;
        std::vector<const PathDescriptor*> descriptors;
        m_descriptors->getDescriptors(childPath, descriptors);
        if (child.empty()) {
            // Leaves with no descriptor are skipped without a left-out entry.
            if (descriptors.empty())
                continue;
            const PathDescriptor* d = descriptors.front();
            if (!isMember(d)) {
                checkGroup(m_group);
                if (!m_builder.add(d, child))
                    logLeftOut(childPath, "its chunk is too long");
                if (d->isTagOpener)
                    ++open;
            } else {
                addToGroup(m_group, descriptors, child, childPath);
            }
            continue;
        }
        std::string inner = childPath;
        // An element with children becomes a scope only when its path has exactly one descriptor
        // and that is an opener: an empty-text opener chunk goes out, and its children are then
        // looked up under the alias.
        if (descriptors.size() == 1 && descriptors.front()->isTagOpener) {
            m_builder.add(descriptors.front(), Tree(std::string()));
            inner = descriptors.front()->alias;
            ++open;
        }
        open += encodeTree(child, inner, depth + 1);
    }
    // At the top, the last group is flushed and the scopes still open are ended by one closer.
    if (depth == 0) {
        checkGroup(m_group);
        if (open > 0)
            writeCloser(open);
        return 0;
    }
    return open;
}

void ZmlEncoder::logLeftOut(const std::string& path, const char* why)
{
    TLOG_ERROR("ZmlEncoder: value at %s left out of the message: %s", path.c_str(), why);
    m_leftOut.push_back(path);
}

// Flushes `group` into the builder, logs the paths that did not make it as left out, and empties
// the group and its path list.
void ZmlEncoder::checkGroup(GroupEncoder& group)
{
    if (group.state() == GroupEncoder::STATE_RECORD_OPEN)
        TLOG_ERROR("ZmlEncoder::checkGroup: group (%i) ends with an incomplete record, the record is left out",
                   int(group.groupId()));
    // Written: everything in a group whose last record is complete; only the
    // complete records of a failed one; nothing of a group with a record
    // still open.
    const bool ready = group.isReady();
    if (ready)
        m_builder.addData(group.getData());
    // When the group is written, only the paths of the record still open are lost; otherwise every
    // held path is.
    const std::size_t keptUpTo = ready ? m_groupRecordStart : 0;
    for (std::size_t i = keptUpTo; i < m_groupPaths.size(); ++i)
        logLeftOut(m_groupPaths[i], "its group record is incomplete");
    m_groupPaths.clear();
    m_groupRecordStart = 0;
    group.reset();
}

// Routes a member value to the group of its descriptor; a different group first flushes the
// current one, group id 0 meaning none is held.
void ZmlEncoder::addToGroup(GroupEncoder& group, const std::vector<const PathDescriptor*>& descriptors,
                            const Tree& node, const std::string& path)
{
    const uint16_t gid = m_memberGroups.at(descriptors.front()->id);
    if (group.groupId() != gid) {
        if (group.groupId() != 0)
            checkGroup(group);
        group.setGroup(m_descriptors->getDescriptor(gid));
    }
    // The offset passed is where the group data would start in the message body, past the header.
    if (!group.add(descriptors, node, m_builder.size() - kMessageHeaderSize)) {
        logLeftOut(path, "out of member order, or its record does not fit a chunk");
        checkGroup(group);
        return;
    }
    // A finished record moves the record start past its paths, so a later failure spares them.
    m_groupPaths.push_back(path);
    if (group.state() == GroupEncoder::STATE_RECORD_DONE)
        m_groupRecordStart = m_groupPaths.size();
}

} // namespace BZML
