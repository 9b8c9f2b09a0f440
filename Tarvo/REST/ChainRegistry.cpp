/*
 * Keeps one process-wide map from chain class name to factory behind one mutex; registerChain
 * writes it, findChain and registeredChains read it, and every access takes the lock.
 */
#include "Tarvo/REST/ChainRegistry.h"

#include <map>
#include <mutex>

namespace Ridodu {

namespace {

std::mutex& registryMutex()
{
    // Function-local statics are built on first use, so a registration from start-up code never
    // meets an unconstructed map or mutex.
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, ChainFactory>& registry()
{
    static std::map<std::string, ChainFactory> factories;
    return factories;
}

} // namespace

void registerChain(const std::string& chainName, ChainFactory factory)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    if (factory)
        registry()[chainName] = std::move(factory);
    else
        registry().erase(chainName);
}

ChainFactory findChain(const std::string& chainName)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    auto found = registry().find(chainName);
    // The copy of the factory leaves the lock with the caller, so building a chain never holds the
    // registry.
    return found == registry().end() ? ChainFactory() : found->second;
}

std::vector<std::string> registeredChains()
{
    std::lock_guard<std::mutex> lock(registryMutex());
    std::vector<std::string> names;
    names.reserve(registry().size());
    for (const auto& entry : registry())
        names.push_back(entry.first);
    return names;
}

} // namespace Ridodu
