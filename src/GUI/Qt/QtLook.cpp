/*
 * Turns the colours and font of ColorsAndFonts into Qt values and keeps the process's image cache.
 * The shared cache reads the resource folder under a mutex at its first use, so
 * setSharedResourceFolder only takes effect if it runs before the first call to Images::shared.
 * image() answers from the cache or builds the pixmap on a miss: the white tick, or a listed PNG
 * rescaled to its fixed size. Every result is stored, a null one included.
 */
#include "src/GUI/Qt/QtLook.h"

#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionMenuItem>

#include <algorithm>
#include <mutex>

namespace Zembrin {

namespace {
std::mutex gFolderLock;
std::string& sharedFolder()
{
    static std::string folder;
    return folder;
}
} // namespace

QColor toQColor(const Color& color)
{
    return QColor(color.red, color.green, color.blue);
}

QColor namedQColor(const std::string& name)
{
    auto color = ColorsAndFonts::shared().color(name);
    return color ? toQColor(*color) : QColor();
}

QFont appFont(float size, bool bold)
{
    QFont font(QString::fromUtf8(ColorsAndFonts::fontName()));
    // Rounds to the nearest pixel and never goes below 1: a size of 11.5 gives 12, and 0.2 gives
    // 1.
    font.setPixelSize(std::max(1, static_cast<int>(size + 0.5f)));
    font.setBold(bold);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

Images& Images::shared()
{
    // A function-local static runs this lambda once; later folder changes never reach the cache.
    static Images images([] {
        std::lock_guard<std::mutex> lock(gFolderLock);
        return sharedFolder();
    }());
    return images;
}

void Images::setSharedResourceFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(gFolderLock);
    sharedFolder() = folder;
}

Images::Images(std::string folder) : mFolder(std::move(folder))
{
    // "res" becomes "res/" so file names can be appended directly; an empty folder stays empty,
    // and resourceImage then answers a null pixmap.
    if (!mFolder.empty() && mFolder.back() != '/')
        mFolder += '/';
}

QPixmap Images::resourceImage(const std::string& fileName) const
{
    const QString path = QString::fromStdString(mFolder + fileName);
    if (mFolder.empty() || !QFile::exists(path))
        return QPixmap();
    return QPixmap(path);
}

QPixmap Images::createWhiteTick()
{
    QStyle* style = QApplication::style();
    const int width = style->pixelMetric(QStyle::PM_IndicatorWidth);
    const int height = style->pixelMetric(QStyle::PM_IndicatorHeight);
    // A style reporting zero for the indicator size still gets a 1 by 1 pixmap instead of a null
    // one.
    QPixmap tick(std::max(1, width), std::max(1, height));
    tick.fill(Qt::transparent);
    QPainter painter(&tick);
    QStyleOptionMenuItem option;
    option.rect = tick.rect();
    option.state = QStyle::State_On | QStyle::State_Enabled;
    option.checkType = QStyleOptionMenuItem::NonExclusive;
    option.checked = true;
    option.palette.setColor(QPalette::Text, Qt::black);
    option.palette.setColor(QPalette::WindowText, Qt::black);
    option.palette.setColor(QPalette::ButtonText, Qt::black);
    style->drawPrimitive(QStyle::PE_IndicatorMenuCheckMark, &option, &painter);
    // The mark's opaque pixels turn white, the rest stays transparent.
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(tick.rect(), Qt::white);
    painter.end();
    return tick;
}

QPixmap Images::image(const std::string& name)
{
    auto it = mImages.find(name);
    if (it != mImages.end())
        return it->second;
    QPixmap pixmap;
    if (name == "tick_white") {
        pixmap = createWhiteTick();
    } else {
        const auto& names = imageNames();
        // Only names in imageNames() are read from disk; any other name stays null.
        if (std::find(names.begin(), names.end(), name) != names.end())
            pixmap = resourceImage(name + ".png");
        auto fixed = fixedImageSize(name);
        // Scaling happens only when the file's size differs from the fixed one, and it ignores the
        // aspect ratio, so a 20 by 10 file listed as 16 by 16 comes out 16 by 16.
        if (!pixmap.isNull() && fixed &&
            (pixmap.width() != static_cast<int>(fixed->width) || pixmap.height() != static_cast<int>(fixed->height)))
            pixmap = pixmap.scaled(static_cast<int>(fixed->width), static_cast<int>(fixed->height),
                                   Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    // A missing image is remembered too: the folder is not searched again.
    mImages[name] = pixmap;
    return pixmap;
}

std::optional<ImageSize> Images::size(const std::string& name)
{
    // Going through image() means asking for a size also loads the image and caches it.
    const QPixmap pixmap = image(name);
    if (pixmap.isNull())
        return std::nullopt;
    return ImageSize{static_cast<float>(pixmap.width()), static_cast<float>(pixmap.height())};
}

} // namespace Zembrin
