#pragma once

// The connect page over Qt, drawn from ConnectToPathovaView: the header
// with the device's name, the reasons to connect (or the no-connection
// note), the device picture with the firmware notice, the firmware line and
// update button or the satellite-data link, Connect (the Return key presses
// it while the page shows) and the charging bar. After a firmware update
// the note stands at the top in its frame and every other control stands
// 50 points lower, the charging bar too, which then leaves the page.
//
// The page redraws itself when the check started by Connect answers and
// when the header's refresh fires: neither passes through the window.
//
// Main thread only.

#include <QAbstractButton>

#include <memory>
#include <utility>
#include <vector>

#include "src/GUI/Qt/QtControls.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Zembrin2/ConnectToPathovaView.h"

namespace Zembrin {

class QtConnectPage : public QtPage {
public:
    QtConnectPage(const Localization& localization, ConnectViewHost& host, HeadProbe& probe,
                  Reachability& reachability, Timers& timers, UrlOpener& urls, QWidget* parent = nullptr);
    ~QtConnectPage() override;

    BaseView& model() override { return *mModel; }
    ConnectToPathovaView& connectView() { return *mModel; }
    void refresh() override;

    QtLabel& header() { return *mHeader; }
    QtTextView& whyToConnectText() { return *mWhyToConnectText; }
    QtTextView& firmwareUpdateAvailableText() { return *mFirmwareText; }
    QtBorderedView& updateAvailableBorder() { return *mUpdateBorder; }
    QtLabel& updateLine() { return *mUpdateLine; }
    QAbstractButton& updateButton();
    QtTextView& updateSgeeText() { return *mSgeeText; }
    QtBorderedView& updateDoneBorder() { return *mDoneBorder; }
    QtTextView& updateDoneText() { return *mDoneText; }
    QAbstractButton& connectButton();
    QtProgressBar& chargingBar() { return *mChargingBar; }

private:
    class AnsweringProbe;
    class Button;

    void connectPressed();
    // Puts a control where the layout has it; it moves with the shift.
    void place(QWidget* control, const QRect& at);

    std::shared_ptr<bool> mAlive = std::make_shared<bool>(true);
    std::unique_ptr<AnsweringProbe> mProbe;
    QtRepeatingTimers mTimers;
    std::unique_ptr<ConnectToPathovaView> mModel;
    QtLabel* mHeader;
    QtTextView* mWhyToConnectText;
    QtTextView* mFirmwareText;
    QtBorderedView* mUpdateBorder;
    QtLabel* mUpdateLine;
    Button* mUpdateButton;
    QtTextView* mSgeeText;
    QtBorderedView* mDoneBorder;
    QtTextView* mDoneText;
    Button* mConnectButton;
    QtProgressBar* mChargingBar;
    // The controls that move with the shift, each with its layout place.
    std::vector<std::pair<QWidget*, QRect>> mMoving;
};

} // namespace Zembrin
