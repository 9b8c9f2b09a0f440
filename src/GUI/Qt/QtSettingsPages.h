#pragma once

// The settings page and the diagnostics page over Qt, each drawing its model
// of SettingsPages.h, and what the two pages ask of the application: the
// delegate's actions and the modal question before the logs go.
//
// The settings page: the title, the three options in their grey box, the
// registered devices under it (each a 300 x 68 text in a 310 x 74 grey box,
// one every 80 points, the last device at the top), shown in at most 158
// points and scrolled to the top from three devices on, the diagnostics
// link, the version text and Back. The diagnostics page: the title, the
// instructions ending in the send link, the missing-user notice, the
// version text and Back.
//
// Main thread only.

#include <QCheckBox>
#include <QScrollArea>
#include <QWidget>

#include <array>
#include <string>
#include <vector>

#include "src/GUI/Qt/QtControls.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Zembrin2/SettingsPages.h"

namespace Zembrin {

class Localization;
class LoginItems;
class UrlOpener;
class ZembrinAppDelegate;

// The pages' requests answered by the application delegate; the question
// before sending is a warning-style message box over `dialogParent`, its
// first button the default.
class DelegateSettingsHost : public SettingsPagesHost {
public:
    DelegateSettingsHost(ZembrinAppDelegate& delegate, QWidget* dialogParent);

    void showPreviousView() override;
    void showDiagnostics() override;
    void showSettingsNoPrev() override;
    void setSyncDeviceTime(bool on) override;
    void removeUserDevice(const std::string& serial) override;
    bool stillSendingLogs() override;
    void sendLogs() override;
    bool confirm(const std::string& message, const std::string& firstButton,
                 const std::string& secondButton) override;

private:
    ZembrinAppDelegate& mDelegate;
    QWidget* mDialogParent;
};

// A last sync date in the locale's short date and time, in local time.
std::string shortDateAndTime(SystemTime time);

// How much taller a device entry's text is, in the page's fonts, with its
// lines wrapped at `width` than with each on one line.
float entryWrapGrowth(const CustomTextView& text, float width);

class QtSettingsPage : public QtPage {
public:
    // Where the parts stand on the 370 x 340 body.
    static constexpr int kBoxX = 20;
    static constexpr int kBoxY = 42;
    static constexpr int kBoxHeight = 76;
    static constexpr int kListGap = 10;
    static constexpr int kListX = 30;

    QtSettingsPage(const Localization& localization, Settings& settings, LoginItems& loginItems,
                   SettingsPagesHost& host, UrlOpener& urls, QWidget* parent = nullptr,
                   SettingsView::DateFormatter formatDate = shortDateAndTime);

    BaseView& model() override { return mModel; }
    SettingsView& settingsView() { return mModel; }
    // Redraws from the model; the device entries are made anew each time,
    // as the model makes its list anew at each refresh of its own.
    void refresh() override;

    QtLabel& header() { return *mHeader; }
    QCheckBox& checkBox(SettingsView::Option option) { return *mCheckBoxes[std::size_t(option)]; }
    QtBorderedView& checkBoxBorder() { return *mCheckBoxBorder; }
    QScrollArea& devicesView() { return *mDevicesView; }
    QWidget& devicesContent() { return *mDevicesContent; }
    // One grey box per device, in the model's order (first device first).
    const std::vector<QtBorderedView*>& deviceBoxes() const { return mDeviceBoxes; }
    const std::vector<QtTextView*>& deviceTexts() const { return mDeviceTexts; }
    QtTextView& diagnosticsText() { return *mDiagnostics; }
    QtTextView& versionText() { return *mVersion; }
    QtCustomButton& backButton() { return *mBack; }

private:
    void buildDevices();
    void layOut();
    bool linkClicked(const std::string& address);

    SettingsView mModel;
    QtLabel* mHeader;
    std::array<QCheckBox*, 3> mCheckBoxes{};
    QtBorderedView* mCheckBoxBorder;
    QScrollArea* mDevicesView;
    QWidget* mDevicesContent;
    std::vector<QtBorderedView*> mDeviceBoxes;
    std::vector<QtTextView*> mDeviceTexts;
    // The model's refresh the entries were made from (it has no charging
    // bar, so its count of redraws counts its refreshes).
    unsigned mBuiltAt = 0;
    bool mBuilt = false;
    QtTextView* mDiagnostics;
    QtTextView* mVersion;
    QtCustomButton* mBack;
};

class QtDiagnosticsPage : public QtPage {
public:
    QtDiagnosticsPage(const Localization& localization, const Settings& settings, SettingsPagesHost& host,
                      UrlOpener& urls, QWidget* parent = nullptr);

    BaseView& model() override { return mModel; }
    DiagnosticsView& diagnosticsView() { return mModel; }
    void refresh() override;

    QtLabel& header() { return *mHeader; }
    QtBorderedView& border() { return *mBorder; }
    QtTextView& instructionsText() { return *mInstructions; }
    QtTextView& versionText() { return *mVersion; }
    QtTextView& errorText() { return *mError; }
    QtBorderedView& errorBorder() { return *mErrorBorder; }
    QtCustomButton& backButton() { return *mBack; }

private:
    DiagnosticsView mModel;
    QtLabel* mHeader;
    QtBorderedView* mBorder;
    QtTextView* mInstructions;
    QtBorderedView* mErrorBorder;
    QtTextView* mError;
    QtTextView* mVersion;
    QtCustomButton* mBack;
};

} // namespace Zembrin
