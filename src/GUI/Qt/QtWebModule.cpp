#include "src/GUI/Qt/QtWebModule.h"

#include <QCoreApplication>

#include <cstdio>
#include <map>
#include <dlfcn.h>

#include "src/GUI/Qt/QtWebWidget.h"
#include "Tarvo/Common/Logging.h"

// Defined where the engine's view is linked into the program itself (the
// tests of the web page); null in the program, which loads the module.
extern "C" Zembrin::QtWebWidget* zembrinMakeWebWidget(QWidget* parent) __attribute__((weak));

namespace Zembrin {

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

QtWebWidget* makeWebWidget(QWidget* parent, std::string& error)
{
    if (zembrinMakeWebWidget != nullptr)
        return zembrinMakeWebWidget(parent);
    QtWebWidget* view = makeWebWidgetFromModule(webModulePath(), parent, error);
    if (view == nullptr) {
        // A program started at login has no terminal: the log is where
        // support finds why the sign-in page stayed empty.
        std::fprintf(stderr, "the web page cannot be shown: %s\n", error.c_str());
        TLOG_ERROR("Zembrin: the web page cannot be shown: %s", error.c_str());
    }
    return view;
}

} // namespace Zembrin
