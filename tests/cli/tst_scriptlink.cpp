// The window's client service as a script drives it, in the window's own
// process: standard input's lines beside the operator's, and a client held
// back while the log's output is behind.

#include "peer.h"
#include "testmain.h"

#include "console/form1.h"
#include "console/lineinput.h"
#include "console/scriptlink.h"
#include "platform/net/wsocketclient.h"
#include "platform/net/wsocketserver.h"
#include "platform/widgets/memo.h"

#include <QLineEdit>
#include <QTest>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <memory>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 5000;

std::unique_ptr<TForm1> startConsole()
{
    auto form = std::make_unique<TForm1>();
    form->ListenPort = "0";
    form->ListenAddr = "127.0.0.1";
    return form;
}

bool listen(TForm1 &form)
{
    form.show();
    QDeadlineTimer deadline(kWaitMs);
    while (form.WSocketServer1->State() != wsListening && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return form.WSocketServer1->State() == wsListening;
}

unsigned portOf(TForm1 &form)
{
    return unsigned(std::stoul(form.WSocketServer1->GetXPort()));
}

bool served(TForm1 &form)
{
    QDeadlineTimer deadline(kWaitMs);
    while (form.WSocketServer1->ClientCount() == 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return form.WSocketServer1->ClientCount() > 0;
}

bool logged(TForm1 &form, const QString &text)
{
    QDeadlineTimer deadline(kWaitMs);
    while (!form.DisplayMemo->Text().contains(text) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return form.DisplayMemo->Text().contains(text);
}

// Turns the loop until the console has read all that waits in the pipe.
bool pipeRead(int readEnd)
{
    QDeadlineTimer deadline(kWaitMs);
    int waiting = 1;
    while (!deadline.hasExpired() && ::ioctl(readEnd, FIONREAD, &waiting) == 0 && waiting > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    Peer::spin(20);
    return waiting == 0;
}

} // namespace

class TestScriptLink : public QObject
{
    Q_OBJECT

private slots:
    void stdinAndSendShareOneQueue();
    void pausedClientIsHeldUntilResumed_data();
    void pausedClientIsHeldUntilResumed();
};

// A client that reads nothing: what the operator and the script send waits
// in one queue, in the order it was given.
void TestScriptLink::stdinAndSendShareOneQueue()
{
    int fds[2];
    QVERIFY(::pipe2(fds, O_CLOEXEC) == 0);
    // The test writes while the console, in this thread, reads.
    QVERIFY(::fcntl(fds[1], F_SETFL, O_NONBLOCK) == 0);
    auto form = startConsole();
    TLineInput input(fds[0]);
    TScriptLink link(*form, nullptr, &input);
    QVERIFY(listen(*form));

    Peer peer(portOf(*form), true);
    QVERIFY(served(*form));
    TWSocketClient *client = form->WSocketServer1->Client(0);

    // The first line far larger than the system takes, so that the rest waits behind it.
    const std::string script1(6000000, 's'), script2(2000000, 'S');
    const QString typed1(1000, u't'), typed2(500, u'T');
    std::size_t total = 0;
    auto fromScript = [&](const std::string &line) {
        std::string bytes = line + "\n";
        for (std::size_t off = 0; off < bytes.size();) {
            const ssize_t n = ::write(fds[1], bytes.data() + off, bytes.size() - off);
            if (n > 0)
                off += std::size_t(n);
            else if (n < 0 && errno == EAGAIN)
                Peer::spin(1); // the console reads the pipe as it fills
            else
                return false;
        }
        total += line.size() + 2;
        return pipeRead(fds[0]);
    };
    auto fromOperator = [&](const QString &line) {
        form->Edit1->setText(line);
        form->dxButton2Click(nullptr);
        total += std::size_t(line.size()) + 2;
    };
    QVERIFY(fromScript(script1));
    fromOperator(typed1);
    QVERIFY(fromScript(script2));
    fromOperator(typed2);
    // Most of it waits in the connection's queue, not in the system.
    QVERIFY(client->BufferedBytes() > 0);

    const std::string received = peer.read(total, 20000);
    QCOMPARE(received.size(), total);
    QVERIFY(received == script1 + "\r\n" + typed1.toStdString() + "\r\n" + script2 + "\r\n" + typed2.toStdString() + "\r\n");
    ::close(fds[1]);
    // Its end sends nothing more and ends nothing.
    Peer::spin(100);
    QCOMPARE(form->WSocketServer1->ClientCount(), 1);
    QVERIFY(input.AtEnd());
    ::close(fds[0]);
}

void TestScriptLink::pausedClientIsHeldUntilResumed_data()
{
    QTest::addColumn<QString>("meanwhile");
    QTest::newRow("the peer sends") << "send";
    QTest::newRow("the peer sends and leaves") << "leave";
    QTest::newRow("the operator disconnects") << "disconnect";
}

void TestScriptLink::pausedClientIsHeldUntilResumed()
{
    QFETCH(QString, meanwhile);
    auto form = startConsole();
    QVERIFY(listen(*form));
    Peer peer(portOf(*form));
    QVERIFY(served(*form));
    TWSocketClient *client = form->WSocketServer1->Client(0);
    QVERIFY(peer.send("before\r\n"));
    QVERIFY(logged(*form, QStringLiteral("'before'")));

    client->SetReadPaused(true);
    QVERIFY(client->ReadPaused());
    QVERIFY(peer.send("during\r\nhalf"));
    if (meanwhile == QLatin1String("leave"))
        peer.shutdownWrite();
    Peer::spin(200);
    QVERIFY(!form->DisplayMemo->Text().contains(QStringLiteral("during")));
    QCOMPARE(form->WSocketServer1->ClientCount(), 1);

    if (meanwhile == QLatin1String("disconnect")) {
        // The close works while paused: what waited unread is dropped with it.
        form->dxButton1Click(nullptr);
        QVERIFY(logged(*form, QStringLiteral("Client disconnecting: 127.0.0.1")));
        QVERIFY(!form->DisplayMemo->Text().contains(QStringLiteral("during")));
        QVERIFY(peer.waitForEnd());
        return;
    }
    client->SetReadPaused(false);
    QVERIFY(logged(*form, QStringLiteral("Received from 127.0.0.1: 'during'")));
    if (meanwhile == QLatin1String("leave")) {
        // The peer's end, noticed once reading resumed, after what it sent.
        QVERIFY(logged(*form, QStringLiteral("Client disconnecting: 127.0.0.1")));
        const QString text = form->DisplayMemo->Text();
        QVERIFY(text.indexOf(QStringLiteral("'half'")) < text.indexOf(QStringLiteral("Client disconnecting")));
        QVERIFY(text.indexOf(QStringLiteral("'during'")) < text.indexOf(QStringLiteral("'half'")));
    } else {
        QCOMPARE(form->WSocketServer1->ClientCount(), 1);
    }
}

PELLUM_TEST_MAIN(TestScriptLink)
#include "tst_scriptlink.moc"
