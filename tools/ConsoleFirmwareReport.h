#pragma once

// What the console says when a firmware update ends. Only the engine's
// result tells whether the user's settings went back: the progress reaches
// its restore step whether the restore worked or not.

#include <string>

namespace Console {

// The line for an update's result; empty for a result that says nothing
// beyond its number (the update failed before the firmware was in).
inline std::string firmwareFinishText(int result)
{
    switch (result) {
    case 0:
        return "firmware update: completed, settings restored";
    case 9:
        return "firmware update: the firmware is updated, but the settings are not restored (the device did not "
               "take them all back); they are restored at the device's next connection";
    default:
        return std::string();
    }
}

} // namespace Console
