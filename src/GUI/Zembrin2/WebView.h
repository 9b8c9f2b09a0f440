#pragma once

// The embedded web page, as far as the sign-in page needs it. The Qt
// WebEngine view implements it; the engine's own headers stay in that one
// implementation, so nothing else of the application depends on the engine.
// Tests put a scripted view in its place.
//
// Main thread only: calls into the view and the client's callbacks alike.

#include <string>

namespace Zembrin {

// What a page load asks for.
struct WebRequest {
    std::string url;
    // The longest the page may take to load; the sign-in page keeps this
    // limit with a timer of its own, so a view need not.
    double timeoutSeconds = 30.0;
    // Load from the network, not from the engine's cache.
    bool ignoreCache = true;
};

// A navigation the engine is about to make, as its policy callback tells it.
struct WebNavigation {
    // The engine gave no information about the navigation at all.
    bool hasActionInformation = true;
    // The address as first asked for (before the engine rewrote it).
    std::string address;
    // The top-level page, not a frame inside it.
    bool mainFrame = true;
    // The origin (or address) of the document that started the
    // navigation, as the engine names it (for a server's redirect: whoever
    // started the request that was redirected); empty when the engine does
    // not name one.
    std::string initiator;
    // The user clicked a link (rather than a script or a server leading
    // the page on).
    bool linkClicked = false;
    // The engine names who started this navigation only when it requests
    // the address: a navigation let on is asked about again there, with
    // `initiator`, before anything is loaded.
    bool initiatorAtRequest = false;
};

// The page's side: policy and load callbacks.
class WebViewClient {
public:
    virtual ~WebViewClient() = default;
    // True lets the navigation proceed; false stops it.
    virtual bool navigationRequested(const WebNavigation& navigation) = 0;
    // The page has loaded.
    virtual void loadFinished() = 0;
    // The load failed; `cancelled` when it was stopped (by a declined
    // navigation, by stop() or by a newer load) rather than failing.
    virtual void loadFailed(bool cancelled) = 0;
};

class WebView {
public:
    virtual ~WebView() = default;
    // The client gets every later callback; nullptr: none.
    virtual void setClient(WebViewClient* client) = 0;
    virtual void load(const WebRequest& request) = 0;
    virtual void stop() = 0;
    // The page's scale, 1.0 as the page is laid out.
    virtual void setZoomFactor(double factor) = 0;
};

} // namespace Zembrin
