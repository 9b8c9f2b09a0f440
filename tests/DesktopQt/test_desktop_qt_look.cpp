// The Qt controls of the main window's pages, run offscreen: links in the
// text view, the status icon, the image cache, the progress bar's colours
// by pixel and the coloured box.

#include "src/GUI/Qt/QtControls.h"
#include "src/GUI/Qt/QtLook.h"
#include "src/GUI/Zembrin2/Localization.h"

#include "DesktopQt/WindowTestSupport.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <string>
#include <vector>

namespace tests_DesktopQt_test_desktop_qt_look {
using namespace Zembrin;
using namespace DesktopQtTest;

TEST(DesktopQtText, AnActionLinkReachesThePageAndAnAddressTheBrowser)
{
    useSourceImages();
    CustomTextView model;
    model.beginEditing();
    model.addContentFromPlainText("Sync ");
    model.addLink("sync", "now");
    model.addContentFromPlainText(" or see ");
    model.addLink("https://example.org/scores", "scores");
    model.endEditing();

    QtTextView view(model);
    view.resize(320, 40);
    RecordingOpener opener;
    std::vector<std::string> handled;
    view.setUrlOpener(&opener);
    view.setLinkHandler([&](const std::string& address) {
        if (address != "sync")
            return false;
        handled.push_back(address);
        return true;
    });
    view.refresh();
    EXPECT_EQ(view.plainText().toStdString(), "Sync now or see scores");

    const QImage image = view.grab().toImage();
    const auto links = linkColumns(image);
    ASSERT_EQ(links.size(), 2u) << "two links drawn in the link colour";
    const int y0 = linkRow(image, links[0].first, links[0].second);
    const int y1 = linkRow(image, links[1].first, links[1].second);
    ASSERT_GE(y0, 0);
    const QPoint first((links[0].first + links[0].second) / 2, y0 + 4);
    const QPoint second((links[1].first + links[1].second) / 2, y1 + 4);
    EXPECT_EQ(view.linkAt(first), "sync");
    EXPECT_EQ(view.linkAt(second), "https://example.org/scores");

    // The hand over a link, the arrow over plain text.
    hover(view, first);
    EXPECT_EQ(view.cursor().shape(), Qt::PointingHandCursor);
    hover(view, QPoint(links[0].first - 12, y0 + 4));
    EXPECT_EQ(view.cursor().shape(), Qt::ArrowCursor);

    click(view, first);
    EXPECT_EQ(handled, (std::vector<std::string>{"sync"}));
    EXPECT_TRUE(opener.opened.empty());
    click(view, second);
    EXPECT_EQ(opener.opened, (std::vector<std::string>{"https://example.org/scores"}));
    EXPECT_EQ(handled.size(), 1u);
    // A click on plain text opens nothing.
    click(view, QPoint(links[0].first - 12, y0 + 4));
    EXPECT_EQ(opener.opened.size(), 1u);
    EXPECT_EQ(handled.size(), 1u);
}

TEST(DesktopQtText, StatusIconSitsWhereTheModelPutsItAndAMissingOneDrawsNothing)
{
    useSourceImages();
    struct Case {
        std::string icon;
        bool centered;
        bool drawn;
    };
    for (const Case& c : {Case{"icon_notok", true, true}, Case{"icon_notok", false, true},
                          Case{"no_such_icon", true, false}}) {
        CustomTextView model;
        model.beginEditing();
        model.setStatusIconName(c.icon);
        model.centerStatusIcon(c.centered);
        model.setContentFromPlainText("x");
        model.endEditing();
        QtTextView view(model);
        view.resize(200, 90);
        view.refresh();
        QImage image(view.size(), QImage::Format_ARGB32);
        image.fill(Qt::white);
        view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        // Left of the text, where only the icon can be: the circle's red
        // at its top-left quarter.
        const int y = c.centered ? 45 - 16 : 0;
        const QColor seen = image.pixelColor(6 + 8, y + 8);
        if (c.drawn)
            EXPECT_TRUE(near(seen, namedQColor("redText"), 30)) << c.icon << " " << describe(seen);
        else
            EXPECT_EQ(seen, QColor(Qt::white)) << describe(seen);
        // Nothing of the icon elsewhere.
        EXPECT_EQ(image.pixelColor(6 + 8, c.centered ? 4 : 80), QColor(Qt::white));
    }
}

TEST(DesktopQtLook, ImageCacheGivesThePartsSizesAndNoneForMissingNames)
{
    Images images(TARVO_DESKTOP_RESOURCES_DIR);
    struct Case {
        const char* name;
        int width;
        int height;
    };
    for (const Case& c : {Case{"background_top", 370, 85}, Case{"background_body", 370, 8},
                          Case{"background_footer", 370, 25}, Case{"icon_ok", 32, 32}, Case{"icon_notok", 32, 32},
                          Case{"ZembrinIcon", 16, 16}, Case{"background_label", 4, 23}}) {
        const QPixmap image = images.image(c.name);
        ASSERT_FALSE(image.isNull()) << c.name;
        EXPECT_EQ(image.size(), QSize(c.width, c.height)) << c.name;
    }
    for (const char* name : {"popup_arrow", "quillon", "under_maintenance", "veko"})
        EXPECT_FALSE(images.image(name).isNull()) << name;
    EXPECT_TRUE(images.image("no_such_image").isNull());
    EXPECT_FALSE(images.size("no_such_image").has_value());
    Images nowhere("/nonexistent-folder");
    EXPECT_TRUE(nowhere.image("icon_ok").isNull());

    // The white tick: the style's check mark, white where it is opaque.
    const QImage tick = images.image("tick_white").toImage();
    ASSERT_FALSE(tick.isNull());
    int opaque = 0;
    for (int y = 0; y < tick.height(); ++y)
        for (int x = 0; x < tick.width(); ++x) {
            const QColor c = tick.pixelColor(x, y);
            if (c.alpha() == 0)
                continue;
            ++opaque;
            EXPECT_EQ(c.red(), 255);
            EXPECT_EQ(c.green(), 255);
            EXPECT_EQ(c.blue(), 255);
        }
    EXPECT_GT(opaque, 0);
    EXPECT_LT(opaque, tick.width() * tick.height());
}

TEST(DesktopQtLook, BarColoursByPixel)
{
    useSourceImages();
    Localization texts;
    texts.loadText(kTexts);
    struct Case {
        int percent;
        bool label;
        ProgressBar::Host host;
        const char* colour;
        const char* text;
    };
    const Case cases[] = {
        {49, true, ProgressBar::Host::Page, "redProgressBar", "CHARGING - 49 %"},
        {50, true, ProgressBar::Host::Page, "yellowProgressBar", "CHARGING - 50 %"},
        {79, true, ProgressBar::Host::Page, "yellowProgressBar", "CHARGING - 79 %"},
        {80, true, ProgressBar::Host::Page, "greenProgressBar", "CHARGING - 80 %"},
        {100, true, ProgressBar::Host::Page, "greenProgressBar", "FULLY CHARGED"},
        {30, false, ProgressBar::Host::Page, "yellowProgressBar", ""},
        {45, true, ProgressBar::Host::FirmwareUpdate, "greenProgressBar", "45 %"},
    };
    for (const Case& c : cases) {
        ProgressBar model(c.host, c.label);
        model.setProgressPercent(c.percent);
        QtProgressBar bar(model, texts);
        bar.resize(204, QtProgressBar::kWidgetHeight);
        const QImage image = bar.grab().toImage();
        EXPECT_EQ(bar.labelText().toStdString(), c.text);
        // Near the fill's top-left, clear of the label: the bar colour
        // under a nearly transparent shade.
        const QColor fill = image.pixelColor(10, 5);
        EXPECT_TRUE(near(fill, namedQColor(c.colour), 14)) << c.percent << ": " << describe(fill);
        // Darker towards the bottom (the gradient).
        EXPECT_LT(image.pixelColor(10, 19).lightness(), fill.lightness()) << c.percent;
        // Beyond the fill the white frame shows (above the label's text).
        if (c.percent < 100) {
            const QColor beyond = image.pixelColor(2 + 200 * c.percent / 100 + 12, 5);
            EXPECT_TRUE(near(beyond, Qt::white, 45)) << c.percent << ": " << describe(beyond);
        }
    }
    // At 0 % only the white frame with its shadowed edge and grey outline.
    ProgressBar empty(ProgressBar::Host::Page, false);
    QtProgressBar bar(empty, texts);
    bar.resize(204, QtProgressBar::kWidgetHeight);
    const QImage image = bar.grab().toImage();
    EXPECT_EQ(image.pixelColor(100, 12), QColor(Qt::white));
    const QColor edge = image.pixelColor(100, 3);
    EXPECT_LT(edge.lightness(), 250) << describe(edge);
    const QColor outline = image.pixelColor(100, 2);
    EXPECT_LT(outline.lightness(), edge.lightness()) << describe(outline);
}

// Where the label's glyphs are: the text alone, drawn as the bar draws it,
// in black on a clear image of the bar's size. A pixel counts as ink where
// the glyph covers most of it.
static QImage labelInk(const QtProgressBar& bar)
{
    QImage ink(bar.size(), QImage::Format_ARGB32_Premultiplied);
    ink.fill(Qt::transparent);
    QPainter painter(&ink);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(appFont(ColorsAndFonts::tinyFontSize(), true));
    painter.setPen(Qt::black);
    painter.drawText(QRectF(2, 2, bar.width() - 4, ProgressBar::kHeight), Qt::AlignCenter, bar.labelText());
    return ink;
}

TEST(DesktopQtLook, BarLabelIsWhiteOverTheFillAndGreyBeyondWhereverTheFillEnds)
{
    useSourceImages();
    Localization texts;
    texts.loadText(kTexts);
    // The charging bar at the pages' width and a narrower one, and the
    // firmware bar; level by level the fill's edge moves through the label.
    struct Case {
        ProgressBar::Host host;
        int width;
    };
    const Case cases[] = {{ProgressBar::Host::Page, 330}, {ProgressBar::Host::Page, 204},
                          {ProgressBar::Host::FirmwareUpdate, 330}};
    int justBeyondEdge = 0;
    int wrong = 0;
    std::string firstWrong;
    for (const Case& c : cases)
        for (int percent = 1; percent <= 99; ++percent) {
            ProgressBar model(c.host, true);
            model.setProgressPercent(percent);
            QtProgressBar bar(model, texts);
            bar.resize(c.width, QtProgressBar::kWidgetHeight);
            const QImage image = bar.grab().toImage();
            const QImage ink = labelInk(bar);
            const float edge = 2.0f + percent / 100.0f * (c.width - 4);
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    if (ink.pixelColor(x, y).alpha() < 200)
                        continue;
                    const QColor seen = image.pixelColor(x, y);
                    // Over the bare frame grey, never white on white; over
                    // the fill, clear of its rounded end, white.
                    const bool beyond = x >= edge + 1;
                    const bool over = x <= edge - ProgressBar::kCornerRadius - 1;
                    if (beyond && x < edge + 4)
                        ++justBeyondEdge;
                    if ((beyond && seen.lightness() >= 200) || (over && seen.lightness() <= 220)) {
                        if (wrong++ == 0)
                            firstWrong = bar.labelText().toStdString() + " at width " + std::to_string(c.width) +
                                         ", pixel " + std::to_string(x) + "," + std::to_string(y) + " (fill edge " +
                                         std::to_string(edge) + "): " + describe(seen);
                    }
                }
        }
    EXPECT_EQ(wrong, 0) << "first: " << firstWrong;
    // The fill ended inside a glyph often enough for the edge to be tried.
    EXPECT_GT(justBeyondEdge, 20);
}

TEST(DesktopQtLook, BorderedStylesAndStyleThreeLeavesThePage)
{
    struct Case {
        int style;
        QColor inside;
        QColor edge;
    };
    const QColor page(200, 0, 200);
    const Case cases[] = {
        {0, namedQColor("yellowBg"), namedQColor("yellowBgBorder")},
        {1, namedQColor("redBg"), namedQColor("redBgBorder")},
        {2, namedQColor("grayBg"), namedQColor("grayBg")},
        {3, page, page},
    };
    for (const Case& c : cases) {
        QWidget parent;
        parent.resize(100, 60);
        parent.setAutoFillBackground(true);
        QPalette palette = parent.palette();
        palette.setColor(QPalette::Window, page);
        parent.setPalette(palette);
        auto* box = new QtBorderedView(&parent);
        box->setGeometry(10, 10, 50, 30);
        box->setBgColor(c.style);
        const QImage image = parent.grab().toImage();
        EXPECT_EQ(image.pixelColor(30, 25), c.inside) << c.style;
        EXPECT_EQ(image.pixelColor(10, 10), c.edge) << c.style;
        EXPECT_EQ(image.pixelColor(5, 5), page) << c.style;
    }
}


TEST(DesktopQtLook, ButtonTitleStaysWhiteUntilAColourAndANewTitle)
{
    QtCustomButton button;
    button.resize(80, 20);
    button.updateTitle("Help");
    EXPECT_EQ(button.titleColor(), QColor(Qt::white));
    button.setFontColor(ColorsAndFonts::shared().color("redText"));
    EXPECT_EQ(button.titleColor(), QColor(Qt::white)) << "the colour waits for the next title";
    button.updateTitle("Ohje");
    EXPECT_EQ(button.titleColor(), namedQColor("redText"));
    EXPECT_EQ(button.text().toStdString(), "Ohje");
    // The hand over the bounds less the bottom 5 points.
    hover(button, QPoint(10, 14));
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
    hover(button, QPoint(10, 16));
    EXPECT_EQ(button.cursor().shape(), Qt::ArrowCursor);
}

TEST(DesktopQtLook, LabelPatternKeepsToTheWindow)
{
    useSourceImages();
    const QImage pattern = Images::shared().image("background_label").toImage();
    ASSERT_EQ(pattern.height(), 23);
    QWidget window;
    window.resize(60, 80);
    auto* label = new QtLabel(&window);
    label->setGeometry(10, 7, 40, 23);
    const QImage image = window.grab().toImage();
    // The label's first row shows the pattern's row 7, its row 16 the
    // pattern's first row again.
    EXPECT_EQ(image.pixelColor(12, 7), pattern.pixelColor(0, 7));
    EXPECT_EQ(image.pixelColor(12, 23), pattern.pixelColor(0, 0));
    EXPECT_EQ(image.pixelColor(12, 29), pattern.pixelColor(0, 6));
}

// A header longer than its line (a long device name) ends in an ellipsis;
// one that fits is shown whole.
TEST(DesktopQtLook, ALabelTooLongForItsLineEndsInAnEllipsis)
{
    QtLabel label;
    label.resize(370, 23);
    const std::string fits = "MIREL CONNECT TO PATHOVA";
    label.setString(fits);
    EXPECT_EQ(label.shownText().toStdString(), fits);
    const std::string longName =
        "TRAIL WATCH OF THE LONGEST NAME ANY DEVICE WAS EVER GIVEN BY ITS OWNER CONNECT TO PATHOVA";
    label.setString(longName);
    const QString shown = label.shownText();
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown.back(), QChar(0x2026)) << shown.toStdString();
    EXPECT_TRUE(longName.rfind(shown.chopped(1).toStdString(), 0) == 0) << shown.toStdString();
    const QFontMetrics metrics(appFont(ColorsAndFonts::mediumFontSize()));
    EXPECT_LE(metrics.horizontalAdvance(shown), 370 - QtLabel::kIndent - 2 * QtTextView::kLinePadding);
}
} // namespace tests_DesktopQt_test_desktop_qt_look
