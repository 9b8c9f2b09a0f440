/*
 * Keeps one shared, never-changing table of named colours, two of which also have a hex string
 * form for markup text. Lookups by name answer none for an unknown name. A bordered box's numeric
 * style is mapped to the colour names of its fill and frame.
 */
#include "src/GUI/Zembrin2/ColorsAndFonts.h"

namespace Zembrin {

const ColorsAndFonts& ColorsAndFonts::shared()
{
    // A function-local static is built on first use and then returned by reference on every call,
    // so all callers read the same table.
    static const ColorsAndFonts table;
    return table;
}

ColorsAndFonts::ColorsAndFonts()
    : mColors{
          {"linkText", colorFromRGB(0, 145, 227)},
          {"redText", colorFromRGB(227, 30, 48)},
          {"greyText", colorFromRGB(147, 149, 152)},
          {"yellowBg", colorFromRGB(253, 245, 160)},
          {"yellowBgBorder", colorFromRGB(242, 224, 10)},
          {"redBg", colorFromRGB(227, 30, 48)},
          {"redBgBorder", colorFromRGB(159, 29, 32)},
          {"redProgressBar", colorFromRGB(255, 0, 0)},
          {"yellowProgressBar", colorFromRGB(255, 228, 0)},
          {"greenProgressBar", colorFromRGB(83, 220, 22)},
          {"grayBg", colorFromRGB(211, 211, 211)},
      },
      // The two colours that enter texts written as markup.
      mColorsAsString{{"redText", "#e31e30"}, {"greyText", "#939598"}}
{
}

// The lookup needs the exact name: "linkText" gives 0, 145, 227, while "LinkText" gives none.
std::optional<Color> ColorsAndFonts::color(const std::string& name) const
{
    auto it = mColors.find(name);
    if (it == mColors.end())
        return std::nullopt;
    return it->second;
}

// Only "redText" and "greyText" have a string form; any other name gives none, even one that
// mColors holds.
std::optional<std::string> ColorsAndFonts::colorAsString(const std::string& name) const
{
    auto it = mColorsAsString.find(name);
    if (it == mColorsAsString.end())
        return std::nullopt;
    return it->second;
}

// Unlisted values, negatives included, fall to the default and leave both fill and frame empty.
BorderedStyle BorderedView::styleOf(int style)
{
    switch (style) {
    case 0:
        return {"yellowBg", "yellowBgBorder"};
    case 1:
        return {"redBg", "redBgBorder"};
    case 2:
        return {"grayBg", std::nullopt};
    default:
        return {};
    }
}

} // namespace Zembrin
