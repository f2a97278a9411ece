/*
 * Talks to the X server over one xcb connection to find, focus, ping and type into another
 * program's window. The constructor connects, looks up the atoms and selects events on the root
 * window, where ping answers arrive. If connecting fails, ok() is false and the other calls must
 * not be made, since they use the connection unchecked. Typed keys go to whichever window has the
 * focus, so focus() comes before typeLetterAndEnter().
 */
#include "floodx.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <xcb/xtest.h>

namespace flood {

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// xcb replies and events are allocated with malloc and belong to the caller, so this frees them on
// every way out. A null reply is fine, as unique_ptr then calls no deleter.
template <typename T>
std::unique_ptr<T, decltype(&std::free)> owned(T *p)
{
    return {p, &std::free};
}

constexpr xcb_keysym_t kReturn = 0xff0d;

} // namespace

XProbe::XProbe()
{
    int screenNumber = 0;
    m_conn = xcb_connect(nullptr, &screenNumber);
    // xcb_connect gives back an object even when it fails, and that too has to be released by
    // xcb_disconnect. The null left behind is what ok() and the destructor test.
    if (xcb_connection_has_error(m_conn)) {
        xcb_disconnect(m_conn);
        m_conn = nullptr;
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_conn));
    // The display string may name a screen other than the first, and roots can only be reached by
    // stepping through them.
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&it);
    m_root = it.data->root;
    m_protocols = atom("WM_PROTOCOLS");
    m_ping = atom("_NET_WM_PING");
    m_pid = atom("_NET_WM_PID");
    // A client answers a ping to the root window; Qt sends it to those that
    // select structure notifications there, others to substructure ones.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(m_conn, m_root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(m_conn);
}

XProbe::~XProbe()
{
    if (m_conn)
        xcb_disconnect(m_conn);
}

// The 0 asks the server to create the atom if no client has yet, so XCB_ATOM_NONE comes back only
// when the request fails.
xcb_atom_t XProbe::atom(const char *name)
{
    auto reply = owned(xcb_intern_atom_reply(
        m_conn, xcb_intern_atom(m_conn, 0, uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Looks at direct children of the root only, with up to two round trips for each.
xcb_window_t XProbe::findWindow(pid_t pid)
{
    auto tree = owned(xcb_query_tree_reply(m_conn, xcb_query_tree(m_conn, m_root), nullptr));
    if (!tree)
        return 0;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        const xcb_window_t w = children[i];
        auto attrs = owned(xcb_get_window_attributes_reply(m_conn, xcb_get_window_attributes(m_conn, w), nullptr));
        // A window can be destroyed after the tree was read; its reply is then null and it is
        // passed over.
        if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        auto prop = owned(xcb_get_property_reply(
            m_conn, xcb_get_property(m_conn, 0, w, m_pid, XCB_ATOM_CARDINAL, 0, 1), nullptr));
        // The length is in bytes, so 4 means exactly one 32-bit value. A window without the
        // property gives 0.
        if (prop && xcb_get_property_value_length(prop.get()) == 4
            && *static_cast<const uint32_t *>(xcb_get_property_value(prop.get())) == uint32_t(pid))
            return w;
    }
    return 0;
}

void XProbe::focus(xcb_window_t window)
{
    xcb_set_input_focus(m_conn, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    xcb_flush(m_conn);
}

double XProbe::ping(xcb_window_t window, int timeoutMs)
{
    // Each ping has its own number, so a late answer to one that timed out is not taken for this
    // one's.
    const uint32_t serial = ++m_serial;
    xcb_client_message_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = m_protocols;
    ev.data.data32[0] = m_ping;
    ev.data.data32[1] = serial;
    ev.data.data32[2] = window;
    const Clock::time_point sent = Clock::now();
    xcb_send_event(m_conn, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&ev));
    xcb_flush(m_conn);
    for (;;) {
        // Empties xcb's own queue before sleeping, because an event already read from the socket
        // would not wake poll().
        while (xcb_generic_event_t *e = xcb_poll_for_event(m_conn)) {
            auto event = owned(e);
            // The top bit marks events sent by a client, as ping answers are, so it is masked off
            // before comparing.
            if ((e->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
                continue;
            const auto *m = reinterpret_cast<const xcb_client_message_event_t *>(e);
            // The client returns the same message with the window changed to the root, which tells
            // an answer from a request.
            if (m->window == m_root && m->type == m_protocols && m->data.data32[0] == m_ping
                && m->data.data32[1] == serial)
                return msSince(sent);
        }
        const double left = timeoutMs - msSince(sent);
        if (left <= 0 || xcb_connection_has_error(m_conn))
            return -1;
        // Rounds the wait up, so that with 0.4 ms left poll() sleeps 1 ms instead of spinning on
        // 0.
        pollfd p{xcb_get_file_descriptor(m_conn), POLLIN, 0};
        ::poll(&p, 1, int(left) + 1);
    }
}

double XProbe::focusRoundTrip()
{
    const Clock::time_point sent = Clock::now();
    auto reply = owned(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr));
    return reply ? msSince(sent) : -1;
}

// Returns 0 when no key has the symbol, which cannot be mistaken for a key since X keycodes start
// at 8.
xcb_keycode_t XProbe::keycodeOf(xcb_keysym_t sym)
{
    const xcb_setup_t *setup = xcb_get_setup(m_conn);
    const uint8_t first = setup->min_keycode;
    const uint8_t count = uint8_t(setup->max_keycode - first + 1);
    auto map = owned(xcb_get_keyboard_mapping_reply(m_conn, xcb_get_keyboard_mapping(m_conn, first, count), nullptr));
    if (!map)
        return 0;
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    // The table holds `per` symbols for each key, and only the first, the one without modifiers,
    // is compared. With first 8 and per 7, k = 30 looks at entry 210 and stands for keycode 38.
    for (int k = 0; k < count; ++k)
        if (syms[k * per] == sym)
            return xcb_keycode_t(first + k);
    return 0;
}

// Each lookup fetches the whole mapping, 27 round trips in all, so it is done once; a layout
// changed later is not noticed.
void XProbe::loadKeymap()
{
    m_keymapLoaded = true;
    // Keysyms of the Latin letters equal their character codes, so 'a' + i serves directly.
    for (int i = 0; i < 26; ++i)
        m_letters[i] = keycodeOf(xcb_keysym_t('a' + i));
    m_enter = keycodeOf(kReturn);
}

// False means nothing was sent: the character is not a to z, or the layout lacks a key for it or
// for Enter. True means the events were queued and flushed, not that a window took them.
bool XProbe::typeLetterAndEnter(char letter)
{
    if (!m_keymapLoaded)
        loadKeymap();
    if (letter < 'a' || letter > 'z' || !m_letters[letter - 'a'] || !m_enter)
        return false;
    for (xcb_keycode_t k : {m_letters[letter - 'a'], m_enter}) {
        // The time argument is a delay for the server, and XCB_CURRENT_TIME is 0, so the events
        // follow at once.
        xcb_test_fake_input(m_conn, XCB_KEY_PRESS, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(m_conn, XCB_KEY_RELEASE, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    xcb_flush(m_conn);
    return true;
}

} // namespace flood
