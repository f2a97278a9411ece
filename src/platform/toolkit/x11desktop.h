#pragma once

#include <QMargins>
#include <QtGui/qwindowdefs.h>
#include <optional>

class QByteArray;
class QWindow;

// What a form needs to know of an X11 desktop that Qt does not tell it,
// asked on the application's own connection. On other platforms there is
// nothing to ask and the answers are empty.
namespace X11Desktop {

// The frame that the window manager will put around `window`, in the
// window's own pixels, asked before the window is first mapped (the
// _NET_REQUEST_FRAME_EXTENTS exchange). Nothing when no window manager runs,
// when it does not offer the exchange, or when it does not answer in time.
std::optional<QMargins> frameBeforeMapping(QWindow *window);

// Whether a native event is the X server's notice that the window `id`
// has been destroyed.
bool isDestroyNotify(const QByteArray &eventType, const void *message, WId id);

} // namespace X11Desktop
