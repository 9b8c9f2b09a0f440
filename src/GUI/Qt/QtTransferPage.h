#pragma once

// The transfer page over Qt: the device's header, the four step lines with
// their results, the error text, the device text with its status icon and
// scoreboard link, and the charging bar, all drawn from TransferView.
//
// Main thread only.

#include <array>

#include "src/GUI/Qt/QtControls.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Zembrin2/TransferView.h"

namespace Zembrin {

class QtTransferPage : public QtPage {
public:
    QtTransferPage(const Localization& localization, TransferViewHost& host, RepeatingTimers& timers,
                   UrlOpener& urls, QWidget* parent = nullptr);

    BaseView& model() override { return mModel; }
    TransferView& transferView() { return mModel; }
    void refresh() override;

    QtLabel& header() { return *mHeader; }
    QtTextView& stepText(unsigned step) { return *mStepText.at(step - 1); }
    QtTextView& stepResult(unsigned step) { return *mStepResult.at(step - 1); }
    QtTextView& deviceText() { return *mDeviceText; }
    QtTextView& errorText() { return *mErrorText; }
    QtProgressBar& chargingBar() { return *mChargingBar; }

private:
    void layOut();
    // The room the page keeps around its texts.
    struct Spacing {
        int stepTop;
        int stepGap;
        // Between the last step line and the error text.
        int gapAfterSteps;
        // Where the error and device texts stand at the highest.
        int errorTop;
        // The error text's room when it has a text.
        int errorMinHeight;
        int deviceTop;
        static Spacing regular();
        static Spacing closedUp();
    };
    // True when the charging bar found its room on the page.
    bool layOut(const Spacing& spacing);

    TransferView mModel;
    QtLabel* mHeader;
    std::array<QtTextView*, 4> mStepText{};
    std::array<QtTextView*, 4> mStepResult{};
    QtTextView* mErrorText;
    QtTextView* mDeviceText;
    QtProgressBar* mChargingBar;
};

} // namespace Zembrin
