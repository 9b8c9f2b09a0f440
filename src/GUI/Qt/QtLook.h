#pragma once

// The shared look over Qt: colours and fonts of ColorsAndFonts as Qt values,
// and the process's image cache. Sizes are points, drawn one point to one
// pixel at scale 1, so the window looks the same at any font DPI.
//
// Main thread only (the cache is made once, safely against concurrent first
// use, but its pixmaps belong to the GUI thread).

#include <QColor>
#include <QFont>
#include <QPixmap>

#include <map>
#include <optional>
#include <string>

#include "src/GUI/Zembrin2/ColorsAndFonts.h"
#include "src/GUI/Zembrin2/CustomTextView.h"

namespace Zembrin {

QColor toQColor(const Color& color);
// The named colour of ColorsAndFonts; an invalid QColor for an unknown name.
QColor namedQColor(const std::string& name);
// The application font at a size in points, bold or not.
QFont appFont(float size, bool bold = false);

// The application's images by name, read from the resource folder ("<name>.png")
// when first asked for, at the sizes the cache gives them. "tick_white" is the
// style's menu check mark turned white. A name without an image answers a
// null pixmap.
class Images {
public:
    // The process's cache over the resource folder set before its first use.
    static Images& shared();
    static void setSharedResourceFolder(const std::string& folder);

    explicit Images(std::string folder);

    QPixmap image(const std::string& name);
    // The size the image is drawn at; none when it is missing.
    std::optional<ImageSize> size(const std::string& name);
    // A named resource file of the application ("bigButton_hover.png"), not
    // kept in the cache.
    QPixmap resourceImage(const std::string& fileName) const;
    const std::string& folder() const { return mFolder; }

    // The white check mark, the size of the style's menu check mark.
    static QPixmap createWhiteTick();

private:
    std::string mFolder;
    std::map<std::string, QPixmap> mImages;
};

} // namespace Zembrin
