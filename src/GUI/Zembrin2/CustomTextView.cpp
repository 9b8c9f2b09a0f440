/*
 * Holds the names and fixed sizes of the page images, plus a text view that gathers runs during an
 * edit and publishes them at endEditing. Each run copies the current size, bold, alignment and
 * colour, and takes an indent from the status icon's measured width. The drawing side reads
 * runs(), statusIcon and textOriginY, which also depend on the icon name and on the sizer given at
 * construction.
 */
#include "src/GUI/Zembrin2/CustomTextView.h"

namespace Zembrin {

std::optional<ImageSize> fixedImageSize(const std::string& name)
{
    static const std::vector<std::pair<std::string, ImageSize>> sizes = {
        {"background_top", {370, 85}},  {"background_body", {370, 8}},
        {"background_footer", {370, 25}}, {"icon_ok", {32, 32}},
        {"icon_notok", {32, 32}},       {"ZembrinIcon", {16, 16}},
        {"background_label", {4, 23}},
        // Status icons too: the text beside an icon is indented by its width.
        {"under_maintenance", {32, 32}}, {"quillon", {64, 64}}, {"veko", {64, 64}},
        {"device", {64, 64}},
    };
    // A linear search by exact name; names with no fixed size, such as "tick_white", answer none.
    for (const auto& entry : sizes)
        if (entry.first == name)
            return entry.second;
    return std::nullopt;
}

const std::vector<std::string>& imageNames()
{
    static const std::vector<std::string> names = {
        "background_top", "background_body", "background_footer", "icon_ok",
        "icon_notok",     "ZembrinIcon",     "background_label",  "tick_white",
        "popup_arrow",    "quillon",         "under_maintenance", "veko",
        "device",
    };
    return names;
}

CustomTextView::CustomTextView(ImageSizer sizer)
    : mSizer(std::move(sizer)), mFontSize(ColorsAndFonts::smallFontSize())
{
    resetText();
}

void CustomTextView::beginEditing()
{
    // Hides the status icon until endEditing, so statusIcon answers none while a rebuild is in
    // progress.
    mDoUpdate = false;
    resetText();
}

void CustomTextView::resetText()
{
    mCurrent.reset();
    mFontColor = Color::black();
    mAlignment = TextAlignment::Left;
}

void CustomTextView::setContentFromPlainText(const std::string& text)
{
    setString(text, std::nullopt, false);
}

void CustomTextView::addContentFromPlainText(const std::string& text)
{
    setString(text, std::nullopt, true);
}

void CustomTextView::addLink(const std::string& address, const std::string& title)
{
    setString(title, address, true);
}

void CustomTextView::setString(const std::string& text, std::optional<std::string> link, bool append)
{
    TextRun run;
    run.text = text;
    run.fontSize = mFontSize;
    run.bold = mBold;
    run.alignment = mAlignment;
    if (link)
        run.color = ColorsAndFonts::shared().color("linkText").value_or(mFontColor);
    else
        run.color = mFontColor;
    run.link = std::move(link);
    if (hasIconName()) {
        // A missing image still indents by the gap alone.
        float width = 0;
        if (auto size = mSizer ? mSizer(mStatusIconName) : std::nullopt)
            width = size->width;
        // For example, "icon_ok" at 32 wide gives an indent of 40, while a missing image gives 8.
        run.indent = width + kIconGap;
    }

    // The first addition creates the list. A later set (append false) clears what was gathered, so
    // setContentFromPlainText replaces earlier runs and add calls extend them.
    if (!mCurrent)
        mCurrent.emplace();
    else if (!append)
        mCurrent->clear();
    // Empty text adds no run, but the list still exists, so endEditing shows an empty text rather
    // than keeping the old one.
    if (!run.text.empty())
        mCurrent->push_back(std::move(run));
}

void CustomTextView::endEditing()
{
    // Without any addition since beginEditing, the shown text becomes empty.
    if (mCurrent)
        mShown = *mCurrent;
    else
        mShown.clear();
    mDoUpdate = true;
}

std::string CustomTextView::text() const
{
    std::string all;
    for (const auto& run : mShown)
        all += run.text;
    return all;
}

std::optional<CustomTextView::IconPlacement> CustomTextView::statusIcon(float frameHeight) const
{
    if (!mDoUpdate || !hasIconName() || !mSizer)
        return std::nullopt;
    auto size = mSizer(mStatusIconName);
    if (!size)
        return std::nullopt;
    IconPlacement icon;
    icon.name = mStatusIconName;
    icon.size = *size;
    // Centring in a frame 100 high with a 32-high icon gives y 34.
    icon.y = mCenterIcon ? frameHeight / 2.0f - size->height / 2.0f : 0.0f;
    return icon;
}

std::optional<float> CustomTextView::textOriginY(float frameHeight, float textHeight) const
{
    if (!mCenterIcon || !hasIconName())
        return std::nullopt;
    // A frame 100 high with text 40 high gives an origin of 30; text as tall as the frame or
    // taller answers none.
    const float origin = (frameHeight - textHeight) / 2.0f;
    if (origin > 0)
        return origin;
    return std::nullopt;
}

} // namespace Zembrin
