#pragma once

// The web engine's module: QtWebView and the engine's libraries (with Qt
// Quick and QML under them, over 20 MiB mapped) in a shared module beside
// the program, loaded on the first web view. A process pays for every page
// it has mapped each time one of its threads wakes (the device discovery
// wakes every second), and a program that is left alone never signs in.
//
// Main thread only.

#include <QCoreApplication>
#include <QOpenGLContext>

#include <cstdlib>
#include <string>

#include <unistd.h>

class QWidget;

// QtGui's own setter of the context that every GL context of the process
// shares with; the engine finds its textures through it.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace Zembrin {

class QtWebWidget;

// The module's file name, beside the program.
constexpr const char* kWebModuleName = "zembrin2-web.so";

// The entry point the module exports: a new web view with `parent`.
using QtWebWidgetMaker = QtWebWidget* (*)(QWidget* parent);
constexpr const char* kWebModuleEntry = "zembrinMakeWebWidget";

// Call before the QApplication is made: what the engine needs set before
// then although it is loaded later (no process sandbox when running as
// root, where it refuses to start). The shared GL context the engine also
// wants is left to shareGlContexts(): made at start it would map the whole
// GL stack (the software driver alone is over 100 MiB) into a program that
// may never show a web page.
inline void prepareWebModule()
{
    if (::geteuid() == 0)
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
}

// The GL context that the engine's contexts share with, made once, when the
// first web view is about to be made (and before the engine's libraries are
// loaded, which look for it as they load). It is what Qt makes at start when
// the application asks for shared contexts before it exists, and lives until
// the application ends.
inline void shareGlContexts()
{
    if (QOpenGLContext::globalShareContext() != nullptr || QCoreApplication::instance() == nullptr)
        return;
    auto* context = new QOpenGLContext;
    context->create();
    qt_gl_set_global_share_context(context);
    // Qt's widgets that draw with GL share with that context only under the
    // attribute. Set now, Qt takes it but warns that it came late, which it
    // did on purpose: that one warning is dropped.
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& where, const QString& message) {
        if (!message.contains(QLatin1String("AA_ShareOpenGLContexts")) && previous)
            previous(type, where, message);
    });
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qInstallMessageHandler(previous);
    qAddPostRoutine([] {
        QOpenGLContext* shared = QOpenGLContext::globalShareContext();
        qt_gl_set_global_share_context(nullptr);
        delete shared;
    });
}

// The module beside the running program.
std::string webModulePath();

// A web view from the module at `path` (loaded once, never unloaded); null
// with `error` set when the module cannot be loaded.
QtWebWidget* makeWebWidgetFromModule(const std::string& path, QWidget* parent, std::string& error);

// A web view: the engine's own when this program links it (its tests),
// otherwise from the module beside the program. Without the module: null,
// with `error` set and said on stderr.
QtWebWidget* makeWebWidget(QWidget* parent, std::string& error);

} // namespace Zembrin
