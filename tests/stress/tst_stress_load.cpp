#include "service/fixture.h"

#include "platform/widgets/button.h"
#include "platform/widgets/comled.h"
#include "platform/widgets/container.h"
#include "service/pellumclient.h"

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <map>
#include <numeric>
#include <thread>
#include <random>
#include <vector>

// Hundreds of clients at the real window, many at once, each
// leaving in its own way: every one is served or turned away, none is lost,
// and nothing stays behind.
class TestStressLoad : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void connectionStorm();
    void burstWhileOneIsServed();
    void connectAndCloseRounds();

private:
    std::unique_ptr<TForm1> form;
};

namespace {

constexpr int kConnections = 500;
// Room for a thousand peers and the window's side of them at once.
constexpr rlim_t kDescriptorsForBursts = 4096;
constexpr int kLongestStayMs = 50;
// A connect whose SYN found the accept queue full is retried by the system
// after 1 s and 3 s; one still waiting after that is given up.
constexpr int kConnectPatienceMs = 3500;
// A peer whose data or FIN went out before the window took it waits for the
// system to hand the connection over: its segments are retransmitted with
// back-off.
constexpr int kDrainPatienceMs = 10000;
constexpr int kStormBoundMs = 50000;
const std::string kBusyLine = "Sorry, too many clients\r\n";
// The window tells its clients apart by their ports, and so does the storm:
// each peer binds a port of its own, below the system's ephemeral range, which
// would hand a port back out as soon as its last connection had gone.
constexpr int kFirstPeerPort = 20000;
constexpr int kLastPeerPort = 32000;

// Open descriptors, each with what it is; a socket shows its two ports.
// Qt's pool threads come and go with their own wake-up eventfds, which are
// no resource of the window: they are left out.
QStringList descriptors()
{
    QStringList out;
    DIR *d = ::opendir("/proc/self/fd");
    if (!d)
        return out;
    const int own = ::dirfd(d);
    while (const dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own)
            continue;
        const int fd = std::atoi(e->d_name);
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        const QString what = QString::fromLocal8Bit(target, n < 0 ? 0 : int(n));
        if (what == QLatin1String("anon_inode:[eventfd]"))
            continue;
        QString text = QStringLiteral("%1 -> %2").arg(fd).arg(what);
        sockaddr_in local{}, peer{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == 0 && local.sin_family == AF_INET) {
            len = sizeof peer;
            const bool connected = ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0;
            text += QStringLiteral(" local port %1, peer port %2")
                        .arg(ntohs(local.sin_port))
                        .arg(connected ? QString::number(ntohs(peer.sin_port)) : QStringLiteral("none"));
        }
        out << text;
    }
    ::closedir(d);
    return out;
}

// The system's count of connections its listeners could not queue (the
// accept queue full as the handshake ended); -1 when it cannot be read.
qint64 listenOverflows()
{
    QFile netstat(QStringLiteral("/proc/net/netstat"));
    if (!netstat.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> rows = netstat.readAll().split('\n');
    for (qsizetype i = 0; i + 1 < rows.size(); ++i) {
        if (!rows[i].startsWith("TcpExt:") || !rows[i + 1].startsWith("TcpExt:"))
            continue;
        const QList<QByteArray> names = rows[i].simplified().split(' ');
        const QList<QByteArray> values = rows[i + 1].simplified().split(' ');
        const qsizetype at = names.indexOf("ListenOverflows");
        return at > 0 && at < values.size() ? values[at].toLongLong() : -1;
    }
    return -1;
}

int sockets(const QStringList &list)
{
    return int(list.filter(QStringLiteral("socket:")).size());
}

// What the window's events showed of one accepted connection.
struct Admission
{
    std::string name;
    int port = 0;
    bool refused = false;
    int disconnects = 0;
    int countAtDisconnect = -1;
    std::vector<std::string> lines;
};

enum class Leave { Orderly, Reset, HalfClose, MidLine, Lines };
enum class Phase { Connecting, Staying, Lingering, Draining, Done };

struct StormPeer
{
    int id = 0;
    int fd = -1;
    int port = 0;
    Leave leave = Leave::Orderly;
    int stayMs = 0;
    Phase phase = Phase::Connecting;
    qint64 deadline = 0;
    qint64 connectedAt = -1;

    std::string received;
    bool eof = false;
    bool resetSeen = false;

    bool connected = false;
    bool abandoned = false;     // still not connected when patience ran out
    bool connectFailed = false; // the system refused the connect
    bool readToEnd = false;     // read until the window ended the stream
    bool drainTimedOut = false;
    bool leftUnadmitted = false; // left before the window had taken it
    bool resetUnadmitted = false; // the system reset it before the window took it
    std::vector<std::string> sentLines; // what the window should log, in order

    void readAvailable()
    {
        char buf[4096];
        while (fd >= 0 && !eof && !resetSeen) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                received.append(buf, std::size_t(n));
                continue;
            }
            if (n == 0)
                eof = true;
            else if (errno == EINTR)
                continue;
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
                resetSeen = true;
            break;
        }
    }

    void closeFd(bool reset)
    {
        if (fd < 0)
            return;
        if (reset) {
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd);
        fd = -1;
        phase = Phase::Done;
    }

    bool sendAll(const std::string &bytes)
    {
        // A few dozen bytes: an empty loopback socket takes them at once.
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
};

// The storm itself: its peers, and what the window's events showed of each
// connection. It watches the window's server from construction and gives its
// handlers back when destroyed.
class Storm
{
public:
    explicit Storm(TWSocketServer &server)
        : m_server(server), m_restoreConnect(server.OnClientConnect), m_restoreDisconnect(server.OnClientDisconnect),
          m_restoreBgException(server.OnBgException)
    {
        watchTheWindow();
        peers.reserve(kConnections * 2);
    }

    // Phase 1: waves of 25 to 50 connects at once, a new one every few dozen
    // ms, each peer stepped on as far as it can go, until every peer is done
    // and the window has let every client go, or the storm's time runs out.
    void run(unsigned port);
    // Phase 2: each peer's outcome, as the window's events and the peer saw
    // it; anything wrong goes to `problems`.
    void tellOutcomes();
    // Phase 3: what the system and the window said of the storm as a whole.
    void checkTotals();
    void report() const;

    const Admission *admissionOf(const StormPeer &p) const
    {
        auto it = m_admissionsByPort.find(p.port);
        return it == m_admissionsByPort.end() ? nullptr : &admissions[it->second];
    }

    std::vector<StormPeer> peers;
    std::vector<Admission> admissions;
    QStringList problems;
    bool portsFailed = false;

    // From run()
    qint64 stormMs = 0;
    qint64 overflows = -1; // connections the system could not queue meanwhile; -1 when unknown
    int waves = 0;
    int connections = 0, abandoned = 0, connectFailures = 0, stillActive = 0;
    // From tellOutcomes()
    int served = 0, refused = 0, lost = 0, unadmittedResets = 0, leftBeforeAdmission = 0, busyLinesRead = 0,
        abandonedButAdmitted = 0, resetBySystem = 0;

private:
    void watchTheWindow();
    void startPeer(unsigned port);
    void step(StormPeer &p, short revents);
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }

    TWSocketServer &m_server;
    std::multimap<int, std::size_t> m_admissionsByPort;
    std::map<std::string, std::size_t> m_admissionsByName;
    std::map<int, int> m_peersOnPort;
    int m_serverExceptions = 0;
    QStringList m_serverExceptionTexts;
    std::mt19937 m_rng{0x5eed5001u};
    QElapsedTimer m_clock;
    int m_nextPeerPort = kFirstPeerPort;
    // Last, so that the handlers go back before what they write to goes.
    RestoreOnExit<decltype(TWSocketServer::OnClientConnect)> m_restoreConnect;
    RestoreOnExit<decltype(TWSocketServer::OnClientDisconnect)> m_restoreDisconnect;
    RestoreOnExit<decltype(TWSocketServer::OnBgException)> m_restoreBgException;
};

// Every admission, disconnect, logged line and server exception is recorded
// on its way to the window's own handler.
void Storm::watchTheWindow()
{
    const auto originalConnect = m_server.OnClientConnect;
    const auto originalDisconnect = m_server.OnClientDisconnect;
    const auto originalBgException = m_server.OnBgException;
    m_server.OnClientConnect = [this, originalConnect](TObject *s, TWSocketClient *c, std::uint16_t e) {
        Admission a;
        a.name = c->Name();
        a.port = std::stoi(c->PeerPort());
        a.refused = m_server.ClientCount() > 1;
        const std::size_t index = admissions.size();
        if (m_admissionsByName.count(a.name))
            problems << QStringLiteral("client name %1 given twice").arg(QString::fromStdString(a.name));
        m_admissionsByName[a.name] = index;
        m_admissionsByPort.emplace(a.port, index);
        admissions.push_back(a);
        originalConnect(s, c, e);
        // The window's own data handler is in place now: wrap it to count.
        const auto originalData = c->OnDataAvailable;
        c->OnDataAvailable = [this, index, originalData](TObject *sender, std::uint16_t error) {
            originalData(sender, error);
            admissions[index].lines.push_back(static_cast<TPellumClient *>(sender)->ReceivedLine);
        };
    };
    m_server.OnClientDisconnect = [this, originalDisconnect](TObject *s, TWSocketClient *c, std::uint16_t e) {
        auto it = m_admissionsByName.find(c->Name());
        if (it == m_admissionsByName.end()) {
            problems << QStringLiteral("disconnect of %1 without a connect").arg(QString::fromStdString(c->Name()));
        } else {
            ++admissions[it->second].disconnects;
            admissions[it->second].countAtDisconnect = m_server.ClientCount();
        }
        originalDisconnect(s, c, e);
    };
    m_server.OnBgException = [this, originalBgException](TObject *s, const Exception &E, bool &canClose) {
        ++m_serverExceptions;
        m_serverExceptionTexts << QString::fromStdString(E.Message()).replace(QStringLiteral("\r\n"), QStringLiteral(" / "));
        originalBgException(s, E, canClose);
    };
}

void Storm::startPeer(unsigned port)
{
    StormPeer p;
    p.id = int(peers.size());
    p.leave = Leave(uniform(0, 4));
    p.stayMs = uniform(0, kLongestStayMs);
    p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p.fd < 0) {
        problems << QStringLiteral("socket() failed: %1").arg(errno);
        return;
    }
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int bindError = EADDRINUSE;
    while (bindError == EADDRINUSE || bindError == EACCES) {
        if (m_nextPeerPort > kLastPeerPort)
            break;
        own.sin_port = htons(std::uint16_t(m_nextPeerPort++));
        bindError = ::bind(p.fd, reinterpret_cast<sockaddr *>(&own), sizeof own) == 0 ? 0 : errno;
    }
    if (bindError != 0) {
        portsFailed = true;
        problems << QStringLiteral("no port of its own for peer %1: error %2").arg(p.id).arg(bindError);
        ::close(p.fd);
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(p.fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    const int err = errno;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(p.fd, reinterpret_cast<sockaddr *>(&local), &len);
    p.port = ntohs(local.sin_port);
    p.deadline = m_clock.elapsed() + kConnectPatienceMs;
    if (rc == 0) {
        p.connected = true;
        p.connectedAt = m_clock.elapsed();
        p.phase = Phase::Staying;
    } else if (err != EINPROGRESS) {
        p.connectFailed = true;
        p.closeFd(false);
    }
    peers.push_back(std::move(p));
}

// Moves one peer on as far as it can go now. With SYN cookies a burst
// can leave a peer connected on its side only, until its next segment
// reaches the listener: so a peer never waits silently for its admission.
void Storm::step(StormPeer &p, short revents)
{
    const qint64 now = m_clock.elapsed();
    switch (p.phase) {
    case Phase::Connecting: {
        if (revents & (POLLOUT | POLLERR | POLLHUP)) {
            int soError = 0;
            socklen_t len = sizeof soError;
            ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &soError, &len);
            if (soError == 0) {
                p.connected = true;
                p.connectedAt = now;
                p.phase = Phase::Staying;
            } else {
                p.connectFailed = true;
                p.closeFd(false);
            }
        } else if (now >= p.deadline) {
            p.abandoned = true;
            p.closeFd(true);
        }
        return;
    }
    case Phase::Staying: {
        p.readAvailable();
        if (now < p.connectedAt + p.stayMs)
            return;
        const Admission *a = admissionOf(p);
        p.leftUnadmitted = !a;
        p.deadline = now + kDrainPatienceMs;
        if (p.leave == Leave::Reset) {
            p.closeFd(true);
            return;
        }
        if (a && a->refused) {
            p.phase = Phase::Draining; // the busy line, then the end
            return;
        }
        const std::string tag = std::to_string(p.id);
        switch (p.leave) {
        case Leave::Orderly:
            if (a) {
                p.closeFd(false);
                return;
            }
            // Not taken yet: the FIN goes out now, the descriptor once
            // the window has the connection, so that a reset by the
            // system can be told from a loss.
            ::shutdown(p.fd, SHUT_WR);
            p.phase = Phase::Lingering;
            return;
        case Leave::MidLine:
            p.sentLines = {"partial " + tag};
            if (!p.sendAll("partial " + tag))
                problems << QStringLiteral("peer %1 could not send").arg(p.id);
            p.phase = Phase::Lingering;
            return;
        case Leave::Lines:
            p.sentLines = {"line " + tag + " a", "line " + tag + " b", "", "line " + tag + " c"};
            if (!p.sendAll("line " + tag + " a\r\nline " + tag + " b\r\n\r\n") || !p.sendAll("line " + tag + " c\r\n"))
                problems << QStringLiteral("peer %1 could not send").arg(p.id);
            p.phase = Phase::Lingering;
            return;
        case Leave::HalfClose:
            ::shutdown(p.fd, SHUT_WR);
            p.phase = Phase::Draining;
            return;
        case Leave::Reset:
            return;
        }
        return;
    }
    case Phase::Lingering: {
        // Data or a FIN went out before the window had taken the
        // connection: it is closed once the window has it. A connection
        // the listener could not queue (a SYN cookie, a pruned request)
        // is reset by the system when a segment it cannot match arrives;
        // the window never hears of it.
        p.readAvailable();
        const Admission *a = admissionOf(p);
        if (!a && p.resetSeen) {
            p.resetUnadmitted = true;
            p.closeFd(false);
        } else if (a && a->refused) {
            p.phase = Phase::Draining;
        } else if (a) {
            p.closeFd(false);
        } else if (now >= p.deadline) {
            p.closeFd(true); // lost: reported below
        }
        return;
    }
    case Phase::Draining:
        p.readAvailable();
        if (p.resetSeen && !admissionOf(p)) {
            p.resetUnadmitted = true;
            p.closeFd(false);
        } else if (p.eof || p.resetSeen) {
            p.readToEnd = true;
            p.closeFd(false);
        } else if (now >= p.deadline) {
            p.drainTimedOut = true;
            p.closeFd(true);
        }
        return;
    case Phase::Done:
        return;
    }
}

void Storm::run(unsigned port)
{
    const qint64 overflowsBefore = listenOverflows();
    m_clock.start();
    qint64 nextWave = 0;
    std::vector<pollfd> fds;
    std::vector<std::size_t> owners;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const qint64 now = m_clock.elapsed();
        if (now > kStormBoundMs || portsFailed)
            break;

        int connected = 0, connecting = 0, active = 0;
        for (const StormPeer &p : peers) {
            connected += p.connected;
            connecting += p.phase == Phase::Connecting;
            active += p.phase != Phase::Done;
        }
        if (connected + connecting < kConnections && now >= nextWave && connecting < 100) {
            const int wave = std::min(uniform(25, 50), kConnections - connected - connecting);
            for (int i = 0; i < wave; ++i)
                startPeer(port);
            ++waves;
            nextWave = now + uniform(20, 60);
            continue;
        }
        if (active == 0 && connected >= kConnections && m_server.ClientCount() == 0)
            break;

        fds.clear();
        owners.clear();
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (peers[i].phase == Phase::Done)
                continue;
            fds.push_back({peers[i].fd, short(peers[i].phase == Phase::Connecting ? POLLOUT : POLLIN), 0});
            owners.push_back(i);
        }
        const int ready = ::poll(fds.data(), nfds_t(fds.size()), 0);
        for (std::size_t k = 0; k < fds.size(); ++k)
            step(peers[owners[k]], fds[k].revents);
        if (ready <= 0)
            ::usleep(200);
    }
    stormMs = m_clock.elapsed();
    overflows = overflowsBefore < 0 ? -1 : listenOverflows() - overflowsBefore;
    for (const StormPeer &p : peers) {
        connections += p.connected;
        abandoned += p.abandoned;
        connectFailures += p.connectFailed;
        stillActive += p.phase != Phase::Done;
    }
}

void Storm::tellOutcomes()
{
    for (const StormPeer &p : peers)
        if (p.connected || p.abandoned)
            ++m_peersOnPort[p.port];
    for (const StormPeer &p : peers) {
        if (!p.connected && !p.abandoned)
            continue;
        const QString who = QStringLiteral("peer %1 (port %2)").arg(p.id).arg(p.port);
        if (m_peersOnPort[p.port] > 1) {
            problems << who + QStringLiteral(": port used by two peers of the storm, cannot tell them apart");
            continue;
        }
        if (m_admissionsByPort.count(p.port) > 1)
            problems << who + QStringLiteral(": admitted more than once");
        leftBeforeAdmission += p.connected && p.leftUnadmitted;
        const Admission *a = admissionOf(p);
        if (p.abandoned) {
            // Taken all the same while we gave up on it: a whole session then.
            if (a) {
                ++abandonedButAdmitted;
                if (a->disconnects != 1)
                    problems << who + QStringLiteral(": abandoned connect admitted without its one disconnect");
            }
            continue;
        }
        if (!a) {
            if (p.leave == Leave::Reset) {
                ++unadmittedResets; // gone before the window could take it
                continue;
            }
            if (p.resetUnadmitted) {
                ++resetBySystem;
                continue;
            }
            ++lost;
            problems << who
                            + QStringLiteral(": connected and left in order (as %1, after %2 ms), but never admitted")
                                  .arg(int(p.leave))
                                  .arg(p.stayMs);
            continue;
        }
        if (a->disconnects != 1)
            problems << who + QStringLiteral(": %1 disconnect events").arg(a->disconnects);
        if (a->countAtDisconnect < 1)
            problems << who + QStringLiteral(": disconnect event did not count the client");
        if (p.drainTimedOut)
            problems << who + QStringLiteral(": the stream never ended");
        const QString got = QString::fromStdString(p.received).toHtmlEscaped();
        if (a->refused) {
            ++refused;
            if (!a->lines.empty())
                problems << who + QStringLiteral(": refused, yet %1 lines logged").arg(a->lines.size());
            if (p.readToEnd) {
                ++busyLinesRead;
                if (p.received != kBusyLine || !p.eof)
                    problems << who
                                    + QStringLiteral(": refused, received '%1' then %2")
                                          .arg(got, p.eof ? QStringLiteral("the end of the stream") : QStringLiteral("a reset"));
            } else if (kBusyLine.compare(0, p.received.size(), p.received) != 0) {
                // Left before its outcome came: what did come is the busy line's start.
                problems << who + QStringLiteral(": refused, received '%1'").arg(got);
            }
        } else {
            ++served;
            if (!p.received.empty())
                problems << who + QStringLiteral(": served, yet received '%1'").arg(got);
            if (p.leave == Leave::HalfClose && !(p.readToEnd && p.eof))
                problems << who + QStringLiteral(": half-closed, but its stream did not end in order");
            if (a->lines != p.sentLines)
                problems << who
                                + QStringLiteral(": %1 lines logged, %2 sent").arg(a->lines.size()).arg(p.sentLines.size());
        }
    }
}

void Storm::checkTotals()
{
    for (const Admission &a : admissions)
        if (!m_peersOnPort.count(a.port))
            problems << QStringLiteral("%1 admitted from port %2, which no peer of the storm had")
                            .arg(QString::fromStdString(a.name))
                            .arg(a.port);
    // An accept can only fail for a connection reset before its admission.
    for (const QString &text : m_serverExceptionTexts)
        if (!text.startsWith(QStringLiteral("Error 10057 in function GetPeerName")))
            problems << QStringLiteral("server exception: ") + text;
    // The system resets only a connection it once failed to queue.
    if (overflows >= 0 && resetBySystem > overflows)
        problems << QStringLiteral("%1 peers reset before admission, but the system failed to queue only %2")
                        .arg(resetBySystem)
                        .arg(overflows);
    if (m_serverExceptions > unadmittedResets)
        problems << QStringLiteral("%1 server exceptions, but only %2 peers reset before admission")
                        .arg(m_serverExceptions)
                        .arg(unadmittedResets);
}

void Storm::report() const
{
    qInfo("storm: %d connections in %d waves over %lld ms (%d connects given up after SYN retries, %d refused by "
          "the system)",
          connections, waves, stormMs, abandoned, connectFailures);
    qInfo("storm: accepted %d = served %d + refused %d (+ %d given up but taken); lost %d", int(admissions.size()),
          served, refused, abandonedButAdmitted, lost);
    qInfo("storm: %d peers left before the window took them (%d resets never reached it, %d were reset by the "
          "system before it could, %lld listen overflows); %d busy lines read whole; server exceptions %d",
          leftBeforeAdmission, unadmittedResets, resetBySystem, overflows, busyLinesRead, m_serverExceptions);
}

// One ordinary session first, so that whatever the window opens lazily for
// its first client is open before the descriptors are counted.
void warmUp(TForm1 &form)
{
    Peer warmUp;
    QVERIFY(warmUp.connectTo(listenPort(form)));
    QTRY_COMPARE(form.WSocketServer1->ClientCount(), 1);
    QVERIFY(warmUp.send("warm up\r\n"));
    warmUp.closeNow();
    QTRY_COMPARE(form.WSocketServer1->ClientCount(), 0);
}

// Back to idle, nothing left open, the log kept to its size.
void verifyBackToIdle(TForm1 &form, const QStringList &descriptorsBefore)
{
    QCOMPARE(form.ComLed1->State(), lsOff);
    QVERIFY(!form.dx3->isEnabled());
    QVERIFY(!form.dxButton1->isEnabled());
    QVERIFY(form.DisplayMemo->LineCount() <= 201);
    (void)QTest::qWaitFor([&] { return descriptors().size() == descriptorsBefore.size(); }, 3000);
    const QStringList descriptorsAfter = descriptors();
    qInfo("storm: descriptors before %d (%d sockets), after %d (%d sockets)", int(descriptorsBefore.size()),
          sockets(descriptorsBefore), int(descriptorsAfter.size()), sockets(descriptorsAfter));
    if (descriptorsAfter.size() != descriptorsBefore.size()) {
        QStringList added = descriptorsAfter;
        for (const QString &d : descriptorsBefore)
            added.removeOne(d);
        QFAIL(qPrintable(QStringLiteral("descriptors left open by the storm:\n") + added.join(QLatin1Char('\n'))));
    }
}

// And the next client is simply served.
void verifyNextClientIsServed(TForm1 &form, const std::vector<Admission> &admissions)
{
    const std::size_t before = admissions.size();
    Peer next;
    QVERIFY(next.connectTo(listenPort(form)));
    QTRY_COMPARE(admissions.size(), before + 1);
    QVERIFY(!admissions.back().refused);
    QCOMPARE(admissions.back().port, int(next.localPort()));
    QTRY_VERIFY(logLines(form).last().startsWith(QStringLiteral("Client connected. Remote: 127.0.0.1/%1 Local: 127.0.0.1/%2")
                                                     .arg(next.localPort())
                                                     .arg(listenPort(form))));
    QCOMPARE(next.read(1, 200), std::string());
    QVERIFY(!next.sawEndOfStream() && !next.sawReset());
    QCOMPARE(form.ComLed1->State(), lsOn);
    next.closeNow();
    QTRY_COMPARE(form.WSocketServer1->ClientCount(), 0);
}

constexpr int kBurst = 1000;
constexpr int kRounds = 1000;

// The served client's state, before and after the clients that come to
// nothing: it has been sent nothing, has not been cut off, and is served.
void verifyServedUntouched(TForm1 &form, Peer &served)
{
    QCOMPARE(served.read(1, 100), std::string());
    QVERIFY(!served.ended());
    QTRY_COMPARE(form.WSocketServer1->ClientCount(), 1);
    QCOMPARE(form.ComLed1->State(), lsOn);
    QVERIFY(served.send("still served\r\n"));
    QTRY_COMPARE(logLines(form).last(), QStringLiteral("Received from 127.0.0.1: 'still served'"));
}

} // namespace

void TestStressLoad::init()
{
    form = startConsole();
    QVERIFY(form);
    QCOMPARE(form->WSocketServer1->State(), wsListening);
}

void TestStressLoad::cleanup()
{
    form.reset();
}

// In phases: a warm-up session, the storm, each peer's outcome, the totals,
// the window back at rest, and the next client served.
void TestStressLoad::connectionStorm()
{
    // Room for every peer and the window's side of it at once, however slowly
    // the window takes them (a loaded machine): running out is another
    // test's subject.
    DescriptorLimit limit;
    (void)limit.setTo(kDescriptorsForBursts);
    TWSocketServer *server = form->WSocketServer1;
    warmUp(*form);
    if (QTest::currentTestFailed())
        return;
    QTest::qWait(200);
    const QStringList descriptorsBefore = descriptors();

    Storm storm(*server);
    storm.run(listenPort(*form));
    QVERIFY2(!storm.portsFailed, qPrintable(storm.problems.join(QLatin1Char('\n'))));
    QVERIFY2(storm.stillActive == 0,
             qPrintable(QStringLiteral("%1 peers still busy when the storm's time ran out").arg(storm.stillActive)));
    QCOMPARE(storm.connections, kConnections);
    // Every client object goes, and with it the window's connected look.
    QTRY_COMPARE_WITH_TIMEOUT(server->ClientCount(), 0, 5000);

    storm.tellOutcomes();
    storm.checkTotals();
    storm.report();
    QVERIFY2(storm.problems.isEmpty(), qPrintable(storm.problems.mid(0, 12).join(QLatin1Char('\n'))));
    QCOMPARE(storm.lost, 0);
    QCOMPARE(int(storm.admissions.size()), storm.served + storm.refused + storm.abandonedButAdmitted);
    QVERIFY(storm.served > 0);
    QVERIFY(storm.busyLinesRead > 0);

    verifyBackToIdle(*form, descriptorsBefore);
    if (QTest::currentTestFailed())
        return;
    verifyNextClientIsServed(*form, storm.admissions);
}

// With one client served, a burst of clients connecting at once: the system
// queues every one, and each is told it is busy and let go in order.
void TestStressLoad::burstWhileOneIsServed()
{
    DescriptorLimit limit;
    if (!limit.setTo(kDescriptorsForBursts) || limit.soft() < rlim_t(2 * kBurst + 100))
        QSKIP("the hard descriptor limit leaves no room for the burst");
    Peer served;
    QVERIFY(served.connectTo(listenPort(*form)));
    QTRY_COMPARE(form->WSocketServer1->ClientCount(), 1);
    const qint64 overflowsBefore = listenOverflows();

    struct BurstPeer
    {
        int fd = -1;
        std::string received;
        bool eof = false;
        int error = 0; // refused or reset
    };
    std::vector<BurstPeer> peers(kBurst);
    struct CloseAll
    {
        std::vector<BurstPeer> &peers;
        ~CloseAll()
        {
            for (BurstPeer &p : peers)
                if (p.fd >= 0)
                    ::close(p.fd);
        }
    } closeAll{peers};
    // All connects go out before the window can take any of them.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(listenPort(*form)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (BurstPeer &p : peers) {
        p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        QVERIFY(p.fd >= 0);
        if (::connect(p.fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0 && errno != EINPROGRESS)
            p.error = errno;
    }

    QElapsedTimer clock;
    clock.start();
    std::vector<pollfd> fds;
    std::vector<BurstPeer *> owners;
    for (QDeadlineTimer deadline(20000); !deadline.hasExpired();) {
        QCoreApplication::processEvents();
        fds.clear();
        owners.clear();
        for (BurstPeer &p : peers) {
            if (!p.eof && !p.error) {
                fds.push_back({p.fd, POLLIN, 0});
                owners.push_back(&p);
            }
        }
        if (fds.empty())
            break;
        if (::poll(fds.data(), nfds_t(fds.size()), 1) <= 0)
            continue;
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (!fds[k].revents)
                continue;
            BurstPeer &p = *owners[k];
            char buf[256];
            const ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                p.received.append(buf, std::size_t(n));
            else if (n == 0)
                p.eof = true;
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                p.error = errno;
        }
    }
    const qint64 burstMs = clock.elapsed();

    int whole = 0, hanging = 0, failed = 0, wrong = 0;
    for (const BurstPeer &p : peers) {
        if (p.error)
            ++failed;
        else if (!p.eof)
            ++hanging;
        else if (p.received == kBusyLine)
            ++whole;
        else
            ++wrong;
    }
    const qint64 overflows = overflowsBefore < 0 ? -1 : listenOverflows() - overflowsBefore;
    qInfo("burst of %d while one is served: %d got the busy line and the end of the stream, %d hang, %d refused or "
          "reset, %d got other bytes; %lld ms; %lld listen overflows",
          kBurst, whole, hanging, failed, wrong, burstMs, overflows);
    QCOMPARE(whole, kBurst);
    verifyServedUntouched(*form, served);
}

// Connecting and closing at once, over and over, with one client served:
// no round waits for the system to retry a SYN it dropped.
void TestStressLoad::connectAndCloseRounds()
{
    DescriptorLimit limit;
    if (!limit.setTo(kDescriptorsForBursts) || limit.soft() < rlim_t(kRounds + 100))
        QSKIP("the hard descriptor limit leaves no room for the rounds");
    Peer served;
    QVERIFY(served.connectTo(listenPort(*form)));
    QTRY_COMPARE(form->WSocketServer1->ClientCount(), 1);

    // A client program of its own, as it would be: the rounds run on a thread
    // while the window's loop goes on here.
    std::vector<qint64> roundUs;
    std::atomic<bool> done{false};
    const std::uint16_t port = std::uint16_t(listenPort(*form));
    std::thread rounds([&] {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QElapsedTimer clock;
        for (int i = 0; i < kRounds; ++i) {
            clock.start();
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                break;
            int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            if (rc < 0 && errno == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                rc = ::poll(&p, 1, 5000) == 1 ? 0 : -1;
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                rc = rc == 0 && err == 0 ? 0 : -1;
            }
            ::close(fd);
            if (rc < 0)
                break;
            roundUs.push_back(clock.nsecsElapsed() / 1000);
        }
        done = true;
    });
    QDeadlineTimer deadline(60000);
    while (!done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    rounds.join(); // each of its waits is bounded
    const qint64 slowest = roundUs.empty() ? -1 : *std::max_element(roundUs.begin(), roundUs.end()) / 1000;
    const qint64 total = std::accumulate(roundUs.begin(), roundUs.end(), qint64(0));
    const auto overHalfSecond = std::count_if(roundUs.begin(), roundUs.end(), [](qint64 us) { return us >= 500000; });
    qInfo("connect-and-close rounds while one is served: %d of %d done, slowest %lld ms, mean %.2f ms, %d of 500 ms "
          "or more",
          int(roundUs.size()), kRounds, slowest, roundUs.empty() ? 0.0 : double(total) / 1000.0 / double(roundUs.size()),
          int(overHalfSecond));
    QCOMPARE(int(roundUs.size()), kRounds);
    QVERIFY2(slowest < 500, qPrintable(QStringLiteral("the slowest round took %1 ms").arg(slowest)));
    verifyServedUntouched(*form, served);
}

PELLUM_TEST_MAIN(TestStressLoad)
#include "tst_stress_load.moc"
