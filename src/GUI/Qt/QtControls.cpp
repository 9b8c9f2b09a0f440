/*
 * Draws the neutral Zembrin2 models as Qt widgets: a rich text view, two kinds of buttons, a
 * header label, a progress bar and a coloured box. QtTextView copies its model's runs and icon on
 * refresh(), rebuilds a QTextDocument from them only when something differs, and lays that
 * document out at the view's width before measuring or painting. Mouse events in the text view are
 * taken only for presses on a link; every other press, move and release is ignored, so it reaches
 * the parent. QtProgressBar remembers the level and label it last painted, so refresh() can skip
 * repaints that would look the same.
 */
#include "src/GUI/Qt/QtControls.h"

#include <algorithm>
#include <cmath>

#include <QAbstractTextDocumentLayout>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextCursor>

#include "src/GUI/Qt/QtLook.h"
#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/Platform.h"

namespace Zembrin {

namespace {

// Field-by-field equality of two run lists; refresh() uses it to skip rebuilding a document that
// would come out identical.
bool sameRuns(const std::vector<TextRun>& a, const std::vector<TextRun>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const TextRun& x = a[i];
        const TextRun& y = b[i];
        if (x.text != y.text || x.fontSize != y.fontSize || x.bold != y.bold || x.color != y.color ||
            x.alignment != y.alignment || x.indent != y.indent || x.link != y.link)
            return false;
    }
    return true;
}

// Any alignment without its own case, Left included, maps to Qt::AlignLeft.
Qt::Alignment toQtAlignment(TextAlignment alignment)
{
    switch (alignment) {
    case TextAlignment::Right:
        return Qt::AlignRight;
    case TextAlignment::Center:
        return Qt::AlignHCenter;
    case TextAlignment::Justified:
        return Qt::AlignJustify;
    default:
        return Qt::AlignLeft;
    }
}

QTextBlockFormat blockFormat(const TextRun& run)
{
    QTextBlockFormat format;
    format.setAlignment(toQtAlignment(run.alignment));
    format.setLeftMargin(run.indent);
    return format;
}

// Underline is turned off explicitly so that links look like the surrounding text, differing only
// in their colour.
QTextCharFormat charFormat(const TextRun& run)
{
    QTextCharFormat format;
    format.setFont(appFont(run.fontSize, run.bold));
    format.setForeground(toQColor(run.color));
    format.setFontUnderline(false);
    if (run.link) {
        format.setAnchor(true);
        format.setAnchorHref(QString::fromStdString(*run.link));
    }
    return format;
}

} // namespace

// ---- QtTextView ----

QtTextView::QtTextView(const CustomTextView& model, QWidget* parent) : QWidget(parent), mModel(model)
{
    mDocument.setDocumentMargin(0);
    mDocument.setUndoRedoEnabled(false);
    mDocument.setDefaultFont(appFont(ColorsAndFonts::smallFontSize()));
    setMouseTracking(true);
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::NoFocus);
    refresh();
}

void QtTextView::refresh()
{
    // Only the icon's presence is compared, not its placement; resizeEvent takes the placement
    // anew when the height changes.
    const bool iconChanged = mIconName != mModel.statusIconName() || mCenterIcon != mModel.centerIcon() ||
                             mIcon.has_value() != mModel.statusIcon(static_cast<float>(height())).has_value();
    // The first call always builds, because mBuilt is still false then.
    if (mBuilt && !iconChanged && sameRuns(mRuns, mModel.runs()))
        return;
    mRuns = mModel.runs();
    mIconName = mModel.statusIconName();
    mCenterIcon = mModel.centerIcon();
    mIcon = mModel.statusIcon(static_cast<float>(height()));
    rebuild();
    update();
}

void QtTextView::rebuild()
{
    mBuilt = true;
    mDocument.clear();
    QTextCursor cursor(&mDocument);
    // For example, runs "Title\n" (centred) and "Body" (left) give lines "Title" and "" for the
    // first run: "Title" sets the centred format, and the empty second line opens a new block
    // without setting one; "Body" then finds blockStart true and makes that block left-aligned.
    bool blockStart = true;
    for (const TextRun& run : mRuns) {
        const QTextCharFormat format = charFormat(run);
        const QString text = QString::fromStdString(run.text);
        const QStringList lines = text.split(QLatin1Char('\n'));
        for (int i = 0; i < lines.size(); ++i) {
            if (i > 0) {
                cursor.insertBlock(blockFormat(run));
                blockStart = true;
            }
            // A paragraph takes its alignment and indent from the run
            // that starts it.
            if (blockStart && !lines[i].isEmpty()) {
                cursor.setBlockFormat(blockFormat(run));
                blockStart = false;
            }
            // Empty pieces come from a leading, trailing or doubled '\n' and only mark a block
            // break.
            if (!lines[i].isEmpty())
                cursor.insertText(lines[i], format);
        }
    }
    layoutWidth();
}

void QtTextView::layoutWidth()
{
    // The text is narrower than the view by the padding on both sides; a view narrower than 10
    // gets width 0 instead of a negative one.
    mDocument.setTextWidth(std::max(0, width() - 2 * kLinePadding));
}

void QtTextView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutWidth();
    // The icon placement depends on the height, so it is read again here; refresh() alone would
    // not notice a move while presence and name stay the same.
    mIcon = mModel.statusIcon(static_cast<float>(height()));
}

int QtTextView::textHeight()
{
    // Setting the width first makes the height match the width the view has now.
    layoutWidth();
    return static_cast<int>(std::ceil(mDocument.size().height()));
}

int QtTextView::lineCount()
{
    layoutWidth();
    // Laying the document out at its width lays out each block's lines.
    mDocument.size();
    int lines = 0;
    for (QTextBlock block = mDocument.begin(); block.isValid(); block = block.next())
        if (const QTextLayout* layout = block.layout())
            lines += layout->lineCount();
    return lines;
}

QPointF QtTextView::textOrigin() const
{
    const float textHeight = static_cast<float>(mDocument.size().height());
    auto y = mModel.textOriginY(static_cast<float>(height()), textHeight);
    // With no origin from the model the text starts at the top; x is always the left padding.
    return QPointF(kLinePadding, y ? *y : 0.0);
}

int QtTextView::drawnHeight()
{
    const int text = textHeight();
    // For example, origin y 12.3 rounds up to 13; with 40 of text the bottom is 53, and an icon at
    // y 10 and 48 high raises it to 58.
    int bottom = static_cast<int>(std::ceil(textOrigin().y())) + text;
    // At the height the view has now, which its resize may not have told
    // the icon yet.
    if (const auto icon = mModel.statusIcon(static_cast<float>(height())))
        bottom = std::max(bottom, static_cast<int>(std::ceil(icon->y + icon->size.height)));
    return bottom;
}

void QtTextView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // The icon is painted before the text, so the text lies over it where they overlap.
    if (mIcon) {
        const QPixmap icon = Images::shared().image(mIcon->name);
        // A missing image draws nothing.
        if (!icon.isNull())
            painter.drawPixmap(QRectF(mIcon->x, mIcon->y, mIcon->size.width, mIcon->size.height), icon,
                               QRectF(icon.rect()));
    }
    // The document is drawn in its own coordinates, so the painter is moved to where the text
    // starts.
    painter.translate(textOrigin());
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette.setColor(QPalette::Text, Qt::black);
    mDocument.documentLayout()->draw(&painter, context);
}

std::string QtTextView::linkAt(const QPointF& point) const
{
    // The point is shifted into document coordinates, the reverse of the paint translation;
    // anchorAt gives an empty string off every link.
    const QString href = mDocument.documentLayout()->anchorAt(point - textOrigin());
    return href.toStdString();
}

void QtTextView::mouseMoveEvent(QMouseEvent* event)
{
    setCursor(linkAt(event->position()).empty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
    // Moves are ignored unless a link press is in progress, so the parent still receives the moves
    // of a background drag.
    if (mPressedLink.empty())
        event->ignore();
}

void QtTextView::leaveEvent(QEvent* event)
{
    setCursor(Qt::ArrowCursor);
    QWidget::leaveEvent(event);
}

void QtTextView::mousePressEvent(QMouseEvent* event)
{
    // A press with any button other than the left clears the pressed link, so its release cannot
    // activate anything.
    mPressedLink = event->button() == Qt::LeftButton ? linkAt(event->position()) : std::string();
    // Off the links the press belongs to the window's background.
    if (mPressedLink.empty())
        event->ignore();
}

void QtTextView::mouseReleaseEvent(QMouseEvent* event)
{
    // The pressed link is cleared before anything is handled, so each press activates at most
    // once.
    const std::string pressed = mPressedLink;
    mPressedLink.clear();
    if (pressed.empty()) {
        event->ignore();
        return;
    }
    // The link fires only when the left button is released over the same link it was pressed on;
    // moving off it first cancels the click.
    if (event->button() == Qt::LeftButton && linkAt(event->position()) == pressed)
        activate(pressed);
}

void QtTextView::activate(const std::string& address)
{
    // A handler returning true keeps the address away from the opener; with neither a handler nor
    // an opener set, the click does nothing.
    if (mLinkHandler && mLinkHandler(address))
        return;
    if (mUrlOpener)
        mUrlOpener->open(address);
}

// ---- QtCustomButton ----

QtCustomButton::QtCustomButton(QWidget* parent) : QAbstractButton(parent)
{
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
    setFont(appFont(ColorsAndFonts::smallFontSize()));
}

void QtCustomButton::updateTitle(const std::string& title)
{
    // The colour is fixed here and not in paintEvent, which is why setFontColor waits for the next
    // title.
    mTitleColor = mFontColor ? toQColor(*mFontColor) : QColor(Qt::white);
    setText(QString::fromStdString(title));
    update();
}

void QtCustomButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    if (!mBackground.isNull())
        painter.drawPixmap(rect(), mBackground);
    painter.setFont(appFont(ColorsAndFonts::smallFontSize()));
    // A pressed button dims its title; darker(130) divides the brightness by 1.3.
    painter.setPen(isDown() ? mTitleColor.darker(130) : mTitleColor);
    painter.drawText(rect(), Qt::AlignCenter, text());
}

void QtCustomButton::mouseMoveEvent(QMouseEvent* event)
{
    // For example, on a button 30 high the hand shows for y below 25 and the arrow over the bottom
    // 5.
    const bool overHand = event->position().y() < height() - 5;
    setCursor(overHand ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QAbstractButton::mouseMoveEvent(event);
}

// ---- QtHoverButton ----

QtHoverButton::QtHoverButton(QWidget* parent) : QAbstractButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
}

void QtHoverButton::enterEvent(QEnterEvent* event)
{
    // Entering while another window is active does not light the button; leaving always clears it.
    if (window()->isActiveWindow()) {
        mHovered = true;
        update();
    }
    QAbstractButton::enterEvent(event);
}

void QtHoverButton::leaveEvent(QEvent* event)
{
    mHovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void QtHoverButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QPixmap image =
        Images::shared().resourceImage(mHovered ? "bigButton_hover.png" : "bigButton_normal.png");
    if (!image.isNull())
        painter.drawPixmap(rect(), image);
    painter.setFont(appFont(ColorsAndFonts::mediumFontSize(), true));
    painter.setPen(Qt::white);
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// ---- QtLabel ----

QtLabel::QtLabel(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
}

void QtLabel::setString(const std::string& text)
{
    const QString changed = QString::fromStdString(text);
    // An unchanged string schedules no repaint.
    if (changed == mText)
        return;
    mText = changed;
    update();
}

void QtLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QPixmap pattern = Images::shared().image("background_label");
    if (!pattern.isNull()) {
        // The pattern keeps to the window, wherever the label sits.
        painter.setBrushOrigin(-mapTo(window(), QPoint(0, 0)));
        painter.fillRect(rect(), QBrush(pattern));
    }
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(Qt::white);
    const QFont font = appFont(ColorsAndFonts::mediumFontSize());
    painter.setFont(font);
    const int lineHeight = std::max(kMinLineHeight, QFontMetrics(font).height());
    // With kIndent 10 and padding 5 the line starts at x 15, 2 below the top, and is at least 18
    // high.
    const QRect firstLine(kIndent + QtTextView::kLinePadding, 2, lineWidth(), lineHeight);
    painter.drawText(firstLine, Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

int QtLabel::lineWidth() const
{
    // For example, a width of 300 leaves 300 − 10 − 2·5 = 280 for the text.
    return width() - kIndent - 2 * QtTextView::kLinePadding;
}

QString QtLabel::shownText() const
{
    // A header longer than its line (a long device name) ends in an
    // ellipsis rather than at whatever letter the edge cuts.
    return QFontMetrics(appFont(ColorsAndFonts::mediumFontSize())).elidedText(mText, Qt::ElideRight, lineWidth());
}

// ---- QtProgressBar ----

QtProgressBar::QtProgressBar(const ProgressBar& model, const Localization& localization, QWidget* parent)
    : QWidget(parent), mModel(model), mLocalization(localization)
{
    setFocusPolicy(Qt::NoFocus);
}

QString QtProgressBar::labelText() const
{
    auto text = mModel.labelText(mLocalization);
    return text ? QString::fromStdString(*text) : QString();
}

void QtProgressBar::refresh()
{
    // mDrawn is set only by paintEvent, so until the first paint every refresh schedules one.
    if (mDrawn && mDrawn->first == mModel.progressPercent() && mDrawn->second == labelText())
        return;
    update();
}

void QtProgressBar::paintEvent(QPaintEvent*)
{
    // The state is recorded at paint time, so later refresh() calls compare against what is
    // actually on screen.
    mDrawn.emplace(mModel.progressPercent(), labelText());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const float boundsWidth = static_cast<float>(width());
    const BarRect outer = mModel.outerShape(0, 0, boundsWidth);
    const BarRect fill = mModel.fillShape(0, 0, boundsWidth);
    const QRectF outerRect(outer.x, outer.y, outer.width, outer.height);
    const QRectF fillRect(fill.x, fill.y, fill.width, fill.height);
    QPainterPath outerPath;
    outerPath.addRoundedRect(outerRect, ProgressBar::kCornerRadius, ProgressBar::kCornerRadius);

    painter.fillPath(outerPath, Qt::white);
    // The inner shadow: the frame's edge darkened, fading inwards over the
    // shadow's blur radius.
    painter.save();
    painter.setClipPath(outerPath);
    // Each pen is centred on the outline and the clip keeps its inner half, so stroke n darkens a
    // band n deep; the edge gets all seven layers of alpha 9 and the band 6 to 7 inward only one,
    // which makes the shade fade inwards.
    for (int spread = 7; spread >= 1; --spread) {
        painter.strokePath(outerPath, QPen(QColor(64, 64, 64, 9), 2.0 * spread));
    }
    // Restoring drops the frame clip before the fill and the label are drawn.
    painter.restore();

    if (fill.width > 0) {
        QPainterPath fillPath;
        fillPath.addRoundedRect(fillRect, ProgressBar::kCornerRadius, ProgressBar::kCornerRadius);
        painter.fillPath(fillPath, namedQColor(mModel.barColorName()));
        // The gradient runs from the fill's bottom edge (alpha 51) up to its top (transparent),
        // darkening the fill towards the bottom.
        QLinearGradient shade(fillRect.bottomLeft(), fillRect.topLeft());
        shade.setColorAt(0.0, QColor(0, 0, 0, 51));
        shade.setColorAt(1.0, QColor(0, 0, 0, 0));
        painter.fillPath(fillPath, shade);
    }

    // The outline is stroked after the fill, so the fill never covers the frame's edge.
    painter.strokePath(outerPath, QPen(QColor(170, 170, 170), 1.0));

    const QString label = labelText();
    if (label.isEmpty())
        return;
    painter.setFont(appFont(ColorsAndFonts::tinyFontSize(), true));
    painter.setPen(namedQColor("greyText"));
    painter.drawText(outerRect, Qt::AlignCenter, label);
    // The white copy shows over the fill only; beyond it the grey one is
    // left, readable on the white frame.
    const BarRect clip = mModel.whiteLabelClip(0, 0, boundsWidth);
    QPainterPath clipPath;
    clipPath.addRoundedRect(QRectF(clip.x, clip.y, clip.width, clip.height), ProgressBar::kCornerRadius,
                            ProgressBar::kCornerRadius);
    // The clip is the model's rounded rectangle; the painter goes out of scope after this, so the
    // clip does not persist.
    painter.setClipPath(clipPath);
    painter.setPen(Qt::white);
    painter.drawText(outerRect, Qt::AlignCenter, label);
}

// ---- QtBorderedView ----

QtBorderedView::QtBorderedView(QWidget* parent) : QWidget(parent) {}

void QtBorderedView::paintEvent(QPaintEvent*)
{
    const BorderedStyle style = mModel.style();
    // With no fill the box draws nothing, frame included.
    if (!style.fill)
        return;
    QPainter painter(this);
    painter.fillRect(rect(), namedQColor(*style.fill));
    if (style.frame) {
        painter.setPen(QPen(namedQColor(*style.frame), 1.0));
        painter.setBrush(Qt::NoBrush);
        // Insetting by half a pixel puts the 1-pixel line on pixel centres, just inside the
        // widget.
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
}

} // namespace Zembrin
