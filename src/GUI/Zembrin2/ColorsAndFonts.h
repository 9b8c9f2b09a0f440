#pragma once

// The shared look of the main window's pages, free of any drawing toolkit:
// the named colours, the font name and sizes, and the styles of the
// coloured boxes behind groups of controls. The Qt side paints from these.
//
// Threads: the shared table is made once, safely against concurrent first
// use, and never changed afterwards.

#include <map>
#include <optional>
#include <string>

namespace Zembrin {

struct Color {
    int red = 0;
    int green = 0;
    int blue = 0;

    // Components as the painter wants them: value / 255 in single precision.
    float redF() const { return static_cast<float>(red) / 255.0f; }
    float greenF() const { return static_cast<float>(green) / 255.0f; }
    float blueF() const { return static_cast<float>(blue) / 255.0f; }

    bool operator==(const Color& other) const
    {
        return red == other.red && green == other.green && blue == other.blue;
    }
    bool operator!=(const Color& other) const { return !(*this == other); }

    static Color black() { return {0, 0, 0}; }
    static Color white() { return {255, 255, 255}; }
};

class ColorsAndFonts {
public:
    static const ColorsAndFonts& shared();

    ColorsAndFonts();

    // None for a name the table does not hold.
    std::optional<Color> color(const std::string& name) const;
    std::optional<std::string> colorAsString(const std::string& name) const;

    static Color colorFromRGB(int red, int green, int blue) { return {red, green, blue}; }

    // The one place that names the application font.
    static const char* fontName() { return "DejaVu Sans"; }
    static float tinyFontSize() { return 10.0f; }
    static float smallFontSize() { return 11.0f; }
    static float mediumFontSize() { return 12.0f; }
    static float bigFontSize() { return 14.0f; }
    static float hugeFontSize() { return 18.0f; }

private:
    std::map<std::string, Color> mColors;
    std::map<std::string, std::string> mColorsAsString;
};

// What a bordered box draws for its background style: style 0 yellow with a
// frame, 1 red with a frame, 2 grey without one, 3 (and any other value)
// nothing at all, so the page shows through.
struct BorderedStyle {
    std::optional<std::string> fill;  // colour name
    std::optional<std::string> frame; // colour name of the one-line rectangle
};

class BorderedView {
public:
    int bgColor() const { return mBgColor; }
    // Takes effect at the next drawing.
    void setBgColor(int style) { mBgColor = style; }
    BorderedStyle style() const { return styleOf(mBgColor); }

    static BorderedStyle styleOf(int style);

private:
    int mBgColor = 0;
};

} // namespace Zembrin
