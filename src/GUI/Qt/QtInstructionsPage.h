#pragma once

// The home page over Qt, drawn from InstructionsView: the notification area
// inside its frame at the top (the text lives in the frame, so hiding the
// frame hides the text and its icon with it), the device picture, the two
// numbered instructions with the application page's link, the version text
// and the charging bar. The "sync" and "update" links go to the model; every
// other link, the application page's among them, goes to the browser.
//
// Main thread only.

#include <QLabel>

#include "src/GUI/Qt/QtControls.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Zembrin2/InstructionsView.h"

namespace Zembrin {

class QtInstructionsPage : public QtPage {
public:
    QtInstructionsPage(const Localization& localization, InstructionsViewHost& host, UrlOpener& urls,
                       QWidget* parent = nullptr);

    BaseView& model() override { return mModel; }
    InstructionsView& instructionsView() { return mModel; }
    void refresh() override;

    QtBorderedView& border() { return *mBorder; }
    QtTextView& notificationText() { return *mNotificationText; }
    QtTextView& instructions1() { return *mInstructions1; }
    QtTextView& instructions2() { return *mInstructions2; }
    QtTextView& instructionsText1() { return *mInstructionsText1; }
    QtTextView& instructionsText2() { return *mInstructionsText2; }
    QtTextView& versionText() { return *mVersionText; }
    QLabel& image() { return *mImage; }
    QtProgressBar& chargingBar() { return *mChargingBar; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    InstructionsView mModel;
    QtBorderedView* mBorder;
    QtTextView* mNotificationText;
    QLabel* mImage;
    QtTextView* mInstructions1;
    QtTextView* mInstructions2;
    QtTextView* mInstructionsText1;
    QtTextView* mInstructionsText2;
    QtTextView* mVersionText;
    QtProgressBar* mChargingBar;
};

} // namespace Zembrin
