#pragma once

// Helpers of the offscreen tests of the main window and its controls: a
// small localization table, the source tree's images, a recording URL
// opener, captured ERROR lines, synthetic clicks, and finding links by
// their colour in a rendered image.

#include "src/GUI/Qt/QtLook.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Zembrin2/Platform.h"

#include "Tarvo/Common/Logging.h"

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QMouseEvent>
#include <QWidget>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace DesktopQtTest {

using namespace Zembrin;

// The localization table as XML: a full English block with the keys the window shows, and a second
// language that defines only the help and settings labels.
inline const char* const kTexts = R"(<?xml version="1.0" encoding="UTF-8"?>
<Localization>
  <Language name="English" pv_name="en">
    <BUTTON_HELP>Help</BUTTON_HELP>
    <MAIN_MENU_SETTINGS>Settings</MAIN_MENU_SETTINGS>
    <CHARGING>CHARGING</CHARGING>
    <FULLY_CHARGED>FULLY CHARGED</FULLY_CHARGED>
    <EMAILADDRESSVIEW_HEADER>SYNC</EMAILADDRESSVIEW_HEADER>
    <TRANSFER_INFO_1>Loading</TRANSFER_INFO_1>
    <TRANSFER_INFO_2>Settings</TRANSFER_INFO_2>
    <TRANSFER_INFO_3>Moves</TRANSFER_INFO_3>
    <TRANSFER_INFO_4>Satellites</TRANSFER_INFO_4>
    <TRANSFER_OK>OK</TRANSFER_OK>
    <TRANSFER_FAILED>Failed</TRANSFER_FAILED>
    <TRANSFER_FAILED_1>Could not read {0}.</TRANSFER_FAILED_1>
    <TRANSFER_INFO_REMOVE_DEVICE>You may remove the device.</TRANSFER_INFO_REMOVE_DEVICE>
    <TRANSFER_INFO_DONT_REMOVE_DEVICE>Do not remove the device.</TRANSFER_INFO_DONT_REMOVE_DEVICE>
    <INFO_N_MOVES_STORED>{0} moves stored.</INFO_N_MOVES_STORED>
    <BUTTON_VIEW_MOVES_IN_PATHOVA>View them</BUTTON_VIEW_MOVES_IN_PATHOVA>
  </Language>
  <Language name="Suomi">
    <BUTTON_HELP>Ohje</BUTTON_HELP>
    <MAIN_MENU_SETTINGS>Asetukset</MAIN_MENU_SETTINGS>
  </Language>
</Localization>)";

// A delegate of the window with a fixed record and charge level, for
// shots: nothing it answers changes between runs.
class FixedDelegate : public QtWindowDelegate {
public:
    // Empty gives currentSync() a null pointer; once set, the delegate hands out a pointer into
    // this member, so that pointer lives only as long as the delegate.
    std::optional<Synchronization> record;
    const Synchronization* currentSync() override { return record ? &*record : nullptr; }
    bool getCharging(std::function<void(int)> answer) override
    {
        // The answer is given synchronously, before the call returns, so a window that asks for
        // the charge can draw it in the same pass.
        answer(63);
        return true;
    }
    int getPendingMoveCount() override { return 0; }
    bool sgeeSyncWasCompleted() override { return false; }
    int sgeeSyncStatus() override { return 0; }
    std::string scoreboardUrl() override { return "https://example.org/scoreboard"; }
    WindowPosition windowPos() override { return {}; }
    void showHelp() override {}
    void showSettings() override {}
    void changeLanguage(const std::string&) override {}
};

// Points the shared image loader at the source tree's resource folder; call it before building a
// window, as the settings fixture's SetUp does first.
inline void useSourceImages()
{
    Images::setSharedResourceFolder(TARVO_DESKTOP_RESOURCES_DIR);
}

class RecordingOpener : public UrlOpener {
public:
    // Every URL in call order, duplicates kept; nothing is ever opened and every call reports
    // success.
    std::vector<std::string> opened;
    bool open(const std::string& url) override
    {
        opened.push_back(url);
        return true;
    }
};

class CapturedErrors {
public:
    // Clears what an earlier instance kept and then routes the log callback here; lines from
    // before construction are not seen.
    CapturedErrors()
    {
        store().clear();
        Tarvo::setDebugLogCallback(&CapturedErrors::keep);
    }
    // Removes the callback; the kept lines stay in the static store until the next instance clears
    // them.
    ~CapturedErrors() { Tarvo::setDebugLogCallback(nullptr); }
    bool has(const std::string& text) const
    {
        for (const auto& line : store())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    // Only LOG_ERROR lines are kept; every level still returns true to the logger.
    static bool keep(LogLevel level, const char* line)
    {
        if (level == LOG_ERROR)
            store().push_back(line);
        return true;
    }
    // A function-local static, shared by all instances, because the callback is a plain function
    // with no object to hold the lines.
    static std::vector<std::string>& store()
    {
        static std::vector<std::string> kept;
        return kept;
    }
};

inline void click(QWidget& widget, const QPoint& at)
{
    // Positions are local to the widget and the global one is derived with mapToGlobal. sendEvent
    // delivers at once, so the widget has reacted before click returns.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), widget.mapToGlobal(QPointF(at)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &press);
    // The release names no held buttons, since none is down after it, while the button that
    // changed is still LeftButton.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), widget.mapToGlobal(QPointF(at)), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &release);
}

inline void hover(QWidget& widget, const QPoint& at)
{
    // No button is held, so the widget sees a hover rather than a drag.
    QMouseEvent move(QEvent::MouseMove, QPointF(at), widget.mapToGlobal(QPointF(at)), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &move);
}

inline bool near(const QColor& seen, const QColor& wanted, int tolerance)
{
    // Each channel must lie within the tolerance on its own, and alpha is ignored. For example,
    // seen 10,20,30 against wanted 12,20,25 with tolerance 5 passes, and with tolerance 4 fails on
    // blue.
    return std::abs(seen.red() - wanted.red()) <= tolerance && std::abs(seen.green() - wanted.green()) <= tolerance &&
           std::abs(seen.blue() - wanted.blue()) <= tolerance;
}

inline std::string describe(const QColor& c)
{
    // Red, green and blue joined by commas, for example 0,0,255; alpha is left out.
    return std::to_string(c.red()) + "," + std::to_string(c.green()) + "," + std::to_string(c.blue());
}

// A pixel of the link colour, or of its blend with a light background;
// black text and grey backgrounds never pass.
inline bool linkish(const QColor& c)
{
    // For example, 0,0,238 passes, and so does the light blend 150,160,250 (250 > 230 and 250 >
    // 190). A grey such as 128,128,128 fails, and so does black.
    return c.blue() > c.red() + 80 && c.blue() > c.green() + 30;
}

// The columns where link-coloured pixels are, grouped into runs of columns
// (one run a link).
inline std::vector<std::pair<int, int>> linkColumns(const QImage& image)
{
    // First pass: a column counts as hit if any pixel in it passes linkish.
    std::vector<bool> hit(static_cast<std::size_t>(image.width()), false);
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (linkish(image.pixelColor(x, y)))
                hit[static_cast<std::size_t>(x)] = true;
    std::vector<std::pair<int, int>> groups;
    for (int x = 0; x < image.width(); ++x) {
        if (!hit[static_cast<std::size_t>(x)])
            continue;
        // Hit columns at most 12 apart join the same run, so the gaps between letters and words do
        // not split a link. Hits at 5, 6, 15 and 40 give the runs 5 to 15 and 40 to 40. Both ends
        // of a run are inclusive, and an image with no hits gives an empty vector.
        if (!groups.empty() && x - groups.back().second <= 12)
            groups.back().second = x;
        else
            groups.push_back({x, x});
    }
    return groups;
}

// The row in a column band where link pixels are.
inline int linkRow(const QImage& image, int x0, int x1)
{
    // Scans from the top and returns the first row with a link pixel between columns x0 and x1,
    // both inclusive; -1 when there is none.
    for (int y = 0; y < image.height(); ++y)
        for (int x = x0; x <= x1; ++x)
            if (linkish(image.pixelColor(x, y)))
                return y;
    return -1;
}

} // namespace DesktopQtTest
