#pragma once

// The XML text of a data tree, character for character what the tree
// library's own writer gives with the same settings (declaration,
// indentation, attributes from "<xmlattr>", "<xmlcomment>" and "<xmltext>"
// children, entity encoding), written straight into one string. Stored logs
// and the log library's index of many thousand nodes are written through it:
// the library's writer puts every key and text through a stream and a fresh
// string and takes several times as long.

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <string_view>

namespace Util {

class XmlWriter {
public:
    using ptree = boost::property_tree::ptree;

    XmlWriter(std::string& out, char indentChar, int indentCount);
    virtual ~XmlWriter() = default;

    // The declaration, then the tree's children as elements.
    void document(const ptree& tree, const std::string& encoding);
    void element(const std::string& key, const ptree& tree, int indent);

protected:
    // A writer that keeps some children in a form of its own writes them
    // here, at `indent`, and answers true; element() writes the others.
    virtual bool writeOwnChild(const ptree::value_type&, int) { return false; }

    void indent(int levels);
    // Text with the five entities encoded; blanks only keep the first as a
    // reference, so that a reader does not trim them away.
    void encode(std::string_view text);
    void newLine();

    std::string& m_out;

private:
    void text(const std::string& value, int indent, bool separateLine);

    char m_indentChar;
    int m_indentCount;
    bool m_pretty;
};

std::string xmlText(const boost::property_tree::ptree& tree, char indentChar, int indentCount,
                    const std::string& encoding);

} // namespace Util
