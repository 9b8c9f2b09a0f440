// Screenshots of the Qt side compared with the goldens in
// tests/DesktopQt/data/golden (see support/Screenshots.h). One program, run
// under xvfb-run as one test, so the X server starts once.
//
// To add a shot of a new page state: build the widget in that state with
// fixture texts (no clock, version or host name in it), then
//     EXPECT_TRUE(Screenshots::matchesGolden(Screenshots::renderWindow(widget), "page_state"));
// run once with TARVO_UPDATE_GOLDEN=1, look at
// build/test-artifacts/screenshots/page_state.png, and commit the golden
// written beside the others.

#include "DesktopQt/support/Screenshots.h"
#include "src/GUI/Qt/QtTsanSuppressions.h"
#include "src/GUI/Zembrin2/ColorsAndFonts.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

namespace tests_DesktopQt_shots_test_screenshots {
namespace {

QString cssColor(const char* name)
{
    return QString::fromStdString(Zembrin::ColorsAndFonts::shared().colorAsString(name).value_or("#000000"));
}

QLabel* label(QWidget& parent, const QString& text, float size, bool bold, const QString& color)
{
    auto* l = new QLabel(text, &parent);
    QFont font(Zembrin::ColorsAndFonts::fontName());
    font.setPointSizeF(size);
    font.setBold(bold);
    font.setHintingPreference(QFont::PreferNoHinting);
    l->setFont(font);
    l->setStyleSheet("color: " + color + ";");
    return l;
}

} // namespace

// Text in the application's font, sizes and colours on a plain widget: the
// shot that shows the drawing set-up itself is fixed.
TEST(DesktopQtScreenshots, TextInTheApplicationsFontSizesAndColours)
{
    QWidget page;
    page.setWindowFlags(Qt::FramelessWindowHint);
    page.setFixedSize(370, 130);
    page.setAutoFillBackground(true);
    QPalette palette = page.palette();
    palette.setColor(QPalette::Window, Qt::white);
    page.setPalette(palette);
    auto* layout = new QVBoxLayout(&page);
    layout->setContentsMargins(20, 12, 20, 12);
    layout->addWidget(label(page, "MIREL SYNC", Zembrin::ColorsAndFonts::hugeFontSize(), true, cssColor("redText")));
    layout->addWidget(label(page, "Loading moves - 45%", Zembrin::ColorsAndFonts::mediumFontSize(), false, "#000000"));
    layout->addWidget(label(page, "Do not remove the device.", Zembrin::ColorsAndFonts::bigFontSize(), false,
                            cssColor("greyText")));
    layout->addWidget(label(page, "0123456789 AaBbGgJjQqWw &%/()", Zembrin::ColorsAndFonts::tinyFontSize(), false,
                            "#000000"));
    EXPECT_TRUE(Screenshots::matchesGolden(Screenshots::renderWindow(page), "look_text_sample"));
}
} // namespace tests_DesktopQt_shots_test_screenshots

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "The screenshots need an X display: run this program under xvfb-run -a "
                             "(ctest does).\n");
        return 1;
    }
    Screenshots::prepareEnvironment();
    QApplication app(argc, argv);
    const std::string problems = Screenshots::checkRenderingSetup();
    if (!problems.empty()) {
        std::fprintf(stderr, "Screenshots would not be comparable: %s\n", problems.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
