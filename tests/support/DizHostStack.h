#pragma once

// A DIZ host over a real port, as the tests that drive one build it: the
// factory's layers stacked on the port and the host over them, and the
// simulator reached over the local TCP device link.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "Tarvo/Vuduzudad/Port/IPort.h"
#include "Tarvo/Vuduzudad/Port/NetworkPort.h"
#include "Tarvo/Vuduzudad/Port/PortInfo.h"
#include "Tarvo/Vuduzudad/Protocol/DizHost.h"
#include "support/DizSimulator.h"

namespace TestSupport {

// The factory keys of the layers a simulator stack puts on the port, bottom
// first.
std::vector<std::string> dizLayerKeys(DizSimulator::Stack stack);

// Connects a network port to the simulator on 127.0.0.1 and opens it; `io`
// and `info` keep what the port needs alive. Fails the test fatally when the
// simulator sees no connection or the port does not open (call it under
// ASSERT_NO_FATAL_FAILURE).
void connectToSimulator(DizSimulator& sim, std::shared_ptr<boost::asio::io_context>& io,
                        std::unique_ptr<Vuduzudad::NetworkPortInfo>& info,
                        std::shared_ptr<Vuduzudad::NetworkPort>& port);

// Stacks the factory's layers named by `keys` (bottom first) on `port` and
// sets `host` to a DIZ host over them. The layers must be registered with the
// factory. Fails the test fatally when a key is unknown or the stack holds no
// DIZ layer (call it under ASSERT_NO_FATAL_FAILURE).
void stackDizHost(const std::shared_ptr<Vuduzudad::IPort>& port,
                  const std::vector<std::string>& keys,
                  std::shared_ptr<Vuduzudad::DizHost>& host);

// Undoes stackDizHost: the host lets the port go and is dropped, and the
// layers above the port are unlinked, so no stack outlives its test. Either
// may be null (a set-up that failed half-way).
void unstackDizHost(std::shared_ptr<Vuduzudad::DizHost>& host,
                    const std::shared_ptr<Vuduzudad::IPort>& port);

} // namespace TestSupport
