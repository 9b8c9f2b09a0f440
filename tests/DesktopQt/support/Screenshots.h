#pragma once

// Screenshots compared with golden images kept in the source tree.
//
// A shot is written to the artifact folder as <name>.png and compared with
// the golden <name>.png: it fails when the sizes differ, when the golden is
// missing, or when more than 0.5 % of the pixels differ by more than 24 in
// any channel (anti-aliasing and small font-engine changes stay below
// that). On failure a diff image <name>.diff.png is written beside the
// shot: the shot faded to grey with every differing pixel in red.
//
// With TARVO_UPDATE_GOLDEN=1 a shot that is new or differs in any pixel
// becomes the golden instead; look at it before committing it.
//
// Shots are only comparable when drawn the same way everywhere: call
// prepareEnvironment() before the application object exists, and
// checkRenderingSetup() once after.

#include <gtest/gtest.h>

#include <QImage>

#include <cstdint>
#include <string>

class QWidget;

namespace Screenshots {

constexpr int kChannelTolerance = 24;
// The share of pixels that may differ, in pixels per ten thousand (0.5 %).
constexpr std::int64_t kDifferingPerTenThousand = 50;
constexpr const char* kUpdateVariable = "TARVO_UPDATE_GOLDEN";

enum class Mode { Compare, UpdateGolden };

// UpdateGolden when TARVO_UPDATE_GOLDEN is "1".
Mode modeFromEnvironment();

struct Folders {
    std::string shots;   // where shots and diffs are written
    std::string goldens; // where the goldens are read (and rewritten)
};

// The build's folders: <build>/test-artifacts/screenshots and
// tests/DesktopQt/data/golden.
Folders defaultFolders();

struct Comparison {
    bool sameSize = false;
    std::int64_t differing = 0; // pixels, counted over the larger extent
    std::int64_t total = 0;
    bool withinTolerance() const { return sameSize && differing * 10000 <= total * kDifferingPerTenThousand; }
    double percent() const { return total == 0 ? 0.0 : 100.0 * double(differing) / double(total); }
};

// Counts the differing pixels; `diff`, when given, receives the diff image
// (over both images' larger width and height; pixels only one of them has
// count as differing).
Comparison compare(const QImage& shot, const QImage& golden, QImage* diff = nullptr);

struct Outcome {
    bool passed = false;
    std::string message;
    std::string shotPath, goldenPath, diffPath;
};

// Writes the shot, then compares it with its golden or, in UpdateGolden
// mode, rewrites the golden. Names are lower-case letters, digits, '_' and
// '-'.
Outcome check(const QImage& shot, const std::string& name, const Folders& folders = defaultFolders(),
              Mode mode = modeFromEnvironment());

// For tests: EXPECT_TRUE(Screenshots::matchesGolden(image, "name")).
::testing::AssertionResult matchesGolden(const QImage& shot, const std::string& name);

// Fixes what decides how text and widgets are drawn: DPI 96, scale 1, the
// Fusion style, no desktop theme, no OpenGL, the C locale. Call before the
// QApplication is made.
void prepareEnvironment();

// After the QApplication is made: sets DejaVu Sans 10 as the application
// font and answers an empty text when the drawing set-up is as shots need
// it, else what is wrong (font not found, DPI or pixel ratio not 1).
std::string checkRenderingSetup();

// Shows the widget as a window of its own, waits until it is exposed and
// answers its rendering at device pixel ratio 1; a null image when it was
// never exposed.
QImage renderWindow(QWidget& widget);

} // namespace Screenshots
