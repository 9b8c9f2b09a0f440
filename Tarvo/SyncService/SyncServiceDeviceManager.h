#pragma once

namespace Tarvo {

class SyncServiceImplementation;

// The engine's ties to the process-wide device manager: its found and lost
// callbacks, and the manager's thread.
void installDeviceManagerCallbacks(SyncServiceImplementation* engine);
// Removes the engine's callbacks.
void removeDeviceManagerCallbacks(SyncServiceImplementation* engine);
void startDeviceManager();
void stopDeviceManager();

} // namespace Tarvo
