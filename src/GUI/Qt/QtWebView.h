#pragma once

// The WebView over Qt WebEngine. The engine's headers stay in QtWebView.cpp,
// built into the tests of the web page (the library tarvo_desktop_web) and
// into the module the program loads on its first web view (QtWebModule.h).
//
// Every navigation the engine is about to make goes to the client first,
// with whether a person's click on a link (or Enter on a focused one) in
// the page started it, to that link: the engine calls a script's
// navigation a link click too, and one click counts for one navigation
// only. The engine tells the top-level page apart
// from its frames but names who started a navigation only to the handler
// of a scheme and where it makes a request: a top-level navigation to the
// application's own scheme goes to the client from there, with the origin
// of the document that started it (none when a server of another origin
// redirected it there); a server's redirect of the top-level page names
// the document that started the request redirected, when it is of that
// request's origin; any other top-level navigation of the page that the
// client lets on is asked about once more at its request, where the engine
// names who started it, and a refusal there leaves the page as it was. A load
// that goes on past the request's limit is
// stopped and reported as failed. Control with C, V, X or A is the page's
// copy, paste, cut and select-all, whatever shortcuts the window holds.
//
// The view keeps no cookies, history or cache on disk: each start of the
// program signs in afresh, and nothing of the page outlives the program.
//
// Main thread only.

#include "src/GUI/Qt/QtWebWidget.h"

class QWebEngineSettings;

#include <functional>
#include <memory>
#include <string>

namespace Zembrin {

// The application's own scheme, the one the sign-in page hands over with.
constexpr const char* kAppSchemeName = "pathova";

// Call before the QApplication is made: registers the application's scheme
// with the engine and does what prepareWebModule() does.
void prepareWebEngine();

// Registers the application's scheme with the engine, once: before the
// first web view is made.
void registerAppScheme();

class QtWebView : public QtWebWidget {
public:
    explicit QtWebView(QWidget* parent = nullptr);
    ~QtWebView() override;
    QtWebView(const QtWebView&) = delete;
    QtWebView& operator=(const QtWebView&) = delete;

    // ---- WebView ----
    void setClient(WebViewClient* client) override;
    void load(const WebRequest& request) override;
    void stop() override;
    void setZoomFactor(double factor) override;

    double zoomFactor() const;
    // The address the page shows now.
    std::string currentAddress() const;
    void setAfterCallback(std::function<void()> hook) override;
    // Runs a script in the page; `done` gets its result as text.
    void runScript(const std::string& script, std::function<void(const std::string&)> done = {});
    // The widget that takes the page's keyboard input, once the page has
    // one (after the first load); none before.
    QWidget* keyboardTarget() const;
    // The engine's settings of the page (those of a page that is there to
    // sign in: no local file access, no plugins).
    QWebEngineSettings* engineSettings() const;

    class Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace Zembrin
