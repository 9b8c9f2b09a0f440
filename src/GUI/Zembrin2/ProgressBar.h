#pragma once

// The rounded progress and charging bar as data: its shapes for a given
// width, its colour and its label text. A page owning a charging bar keeps
// it in a BaseView, which shows or hides it as the battery level arrives.
//
// Main thread only.

#include <optional>
#include <string>

#include "src/GUI/Zembrin2/ColorsAndFonts.h"

namespace Zembrin {

class Localization;
struct Synchronization;

struct BarRect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
};

class ProgressBar {
public:
    // Where the bar stands: the pages of a firmware update show the bare
    // percentage, every other page the charging text.
    enum class Host { Page, FirmwareUpdate, FirmwareUpdateFailed, FirmwareUpdateSucceeded };

    static constexpr float kHeight = 20.0f;
    static constexpr float kCornerRadius = 7.0f;

    ProgressBar(Host host, bool withLabel) : mHost(host), mWithLabel(withLabel) {}

    int progressPercent() const { return mPercent; }
    void setProgressPercent(int percent) { mPercent = percent; }
    bool hasLabel() const { return mWithLabel; }
    Host host() const { return mHost; }

    // The white rounded frame inside bounds of width W at (x, y).
    BarRect outerShape(float x, float y, float boundsWidth) const;
    // The coloured part; width 0 at 0 %, when only the frame is drawn.
    BarRect fillShape(float x, float y, float boundsWidth) const;
    // The visible part of the white label, in the same coordinates as the
    // shapes: the fill's width + 5, ending where the fill ends, so the
    // label is white over the fill and grey over the bare frame.
    BarRect whiteLabelClip(float x, float y, float boundsWidth) const;

    // Name of the fill colour in ColorsAndFonts.
    std::string barColorName() const;
    static std::string barColor(int percent, bool withLabel);
    static std::string barColorFW() { return "greenProgressBar"; }

    // The label text, none for a bar without label.
    std::optional<std::string> labelText(const Localization& localization) const;

private:
    float fillWidth(float boundsWidth) const;

    Host mHost;
    bool mWithLabel;
    int mPercent = 0;
};

// The base of every page: an optional charging bar, shown only while the
// level read from the device is above 0.
class BaseView {
public:
    BaseView() = default;
    explicit BaseView(std::optional<ProgressBar> chargingBar) : mChargingBar(std::move(chargingBar)) {}
    virtual ~BaseView() = default;

    // The page's class name, by which the main window knows it.
    virtual std::string className() const = 0;
    // Rebuilds the page from the sync record (none without a device);
    // pages call this last, to redraw the charging bar.
    virtual void updateView(const Synchronization* /*record*/) { markChargingForRedraw(); }

    bool showsCharging() const { return mChargingBar.has_value(); }
    // With no bar nothing happens; a false flag hides the bar; otherwise
    // the bar takes the percent and is shown.
    void updateChargingIndicator(bool show, int percent);
    const std::optional<ProgressBar>& chargingBar() const { return mChargingBar; }
    bool chargingBarVisible() const { return mChargingVisible; }
    // Each refresh of the page redraws the bar; the painter compares this.
    unsigned chargingRedraws() const { return mRedraws; }

protected:
    void markChargingForRedraw() { ++mRedraws; }

private:
    std::optional<ProgressBar> mChargingBar;
    bool mChargingVisible = false;
    unsigned mRedraws = 0;
};

} // namespace Zembrin
