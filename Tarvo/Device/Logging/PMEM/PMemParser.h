#pragma once

// Base of the PMEM log readers: the log definition (the device's PMEM log
// element of the devices mapping document), the tree the log is written
// into, and the descriptor list that places each periodic value in a
// periodic record.

#include "Tarvo/Device/Logging/PMEM/PMemLogWalk.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <vector>

namespace Logging {

namespace PMEM {
// Binds a periodic sample kind to a place in every periodic record.
struct ParamDescriptor {
    uint16_t sampleId; // "id" of a child of "training.periodic"
    uint16_t offset;   // from the first byte after the record's kind byte
    uint16_t size;
};
} // namespace PMEM

class PMemParser : public PMemLogConsumer {
public:
    using Tree = boost::property_tree::ptree;

    // Writes into `out` (a tree of the caller, who keeps it alive).
    PMemParser(const Tree& logDefinition, Tree& out);
    // Writes into a tree of its own.
    explicit PMemParser(const Tree& logDefinition);
    ~PMemParser() override;
    PMemParser(const PMemParser&) = delete;
    PMemParser& operator=(const PMemParser&) = delete;

    void processDataBuffer(const uint8_t* data, uint32_t length) override;
    bool finalize() override;
    const Tree& getLog() const override;
    virtual const Tree& getSchema() const;

protected:
    Tree m_definition;
    Tree m_own;
    Tree& m_out;
    std::vector<PMEM::ParamDescriptor> m_descriptors;
};

} // namespace Logging
