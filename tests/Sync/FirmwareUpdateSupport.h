#pragma once

// The firmware update rig lives beside the other test peers, where the
// desktop tests reach it too.
#include "support/FirmwareUpdateSupport.h"
