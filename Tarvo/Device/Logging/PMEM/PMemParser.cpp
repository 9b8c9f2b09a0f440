/*
 * A base log reader that keeps the definition and an output tree, but ignores all data and always
 * finalizes successfully.
 */
#include "Tarvo/Device/Logging/PMEM/PMemParser.h"

namespace Logging {

PMemParser::PMemParser(const Tree& logDefinition, Tree& out) : m_definition(logDefinition), m_out(out) {}

// m_own is declared before m_out, so it already exists when m_out binds to it.
PMemParser::PMemParser(const Tree& logDefinition) : m_definition(logDefinition), m_out(m_own) {}

PMemParser::~PMemParser() = default;

void PMemParser::processDataBuffer(const uint8_t*, uint32_t) {}

bool PMemParser::finalize()
{
    return true;
}

const PMemParser::Tree& PMemParser::getLog() const
{
    return m_out;
}

const PMemParser::Tree& PMemParser::getSchema() const
{
    return m_definition;
}

} // namespace Logging
