#pragma once

// Dumps of data trees and byte buffers for debugging. None of them takes the
// log lock; they write where they are told.

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <ostream>
#include <string>

namespace Util {

// Writes the tree as XML ("utf-8", one tab per level) to the named file.
// Throws boost::property_tree::xml_parser_error when the file cannot be written.
void dumpTree(const boost::property_tree::ptree& tree, const std::string& fileName);
// Returns what streamDumpTree writes.
std::string dumpTree(const boost::property_tree::ptree& tree);
void streamDumpTree(std::ostream& out, const boost::property_tree::ptree& tree);

// "01 ab ff": two lower-case hex digits per byte, one blank between them.
std::string dumpHex(const uint8_t* bytes, uint32_t length);

// Prints to the standard output an optional "title:" line, then rows of 16
// bytes: offset, hex bytes and the bytes as characters ("." when not
// printable).
void dumpHex16(const char* title, const uint8_t* bytes, uint32_t length);

// Rows of 16 bytes: "%08x: " (row offset plus `baseOffset`) and "xx " per
// byte, padded to full width. Leaves the stream in decimal mode.
void streamDumpHex(std::ostream& out, const uint8_t* bytes, uint32_t length, uint32_t baseOffset);

} // namespace Util
