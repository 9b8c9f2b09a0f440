#include "src/GUI/Zembrin2/ProgressBar.h"

#include <cstdio>

#include "src/GUI/Zembrin2/Localization.h"

namespace Zembrin {

float ProgressBar::fillWidth(float boundsWidth) const
{
    const float inner = boundsWidth - 4.0f;
    return static_cast<float>(mPercent) / 100.0f * inner;
}

BarRect ProgressBar::outerShape(float x, float y, float boundsWidth) const
{
    return {x + 2.0f, y + 2.0f, boundsWidth - 4.0f, kHeight};
}

BarRect ProgressBar::fillShape(float x, float y, float boundsWidth) const
{
    return {x + 2.0f, y + 2.0f, fillWidth(boundsWidth), kHeight};
}

BarRect ProgressBar::whiteLabelClip(float x, float y, float boundsWidth) const
{
    // The white label's box is 5 wider than the fill and starts left of the
    // bar's bounds, so its right edge meets the fill's. Laid from the bounds'
    // left edge instead, it reached 3 past the fill, and the end of the text
    // went white onto the white frame, where it could not be read.
    const float width = fillWidth(boundsWidth) + 5.0f;
    const BarRect fill = fillShape(x, y, boundsWidth);
    return {fill.x + fill.width - width, fill.y, width, kHeight};
}

std::string ProgressBar::barColor(int percent, bool withLabel)
{
    if (!withLabel)
        return "yellowProgressBar";
    if (percent <= 49)
        return "redProgressBar";
    if (percent <= 79)
        return "yellowProgressBar";
    return "greenProgressBar";
}

std::string ProgressBar::barColorName() const
{
    if (mHost == Host::FirmwareUpdate)
        return barColorFW();
    return barColor(mPercent, mWithLabel);
}

std::optional<std::string> ProgressBar::labelText(const Localization& localization) const
{
    if (!mWithLabel)
        return std::nullopt;
    char buffer[64];
    if (mHost != Host::Page) {
        std::snprintf(buffer, sizeof buffer, "%d %%", mPercent);
        return std::string(buffer);
    }
    if (mPercent > 99)
        return localization.localizedString("FULLY_CHARGED");
    std::snprintf(buffer, sizeof buffer, " - %d %%", mPercent);
    return localization.localizedString("CHARGING") + buffer;
}

void BaseView::updateChargingIndicator(bool show, int percent)
{
    if (!mChargingBar)
        return;
    if (!show) {
        mChargingVisible = false;
        return;
    }
    mChargingBar->setProgressPercent(percent);
    markChargingForRedraw();
    mChargingVisible = true;
}

} // namespace Zembrin
