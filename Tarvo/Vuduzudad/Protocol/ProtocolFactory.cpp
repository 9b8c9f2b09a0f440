/*
 * Keeps (name, type, create) records in registration order. Each lookup scans them linearly and
 * builds a layer from the first match, so a later duplicate is never used.
 */
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"

namespace Vuduzudad {

void ProtocolFactory::registerProtocol(const std::string& name, ProtocolType type,
                                       CreateFunction create)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_defines.push_back(ProtocolDefine{name, type, std::move(create)});
}

std::shared_ptr<ProtocolBase> ProtocolFactory::createProtocol(ProtocolType type) const
{
    // The create function is copied under the lock and called after the lock is released. A
    // factory function can therefore use this registry without locking the non-recursive mutex
    // twice.
    CreateFunction create;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const ProtocolDefine& define : m_defines) {
            if (define.type == type) {
                create = define.create;
                break;
            }
        }
    }
    // An empty function means no record matched, giving null. A matching function may also return
    // null itself.
    return create ? create() : nullptr;
}

std::shared_ptr<ProtocolBase> ProtocolFactory::createProtocol(const std::string& name) const
{
    CreateFunction create;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const ProtocolDefine& define : m_defines) {
            // A plain std::string comparison: case-sensitive and whole text.
            if (define.name == name) {
                create = define.create;
                break;
            }
        }
    }
    return create ? create() : nullptr;
}

} // namespace Vuduzudad
