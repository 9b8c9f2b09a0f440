#pragma once

// A push button's state as a page sets it; colours none: the style's.

#include <optional>
#include <string>

#include "src/GUI/Zembrin2/ColorsAndFonts.h"

namespace Zembrin {

struct PushButton {
    std::string title;
    bool visible = true;
    bool enabled = true;
    // "\r": the Return key activates the button.
    std::string keyEquivalent;
    std::optional<Color> titleColor;
    std::optional<Color> background;
};

} // namespace Zembrin
