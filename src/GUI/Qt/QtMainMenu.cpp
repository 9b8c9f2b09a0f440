/*
 * Builds the Qt side of the application menu and the header's language pop-up. QtMainMenu wraps a
 * MainMenu model: the model's change callback rebuilds the QMenu, and choosing an action hands the
 * item's index back to the model. DelegateMenuLink, one host for such a model, forwards commands
 * to the application delegate once attached. The pop-up uses one process-wide proxy style, and its
 * item delegate asks languageItemLook for each row's fill, title position and tick.
 */
#include "src/GUI/Qt/QtMainMenu.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QEnterEvent>
#include <QFrame>
#include <QMouseEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionMenuItem>

#include <algorithm>

#include "src/GUI/Qt/QtLook.h"
#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/ZembrinAppDelegate.h"

namespace Zembrin {

namespace {

// The language list opens over the pop-up with the current item under the
// mouse, without a frame and without the menu's top and bottom margins:
// the first and last items cover them.
class LanguagePopupStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* answer) const override
    {
        // A non-zero value makes the list open over the combo box rather than drop down below it.
        if (hint == SH_ComboBox_Popup)
            return 1;
        if (hint == SH_ComboBox_PopupFrameStyle)
            return QFrame::NoFrame;
        return QProxyStyle::styleHint(hint, option, widget, answer);
    }
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        // With no vertical margin, the taller first and last items reach the list's edges.
        if (metric == PM_MenuVMargin)
            return 0;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

// A widget's style must outlive the widget: one for the process, over a
// copy of the application's style (the proxy owns its base).
QStyle* languagePopupStyle()
{
    // Made once and never deleted, so any pop-up may keep pointing at it. The base is a new
    // instance of the application's style, made by its name.
    static QStyle* style = new LanguagePopupStyle(QStyleFactory::create(QApplication::style()->name()));
    return style;
}

} // namespace

// ---- DelegateMenuLink ----

void DelegateMenuLink::showInstructions(bool withPendingMoves)
{
    // Before attach, or after a null is attached, each command does nothing.
    if (mDelegate)
        mDelegate->showInstructions(withPendingMoves);
}

void DelegateMenuLink::startSync(bool force)
{
    if (mDelegate)
        mDelegate->startSync(force);
}

void DelegateMenuLink::showFirmwareUpdateIntro(bool forced)
{
    if (mDelegate)
        mDelegate->showFirmwareUpdateIntro(forced);
}

void DelegateMenuLink::quit()
{
    if (mQuit)
        mQuit();
}

// ---- QtMenuButton ----

QtMenuButton::QtMenuButton(QWidget* parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setToolTip(QString::fromUtf8(MainMenu::kTooltip));
}

// ---- QtMainMenu ----

QtMainMenu::QtMainMenu(const Localization& localization, NotificationCenter& notifications, MainMenuHost& host,
                       Tray tray)
    : mNotifications(notifications), mModel(localization, host)
{
    // The callback is set before the first rebuild, so every later change of the model also
    // reaches the menu.
    mModel.setChanged([this] { rebuild(); });
    rebuild();
    // On each language notification the model's items are built again in the new language.
    mLanguageToken = mNotifications.observe(kLanguageChanged, [this] { mModel.populate(); });
    // Tray::Never, or a desktop without a tray, leaves mTray null and the menu reachable only
    // through attached buttons.
    if (tray == Tray::IfAvailable && QSystemTrayIcon::isSystemTrayAvailable()) {
        mTray = std::make_unique<QSystemTrayIcon>();
        mTray->setIcon(QIcon(Images::shared().image(MainMenu::kIcon)));
        mTray->setToolTip(QString::fromUtf8(MainMenu::kTooltip));
        mTray->setContextMenu(&mMenu);
        // Where a click on the icon is not a context click it opens the
        // same menu.
        QObject::connect(mTray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
            if (why == QSystemTrayIcon::Trigger)
                mMenu.popup(QCursor::pos());
        });
        mTray->show();
    }
}

QtMainMenu::~QtMainMenu()
{
    // The observer and the change callback both capture this; both are removed first so neither
    // can run on a half-destroyed menu.
    mNotifications.remove(mLanguageToken);
    mModel.setChanged(nullptr);
    // The tray is shown using mMenu as its context menu, so it goes first while the menu still
    // exists.
    mTray.reset();
}

void QtMainMenu::attachButton(QAbstractButton& button)
{
    QAbstractButton* at = &button;
    // The menu opens at the button's bottom-left corner in screen coordinates: for a 30-tall
    // button, that is its local point (0, 30).
    QObject::connect(at, &QAbstractButton::clicked, this,
                     [this, at] { mMenu.popup(at->mapToGlobal(QPoint(0, at->height()))); });
}

QAction* QtMainMenu::action(std::size_t index)
{
    // An index past the end answers nullptr instead of failing.
    return index < mActions.size() ? mActions[index] : nullptr;
}

void QtMainMenu::rebuild()
{
    const auto& items = mModel.items();
    // The items keep their places; only a change of their number makes new
    // actions, so an action never goes while it is being triggered.
    if (mActions.size() != items.size()) {
        mMenu.clear();
        mActions.clear();
        for (std::size_t i = 0; i < items.size(); ++i) {
            // Separators also get an entry, so the action at index i always matches the model's
            // item i.
            QAction* action = items[i].separator() ? mMenu.addSeparator() : mMenu.addAction(QString());
            if (!items[i].separator())
                QObject::connect(action, &QAction::triggered, this, [this, i] { mModel.choose(i); });
            mActions.push_back(action);
        }
    }
    // Runs on every rebuild, including when actions are reused, so titles and enabled states
    // always follow the model.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].separator())
            continue;
        mActions[i]->setText(QString::fromStdString(items[i].title));
        mActions[i]->setEnabled(items[i].enabled);
    }
}

// ---- QtLanguagePopup ----

QtLanguagePopup::QtLanguagePopup(QWidget* parent) : QComboBox(parent)
{
    setStyle(languagePopupStyle());
    setMouseTracking(true);
    setItemDelegate(new QtLanguageItemDelegate(*this));
    QAbstractItemView* list = view();
    list->setFrameShape(QFrame::NoFrame);
    QPalette dark = list->palette();
    // The container behind the list gets the same dark palette, so no light border shows around
    // the items.
    for (auto role : {QPalette::Base, QPalette::Window})
        dark.setColor(role, Qt::black);
    dark.setColor(QPalette::Text, Qt::white);
    list->setPalette(dark);
    if (QWidget* container = list->parentWidget())
        container->setPalette(dark);
}

void QtLanguagePopup::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (mHovered) {
        painter.setPen(QColor(170, 170, 170));
        painter.setBrush(Qt::NoBrush);
        // The half-point inset puts the one-pixel antialiased line on pixel centres, keeping it
        // sharp.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    }
    const QPixmap arrow = Images::shared().image("popup_arrow");
    const QRectF arrowBox(0, 9, 6, 8);
    if (!arrow.isNull()) {
        // The picture keeps its proportions inside its box.
        QSizeF size = arrow.size();
        // A 12 by 12 arrow becomes 6 by 6 inside the 6 by 8 box and is centred at (0, 10).
        size.scale(arrowBox.size(), Qt::KeepAspectRatio);
        const QRectF target(arrowBox.x() + (arrowBox.width() - size.width()) / 2,
                            arrowBox.y() + (arrowBox.height() - size.height()) / 2, size.width(), size.height());
        painter.drawPixmap(target, arrow, QRectF(arrow.rect()));
    }
    painter.setFont(appFont(ColorsAndFonts::smallFontSize()));
    painter.setPen(Qt::white);
    // The title starts 10 points in, just past the arrow, and stops 2 points short of the right
    // edge.
    painter.drawText(QRect(10, 0, width() - 12, height()), Qt::AlignVCenter | Qt::AlignLeft, currentText());
}

void QtLanguagePopup::enterEvent(QEnterEvent* event)
{
    mHovered = true;
    update();
    QComboBox::enterEvent(event);
}

void QtLanguagePopup::leaveEvent(QEvent* event)
{
    mHovered = false;
    update();
    QComboBox::leaveEvent(event);
}

void QtLanguagePopup::mouseMoveEvent(QMouseEvent* event)
{
    // The last 7 points keep the ordinary cursor.
    setCursor(event->position().x() < width() - 7 ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QComboBox::mouseMoveEvent(event);
}

// ---- QtLanguageItemDelegate ----

QtLanguageItemDelegate::QtLanguageItemDelegate(QComboBox& popup) : QStyledItemDelegate(&popup), mPopup(popup) {}

QPixmap QtLanguageItemDelegate::onStateImage()
{
    QStyle* style = QApplication::style();
    const int width = std::max(1, style->pixelMetric(QStyle::PM_IndicatorWidth));
    const int height = std::max(1, style->pixelMetric(QStyle::PM_IndicatorHeight));
    QPixmap mark(width, height);
    mark.fill(Qt::transparent);
    QPainter painter(&mark);
    QStyleOptionMenuItem option;
    option.rect = mark.rect();
    option.state = QStyle::State_On | QStyle::State_Enabled;
    option.checkType = QStyleOptionMenuItem::NonExclusive;
    option.checked = true;
    for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        option.palette.setColor(role, Qt::black);
    style->drawPrimitive(QStyle::PE_IndicatorMenuCheckMark, &option, &painter);
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    // SourceAtop paints only where the check mark is opaque, turning the mark black and leaving
    // the rest transparent.
    painter.fillRect(mark.rect(), Qt::black);
    return mark;
}

QSize QtLanguageItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const int count = index.model() ? index.model()->rowCount() : 0;
    // A width of 1 is passed because only the height is used here; the row and count let the look
    // make the first and last items taller.
    const LanguageItemLook look = languageItemLook(std::size_t(index.row()), std::size_t(count), 1,
                                                   QtLanguagePopup::kItemHeight, false, false);
    const QFontMetrics metrics(appFont(ColorsAndFonts::smallFontSize()));
    const int titleWidth = metrics.horizontalAdvance(index.data(Qt::DisplayRole).toString());
    (void)option;
    // The row is at least as wide as the pop-up. Otherwise it is wide enough for the title plus 20
    // points: a title at x 20 that is 60 wide needs 100.
    return QSize(std::max(mPopup.width(), int(look.titleX) + titleWidth + 20), int(look.rect.height));
}

void QtLanguageItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const
{
    const int count = index.model() ? index.model()->rowCount() : 0;
    const bool highlighted = option.state & QStyle::State_Selected;
    const bool current = index.row() == mPopup.currentIndex();
    const LanguageItemLook look = languageItemLook(std::size_t(index.row()), std::size_t(count), option.rect.width(),
                                                   QtLanguagePopup::kItemHeight, highlighted, current);
    // The cell is the grown rectangle; the item's own frame starts where
    // the look puts it inside.
    const QPointF origin(option.rect.left() - look.rect.x, option.rect.top() - look.rect.y);
    painter->save();
    // The clip keeps the fill and tick from spilling into neighbouring rows.
    painter->setClipRect(option.rect);
    painter->fillRect(option.rect, toQColor(look.fill));
    const QFont font = appFont(ColorsAndFonts::smallFontSize());
    painter->setFont(font);
    painter->setPen(toQColor(look.title));
    const QFontMetricsF metrics(font);
    // drawText at a point places the baseline, so the ascent is added to turn the look's
    // top-of-text y into a baseline.
    painter->drawText(origin + QPointF(look.titleX, look.titleY + metrics.ascent()),
                      index.data(Qt::DisplayRole).toString());
    if (look.tickImage) {
        // The special name asks for the drawn check mark; any other name comes from the image
        // cache.
        const QPixmap tick = *look.tickImage == LanguageItemLook::kItemOnStateImage
                                 ? onStateImage()
                                 : Images::shared().image(*look.tickImage);
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        // The tick is drawn into a 10 by 10 square at (5, 5) of the item's frame, whatever the
        // image's own size.
        painter->drawPixmap(QRectF(origin + QPointF(5, 5), QSizeF(10, 10)), tick, QRectF(tick.rect()));
    }
    // Restoring undoes the clip, pen and font so the view's next row starts from a clean painter.
    painter->restore();
}

} // namespace Zembrin
