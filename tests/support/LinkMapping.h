#pragma once

// A devices mapping document for the local TCP device link, made from the
// entries of a shipped document: each entry of the given name keeps its
// class, model, host match, protocols and options, and its port becomes the
// link at 127.0.0.1 and the given port. `make run` and the end-to-end tests
// run the shipped entries this way, so what they sync is the configuration a
// real device gets.

#include <cstdint>
#include <istream>
#include <string>

namespace TestSupport {

// The new document as text; empty when `shipped` holds no such entry or does
// not parse.
std::string mappingOnLink(std::istream& shipped, const std::string& entryName, uint16_t port);
// The same with every entry of the class key.
std::string mappingOfClassOnLink(std::istream& shipped, const std::string& classKey, uint16_t port);

} // namespace TestSupport
