#pragma once

// Helpers for the page models' tests: repeating timers on a manual clock,
// the texts and links a rich text shows, and a web view whose engine the
// test plays.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "src/GUI/Zembrin2/CustomTextView.h"
#include "src/GUI/Zembrin2/TransferView.h"
#include "src/GUI/Zembrin2/WebView.h"

namespace DesktopTest {

class ManualRepeatingTimers : public Zembrin::RepeatingTimers {
public:
    int start(double seconds, std::function<void()> tick) override
    {
        const int id = ++mLastId;
        mTimers[id] = {seconds, mNow + seconds, std::move(tick)};
        ++started;
        return id;
    }
    void stop(int id) override { mTimers.erase(id); }

    // Fires each due tick in time order; a tick may stop its own timer.
    void advance(double seconds)
    {
        const double end = mNow + seconds;
        for (;;) {
            int due = 0;
            double at = end;
            for (const auto& [id, timer] : mTimers)
                if (timer.next <= at) {
                    at = timer.next;
                    due = id;
                }
            if (due == 0)
                break;
            mNow = at;
            auto& timer = mTimers[due];
            timer.next += timer.interval;
            auto tick = timer.tick;
            tick();
        }
        mNow = end;
    }
    std::size_t running() const { return mTimers.size(); }
    int started = 0;

private:
    struct Timer {
        double interval;
        double next;
        std::function<void()> tick;
    };
    std::map<int, Timer> mTimers;
    int mLastId = 0;
    double mNow = 0;
};

inline std::vector<std::string> linksOf(const Zembrin::CustomTextView& text)
{
    std::vector<std::string> links;
    for (const auto& run : text.runs())
        if (run.link)
            links.push_back(*run.link);
    return links;
}

// Records what the page asks of the engine; the test calls the client's
// callbacks as the engine would.
class ScriptedWebView : public Zembrin::WebView {
public:
    void setClient(Zembrin::WebViewClient* c) override { client = c; }
    void load(const Zembrin::WebRequest& request) override { loads.push_back(request); }
    void stop() override { ++stops; }
    void setZoomFactor(double factor) override { zoom.push_back(factor); }

    Zembrin::WebViewClient* client = nullptr;
    std::vector<Zembrin::WebRequest> loads;
    int stops = 0;
    std::vector<double> zoom;
};

} // namespace DesktopTest
