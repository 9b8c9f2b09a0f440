#pragma once

// A fatal signal leaves a short report, "crash-<UTC time>.txt" (owner-only),
// in the data folder: the signal, this build's version and the backtrace.
// The process then dies by that same signal, so its exit status and any core
// dump are as they would have been.

#include <string>

namespace Zembrin {

// Main thread, once, early. False when the handlers could not be installed.
bool installCrashReport(const std::string& folder, const std::string& version);

} // namespace Zembrin
