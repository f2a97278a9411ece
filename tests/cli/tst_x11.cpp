// The built program on an X server of its own, bare and under a window
// manager: where its window is put on the desktop, and how the program ends
// when another client destroys that window.

#include "peer.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr int kWaitMs = 10000;
// How long a listening window manager may take to answer one request.
constexpr int kAnswerMs = 250;
const QByteArray kTitle = "TCP Server demo for Varnoc Net Library";
// Odd room left over both ways, so that the halving has to round.
constexpr int kScreenWidth = 1279, kScreenHeight = 1023;

struct FreeReply
{
    void operator()(void *p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

bool listening(unsigned port)
{
    Peer probe;
    return probe.connectTo(port, 1000, false);
}

// Xvfb on a display number it picks itself, and a connection to it.
class XServer
{
public:
    ~XServer()
    {
        if (m_c)
            xcb_disconnect(m_c);
        m_process.kill();
        m_process.waitForFinished(kWaitMs);
    }

    bool start(const QString &xvfb)
    {
        m_process.start(xvfb, {"-displayfd", "1", "-screen", "0",
                               QStringLiteral("%1x%2x24").arg(kScreenWidth).arg(kScreenHeight), "-nolisten", "tcp"});
        QByteArray number;
        QDeadlineTimer deadline(kWaitMs);
        while (!number.endsWith('\n') && !deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(100);
            number += m_process.readAllStandardOutput();
        }
        if (!number.endsWith('\n'))
            return false;
        m_display = ":" + number.trimmed();
        m_c = xcb_connect(m_display.constData(), nullptr);
        if (xcb_connection_has_error(m_c))
            return false;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        return true;
    }

    QByteArray display() const { return m_display; }
    xcb_connection_t *connection() const { return m_c; }
    xcb_window_t root() const { return m_root; }

    xcb_atom_t atom(const char *name) const
    {
        const Reply<xcb_intern_atom_reply_t> r(
            xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, std::uint16_t(qstrlen(name)), name), nullptr));
        return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    QByteArray property(xcb_window_t w, xcb_atom_t name) const
    {
        const Reply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(m_c, xcb_get_property(m_c, 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
        if (!r)
            return {};
        return QByteArray(static_cast<const char *>(xcb_get_property_value(r.get())), xcb_get_property_value_length(r.get()));
    }

    std::vector<std::uint32_t> cardinals(xcb_window_t w, const char *name) const
    {
        const QByteArray bytes = property(w, atom(name));
        std::vector<std::uint32_t> out(std::size_t(bytes.size()) / 4);
        if (!out.empty())
            std::memcpy(out.data(), bytes.constData(), out.size() * 4);
        return out;
    }

    std::vector<xcb_window_t> children(xcb_window_t w, xcb_window_t *parent = nullptr) const
    {
        const Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(m_c, xcb_query_tree(m_c, w), nullptr));
        if (!r)
            return {};
        if (parent)
            *parent = r->parent;
        const xcb_window_t *c = xcb_query_tree_children(r.get());
        return std::vector<xcb_window_t>(c, c + xcb_query_tree_children_length(r.get()));
    }

    // The window whose title begins with `title` (a console started with
    // --port names its address and port after it), frames searched too.
    xcb_window_t find(const QByteArray &title, xcb_window_t under = 0, int depth = 0) const
    {
        const xcb_atom_t name = atom("WM_NAME");
        for (xcb_window_t w : children(under ? under : m_root)) {
            if (property(w, name).startsWith(title))
                return w;
            if (depth < 3)
                if (xcb_window_t found = find(title, w, depth + 1))
                    return found;
        }
        return 0;
    }

    bool viewable(xcb_window_t w) const
    {
        const Reply<xcb_get_window_attributes_reply_t> r(
            xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, w), nullptr));
        return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    // What the desktop shows of `w`: its outermost ancestor below the root,
    // border included, in root coordinates.
    QRect shown(xcb_window_t w) const
    {
        xcb_window_t parent = 0;
        children(w, &parent);
        while (parent && parent != m_root) {
            w = parent;
            children(w, &parent);
        }
        return outline(w);
    }

    QRect outline(xcb_window_t w) const
    {
        const Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, w), nullptr));
        const Reply<xcb_translate_coordinates_reply_t> t(
            xcb_translate_coordinates_reply(m_c, xcb_translate_coordinates(m_c, w, m_root, 0, 0), nullptr));
        if (!g || !t)
            return {};
        // Translation gives the inside corner; the border lies around it.
        return QRect(t->dst_x - g->border_width, t->dst_y - g->border_width, g->width + 2 * g->border_width,
                     g->height + 2 * g->border_width);
    }

    // The desktop's room for windows: the work area the window manager
    // gives, else the whole screen.
    QRect desk() const
    {
        const std::vector<std::uint32_t> area = cardinals(m_root, "_NET_WORKAREA");
        if (area.size() >= 4)
            return QRect(int(area[0]), int(area[1]), int(area[2]), int(area[3]));
        return QRect(0, 0, kScreenWidth, kScreenHeight);
    }

    // A window manager that runs and listens: its check window names itself,
    // and it answers a request for the frame of a window of ours. openbox
    // names its check window before it listens (50-100 ms on an idle machine)
    // and never answers a request sent in between.
    bool windowManagerListens() const
    {
        const std::vector<std::uint32_t> check = cardinals(m_root, "_NET_SUPPORTING_WM_CHECK");
        if (check.size() != 1 || cardinals(check[0], "_NET_SUPPORTING_WM_CHECK") != check)
            return false;
        const xcb_window_t probe = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, probe, m_root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = probe;
        message.type = atom("_NET_REQUEST_FRAME_EXTENTS");
        xcb_send_event(m_c, 0, m_root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char *>(&message));
        xcb_flush(m_c);
        QDeadlineTimer deadline(kAnswerMs);
        bool answered = false;
        while (!(answered = cardinals(probe, "_NET_FRAME_EXTENTS").size() == 4) && !deadline.hasExpired())
            QTest::qWait(5);
        destroy(probe);
        return answered;
    }

    void destroy(xcb_window_t w) const
    {
        xcb_destroy_window(m_c, w);
        xcb_flush(m_c);
    }

    void kill()
    {
        m_process.kill();
        m_process.waitForFinished(kWaitMs);
    }

private:
    QProcess m_process;
    QByteArray m_display;
    xcb_connection_t *m_c = nullptr;
    xcb_window_t m_root = 0;
};

} // namespace

class TestX11 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void centredAsTheDesktopShowsIt_data();
    void centredAsTheDesktopShowsIt();
    void destroyedWindowEndsTheProgram_data();
    void destroyedWindowEndsTheProgram();

private:
    void withOrWithoutWindowManager();
    // The X server, a window manager if asked for, then the program with its
    // window up; the window's id, or 0.
    xcb_window_t startUnder(bool windowManager);
    bool waitForOutput(const QByteArray &text);

    QString m_xvfb;
    QString m_openbox;
    QTemporaryDir m_home;
    std::optional<XServer> m_x;
    std::optional<QProcess> m_wm;
    std::optional<QProcess> m_program;
    QByteArray m_out;
    unsigned m_port = 0;
};

void TestX11::initTestCase()
{
    m_xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (m_xvfb.isEmpty())
        QSKIP("Xvfb is not installed (scripts/test.sh installs it): the program is not run on an X server");
    m_openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    QVERIFY(m_home.isValid());
}

void TestX11::init()
{
    m_out.clear();
    m_x.emplace();
    QVERIFY2(m_x->start(m_xvfb), "Xvfb did not start");
}

void TestX11::cleanup()
{
    for (auto *p : {&m_program, &m_wm}) {
        if (*p && (*p)->state() != QProcess::NotRunning) {
            (*p)->kill();
            (*p)->waitForFinished(kWaitMs);
        }
        p->reset();
    }
    m_x.reset();
}

void TestX11::withOrWithoutWindowManager()
{
    QTest::addColumn<bool>("windowManager");
    QTest::newRow("bare X server") << false;
    QTest::newRow("under openbox") << true;
}

xcb_window_t TestX11::startUnder(bool windowManager)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_x->display()));
    // The window manager's stock settings, not the user's.
    env.insert(QStringLiteral("HOME"), m_home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.path());
    if (windowManager) {
        m_wm.emplace();
        m_wm->setProcessEnvironment(env);
        m_wm->start(m_openbox, {"--sm-disable"});
        QDeadlineTimer deadline(kWaitMs);
        bool listens = false;
        while (!(listens = m_x->windowManagerListens()) && !deadline.hasExpired() && m_wm->state() != QProcess::NotRunning)
            QTest::qWait(20);
        if (!listens) {
            qWarning("openbox did not take the display: %s", m_wm->readAllStandardError().constData());
            return 0;
        }
    }

    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    m_port = freePort();
    m_program.emplace();
    m_program->setProcessEnvironment(env);
    connect(&*m_program, &QProcess::readyReadStandardOutput, this, [this] { m_out += m_program->readAllStandardOutput(); });
    m_program->start(QStringLiteral(PELLUM_BINARY), {"--port", QString::number(m_port), "--stdout"});
    if (!waitForOutput("Waiting for clients...\n"))
        return 0;

    // Up and placed: mapped, and framed where a window manager runs.
    QDeadlineTimer deadline(kWaitMs);
    while (!deadline.hasExpired()) {
        if (xcb_window_t w = m_x->find(kTitle)) {
            xcb_window_t parent = 0;
            m_x->children(w, &parent);
            const bool framed = !windowManager || (parent != m_x->root() && m_x->cardinals(w, "_NET_FRAME_EXTENTS").size() == 4);
            if (framed && m_x->viewable(w))
                return w;
        }
        QTest::qWait(20);
    }
    return 0;
}

bool TestX11::waitForOutput(const QByteArray &text)
{
    QDeadlineTimer deadline(kWaitMs);
    while (!m_out.contains(text) && !deadline.hasExpired() && m_program->state() != QProcess::NotRunning)
        QTest::qWait(10);
    return m_out.contains(text);
}

void TestX11::centredAsTheDesktopShowsIt_data()
{
    withOrWithoutWindowManager();
}

void TestX11::centredAsTheDesktopShowsIt()
{
    QFETCH(bool, windowManager);
    if (windowManager && m_openbox.isEmpty())
        QSKIP("openbox is not installed (scripts/test.sh installs it): no window manager to frame the window");
    const xcb_window_t window = startUnder(windowManager);
    QVERIFY2(window, "the window did not come up");

    const QRect client = m_x->outline(window);
    QCOMPARE(client.size(), QSize(536, 348));
    // The frame is what the window manager said it would be; bare, there is none.
    const std::vector<std::uint32_t> e = m_x->cardinals(window, "_NET_FRAME_EXTENTS");
    const QMargins frame = e.size() == 4 ? QMargins(int(e[0]), int(e[2]), int(e[1]), int(e[3])) : QMargins();
    QCOMPARE(frame.isNull(), !windowManager);
    QCOMPARE(m_x->shown(window), client.marginsAdded(frame));

    // Half the room left over on each side, rounded to the nearest pixel.
    const QRect desk = m_x->desk();
    const QSize shown = client.size().grownBy(frame);
    const QPoint topLeft = desk.topLeft()
                           + QPoint(qRound((desk.width() - shown.width()) / 2.0), qRound((desk.height() - shown.height()) / 2.0));
    QTRY_COMPARE_WITH_TIMEOUT(m_x->shown(window), QRect(topLeft, shown), 2000);
}

void TestX11::destroyedWindowEndsTheProgram_data()
{
    QTest::addColumn<bool>("windowManager");
    QTest::addColumn<bool>("loseDisplay");
    QTest::newRow("window destroyed, bare X server") << false << false;
    QTest::newRow("window destroyed, under openbox") << true << false;
    // The end that a destroyed window is to match.
    QTest::newRow("X server gone") << false << true;
}

void TestX11::destroyedWindowEndsTheProgram()
{
    QFETCH(bool, windowManager);
    QFETCH(bool, loseDisplay);
    if (windowManager && m_openbox.isEmpty())
        QSKIP("openbox is not installed (scripts/test.sh installs it): no window manager to frame the window");
    const xcb_window_t window = startUnder(windowManager);
    QVERIFY2(window, "the window did not come up");
    Peer peer;
    QVERIFY(peer.connectTo(m_port));
    QVERIFY(waitForOutput("Client connected."));
    QVERIFY(peer.send("half a line"));
    QTest::qWait(100);
    m_out.clear();

    if (loseDisplay)
        m_x->kill();
    else
        m_x->destroy(window);
    // Status 1, as when the display is lost; the client gets an orderly end
    // of stream and nothing more is logged, as when the window is closed.
    QVERIFY(m_program->waitForFinished(kWaitMs));
    QCOMPARE(m_program->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_program->exitCode(), 1);
    QVERIFY(peer.waitForEnd());
    QVERIFY(peer.sawEndOfStream());
    QVERIFY(!peer.resetFollowed());
    m_out += m_program->readAllStandardOutput();
    QCOMPARE(m_out, QByteArray());
    QVERIFY(!listening(m_port));
}

QTEST_GUILESS_MAIN(TestX11)
#include "tst_x11.moc"
