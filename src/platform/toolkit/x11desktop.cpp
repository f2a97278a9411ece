#include "platform/toolkit/x11desktop.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QThread>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace X11Desktop {

namespace {

// An idle window manager answers within milliseconds; this is long enough
// for one on a machine busy with other work (a build and tests on two cores
// took more than 250 ms). One that does not answer costs only the frame's
// share of the centring, never the window.
constexpr int kAnswerWaitMs = 1000;

struct FreeReply
{
    void operator()(void *reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

xcb_connection_t *connection()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    const Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The 32-bit items of a window's property; empty where it is not set.
std::vector<std::uint32_t> property(xcb_connection_t *c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
{
    const Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, type, 0, 1024), nullptr));
    if (!reply || reply->format != 32 || reply->type != type)
        return {};
    const auto *items = static_cast<const std::uint32_t *>(xcb_get_property_value(reply.get()));
    return std::vector<std::uint32_t>(items, items + xcb_get_property_value_length(reply.get()) / 4);
}

// A window manager that runs now (its check window names itself, so a
// property left behind by one that has gone does not count) and that says
// it answers a request for the frame of a window it does not manage yet.
bool windowManagerAnswers(xcb_connection_t *c, xcb_window_t root, xcb_atom_t request, xcb_atom_t extents)
{
    const xcb_atom_t check = atom(c, "_NET_SUPPORTING_WM_CHECK");
    const std::vector<std::uint32_t> wm = property(c, root, check, XCB_ATOM_WINDOW);
    if (wm.size() != 1 || property(c, wm[0], check, XCB_ATOM_WINDOW) != wm)
        return false;
    const std::vector<std::uint32_t> supported = property(c, root, atom(c, "_NET_SUPPORTED"), XCB_ATOM_ATOM);
    auto offers = [&](xcb_atom_t a) { return std::find(supported.begin(), supported.end(), a) != supported.end(); };
    return offers(request) && offers(extents);
}

} // namespace

std::optional<QMargins> frameBeforeMapping(QWindow *window)
{
    xcb_connection_t *c = connection();
    if (!c || !window)
        return std::nullopt;
    const auto id = xcb_window_t(window->winId());
    const Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr));
    if (!geometry)
        return std::nullopt;
    const xcb_window_t root = geometry->root;
    const xcb_atom_t request = atom(c, "_NET_REQUEST_FRAME_EXTENTS");
    const xcb_atom_t extents = atom(c, "_NET_FRAME_EXTENTS");
    if (!windowManagerAnswers(c, root, request, extents))
        return std::nullopt;

    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = id;
    message.type = request;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char *>(&message));
    xcb_flush(c);

    // The answer is a property on the window; its notice would go to Qt's
    // own event queue, so the property itself is read until it is there.
    const QDeadlineTimer deadline(kAnswerWaitMs);
    for (;;) {
        const std::vector<std::uint32_t> e = property(c, id, extents, XCB_ATOM_CARDINAL);
        if (e.size() == 4) {
            // left, right, top, bottom in the server's pixels
            const qreal ratio = window->devicePixelRatio();
            auto px = [ratio](std::uint32_t v) { return qRound(v / ratio); };
            return QMargins(px(e[0]), px(e[2]), px(e[1]), px(e[3]));
        }
        if (deadline.hasExpired())
            return std::nullopt;
        QThread::msleep(2);
    }
}

bool isDestroyNotify(const QByteArray &eventType, const void *message, WId id)
{
    if (eventType != "xcb_generic_event_t" || !message)
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if ((event->response_type & ~0x80) != XCB_DESTROY_NOTIFY)
        return false;
    return static_cast<const xcb_destroy_notify_event_t *>(message)->window == xcb_window_t(id);
}

} // namespace X11Desktop
