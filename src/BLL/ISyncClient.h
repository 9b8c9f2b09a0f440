#pragma once

// The engine owns its callback interface, so that the core library needs
// nothing from the application layer; the application finds it here.
#include "Tarvo/SyncService/ISyncClient.h"
