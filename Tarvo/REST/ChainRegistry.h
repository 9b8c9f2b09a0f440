#pragma once

// Where the web service facade finds the operation chain of each of its
// chain-running operations. The facade sits below the web sync operations
// (they use its blackboard and REST client, it must not know their classes),
// so the library start-up registers one factory per chain class name
// ("SyncDeviceSettingsContext", "CreateDeviceContext", ...) and the facade
// asks for the chain by that name on every call.
//
// Thread safety: registration and lookup may happen on any thread; a lookup
// hands out a copy of the factory, so a call never runs under the lock.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Tarvo/REST/ActivityContext.h"

namespace Ridodu {

// Builds a fresh, initialised chain ready to run: a class deriving from both
// StateMachine::ActivityContext and StateMachine::Operation, run through
// Operation::run with the call's blackboard.
using ChainFactory = std::function<std::shared_ptr<StateMachine::Operation>()>;

// Registers (or replaces) the factory of one chain class. An empty factory
// removes the entry.
void registerChain(const std::string& chainName, ChainFactory factory);

// The factory registered under `chainName`; empty when there is none.
ChainFactory findChain(const std::string& chainName);

// Names with a registered factory, sorted.
std::vector<std::string> registeredChains();

} // namespace Ridodu
