#pragma once

#include <string>

namespace Zembrin {

// Points every web service facade and the relay the engine will make at the
// address the user gave (and trusts only `caFile` for it when one is given).
// Call before the engine starts any thread. An empty address leaves the
// configured ones; a CA file without an address is refused (false), and so
// is an address no request can be sent to (see Pathova::isUsableAddress).
bool useWebAddress(const std::string& webUrl, const std::string& caFile);

} // namespace Zembrin
