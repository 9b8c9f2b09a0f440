/*
 * Qt widgets behind the notification and help surfaces: each constructor builds the child widget,
 * which the window owns through Qt's parenting, and the surface's calls are forwarded to QWidget.
 * Screen queries read the primary screen and give nothing, or zero, when Qt has none. The panel
 * reports every close, whatever caused it, through the callback given to setClosing.
 */
#include "src/GUI/Qt/QtSmallWindows.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

namespace Zembrin {

// No parent: a frameless tool window kept above others, floating on its own.
QtNotificationPanel::QtNotificationPanel() : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setFixedSize(kWidth, kHeight);
    // Without auto-fill the palette's dark window colour would not be painted behind the label.
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, QColor(40, 40, 40));
    setPalette(colours);
    mText = new QLabel(this);
    mText->setAlignment(Qt::AlignCenter);
    // Light grey on the dark panel.
    mText->setStyleSheet("color: rgb(211, 211, 211);");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 0, 10, 0);
    layout->addWidget(mText);
}

void QtNotificationPanel::showInFront()
{
    // Show alone leaves an already visible window where it is in the stacking order; raise and
    // activate bring it forward and give it focus.
    show();
    raise();
    activateWindow();
}

void QtNotificationPanel::setText(const std::string& text)
{
    mText->setText(QString::fromStdString(text));
}

std::optional<WindowRect> QtNotificationPanel::availableScreenArea() const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    const QRect area = screen->availableGeometry();
    // The available geometry leaves out space the desktop reserves, such as panels.
    return WindowRect{double(area.x()), double(area.y()), double(area.width()), double(area.height())};
}

void QtNotificationPanel::closeEvent(QCloseEvent* event)
{
    // Whoever closes the panel, no hide may follow for the text it showed.
    if (mClosing)
        mClosing();
    // The base handler still runs, so the close goes ahead after the callback.
    QWidget::closeEvent(event);
}

QtHelpWindow::QtHelpWindow() : QWidget(nullptr, Qt::Window)
{
    resize(kWidth, kHeight);
    mBrowser = new QTextBrowser(this);
    // The pages are local; a link out of them opens in the user's browser.
    mBrowser->setOpenExternalLinks(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mBrowser);
}

void QtHelpWindow::showInFront()
{
    show();
    raise();
    activateWindow();
}

double QtHelpWindow::screenHeight() const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Zero when Qt reports no primary screen.
    return screen ? screen->geometry().height() : 0;
}

void QtHelpWindow::load(const std::string& url)
{
    mBrowser->setSource(QUrl(QString::fromStdString(url)));
}

} // namespace Zembrin
