#pragma once

// The exercise-configuration image: a nested tag-length-value image that the
// Corvane-family devices and the Veko pod store in their custom-modes memory
// and that Mirel devices take as their custom-modes data area. The custom-mode
// converter builds a device tree of named elements whose typed values sit in
// "DATA" leaves (INDEX, NAME, TYPE, VALUE); BXmlConverter turns that tree into
// the image. Element names become 16-bit tags and symbolic values 16-bit ids
// through the two constant tables below.
//
// Image format (little-endian, no magic, no count, no checksum):
//   record  = u16 tag, u16 payload length L, L payload bytes
//   payload = the 2-byte id of the element's symbolic value, or else the
//             records of its element children and the value bytes of its DATA
//             leaves, in tree order
// The root handed to the encoder has no record of its own.
//
// Everything here is pure and synchronous: the encoder reads the tree and the
// tables and writes into the caller's buffer. Tables are constant once built,
// so lookups need no lock.

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Vuduzudad {
namespace Corvane {

// One row of a name table.
struct BXmlNameValue {
    const char* name;
    int32_t value;
};

// Room given to the encoder beyond which a record's payload length could no
// longer be told in its 16-bit length field (the root has no header, so its
// children get at most this minus 4 bytes).
constexpr uint32_t kMaxBXmlRoom = 65535 + 4;

// Widest string field a TYPE may name ("string" and the width in decimal).
constexpr uint32_t kMaxBXmlStringWidth = 65535;

// A fixed table of unique names with their values; names are compared
// exactly (case-sensitive, whole text).
class BXmlNameTable {
public:
    bool contains(std::string_view name) const { return m_rows.count(name) != 0; }
    // The value of a present name; std::nullopt for an absent one.
    std::optional<int32_t> find(std::string_view name) const;
    std::size_t size() const { return m_rows.size(); }

protected:
    BXmlNameTable(const BXmlNameValue* rows, std::size_t count);

private:
    // Keys point into the constant rows, which live for the process.
    std::map<std::string_view, int32_t, std::less<>> m_rows;
};

// Element name -> 16-bit tag (26 names). "DATA" is not a name here: the
// encoder handles DATA leaves before it looks anything up.
class BXmlTagMapping : public BXmlNameTable {
public:
    BXmlTagMapping();
};

// Symbolic value -> 16-bit id (98 names: exercise-mode types, field types,
// display templates).
class BXmlIdMapping : public BXmlNameTable {
public:
    BXmlIdMapping();
};

// What convertTreeToBinary could not write. The bytes written are a
// well-formed image even when content was left out; a caller that must not
// store a cut configuration looks here.
struct BXmlEncodeReport {
    bool contentLeftOut = false;
    // Bytes the whole tree needs (equal to the count written when nothing was
    // left out). Can exceed what 16-bit length fields can tell.
    uint64_t bytesNeeded = 0;
};

class BXmlConverter {
public:
    // Both tables must outlive the converter; it neither owns nor changes them.
    BXmlConverter(const BXmlTagMapping& tags, const BXmlIdMapping& ids) : m_tags(tags), m_ids(ids) {}

    // Writes the encoding of `tree` at the start of `buffer` (at least `room`
    // bytes) and returns the bytes written, 0 to room; bytes beyond the count
    // are not touched. A child that does not fit ends its parent's payload;
    // the parent's later siblings still try. `utf8` keeps string values in
    // UTF-8 instead of converting them to ISO-8859-1.
    // Throws Tarvo::AssertException for a room above kMaxBXmlRoom, and
    // boost::bad_lexical_cast for a "string" TYPE whose width is not an
    // unsigned decimal of at most kMaxBXmlStringWidth.
    uint32_t convertTreeToBinary(const boost::property_tree::ptree& tree, uint8_t* buffer, uint32_t room,
                                 bool utf8, BXmlEncodeReport* report = nullptr) const;

    // Rewrites the tree in place into the readable hardview form: every
    // element with DATA leaves becomes a leaf whose value lists them ("513;
    // BXML_STRING_16:\"Run\";"). Symbolic values stay as they are. Throws
    // boost::bad_lexical_cast as convertTreeToBinary does for a bad width.
    void convertTreeToHardviewXml(boost::property_tree::ptree& tree) const;

private:
    uint32_t encodeNode(const boost::property_tree::ptree& node, uint8_t* out, uint32_t room, bool utf8,
                        bool& leftOut) const;
    uint64_t neededBytes(const boost::property_tree::ptree& node) const;

    const BXmlTagMapping& m_tags;
    const BXmlIdMapping& m_ids;
};

// The hardview export switch, off at start. Once on it stays on for the
// process: every custom-mode image built afterwards is also written as
// "hardview.xml" in the current directory. No flow of the application turns
// it on; it is a developer's aid.
extern std::atomic<bool> exportHardviewXml;
void activateExportHardview();

} // namespace Corvane
} // namespace Vuduzudad
