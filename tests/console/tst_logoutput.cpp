// The log's copy on standard output as its own thread writes it: every
// entry once and in order through many passes and a slow reader, each
// entry's own time, and the count of what was not written at the end.

#include "console/logoutput.h"
#include "platform/base/visibletext.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 30000;

// Entries of varied length and content, some of several lines or with bytes
// that are converted, so that the converted size differs from the counted.
void makeEntry(std::string &entry, int n)
{
    entry.assign("Received from 127.0.0.1: '");
    entry += std::to_string(n);
    entry += ' ';
    entry.append(std::size_t(n % 97), char('a' + n % 26));
    if (n % 7 == 0)
        entry += "\x01\x7f\xe9";
    if (n % 11 == 0)
        entry += "\r\nsecond line";
    entry += '\'';
}

std::string entryNumber(int n)
{
    std::string entry;
    makeEntry(entry, n);
    return entry;
}

QByteArray lines(std::string_view entry)
{
    QByteArray out;
    appendTerminalLines(out, entry);
    return out;
}

// The read end of a pipe, drained from a thread of its own at about
// `bytesPerMs` while reading is on, until the write end closes.
class SlowReader
{
public:
    SlowReader(int fd, std::size_t bytesPerMs, bool reading) : m_fd(fd), m_reading(reading)
    {
        m_thread = std::thread([this, bytesPerMs] {
            std::string buf(bytesPerMs, '\0');
            for (;;) {
                if (!m_reading) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                const ssize_t n = ::read(m_fd, buf.data(), buf.size());
                if (n == 0 || (n < 0 && errno != EINTR))
                    return;
                if (n > 0)
                    m_got.append(buf.data(), std::size_t(n));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~SlowReader()
    {
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_fd);
    }
    void setReading(bool on) { m_reading = on; }
    // Everything read, once the writer's end has closed.
    QByteArray all()
    {
        m_reading = true;
        m_thread.join();
        return QByteArray::fromStdString(m_got);
    }

private:
    int m_fd;
    std::atomic<bool> m_reading;
    std::thread m_thread;
    std::string m_got;
};

} // namespace

class TestLogOutput : public QObject
{
    Q_OBJECT

private slots:
    void everyEntryOnceInOrder_data();
    void everyEntryOnceInOrder();
    void goesOutBeforeTheLoopSleeps_data();
    void goesOutBeforeTheLoopSleeps();
    void countAtTheEnd();
};

void TestLogOutput::everyEntryOnceInOrder_data()
{
    QTest::addColumn<bool>("stamped");
    QTest::addColumn<int>("entries");
    QTest::newRow("plain, to the bound again and again") << false << 500000;
    QTest::newRow("stamped") << true << 50000;
}

// The window's side as a flood drives it: a pass's entries, then the loop;
// no more entries while the output is backlogged, as the client is then not
// read. Unstamped, the reader reads only while the output is backlogged, so
// that the bound is reached again and again.
void TestLogOutput::everyEntryOnceInOrder()
{
    QFETCH(bool, stamped);
    QFETCH(int, entries);
    int fds[2];
    QVERIFY(::pipe2(fds, O_CLOEXEC) == 0);
    SlowReader reader(fds[0], 16 << 10, stamped);
    std::optional<TLogOutput> output(std::in_place, fds[1]);
    ::close(fds[1]); // the output has a descriptor of its own
    output->setTimestamps(stamped);
    int pauses = 0, resumes = 0;
    output->OnBacklogChanged = [&](bool backlogged) {
        ++(backlogged ? pauses : resumes);
        if (!stamped)
            reader.setReading(backlogged);
    };
    bool drained = false;
    output->OnDrained = [&] { drained = true; };

    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
    if (stamped) {
        // Its time is that of the call, not of a write that comes later.
        output->Write(entryNumber(0));
        QThread::msleep(300);
    }
    QByteArray expected = stamped ? lines(entryNumber(0)) : QByteArray();
    expected.reserve(qsizetype(entries) * 100); // about what they come to, so it does not grow on the way
    std::string entry; // its room kept from one entry to the next
    const auto write = [&](int n) {
        makeEntry(entry, n);
        output->Write(entry);
        appendTerminalLines(expected, entry);
    };
    // While the output is backlogged the loop sleeps until the writer's
    // notice comes; the timer bounds each sleep.
    QTimer tick;
    tick.start(20);
    constexpr int kPass = 1000;
    constexpr std::size_t kMostAPass = kPass * 200;
    std::size_t mostWaiting = 0;
    QDeadlineTimer deadline(kWaitMs);
    int n = stamped ? 1 : 0;
    while (n < entries - 1 && !deadline.hasExpired()) {
        const bool wait = output->Backlogged();
        if (!wait) {
            for (const int end = std::min(n + kPass, entries - 1); n < end; ++n)
                write(n);
        }
        mostWaiting = std::max(mostWaiting, output->WaitingBytes());
        QCoreApplication::processEvents(wait ? QEventLoop::WaitForMoreEvents : QEventLoop::AllEvents);
    }
    QCOMPARE(n, entries - 1); // the backlog was let go each time
    // The last entry is still staged in this pass, so nothing has drained
    // yet, however fast the writer and the reader are.
    write(n);
    ++n;
    reader.setReading(true);
    QVERIFY(!output->Drained());
    while (!drained && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QVERIFY(drained);
    QVERIFY(output->Drained());
    QVERIFY2(mostWaiting <= TLogOutput::kMostWaiting + kMostAPass, qPrintable(QString::number(mostWaiting)));
    if (!stamped) {
        QVERIFY2(pauses >= 2, qPrintable(QString::number(pauses)));
        QCOMPARE(resumes, pauses);
    }
    QCOMPARE(output->FinishWithin(1000), std::size_t(0));
    output.reset();
    const QByteArray got = reader.all();
    const QDateTime after = QDateTime::currentDateTime().addMSecs(1);

    if (!stamped) {
        QCOMPARE(got.size(), expected.size());
        QVERIFY(got == expected);
        return;
    }
    // Each line is its entry's time and a space, then the line as it would
    // be without; the lines of one entry share the time.
    const QRegularExpression time(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d[+-]\\d\\d:\\d\\d $"));
    const QList<QByteArray> gotLines = got.split('\n');
    const QList<QByteArray> expectedLines = expected.split('\n');
    QCOMPARE(gotLines.size(), expectedLines.size());
    QDateTime previous = before;
    qsizetype line = 0;
    for (int n = 0; n < entries; ++n) {
        const QByteArray prefix = gotLines[line].left(30);
        QVERIFY2(time.match(QString::fromLatin1(prefix)).hasMatch(), gotLines[line].constData());
        const QDateTime when = QDateTime::fromString(QString::fromLatin1(prefix.trimmed()), Qt::ISODateWithMs);
        QVERIFY2(when >= previous && when <= after, prefix.constData());
        if (n == 0)
            QVERIFY2(when < before.addMSecs(250), prefix.constData());
        previous = when;
        for (qsizetype end = line + lines(entryNumber(n)).count('\n'); line < end; ++line) {
            QCOMPARE(gotLines[line].left(30), prefix);
            QCOMPARE(gotLines[line].mid(30), expectedLines[line]);
        }
    }
}

void TestLogOutput::goesOutBeforeTheLoopSleeps_data()
{
    QTest::addColumn<bool>("mayWait");
    QTest::newRow("a loop that waits") << true;
    QTest::newRow("a loop that only looks") << false;
}

// An entry made between passes, with nothing else to come: the next pass
// hands it on whether it may wait (the window's loop, asleep until the
// output wakes it) or not (a caller that processes events by hand).
void TestLogOutput::goesOutBeforeTheLoopSleeps()
{
    QFETCH(bool, mayWait);
    int fds[2];
    QVERIFY(::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0);
    std::optional<TLogOutput> output(std::in_place, fds[1]);
    ::close(fds[1]);
    // Nothing else waits to be handled, so nothing else ends the first pass.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    const std::string entry = entryNumber(1);
    output->Write(entry);

    bool readable = false;
    QSocketNotifier notifier(fds[0], QSocketNotifier::Read);
    QEventLoop loop;
    QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
        readable = true;
        loop.quit();
    });
    if (mayWait) {
        // Nothing but the output can end the wait before the bound.
        QTimer::singleShot(3000, &loop, &QEventLoop::quit);
        loop.exec();
    } else {
        QDeadlineTimer deadline(3000);
        while (!readable && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            pollfd in{fds[0], POLLIN, 0};
            readable = ::poll(&in, 1, 1) == 1;
        }
    }
    QVERIFY(readable);
    char buf[1024];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    QCOMPARE(QByteArray(buf, int(std::max<ssize_t>(n, 0))), lines(entry));
    output.reset();
    ::close(fds[0]);
}

// A reader that takes nothing: what fits in the pipe goes out, the entry
// cut by the full pipe is not written, and the count says so. The entries
// are still with the window's thread when the end comes.
void TestLogOutput::countAtTheEnd()
{
    int fds[2];
    QVERIFY(::pipe2(fds, O_CLOEXEC) == 0);
    std::optional<TLogOutput> output(std::in_place, fds[1]);
    ::close(fds[1]);
    const int pipeSize = ::fcntl(fds[0], F_GETPIPE_SZ);
    QVERIFY(pipeSize > 0);
    const std::string entry(999, 'x'); // a line of 1,000 bytes
    const int entries = pipeSize / 1000 * 2;
    for (int n = 0; n < entries; ++n)
        output->Write(entry);

    QElapsedTimer timer;
    timer.start();
    const std::size_t lost = output->FinishWithin(200);
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    output.reset();

    QByteArray got;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, n);
    ::close(fds[0]);
    // An empty pipe takes whole pages: full, an entry cut.
    QCOMPARE(got.size(), qsizetype(pipeSize));
    QVERIFY(got.size() % 1000 != 0);
    const qsizetype whole = got.size() / 1000;
    QCOMPARE(got.left(whole * 1000), lines(entry).repeated(whole));
    QCOMPARE(lost, std::size_t(entries - whole));
}

QTEST_GUILESS_MAIN(TestLogOutput)
#include "tst_logoutput.moc"
