// The golden-image comparison itself, on drawn images in a folder of the
// test's own: where it passes, where it fails, what it writes.

#include "DesktopQt/support/Screenshots.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <cstdlib>
#include <optional>
#include <string>

namespace tests_DesktopQt_shots_test_screenshot_harness {
using Screenshots::Mode;

namespace {

// 100 × 100 = 10 000 pixels: 50 of them are the 0.5 % limit.
QImage pattern()
{
    // Each channel stays between 0 and 198 here (x * 2 and y * 2 for x, y below 100, and (x + y) %
    // 200), which leaves room for the changes added in the tests.
    QImage image(100, 100, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgba(x * 2, y * 2, (x + y) % 200, 255));
    return image;
}

QImage loaded(const std::string& path)
{
    // Converting to ARGB32 makes a read-back image compare equal to one built by pattern(), which
    // uses that format.
    return QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_ARGB32);
}

// The first `count` pixels in reading order with `change` added to each
// colour channel.
QImage changed(QImage image, int count, int change)
{
    for (int i = 0; i < count; ++i) {
        // Pixels are taken row by row: i = 59 is (59, 0) and i = 60 is (60, 0), which the diff
        // test relies on.
        const int x = i % image.width(), y = i / image.width();
        const QRgb p = image.pixel(x, y);
        // With 50 added, the brightest channel value of the pattern, 198, becomes 248, so no
        // channel goes past 255 in the comparison cases.
        image.setPixel(x, y, qRgba(qRed(p) + change, qGreen(p) + change, qBlue(p) + change, qAlpha(p)));
    }
    return image;
}

// Each test gets its own temporary directory, removed with the fixture, so goldens and shots never
// leak between tests.
struct ScreenshotHarness : ::testing::Test {
    QTemporaryDir dir;
    Screenshots::Folders folders;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The shots and golden subfolders are only named here, not created; the last test checks
        // that refused calls leave the golden one absent.
        folders = {dir.filePath("shots").toStdString(), dir.filePath("golden").toStdString()};
    }
    bool exists(const std::string& path) const { return QFileInfo::exists(QString::fromStdString(path)); }
    void makeGolden(const QImage& image, const std::string& name)
    {
        // UpdateGolden writes the reference image that later Compare calls read.
        ASSERT_TRUE(Screenshots::check(image, name, folders, Mode::UpdateGolden).passed);
    }
};

// With 10 000 pixels, 40 and 50 changed pixels (0.4 % and 0.5 %) pass and 60 fail. A pixel counts
// once a channel, alpha included, is 25 or more levels off, so 24 passes and 255 to 230 in alpha
// fails. The extra column adds 100 pixels that only the shot has, which is 1 %.
TEST_F(ScreenshotHarness, ShotsPassUpToHalfAPercentOfPixelsBeyondTwentyFourLevels)
{
    const QImage golden = pattern();
    struct Case {
        const char* what;
        QImage shot;
        bool passes;
    } cases[] = {
        {"identical", golden, true},
        {"0.4 % of the pixels far off", changed(golden, 40, 50), true},
        {"exactly 0.5 %", changed(golden, 50, 50), true},
        {"0.6 % of the pixels far off", changed(golden, 60, 50), false},
        {"every pixel 20 levels off", changed(golden, 10000, 20), true},
        {"every pixel 24 levels off", changed(golden, 10000, 24), true},
        {"every pixel 25 levels off", changed(golden, 10000, 25), false},
        {"every pixel 25 levels off in alpha only",
         [&] {
             QImage i = golden;
             for (int y = 0; y < i.height(); ++y)
                 for (int x = 0; x < i.width(); ++x) {
                     const QRgb p = i.pixel(x, y);
                     i.setPixel(x, y, qRgba(qRed(p), qGreen(p), qBlue(p), 230));
                 }
             return i;
         }(),
         false},
        {"one column wider", golden.copy(0, 0, 101, 100), false},
    };
    // One golden serves every case, since Compare mode must leave it unchanged.
    makeGolden(golden, "pattern");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Screenshots::Outcome outcome = Screenshots::check(c.shot, "pattern", folders, Mode::Compare);
        EXPECT_EQ(outcome.passed, c.passes) << outcome.message;
        // The shot is written back even when it passes, so it can be inspected or turned into a
        // golden.
        EXPECT_EQ(loaded(outcome.shotPath), c.shot.convertToFormat(QImage::Format_ARGB32))
            << "the shot is written either way";
        EXPECT_EQ(exists(outcome.diffPath), !c.passes) << "a diff is written on failure only";
        if (!c.passes) {
            // Each failure message must name the variable that rewrites goldens and the path of
            // the diff to look at.
            EXPECT_NE(outcome.message.find("TARVO_UPDATE_GOLDEN=1"), std::string::npos) << outcome.message;
            EXPECT_NE(outcome.message.find(outcome.diffPath), std::string::npos) << outcome.message;
        }
    }
    // The golden was only read.
    EXPECT_EQ(loaded(folders.goldens + "/pattern.png"), golden);
}

TEST_F(ScreenshotHarness, TheDiffMarksEachDifferingPixelInRedOverTheFadedShot)
{
    const QImage golden = pattern();
    makeGolden(golden, "marks");
    const QImage shot = changed(golden, 60, 50);
    const Screenshots::Outcome outcome = Screenshots::check(shot, "marks", folders, Mode::Compare);
    ASSERT_FALSE(outcome.passed);
    // 60 changed pixels out of 10 000 are reported as 0.60 %.
    EXPECT_NE(outcome.message.find("0.60 %"), std::string::npos) << outcome.message;
    const QImage diff(QString::fromStdString(outcome.diffPath));
    ASSERT_EQ(diff.size(), golden.size());
    int red = 0;
    for (int y = 0; y < diff.height(); ++y)
        for (int x = 0; x < diff.width(); ++x)
            red += diff.pixel(x, y) == qRgb(255, 0, 0);
    // Only the changed pixels turn pure red; (59, 0) is the last of them and (60, 0) the first
    // unchanged one.
    EXPECT_EQ(red, 60);
    EXPECT_EQ(diff.pixel(59, 0), qRgb(255, 0, 0));
    EXPECT_NE(diff.pixel(60, 0), qRgb(255, 0, 0));
    const QRgb rest = diff.pixel(50, 50);
    // Unchanged pixels are drawn grey, with equal channels, rather than in their own colour.
    EXPECT_TRUE(qRed(rest) == qGreen(rest) && qGreen(rest) == qBlue(rest)) << "grey";

    // Sizes that differ: whatever only one image has counts and is marked.
    const Screenshots::Comparison wider = Screenshots::compare(golden.copy(0, 0, 110, 100), golden);
    EXPECT_FALSE(wider.sameSize);
    // The 10 extra columns of 100 rows give 1000 pixels that only one image has.
    EXPECT_EQ(wider.differing, 1000);
    EXPECT_FALSE(wider.withinTolerance());
    // A passing run removes the diff an earlier failure left.
    EXPECT_TRUE(Screenshots::check(golden, "marks", folders, Mode::Compare).passed);
    EXPECT_FALSE(exists(outcome.diffPath));
}

TEST_F(ScreenshotHarness, AMissingGoldenFailsAndSaysHowToMakeIt)
{
    // No golden was made for "fresh", so Compare finds nothing to compare against.
    const Screenshots::Outcome outcome = Screenshots::check(pattern(), "fresh", folders, Mode::Compare);
    EXPECT_FALSE(outcome.passed);
    EXPECT_NE(outcome.message.find("no golden image at " + outcome.goldenPath), std::string::npos) << outcome.message;
    EXPECT_NE(outcome.message.find("TARVO_UPDATE_GOLDEN=1"), std::string::npos) << outcome.message;
    EXPECT_NE(outcome.message.find(outcome.shotPath), std::string::npos) << outcome.message;
    EXPECT_TRUE(exists(outcome.shotPath)) << "the shot to look at";
    // Compare mode leaves the golden path empty even when it is missing.
    EXPECT_FALSE(exists(outcome.goldenPath)) << "a comparison never makes a golden";
}

TEST_F(ScreenshotHarness, UpdateModeWritesTheGoldenAndIsChosenByTheVariable)
{
    const QImage first = pattern();
    // Adding 60 levels to every channel puts second far beyond the tolerance, so its passing
    // Compare shows the golden was rewritten.
    const QImage second = changed(first, 10000, 60);
    for (const QImage& shot : {first, second}) {
        const Screenshots::Outcome outcome = Screenshots::check(shot, "updated", folders, Mode::UpdateGolden);
        EXPECT_TRUE(outcome.passed) << outcome.message;
        EXPECT_EQ(loaded(outcome.goldenPath), shot);
        EXPECT_TRUE(Screenshots::check(shot, "updated", folders, Mode::Compare).passed);
    }

    // The run's own choice is put back after.
    const char* own = std::getenv(Screenshots::kUpdateVariable);
    // The value is copied, because a later setenv may overwrite the memory that getenv pointed to.
    const std::optional<std::string> saved = own ? std::optional<std::string>(own) : std::nullopt;
    struct Case {
        const char* value;
        Mode mode;
    } cases[] = {{nullptr, Mode::Compare}, {"0", Mode::Compare}, {"", Mode::Compare}, {"1", Mode::UpdateGolden}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            ::setenv(Screenshots::kUpdateVariable, c.value, 1);
        else
            ::unsetenv(Screenshots::kUpdateVariable);
        EXPECT_EQ(Screenshots::modeFromEnvironment(), c.mode);
    }
    // The variable is restored so later tests in the run see the mode the run was started with.
    if (saved)
        ::setenv(Screenshots::kUpdateVariable, saved->c_str(), 1);
    else
        ::unsetenv(Screenshots::kUpdateVariable);
}

TEST_F(ScreenshotHarness, NamesThatCouldLeaveTheFoldersAndEmptyImagesAreRefused)
{
    // Each name is refused with a message about the shot name, even in UpdateGolden mode.
    for (const char* name : {"", "../escape", "a/b", "Upper", "with space"}) {
        SCOPED_TRACE(name);
        const Screenshots::Outcome outcome = Screenshots::check(pattern(), name, folders, Mode::UpdateGolden);
        EXPECT_FALSE(outcome.passed);
        EXPECT_NE(outcome.message.find("shot name"), std::string::npos) << outcome.message;
    }
    // A null QImage is refused as well.
    EXPECT_FALSE(Screenshots::check(QImage(), "empty", folders, Mode::UpdateGolden).passed);
    // No refused call made the golden folder.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("golden")));
}

} // namespace
} // namespace tests_DesktopQt_shots_test_screenshot_harness
