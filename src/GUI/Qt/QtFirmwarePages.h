#pragma once

// The pages around a firmware update over Qt, each drawing its model of
// FirmwarePages.h: the update page (introduction and progress), the
// confirmation before an update without a signed-in user, the failure and
// success pages, and the device recovery page. Buttons and links go back to
// the models; a link a page does not take opens in the browser.
//
// Main thread only.

#include "src/GUI/Qt/QtControls.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Zembrin2/FirmwarePages.h"

namespace Zembrin {

class Localization;
class UrlOpener;

class QtFirmwareUpdatePage : public QtPage {
public:
    QtFirmwareUpdatePage(const Localization& localization, FirmwarePagesHost& host, UrlOpener& urls,
                         QWidget* parent = nullptr);
    BaseView& model() override { return mModel; }
    FirmwareUpdateView& view() { return mModel; }
    void refresh() override;

    QtBorderedView& updateZembrinBorder() { return *mUpdateZembrinBorder; }
    QtTextView& updateZembrinText() { return *mUpdateZembrinText; }
    QtTextView& updateText() { return *mUpdateText; }
    QtTextView& buttonInfoText() { return *mButtonInfoText; }
    QtHoverButton& updateButton() { return *mUpdateButton; }
    QtProgressBar& progressBar() { return *mProgressBar; }

private:
    FirmwareUpdateView mModel;
    QtBorderedView* mUpdateZembrinBorder;
    QtTextView* mUpdateZembrinText;
    QtTextView* mUpdateText;
    QtTextView* mButtonInfoText;
    QtHoverButton* mUpdateButton;
    QtProgressBar* mProgressBar;
};

class QtUpdateWithoutSavingPage : public QtPage {
public:
    QtUpdateWithoutSavingPage(const Localization& localization, FirmwarePagesHost& host, QWidget* parent = nullptr);
    BaseView& model() override { return mModel; }
    UpdateWithoutSavingView& view() { return mModel; }
    void refresh() override;

    QtTextView& infoText() { return *mInfoText; }
    QtTextView& noteText() { return *mNoteText; }
    QtHoverButton& backButton() { return *mBack; }
    QtHoverButton& continueButton() { return *mContinue; }

private:
    UpdateWithoutSavingView mModel;
    QtTextView* mInfoText;
    QtTextView* mNoteText;
    QtHoverButton* mBack;
    QtHoverButton* mContinue;
};

class QtFirmwareUpdateFailedPage : public QtPage {
public:
    explicit QtFirmwareUpdateFailedPage(const Localization& localization, QWidget* parent = nullptr);
    BaseView& model() override { return mModel; }
    FirmwareUpdateFailedView& view() { return mModel; }
    void refresh() override;

    QtTextView& versionText() { return *mVersionText; }
    QtTextView& failedText() { return *mFailedText; }
    QtTextView& infoText() { return *mInfoText; }
    QtBorderedView& border() { return *mBorder; }

private:
    FirmwareUpdateFailedView mModel;
    QtTextView* mVersionText;
    QtBorderedView* mBorder;
    QtTextView* mFailedText;
    QtTextView* mInfoText;
};

class QtFirmwareUpdateSucceededPage : public QtPage {
public:
    QtFirmwareUpdateSucceededPage(const Localization& localization, UrlOpener& urls, QWidget* parent = nullptr);
    BaseView& model() override { return mModel; }
    FirmwareUpdateSucceededView& view() { return mModel; }
    void refresh() override;

    QtTextView& infoText() { return *mInfoText; }

private:
    FirmwareUpdateSucceededView mModel;
    QtTextView* mInfoText;
};

class QtDeviceRecoveryPage : public QtPage {
public:
    QtDeviceRecoveryPage(const Localization& localization, FirmwarePagesHost& host, UrlOpener& urls,
                         QWidget* parent = nullptr);
    BaseView& model() override { return mModel; }
    DeviceRecoveryView& view() { return mModel; }
    void refresh() override;

    QtBorderedView& updateZembrinBorder() { return *mUpdateZembrinBorder; }
    QtTextView& zembrinUpdateText() { return *mZembrinUpdateText; }
    QtTextView& updateZembrinText() { return *mUpdateZembrinText; }
    QtBorderedView& recoveryRequiredBorder() { return *mRecoveryBorder; }
    QtTextView& recoveryRequiredText() { return *mRecoveryText; }
    QtBorderedView& firmwareUpdateBorder() { return *mFirmwareBorder; }
    QtTextView& firmwareUpdateText() { return *mFirmwareUpdateText; }
    QtTextView& firmwareUpdateButtonInfoText() { return *mButtonInfoText; }
    QtHoverButton& firmwareUpdateButton() { return *mButton; }
    QtProgressBar& progressBar() { return *mProgressBar; }

private:
    DeviceRecoveryView mModel;
    QtBorderedView* mUpdateZembrinBorder;
    QtTextView* mZembrinUpdateText;
    QtTextView* mUpdateZembrinText;
    QtBorderedView* mRecoveryBorder;
    QtTextView* mRecoveryText;
    QtBorderedView* mFirmwareBorder;
    QtTextView* mFirmwareUpdateText;
    QtTextView* mButtonInfoText;
    QtHoverButton* mButton;
    QtProgressBar* mProgressBar;
};

// Makes the five pages over `host` and adds them to the window, which owns
// them from then on. `host` and `localization` outlive the window's use of
// the pages.
void addFirmwarePages(QtMainWindow& window, const Localization& localization, FirmwarePagesHost& host,
                      UrlOpener& urls);

} // namespace Zembrin
