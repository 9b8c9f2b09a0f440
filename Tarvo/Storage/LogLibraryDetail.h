#pragma once

// Helpers shared by the log library's source files; not part of its interface.

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <string>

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

// The XML form of the index and of the settings backup: utf-8, one tab per
// level, the data tree's own XML writer's text. `sizeHint` is the expected
// length (the previous text's, say), reserved up front.
std::string treeToXml(const boost::property_tree::ptree& tree, std::size_t sizeHint = 0);
// Parses with the whitespace around every text trimmed; throws the data
// tree's XML error.
void xmlToTree(const std::string& text, boost::property_tree::ptree& out);

bool readWholeFile(const std::string& path, std::string& out);
// The same, telling why it failed: 0 when `out` holds the whole file, else
// the system's error number (EISDIR for a directory).
int readWholeFileOrErrno(const std::string& path, std::string& out);

// True when `name` is a temporary file that Util::writeFileAtomically makes
// for `target` ("<target>.tmp.<pid>" with an optional ".<counter>"); `pid`
// receives the process id.
bool isTemporaryOf(const std::string& name, const std::string& target, long& pid);

} // namespace LibraryDetail
} // namespace Tarvo
