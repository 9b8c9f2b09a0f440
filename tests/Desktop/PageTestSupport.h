#pragma once

// Helpers for the page models' tests: the texts and links a rich text
// shows, and a web view whose engine the test plays.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "src/GUI/Zembrin2/CustomTextView.h"
#include "src/GUI/Zembrin2/TransferView.h"
#include "src/GUI/Zembrin2/WebView.h"
#include "tests/Desktop/DesktopTestSupport.h"

namespace DesktopTest {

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
