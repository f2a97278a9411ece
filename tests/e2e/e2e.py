#!/usr/bin/env python3
"""End-to-end check of an installed pellum, driven from outside as a user would.

Usage: e2e.py PATH/TO/bin/pellum

Needs an X display in DISPLAY (Xvfb is enough, no window manager), and nc
(netcat-openbsd), socat, telnet and xdotool on PATH. Builds nothing. Starts the
given binary, talks to it on 127.0.0.1:5001 with ordinary clients, types into
its window with xdotool, and checks what the peers receive. Exits 0 when every
check passes, 1 with a message naming the failed check otherwise.

The program is started as a user starts it, without arguments, so on the
real port 5001: the one test that uses it (every other binds a free port).
Run it where nothing else listens there, e.g. in a network namespace of its
own: unshare -rn sh -c 'ip link set lo up; tests/xvfb-run.sh --many-clients
python3 tests/e2e/e2e.py ...'
"""

import errno
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import time

HOST = "127.0.0.1"
PORT = 5001
TITLE = "TCP Server demo for Varnoc Net Library"
BUSY = b"Sorry, too many clients\r\n"
# The whole run must end well inside two minutes, whatever hangs.
OVERALL_SECONDS = 100
# The line editor, in window coordinates: traffic panel at (8, 8), editor at
# (8, 304) inside it, 249 x 19.
EDITOR_POINT = (60, 320)
# An admitted client hears nothing; a refused one gets the busy line at once.
QUIET_SECONDS = 0.5


class Failure(Exception):
    pass


class Timeout(Failure):
    pass


def _alarm(signum, frame):
    raise Timeout("the whole run took longer than %d s" % OVERALL_SECONDS)


class Run:
    """Everything the checks start, so that the end of the run can stop it."""

    def __init__(self, binary):
        self.binary = binary
        self.procs = []
        self.socks = []
        self.fds = []
        self.pellum = None
        self.pellum_log = None
        self.window = None
        self.client_a = None

    def spawn(self, argv, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(argv, start_new_session=True, **kw)
        self.procs.append(proc)
        return proc

    def socket(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socks.append(s)
        return s

    def pellum_output(self):
        if self.pellum_log is None:
            return ""
        try:
            self.pellum_log.seek(0)
            text = self.pellum_log.read().decode("utf-8", "replace")
        except (OSError, ValueError):
            return ""
        return text[-3000:]

    def cleanup(self):
        for s in self.socks:
            try:
                s.close()
            except OSError:
                pass
        # Newest first, pellum (the first started) last.
        for proc in reversed(self.procs):
            stop(proc)
        for fd in self.fds:
            try:
                os.close(fd)
            except OSError:
                pass
        if self.pellum_log is not None:
            self.pellum_log.close()


def stop(proc, grace=3.0):
    if proc.poll() is None:
        try:
            proc.terminate()
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            try:
                proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                pass
        except ProcessLookupError:
            pass
    for pipe in (proc.stdin, proc.stdout, proc.stderr):
        if pipe is not None:
            try:
                pipe.close()
            except OSError:
                pass


def show(data):
    return repr(bytes(data))


def read_ready(fd, timeout):
    """One read of fd within timeout: bytes, b"" at end of file, None when nothing came."""
    r, _, _ = select.select([fd], [], [], max(0.0, timeout))
    if not r:
        return None
    try:
        return os.read(fd, 4096)
    except OSError as e:
        if e.errno == errno.EIO:  # pty whose other side has gone
            return b""
        raise


def port_open():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(1.0)
    try:
        s.connect((HOST, PORT))
        return True
    except OSError:
        return False
    finally:
        s.close()


def settle():
    # A closed client stays counted until the window has handled its
    # disconnect; give the program a moment before the next one connects.
    time.sleep(0.3)


# --- peers --------------------------------------------------------------------


TCP_STATES = {1: "ESTABLISHED", 2: "SYN_SENT", 3: "SYN_RECV", 4: "FIN_WAIT1", 5: "FIN_WAIT2",
              6: "TIME_WAIT", 7: "CLOSE", 8: "CLOSE_WAIT", 9: "LAST_ACK", 10: "LISTEN", 11: "CLOSING"}


def socket_state(pid):
    """State of the TCP socket that process pid holds to 127.0.0.1:5001, or None."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        return None
    want = "%08X:%04X" % (0x0100007F, PORT)  # 127.0.0.1 as /proc/net/tcp writes it
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[2] == want and fields[9] in inodes:
                return TCP_STATES.get(int(fields[3], 16), fields[3])
    return None


class NcClient:
    """nc 127.0.0.1 5001, fed through its stdin, read through its stdout.

    netcat-openbsd neither exits nor closes its output when the server ends
    the stream while its own input is open, so the end of the stream is seen
    on its socket (CLOSE_WAIT: the server's FIN has arrived) and then
    confirmed by nc leaving at once when its input is closed."""

    def __init__(self, run, name):
        self.name = name
        self.buf = b""
        self.eof = False
        self.proc = run.spawn(["nc", "-v", HOST, str(PORT)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        # nc -v reports the connection on stderr once it is made.
        err = b""
        deadline = time.monotonic() + 5
        while b"succeeded" not in err:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("%s: nc did not report a connection within 5 s (stderr %s)"
                              % (name, show(err)))
            chunk = read_ready(self.proc.stderr.fileno(), min(left, 0.1))
            if chunk:
                err += chunk
            elif chunk == b"" or self.proc.poll() is not None:
                raise Failure("%s: nc could not connect: %s" % (name, show(err)))

    def state(self):
        return socket_state(self.proc.pid)

    def _read(self, timeout):
        if self.eof:
            time.sleep(max(0.0, timeout))
            return False
        chunk = read_ready(self.proc.stdout.fileno(), timeout)
        if chunk is None:
            return False
        if chunk == b"":
            self.eof = True
        self.buf += chunk
        return True

    def send(self, data):
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        except BrokenPipeError:
            raise Failure("%s: nc is gone, cannot send %s" % (self.name, show(data)))

    def _require_open(self, why):
        state = self.state()
        if state != "ESTABLISHED" or self.eof:
            raise Failure("%s: connection no longer open%s (socket %s)" % (self.name, why, state))

    def expect(self, expected, timeout=3.0, what=None):
        """Exactly these bytes arrive within timeout, nothing more right after, and the line stays open."""
        deadline = time.monotonic() + timeout
        while len(self.buf) < len(expected) and not self.eof:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self._read(left)
        quiet_until = time.monotonic() + 0.2
        while not self.eof and time.monotonic() < quiet_until:
            self._read(quiet_until - time.monotonic())
        got, self.buf = self.buf, b""
        if got != expected:
            raise Failure("%s expected %s%s, received %s"
                          % (self.name, show(expected), " (%s)" % what if what else "", show(got)))
        self._require_open(" after receiving %s" % show(got))

    def expect_quiet(self, seconds=QUIET_SECONDS, why=""):
        """Nothing arrives for the given time, and the connection stays open."""
        deadline = time.monotonic() + seconds
        while not self.eof and time.monotonic() < deadline:
            self._read(deadline - time.monotonic())
        if self.buf:
            raise Failure("%s should receive nothing%s, received %s" % (self.name, why, show(self.buf)))
        self._require_open(why)

    def expect_eof(self, timeout=3.0, why=""):
        """The server ends the stream in order within timeout, having sent nothing."""
        deadline = time.monotonic() + timeout
        state = self.state()
        while state == "ESTABLISHED":
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("%s: connection still open %.0f s%s" % (self.name, timeout, why))
            self._read(min(left, 0.05))
            state = self.state()
        if state != "CLOSE_WAIT":
            raise Failure("%s: connection ended%s, but not in order (socket %s: reset?)"
                          % (self.name, why, state))
        # With the server's end of stream seen, nc leaves as soon as its input ends.
        self.proc.stdin.close()
        deadline = time.monotonic() + 2
        while not self.eof and time.monotonic() < deadline:
            self._read(deadline - time.monotonic())
        try:
            status = self.proc.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise Failure("%s: nc did not leave after its input ended (end of stream not seen?)" % self.name)
        if self.buf:
            raise Failure("%s: unexpected bytes %s before end of stream%s" % (self.name, show(self.buf), why))
        if status != 0:
            raise Failure("%s: nc exited with status %d after the end of stream" % (self.name, status))

    def close(self):
        stop(self.proc)


class TelnetClient:
    """telnet 127.0.0.1 5001 on a pty of its own, as if typed at a terminal."""

    def __init__(self, run, name):
        self.name = name
        self.out = b""
        self.eof = False
        master, slave = os.openpty()
        run.fds.append(master)
        self.fd = master
        self.proc = run.spawn(["telnet", HOST, str(PORT)],
                              stdin=slave, stdout=slave, stderr=slave)
        os.close(slave)

    def write(self, data):
        os.write(self.fd, data)

    def wait_for(self, text, timeout=5.0, start=0):
        """Waits until text appears in the output after position start; returns its end."""
        deadline = time.monotonic() + timeout
        while True:
            at = self.out.find(text, start)
            if at >= 0:
                return at + len(text)
            left = deadline - time.monotonic()
            if left <= 0 or self.eof:
                raise Failure("%s: %s did not appear within %.0f s; terminal shows %s"
                              % (self.name, show(text), timeout, show(self.out[-600:])))
            chunk = read_ready(self.fd, left)
            if chunk == b"":
                self.eof = True
            elif chunk:
                self.out += chunk

    def drain(self, seconds):
        deadline = time.monotonic() + seconds
        while not self.eof and time.monotonic() < deadline:
            chunk = read_ready(self.fd, deadline - time.monotonic())
            if chunk == b"":
                self.eof = True
            elif chunk:
                self.out += chunk

    def command(self, line, answer):
        """Escape to the telnet> prompt, give a command, wait for its answer."""
        mark = len(self.out)
        self.write(b"\x1d")
        mark = self.wait_for(b"telnet> ", start=mark)
        self.write(line.encode() + b"\r")
        return self.wait_for(answer, start=mark)

    def wait_exit(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < deadline:
            self.drain(0.1)
        self.drain(0.1)
        if self.proc.poll() is None:
            raise Failure("%s: telnet still running %.0f s after its connection ended; terminal shows %s"
                          % (self.name, timeout, show(self.out[-600:])))

    def close(self):
        stop(self.proc)


def busy_by_socket(label, first=None):
    """A python socket refused as busy: the busy line, then b"" (never a reset)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(3.0)
    try:
        s.connect((HOST, PORT))
        if first:
            s.sendall(first)
        got = b""
        deadline = time.monotonic() + 3.0
        while True:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = s.recv(4096)
            except socket.timeout:
                raise Failure("%s: no end of stream within 3 s, received %s" % (label, show(got)))
            except ConnectionResetError:
                raise Failure("%s: connection reset after %s (expected an orderly end of stream)"
                              % (label, show(got)))
            if not chunk:
                break
            got += chunk
        if got != BUSY:
            raise Failure("%s: expected %s then end of stream, received %s" % (label, show(BUSY), show(got)))
    finally:
        s.close()


# --- the window -----------------------------------------------------------------


def xdotool(*args, timeout=5.0):
    try:
        res = subprocess.run(["xdotool"] + [str(a) for a in args], capture_output=True,
                             timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure("xdotool %s did not finish within %.0f s" % (" ".join(map(str, args)), timeout))
    return res


class Window:
    def __init__(self, pid):
        deadline = time.monotonic() + 10
        while True:
            res = xdotool("search", "--all", "--onlyvisible", "--pid", pid, "--name", "^%s$" % TITLE)
            ids = res.stdout.split()
            if ids:
                break
            if time.monotonic() > deadline:
                raise Failure("no visible window titled %r of pid %d within 10 s" % (TITLE, pid))
            time.sleep(0.2)
        if len(ids) != 1:
            raise Failure("expected one window titled %r, found %d" % (TITLE, len(ids)))
        self.id = ids[0].decode()

    def focus_editor(self):
        # No window manager: give the window the input focus directly, then
        # click into the editor so the keys land there.
        res = xdotool("windowfocus", "--sync", self.id)
        if res.returncode != 0:
            raise Failure("xdotool windowfocus failed: %s" % res.stderr.decode(errors="replace"))
        res = xdotool("mousemove", "--window", self.id, EDITOR_POINT[0], EDITOR_POINT[1], "click", 1)
        if res.returncode != 0:
            raise Failure("xdotool click into the editor failed: %s" % res.stderr.decode(errors="replace"))
        time.sleep(0.1)

    def type(self, text):
        res = xdotool("type", "--delay", 20, "--", text, timeout=15)
        if res.returncode != 0:
            raise Failure("xdotool type failed: %s" % res.stderr.decode(errors="replace"))

    def keys(self, *names):
        res = xdotool("key", "--delay", 60, *names)
        if res.returncode != 0:
            raise Failure("xdotool key %s failed: %s" % (" ".join(names), res.stderr.decode(errors="replace")))

    def send_line(self, text):
        self.focus_editor()
        self.type(text)
        self.keys("Return")


# --- checks -------------------------------------------------------------------


def check_startup(run):
    """The port accepts within 10 s; a first client is sent nothing."""
    log = open(os.path.join(os.environ.get("TMPDIR", "/tmp"), "pellum-e2e-%d.log" % os.getpid()), "w+b")
    run.pellum_log = log
    os.unlink(log.name)
    env = dict(os.environ, QT_QPA_PLATFORM="xcb")
    run.pellum = run.spawn([run.binary], stdout=log, stderr=subprocess.STDOUT, env=env)
    start = time.monotonic()
    while True:
        if run.pellum.poll() is not None:
            raise Failure("pellum exited with status %s before listening" % run.pellum.returncode)
        s = run.socket()
        s.settimeout(1.0)
        try:
            s.connect((HOST, PORT))
            break
        except OSError:
            s.close()
        if time.monotonic() - start > 10:
            raise Failure("port %d did not accept a connection within 10 s" % PORT)
        time.sleep(0.1)
    s.settimeout(QUIET_SECONDS)
    try:
        got = s.recv(4096)
        raise Failure("an admitted client should be sent nothing, received %s" % show(got))
    except socket.timeout:
        pass
    s.close()
    run.window = Window(run.pellum.pid)
    settle()


def check_busy_line(run):
    """While client A holds the line, others get the busy line and an orderly end."""
    a = NcClient(run, "client A")
    run.client_a = a
    a.expect_quiet(why=" on connecting (it is the only client)")
    res = subprocess.run(["socat", "-u", "TCP:%s:%d" % (HOST, PORT), "-"],
                         capture_output=True, timeout=5)
    if res.returncode != 0:
        raise Failure("socat exited with %d (%s), received %s"
                      % (res.returncode, res.stderr.decode(errors="replace").strip(), show(res.stdout)))
    if res.stdout != BUSY:
        raise Failure("socat expected %s then end of stream, received %s" % (show(BUSY), show(res.stdout)))
    for i in range(5):
        busy_by_socket("refused socket %d" % (i + 1))
        busy_by_socket("refused socket %d that sent a line first" % (i + 1),
                       first=b"hello, anyone there?\r\n")
    a.expect_quiet(0.2, " while others were refused")


def check_operator_send(run):
    """A line typed into the editor and Enter reach client A with CR LF, as typed."""
    a = run.client_a
    run.window.send_line("from operator")
    a.expect(b"from operator\r\n")
    run.window.send_line("  spaced  ")
    a.expect(b"  spaced  \r\n", what="spaces kept")
    # Enter with an empty editor sends nothing.
    run.window.keys("Return")
    a.expect_quiet(0.3, " for Enter in an empty editor")


def check_keyboard_disconnect(run):
    """Tab, Tab, Space from the editor presses Disconnect; the slot is then free."""
    a = run.client_a
    run.window.focus_editor()
    run.window.keys("Tab", "Tab")
    a.expect_quiet(0.3, " before Space is pressed")
    run.window.keys("space")
    a.expect_eof(3.0, " after Tab, Tab, Space from the editor (Disconnect)")
    a.close()
    run.client_a = None
    settle()
    b = NcClient(run, "client B")
    b.expect_quiet(why=" after A was dropped (the window should be idle again)")
    # B is the client now: the operator's lines go to it.
    run.window.send_line("to B")
    b.expect(b"to B\r\n")
    b.close()
    settle()


def check_telnet(run):
    """telnet in character mode is served; a second telnet is told the line is busy."""
    t = TelnetClient(run, "telnet")
    t.wait_for(b"Connected to 127.0.0.1.")
    t.wait_for(b"Escape character is")
    t.drain(QUIET_SECONDS)
    if b"Sorry" in t.out or t.eof:
        raise Failure("telnet should be admitted, terminal shows %s" % show(t.out))
    t.command("mode character", b"mode character\r\n")
    t.drain(0.2)
    # In character mode telnet sends Return as CR NUL unless told otherwise.
    t.command("toggle crlf", b"<CR><LF>")
    t.drain(0.2)
    for key in (b"a", b"b", b"\x08", b"c", b"\r"):
        t.write(key)
        time.sleep(0.05)
    t.drain(0.3)
    if t.eof:
        raise Failure("telnet's connection ended after typing a line; terminal shows %s" % show(t.out))

    second = TelnetClient(run, "second telnet")
    mark = second.wait_for(b"Connected to 127.0.0.1.")
    mark = second.wait_for(b"Sorry, too many clients", start=mark)
    second.wait_for(b"Connection closed by foreign host", start=mark)
    second.wait_exit()
    second.close()

    mark = len(t.out)
    run.window.send_line("pong")
    t.wait_for(b"pong", timeout=3.0, start=mark)
    t.command("quit", b"Connection closed")
    t.wait_exit()
    t.close()
    settle()


def check_line_limit(run):
    """81 bytes without a line end close the client; 80 leave it served."""
    c = NcClient(run, "client C")
    c.expect_quiet(why=" on connecting")
    c.send(b"x" * 81)
    c.expect_eof(3.0, " after sending 81 bytes without a line end")
    c.close()
    settle()
    d = NcClient(run, "client D")
    d.expect_quiet(why=" on connecting")
    d.send(b"y" * 80)
    d.expect_quiet(1.0, " after sending 80 bytes without a line end")
    d.send(b"\r\n")
    d.expect_quiet(0.3, " after completing its 80-byte line")
    run.window.send_line("still served")
    d.expect(b"still served\r\n")
    d.close()
    settle()


def check_many_clients(run):
    """50 clients one after another are each admitted, none gets the busy line."""
    for i in range(50):
        s = run.socket()
        s.settimeout(3.0)
        label = "quick client %d" % (i + 1)
        try:
            s.connect((HOST, PORT))
            s.sendall(b"x\r\n")
            # Our end of stream makes the server close; an admitted client has
            # been sent nothing by then, a refused one the busy line.
            s.shutdown(socket.SHUT_WR)
            got = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        except socket.timeout:
            raise Failure("%s: no end of stream within 3 s after its own" % label)
        except ConnectionResetError:
            raise Failure("%s: connection reset" % label)
        finally:
            s.close()
        if got:
            raise Failure("%s (after the previous one closed) should be sent nothing, received %s"
                          % (label, show(got)))
        time.sleep(0.05)
    settle()


def check_alive(run):
    """Still running after all of it; SIGTERM ends it as closing the window does."""
    if run.pellum.poll() is not None:
        raise Failure("pellum exited with status %s" % run.pellum.returncode)
    screenshot(run)
    e = NcClient(run, "client E")
    e.expect_quiet(why=" on connecting")
    run.pellum.send_signal(signal.SIGTERM)
    try:
        status = run.pellum.wait(timeout=5)
    except subprocess.TimeoutExpired:
        raise Failure("pellum still running 5 s after SIGTERM")
    if status != 0:
        raise Failure("pellum exited with status %s after SIGTERM (expected 0)" % status)
    e.expect_eof(3.0, " after SIGTERM")
    e.close()
    deadline = time.monotonic() + 5
    while port_open():
        if time.monotonic() > deadline:
            raise Failure("port %d still accepts connections after pellum was stopped" % PORT)
        time.sleep(0.1)


def screenshot(run):
    """A picture of the window next to the install prefix (the build folder), for a person to look at."""
    if shutil.which("import") is None:
        return
    prefix = os.path.dirname(os.path.dirname(os.path.abspath(run.binary)))
    path = os.path.join(os.path.dirname(prefix), "e2e-screen.png")
    target = run.window.id if run.window else "root"
    try:
        subprocess.run(["import", "-window", target, path], capture_output=True, timeout=10)
        if os.path.exists(path):
            print("screenshot: %s" % path)
    except (OSError, subprocess.TimeoutExpired):
        pass


CHECKS = [
    ("startup", check_startup),
    ("busy line", check_busy_line),
    ("operator send", check_operator_send),
    ("keyboard disconnect", check_keyboard_disconnect),
    ("telnet character mode", check_telnet),
    ("line limit", check_line_limit),
    ("many quick clients", check_many_clients),
    ("still alive, then SIGTERM", check_alive),
]


def preflight(binary):
    if not os.access(binary, os.X_OK):
        raise Failure("%s is not an executable file" % binary)
    if not os.environ.get("DISPLAY"):
        raise Failure("DISPLAY is not set; start an Xvfb and point DISPLAY at it")
    missing = [t for t in ("nc", "socat", "telnet", "xdotool") if shutil.which(t) is None]
    if missing:
        raise Failure("missing tools: %s (packages netcat-openbsd, socat, telnet, xdotool)"
                      % ", ".join(missing))
    if port_open():
        raise Failure("port %d already accepts connections before pellum starts: another program "
                      "(or run) holds it" % PORT)


def main(argv):
    if len(argv) != 2:
        print("usage: %s PATH/TO/bin/pellum" % argv[0], file=sys.stderr)
        return 2
    binary = argv[1]
    run = Run(binary)
    signal.signal(signal.SIGALRM, _alarm)
    signal.alarm(OVERALL_SECONDS)
    current = "preflight"
    try:
        preflight(binary)
        for name, check in CHECKS:
            current = name
            check(run)
            if run.pellum.poll() is not None and check is not check_alive:
                raise Failure("pellum exited with status %s" % run.pellum.returncode)
            print("ok %s" % name, flush=True)
    except Failure as e:
        print("FAIL %s: %s" % (current, e), flush=True)
        out = run.pellum_output()
        if out:
            print("pellum output:\n%s" % out)
        return 1
    finally:
        signal.alarm(0)
        run.cleanup()
    print("all %d end-to-end checks passed" % len(CHECKS))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
