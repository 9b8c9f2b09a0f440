#pragma once

// The web page widget as the sign-in page holds it, without the web engine:
// the engine's view (QtWebView) lives in a module of its own that the
// program loads only when the first page is shown (see QtWebModule.h), so a
// program that never signs in never maps the engine's libraries.
//
// Main thread only.

#include <QWidget>

#include <functional>

#include "src/GUI/Zembrin2/WebView.h"

namespace Zembrin {

class QtWebWidget : public QWidget, public WebView {
public:
    using QWidget::QWidget;
    // Runs after each callback the client got (the page redraws its model).
    virtual void setAfterCallback(std::function<void()> hook) = 0;
};

} // namespace Zembrin
