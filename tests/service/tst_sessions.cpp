/*
 * Runs the real window through start-up, refusal of a taken port, the coming and going of clients,
 * and closing, with sockets of its own as the other side. Each test makes the window it needs, and
 * cleanup destroys the shared one and gives the session clock its normal source back. A started
 * window has two log lines, so the first client's connected line is at index 2. The tests wait for
 * the client count or the log to change before going on, because the window acts only while the
 * event loop turns. The duration and clock tests need no window.
 */
#include "fixture.h"

#include "platform/widgets/button.h"
#include "platform/widgets/comled.h"
#include "platform/widgets/container.h"
#include "service/pellumclient.h"

#include <arpa/inet.h>
#include <ctime>
#include <netinet/in.h>

// Start-up, admission and the life of a client, through the real window.
class TestSessions : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void startupLines();
    void startOptions_data();
    void startOptions();
    void takenPortShowsErrorBox();
    void clientConnectsAndLeaves();
    void secondClientIsRefusedWhileLookStaysConnected();
    void disconnectLineUsesSessionClock();
    void closingWithClientLogsNothing();
    void durationFormat_data();
    void durationFormat();
    void clockCountsTimeAsleep();

private:
    std::unique_ptr<TForm1> form;
};

void TestSessions::cleanup()
{
    form.reset();
    // disconnectLineUsesSessionClock installs a source that refers to a local variable of its own,
    // so it must not stay for later tests. clockCountsTimeAsleep also needs the real clock.
    SessionClock::setSource({});
}

namespace {

// A listening socket on a port of the system's choice, as another program
// would hold it; the port, or 0 when the system gave none.
unsigned listenOnFreePort(int fd)
{
    // The port stays zero, which makes bind() choose a free one, and getsockname() then reads back
    // which it was. The descriptor remains the caller's to close, on failure too.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

} // namespace

void TestSessions::startupLines()
{
    QCOMPARE(TForm1().ListenPort, std::string("5001")); // the default, without listening on it
    // A port named as a user names one: found free, then given to the window.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(probe >= 0);
    const unsigned port = listenOnFreePort(probe);
    ::close(probe);
    // Checked only after the close, so that a failure here does not leave the socket open. The
    // close itself must come before the window starts, which needs the port free.
    QVERIFY(port != 0);

    form = startConsole(std::to_string(port));
    QVERIFY(form);
    QCOMPARE(form->WSocketServer1->State(), wsListening);
    QCOMPARE(listenPort(*form), port);
    QCOMPARE(logLines(*form), QStringList({QStringLiteral("Start listening on port %1.").arg(port), "Waiting for clients..."}));
    QCOMPARE(form->WSocketServer1->Banner, std::string());
}

void TestSessions::startOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("lineLimit");
    const QString part = QStringLiteral("TCP Server demo for Varnoc Net Library");
    QTest::newRow("none") << QStringList{} << part << 80;
    QTest::newRow("--stdout alone") << QStringList{"--stdout"} << part << 80;
    // The port is read as a number, so the leading zero is gone from the caption.
    QTest::newRow("--port") << QStringList{"--port", "06001"} << part + " - 0.0.0.0/6001" << 80;
    QTest::newRow("--address") << QStringList{"--address", "127.0.0.1"} << part + " - 127.0.0.1/5001" << 80;
    QTest::newRow("IPv6 and a port") << QStringList{"--address", "::1", "--port", "6001"} << part + " - ::1/6001" << 80;
    QTest::newRow("--line-limit 200") << QStringList{"--line-limit", "200"} << part << 200;
    // No limit is passed on to the client as -1.
    QTest::newRow("--line-limit none") << QStringList{"--line-limit", "none"} << part << -1;
}

// What the command line gives the window: its caption, and the line limit
// each client gets.
void TestSessions::startOptions()
{
    QFETCH(QStringList, args);
    QFETCH(QString, caption);
    QFETCH(int, lineLimit);
    // The first entry stands for the program name, as in a real argument list.
    const TCommandLine line = ParseCommandLine(QStringList{"pellum"} + args);
    QVERIFY(line.Run);
    TForm1 window;
    window.UseStartOptions(line.Options);
    QCOMPARE(window.windowTitle(), caption);
    // Any port and the loopback: the caption stays as it was made.
    window.ListenPort = "0";
    window.ListenAddr = "127.0.0.1";
    window.show();
    QTRY_COMPARE(window.WSocketServer1->State(), wsListening);
    Peer peer;
    QVERIFY(peer.connectTo(unsigned(std::stoi(window.WSocketServer1->GetXPort()))));
    // Client(0) exists only once the window has taken the connection.
    QTRY_COMPARE(window.WSocketServer1->ClientCount(), 1);
    QCOMPARE(window.WSocketServer1->Client(0)->LineLimit, lineLimit);
}

void TestSessions::takenPortShowsErrorBox()
{
    // Another program holds the port.
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(other >= 0);
    const unsigned taken = listenOnFreePort(other);
    QVERIFY(taken != 0);

    // Must exist before the window is shown, since showing it starts the listening that fails.
    ModalBoxCatcher boxes;
    form = std::make_unique<TForm1>();
    form->ListenPort = std::to_string(taken);
    form->show();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.count, 1, 5000);
    ::close(other);
    QCOMPARE(boxes.title, QStringLiteral("Pellum"));
    QCOMPARE(boxes.icon, QMessageBox::Critical);
    // The number is the Winsock one for an address in use, not the errno of the system. Only the
    // start and the end of the message are compared.
    QVERIFY2(boxes.text.startsWith(QStringLiteral("Error 10048 in function Bind\r\n")), qPrintable(boxes.text));
    QVERIFY(boxes.text.endsWith(QStringLiteral("\r\nAddress already in use.")));
    // A failed start logs neither of the two start-up lines.
    QCOMPARE(form->DisplayMemo->LineCount(), 0);
    QVERIFY(form->WSocketServer1->State() != wsListening);
    QCOMPARE(form->ComLed1->State(), lsOff);
    QCOMPARE(boxes.count, 1); // nothing tries again
}

void TestSessions::clientConnectsAndLeaves()
{
    form = startConsole();
    QVERIFY(form);
    Peer peer;
    QVERIFY(peer.connectTo(listenPort(*form)));
    // The window's remote port is the peer's local one.
    const QString connected
        = QStringLiteral("Client connected. Remote: 127.0.0.1/%1 Local: 127.0.0.1/%2").arg(peer.localPort()).arg(listenPort(*form));
    QTRY_COMPARE(logLines(*form).value(2), connected);
    QCOMPARE(form->ComLed1->State(), lsOn);
    QVERIFY(form->dx3->isEnabled() && form->dxButton1->isEnabled());
    QTRY_COMPARE(QApplication::focusWidget(), form->Edit1);
    // Waits up to 200 ms for a single byte, and none may come.
    QCOMPARE(peer.read(1, 200), std::string()); // an admitted client is sent nothing

    peer.closeNow();
    QTRY_COMPARE(logLines(*form).size(), 4);
    // Holds as long as the connection lasts under a second, as fractions are cut off.
    QCOMPARE(logLines(*form).value(3), QStringLiteral("Client disconnecting: 127.0.0.1   Duration: 00:00:00"));
    QCOMPARE(form->ComLed1->State(), lsOff);
    QVERIFY(!form->dx3->isEnabled() && !form->dxButton1->isEnabled());
    QTRY_COMPARE(QApplication::focusWidget(), form->dxContainer2);
    QCOMPARE(form->WSocketServer1->ClientCount(), 0);
}

void TestSessions::secondClientIsRefusedWhileLookStaysConnected()
{
    form = startConsole();
    QVERIFY(form);
    Peer first, second;
    QVERIFY(first.connectTo(listenPort(*form)));
    QTRY_COMPARE(form->WSocketServer1->ClientCount(), 1);
    QVERIFY(second.connectTo(listenPort(*form)));
    QVERIFY(second.send("hello\r\n")); // what it sent first changes nothing
    QCOMPARE(second.readToEnd(), std::string("Sorry, too many clients\r\n"));
    QVERIFY(second.sawEndOfStream());
    // Closing a socket with unread bytes makes TCP send a reset, which can cost the peer the
    // refusal text. The unread "hello" line would cause just that, so the stream has to end in
    // order.
    QVERIFY(!second.sawReset());
    // Two start-up lines, the first client's connected line, then a connected and a disconnecting
    // line for the refused one.
    QTRY_COMPARE(logLines(*form).size(), 5);
    const QStringList lines = logLines(*form);
    QVERIFY(lines[3].startsWith(QStringLiteral("Client connected. Remote: 127.0.0.1/%1 ").arg(second.localPort())));
    QVERIFY(lines[4].startsWith(QStringLiteral("Client disconnecting: 127.0.0.1   Duration: 00:00:0")));
    // The refused client's leaving must not switch the look to idle while the first is still
    // there.
    QCOMPARE(form->ComLed1->State(), lsOn);
    QVERIFY(form->dx3->isEnabled());
    QCOMPARE(form->WSocketServer1->ClientCount(), 1);

    // The first client is still served.
    first.closeNow();
    QTRY_COMPARE(form->ComLed1->State(), lsOff);
    QCOMPARE(logLines(*form).size(), 6);
}

void TestSessions::disconnectLineUsesSessionClock()
{
    using namespace std::chrono;
    auto now = SessionClock::Clock::now();
    // Installed before the client connects, so that start and end of the session are read from the
    // same source. The lambda refers to `now`, so changing the variable moves the clock.
    SessionClock::setSource([&] { return now; });
    form = startConsole();
    QVERIFY(form);
    Peer peer;
    QVERIFY(peer.connectTo(listenPort(*form)));
    QTRY_COMPARE(form->WSocketServer1->ClientCount(), 1);
    // Added only after the client was counted, so the whole step falls within its session. The 999
    // ms are cut off, and the hours run on past 24.
    now += hours(25) + minutes(3) + seconds(4) + milliseconds(999);
    peer.closeNow();
    QTRY_COMPARE(logLines(*form).size(), 4);
    QCOMPARE(logLines(*form).value(3), QStringLiteral("Client disconnecting: 127.0.0.1   Duration: 25:03:04"));
}

void TestSessions::closingWithClientLogsNothing()
{
    form = startConsole();
    QVERIFY(form);
    int disconnects = 0;
    // Keeps the window's own handler, which the counting one still calls.
    auto original = form->WSocketServer1->OnClientDisconnect;
    form->WSocketServer1->OnClientDisconnect = [&](TObject *s, TWSocketClient *c, std::uint16_t e) {
        ++disconnects;
        original(s, c, e);
    };
    Peer peer;
    QVERIFY(peer.connectTo(listenPort(*form)));
    QTRY_COMPARE(form->WSocketServer1->ClientCount(), 1);
    form->close();
    form.reset();
    QVERIFY(peer.waitForEnd(3000));
    QVERIFY(!peer.sawReset());
    Peer::spin(100);
    // The log is gone with the window, so the handler's count stands in for it: no call means no
    // disconnect line.
    QCOMPARE(disconnects, 0);
}

void TestSessions::durationFormat_data()
{
    QTest::addColumn<qint64>("ns");
    QTest::addColumn<QString>("shown");
    constexpr qint64 ms = 1000000;
    QTest::newRow("zero") << qint64(0) << "00:00:00";
    QTest::newRow("59.999 s truncates") << 59999 * ms << "00:00:59";
    // Rounding goes to whole milliseconds first, then the fraction of a second is cut: 59,999.4 ms
    // becomes 59,999 ms and shows 59 s.
    QTest::newRow("59.9994 s rounds down to 59.999") << 59999 * ms + 400000 << "00:00:59";
    // 59,999.6 ms rounds to 60,000 ms, so the cut to seconds finds a full minute.
    QTest::newRow("59.9996 s rounds up to a minute") << 59999 * ms + 600000 << "00:01:00";
    QTest::newRow("12 min 5 s") << 725000 * ms << "00:12:05";
    QTest::newRow("23:59:59") << 86399999 * ms << "23:59:59";
    QTest::newRow("exactly a day") << 86400000 * ms << "24:00:00";
    QTest::newRow("25:03:04") << (25 * 3600 + 3 * 60 + 4) * 1000 * ms << "25:03:04";
    // 360,000,000 ms are 100 hours and the extra 1000 ms one second. The hours field grows to
    // three digits.
    QTest::newRow("over 100 hours") << (360000000LL + 1000) * ms << "100:00:01";
    QTest::newRow("negative shows its absolute value") << -61000 * ms << "00:01:01";
    // -59,999.6 ms rounds to -60,000 ms. Cutting toward zero would give 59,999 ms and show
    // 00:00:59.
    QTest::newRow("negative rounds to the nearest") << -(59999 * ms + 600000) << "00:01:00";
}

void TestSessions::durationFormat()
{
    QFETCH(qint64, ns);
    QFETCH(QString, shown);
    QCOMPARE(QString::fromStdString(SessionClock::formatDuration(std::chrono::nanoseconds(ns))), shown);
}

// The boot-time clock counts the time the machine slept; the monotonic one
// does not, so the two part after the first suspend.
void TestSessions::clockCountsTimeAsleep()
{
    const auto boottime = [] {
        timespec t{};
        ::clock_gettime(CLOCK_BOOTTIME, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto before = boottime();
    const auto now = SessionClock::now().time_since_epoch();
    const auto after = boottime();
    // The two direct readings enclose the session clock's. A clock that left out sleep would fall
    // below `before` on a machine that has been suspended; on one that never was, this test cannot
    // tell them apart.
    QVERIFY(before <= now);
    QVERIFY(now <= after);
}

PELLUM_TEST_MAIN(TestSessions)
#include "tst_sessions.moc"
