#pragma once

// The read-only rich text of a page as runs of text, free of any drawing
// toolkit. A page rebuilds it whole at each refresh: beginEditing, settings
// (size, bold, colour, alignment, icon, centring), each applying to the
// text added after it, set/add/link, endEditing. Until endEditing the view
// keeps showing its old text. The Qt side draws the shown runs.
//
// Main thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/GUI/Zembrin2/ColorsAndFonts.h"

namespace Zembrin {

enum class TextAlignment { Left = 0, Right, Center, Justified };

struct ImageSize {
    float width = 0;
    float height = 0;
};

// The image cache's names and the sizes it gives them; images that keep
// the size of their file answer none here and are measured by the painter.
std::optional<ImageSize> fixedImageSize(const std::string& name);
const std::vector<std::string>& imageNames();

struct TextRun {
    std::string text;
    float fontSize = 0;
    bool bold = false;
    Color color;
    TextAlignment alignment = TextAlignment::Left;
    // Head and first-line indent: the status icon's width + 8, or 0.
    float indent = 0;
    // The address of a link run; link runs are drawn in "linkText" without
    // underline and with the pointing-hand cursor.
    std::optional<std::string> link;
};

class CustomTextView {
public:
    // Answers an image's size, none for a missing image.
    using ImageSizer = std::function<std::optional<ImageSize>(const std::string&)>;

    static constexpr float kIconX = 6.0f;
    static constexpr float kIconGap = 8.0f;

    explicit CustomTextView(ImageSizer sizer = fixedImageSize);

    void beginEditing();
    // Drops the text being built; black, left aligned. Size, bold, icon and
    // centring keep their values.
    void resetText();
    void setContentFromPlainText(const std::string& text);
    void addContentFromPlainText(const std::string& text);
    void addLink(const std::string& address, const std::string& title);
    void endEditing();

    void centerStatusIcon(bool on) { mCenterIcon = on; }
    void setAlign(TextAlignment alignment) { mAlignment = alignment; }
    void setFontSize(float size) { mFontSize = size; }
    void setBoldFont(bool on) { mBold = on; }
    void setFontColor(const Color& color) { mFontColor = color; }
    void setStatusIconName(const std::string& name) { mStatusIconName = name; }

    float fontSize() const { return mFontSize; }
    bool boldFont() const { return mBold; }
    const Color& fontColor() const { return mFontColor; }
    const std::string& statusIconName() const { return mStatusIconName; }
    bool centerIcon() const { return mCenterIcon; }

    // What the view shows (after the last endEditing).
    const std::vector<TextRun>& runs() const { return mShown; }
    std::string text() const;
    // What is being built, none before the first addition.
    const std::optional<std::vector<TextRun>>& currentText() const { return mCurrent; }

    // The status icon is drawn only after endEditing and only when named
    // and found: at x 6, centred in the frame or at the top (y 0).
    struct IconPlacement {
        std::string name;
        float x = kIconX;
        float y = 0;
        ImageSize size;
    };
    std::optional<IconPlacement> statusIcon(float frameHeight) const;
    // The text's vertical origin when it is centred beside the icon; none
    // where the standard origin holds.
    std::optional<float> textOriginY(float frameHeight, float textHeight) const;

private:
    void setString(const std::string& text, std::optional<std::string> link, bool append);
    bool hasIconName() const { return !mStatusIconName.empty(); }

    ImageSizer mSizer;
    std::optional<std::vector<TextRun>> mCurrent;
    std::vector<TextRun> mShown;
    std::string mStatusIconName;
    bool mCenterIcon = true;
    bool mDoUpdate = false;
    float mFontSize;
    bool mBold = false;
    TextAlignment mAlignment = TextAlignment::Left;
    Color mFontColor = Color::black();
};

} // namespace Zembrin
