#include "src/GUI/Qt/QtWebModule.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <map>
#include <dlfcn.h>

#include "src/GUI/Qt/QtWebWidget.h"

// Defined where the engine's view is linked into the program itself (the
// tests of the web page); null in the program, which loads the module.
extern "C" Zembrin::QtWebWidget* zembrinMakeWebWidget(QWidget* parent) __attribute__((weak));

namespace Zembrin {

namespace {

// The view without its module: nothing to show, and every load fails (on
// the event loop, as the engine reports it), so the sign-in page shows its
// error rather than waiting for ever.
class MissingWebView : public QtWebWidget {
public:
    using QtWebWidget::QtWebWidget;
    void setClient(WebViewClient* client) override { mClient = client; }
    void load(const WebRequest&) override
    {
        QPointer<MissingWebView> alive(this);
        QTimer::singleShot(0, this, [alive] {
            if (!alive || !alive->mClient)
                return;
            alive->mClient->loadFailed(false);
            if (alive && alive->mAfterCallback)
                alive->mAfterCallback();
        });
    }
    void stop() override {}
    void setZoomFactor(double) override {}
    void setAfterCallback(std::function<void()> hook) override { mAfterCallback = std::move(hook); }

private:
    WebViewClient* mClient = nullptr;
    std::function<void()> mAfterCallback;
};

} // namespace

std::string webModulePath()
{
    return (QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(kWebModuleName))
        .toStdString();
}

QtWebWidget* makeWebWidgetFromModule(const std::string& path, QWidget* parent, std::string& error)
{
    // A module once loaded stays: the engine cannot be unloaded.
    static std::map<std::string, QtWebWidgetMaker> makers;
    auto found = makers.find(path);
    if (found == makers.end()) {
        shareGlContexts();
        void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char* reason = ::dlerror();
            error = reason ? reason : "cannot load " + path;
            return nullptr;
        }
        auto maker = reinterpret_cast<QtWebWidgetMaker>(::dlsym(module, kWebModuleEntry));
        if (maker == nullptr) {
            error = path + " has no " + kWebModuleEntry;
            return nullptr;
        }
        found = makers.emplace(path, maker).first;
    }
    return found->second(parent);
}

QtWebWidget* makeWebWidget(QWidget* parent)
{
    if (zembrinMakeWebWidget != nullptr)
        return zembrinMakeWebWidget(parent);
    std::string error;
    if (QtWebWidget* view = makeWebWidgetFromModule(webModulePath(), parent, error))
        return view;
    std::fprintf(stderr, "the web page cannot be shown: %s\n", error.c_str());
    return new MissingWebView(parent);
}

} // namespace Zembrin
