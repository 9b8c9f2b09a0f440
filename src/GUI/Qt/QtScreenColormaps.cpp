#include "src/GUI/Qt/QtScreenColormaps.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPlatformSurfaceEvent>
#include <QPointer>
#include <QWindow>

#ifdef TARVO_HAVE_XCB
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <cstdlib>
#endif

namespace Zembrin {

namespace {

#ifdef TARVO_HAVE_XCB

xcb_connection_t* x11Connection()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// The screen whose own visual `visual` is, or null: a window of another
// visual (OpenGL, or with an alpha channel) keeps the colormap made for it.
const xcb_screen_t* screenOfRootVisual(xcb_connection_t* connection, xcb_visualid_t visual)
{
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection)); it.rem;
         xcb_screen_next(&it))
        if (it.data->root_visual == visual)
            return it.data;
    return nullptr;
}

void useDefaultColormap(xcb_connection_t* connection, QWindow& window)
{
    if (!window.handle())
        return;
    const auto id = static_cast<xcb_window_t>(window.winId());
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, id), nullptr);
    if (!attributes)
        return;
    const xcb_screen_t* screen = screenOfRootVisual(connection, attributes->visual);
    if (screen && attributes->colormap != screen->default_colormap) {
        const uint32_t colormap = screen->default_colormap;
        xcb_change_window_attributes(connection, id, XCB_CW_COLORMAP, &colormap);
        xcb_flush(connection);
    }
    std::free(attributes);
}

// Each window as the platform makes it, before it is shown: menus, lists
// and tool tips are windows of their own, made when first shown, and a
// window is made anew when it changes its kind of surface.
class ColormapWatcher : public QObject {
public:
    explicit ColormapWatcher(xcb_connection_t* connection) : QObject(qApp), mConnection(connection) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::PlatformSurface &&
            static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
                QPlatformSurfaceEvent::SurfaceCreated &&
            watched->isWindowType())
            useDefaultColormap(mConnection, *static_cast<QWindow*>(watched));
        return QObject::eventFilter(watched, event);
    }

private:
    xcb_connection_t* mConnection;
};

#endif

} // namespace

void useScreenColormaps()
{
#ifdef TARVO_HAVE_XCB
    xcb_connection_t* connection = x11Connection();
    // One watcher for the application; it goes with it.
    static QPointer<ColormapWatcher> watcher;
    if (!connection || watcher)
        return;
    watcher = new ColormapWatcher(connection);
    qApp->installEventFilter(watcher);
    for (QWindow* window : QGuiApplication::allWindows())
        useDefaultColormap(connection, *window);
#endif
}

} // namespace Zembrin
