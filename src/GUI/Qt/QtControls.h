#pragma once

// The controls of the main window's pages over Qt Widgets, each drawing one
// neutral model of src/GUI/Zembrin2: the rich text view (runs, links, status
// icon), the buttons, the header label, the progress bar and the coloured
// box. A page calls refresh() on its controls after it changed their models.
//
// Main thread only.

#include <QAbstractButton>
#include <QPixmap>
#include <QTextDocument>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/GUI/Zembrin2/ColorsAndFonts.h"
#include "src/GUI/Zembrin2/CustomTextView.h"
#include "src/GUI/Zembrin2/ProgressBar.h"

namespace Zembrin {

class Localization;
class UrlOpener;

// Draws a CustomTextView: its runs (size, bold, colour, alignment, indent),
// links in "linkText" without underline and with the pointing hand, and its
// status icon where the model places it. Read-only: no caret, no selection.
// A click on a link goes to the link handler (the page), and to the URL
// opener when the handler does not take it. Presses elsewhere pass on to the
// window, which is dragged by its background.
class QtTextView : public QWidget {
public:
    // True when the page handled the link.
    using LinkHandler = std::function<bool(const std::string& address)>;

    // Left and right padding of each line, as a text container keeps.
    static constexpr int kLinePadding = 5;

    QtTextView(const CustomTextView& model, QWidget* parent = nullptr);

    void setLinkHandler(LinkHandler handler) { mLinkHandler = std::move(handler); }
    void setUrlOpener(UrlOpener* opener) { mUrlOpener = opener; }
    // Takes the model's shown runs and icon; redraws when they changed.
    void refresh();

    const CustomTextView& model() const { return mModel; }
    QString plainText() const { return mDocument.toPlainText(); }
    // The height the text takes at the view's width, wrapped lines and all
    // (laid out at the width it has now, even before Qt sends the resize).
    int textHeight();
    // The lines the text takes at the view's width, wrapped lines and all.
    int lineCount();
    // Where the text starts, in the view's coordinates.
    QPointF textOrigin() const;
    // How far down from the view's top its drawing reaches: the text where
    // it is drawn (centred beside its icon, or from the top) and the icon.
    int drawnHeight();
    // The address of the link under a point, empty for none.
    std::string linkAt(const QPointF& point) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void rebuild();
    void layoutWidth();
    void activate(const std::string& address);

    const CustomTextView& mModel;
    QTextDocument mDocument;
    std::vector<TextRun> mRuns;
    std::optional<CustomTextView::IconPlacement> mIcon;
    std::string mIconName;
    bool mCenterIcon = true;
    bool mBuilt = false;
    std::string mPressedLink;
    LinkHandler mLinkHandler;
    UrlOpener* mUrlOpener = nullptr;
};

// A push button with its title in the application font at the small size,
// in its font colour (white while none is set), and the pointing hand over
// its bounds less the bottom 5 points. The title is drawn over an optional
// background image.
class QtCustomButton : public QAbstractButton {
public:
    explicit QtCustomButton(QWidget* parent = nullptr);

    void updateTitle(const std::string& title);
    // Takes effect with the next updateTitle().
    void setFontColor(std::optional<Color> color) { mFontColor = std::move(color); }
    void setBackground(const QPixmap& image) { mBackground = image; update(); }
    const QColor& titleColor() const { return mTitleColor; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    std::optional<Color> mFontColor;
    QColor mTitleColor = Qt::white;
    QPixmap mBackground;
};

// A button that shows "bigButton_hover.png" while the mouse is over it in
// the active window and "bigButton_normal.png" otherwise, its title on top.
class QtHoverButton : public QAbstractButton {
public:
    explicit QtHoverButton(QWidget* parent = nullptr);
    bool hovered() const { return mHovered; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool mHovered = false;
};

// A page's header: white text in the medium size, first line indented by
// 10 points, lines at least 18 high, over the "background_label" pattern
// aligned to the window.
class QtLabel : public QWidget {
public:
    static constexpr int kIndent = 10;
    static constexpr int kMinLineHeight = 18;

    explicit QtLabel(QWidget* parent = nullptr);
    void setString(const std::string& text);
    QString text() const { return mText; }
    // What the line shows: the text, cut with an ellipsis to the line.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int lineWidth() const;
    QString mText;
};

// Draws a ProgressBar: the white rounded frame with its inner shadow, the
// fill in the model's colour with its darkening gradient, the light grey
// outline, and the label (white over the fill, grey beyond).
class QtProgressBar : public QWidget {
public:
    static constexpr int kWidgetHeight = 24;

    QtProgressBar(const ProgressBar& model, const Localization& localization, QWidget* parent = nullptr);
    // Repaints only when the level or the label differs from what is drawn:
    // a battery read every 30 s mostly reads the same level.
    void refresh();
    QString labelText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const ProgressBar& mModel;
    const Localization& mLocalization;
    // The level and label of the last painting.
    std::optional<std::pair<int, QString>> mDrawn;
};

// The coloured box behind a group of controls, styles 0 to 3 (3 and any
// other value draw nothing, so the page shows through).
class QtBorderedView : public QWidget {
public:
    explicit QtBorderedView(QWidget* parent = nullptr);
    BorderedView& model() { return mModel; }
    void setBgColor(int style)
    {
        if (style == mModel.bgColor())
            return;
        mModel.setBgColor(style);
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    BorderedView mModel;
};

} // namespace Zembrin
