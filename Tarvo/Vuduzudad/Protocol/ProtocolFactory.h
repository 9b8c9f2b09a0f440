#pragma once

#include "Tarvo/Common/Singleton.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolBase.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolType.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Vuduzudad {

// The process-wide registry of layer kinds. Filled once at library start-up
// (before any device thread runs) and only read afterwards; a lock keeps a
// late registration safe anyway.
class ProtocolFactory : public Util::Singleton<ProtocolFactory> {
public:
    // Builds a new, unlinked layer.
    using CreateFunction = std::function<std::shared_ptr<ProtocolBase>()>;

    struct ProtocolDefine {
        std::string name;
        ProtocolType type;
        CreateFunction create;
    };

    // Public so that tests can use a registry of their own; the library
    // uses appInstance().
    ProtocolFactory() = default;
    ~ProtocolFactory() = default;

    // The single registry, created on first use and never destroyed.
    static ProtocolFactory& appInstance() { return instance(); }

    // Appends a record; duplicates are not refused, the first one wins.
    void registerProtocol(const std::string& name, ProtocolType type, CreateFunction create);
    // The first record of that type builds the layer; null when none.
    std::shared_ptr<ProtocolBase> createProtocol(ProtocolType type) const;
    // The first record whose name equals `name` exactly (case-sensitive,
    // whole text) builds the layer; null when none.
    std::shared_ptr<ProtocolBase> createProtocol(const std::string& name) const;

private:
    mutable std::mutex m_lock;
    std::vector<ProtocolDefine> m_defines;
};

} // namespace Vuduzudad
