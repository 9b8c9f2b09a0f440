#pragma once

// The Qt surfaces of the notification panel and the help window: a
// frameless tool window with one line of light-grey text, and a window whose
// content is a text browser showing the local help page. What they show and
// when is decided by NotificationWindow and HelpWindow.

#include <QLabel>
#include <QTextBrowser>
#include <QWidget>

#include "src/GUI/Zembrin2/SmallWindows.h"

namespace Zembrin {

class QtNotificationPanel : public QWidget, public NotificationSurface {
public:
    static constexpr int kWidth = 300;
    static constexpr int kHeight = 40;

    QtNotificationPanel();

    bool isVisible() const override { return QWidget::isVisible(); }
    void setOpacity(double opacity) override { setWindowOpacity(opacity); }
    void showInFront() override;
    void close() override { QWidget::close(); }
    void setText(const std::string& text) override;
    void moveTo(double x, double y) override { move(int(x), int(y)); }
    double width() const override { return QWidget::width(); }
    std::optional<WindowRect> availableScreenArea() const override;

    // A close ends the pending hide; set once the logic exists.
    void setClosing(std::function<void()> closing) { mClosing = std::move(closing); }
    QString shownText() const { return mText->text(); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QLabel* mText;
    std::function<void()> mClosing;
};

class QtHelpWindow : public QWidget, public HelpSurface {
public:
    static constexpr int kWidth = 480;
    static constexpr int kHeight = 450;

    QtHelpWindow();

    bool isVisible() const override { return QWidget::isVisible(); }
    void setOpacity(double opacity) override { setWindowOpacity(opacity); }
    void showInFront() override;
    void close() override { QWidget::close(); }
    void setTitle(const std::string& title) override { setWindowTitle(QString::fromStdString(title)); }
    void load(const std::string& url) override;
    void moveTo(double x, double y) override { move(int(x), int(y)); }
    double height() const override { return QWidget::height(); }
    double screenHeight() const override;

    QTextBrowser* browser() const { return mBrowser; }

private:
    QTextBrowser* mBrowser;
};

} // namespace Zembrin
