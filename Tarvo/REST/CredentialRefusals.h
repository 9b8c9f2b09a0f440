#pragma once

// Which user keys the web service refused (401 or 403 to a request that
// carried the key). The web operations turn such an answer into a service
// code of their own, where a refused key and any other failure may look
// alike; the sync engine asks here afterwards whether its user must sign in
// again.
//
// Any thread; one lock around the set.

#include <string>

namespace Ridodu {

// Noted by the REST client when a request carrying `userkey` was refused.
void noteCredentialsRefused(const std::string& userkey);
// True once for each key noted since the last take (the note is cleared).
bool takeCredentialsRefused(const std::string& userkey);

} // namespace Ridodu
