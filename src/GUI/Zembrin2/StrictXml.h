#pragma once

// The reader of the desktop application's XML files (the settings file, the
// localization table): strict, with nothing repaired. A document that is
// not well-formed (a closing tag that does not match, text after the end,
// more or fewer than one root element, a control character that XML cannot
// carry, raw or as a reference) is refused whole. Entity references
// of the document type are not expanded.

#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/detail/rapidxml.hpp>

namespace Zembrin {
namespace Xml {

using Node = boost::property_tree::detail::rapidxml::xml_node<char>;

class Document {
public:
    // False, with no root, for a document that is not well-formed.
    bool parse(const std::string& text);
    const Node* root() const { return mRoot; }

private:
    std::vector<char> mBuffer;
    boost::property_tree::detail::rapidxml::xml_document<char> mDocument;
    const Node* mRoot = nullptr;
};

// The first child element of that name; nullptr when there is none.
const Node* child(const Node* parent, const char* name);
// The child elements in document order.
std::vector<const Node*> elements(const Node* parent);
// The element's text content: every text and CDATA section within it, in
// document order.
std::string text(const Node* element);
std::optional<std::string> attribute(const Node* element, const char* name);
std::string name(const Node* element);

// Text with the characters that XML escapes written as references;
// characters XML cannot carry at all (control characters other than tab,
// line feed and carriage return) are left out.
std::string escape(const std::string& text);

} // namespace Xml
} // namespace Zembrin
