#include "src/GUI/Qt/QtConnectPage.h"

#include <algorithm>

#include <QPainter>
#include <QPainterPath>
#include <QShortcut>

#include "src/GUI/Qt/QtLook.h"

namespace Zembrin {

namespace {
constexpr int kMargin = 20;
constexpr int kInner = MainWindowLogic::kWidth - 2 * kMargin;

const QRect kHeader(0, 10, MainWindowLogic::kWidth, 23);
const QRect kReasons(kMargin, 40, kInner, 84);
const QRect kFirmwareText(kMargin, 126, kInner, 68);
const QRect kUpdateBorder(kMargin, 196, kInner, 56);
const QRect kUpdateLine(0, 0, kInner, 23);
const QRect kUpdateButton(kInner - 110, 28, 110, 26);
const QRect kSgeeText(kMargin, 200, kInner, 20);
const QRect kConnectButton((MainWindowLogic::kWidth - 120) / 2, 258, 120, 30);
const QRect kChargingBar(kMargin, 300, kInner, QtProgressBar::kWidgetHeight);
constexpr int kBarGap = 4;
constexpr int kChargingBarLowest = MainWindowLogic::kBodyHeight - QtProgressBar::kWidgetHeight - kBarGap;
// The note after a firmware update takes the top 50 points the other
// controls leave when they move down.
const QRect kDoneBorder(kMargin, 4, kInner, 44);
const QRect kDoneText(4, 2, kInner - 8, 40);

// The model's layout in its own terms: points from the page's bottom edge.
ConnectPageLayout modelLayout()
{
    ConnectPageLayout layout;
    layout.chargingIndicatorY = static_cast<float>(MainWindowLogic::kBodyHeight - kChargingBar.bottom() - 1);
    layout.doneTextY = static_cast<float>(MainWindowLogic::kBodyHeight - (kDoneBorder.top() + kDoneText.bottom() + 1));
    return layout;
}

} // namespace

// The check's answer redraws the page, which the window does not see.
class QtConnectPage::AnsweringProbe : public HeadProbe {
public:
    AnsweringProbe(HeadProbe& inner, std::function<void()> answered)
        : mInner(inner), mAnswered(std::move(answered))
    {
    }
    void probe(const std::string& url, std::function<void(int)> answer) override
    {
        mInner.probe(url, [answer = std::move(answer), answered = mAnswered](int status) {
            answer(status);
            answered();
        });
    }

private:
    HeadProbe& mInner;
    std::function<void()> mAnswered;
};

// A push button as the model sets it: its title, enabled or not, and its
// own title and background colours where the model gives them (the style's
// grey otherwise). A disabled button is drawn faded.
class QtConnectPage::Button : public QAbstractButton {
public:
    explicit Button(QWidget* parent) : QAbstractButton(parent)
    {
        setFocusPolicy(Qt::NoFocus);
        setCursor(Qt::PointingHandCursor);
        setFont(appFont(ColorsAndFonts::mediumFontSize()));
    }

    // The title and the enabled state repaint when they change; the
    // colours here.
    void setModel(const PushButton& model)
    {
        setText(QString::fromStdString(model.title));
        setEnabled(model.enabled);
        const QColor title = model.titleColor ? toQColor(*model.titleColor) : QColor(Qt::black);
        const std::optional<QColor> background =
            model.background ? std::optional<QColor>(toQColor(*model.background)) : std::nullopt;
        if (title == mTitleColor && background == mBackground)
            return;
        mTitleColor = title;
        mBackground = background;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        if (!isEnabled())
            painter.setOpacity(0.45);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        if (mBackground) {
            painter.fillPath(shape, isDown() ? mBackground->darker(125) : *mBackground);
        } else {
            QLinearGradient shade(0, 0, 0, height());
            shade.setColorAt(0.0, isDown() ? QColor(210, 210, 210) : QColor(252, 252, 252));
            shade.setColorAt(1.0, isDown() ? QColor(190, 190, 190) : QColor(224, 224, 224));
            painter.fillPath(shape, shade);
            painter.strokePath(shape, QPen(QColor(150, 150, 150), 1.0));
        }
        painter.setFont(font());
        painter.setPen(mTitleColor);
        painter.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    QColor mTitleColor = Qt::black;
    std::optional<QColor> mBackground;
};

QtConnectPage::QtConnectPage(const Localization& localization, ConnectViewHost& host, HeadProbe& probe,
                             Reachability& reachability, Timers& timers, UrlOpener& urls, QWidget* parent)
    : QtPage(parent),
      mProbe(new AnsweringProbe(probe,
                                [this, alive = std::weak_ptr<bool>(mAlive)] {
                                    if (alive.lock())
                                        refresh();
                                })),
      mTimers(timers, [this] { refresh(); }),
      mModel(new ConnectToPathovaView(localization, host, *mProbe, reachability, mTimers, modelLayout()))
{
    setFixedSize(MainWindowLogic::kWidth, MainWindowLogic::kBodyHeight);

    mDoneBorder = new QtBorderedView(this);
    mDoneBorder->setGeometry(kDoneBorder);
    mDoneText = new QtTextView(mModel->updateDoneText(), mDoneBorder);
    mDoneText->setGeometry(kDoneText);

    mHeader = new QtLabel(this);
    place(mHeader, kHeader);
    mWhyToConnectText = new QtTextView(mModel->whyToConnectText(), this);
    place(mWhyToConnectText, kReasons);
    mFirmwareText = new QtTextView(mModel->firmwareUpdateAvailableText(), this);
    place(mFirmwareText, kFirmwareText);
    mUpdateBorder = new QtBorderedView(this);
    place(mUpdateBorder, kUpdateBorder);
    mUpdateLine = new QtLabel(mUpdateBorder);
    mUpdateLine->setGeometry(kUpdateLine);
    mUpdateButton = new Button(mUpdateBorder);
    mUpdateButton->setGeometry(kUpdateButton);
    mSgeeText = new QtTextView(mModel->updateSgeeText(), this);
    place(mSgeeText, kSgeeText);
    mConnectButton = new Button(this);
    place(mConnectButton, kConnectButton);
    mChargingBar = new QtProgressBar(*mModel->chargingBar(), localization, this);
    place(mChargingBar, kChargingBar);

    // "zb_update" and "sgee" are the page's; the release notes and any
    // other address go to the browser.
    for (QtTextView* text : {mFirmwareText, mSgeeText})
        text->setLinkHandler([this](const std::string& link) { return mModel->linkClicked(link); });
    for (QtTextView* text : {mFirmwareText, mSgeeText, mDoneText})
        text->setUrlOpener(&urls);

    QObject::connect(mConnectButton, &QAbstractButton::clicked, this, [this] { connectPressed(); });
    QObject::connect(mUpdateButton, &QAbstractButton::clicked, this, [this] { mModel->updateClicked(); });
    // Return presses Connect while this page is the one shown (a hidden
    // page's shortcuts do not fire).
    for (const int key : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, this, [this] {
            if (isVisible() && mModel->connectButton().keyEquivalent == "\r")
                connectPressed();
        });
    }
    refresh();
}

QtConnectPage::~QtConnectPage()
{
    *mAlive = false;
    // The model stops its timer while the timers still stand.
    mModel.reset();
}

QAbstractButton& QtConnectPage::updateButton() { return *mUpdateButton; }
QAbstractButton& QtConnectPage::connectButton() { return *mConnectButton; }

void QtConnectPage::place(QWidget* control, const QRect& at)
{
    control->setGeometry(at);
    mMoving.emplace_back(control, at);
}

void QtConnectPage::connectPressed()
{
    mModel->connectClicked();
    refresh();
}

void QtConnectPage::refresh()
{
    const ConnectToPathovaView& model = *mModel;
    mHeader->setString(model.header());
    for (QtTextView* text : {mWhyToConnectText, mFirmwareText, mSgeeText, mDoneText})
        text->refresh();

    mUpdateBorder->setBgColor(model.updateAvailableBorder().bgColor());
    mUpdateBorder->setVisible(model.updateAvailableBorderVisible());
    mUpdateLine->setString(model.updateLine());
    mUpdateLine->setVisible(model.updateLineVisible());
    mUpdateButton->setModel(model.updateButton());
    mSgeeText->setVisible(model.updateSgeeTextVisible());

    mDoneBorder->setBgColor(model.updateDoneBorder().bgColor());
    mDoneBorder->setVisible(model.updateDoneBorderVisible());

    mConnectButton->setModel(model.connectButton());
    mChargingBar->setVisible(model.chargingBarVisible());
    mChargingBar->refresh();

    const int shift = static_cast<int>(model.controlsShift());
    for (const auto& [control, at] : mMoving)
        control->move(at.topLeft() + QPoint(0, shift));
    // The note after a firmware update pushes the controls down by 50
    // points, which would put the charging bar below the page's edge: the
    // bar stays on the page, and the connect button stays above it.
    const int barY = std::min(kChargingBar.top() + shift, kChargingBarLowest);
    mChargingBar->move(kChargingBar.left(), barY);
    mConnectButton->move(kConnectButton.left(),
                         std::min(kConnectButton.top() + shift, barY - kConnectButton.height() - kBarGap));
}

} // namespace Zembrin
