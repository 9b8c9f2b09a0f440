/*
 * Checks drawn widgets against golden PNG images. renderWindow shows a widget, waits until its
 * window is exposed and grabs it as ARGB32. check validates the name, always writes the shot, then
 * either rewrites the golden (update mode) or compares pixel by pixel through compare, writing a
 * diff image with differing pixels in red. matchesGolden turns the outcome into a gtest assertion.
 * prepareEnvironment sets variables Qt reads at start-up, so it belongs before the application is
 * built, and checkRenderingSetup after it.
 */
#include "DesktopQt/support/Screenshots.h"

#include "src/GUI/Zembrin2/ColorsAndFonts.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontInfo>
#include <QPixmap>
#include <QScreen>
#include <QStyleFactory>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#ifndef TARVO_SCREENSHOT_DIR
#error "TARVO_SCREENSHOT_DIR names the folder shots are written to"
#endif
#ifndef TARVO_GOLDEN_DIR
#error "TARVO_GOLDEN_DIR names the folder of the golden images"
#endif

namespace Screenshots {

namespace {

// The name becomes a file name as it stands, so only lower-case letters, digits, '_' and '-' pass,
// and an empty name fails.
bool validName(const std::string& name)
{
    if (name.empty())
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::string joinPath(const std::string& folder, const std::string& file) { return folder + "/" + file; }

// Makes the parent folder first, so a fresh output tree works. On failure it fills error and
// returns false, leaving the caller to build the message.
bool writePng(const QImage& image, const std::string& path, std::string& error)
{
    const QString file = QString::fromStdString(path);
    if (!QDir().mkpath(QFileInfo(file).absolutePath())) {
        error = "cannot make the folder of " + path;
        return false;
    }
    if (!image.save(file, "PNG")) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// Alpha counts like the colours. A channel that differs by exactly kChannelTolerance still
// matches; one more and the pixel differs.
bool differs(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) > kChannelTolerance || std::abs(qGreen(a) - qGreen(b)) > kChannelTolerance ||
           std::abs(qBlue(a) - qBlue(b)) > kChannelTolerance || std::abs(qAlpha(a) - qAlpha(b)) > kChannelTolerance;
}

// The shot's pixel faded towards white and grey, so the red marks stand out.
QRgb faded(QRgb pixel)
{
    // Maps every pixel into greys 170..255. Opaque black gives 170 + 0 + 0 = 170, opaque white
    // gives 170 + 85 + 0 = 255, and a fully transparent pixel gives 170 + 0 + 85 = 255, so no grey
    // comes near the pure red of a mark.
    const int grey = 170 + qGray(pixel) * 85 / 255 * qAlpha(pixel) / 255 + (255 - qAlpha(pixel)) * 85 / 255;
    return qRgb(grey, grey, grey);
}

// Always two decimals, for example 1.5 becomes "1.50 %".
std::string percentText(double percent)
{
    std::ostringstream out;
    out.precision(2);
    out << std::fixed << percent << " %";
    return out.str();
}

const char* const kHowToUpdate = "rerun with TARVO_UPDATE_GOLDEN=1 (e.g. TARVO_UPDATE_GOLDEN=1 ctest -R DesktopQtScreenshots)";

} // namespace

// Only the exact value "1" selects updating. Unset, "0" or "true" all compare.
Mode modeFromEnvironment()
{
    const char* value = std::getenv(kUpdateVariable);
    return value && std::string(value) == "1" ? Mode::UpdateGolden : Mode::Compare;
}

Folders defaultFolders() { return {TARVO_SCREENSHOT_DIR, TARVO_GOLDEN_DIR}; }

// Both images are converted to ARGB32 so each scan line can be read as QRgb. The loop runs over
// the larger width and height, and a pixel missing from either image counts as differing. For
// example, a 100x50 shot against a 100x60 golden gives a total of 6000 with at least 1000
// differing.
Comparison compare(const QImage& shotIn, const QImage& goldenIn, QImage* diff)
{
    const QImage shot = shotIn.convertToFormat(QImage::Format_ARGB32);
    const QImage golden = goldenIn.convertToFormat(QImage::Format_ARGB32);
    Comparison result;
    result.sameSize = shot.size() == golden.size();
    const int width = std::max(shot.width(), golden.width());
    const int height = std::max(shot.height(), golden.height());
    result.total = std::int64_t(width) * height;
    // At least 1x1, so two empty images still give a valid diff image.
    if (diff)
        *diff = QImage(std::max(width, 1), std::max(height, 1), QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        const QRgb* a = y < shot.height() ? reinterpret_cast<const QRgb*>(shot.constScanLine(y)) : nullptr;
        const QRgb* b = y < golden.height() ? reinterpret_cast<const QRgb*>(golden.constScanLine(y)) : nullptr;
        QRgb* out = diff ? reinterpret_cast<QRgb*>(diff->scanLine(y)) : nullptr;
        for (int x = 0; x < width; ++x) {
            const bool inShot = a && x < shot.width();
            const bool inGolden = b && x < golden.width();
            // The order of these tests matters: differs reads a[x] and b[x] only when both exist.
            const bool bad = !inShot || !inGolden || differs(a[x], b[x]);
            result.differing += bad;
            if (out)
                out[x] = bad ? qRgb(255, 0, 0) : faded(a[x]);
        }
    }
    return result;
}

// Steps run in a fixed order: name, null image, paths, removal of a stale diff, then the shot is
// written in both modes before the golden is looked at.
Outcome check(const QImage& shot, const std::string& name, const Folders& folders, Mode mode)
{
    Outcome outcome;
    const std::string label = "screenshot \"" + name + "\": ";
    if (!validName(name)) {
        outcome.message = label + "a shot name is lower-case letters, digits, '_' and '-'";
        return outcome;
    }
    if (shot.isNull()) {
        outcome.message = label + "the image is empty (the widget was never drawn)";
        return outcome;
    }
    outcome.shotPath = joinPath(folders.shots, name + ".png");
    outcome.goldenPath = joinPath(folders.goldens, name + ".png");
    outcome.diffPath = joinPath(folders.shots, name + ".diff.png");
    // A diff of an earlier run would suggest this run failed.
    QFile::remove(QString::fromStdString(outcome.diffPath));

    std::string error;
    if (!writePng(shot, outcome.shotPath, error)) {
        outcome.message = label + error;
        return outcome;
    }

    QImage golden;
    const bool haveGolden = QFileInfo::exists(QString::fromStdString(outcome.goldenPath));
    // In update mode an unreadable golden is not fatal: golden stays null, the equality test below
    // fails, and the file is overwritten, replacing this message.
    if (haveGolden && !golden.load(QString::fromStdString(outcome.goldenPath), "PNG")) {
        outcome.message = label + "the golden " + outcome.goldenPath + " is not a readable PNG";
        if (mode == Mode::Compare)
            return outcome;
    }

    if (mode == Mode::UpdateGolden) {
        // An unchanged golden is left as it is, so its file does not churn.
        if (!golden.isNull() && shot.convertToFormat(QImage::Format_ARGB32) == golden.convertToFormat(QImage::Format_ARGB32)) {
            outcome.passed = true;
            outcome.message = label + "golden unchanged";
            return outcome;
        }
        if (!writePng(shot, outcome.goldenPath, error)) {
            outcome.message = label + error;
            return outcome;
        }
        outcome.passed = true;
        outcome.message = label + "golden written to " + outcome.goldenPath + "; look at it before committing it";
        return outcome;
    }

    // In compare mode a missing golden fails and says how to make one from the shot just written.
    if (!haveGolden) {
        outcome.message = label + "no golden image at " + outcome.goldenPath + ". Look at the shot " +
                          outcome.shotPath + "; when it is right, make it the golden: " + kHowToUpdate + ".";
        return outcome;
    }

    QImage diff;
    const Comparison c = compare(shot, golden, &diff);
    // A pass leaves the message empty, so matchesGolden prints nothing for it.
    if (c.withinTolerance()) {
        outcome.passed = true;
        return outcome;
    }
    // If the diff cannot be written, its path is replaced by the error, so the message still
    // explains why.
    if (!writePng(diff, outcome.diffPath, error))
        outcome.diffPath = "(" + error + ")";
    std::ostringstream message;
    message << label;
    // When the sizes differ, the per-pixel counts mean little, so only the percentage is given.
    if (!c.sameSize)
        message << "size " << shot.width() << "x" << shot.height() << " differs from the golden's "
                << golden.width() << "x" << golden.height() << " (" << percentText(c.percent())
                << " of the pixels differ)";
    else
        message << percentText(c.percent()) << " of the pixels (" << c.differing << " of " << c.total
                << ") differ by more than " << kChannelTolerance << " in a channel; at most "
                << percentText(kDifferingPerTenThousand / 100.0) << " may";
    message << ". Shot: " << outcome.shotPath << ", diff (differing pixels in red): " << outcome.diffPath
            << ", golden: " << outcome.goldenPath << ". If the change is deliberate, " << kHowToUpdate << ".";
    outcome.message = message.str();
    return outcome;
}

::testing::AssertionResult matchesGolden(const QImage& shot, const std::string& name)
{
    const Outcome outcome = check(shot, name);
    // Failures carry the message into gtest. The update-mode passes ("golden unchanged" or
    // "written") go to stdout instead.
    if (!outcome.passed)
        return ::testing::AssertionFailure() << outcome.message;
    if (!outcome.message.empty())
        std::printf("%s\n", outcome.message.c_str());
    return ::testing::AssertionSuccess();
}

void prepareEnvironment()
{
    // Pins the platform, 96 DPI and scale 1, so shots match across hosts with different screens.
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_FONT_DPI", "96");
    qputenv("QT_SCALE_FACTOR", "1");
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", "0");
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    qunsetenv("QT_SCALE_FACTOR_ROUNDING_POLICY");
    qunsetenv("QT_USE_PHYSICAL_DPI");
    qunsetenv("QT_DEVICE_PIXEL_RATIO");
    // No desktop theme: its fonts, palette and icons would follow the host.
    qunsetenv("QT_QPA_PLATFORMTHEME");
    qunsetenv("XDG_CURRENT_DESKTOP");
    qunsetenv("DESKTOP_SESSION");
    qunsetenv("KDE_FULL_SESSION");
    qunsetenv("GNOME_DESKTOP_SESSION_ID");
    // No session bus: the accessibility bridge and desktop services stay
    // out of the drawing (and libdbus's failed connection would leave an
    // allocation behind for the leak checker).
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    qputenv("QT_STYLE_OVERRIDE", "Fusion");
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    qputenv("LC_ALL", "C.UTF-8");
    // A user's own font configuration (~/.config/fontconfig) stays out.
    const QString config = QStringLiteral(TARVO_SCREENSHOT_DIR) + "/xdg-config";
    QDir().mkpath(config);
    qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
    const QString runtime = QStringLiteral(TARVO_SCREENSHOT_DIR) + "/xdg-runtime";
    QDir().mkpath(runtime);
    // The runtime folder is made owner-only, as the XDG rules require, so Qt accepts it instead of
    // warning.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    // This Qt setting takes effect only before the application object exists.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}

// Applies the fixed font, style and disabled effects, then reports what still differs from the
// expected setup. An empty string means all is well, and a missing screen ends the checks early.
std::string checkRenderingSetup()
{
    const char* family = Zembrin::ColorsAndFonts::fontName();
    QFont font(family, 10);
    // Without hinting, glyph shapes do not follow the host's hinting settings.
    font.setHintingPreference(QFont::PreferNoHinting);
    QApplication::setFont(font);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setCursorFlashTime(0);
    QApplication::setEffectEnabled(Qt::UI_AnimateMenu, false);
    QApplication::setEffectEnabled(Qt::UI_AnimateCombo, false);
    QApplication::setEffectEnabled(Qt::UI_AnimateTooltip, false);

    std::string problems;
    const QString found = QFontInfo(font).family();
    if (found != family)
        problems += "the font \"" + std::string(family) + "\" is missing (got \"" + found.toStdString() +
                    "\"; install fonts-dejavu-core). ";
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return problems + "there is no screen";
    if (screen->logicalDotsPerInch() != 96)
        problems += "the screen's DPI is " + std::to_string(screen->logicalDotsPerInch()) + ", not 96. ";
    if (screen->devicePixelRatio() != 1)
        problems += "the device pixel ratio is " + std::to_string(screen->devicePixelRatio()) + ", not 1. ";
    return problems;
}

QImage renderWindow(QWidget& widget)
{
    widget.show();
    QElapsedTimer clock;
    clock.start();
    // Waits at most 10 s for exposure. A timeout returns a null image, which check reports as
    // never drawn.
    while (!(widget.windowHandle() && widget.windowHandle()->isExposed())) {
        if (clock.elapsed() > 10000)
            return {};
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Layout requests and updates posted by the first show run now.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QImage image = widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // A scaled grab would differ in size from every golden, so it is refused as a null image.
    if (image.devicePixelRatio() != 1)
        return {};
    return image;
}

} // namespace Screenshots
