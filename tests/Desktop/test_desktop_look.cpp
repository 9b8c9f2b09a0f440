// The shared look as data: colours, fonts, bordered boxes, the progress and
// charging bar, and the text model of the pages' rich text views.

#include <gtest/gtest.h>

#include "src/GUI/Zembrin2/ColorsAndFonts.h"
#include "src/GUI/Zembrin2/CustomTextView.h"
#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/ProgressBar.h"

namespace tests_Desktop_test_desktop_look {
using namespace Zembrin;

namespace {

// A two-language table holding only the two keys the charging label reads, so the expected label
// text shows which language is current: English, then "suomi".
const char* const kTable = R"(<?xml version="1.0" encoding="UTF-8"?>
<Localization>
  <Language name="English" ascii_name="English" pv_name="en-US">
    <CHARGING>Charging</CHARGING>
    <FULLY_CHARGED>Fully charged</FULLY_CHARGED>
  </Language>
  <Language name="suomi" ascii_name="Suomi" pv_name="fi-FI">
    <CHARGING>Latautuu</CHARGING>
    <FULLY_CHARGED>Ladattu</FULLY_CHARGED>
  </Language>
</Localization>
)";

} // namespace

// Each named colour is checked against its RGB triple. Names outside the table, including the
// empty name, give no colour.
TEST(DesktopLook, ColourTableAndFonts)
{
    const auto& look = ColorsAndFonts::shared();
    struct Case { const char* name; int r, g, b; };
    const Case cases[] = {
        {"linkText", 0, 145, 227},        {"redText", 227, 30, 48},
        {"greyText", 147, 149, 152},      {"yellowBg", 253, 245, 160},
        {"yellowBgBorder", 242, 224, 10}, {"redBg", 227, 30, 48},
        {"redBgBorder", 159, 29, 32},     {"redProgressBar", 255, 0, 0},
        {"yellowProgressBar", 255, 228, 0}, {"greenProgressBar", 83, 220, 22},
        {"grayBg", 211, 211, 211},
    };
    for (const auto& c : cases) {
        auto colour = look.color(c.name);
        // ASSERT rather than EXPECT, so a missing name stops the case before the empty optional is
        // dereferenced.
        ASSERT_TRUE(colour) << c.name;
        EXPECT_EQ(*colour, (Color{c.r, c.g, c.b})) << c.name;
    }
    // greenF scales a 0–255 channel to 0–1, so 145 becomes 145/255, about 0.569.
    EXPECT_FLOAT_EQ(look.color("linkText")->greenF(), 145.0f / 255.0f);
    EXPECT_FALSE(look.color("blueText"));
    EXPECT_FALSE(look.color(""));

    // colorAsString gives lower-case #rrggbb. For 227, 30, 48 that is e3, 1e, 30. Only some names
    // have a string form: linkText is a colour yet has none.
    EXPECT_EQ(look.colorAsString("redText"), std::optional<std::string>("#e31e30"));
    EXPECT_EQ(look.colorAsString("greyText"), std::optional<std::string>("#939598"));
    EXPECT_FALSE(look.colorAsString("linkText"));

    // One font family with five fixed sizes, rising from 10 to 18.
    EXPECT_STREQ(ColorsAndFonts::fontName(), "DejaVu Sans");
    EXPECT_EQ(ColorsAndFonts::tinyFontSize(), 10.0f);
    EXPECT_EQ(ColorsAndFonts::smallFontSize(), 11.0f);
    EXPECT_EQ(ColorsAndFonts::mediumFontSize(), 12.0f);
    EXPECT_EQ(ColorsAndFonts::bigFontSize(), 14.0f);
    EXPECT_EQ(ColorsAndFonts::hugeFontSize(), 18.0f);
}

// The bgColor index picks the fill and frame colour names. 0 gives yellow with its border and 1
// gives red with its border. 2 gives grey with no frame, and 3 gives neither.
TEST(DesktopLook, BorderedStyles)
{
    BorderedView box;
    // A new box starts at index 0, the yellow style.
    EXPECT_EQ(box.bgColor(), 0);
    EXPECT_EQ(box.style().fill, std::optional<std::string>("yellowBg"));
    EXPECT_EQ(box.style().frame, std::optional<std::string>("yellowBgBorder"));
    box.setBgColor(1);
    EXPECT_EQ(box.style().fill, std::optional<std::string>("redBg"));
    EXPECT_EQ(box.style().frame, std::optional<std::string>("redBgBorder"));
    box.setBgColor(2);
    EXPECT_EQ(box.style().fill, std::optional<std::string>("grayBg"));
    EXPECT_FALSE(box.style().frame);
    box.setBgColor(3);
    EXPECT_FALSE(box.style().fill);
    EXPECT_FALSE(box.style().frame);
}

// The charging colour turns from red to yellow at 50 and from yellow to green at 80. Below 100 the
// label is the CHARGING text, " - ", the number and " %". At 100 it is the FULLY_CHARGED text
// alone.
TEST(DesktopLook, ChargingBarColourAndText)
{
    Localization texts;
    // The English expectations show that the first language in the table is current after loading.
    texts.loadText(kTable);
    struct Case { int percent; const char* colour; const char* text; };
    const Case cases[] = {
        {0, "redProgressBar", "Charging - 0 %"},
        {49, "redProgressBar", "Charging - 49 %"},
        {50, "yellowProgressBar", "Charging - 50 %"},
        {63, "yellowProgressBar", "Charging - 63 %"},
        {79, "yellowProgressBar", "Charging - 79 %"},
        {80, "greenProgressBar", "Charging - 80 %"},
        {99, "greenProgressBar", "Charging - 99 %"},
        {100, "greenProgressBar", "Fully charged"},
    };
    for (const auto& c : cases) {
        // A fresh bar per case, so no level set by an earlier case carries over.
        ProgressBar bar(ProgressBar::Host::Page, true);
        bar.setProgressPercent(c.percent);
        EXPECT_EQ(bar.barColorName(), c.colour) << c.percent;
        EXPECT_EQ(bar.labelText(texts), std::optional<std::string>(c.text)) << c.percent;
    }

    // The keys follow the current language.
    texts.setCurrentLanguage("suomi");
    // The same levels now format with the words of the newly current language.
    ProgressBar bar(ProgressBar::Host::Page, true);
    bar.setProgressPercent(63);
    EXPECT_EQ(bar.labelText(texts), std::optional<std::string>("Latautuu - 63 %"));
    bar.setProgressPercent(100);
    EXPECT_EQ(bar.labelText(texts), std::optional<std::string>("Ladattu"));
}

// An unlabelled bar, built with false as its second argument, stays yellow at every level and
// gives no label text.
TEST(DesktopLook, UnlabelledAndFirmwareBars)
{
    Localization texts;
    texts.loadText(kTable);
    for (int percent : {0, 49, 80, 100}) {
        ProgressBar plain(ProgressBar::Host::Page, false);
        plain.setProgressPercent(percent);
        EXPECT_EQ(plain.barColorName(), "yellowProgressBar") << percent;
        EXPECT_FALSE(plain.labelText(texts));
    }

    // A firmware-update bar is green even at 45, which is below the charging green threshold. Its
    // label is the bare percentage, even at 100, where a page bar would say fully charged.
    ProgressBar firmware(ProgressBar::Host::FirmwareUpdate, true);
    firmware.setProgressPercent(45);
    EXPECT_EQ(firmware.barColorName(), "greenProgressBar");
    EXPECT_EQ(firmware.labelText(texts), std::optional<std::string>("45 %"));
    firmware.setProgressPercent(100);
    EXPECT_EQ(firmware.labelText(texts), std::optional<std::string>("100 %"));

    // The result pages show the bare percentage but keep the charging colours.
    ProgressBar failed(ProgressBar::Host::FirmwareUpdateFailed, true);
    // At 45 the failed-update bar is red, as a charging bar would be below 50.
    failed.setProgressPercent(45);
    EXPECT_EQ(failed.barColorName(), "redProgressBar");
    EXPECT_EQ(failed.labelText(texts), std::optional<std::string>("45 %"));
}

TEST(DesktopLook, BarShapes)
{
    ProgressBar bar(ProgressBar::Host::Page, true);
    bar.setProgressPercent(0);
    // For x 10, y 20 and width 204, the outer shape is inset by 2 on each side. That gives x 12, y
    // 22 and width 200, with the height fixed at 20.
    const BarRect outer = bar.outerShape(10, 20, 204);
    EXPECT_EQ(outer.x, 12.0f);
    EXPECT_EQ(outer.y, 22.0f);
    EXPECT_EQ(outer.width, 200.0f);
    EXPECT_EQ(outer.height, 20.0f);
    // At 0 % the fill has no width.
    EXPECT_EQ(bar.fillShape(10, 20, 204).width, 0.0f);
    EXPECT_EQ(ProgressBar::kCornerRadius, 7.0f);

    // The white label is 5 wider than the fill and ends where it ends, at
    // every level: past that edge only the grey label may show.
    struct Case {
        int percent;
        float fill;
    };
    // The fill width is the percentage of the inner width of 200: 45 % gives 90 and 63 % gives
    // 126.
    const Case cases[] = {{0, 0.0f}, {45, 90.0f}, {63, 126.0f}, {100, 200.0f}};
    for (const Case& c : cases) {
        bar.setProgressPercent(c.percent);
        const BarRect fill = bar.fillShape(10, 20, 204);
        const BarRect white = bar.whiteLabelClip(10, 20, 204);
        EXPECT_FLOAT_EQ(fill.width, c.fill) << c.percent;
        EXPECT_FLOAT_EQ(white.width, c.fill + 5.0f) << c.percent;
        // The right edges match and the white clip is 5 wider, so it starts 5 left of the fill. At
        // 0 % it is a 5-wide strip.
        EXPECT_FLOAT_EQ(white.x + white.width, fill.x + fill.width) << c.percent;
        EXPECT_EQ(white.y, fill.y) << c.percent;
        EXPECT_EQ(white.height, fill.height) << c.percent;
    }
}

// Whether a page shows charging depends only on whether it was built with a bar. The bar becomes
// visible only through updateChargingIndicator(true, …).
TEST(DesktopLook, BaseViewChargingIndicator)
{
    // A BaseView subclass that adds nothing but a name, so the charging behaviour tested is
    // BaseView's own.
    struct Page : BaseView {
        using BaseView::BaseView;
        std::string className() const override { return "Page"; }
    };
    Page noBar;
    EXPECT_FALSE(noBar.showsCharging());
    // Without a bar the update has no visible effect.
    noBar.updateChargingIndicator(true, 50);
    EXPECT_FALSE(noBar.chargingBarVisible());

    Page page(ProgressBar(ProgressBar::Host::Page, true));
    EXPECT_TRUE(page.showsCharging());
    EXPECT_FALSE(page.chargingBarVisible());
    page.updateChargingIndicator(true, 63);
    EXPECT_TRUE(page.chargingBarVisible());
    EXPECT_EQ(page.chargingBar()->progressPercent(), 63);
    // Hiding the bar keeps the last level: 70 arrives with charging false and is not stored.
    page.updateChargingIndicator(false, 70);
    EXPECT_FALSE(page.chargingBarVisible());
    EXPECT_EQ(page.chargingBar()->progressPercent(), 63);
}

// ---- the text model ----

TEST(DesktopTextView, SetReplacesAddAppends)
{
    // beginEditing opens a pending text, and there is no current text until something is added to
    // it.
    CustomTextView view;
    view.beginEditing();
    EXPECT_FALSE(view.currentText());
    view.addContentFromPlainText("first");   // creates the text either way
    view.setContentFromPlainText("second");  // replaces
    view.addContentFromPlainText(" third");  // appends
    // Until endEditing the view shows its old (empty) text.
    EXPECT_EQ(view.text(), "");
    // endEditing puts the pending text on show, one run per add: "second" and " third".
    view.endEditing();
    EXPECT_EQ(view.text(), "second third");
    ASSERT_EQ(view.runs().size(), 2u);

    // A refresh that adds nothing leaves the view empty.
    view.beginEditing();
    // beginEditing leaves the shown text in place.
    EXPECT_EQ(view.text(), "second third");
    view.endEditing();
    // Closing an edit with nothing added clears the text and every run.
    EXPECT_EQ(view.text(), "");
    EXPECT_TRUE(view.runs().empty());

    view.beginEditing();
    view.setContentFromPlainText("only");
    view.endEditing();
    EXPECT_EQ(view.text(), "only");
}

// Font size, bold, colour and alignment apply only to runs added after they are set.
TEST(DesktopTextView, SettingsApplyToWhatFollows)
{
    CustomTextView view;
    view.beginEditing();
    view.addContentFromPlainText("a");
    view.setFontSize(ColorsAndFonts::bigFontSize());
    view.setBoldFont(true);
    view.setFontColor(*ColorsAndFonts::shared().color("redText"));
    view.setAlign(TextAlignment::Center);
    view.addContentFromPlainText("b");
    // The link run takes the linkText colour, not the red set just before it.
    view.addLink("http://example.test/x", "link");
    view.endEditing();

    const auto& runs = view.runs();
    ASSERT_EQ(runs.size(), 3u);
    // The first run shows the defaults: size 11, not bold, black, left-aligned, no link.
    EXPECT_EQ(runs[0].fontSize, 11.0f);
    EXPECT_FALSE(runs[0].bold);
    EXPECT_EQ(runs[0].color, Color::black());
    EXPECT_EQ(runs[0].alignment, TextAlignment::Left);
    EXPECT_FALSE(runs[0].link);

    EXPECT_EQ(runs[1].fontSize, 14.0f);
    EXPECT_TRUE(runs[1].bold);
    EXPECT_EQ(runs[1].color, (Color{227, 30, 48}));
    EXPECT_EQ(runs[1].alignment, TextAlignment::Center);

    EXPECT_EQ(runs[2].link, std::optional<std::string>("http://example.test/x"));
    EXPECT_EQ(runs[2].text, "link");
    EXPECT_EQ(runs[2].color, (Color{0, 145, 227}));

    // beginEditing resets colour and alignment; size and bold stay.
    view.beginEditing();
    view.addContentFromPlainText("c");
    view.endEditing();
    ASSERT_EQ(view.runs().size(), 1u);
    EXPECT_EQ(view.runs()[0].color, Color::black());
    EXPECT_EQ(view.runs()[0].alignment, TextAlignment::Left);
    EXPECT_EQ(view.runs()[0].fontSize, 14.0f);
    EXPECT_TRUE(view.runs()[0].bold);
}

TEST(DesktopTextView, StatusIconIndentAndPosition)
{
    struct Case { const char* icon; bool centred; float indent; std::optional<float> iconY; };
    // An empty icon name gives no indent and no icon. A known image gives indent 40 and an icon at
    // x 6, 32 wide. When centred the icon sits at y = 100/2 − 16 = 34; otherwise it sits at 0. An
    // unknown name gives indent 8 and no icon.
    const Case cases[] = {
        {"", true, 0.0f, std::nullopt},
        {"icon_ok", true, 40.0f, 100.0f / 2.0f - 16.0f},
        {"icon_notok", false, 40.0f, 0.0f},
        {"no_such_image", true, 8.0f, std::nullopt},
    };
    for (const auto& c : cases) {
        CustomTextView view;
        view.beginEditing();
        view.setStatusIconName(c.icon);
        view.centerStatusIcon(c.centred);
        view.setContentFromPlainText("text");
        // The icon is only laid out once endEditing has run.
        EXPECT_FALSE(view.statusIcon(100)) << c.icon << ": no icon before endEditing";
        view.endEditing();
        ASSERT_EQ(view.runs().size(), 1u);
        EXPECT_EQ(view.runs()[0].indent, c.indent) << c.icon;
        auto icon = view.statusIcon(100);
        ASSERT_EQ(icon.has_value(), c.iconY.has_value()) << c.icon;
        if (icon) {
            EXPECT_EQ(icon->x, 6.0f);
            EXPECT_EQ(icon->y, *c.iconY) << c.icon;
            EXPECT_EQ(icon->size.width, 32.0f);
        }
    }
}

TEST(DesktopTextView, TextOriginBesideIcon)
{
    CustomTextView view;
    // Centred but without an icon: the standard origin.
    EXPECT_FALSE(view.textOriginY(100, 20));
    view.setStatusIconName("icon_ok");
    // The text is centred in the view: (100 − 20) / 2 = 40.
    EXPECT_EQ(view.textOriginY(100, 20), std::optional<float>(40.0f));
    EXPECT_FALSE(view.textOriginY(20, 30)); // text taller than the view
    view.centerStatusIcon(false);
    EXPECT_FALSE(view.textOriginY(100, 20));
}

TEST(DesktopTextView, ImageTable)
{
    // The image table has 13 names. fixedImageSize gives a size only for names in it.
    EXPECT_EQ(imageNames().size(), 13u);
    auto ok = fixedImageSize("icon_ok");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->width, 32.0f);
    auto top = fixedImageSize("background_top");
    ASSERT_TRUE(top);
    EXPECT_EQ(top->height, 85.0f);
    EXPECT_FALSE(fixedImageSize("missing"));
}
} // namespace tests_Desktop_test_desktop_look
