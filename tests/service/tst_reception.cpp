#include "fixture.h"

#include "service/pellumclient.h"

// Lines from a real client into the window's log.
class TestReception : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void linesThenUnfinishedLineBeforeDisconnect();
    void lineLimitClosesAndLogsNothingOfIt();
    void backspaceInLaterReadEditsEarlierOne();
    void receivedBytesAreShownAsData();
    void longLineWaitingWholeIsLoggedWhole_data();
    void longLineWaitingWholeIsLoggedWhole();

private:
    // Connects a peer and waits for its connected line.
    void connectPeer();
    std::unique_ptr<TForm1> form;
    Peer peer;
};

void TestReception::init()
{
    form = startConsole();
    QVERIFY(form);
    connectPeer();
}

void TestReception::cleanup()
{
    peer.closeNow();
    form.reset();
}

void TestReception::connectPeer()
{
    QVERIFY(peer.connectTo(listenPort(*form)));
    QTRY_COMPARE(logLines(*form).size(), 3);
}

void TestReception::linesThenUnfinishedLineBeforeDisconnect()
{
    QVERIFY(peer.send("hello\r\nwor"));
    Peer::spin(50);
    QVERIFY(peer.send("ld\r\n\r\nxyz"));
    peer.closeNow();
    QTRY_COMPARE(logLines(*form).size(), 8);
    const QStringList lines = logLines(*form).mid(3);
    QCOMPARE(lines[0], QStringLiteral("Received from 127.0.0.1: 'hello'"));
    QCOMPARE(lines[1], QStringLiteral("Received from 127.0.0.1: 'world'"));
    QCOMPARE(lines[2], QStringLiteral("Received from 127.0.0.1: ''"));
    QCOMPARE(lines[3], QStringLiteral("Received from 127.0.0.1: 'xyz'"));
    QVERIFY(lines[4].startsWith(QStringLiteral("Client disconnecting: 127.0.0.1   Duration: ")));
}

void TestReception::lineLimitClosesAndLogsNothingOfIt()
{
    QVERIFY(peer.send(std::string(80, 'a')));
    Peer::spin(50);
    QCOMPARE(logLines(*form).size(), 3); // 80 may wait
    QVERIFY(peer.send("b"));
    QVERIFY(peer.waitForEnd(3000));
    QTRY_COMPARE(logLines(*form).size(), 5);
    QCOMPARE(logLines(*form).value(3), QStringLiteral("Line limit exceeded from 127.0.0.1. Closing."));
    QVERIFY(logLines(*form).value(4).startsWith(QStringLiteral("Client disconnecting: 127.0.0.1")));
    for (const QString &line : logLines(*form))
        QVERIFY(!line.contains(QStringLiteral("aaaa")));
    QCOMPARE(form->WSocketServer1->ClientCount(), 0);
}

void TestReception::backspaceInLaterReadEditsEarlierOne()
{
    QVERIFY(peer.send("abc"));
    // Let the server take "abc" in a read of its own.
    QTRY_COMPARE(form->WSocketServer1->Client(0)->RcvdCount(), 3);
    QVERIFY(peer.send("\bX\tY\r\n"));
    QTRY_COMPARE(logLines(*form).size(), 4);
    QCOMPARE(logLines(*form).value(3), QStringLiteral("Received from 127.0.0.1: 'abX     Y'"));
}

void TestReception::receivedBytesAreShownAsData()
{
    QVERIFY(peer.send(std::string("<b>&amp;\x01\0\x7f\xff\x80</b>\r\n", 19)));
    QTRY_COMPARE(logLines(*form).size(), 4);
    const QString expected = QStringLiteral("Received from 127.0.0.1: '<b>&amp;") + QChar(0x2401) + QChar(0x2400)
                             + QChar(0x2421) + QChar(0x00FF) + QChar(0x20AC) + QStringLiteral("</b>'");
    QCOMPARE(logLines(*form).value(3), expected);
}

void TestReception::longLineWaitingWholeIsLoggedWhole_data()
{
    QTest::addColumn<int>("length");
    QTest::newRow("70,000 bytes") << 70000;
    QTest::newRow("100,000 bytes") << 100000;
}

// A line that the client sent in one write and that waits whole in the
// socket is one read, however many notifications it takes to read it.
void TestReception::longLineWaitingWholeIsLoggedWhole()
{
    QFETCH(int, length);
    const std::string line(std::size_t(length), 'L');
    QVERIFY(peer.sendWhileLoopIsBusy(line + "\r\n"));
    QTRY_COMPARE(logLines(*form).size(), 4);
    QCOMPARE(logLines(*form).value(3), QStringLiteral("Received from 127.0.0.1: '%1'").arg(QString::fromStdString(line)));
    QCOMPARE(form->WSocketServer1->ClientCount(), 1);
    QVERIFY(peer.send("next\r\n"));
    QTRY_COMPARE(logLines(*form).last(), QStringLiteral("Received from 127.0.0.1: 'next'"));
    QVERIFY(!peer.ended());
    QCOMPARE(form->WSocketServer1->ClientCount(), 1);
}

PELLUM_TEST_MAIN(TestReception)
#include "tst_reception.moc"
