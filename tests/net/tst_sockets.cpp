/*
 * Runs a TWSocketServer and its clients against real TCP connections from Peer objects and checks
 * the order of events, the bytes on both sides and the states after closes and failures. Fixture
 * starts a listener on a port chosen by the system, notes each event as a line of text and then
 * calls the hook a test has set for it. Most tests turn the event loop until an expected event is
 * there, spin a little longer to catch surplus ones, and compare the whole list. Server, clients
 * and peers share one thread, so whether the loop turns between two steps decides what the server
 * has seen.
 */
#include "escape.h"
#include "peer.h"
#include "platform/net/socketerror.h"
#include "platform/net/wsocketclient.h"
#include "platform/net/wsocketserver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <cstddef>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The longest wait in milliseconds; the QTRY macros return as soon as their condition holds.
constexpr int kWait = 5000;

QString shown(const std::string &bytes)
{
    return QString::fromStdString(escapedBytes(bytes));
}

// Bytes whose value depends on their position, so loss and reordering show.
std::string pattern(std::size_t size, std::size_t offset = 0)
{
    // The factor 7 steps through all 26 letters, and the division shifts the sequence every 251
    // bytes, so a lost block shows. Offset 0 gives a, 1 gives h, 251 gives q. With an offset the
    // sequence continues where an earlier piece stopped, and no line end ever occurs in it.
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = char('a' + ((i + offset) * 7 + (i + offset) / 251) % 26);
    return s;
}

// A listener on 127.0.0.1 (unless told otherwise), port 0, that writes
// down every event it sees.
struct Fixture
{
    explicit Fixture(int maxClients = 0, bool lineMode = true, const std::string &addr = "127.0.0.1")
    {
        // The handlers capture this, so a Fixture has to stay where it was built.
        server = std::make_unique<TWSocketServer>();
        server->setObjectName(QStringLiteral("WSocketServer1"));
        server->setProto("tcp");
        server->setPort("0");
        server->setAddr(addr);
        server->MaxClients = maxClients;
        // The entry is written before the hook runs, so it is there even if the hook throws or
        // destroys the server. The hook comes last because neither client nor server may be
        // touched after it.
        server->OnClientConnect = [this, lineMode](TObject *, TWSocketClient *c, std::uint16_t err) {
            events << QStringLiteral("connect %1 %2 %3").arg(name(c)).arg(server->ClientCount()).arg(err);
            clients.append(c);
            c->LineMode = lineMode;
            // Setting the handler here, in the connect event, puts it in place before the client's
            // first data is offered.
            c->OnDataAvailable = [this](TObject *s, std::uint16_t) {
                auto *client = static_cast<TWSocketClient *>(s);
                // The bytes are taken before the hook runs; a hook that asks again gets an empty
                // string.
                const std::string bytes = client->ReceiveStr();
                events << QStringLiteral("data %1 %2").arg(name(client), shown(bytes));
                if (onData)
                    onData(client, bytes);
            };
            // If no hook is set, clear keeps the value the client passed in.
            c->OnLineLimitExceeded = [this](TObject *s, int count, bool &clear) {
                auto *client = static_cast<TWSocketClient *>(s);
                events << QStringLiteral("limit %1 %2").arg(name(client)).arg(count);
                if (onLimit)
                    onLimit(client, clear);
            };
            // Noted so that tests can show it did not happen; the count of clientbg is expected to
            // be zero.
            c->OnBgException = [this](TObject *s, const Exception &E, bool &) {
                events << QStringLiteral("clientbg %1 %2: %3")
                              .arg(name(static_cast<TWSocketClient *>(s)), QString::fromStdString(E.ClassName()),
                                   shown(E.Message()));
            };
            if (onConnect)
                onConnect(c);
        };
        // The count is read while the leaving client is still in the list, so the last client's
        // end reads disconnect Client1 1 0.
        server->OnClientDisconnect = [this](TObject *, TWSocketClient *c, std::uint16_t err) {
            events << QStringLiteral("disconnect %1 %2 %3").arg(name(c)).arg(server->ClientCount()).arg(err);
            if (onDisconnect)
                onDisconnect(c);
        };
        server->OnBgException = [this](TObject *, const Exception &E, bool &CanClose) {
            events << QStringLiteral("bg %1: %2").arg(QString::fromStdString(E.ClassName()), shown(E.Message()));
            CanClose = bgCanClose;
        };
        server->Listen();
        // The system picks the number for port 0, so it is known only after Listen(). Had the
        // server no port, GetXPort() would return error and stoi would throw.
        port = std::stoi(server->GetXPort());
    }

    // Cutting off the server's name leaves short names such as Client1 in the event list.
    static QString name(TWSocketClient *c) { return QString::fromStdString(c->Name()).remove("WSocketServer1"); }
    int count(const QString &prefix) const
    {
        // Matching is by the beginning of the text, so bg does not count clientbg and connect does
        // not count disconnect.
        return int(std::count_if(events.begin(), events.end(), [&](const QString &e) { return e.startsWith(prefix); }));
    }
    // The newest client object, once its connect event has run.
    TWSocketClient *last() const { return clients.isEmpty() ? nullptr : clients.back().data(); }

    // Declared first and so destroyed last, after the hooks and the event list. This relies on the
    // server raising no events while it is destroyed, which serverDestructionIsSilent checks.
    std::unique_ptr<TWSocketServer> server;
    int port = 0;
    bool bgCanClose = false;
    QStringList events;
    // A QPointer turns null when its client is deleted, so tests can see the deletion and last()
    // does not return a dead object.
    QList<QPointer<TWSocketClient>> clients;
    // The hooks are looked up at each event, so a test can set, replace or clear them while the
    // server runs.
    std::function<void(TWSocketClient *)> onConnect;
    std::function<void(TWSocketClient *)> onDisconnect;
    std::function<void(TWSocketClient *, const std::string &)> onData;
    std::function<void(TWSocketClient *, bool &)> onLimit;
};

int enabledNotifiers(QObject *owner, QSocketNotifier::Type type)
{
    // Works because the client's notifiers are its child objects. A disabled notifier is not
    // counted, as it no longer watches the socket.
    const auto notifiers = owner->findChildren<QSocketNotifier *>();
    return int(std::count_if(notifiers.begin(), notifiers.end(),
                             [type](QSocketNotifier *n) { return n->type() == type && n->isEnabled(); }));
}

std::string thrownMessage(const std::function<void()> &action)
{
    try {
        action();
    } catch (const ESocketException &e) {
        return e.Message();
    }
    // The marker makes a missing exception fail the comparison with readable text. Exceptions of
    // other types pass through to the caller.
    return "(nothing thrown)";
}

// Peer speaks IPv4. This puts an IPv6 socket in place of its own, on the
// same descriptor, and connects it to ::1 without turning the loop.
bool connectOverIPv6(Peer &peer, int port)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // dup2 closes the peer's IPv4 socket and puts the new one under the same number, so the Peer
    // goes on using its descriptor unaware. The number obtained first is then surplus and is
    // closed.
    const bool placed = ::dup2(fd, peer.fd()) == peer.fd();
    ::close(fd);
    if (!placed)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(std::uint16_t(port));
    a.sin6_addr = in6addr_loopback;
    // The socket does not block, so EINPROGRESS is the normal answer and the outcome is read
    // below.
    if (::connect(peer.fd(), reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 && errno != EINPROGRESS)
        return false;
    pollfd p{peer.fd(), POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A failed connect makes the socket writable as well, so SO_ERROR has to tell success from
    // failure.
    return ::poll(&p, 1, Peer::kWaitMs) > 0 && ::getsockopt(peer.fd(), SOL_SOCKET, SO_ERROR, &err, &len) == 0
        && err == 0;
}

bool connectOver(Peer &peer, int family, int port)
{
    return family == AF_INET6 ? connectOverIPv6(peer, port) : peer.connectTo(unsigned(port), Peer::kWaitMs, false);
}

void assignSetting(TWSocketServer &server, const QString &field, const std::string &value)
{
    // Any name other than Port or Proto, here Addr, falls to the last branch.
    if (field == "Port")
        server.setPort(value);
    else if (field == "Proto")
        server.setProto(value);
    else
        server.setAddr(value);
}

} // namespace

// Qt Test runs these slots in the order of their declaration, each with the rows of its _data
// function if it has one. No state is kept in the class; every test builds its own server.
class tst_Sockets : public QObject
{
    Q_OBJECT

private slots:
    void errnoMapping_data();
    void errnoMapping();
    void errorTexts_data();
    void errorTexts();

    void settings_data();
    void settings();
    void settingsWhileListening_data();
    void settingsWhileListening();
    void listenFailures_data();
    void listenFailures();
    void listenOnTakenPort();
    void bothFamiliesOnOneListener_data();
    void bothFamiliesOnOneListener();
    void ipv6LoopbackOnly();
    void listenWithoutIPv6();
    void listenAgainWhileOldConnectionsLinger();

    void admission_data();
    void admission();
    void resetBeforeAccept();
    void connectHandlerThrows();
    void bgExceptionMayCloseListener();
    void disconnectHandlerThrows();
    void clientClosedDeliveredFromInsideHandler();
    void handlerDestroysServer_data();
    void handlerDestroysServer();

    void gracefulClose();
    void abortiveCloseDropsQueuedOutput();
    void disconnectOnceHowEverClosed_data();
    void disconnectOnceHowEverClosed();
    void lastLineOnClose_data();
    void lastLineOnClose();
    void lineLimit_data();
    void lineLimit();
    void lineLimitSettings_data();
    void lineLimitSettings();
    void dataHandlerExceptionsDropped();
    void lineOnOfferOutlivesReadsInsideItsHandler_data();
    void lineOnOfferOutlivesReadsInsideItsHandler();
    void closeFromHandlerInTheMiddleOfARead_data();
    void closeFromHandlerInTheMiddleOfARead();
    void rawModeOffersReads();
    void floodDoesNotHoldTheLoop();
    void lineWaitingWholeIsJudgedWhole_data();
    void lineWaitingWholeIsJudgedWhole();
    void closeBetweenPartsOfOneReadJudgesTheLimit();

    void sendOnClosedClient();
    void largeSendArrivesWholeInOrder();
    void sendIntoResetConnection();
    void localEndQueries();
    void serverDestructionIsSilent();
    void acceptOutOfDescriptors();
};

// ---- error numbers and texts -------------------------------------------------

void tst_Sockets::errnoMapping_data()
{
    QTest::addColumn<int>("err");
    QTest::addColumn<int>("code");
    QTest::newRow("none") << 0 << 0;
    QTest::newRow("EINTR") << EINTR << 10004;
    QTest::newRow("EBADF") << EBADF << 10009;
    QTest::newRow("EACCES") << EACCES << 10013;
    QTest::newRow("EFAULT") << EFAULT << 10014;
    QTest::newRow("EINVAL") << EINVAL << 10022;
    QTest::newRow("EMFILE") << EMFILE << 10024;
    // Two errno values share one code: the process's own limit on descriptors and the system's.
    QTest::newRow("ENFILE") << ENFILE << 10024;
    QTest::newRow("EAGAIN") << EAGAIN << 10035;
    QTest::newRow("EWOULDBLOCK") << EWOULDBLOCK << 10035;
    QTest::newRow("EINPROGRESS") << EINPROGRESS << 10036;
    QTest::newRow("EALREADY") << EALREADY << 10037;
    QTest::newRow("ENOTSOCK") << ENOTSOCK << 10038;
    QTest::newRow("EMSGSIZE") << EMSGSIZE << 10040;
    QTest::newRow("EOPNOTSUPP") << EOPNOTSUPP << 10045;
    QTest::newRow("EAFNOSUPPORT") << EAFNOSUPPORT << 10047;
    QTest::newRow("EADDRINUSE") << EADDRINUSE << 10048;
    QTest::newRow("EADDRNOTAVAIL") << EADDRNOTAVAIL << 10049;
    QTest::newRow("ENETDOWN") << ENETDOWN << 10050;
    QTest::newRow("ENETUNREACH") << ENETUNREACH << 10051;
    QTest::newRow("ENETRESET") << ENETRESET << 10052;
    QTest::newRow("ECONNABORTED") << ECONNABORTED << 10053;
    QTest::newRow("ECONNRESET") << ECONNRESET << 10054;
    // Writing to a connection the other side has reset can report EPIPE, which callers are to see
    // as the same reset.
    QTest::newRow("EPIPE is a reset") << EPIPE << 10054;
    QTest::newRow("ENOBUFS") << ENOBUFS << 10055;
    QTest::newRow("ENOMEM") << ENOMEM << 10055;
    QTest::newRow("EISCONN") << EISCONN << 10056;
    QTest::newRow("ENOTCONN") << ENOTCONN << 10057;
    QTest::newRow("ESHUTDOWN") << ESHUTDOWN << 10058;
    QTest::newRow("ETIMEDOUT") << ETIMEDOUT << 10060;
    QTest::newRow("ECONNREFUSED") << ECONNREFUSED << 10061;
    QTest::newRow("EHOSTDOWN") << EHOSTDOWN << 10064;
    QTest::newRow("EHOSTUNREACH") << EHOSTUNREACH << 10065;
    // A number without a counterpart comes back unchanged rather than as some general code.
    QTest::newRow("unmapped ENOENT passes through") << ENOENT << ENOENT;
    QTest::newRow("unmapped EIO passes through") << EIO << EIO;
}

void tst_Sockets::errnoMapping()
{
    QFETCH(int, err);
    QFETCH(int, code);
    QCOMPARE(winsockErrorFromErrno(err), code);
}

void tst_Sockets::errorTexts_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << 0 << "No Error";
    QTest::newRow("10013") << 10013 << "Permission denied";
    QTest::newRow("10022") << 10022 << "Invalid argument";
    QTest::newRow("10024") << 10024 << "Too many open files";
    QTest::newRow("10035") << 10035 << "Operation would block";
    QTest::newRow("10048") << 10048 << "Address already in use";
    QTest::newRow("10049") << 10049 << "Address not available";
    QTest::newRow("10050") << 10050 << "Network is down";
    QTest::newRow("10053") << 10053 << "Connection aborted";
    QTest::newRow("10054") << 10054 << "Connection reset by peer";
    QTest::newRow("10055") << 10055 << "No buffer space available";
    QTest::newRow("10057") << 10057 << "Socket is not connected";
    // 10001 lies inside the range of codes but has no text; it gets the same answer as numbers
    // outside the range.
    QTest::newRow("gap in the table") << 10001 << "Not a WinSock error";
    QTest::newRow("beyond the table") << 11005 << "Not a WinSock error";
    QTest::newRow("an errno passed through") << ENOENT << "Not a WinSock error";
}

void tst_Sockets::errorTexts()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(winsockErrorDesc(code)), text);
    // The function name, the code and the description stand in a fixed form with CR LF between the
    // lines; other tests here compare against that form.
    const std::string message = "Error " + std::to_string(code) + " in function Bind\r\n" + text.toStdString();
    QCOMPARE(socketErrorMessage(code, "Bind"), message);
    try {
        raiseSocketError(code, "Bind");
        // Reached only if no exception left the call above.
        QFAIL("raiseSocketError returned");
    } catch (const Exception &e) {
        QCOMPARE(e.ClassName(), std::string("ESocketException"));
        QCOMPARE(e.Message(), message);
    }
}

// ---- settings and listening ----------------------------------------------------

void tst_Sockets::settings_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("stored");
    // Blanks and tabs go from both ends only; the last row shows that a blank inside stays.
    QTest::newRow("port trimmed") << "Port" << "  5001 " << "5001";
    QTest::newRow("port tab and blanks") << "Port" << "\t5001\t" << "5001";
    QTest::newRow("port blanks only") << "Port" << "   " << "";
    QTest::newRow("proto trimmed") << "Proto" << " tcp " << "tcp";
    QTest::newRow("proto emptied") << "Proto" << "" << "";
    QTest::newRow("addr trimmed") << "Addr" << " 0.0.0.0  " << "0.0.0.0";
    QTest::newRow("addr inner blank kept") << "Addr" << " a b " << "a b";
}

void tst_Sockets::settings()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(QString, stored);
    TWSocketServer server;
    assignSetting(server, field, value.toStdString());
    // Read back through the getter that matches the field, with the same fallback to Addr as in
    // assignSetting().
    const std::string result = field == "Port" ? server.Port() : field == "Proto" ? server.Proto() : server.Addr();
    QCOMPARE(QString::fromStdString(result), stored);
}

void tst_Sockets::settingsWhileListening_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("error");
    QTest::newRow("port changed") << "Port" << "5002" << "Cannot change Port if not closed";
    QTest::newRow("port emptied") << "Port" << "" << "Cannot change Port if not closed";
    // The value is trimmed before it is compared, so a padded 0 equals the stored one and is no
    // change. An empty error column means that nothing may be thrown.
    QTest::newRow("port same, padded") << "Port" << " 0 " << "";
    QTest::newRow("proto changed") << "Proto" << "udp" << "Cannot change Proto if not closed";
    QTest::newRow("proto same") << "Proto" << "tcp" << "";
    QTest::newRow("addr changed") << "Addr" << "0.0.0.0" << "Cannot change Addr if not closed";
    QTest::newRow("addr same") << "Addr" << "127.0.0.1 " << "";
}

void tst_Sockets::settingsWhileListening()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(QString, error);
    // The fixture listens with port 0. Port() goes on returning that setting, while the number in
    // use comes from GetXPort().
    Fixture f;
    QCOMPARE(f.server->State(), wsListening);
    QString message;
    try {
        assignSetting(*f.server, field, value.toStdString());
    } catch (const ESocketException &e) {
        message = QString::fromStdString(e.Message());
    }
    QCOMPARE(message, error);
    // Refused or not, nothing has changed.
    QCOMPARE(f.server->Port(), std::string("0"));
    QCOMPARE(f.server->Proto(), std::string("tcp"));
    QCOMPARE(f.server->Addr(), std::string("127.0.0.1"));
    QCOMPARE(f.server->State(), wsListening);
}

void tst_Sockets::listenFailures_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("proto");
    QTest::addColumn<QString>("addr");
    QTest::addColumn<QString>("message");
    // Where several settings are empty the first one checked is named, in the order port,
    // protocol, address. This row leaves all three empty, and no proto leaves the last two.
    QTest::newRow("nothing assigned: port first") << "" << "" << ""
                                                  << "Error 10022 in function listen: port not assigned\r\nInvalid argument";
    QTest::newRow("no port") << "" << "tcp" << "127.0.0.1"
                             << "Error 10022 in function listen: port not assigned\r\nInvalid argument";
    QTest::newRow("no proto") << "0" << "" << ""
                              << "Error 10022 in function listen: protocol not assigned\r\nInvalid argument";
    QTest::newRow("no addr") << "0" << "tcp" << ""
                             << "Error 10022 in function listen: address not assigned\r\nInvalid argument";
    // Resolver failures carry the resolver's own words after "listen: ".
    QTest::newRow("unknown service") << "no-such-service-here" << "tcp" << "127.0.0.1" << "listen: ";
    QTest::newRow("port out of range") << "70000" << "tcp" << "127.0.0.1" << "listen: ";
    QTest::newRow("unknown protocol") << "0" << "no-such-proto" << "127.0.0.1" << "listen: ";
    // The address belongs to a range reserved for documentation, so no interface is expected to
    // have it and bind fails.
    QTest::newRow("not a local address") << "0" << "tcp" << "192.0.2.1" << "Error 10049 in function Bind\r\n";
    // The scope is read: the address is looked for on that interface.
    QTest::newRow("IPv6 link-local with a scope") << "0" << "tcp" << "fe80::1%lo" << "Error 10049 in function Bind\r\n";
    QTest::newRow("IPv6, scope of no interface") << "0" << "tcp" << "fe80::1%no-such-if" << "listen: ";
    QTest::newRow("IPv6, not inet_pton's form") << "0" << "tcp" << "[::1]" << "listen: ";
}

void tst_Sockets::listenFailures()
{
    QFETCH(QString, port);
    QFETCH(QString, proto);
    QFETCH(QString, addr);
    QFETCH(QString, message);
    TWSocketServer server;
    server.setPort(port.toStdString());
    server.setProto(proto.toStdString());
    server.setAddr(addr.toStdString());
    const QString got = QString::fromStdString(thrownMessage([&] { server.Listen(); }));
    // An expected text ending in CR LF or a colon is a beginning only: more must follow, but its
    // wording comes from the system and is not compared. Other rows must match in full.
    if (message.endsWith("\r\n") || message.endsWith(": "))
        QVERIFY2(got.startsWith(message) && got.size() > message.size(), qPrintable(shown(got.toStdString())));
    else
        QCOMPARE(shown(got.toStdString()), shown(message.toStdString()));
    // A failed Listen() leaves the server closed, with no port to report, so it can be set up
    // again.
    QCOMPARE(server.State(), wsClosed);
    QCOMPARE(server.GetXPort(), std::string("error"));
}

void tst_Sockets::listenOnTakenPort()
{
    Fixture first;
    TWSocketServer second;
    second.setProto("tcp");
    second.setAddr("127.0.0.1");
    // The first server holds this port for the whole test, so the second one's bind must fail.
    second.setPort(std::to_string(first.port));
    const std::string got = thrownMessage([&] { second.Listen(); });
    // Searching backwards from position 0 is a test for the beginning of the string.
    QVERIFY2(got.rfind("Error 10048 in function Bind\r\nAddress already in use", 0) == 0, qPrintable(shown(got)));
    QCOMPARE(second.State(), wsClosed);

    // Not listening, so the settings may change, and listening elsewhere works.
    second.setPort("0");
    second.Listen();
    QCOMPARE(second.State(), wsListening);
    QVERIFY(second.GetXPort() != std::to_string(first.port));
}

void tst_Sockets::bothFamiliesOnOneListener_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    QTest::addColumn<QString>("firstAddr");
    QTest::addColumn<QString>("secondAddr");
    QTest::newRow("IPv4, then IPv6 refused") << int(AF_INET) << int(AF_INET6) << "127.0.0.1" << "::1";
    QTest::newRow("IPv6, then IPv4 refused") << int(AF_INET6) << int(AF_INET) << "::1" << "127.0.0.1";
}

// "::" takes both families on one socket, into one client list; IPv4 ends
// read as IPv4, never as IPv4 mapped into IPv6.
void tst_Sockets::bothFamiliesOnOneListener()
{
    QFETCH(int, first);
    QFETCH(int, second);
    QFETCH(QString, firstAddr);
    QFETCH(QString, secondAddr);
    // One place only, so the second connection is refused whichever family it has; the two rows
    // swap the order.
    Fixture f(1, true, "::");
    QCOMPARE(f.server->GetXAddr(), std::string("::"));
    QStringList ends;
    // A refused client gets its connect event too, so both ends are noted, each as peer address
    // and port followed by the server's own.
    f.onConnect = [&](TWSocketClient *c) {
        ends << QString::fromStdString(c->PeerAddr() + "/" + c->PeerPort() + " " + c->GetXAddr() + "/" + c->GetXPort());
    };
    Peer served;
    QVERIFY(connectOver(served, first, f.port));
    QTRY_COMPARE_WITH_TIMEOUT(f.count("connect"), 1, kWait);
    Peer refused;
    QVERIFY(connectOver(refused, second, f.port));
    // Refused means being told so: the peer reads the busy line and then an orderly end.
    QCOMPARE(refused.readToEnd(), std::string("Sorry, too many clients\r\n"));
    QVERIFY(refused.sawEndOfStream());
    QTRY_COMPARE_WITH_TIMEOUT(f.count("disconnect"), 1, kWait);

    const QString port = QString::number(f.port);
    // Both sides of a loopback connection have the same address, hence %1 twice; the ports are the
    // peer's own and the listener's.
    QCOMPARE(ends, QStringList({QStringLiteral("%1/%2 %1/%3").arg(firstAddr).arg(served.localPort()).arg(port),
                                QStringLiteral("%1/%2 %1/%3").arg(secondAddr).arg(refused.localPort()).arg(port)}));
    // The second client is counted while it is being refused, so both of its events show 2.
    QCOMPARE(f.events, QStringList({"connect Client1 1 0", "connect Client2 2 0", "disconnect Client2 2 0"}));
    QVERIFY(served.send("still here\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(f.events.back(), QString("data Client1 still here\\r\\n"), kWait);
}

void tst_Sockets::ipv6LoopbackOnly()
{
    Fixture f(0, true, "::1");
    QCOMPARE(f.server->GetXAddr(), std::string("::1"));
    Peer ipv4;
    // A listener on the IPv6 loopback address must not take IPv4 connections to the same port.
    QVERIFY(!ipv4.connectTo(unsigned(f.port), Peer::kWaitMs, false));
    QCOMPARE(ipv4.error(), ECONNREFUSED);
    Peer ipv6;
    QVERIFY(connectOverIPv6(ipv6, f.port));
    QTRY_COMPARE_WITH_TIMEOUT(f.count("connect"), 1, kWait);
    QCOMPARE(f.last()->PeerAddr(), std::string("::1"));
    QCOMPARE(f.last()->PeerPort(), std::to_string(ipv6.localPort()));
}

// A system without IPv6, as far as this process can tell: a child whose
// IPv6 sockets are refused as the kernel refuses them without IPv6.
void tst_Sockets::listenWithoutIPv6()
{
    // The child reports its result through this pipe.
    int out[2];
    QVERIFY(::pipe(out) == 0);
    // A seccomp filter cannot be removed once installed, so it goes into a child process and
    // leaves the other tests alone.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::close(out[0]);
        // Loads the system call number; anything but socket jumps three instructions ahead to
        // ALLOW. For socket it loads the first argument, the address family: AF_INET6 falls
        // through to the instruction that fails the call with EAFNOSUPPORT, any other family skips
        // it. Adding an instruction means counting the jump distances again.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{sizeof filter / sizeof filter[0], filter};
        // Sent to the parent if the filter cannot be installed, where the comparison then fails
        // and shows this reason.
        std::string result = "(filter refused)";
        // The kernel lets an unprivileged process install a filter only after it has given up
        // gaining new privileges, so the order of the two calls matters.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0) {
            TWSocketServer server;
            // The protocol is not set: a new server already has a usable one.
            server.setPort("0");
            server.setAddr("::");
            result = thrownMessage([&] { server.Listen(); });
            // Appended to the message so that a wrong state fails the parent's single comparison.
            if (server.State() != wsClosed)
                result += " (not closed)";
        }
        (void)!::write(out[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string got;
    char buf[256];
    // The loop ends when the last writing end is closed. That is why the parent closed its own
    // copy first; otherwise it would wait here without end.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        got.append(buf, std::size_t(n));
    ::close(out[0]);
    int status = 0;
    // Collects the child so that no zombie process stays behind.
    QCOMPARE(::waitpid(child, &status, 0), child);
    QCOMPARE(shown(got), QString("Error 10047 in function socket\\r\\nAddress family not supported"));
}

void tst_Sockets::listenAgainWhileOldConnectionsLinger()
{
    // The server closing first leaves its end in TIME_WAIT; a new listener
    // must still get the port.
    auto f = std::make_unique<Fixture>();
    const int port = f->port;
    Peer peer(port);
    QTRY_VERIFY_WITH_TIMEOUT(f->last(), kWait);
    // The side that closes first is the one left in TIME_WAIT, so the server has to close before
    // the peer does.
    f->last()->Close();
    peer.readToEnd();
    QVERIFY(peer.sawEndOfStream());
    // The peer's own close completes the exchange, and the short spin after it gives the server's
    // end time to settle.
    peer.closeNow();
    Peer::spin(50);
    // Destroys the old listener as well, so that nothing but the lingering connection is left on
    // the port.
    f.reset();

    TWSocketServer again;
    again.setAddr("127.0.0.1");
    again.setPort(std::to_string(port));
    // A refused bind would throw here and fail the test.
    again.Listen();
    QCOMPARE(again.GetXPort(), std::to_string(port));
}

// ---- admission -------------------------------------------------------------------

void tst_Sockets::admission_data()
{
    QTest::addColumn<bool>("talkFirst");
    QTest::addColumn<QString>("banner");
    // The row with a talking peer covers input that arrives before the refusal. On Linux, closing
    // a socket with unread input sends a reset, which can cost the peer the busy line.
    QTest::newRow("quiet peers") << false << "";
    QTest::newRow("refused peer talks first") << true << "";
    QTest::newRow("with a banner") << false << "Welcome";
}

void tst_Sockets::admission()
{
    QFETCH(bool, talkFirst);
    QFETCH(QString, banner);
    // One place: the first client fills it and the second is refused.
    Fixture f(1);
    f.server->Banner = banner.toStdString();
    const std::string bannerLine = banner.isEmpty() ? "" : banner.toStdString() + "\r\n";

    Peer first(f.port);
    QTRY_COMPARE_WITH_TIMEOUT(f.events, QStringList({"connect Client1 1 0"}), kWait);
    // The banner goes to the admitted client; the refused one below reads exactly the busy line,
    // with no banner before it.
    if (!bannerLine.empty())
        QCOMPARE(first.readSome(bannerLine.size()), bannerLine);

    Peer second;
    QVERIFY(second.connectTo(f.port, Peer::kWaitMs, false));
    if (talkFirst)
        QVERIFY(second.send("hello there\r\n"));
    // Exactly the busy line, then an orderly end, never a reset.
    QCOMPARE(second.readToEnd(), std::string("Sorry, too many clients\r\n"));
    QVERIFY(second.sawEndOfStream());
    QVERIFY(!second.resetFollowed());
    QTRY_COMPARE_WITH_TIMEOUT(f.events.size(), 3, kWait);
    // A refused client passes through both events, and the count of 2 includes it. Afterwards one
    // client is left.
    QCOMPARE(f.events, QStringList({"connect Client1 1 0", "connect Client2 2 0", "disconnect Client2 2 0"}));
    QCOMPARE(f.server->ClientCount(), 1);

    // The first client was not disturbed, and its end frees the place.
    QVERIFY(first.send("still here\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(f.events.size(), 4, kWait);
    QCOMPARE(f.events.back(), QString("data Client1 still here\\r\\n"));
    // The end of the first client has to bring the count back to 0, or the third would be refused.
    first.closeNow();
    QTRY_COMPARE_WITH_TIMEOUT(f.events.size(), 5, kWait);
    QCOMPARE(f.events.back(), QString("disconnect Client1 1 0"));
    QCOMPARE(f.server->ClientCount(), 0);

    // Numbers run on over refused clients.
    Peer third(f.port);
    QTRY_COMPARE_WITH_TIMEOUT(f.events.size(), 6, kWait);
    QCOMPARE(f.events.back(), QString("connect Client3 1 0"));
    if (!bannerLine.empty())
        QCOMPARE(third.readSome(bannerLine.size()), bannerLine);
    // Time for a refusal to show, if there were one.
    Peer::spin(50);
    QVERIFY(!third.ended());
    QCOMPARE(f.server->ClientCount(), 1);
    // Client() counts from 0 in the list of those connected, so Client3 is at index 0 now. An
    // index past the end or below zero gives null.
    QCOMPARE(f.server->Client(0), f.last());
    QCOMPARE(f.server->Client(1), nullptr);
    QCOMPARE(f.server->Client(-1), nullptr);
}

void tst_Sockets::resetBeforeAccept()
{
    // Peers that reset while the loop does not turn, so that the server
    // accepts each after its reset: ordinary clients that have left.
    Fixture f(1);
    QStringList ends;
    f.onConnect = [&](TWSocketClient *c) { ends << QString::fromStdString(c->PeerAddr() + "/" + c->PeerPort()); };
    QStringList expectedEnds;
    for (int i = 0; i < 3; ++i) {
        // The kernel completes the connection from the listener's queue, so the peer can connect
        // and reset before any accept has run.
        Peer peer;
        QVERIFY(peer.connectTo(f.port, Peer::kWaitMs, false));
        // Noted before the reset, while the socket can still tell its port.
        expectedEnds << QStringLiteral("127.0.0.1/%1").arg(peer.localPort());
        peer.reset();
    }
    QTRY_COMPARE_WITH_TIMEOUT(f.count("disconnect"), 3, kWait);
    Peer::spin(100);
    QCOMPARE(f.count("connect"), 3);
    QCOMPARE(f.count("bg"), 0);
    QCOMPARE(f.count("clientbg"), 0);
    // Address and port of a peer already gone must still be known in the connect event, and in the
    // order of connecting.
    QCOMPARE(ends, expectedEnds);
    // Gives the position of the first event with this beginning, or the length of the list if
    // there is none.
    auto at = [&](const QString &prefix) {
        return std::find_if(f.events.begin(), f.events.end(), [&](const QString &e) { return e.startsWith(prefix); })
            - f.events.begin();
    };
    // Checks the order for each client by itself, because the events of different clients may mix.
    // The blank after the number keeps Client1 from matching a longer number.
    for (const QString client : {"Client1 ", "Client2 ", "Client3 "})
        QVERIFY2(at("connect " + client) < at("disconnect " + client), qPrintable(f.events.join(", ")));
    QCOMPARE(f.server->ClientCount(), 0);

    // The listener is as it was.
    Peer next(f.port);
    // The numbering has gone on to 4 while the count starts again at 1.
    QTRY_COMPARE_WITH_TIMEOUT(f.events.back(), QString("connect Client4 1 0"), kWait);
}

void tst_Sockets::connectHandlerThrows()
{
    Fixture f(1);
    Peer first(f.port);
    QTRY_COMPARE_WITH_TIMEOUT(f.server->ClientCount(), 1, kWait);

    // The exception leaves the connect event of a client that is over the limit, before the
    // decision to refuse it is made.
    f.onConnect = [](TWSocketClient *) { throw Exception("no room in the log"); };
    Peer second(f.port);
    QTRY_COMPARE_WITH_TIMEOUT(f.count("bg "), 1, kWait);
    QCOMPARE(f.events.back(), QString("bg Exception: no room in the log"));
    // No busy decision: the connection stays open and is counted.
    Peer::spin(100);
    // With a wait of 0 this takes what is there already: no busy line has been sent.
    QCOMPARE(second.readSome(100, 0), std::string());
    QVERIFY(!second.ended());
    QCOMPARE(f.server->ClientCount(), 2);
    QCOMPARE(f.server->State(), wsListening);

    // The listener goes on accepting, and refusing as before.
    f.onConnect = nullptr;
    Peer third(f.port);
    QCOMPARE(third.readToEnd(), std::string("Sorry, too many clients\r\n"));
    QVERIFY(third.sawEndOfStream());
    QVERIFY(!third.resetFollowed());
    // The count of 3 is made up of the first client, the one whose handler threw and this refused
    // one.
    QTRY_COMPARE_WITH_TIMEOUT(f.events.back(), QString("disconnect Client3 3 0"), kWait);
}

void tst_Sockets::bgExceptionMayCloseListener()
{
    Fixture f;
    // The fixture hands this value to CanClose, which lets the exception close the listener. The
    // other tests leave it false and the listener goes on.
    f.bgCanClose = true;
    f.onConnect = [](TWSocketClient *) { throw ESocketException("broken"); };
    Peer first(f.port);
    QTRY_COMPARE_WITH_TIMEOUT(f.count("bg ESocketException: broken"), 1, kWait);
    QCOMPARE(f.server->State(), wsClosed);
    QCOMPARE(f.server->GetXPort(), std::string("error"));
    // The accepted connection stays; new ones find nobody listening.
    QCOMPARE(f.server->ClientCount(), 1);
    // Closing the listener does not touch connections already accepted, not even the one whose
    // handler threw.
    QCOMPARE(f.last()->State(), wsConnected);
    Peer second;
    QVERIFY(!second.connectTo(f.port, Peer::kWaitMs, false));
    QCOMPARE(second.error(), ECONNREFUSED);
}

void tst_Sockets::disconnectHandlerThrows()
{
    Fixture f;
    f.onDisconnect = [](TWSocketClient *) { throw ESocketException("handler failed"); };
    Peer first(f.port);
    QTRY_VERIFY_WITH_TIMEOUT(f.last(), kWait);
    // Watches the client object itself: the exception must not prevent its deletion.
    QPointer<TWSocketClient> client = f.last();
    first.closeNow();
    QTRY_COMPARE_WITH_TIMEOUT(f.count("bg "), 1, kWait);
    // The disconnect entry is written before the hook throws, and the exception then arrives at
    // the server's background handler, not the client's.
    QCOMPARE(f.events, QStringList({"connect Client1 1 0", "disconnect Client1 1 0", "bg ESocketException: handler failed"}));
    QCOMPARE(f.server->ClientCount(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(client.isNull(), kWait);

    f.onDisconnect = nullptr;
    Peer second(f.port);
    QTRY_COMPARE_WITH_TIMEOUT(f.events.back(), QString("connect Client2 1 0"), kWait);
}

void tst_Sockets::clientClosedDeliveredFromInsideHandler()
{
    // The application hands out client-closed events ahead of input, which
    // can be from inside a handler of the very client that just closed. What
    // the read left pending is offered by the close itself, as the last line.
    Fixture f;
    bool aliveAfterDelivery = false;
    int countAfterDelivery = -1;
    // Close() offers the second line and thereby calls this hook again. The state is no longer
    // connected then, and the early return keeps the hook from closing a second time.
    f.onData = [&](TWSocketClient *client, const std::string &) {
        QPointer<TWSocketClient> guard(client);
        if (client->State() != wsConnected)
            return;
        client->Close();
        // Delivers the queued client-closed event at once, so the disconnect handling runs while
        // this handler is still on the stack.
        QCoreApplication::sendPostedEvents(nullptr, TWSocketServer::clientClosedEventType());
        // The object has to outlive the call, since its own code is still running below this
        // handler, although it has already left the server's list.
        aliveAfterDelivery = !guard.isNull() && guard->State() == wsClosed;
        countAfterDelivery = f.server->ClientCount();
    };
    Peer peer(f.port);
    QVERIFY(peer.send("one\r\ntwo\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(f.count("disconnect"), 1, kWait);
    // The second line comes before the disconnect, because the close offers it before the queued
    // event is delivered.
    QCOMPARE(f.events, QStringList({"connect Client1 1 0", "data Client1 one\\r\\n", "data Client1 two\\r\\n",
                                    "disconnect Client1 1 0"}));
    QVERIFY(aliveAfterDelivery);
    QCOMPARE(countAfterDelivery, 0);
    QTRY_VERIFY_WITH_TIMEOUT(f.clients.back().isNull(), kWait);
    QCOMPARE(peer.readToEnd(), std::string());
    QVERIFY(peer.sawEndOfStream());
    Peer::spin(50);
    // Neither the second line nor the disconnect may come twice.
    QCOMPARE(f.events.size(), 4);
}

void tst_Sockets::handlerDestroysServer_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("sent");
    QTest::addColumn<bool>("peerCloses");
    QTest::addColumn<QStringList>("expected");
    // The server goes before any connect event is raised, so the list stays empty.
    QTest::newRow("client create") << "create" << "" << false << QStringList();
    QTest::newRow("client connect") << "connect" << "" << false << QStringList({"connect Client1 1 0"});
    // The second line is in the same read but is not offered, because its client is gone with the
    // server.
    QTest::newRow("data, of two lines in one read")
        << "data" << "one\r\ntwo\r\n" << false << QStringList({"connect Client1 1 0", "data Client1 one\\r\\n"});
    QTest::newRow("last line, offered by the peer's close")
        << "data" << "xyz" << true << QStringList({"connect Client1 1 0", "data Client1 xyz"});
    // The handler sets ClearData after the client is gone.
    QTest::newRow("line limit") << "limit" << "abcdefgh" << false << QStringList({"connect Client1 1 0", "limit Client1 8"});
    QTest::newRow("client disconnect")
        << "disconnect" << "" << true << QStringList({"connect Client1 1 0", "disconnect Client1 1 0"});
}

void tst_Sockets::handlerDestroysServer()
{
    QFETCH(QString, event);
    QFETCH(QString, sent);
    QFETCH(bool, peerCloses);
    QFETCH(QStringList, expected);
    Fixture f;
    f.onConnect = [&](TWSocketClient *c) {
        // Set for all rows but reached in one: xyz is below 5 bytes and the other data consists of
        // complete lines, while abcdefgh has 8.
        c->LineLimit = 5;
        if (event == "connect")
            f.server.reset();
    };
    if (event == "create")
        f.server->OnClientCreate = [&](TObject *) { f.server.reset(); };
    f.onData = [&](TWSocketClient *, const std::string &) {
        if (event == "data")
            f.server.reset();
    };
    f.onLimit = [&](TWSocketClient *, bool &clear) {
        // Deletes the client that is calling this hook, and then writes to clear. The client must
        // therefore not keep that flag inside the object being deleted.
        f.server.reset();
        clear = false;
    };
    // Needs no check of the event name: in the other rows the server is already gone before a
    // disconnect could be raised.
    f.onDisconnect = [&](TWSocketClient *) { f.server.reset(); };

    Peer peer(f.port);
    QVERIFY(peer.send(sent.toStdString()));
    if (peerCloses)
        peer.shutdownWrite();
    QTRY_VERIFY_WITH_TIMEOUT(!f.server, kWait);
    // Gives leftover queued events the chance to arrive at deleted objects, which would show as
    // extra entries or a crash.
    Peer::spin(100);
    QCOMPARE(f.events, expected);
    // Destroying the server must also close the connection, so the peer sees an end.
    QVERIFY(peer.waitForEnd());
}

// ---- closes ------------------------------------------------------------------------

void tst_Sockets::gracefulClose()
{
    Fixture f;
    Peer peer(f.port);
    QTRY_VERIFY_WITH_TIMEOUT(f.last(), kWait);
    TWSocketClient *client = f.last();
    // Bytes the server never read must not turn the close into a reset.
    QVERIFY(peer.send(pattern(3000) + "\r\n"));
    // Sleeping does not turn the loop, so the bytes get to the socket but stay unread there.
    usleep(20000);
    client->SendStr("bye\r\n");
    client->Close();
    // The state changes within Close(), although the disconnect event follows later through the
    // queue.
    QCOMPARE(client->State(), wsClosed);
    // A closed client must not watch its socket any longer.
    QCOMPARE(enabledNotifiers(client, QSocketNotifier::Read) + enabledNotifiers(client, QSocketNotifier::Write), 0);
    QCOMPARE(peer.readToEnd(), std::string("bye\r\n"));
    QVERIFY(peer.sawEndOfStream());
    QVERIFY(!peer.resetFollowed());
    QTRY_COMPARE_WITH_TIMEOUT(f.count("disconnect"), 1, kWait);
    // Input that was still in the system at the time of the close is not offered.
    QCOMPARE(f.count("data"), 0);
}

void tst_Sockets::abortiveCloseDropsQueuedOutput()
{
    Fixture f;
    Peer peer(f.port, true);
    QTRY_VERIFY_WITH_TIMEOUT(f.last(), kWait);
    TWSocketClient *client = f.last();
    // 4 MiB is meant to be more than the system takes while the peer reads nothing, so part of it
    // has to be queued in the client.
    const std::string queued = pattern(4 << 20);
    client->SendStr(queued);
    QVERIFY(client->BufferedBytes() > 0);
    client->Abort();
    QCOMPARE(client->State(), wsClosed);
    QCOMPARE(client->BufferedBytes(), std::size_t(0));
    const std::string got = peer.readToEnd(10000);
    // What the system already held still arrives, then an orderly end.
    QVERIFY(peer.sawEndOfStream());
    QVERIFY(!peer.resetFollowed());
    // Less than the whole arrived, and what did arrive is an unbroken beginning of it.
    QVERIFY2(got.size() < queued.size(), qPrintable(QString::number(got.size())));
    QVERIFY(queued.compare(0, got.size(), got) == 0);
    QTRY_COMPARE_WITH_TIMEOUT(f.count("disconnect"), 1, kWait);
}

void tst_Sockets::disconnectOnceHowEverClosed_data()
{
    // One letter for each step, taken from left to right: C closes, A aborts, P lets the peer
    // leave, R lets it reset.
    QTest::addColumn<QString>("ways");
    QTest::newRow("close, abort, close") << "CAC";
    QTest::newRow("abort, close") << "AC";
    QTest::newRow("peer leaves, then close and abort") << "PCA";
    QTest::newRow("peer resets, then abort") << "RA";
    QTest::newRow("close, then peer leaves") << "CP";
}

void tst_Sockets::disconnectOnceHowEverClosed()
{
    QFETCH(QString, ways);
    Fixture f;
    Peer peer(f.port);
    QTRY_VERIFY_WITH_TIMEOUT(f.last(), kWait);
    // In the rows beginning with P or R the client can already be deleted when its turn comes, so
    // each use checks the pointer.
    QPointer<TWSocketClient> client = f.last();
    for (QChar way : ways) {
        switch (way.toLatin1()) {
        case 'C': if (client) client->Close(); break;
        case 'A': if (client) client->Abort(); break;
        case 'P': peer.closeNow(); Peer::spin(50); break;
        case 'R': peer.reset(); Peer::spin(50); break;
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(f.count("disconnect"), 1, kWait);
    Peer::spin(100);
    // However many ways of closing came together, one disconnect is raised and no error is
    // reported.
    QCOMPARE(f.events, QStringList({"connect Client1 1 0", "disconnect Client1 1 0"}));
    QVERIFY(client.isNull());
}

void tst_Sockets::lastLineOnClose_data()
{
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("offered");
    QTest::newRow("peer leaves") << "xyz" << "peer" << "xyz";
    // A CR without its LF is no line end, so it is offered as part of the last line.
    QTest::newRow("peer leaves after a CR") << "xyz\r" << "peer" << "xyz\\r";
    QTest::newRow("peer leaves after a line") << "ab\r\nxyz" << "peer" << "xyz";
    QTest::newRow("abortive close") << "xyz" << "abort" << "xyz";
    QTest::newRow("graceful close") << "xyz" << "close" << "xyz";
    // A complete line has left nothing over, so the close adds no empty data event.
    QTest::newRow("nothing pending") << "ab\r\n" << "abort" << "";
}

void tst_Sockets::lastLineOnClose()
{
    QFETCH(QString, sent);
    QFETCH(QString, how);
    QFETCH(QString, offered);
    Fixture f;
    std::string seenInLastEvent;
    f.onData = [&](TWSocketClient *client, const std::string &) {
        seenInLastEvent = client->ReceiveStr(); // taken already: empty
    };
    Peer peer(f.port);
    QTRY_VERIFY_WITH_TIMEOUT(f.last(), kWait);
    TWSocketClient *client = f.last();
    const std::string bytes = sent.toStdString();
    QVERIFY(peer.send(bytes));
    // Counts what follows the last line end: in ab, CR LF, xyz that end starts at 2, so 7 - 4 = 3
    // bytes are pending. Without a line end it is the whole length.
    const int pending = int(bytes.size() - (bytes.rfind("\r\n") == std::string::npos ? 0 : bytes.rfind("\r\n") + 2));
    // The close has to find the bytes already read; closing earlier would leave them in the
    // system, where they are not offered.
    QTRY_COMPARE_WITH_TIMEOUT(client->RcvdCount(), pending, kWait);
    // With nothing pending the wait above is over at once, so the data event has to be awaited
    // too.
    if (bytes.find("\r\n") != std::string::npos)
        QTRY_COMPARE_WITH_TIMEOUT(f.count("data"), 1, kWait);
    if (how == "peer")
        peer.closeNow();
    else if (how == "abort")
        client->Abort();
    else
        client->Close();
    QTRY_COMPARE_WITH_TIMEOUT(f.count("disconnect"), 1, kWait);

    QStringList expected{"connect Client1 1 0"};
    if (bytes.find("\r\n") != std::string::npos)
        expected << QString("data Client1 ") + shown(bytes.substr(0, bytes.find("\r\n") + 2));
    if (!offered.isEmpty())
        expected << "data Client1 " + offered;
    expected << "disconnect Client1 1 0";
    QCOMPARE(f.events, expected);
    QCOMPARE(seenInLastEvent, std::string());
}

void tst_Sockets::lineLimit_data()
{
    QTest::addColumn<bool>("closeInHandler");
    QTest::addColumn<bool>("clearData");
    QTest::addColumn<QStringList>("expected");
    // Clearing and closing together leave no last line to offer, so the disconnect follows
    // directly.
    QTest::newRow("handler closes: pending dropped unoffered")
        << true << true << QStringList({"limit Client1 8", "disconnect Client1 1 0"});
    QTest::newRow("handler clears: the rest is a new line")
        << false << true << QStringList({"limit Client1 8", "data Client1 \\r\\n"});
    QTest::newRow("handler keeps: the line completes")
        << false << false << QStringList({"limit Client1 8", "data Client1 abcdefgh\\r\\n"});
    // The bytes kept are offered by the close although they exceed the limit, which is not
    // reported a second time.
    QTest::newRow("handler keeps, then closes: offered as the last line")
        << true << false << QStringList({"limit Client1 8", "data Client1 abcdefgh", "disconnect Client1 1 0"});
}

void tst_Sockets::lineLimit()
{
    QFETCH(bool, closeInHandler);
    QFETCH(bool, clearData);
    QFETCH(QStringList, expected);
    Fixture f;
    f.onConnect = [](TWSocketClient *c) { c->LineLimit = 5; };
    f.onLimit = [&](TWSocketClient *client, bool &clear) {
        clear = clearData;
        if (closeInHandler)
            client->Close();
    };
    Peer peer(f.port);
    QVERIFY(peer.send("abcdefgh"));
    QTRY_COMPARE_WITH_TIMEOUT(f.count("limit"), 1, kWait);
    // If the handler cleared the data, this CR LF is a line by itself; if it kept them, it
    // completes the line of eight letters. Such a complete line may be longer than the limit.
    if (!closeInHandler)
        QVERIFY(peer.send("\r\n"));
    // One more than expected, for the connect event, which the comparison below leaves out.
    QTRY_COMPARE_WITH_TIMEOUT(f.events.size(), expected.size() + 1, kWait);
    Peer::spin(50);
    QCOMPARE(f.events.mid(1), expected);
}

// An unfinished line against the limit, over reads that TCP splits as it
// likes: "data N" for a line of N bytes delivered whole, "limit N" for the
// limit exceeded with N bytes waiting, "waits N" for N bytes left waiting.
void tst_Sockets::lineLimitSettings_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("piece");
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<bool>("lineEnd");
    QTest::addColumn<QString>("expected");
    const int none = TWSocketClient::kNoLineLimit;
    // The cap that holds even when no line limit is set.
    const int bound = int(TWSocketClient::kMostPending);
    // The expected length is 100,000 plus two for the CR LF.
    QTest::newRow("none: 100,000 bytes in pieces 5 ms apart") << none << 100000 << 1000 << 5 << true << "data 100002";
    // The first piece fills the cap exactly and the second adds one byte, which must raise the
    // limit event.
    QTest::newRow("none: bounded at 64 MiB") << none << bound + 1 << bound << 0 << false << QString("limit %1").arg(bound + 1);
    QTest::newRow("200: 150 bytes in two pieces 0.2 s apart") << 200 << 150 << 75 << 200 << true << "data 152";
    QTest::newRow("200: 200 unfinished bytes wait") << 200 << 200 << 200 << 0 << false << "waits 200";
    QTest::newRow("200: 201 unfinished bytes") << 200 << 201 << 201 << 0 << false << "limit 201";
    QTest::newRow("80: 81 unfinished bytes") << 80 << 81 << 81 << 0 << false << "limit 81";
    // Beyond the most that waits for the rest of a read, still judged
    // against the limit.
    QTest::newRow("16 MiB: a 3 MiB line") << (16 << 20) << (3 << 20) << (1 << 20) << 0 << true << QString("data %1").arg((3 << 20) + 2);
}

void tst_Sockets::lineLimitSettings()
{
    QFETCH(int, limit);
    QFETCH(int, length);
    QFETCH(int, piece);
    QFETCH(int, gapMs);
    QFETCH(bool, lineEnd);
    QFETCH(QString, expected);
    Fixture f;
    f.onConnect = [&](TWSocketClient *c) {
        c->LineEdit = true;
        c->LineLimit = limit;
    };
    QList<qsizetype> lines;
    f.onData = [&](TWSocketClient *, const std::string &bytes) { lines << qsizetype(bytes.size()); };
    Peer peer(f.port);
    QTRY_VERIFY_WITH_TIMEOUT(f.last(), kWait);
    TWSocketClient *client = f.last();

    const std::string line(std::size_t(length), 'n');
    // The last piece may be shorter, as substr stops at the end of the line.
    for (int sent = 0; sent < length; sent += piece) {
        // Spinning between pieces lets the server read each one on its own, so an unfinished line
        // really waits over several reads.
        if (sent > 0)
            Peer::spin(gapMs);
        QVERIFY(peer.send(std::string_view(line).substr(std::size_t(sent), std::size_t(piece)), 30000));
    }
    if (lineEnd)
        QVERIFY(peer.send("\r\n"));

    // The first word says what has to happen, the second how many bytes it concerns.
    const QStringList word = expected.split(' ');
    const qsizetype count = word[1].toLongLong();
    if (word[0] == "data") {
        QTRY_COMPARE_WITH_TIMEOUT(lines.size(), 1, kWait);
        QCOMPARE(lines[0], count);
    } else if (word[0] == "limit") {
        QTRY_COMPARE_WITH_TIMEOUT(f.count("limit"), 1, kWait);
        QCOMPARE(f.events.back(), QString("limit Client1 %1").arg(count));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(qsizetype(client->RcvdCount()), count, kWait);
    }
    Peer::spin(50);
    // Checked after the extra spin: the kind of event not expected must not have come at all, and
    // the expected one once.
    QCOMPARE(f.count("limit"), word[0] == "limit" ? 1 : 0);
    QCOMPARE(lines.size(), word[0] == "data" ? 1 : 0);
    // Exceeding the limit does not close the connection; that is left to the handler.
    QCOMPARE(client->State(), wsConnected);
}

void tst_Sockets::dataHandlerExceptionsDropped()
{
    Fixture f;
    f.onData = [](TWSocketClient *, const std::string &) { throw ESocketException("handler"); };
    Peer peer(f.port);
    QVERIFY(peer.send("one\r\ntwo\r\n"));
    // The second line is offered although the handler threw at the first. Entries are written
    // before the hook throws, so both are counted.
    QTRY_COMPARE_WITH_TIMEOUT(f.count("data"), 2, kWait);
    QVERIFY(peer.send("three\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(f.count("data"), 3, kWait);
    // Unlike exceptions from the connect and disconnect handlers, these are reported to neither
    // the server's nor the client's background handler.
    QCOMPARE(f.count("bg"), 0);
    QCOMPARE(f.count("clientbg"), 0);
    QCOMPARE(f.last()->State(), wsConnected);
}

// The line on offer is the connection's own bytes, not a copy of them. A
// handler that turns the loop lets further reads in, which go to the same
// buffer (and may move it); what the handler takes afterwards is its line.
void tst_Sockets::lineOnOfferOutlivesReadsInsideItsHandler_data()
{
    QTest::addColumn<int>("more"); // bytes of an unfinished line that arrive meanwhile
    QTest::newRow("a few bytes, where the line was") << 3;
    QTest::newRow("enough to grow the buffer") << 5000;
}

void tst_Sockets::lineOnOfferOutlivesReadsInsideItsHandler()
{
    QFETCH(int, more);
    Fixture f;
    Peer peer(f.port);
    QTRY_VERIFY_WITH_TIMEOUT(f.last(), kWait);
    TWSocketClient *client = f.last();
    int events = 0;
    int pendingMeanwhile = -1;
    std::string taken;
    // Replaces the fixture's handler, because that one takes the line at once and this test has to
    // leave it on offer while the loop turns.
    client->OnDataAvailable = [&](TObject *, std::uint16_t) {
        ++events;
        // The offset of 1 makes these bytes differ from those of the line, so a line overwritten
        // by them would show.
        if (!peer.send(pattern(std::size_t(more), 1)))
            return;
        QDeadlineTimer deadline(kWait);
        // RcvdCount() leaves out the line on offer, so it starts at 0 and reaches the number sent
        // once the new bytes are read.
        while (client->RcvdCount() < more && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        pendingMeanwhile = client->RcvdCount();
        taken = client->ReceiveStr();
    };
    const std::string line = pattern(40) + "\r\n";
    QVERIFY(peer.send(line));
    QTRY_COMPARE_WITH_TIMEOUT(events, 1, kWait);
    QCOMPARE(pendingMeanwhile, more);
    QCOMPARE(shown(taken), shown(line));
    Peer::spin(50);
    // The bytes that came in meanwhile form no complete line, so they wait and raise no second
    // event.
    QCOMPARE(events, 1);
    QCOMPARE(client->RcvdCount(), more);
}

// A handler that closes the connection at a line in the middle of a read:
// the rest of the read goes as the close's last line, and the line the
// handler holds stays whole through the close.
void tst_Sockets::closeFromHandlerInTheMiddleOfARead_data()
{
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QStringList>("offered");
    // What follows the closing line is offered in one piece, line end included: three, CR LF and
    // xyz together.
    QTest::newRow("a line and an unfinished one left")
        << "one\r\ntwo\r\nthree\r\nxyz" << QStringList{"one\\r\\n", "two\\r\\n", "three\\r\\nxyz"};
    QTest::newRow("nothing left") << "one\r\ntwo\r\n" << QStringList{"one\\r\\n", "two\\r\\n"};
}

void tst_Sockets::closeFromHandlerInTheMiddleOfARead()
{
    QFETCH(QString, sent);
    QFETCH(QStringList, offered);
    Fixture f;
    QStringList seen;
    std::string heldThroughClose;
    f.onConnect = [&](TWSocketClient *c) {
        // The hook runs after the fixture has set its own handlers, so this one takes the place of
        // the fixture's.
        c->OnDataAvailable = [&](TObject *s, std::uint16_t) {
            auto *client = static_cast<TWSocketClient *>(s);
            const std::string_view line = client->ReceiveView();
            seen << shown(std::string(line));
            if (line == "two\r\n") {
                client->Close();
                // Copied after Close() on purpose: the close offers the rest through a nested call
                // of this handler, and the view from before has to be intact afterwards.
                heldThroughClose = std::string(line);
            }
        };
    };
    Peer peer(f.port);
    QVERIFY(peer.send(sent.toStdString()));
    QTRY_COMPARE_WITH_TIMEOUT(f.count("disconnect"), 1, kWait);
    QCOMPARE(seen, offered);
    QCOMPARE(shown(heldThroughClose), QStringLiteral("two\\r\\n"));
    QVERIFY(peer.waitForEnd());
}

void tst_Sockets::rawModeOffersReads()
{
    // With line mode off, bytes are offered as they are read, without waiting for a line end.
    Fixture f(0, false);
    Peer peer(f.port);
    QTRY_VERIFY_WITH_TIMEOUT(f.last(), kWait);
    QVERIFY(peer.send("no line end"));
    QTRY_COMPARE_WITH_TIMEOUT(f.events.back(), QString("data Client1 no line end"), kWait);
    peer.closeNow();
    QTRY_COMPARE_WITH_TIMEOUT(f.events.back(), QString("disconnect Client1 1 0"), kWait);
    // Nothing is held back in this mode, so the close has no last line to offer.
    QCOMPARE(f.events.size(), 3);
}

void tst_Sockets::floodDoesNotHoldTheLoop()
{
    Fixture f;
    Peer peer(f.port);
    QTRY_VERIFY_WITH_TIMEOUT(f.last(), kWait);
    const std::string line = "0123456789012345678901234567890123456789012345678901234567\r\n";
    std::string burst;
    for (int i = 0; i < 20000; ++i)
        burst += line;
    std::size_t queued = 0;
    // Fills the system's buffers directly, without turning the loop, until everything is sent or
    // no more is taken.
    while (queued < burst.size()) {
        const ssize_t n = ::send(peer.fd(), burst.data() + queued, burst.size() - queued, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        queued += std::size_t(n);
    }
    // Four full notifications of 64 KiB, 262,144 bytes: with less, reading half of it could not be
    // told from reading it all.
    QVERIFY2(queued >= 4 * (64u << 10), "the kernel took too little for the test to tell");
    // At the first line, ask the loop to come back: it must, long before
    // all that is already waiting has been read.
    // Lines counted as they come: counting the fixture's events at each
    // would cost the square of twenty thousand.
    int lines = f.count("data");
    int linesWhenBack = -1;
    f.onData = [&](TWSocketClient *, const std::string &) {
        // A timer of 0 ms fires when the loop next comes round and notes how many lines had been
        // delivered by then.
        if (++lines == 1)
            QTimer::singleShot(0, [&] { linesWhenBack = lines; });
    };
    QTRY_VERIFY_WITH_TIMEOUT(linesWhenBack >= 0, kWait);
    // At the smallest amount accepted above, half is 131,072 bytes, or two notifications' worth,
    // before the loop has to regain control.
    QVERIFY2(std::size_t(linesWhenBack) * line.size() <= queued / 2, qPrintable(QString::number(linesWhenBack)));
    QTRY_COMPARE_WITH_TIMEOUT(std::size_t(f.count("data")) * line.size(), queued, kWait);
}

// One notification reads at most 64 KiB, yet what the system had ready at
// once is one read as far as the line limit goes.
void tst_Sockets::lineWaitingWholeIsJudgedWhole_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("lineEnd");
    // All lengths are above 65,536, so no row can be read in a single notification.
    QTest::newRow("70,000 and CR LF") << 70000 << true;
    QTest::newRow("100,000 and CR LF") << 100000 << true;
    QTest::newRow("100,000, no line end") << 100000 << false;
}

void tst_Sockets::lineWaitingWholeIsJudgedWhole()
{
    QFETCH(int, length);
    QFETCH(bool, lineEnd);
    Fixture f;
    f.onConnect = [](TWSocketClient *c) {
        c->LineEdit = true;
        // Far below the lengths sent: judging the first 64 KiB by itself would raise a limit event
        // for a line whose end is already there.
        c->LineLimit = 80;
    };
    QList<qsizetype> lines;
    f.onData = [&](TWSocketClient *, const std::string &bytes) { lines << qsizetype(bytes.size()); };
    Peer peer(f.port);
    QTRY_VERIFY_WITH_TIMEOUT(f.last(), kWait);
    QVERIFY(peer.sendWhileLoopIsBusy(std::string(std::size_t(length), 'L') + (lineEnd ? "\r\n" : "")));
    if (lineEnd) {
        QTRY_COMPARE_WITH_TIMEOUT(lines.size(), 1, kWait);
        QCOMPARE(lines[0], qsizetype(length + 2));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(f.count("limit"), 1, kWait);
        // The number reported is that of all the bytes waiting, not of the first part.
        QCOMPARE(f.events.back(), QStringLiteral("limit Client1 %1").arg(length));
    }
    Peer::spin(50);
    QCOMPARE(f.count("limit"), lineEnd ? 0 : 1);
    QCOMPARE(f.last()->State(), wsConnected);
    // Either the line was delivered or, with no hook to say otherwise, the limit event cleared the
    // bytes.
    QCOMPARE(f.last()->RcvdCount(), 0);
}

void tst_Sockets::closeBetweenPartsOfOneReadJudgesTheLimit()
{
    Fixture f;
    f.onConnect = [](TWSocketClient *c) { c->LineLimit = 80; };
    Peer peer(f.port);
    QTRY_VERIFY_WITH_TIMEOUT(f.last(), kWait);
    TWSocketClient *client = f.last();
    QVERIFY(peer.sendWhileLoopIsBusy(std::string(100000, 'p')));
    // One pass of the loop, one notification: the first 64 KiB.
    QDeadlineTimer deadline(kWait);
    // Stops after the first pass that read something, before a second notification can bring the
    // rest.
    while (client->RcvdCount() == 0 && !deadline.hasExpired())
        QCoreApplication::processEvents();
    QCOMPARE(client->RcvdCount(), 65536);
    // More input was ready in the system, so the limit has not been judged yet.
    QCOMPARE(f.count("limit"), 0);
    // Closed before the rest is read: far over the limit, never offered.
    client->Abort();
    QTRY_COMPARE_WITH_TIMEOUT(f.count("disconnect"), 1, kWait);
    // The close makes up for the judgement that was put off: it reports the 65,536 bytes and then
    // drops them instead of offering a last line.
    QCOMPARE(f.events.mid(1), QStringList({"limit Client1 65536", "disconnect Client1 1 0"}));
}

// ---- sending ------------------------------------------------------------------------

void tst_Sockets::sendOnClosedClient()
{
    Fixture f;
    Peer peer(f.port);
    QTRY_VERIFY_WITH_TIMEOUT(f.last(), kWait);
    TWSocketClient *client = f.last();
    client->Close();
    // Sending after the close throws rather than losing the text silently.
    QCOMPARE(thrownMessage([&] { client->SendStr("late\r\n"); }),
             std::string("Error 10057 in function Send\r\nSocket is not connected"));
    // An empty string on a closed client is refused all the same.
    QCOMPARE(thrownMessage([&] { client->SendStr(""); }),
             std::string("Error 10057 in function Send\r\nSocket is not connected"));
    // Nothing of the refused sends reached the peer.
    QCOMPARE(peer.readToEnd(), std::string());
    QTRY_COMPARE_WITH_TIMEOUT(f.count("disconnect"), 1, kWait);
}

void tst_Sockets::largeSendArrivesWholeInOrder()
{
    Fixture f;
    Peer peer(f.port, true);
    QTRY_VERIFY_WITH_TIMEOUT(f.last(), kWait);
    TWSocketClient *client = f.last();
    const std::string first = pattern(5 << 20);
    // Starts where the first piece stops, so the two together are one pattern and a gap or swap at
    // the seam shows.
    const std::string second = pattern(3 << 20, first.size());
    // Neither call waits for the peer, which reads nothing meanwhile.
    QCOMPARE(enabledNotifiers(client, QSocketNotifier::Write), 0);
    client->SendStr(first);
    QVERIFY(client->BufferedBytes() > 0);
    // What the system did not take is queued, and the write notifier is switched on to send it
    // when there is room.
    QCOMPARE(enabledNotifiers(client, QSocketNotifier::Write), 1);
    // An empty string between the two must neither disturb the queue nor add to it.
    client->SendStr("");
    client->SendStr(second);
    // More than the second piece is queued, so part of the first is still ahead of it and the
    // order matters.
    QVERIFY(client->BufferedBytes() > second.size());

    std::string got;
    QDeadlineTimer deadline(60000);
    // Lost bytes or an early end stop the loop, and the size comparison then fails instead of the
    // test hanging.
    while (got.size() < first.size() + second.size() && !deadline.hasExpired() && !peer.ended())
        got += peer.readSome(8192, 1000);
    QCOMPARE(got.size(), first.size() + second.size());
    QVERIFY(got == first + second);
    QTRY_COMPARE_WITH_TIMEOUT(client->BufferedBytes(), std::size_t(0), kWait);
    // Nothing left to send: write readiness is no longer watched (it is
    // level-triggered and would fire without end).
    QTRY_COMPARE_WITH_TIMEOUT(enabledNotifiers(client, QSocketNotifier::Write), 0, kWait);
    QCOMPARE(enabledNotifiers(client, QSocketNotifier::Read), 1);
    QCOMPARE(client->State(), wsConnected);
    QCOMPARE(f.count("disconnect"), 0);
}

void tst_Sockets::sendIntoResetConnection()
{
    Fixture f;
    Peer peer(f.port);
    QTRY_VERIFY_WITH_TIMEOUT(f.last(), kWait);
    // The client is expected to go away during the test, so it is held by a pointer that turns
    // null.
    QPointer<TWSocketClient> client = f.last();
    peer.reset();
    // Let the reset arrive without giving the client a chance to read it.
    usleep(50000);
    std::string thrown;
    // The failed write must not surface as an exception: to the caller, a peer that has gone is an
    // ordinary close.
    try {
        client->SendStr("anybody there?\r\n");
    } catch (const ESocketException &e) {
        thrown = e.Message();
    }
    QCOMPARE(shown(thrown), QString());
    // The send itself notices the reset and closes the client before it returns.
    QCOMPARE(client->State(), wsClosed);
    QCOMPARE(f.count("disconnect"), 0); // queued, not raised inside the send
    QTRY_COMPARE_WITH_TIMEOUT(f.count("disconnect"), 1, kWait);
    Peer::spin(50);
    QCOMPARE(f.events, QStringList({"connect Client1 1 0", "disconnect Client1 1 0"}));
}

// ---- queries and teardown -----------------------------------------------------------

void tst_Sockets::localEndQueries()
{
    Fixture f;
    QStringList seen;
    f.onConnect = [&](TWSocketClient *c) {
        seen << QString::fromStdString(c->GetXAddr()) << QString::fromStdString(c->GetXPort())
             << QString::fromStdString(c->PeerAddr()) << QString::fromStdString(c->PeerPort());
    };
    Peer peer(f.port);
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 4, kWait);
    // An accepted connection has the listener's port at its own end; the peer's port is the one
    // the system gave it.
    QCOMPARE(seen, QStringList({"127.0.0.1", QString::number(f.port), "127.0.0.1", QString::number(peer.localPort())}));
    QCOMPARE(f.server->GetXAddr(), std::string("127.0.0.1"));

    TWSocketClient *client = f.last();
    std::string afterClose;
    f.onDisconnect = [&](TWSocketClient *c) {
        // After the close the client's own end can no longer be asked for and reads error, while
        // the peer's address and port are still known, so a disconnect handler can name who left.
        afterClose = c->GetXAddr() + "/" + c->GetXPort() + " " + c->PeerAddr() + "/" + c->PeerPort();
    };
    client->Abort();
    QCOMPARE(client->GetXAddr(), std::string("error"));
    QCOMPARE(client->GetXPort(), std::string("error"));
    QTRY_VERIFY_WITH_TIMEOUT(!afterClose.empty(), kWait);
    QCOMPARE(afterClose, "error/error 127.0.0.1/" + std::to_string(peer.localPort()));
}

void tst_Sockets::serverDestructionIsSilent()
{
    Fixture f;
    Peer first(f.port);
    Peer second(f.port);
    Peer third(f.port);
    // The fixture's default of 0 for MaxClients refuses none of the three.
    QTRY_COMPARE_WITH_TIMEOUT(f.server->ClientCount(), 3, kWait);
    // An unfinished line is dropped, and a close whose event is still queued
    // raises nothing once the server is gone.
    QVERIFY(first.send("unfinished"));
    // The ten letters have to be read and pending before the server goes; otherwise there would be
    // no unfinished line to drop.
    QTRY_COMPARE_WITH_TIMEOUT(f.clients[0]->RcvdCount(), 10, kWait);
    // The loop does not turn between this close and the destruction below, so the disconnect event
    // is still in the queue.
    f.clients[2]->Close();
    QList<QPointer<TWSocketClient>> clients = f.clients;

    f.server.reset();
    // The server owns its clients: all three are deleted with it, the closed one included.
    for (const auto &c : clients)
        QVERIFY(c.isNull());
    Peer::spin(100);
    QCOMPARE(f.events, QStringList({"connect Client1 1 0", "connect Client2 2 0", "connect Client3 3 0"}));
    for (Peer *p : {&first, &second, &third}) {
        // Each peer sees an orderly end without data or reset, even the one whose bytes were never
        // offered.
        QCOMPARE(p->readToEnd(), std::string());
        QVERIFY(p->sawEndOfStream());
        QVERIFY(!p->resetFollowed());
    }
}

void tst_Sockets::acceptOutOfDescriptors()
{
#ifdef PELLUM_SANITIZED
    // The sanitizers' own checks open descriptors and fail without them.
    QSKIP("needs a run without sanitizers");
#endif
    Fixture f;
    f.server->Banner = "served";
    Peer peer; // its descriptor exists before the limit drops

    rlimit saved{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
    // Puts the limit back even when a failed check returns early; otherwise every later test would
    // run short of descriptors.
    struct Restore
    {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};

    // No descriptor below the lowest free one: every accept fails.
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    QVERIFY(lowestFree >= 0);
    ::close(lowestFree);
    rlimit low = saved;
    // The limit is one above the highest number allowed. If 20 is the lowest free number, a limit
    // of 20 leaves 0 to 19, which are all in use.
    low.rlim_cur = rlim_t(lowestFree);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &low) == 0);

    // The kernel completes the connection in the listener's queue although the server cannot
    // accept it yet.
    QVERIFY(peer.connectTo(f.port, Peer::kWaitMs, false));
    // Retries back off from 100 ms: a few of them in here, reported once.
    Peer::spin(1000);
    const QString failure = "bg ESocketException: Error 10024 in function Accept\\r\\nToo many open files";
    // The retries fail in the same way, but only the first failure of a shortage is reported.
    QCOMPARE(f.count(failure), 1);
    QCOMPARE(f.count("bg"), 1);
    QCOMPARE(f.count("connect"), 0);
    QCOMPARE(f.server->ClientCount(), 0);
    // Running out of descriptors must not close the listener.
    QCOMPARE(f.server->State(), wsListening);

    QVERIFY(::setrlimit(RLIMIT_NOFILE, &saved) == 0);
    // No new peer connects here: a retry has to pick up the one that has been waiting.
    QTRY_COMPARE_WITH_TIMEOUT(f.count("connect"), 1, kWait);
    QCOMPARE(peer.readSome(100), std::string("served\r\n"));
    QCOMPARE(f.count("bg"), 1);

    // An accept that worked ended the episode: the next shortage is news.
    Peer second;
    // Looked up again, because the accepted client and the new peer have taken descriptors since.
    const int nextFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    QVERIFY(nextFree >= 0);
    ::close(nextFree);
    low.rlim_cur = rlim_t(nextFree);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &low) == 0);
    QVERIFY(second.connectTo(f.port, Peer::kWaitMs, false));
    QTRY_COMPARE_WITH_TIMEOUT(f.count(failure), 2, kWait);
    Peer::spin(500);
    // The second shortage adds exactly one report, however many retries fall into the spin.
    QCOMPARE(f.count("bg"), 2);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &saved) == 0);
    QTRY_COMPARE_WITH_TIMEOUT(f.count("connect"), 2, kWait);
}

// The sockets' notifiers, timers and queued events need an application object with an event loop,
// but no windows.
QTEST_GUILESS_MAIN(tst_Sockets)
#include "tst_sockets.moc"
