#pragma once

// The settings page (the three options, the registered devices with their
// remove links, the way to the diagnostics page) and the diagnostics page
// (sending the diagnostic logs after a confirmation), as data. The Qt side
// draws them and routes check boxes, buttons and links back here.
//
// Main thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/GUI/Zembrin2/ColorsAndFonts.h"
#include "src/GUI/Zembrin2/CustomTextView.h"
#include "src/GUI/Zembrin2/ProgressBar.h"
#include "src/GUI/Zembrin2/Settings.h"
#include "src/GUI/Zembrin2/Synchronization.h"

namespace Zembrin {

class Localization;
class LoginItems;

// What the two pages ask of the application delegate.
class SettingsPagesHost {
public:
    virtual ~SettingsPagesHost() = default;
    virtual void showPreviousView() = 0;
    virtual void showDiagnostics() = 0;
    virtual void showSettingsNoPrev() = 0;
    virtual void setSyncDeviceTime(bool on) = 0;
    virtual void removeUserDevice(const std::string& serial) = 0;
    virtual bool stillSendingLogs() = 0;
    virtual void sendLogs() = 0;
    // A modal warning with two buttons; true when the first was chosen.
    virtual bool confirm(const std::string& message, const std::string& firstButton,
                         const std::string& secondButton) = 0;
};

struct CheckBox {
    std::string title;
    bool on = false;
};

struct Frame {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
};

class SettingsView : public BaseView {
public:
    static constexpr float kEntryPitch = 80;
    static constexpr float kListMaxHeight = 158;
    static constexpr Frame kEntryBox{0, 0, 310, 74};
    static constexpr Frame kEntryText{5, 1, 300, 68};
    static constexpr float kEntryGap = kEntryPitch - kEntryBox.height;

    enum class Option { OpenPathova, AutoStart, SyncTime };

    // One registered device: the text in its grey box. `box.y` counts up
    // from the list's bottom, so the first device stands lowest. `textFrame`
    // is the text's place in the box: kEntryText, taller by what a text
    // needs beyond it (the box grows with it).
    struct DeviceEntry {
        Frame box;
        CustomTextView text;
        std::string serial;
        Frame textFrame;
    };

    // Formats a last sync date in the locale's short date and time.
    using DateFormatter = std::function<std::string(SystemTime)>;

    // How much taller a text is when its lines wrap at `width` than with
    // each line on one line (as an entry's place is made for); the drawing
    // side knows the font. A line that wraps (a long address, a longer
    // translation) makes its entry taller by that much and pushes the
    // entries above it up, so nothing of it is cut.
    using WrapGrowth = std::function<float(const CustomTextView& text, float width)>;

    SettingsView(const Localization& localization, Settings& settings, LoginItems& loginItems,
                 SettingsPagesHost& host, DateFormatter formatDate);
    void setWrapGrowth(WrapGrowth measure) { mWrapGrowth = std::move(measure); }
    std::string className() const override { return "SettingsView"; }
    void updateView(const Synchronization* record) override;

    void checkBoxChanged(Option option, bool on);
    // Every link counts as handled.
    bool clickedOnLink(const std::string& link);
    void backButtonPressed() { mHost.showPreviousView(); }
    void diagnosticsButtonPressed() { mHost.showDiagnostics(); }

    const std::string& header() const { return mHeader; }
    const std::string& backTitle() const { return mBackTitle; }
    const CheckBox& checkBox(Option option) const { return mCheckBoxes[int(option)]; }
    const BorderedView& checkBoxBorder() const { return mCheckBoxBorder; }
    const CustomTextView& diagnosticsText() const { return mDiagnostics; }
    const CustomTextView& versionText() const { return mVersion; }
    const std::vector<DeviceEntry>& devices() const { return mDevices; }
    // The entries' heights with 6 points between them (80 n − 6 for n
    // entries of the usual height), 0 for none.
    float listHeight() const { return mListHeight; }
    // The part of the list on the page: at most 158 points.
    float scrollHeight() const { return mScrollHeight; }
    bool scrolledToTop() const { return mScrolledToTop; }
    // An entry's top edge counted down from the list's top, as a toolkit
    // whose coordinates grow downwards places it.
    float entryTopFromListTop(const DeviceEntry& entry) const;

private:
    void addUserDevices();
    std::string localized(const std::string& key) const;

    const Localization& mLocalization;
    Settings& mSettings;
    LoginItems& mLoginItems;
    SettingsPagesHost& mHost;
    DateFormatter mFormatDate;
    WrapGrowth mWrapGrowth;

    std::string mHeader;
    std::string mBackTitle;
    CheckBox mCheckBoxes[3];
    BorderedView mCheckBoxBorder;
    CustomTextView mDiagnostics;
    CustomTextView mVersion;
    std::vector<DeviceEntry> mDevices;
    float mListHeight = 0;
    float mScrollHeight = 0;
    bool mScrolledToTop = false;
};

class DiagnosticsView : public BaseView {
public:
    DiagnosticsView(const Localization& localization, const Settings& settings, SettingsPagesHost& host);
    std::string className() const override { return "DiagnosticsView"; }
    void updateView(const Synchronization* record) override;

    void backButtonPressed() { mHost.showSettingsNoPrev(); }
    // True when the page handled the link; others go to the URL opener.
    bool clickedOnLink(const std::string& link);

    const std::string& header() const { return mHeader; }
    const std::string& backTitle() const { return mBackTitle; }
    const BorderedView& border() const { return mBorder; }
    const CustomTextView& instructionsText() const { return mInstructions; }
    const CustomTextView& versionText() const { return mVersion; }
    const CustomTextView& errorText() const { return mError; }
    bool errorVisible() const { return mErrorVisible; }

private:
    bool lacksUser() const;

    const Localization& mLocalization;
    const Settings& mSettings;
    SettingsPagesHost& mHost;
    // The record of the last refresh, kept until the next one: an unplug
    // does not refresh this page.
    std::optional<Synchronization> mLastRecord;

    std::string mHeader;
    std::string mBackTitle;
    BorderedView mBorder;
    CustomTextView mInstructions;
    CustomTextView mVersion;
    CustomTextView mError;
    bool mErrorVisible = false;
};

// The localized text in lower case (ASCII and the Latin-1 letters).
std::string lowerCaseText(const std::string& text);

// The version text with the "Zembrin2" release notes link after it.
void putVersionText(CustomTextView& text, const Localization& localization, int server);

} // namespace Zembrin
