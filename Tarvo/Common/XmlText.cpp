#include "Tarvo/Common/XmlText.h"

namespace Util {

namespace {

using boost::property_tree::ptree;

const char kAttributes[] = "<xmlattr>";
const char kComment[] = "<xmlcomment>";
const char kText[] = "<xmltext>";

class Writer {
public:
    Writer(std::string& out, char indentChar, int indentCount)
        : m_out(out), m_indentChar(indentChar), m_indentCount(indentCount), m_pretty(indentCount > 0)
    {
    }

    void element(const std::string& key, const ptree& node, int indent)
    {
        bool hasElements = false;
        bool attributesOnly = node.data().empty();
        for (const auto& child : node) {
            if (child.first != kAttributes) {
                attributesOnly = false;
                if (child.first != kText) {
                    hasElements = true;
                    break;
                }
            }
        }

        if (node.data().empty() && node.empty()) {
            if (indent >= 0) {
                this->indent(indent);
                m_out += '<';
                m_out += key;
                m_out += "/>";
                if (m_pretty)
                    m_out += '\n';
            }
            return;
        }

        if (indent >= 0) {
            this->indent(indent);
            m_out += '<';
            m_out += key;
            // The first attribute set by key, as a path lookup finds it.
            const auto attributes = node.find(kAttributes);
            if (attributes != node.not_found())
                for (const auto& attribute : attributes->second) {
                    m_out += ' ';
                    m_out += attribute.first;
                    m_out += "=\"";
                    encoded(attribute.second.data());
                    m_out += '"';
                }
            if (attributesOnly) {
                m_out += "/>";
                if (m_pretty)
                    m_out += '\n';
            } else {
                m_out += '>';
                if (hasElements && m_pretty)
                    m_out += '\n';
            }
        }

        if (!node.data().empty())
            text(node.data(), indent + 1, hasElements && m_pretty);

        for (const auto& child : node) {
            if (child.first == kAttributes)
                continue;
            if (child.first == kComment)
                comment(child.second.data(), indent + 1);
            else if (child.first == kText)
                text(child.second.data(), indent + 1, hasElements && m_pretty);
            else
                element(child.first, child.second, indent + 1);
        }

        if (indent >= 0 && !attributesOnly) {
            if (hasElements)
                this->indent(indent);
            m_out += "</";
            m_out += key;
            m_out += '>';
            if (m_pretty)
                m_out += '\n';
        }
    }

private:
    void indent(int level) { m_out.append(std::size_t(level) * std::size_t(m_indentCount), m_indentChar); }

    void comment(const std::string& text, int level)
    {
        if (m_pretty)
            indent(level);
        m_out += "<!--";
        m_out += text;
        m_out += "-->";
        if (m_pretty)
            m_out += '\n';
    }

    void text(const std::string& text, int level, bool separateLine)
    {
        if (separateLine)
            indent(level);
        encoded(text);
        if (separateLine)
            m_out += '\n';
    }

    void encoded(const std::string& text)
    {
        if (text.empty())
            return;
        // Text of blanks only keeps its first blank as a reference, so that
        // it reads back as it was.
        if (text.find_first_not_of(' ') == std::string::npos) {
            m_out += "&#32;";
            m_out.append(text.size() - 1, ' ');
            return;
        }
        for (char c : text) {
            switch (c) {
            case '<': m_out += "&lt;"; break;
            case '>': m_out += "&gt;"; break;
            case '&': m_out += "&amp;"; break;
            case '"': m_out += "&quot;"; break;
            case '\'': m_out += "&apos;"; break;
            default: m_out += c; break;
            }
        }
    }

    std::string& m_out;
    char m_indentChar;
    int m_indentCount;
    bool m_pretty;
};

} // namespace

std::string xmlText(const boost::property_tree::ptree& tree, char indentChar, int indentCount,
                    const std::string& encoding)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"";
    out += encoding;
    out += "\"?>\n";
    Writer(out, indentChar, indentCount).element(std::string(), tree, -1);
    return out;
}

} // namespace Util
