#pragma once

// What the flood benchmark asks of the X server, on a connection of its own
// (one per thread): find a program's window, give it the focus, ping it and
// type into it.

#include <cstdint>
#include <sys/types.h>
#include <xcb/xcb.h>

namespace flood {

class XProbe
{
public:
    XProbe(); // on $DISPLAY
    ~XProbe();
    XProbe(const XProbe &) = delete;
    XProbe &operator=(const XProbe &) = delete;

    bool ok() const { return m_conn != nullptr; }

    // The mapped top-level window of a process; 0 while it has none.
    xcb_window_t findWindow(pid_t pid);
    void focus(xcb_window_t window);

    // Milliseconds until the window's owner answers a _NET_WM_PING, which its
    // event loop does; -1 when no answer came within the timeout.
    double ping(xcb_window_t window, int timeoutMs);
    // Milliseconds of an XGetInputFocus round trip: the X server alone.
    double focusRoundTrip();
    // Presses and releases the key of a lower-case letter, then Enter.
    bool typeLetterAndEnter(char letter);

private:
    xcb_atom_t atom(const char *name);
    xcb_keycode_t keycodeOf(xcb_keysym_t sym);
    void loadKeymap();

    xcb_connection_t *m_conn = nullptr;
    xcb_window_t m_root = 0;
    xcb_atom_t m_protocols = 0, m_ping = 0, m_pid = 0;
    uint32_t m_serial = 0;
    bool m_keymapLoaded = false;
    xcb_keycode_t m_letters[26] = {};
    xcb_keycode_t m_enter = 0;
};

} // namespace flood
