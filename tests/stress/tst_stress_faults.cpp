#include "service/fixture.h"

#include "platform/widgets/button.h"
#include "platform/widgets/comled.h"
#include "platform/widgets/container.h"
#include "service/pellumclient.h"

#include <QElapsedTimer>

#include <atomic>
#include <dirent.h>
#include <thread>
#include <malloc.h>
#include <set>
#include <sys/resource.h>
#include <time.h>
#include <vector>

// The real window when the system runs short or a peer
// misbehaves: no spinning, no hang, no error box, nothing kept.
class TestStressFaults : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void acceptFailsWhileDescriptorsRunOut();
    void peerResetsWhileOutputIsQueued_data();
    void peerResetsWhileOutputIsQueued();
    void peerThatNeverReadsHoldsOnlyTheQueue();
    void floodWithoutLineEndIsCutOff();
    void sendsGiveTheirMemoryBack();
    void halfCloseLogsUnfinishedLineFirst_data();
    void halfCloseLogsUnfinishedLineFirst();

private:
    void connectPeer(Peer &peer);
    void verifyIdleLook();
    std::unique_ptr<TForm1> form;
};

namespace {

double cpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Lets the loop wait in the dispatcher, as the program does, for `ms`.
void runLoopFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// How long a timer posted at construction takes to fire: the window's
// answer time across whatever runs in between.
class AnswerProbe
{
public:
    AnswerProbe()
    {
        m_clock.start();
        QTimer::singleShot(0, [this] { m_firedAt = m_clock.elapsed(); });
    }
    AnswerProbe(const AnswerProbe &) = delete;
    AnswerProbe &operator=(const AnswerProbe &) = delete;
    // -1 when it has not fired within the bound.
    qint64 waitMs(int boundMs)
    {
        QDeadlineTimer deadline(boundMs);
        while (m_firedAt < 0 && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return m_firedAt;
    }

private:
    QElapsedTimer m_clock;
    qint64 m_firedAt = -1;
};

qint64 residentBytes()
{
    ::malloc_trim(0);
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * ::sysconf(_SC_PAGESIZE) : -1;
}

// Memory grown over a stretch of a test, against its bound. The sanitizer
// keeps freed memory in quarantine, so its runs report without checking.
void verifyResidentGrowth(qint64 grown, qint64 most)
{
#ifdef PELLUM_SANITIZED
    Q_UNUSED(most);
    qInfo("memory figures not checked under the sanitizer (%+lld KB)", grown >> 10);
#else
    QVERIFY2(grown < most, qPrintable(QStringLiteral("%1 KB more resident, %2 KB allowed").arg(grown >> 10).arg(most >> 10)));
#endif
}

// The lowest descriptor number not in use: with the limit there, nothing
// new can be opened.
int lowestFreeDescriptor()
{
    std::set<int> used;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        while (const dirent *e = ::readdir(d))
            if (e->d_name[0] != '.' && std::atoi(e->d_name) != own)
                used.insert(std::atoi(e->d_name));
        ::closedir(d);
    }
    int n = 0;
    while (used.count(n))
        ++n;
    return n;
}

int startConnect(unsigned port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int localPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

const QString kDisconnectPrefix = QStringLiteral("Client disconnecting: 127.0.0.1   Duration: ");

} // namespace

void TestStressFaults::init()
{
    form = startConsole();
    QVERIFY(form);
    QCOMPARE(form->WSocketServer1->State(), wsListening);
}

void TestStressFaults::cleanup()
{
    form.reset();
}

void TestStressFaults::connectPeer(Peer &peer)
{
    const int entries = int(logLines(*form).size());
    QVERIFY(peer.connectTo(listenPort(*form)));
    QTRY_COMPARE(logLines(*form).size(), entries + 1);
    QCOMPARE(form->WSocketServer1->ClientCount(), 1);
}

void TestStressFaults::verifyIdleLook()
{
    QCOMPARE(form->ComLed1->State(), lsOff);
    QVERIFY(!form->dx3->isEnabled());
    QVERIFY(!form->dxButton1->isEnabled());
}

void TestStressFaults::acceptFailsWhileDescriptorsRunOut()
{
#ifdef PELLUM_SANITIZED
    QSKIP("the sanitizer runtime opens descriptors of its own, which a lowered limit would break");
#endif
    TWSocketServer *server = form->WSocketServer1;
    QStringList failures;
    struct Admit
    {
        int port;
        bool refused;
    };
    std::vector<Admit> admits;
    const auto originalBg = server->OnBgException;
    const auto originalConnect = server->OnClientConnect;
    RestoreOnExit restoreBg(server->OnBgException);
    RestoreOnExit restoreConnect(server->OnClientConnect);
    server->OnBgException = [&, originalBg](TObject *s, const Exception &E, bool &canClose) {
        failures << QString::fromStdString(E.ClassName() + ": " + E.Message());
        originalBg(s, E, canClose);
    };
    server->OnClientConnect = [&, originalConnect](TObject *s, TWSocketClient *c, std::uint16_t e) {
        admits.push_back({std::stoi(c->PeerPort()), server->ClientCount() > 1});
        originalConnect(s, c, e);
    };

    // The peers' own descriptors come first; the loop does not turn, so
    // the listener has taken none of them when the limit drops.
    std::vector<int> peers;
    std::set<int> peerPorts;
    for (int i = 0; i < 30; ++i) {
        const int fd = startConnect(listenPort(*form));
        QVERIFY(fd >= 0);
        peers.push_back(fd);
        peerPorts.insert(localPort(fd));
    }
    struct ClosePeers
    {
        std::vector<int> &fds;
        ~ClosePeers()
        {
            for (int fd : fds)
                if (fd >= 0)
                    ::close(fd);
        }
    } closePeers{peers};
    ::usleep(20000); // the handshakes, in the system

    DescriptorLimit limit;
    const int lowest = lowestFreeDescriptor();
    QVERIFY(limit.setTo(rlim_t(lowest)));
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    runLoopFor(2000);
    const double cpu = cpuSeconds() - cpuBefore;
    const double wallSeconds = double(wall.elapsed()) / 1000.0;
    const int failuresWhileShort = int(failures.size());
    const std::size_t admitsWhileShort = admits.size();
    const QStringList log = logLines(*form);
    limit.restore();

    qInfo("descriptors short (limit %d): %d accept failures reported, CPU %.3f s over %.3f s wall = %.3f CPU seconds per "
          "wall second",
          lowest, failuresWhileShort, cpu, wallSeconds, cpu / wallSeconds);
    QCOMPARE(admitsWhileShort, std::size_t(0));
    // Retries back off from 100 ms to 1 s, not a spin, and the episode is
    // reported once: the log keeps what it held.
    QVERIFY2(cpu / wallSeconds < 0.25, qPrintable(QStringLiteral("%1 CPU seconds per wall second").arg(cpu / wallSeconds)));
    QCOMPARE(failures, QStringList({QStringLiteral("ESocketException: Error 10024 in function Accept\r\nToo many open files")}));
    // One entry, two rows for its message's CR LF.
    QCOMPARE(log.mid(2), QStringList({QStringLiteral("Server exception occured: ESocketException: Error 10024 in function Accept"),
                                      QStringLiteral("Too many open files")}));
    QCOMPARE(form->ComLed1->State(), lsOff);

    // Descriptors again: the next waiting peer is taken and served.
    QTRY_VERIFY_WITH_TIMEOUT(!admits.empty(), 3000);
    QVERIFY(peerPorts.count(admits.front().port));
    QVERIFY(!admits.front().refused);
    QTRY_COMPARE(form->ComLed1->State(), lsOn);
    Peer::spin(100);
    QVERIFY2(failures.size() == failuresWhileShort,
             qPrintable(QStringLiteral("failures after the limit was raised: ") + failures.mid(failuresWhileShort).join(QLatin1Char('|'))));

    for (int &fd : peers) {
        ::close(fd);
        fd = -1;
    }
    // Closed peers the system still held reach the window now, one by one:
    // quiet means no client and no new admission for a while.
    QDeadlineTimer settle(10000);
    for (std::size_t seen = ~std::size_t(0); !settle.hasExpired();) {
        if (seen == admits.size() && server->ClientCount() == 0)
            break;
        seen = admits.size();
        Peer::spin(300);
    }
    QCOMPARE(server->ClientCount(), 0);
    verifyIdleLook();
    const std::size_t before = admits.size();
    Peer next;
    QVERIFY(next.connectTo(listenPort(*form)));
    QTRY_COMPARE(admits.size(), before + 1);
    QCOMPARE(admits.back().port, int(next.localPort()));
    QVERIFY(!admits.back().refused);
    QCOMPARE(next.read(1, 200), std::string());
    QVERIFY(!next.sawEndOfStream());
    next.closeNow();
    QTRY_COMPARE(server->ClientCount(), 0);
}

void TestStressFaults::peerResetsWhileOutputIsQueued_data()
{
    QTest::addColumn<QString>("then");
    QTest::newRow("nothing more") << QString();
    QTest::newRow("another Send") << QStringLiteral("send");
    QTest::newRow("Disconnect") << QStringLiteral("disconnect");
}

void TestStressFaults::peerResetsWhileOutputIsQueued()
{
    QFETCH(QString, then);
    ModalBoxCatcher boxes;
    Peer peer;
    connectPeer(peer);
    TWSocketClient *client = form->WSocketServer1->Client(0);
    UnshownEditorText unshown(form->Edit1);
    form->Edit1->setText(QString(16 * 1024 * 1024, QLatin1Char('r')));
    form->dxButton2->Click();
    QVERIFY(form->Edit1->text().isEmpty());
    QVERIFY(client->BufferedBytes() > 0); // the peer has read nothing

    peer.reset();
    // The operator acts before the window has seen the reset.
    if (then == QLatin1String("send")) {
        form->Edit1->setText(QStringLiteral("after the reset"));
        form->dxButton2->Click();
    } else if (then == QLatin1String("disconnect")) {
        form->dxButton1->Click();
    }
    QTRY_COMPARE_WITH_TIMEOUT(form->WSocketServer1->ClientCount(), 0, 5000);
    QVERIFY(AnswerProbe().waitMs(1000) >= 0);
    Peer::spin(200);
    QCOMPARE(boxes.count, 0);
    const QStringList log = logLines(*form);
    QCOMPARE(log.size(), 4);
    QVERIFY(log[3].startsWith(kDisconnectPrefix));
    verifyIdleLook();
}

void TestStressFaults::peerThatNeverReadsHoldsOnlyTheQueue()
{
    Peer peer;
    connectPeer(peer);
    TWSocketClient *client = form->WSocketServer1->Client(0);
    constexpr qint64 kPiece = 4 * 1024 * 1024;
    constexpr int kPieces = 16;
    constexpr qint64 kTotal = kPiece * kPieces;

    qint64 slowestAnswer = 0;
    qint64 residentBase = 0, queuedBase = 0;
    UnshownEditorText unshown(form->Edit1);
    for (int i = 0; i < kPieces; ++i) {
        form->Edit1->setText(QString(qsizetype(kPiece), QLatin1Char(char('a' + i))));
        AnswerProbe probe;
        form->dxButton2->Click();
        QVERIFY(form->Edit1->text().isEmpty());
        const qint64 answer = probe.waitMs(2000);
        QVERIFY2(answer >= 0, "the window did not answer within 2 s of a Send");
        slowestAnswer = std::max(slowestAnswer, answer);
        if (i == 0) {
            // The line editor keeps memory of its own after a huge text (its
            // undo history, its layout): counted from here on, it is the same.
            residentBase = residentBytes();
            queuedBase = qint64(client->BufferedBytes());
        }
    }
    const qint64 queued = qint64(client->BufferedBytes());
    // The system's buffers take a few MB at most; the rest waits in the queue.
    QVERIFY2(queued > kTotal - 16 * 1024 * 1024, qPrintable(QStringLiteral("only %1 bytes queued").arg(queued)));

    // The full queue waits without spinning: the socket is not writable.
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    runLoopFor(1000);
    const double cpuPerWall = (cpuSeconds() - cpuBefore) / (double(wall.elapsed()) / 1000.0);
    const qint64 residentFull = residentBytes();

    form->dxButton1->Click();
    QTRY_COMPARE(form->WSocketServer1->ClientCount(), 0);
    QTest::qWait(100); // the client object goes from the loop
    const qint64 residentAfter = residentBytes();
    const qint64 queueGrowth = queued - queuedBase;
    qInfo("never-reading peer: %lld MB sent in %d Sends, %lld MB queued; slowest answer %lld ms; %.3f CPU seconds "
          "per wall second while full; resident +%lld MB for +%lld MB of queue, %+lld MB after Disconnect",
          kTotal >> 20, kPieces, queued >> 20, slowestAnswer, cpuPerWall, (residentFull - residentBase) >> 20,
          queueGrowth >> 20, (residentAfter - residentBase) / (1 << 20));
    QVERIFY2(cpuPerWall < 0.25, qPrintable(QStringLiteral("%1 CPU seconds per wall second").arg(cpuPerWall)));
    QVERIFY(AnswerProbe().waitMs(1000) >= 0);
    verifyIdleLook();
#ifdef PELLUM_SANITIZED
    qInfo("memory figures not checked: the sanitizer keeps freed memory in quarantine");
#else
    // The queue once, with room for its growth, and no copy of it per Send.
    QVERIFY2(residentFull - residentBase < 2 * queueGrowth,
             qPrintable(QStringLiteral("resident grew by %1 MB for %2 MB of queue")
                            .arg((residentFull - residentBase) >> 20)
                            .arg(queueGrowth >> 20)));
    QVERIFY2(residentAfter - residentBase < 16 * 1024 * 1024,
             qPrintable(QStringLiteral("%1 MB more resident after Disconnect").arg((residentAfter - residentBase) >> 20)));
#endif
}

void TestStressFaults::floodWithoutLineEndIsCutOff()
{
    Peer peer;
    connectPeer(peer);
    const qint64 residentBefore = residentBytes();
    // From a thread of its own, as fast as the system takes it, never a line
    // end: each read leaves bytes ready, which puts the limit off, but only
    // up to its bound.
    constexpr qint64 kMostSent = 256ll << 20;
    std::atomic<qint64> sent{0};
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const std::string chunk(64 * 1024, 'f');
        while (!stop && sent < kMostSent) {
            pollfd p{peer.fd(), POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::send(peer.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += n;
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                break; // cut off
        }
    });
    struct Join
    {
        std::atomic<bool> &stop;
        std::thread &thread;
        ~Join()
        {
            stop = true;
            thread.join();
        }
    } join{stop, flood};
    QTRY_COMPARE_WITH_TIMEOUT(form->WSocketServer1->ClientCount(), 0, 20000);
    const qint64 residentAfter = residentBytes();
    qInfo("flood without a line end: cut off after %lld KB sent; resident %+lld KB", sent.load() >> 10,
          (residentAfter - residentBefore) >> 10);
    QVERIFY2(sent < kMostSent, "the flood was never cut off");
    const QStringList log = logLines(*form).mid(3);
    QCOMPARE(log.size(), 2);
    QCOMPARE(log[0], QStringLiteral("Line limit exceeded from 127.0.0.1. Closing."));
    QVERIFY(log[1].startsWith(kDisconnectPrefix));
    verifyIdleLook();
    verifyResidentGrowth(residentAfter - residentBefore, 8 << 20);
}

// Twenty sends of a 1 MB line to a client that reads them all: once the
// first has been sent, the rest cost nothing that stays.
void TestStressFaults::sendsGiveTheirMemoryBack()
{
    Peer peer;
    connectPeer(peer);
    constexpr int kSends = 20;
    constexpr qsizetype kLine = 1 << 20;
    qint64 residentAfterOne = 0, residentAfterAll = 0;
    // Unshown, the editor keeps the same undo history of what is put in.
    UnshownEditorText unshown(form->Edit1);
    for (int i = 0; i < kSends; ++i) {
        // Put in as a paste would, which the editor can undo.
        form->Edit1->insert(QString(kLine, QLatin1Char(char('a' + i))));
        form->dxButton2->Click();
        QVERIFY(form->Edit1->text().isEmpty());
        QCOMPARE(qsizetype(peer.read(std::size_t(kLine) + 2, 10000).size()), kLine + 2);
        QTRY_COMPARE(form->WSocketServer1->Client(0)->BufferedBytes(), std::size_t(0));
        if (i == 0)
            residentAfterOne = residentBytes();
    }
    residentAfterAll = residentBytes();
    form->dxButton1->Click();
    QTRY_COMPARE(form->WSocketServer1->ClientCount(), 0);
    QTest::qWait(100); // the client object goes from the loop
    const qint64 residentAfterDisconnect = residentBytes();
    qInfo("%d sends of a 1 MB line: resident %lld MB after the first, %lld MB after all (%+lld KB), %lld MB after "
          "Disconnect",
          kSends, residentAfterOne >> 20, residentAfterAll >> 20, (residentAfterAll - residentAfterOne) >> 10,
          residentAfterDisconnect >> 20);
    verifyResidentGrowth(residentAfterAll - residentAfterOne, 8 << 20);
}

void TestStressFaults::halfCloseLogsUnfinishedLineFirst_data()
{
    QTest::addColumn<QByteArrayList>("sends");
    QTest::addColumn<QStringList>("logged");
    QTest::newRow("unfinished line") << QByteArrayList{"unfinished"} << QStringList{QStringLiteral("unfinished")};
    QTest::newRow("ends in CR") << QByteArrayList{"xyz\r"} << QStringList{QStringLiteral("xyz")};
    QTest::newRow("line, then the start of one") << QByteArrayList{"done\r\nre", "st"}
                                                 << QStringList{QStringLiteral("done"), QStringLiteral("rest")};
    QTest::newRow("80 bytes waiting") << QByteArrayList{QByteArray(80, 'w')} << QStringList{QString(80, QLatin1Char('w'))};
}

void TestStressFaults::halfCloseLogsUnfinishedLineFirst()
{
    QFETCH(QByteArrayList, sends);
    QFETCH(QStringList, logged);
    Peer peer;
    connectPeer(peer);
    for (const QByteArray &piece : sends) {
        QVERIFY(peer.send(piece.toStdString()));
        Peer::spin(30);
    }
    peer.shutdownWrite();
    // The window ends the stream in turn, having sent nothing.
    QCOMPARE(peer.readToEnd(5000), std::string());
    QVERIFY(peer.sawEndOfStream());
    QTRY_COMPARE(form->WSocketServer1->ClientCount(), 0);
    const QStringList log = logLines(*form).mid(3);
    QCOMPARE(log.size(), logged.size() + 1);
    for (int i = 0; i < logged.size(); ++i)
        QCOMPARE(log[i], QStringLiteral("Received from 127.0.0.1: '%1'").arg(logged[i]));
    QVERIFY(log.last().startsWith(kDisconnectPrefix));
    verifyIdleLook();
}

PELLUM_TEST_MAIN(TestStressFaults)
#include "tst_stress_faults.moc"
