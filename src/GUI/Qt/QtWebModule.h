#pragma once

// The web engine's module: QtWebView and the engine's libraries (with Qt
// Quick and QML under them, over 20 MiB mapped) in a shared module beside
// the program, loaded on the first web view. A process pays for every page
// it has mapped each time one of its threads wakes (the device discovery
// wakes every second), and a program that is left alone never signs in.
//
// Main thread only.

#include <QCoreApplication>

#include <cstdlib>
#include <string>

#include <unistd.h>

class QWidget;

namespace Zembrin {

class QtWebWidget;

// The module's file name, beside the program.
constexpr const char* kWebModuleName = "zembrin2-web.so";

// The entry point the module exports: a new web view with `parent`.
using QtWebWidgetMaker = QtWebWidget* (*)(QWidget* parent);
constexpr const char* kWebModuleEntry = "zembrinMakeWebWidget";

// Call before the QApplication is made: what the engine needs set before
// then although it is loaded later (shared OpenGL contexts, no process
// sandbox when running as root, where it refuses to start).
inline void prepareWebModule()
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (::geteuid() == 0)
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
}

// The module beside the running program.
std::string webModulePath();

// A web view from the module at `path` (loaded once, never unloaded); null
// with `error` set when the module cannot be loaded.
QtWebWidget* makeWebWidgetFromModule(const std::string& path, QWidget* parent, std::string& error);

// A web view: the engine's own when this program links it (its tests),
// otherwise from the module beside the program. Without the module the
// view shows nothing and fails every load, after saying why on stderr.
QtWebWidget* makeWebWidget(QWidget* parent);

} // namespace Zembrin
