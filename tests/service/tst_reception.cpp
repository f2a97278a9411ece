/*
 * Sends bytes from a real socket into the running window and compares what the window logs, entry
 * by entry. Before each test a window is started and one peer connected, which leaves three log
 * lines, so whatever a test causes begins at index 3. Sending only hands bytes to the system: the
 * tests turn the event loop, with a retrying comparison or a short spin, before they look at the
 * log. The encoding is shared by the whole process, so it is put back after each test. The
 * encoding table replaces the first client with one made after its encoding is set.
 */
#include "fixture.h"

#include "platform/base/ansi.h"

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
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
    void receivedTextByEncoding_data();
    void receivedTextByEncoding();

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
    // receivedBytesAreShownAsData relies on this encoding (0x80 as the euro sign), whatever row of
    // the encoding table ran before it.
    setTextEncoding(TTextEncoding::Windows1252);
}

void TestReception::connectPeer()
{
    QVERIFY(peer.connectTo(listenPort(*form)));
    // Two start-up lines and the connected line. Waiting for them here keeps a late connected line
    // from shifting the indexes the tests use.
    QTRY_COMPARE(logLines(*form).size(), 3);
}

void TestReception::linesThenUnfinishedLineBeforeDisconnect()
{
    QVERIFY(peer.send("hello\r\nwor"));
    // Lets the window read "wor" by itself, so that "world" has to be joined from two reads.
    Peer::spin(50);
    QVERIFY(peer.send("ld\r\n\r\nxyz"));
    peer.closeNow();
    // The three above, four received entries and the disconnect line. The empty line between the
    // two CR LF pairs counts as an entry, and "xyz" is logged although its line end never came.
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
    // The 81st byte without a line end is the one that goes over the limit of 80.
    QVERIFY(peer.send("b"));
    QVERIFY(peer.waitForEnd(3000));
    QTRY_COMPARE(logLines(*form).size(), 5);
    QCOMPARE(logLines(*form).value(3), QStringLiteral("Line limit exceeded from 127.0.0.1. Closing."));
    QVERIFY(logLines(*form).value(4).startsWith(QStringLiteral("Client disconnecting: 127.0.0.1")));
    // The 80 waiting bytes must be dropped, not logged as an unfinished line the way a plain
    // disconnect logs them.
    for (const QString &line : logLines(*form))
        QVERIFY(!line.contains(QStringLiteral("aaaa")));
    QCOMPARE(form->WSocketServer1->ClientCount(), 0);
}

void TestReception::backspaceInLaterReadEditsEarlierOne()
{
    QVERIFY(peer.send("abc"));
    // Let the server take "abc" in a read of its own.
    QTRY_COMPARE(form->WSocketServer1->Client(0)->RcvdCount(), 3);
    // BS takes the "c" that came in the earlier read, leaving "ab", and X makes "abX". TAB then
    // fills to column 8, which is five spaces after three characters, and Y follows.
    QVERIFY(peer.send("\bX\tY\r\n"));
    QTRY_COMPARE(logLines(*form).size(), 4);
    QCOMPARE(logLines(*form).value(3), QStringLiteral("Received from 127.0.0.1: 'abX     Y'"));
}

void TestReception::receivedBytesAreShownAsData()
{
    // The length is given because the text holds a NUL, at which a plain C string would end. The
    // 19 bytes include the CR LF.
    QVERIFY(peer.send(std::string("<b>&amp;\x01\0\x7f\xff\x80</b>\r\n", 19)));
    QTRY_COMPARE(logLines(*form).size(), 4);
    // Markup stays literal text. 0x01, 0x00 and 0x7F show as the control pictures U+2401, U+2400
    // and U+2421, while 0xFF and 0x80 become the Windows-1252 characters U+00FF and U+20AC.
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
    // The CR LF has to be waiting together with the text. Both lengths are far over the 80 bytes
    // an unfinished line may have, so a line taken in part could be cut off by the limit.
    QVERIFY(peer.sendWhileLoopIsBusy(line + "\r\n"));
    QTRY_COMPARE(logLines(*form).size(), 4);
    QCOMPARE(logLines(*form).value(3), QStringLiteral("Received from 127.0.0.1: '%1'").arg(QString::fromStdString(line)));
    QCOMPARE(form->WSocketServer1->ClientCount(), 1);
    // A second, short line shows that the connection still works and replaces the long text in
    // ReceivedLine.
    QVERIFY(peer.send("next\r\n"));
    QTRY_COMPARE(logLines(*form).last(), QStringLiteral("Received from 127.0.0.1: 'next'"));
    // The field holds the short line, and gives back the room the long one took.
    const std::string &received = static_cast<TPellumClient *>(form->WSocketServer1->Client(0))->ReceivedLine;
    QCOMPARE(received, std::string("next"));
    // The comparison above sees only the four characters. A std::string can keep its large buffer
    // after taking a shorter text, so the capacity is checked as well.
    QVERIFY2(received.capacity() < std::size_t(length), qPrintable(QString::number(received.capacity())));
    QVERIFY(!peer.ended());
    QCOMPARE(form->WSocketServer1->ClientCount(), 1);
}

void TestReception::receivedTextByEncoding_data()
{
    QTest::addColumn<int>("encoding");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("logged");

    const int windows = int(TTextEncoding::Windows1252), utf8 = int(TTextEncoding::Utf8),
              latin1 = int(TTextEncoding::Latin1);
    // An undecodable byte is logged as one code unit at a fixed offset: 0xE9 becomes
    // kEscapedByteBase + 0xE9.
    const auto escaped = [](unsigned char b) { return QChar(char16_t(kEscapedByteBase + b)); };
    QTest::newRow("windows-1252: UTF-8 bytes are two characters")
        << windows << QByteArray("h\xc3\xa9llo \xe2\x9c\x93") << QString::fromUtf8("h\xc3\x83\xc2\xa9llo \xc3\xa2\xc5\x93\xe2\x80\x9c");
    QTest::newRow("utf-8: valid") << utf8 << QByteArray("h\xc3\xa9llo \xe2\x9c\x93") << QString::fromUtf8("h\xc3\xa9llo \xe2\x9c\x93");
    QTest::newRow("utf-8: beyond the BMP") << utf8 << QByteArray("\xf0\x9f\x98\x80!") << QString::fromUtf8("\xf0\x9f\x98\x80!");
    // 0xE9 opens a three-byte sequence, but a space follows. Only that byte is escaped, and the
    // space is kept.
    QTest::newRow("utf-8: a byte that is no UTF-8")
        << utf8 << QByteArray("caf\xe9 ok") << QStringLiteral("caf") + escaped(0xE9) + QStringLiteral(" ok");
    // Each byte of a bad sequence gets its own escape: two for the overlong form, three for the
    // encoded surrogate and two for the sequence cut short. The "|" and "!" after them must
    // survive.
    QTest::newRow("utf-8: overlong, surrogate, cut")
        << utf8 << QByteArray("\xc0\xaf|\xed\xa0\x80|\xe2\x9c!")
        << QString(escaped(0xC0)) + escaped(0xAF) + u'|' + escaped(0xED) + escaped(0xA0) + escaped(0x80) + u'|'
               + escaped(0xE2) + escaped(0x9C) + u'!';
    // ESC and DEL show as U+241B and U+2421, but the valid pair C2 9D decodes to U+009D and stays
    // that character.
    QTest::newRow("utf-8: control bytes keep their marks")
        << utf8 << QByteArray("\x1b[1m\x7f\xc2\x9d") << QString(QChar(0x241B)) + QStringLiteral("[1m") + QChar(0x2421) + QChar(0x9D);
    // BS removes a whole character, here both bytes of it. Taking one byte would leave a stray
    // 0xC3 before the "i".
    QTest::newRow("utf-8: BS after a two-byte character") << utf8 << QByteArray("h\xc3\xa9\bi") << QStringLiteral("hi");
    QTest::newRow("utf-8: BS after a three-byte character") << utf8 << QByteArray("ok\xe2\x9c\x93\b!") << QStringLiteral("ok!");
    // The wide character counts as one column, so TAB adds seven spaces to reach column 8.
    QTest::newRow("utf-8: TAB after a wide character")
        << utf8 << QByteArray("\xe4\xb8\xad\tX") << QString::fromUtf8("\xe4\xb8\xad       X");
    // The same bytes as in the UTF-8 row, but here each byte is a character: BS takes 0xA9, and
    // 0xC3 stays as U+00C3.
    QTest::newRow("windows-1252: BS takes one byte") << windows << QByteArray("h\xc3\xa9\bi") << QString::fromUtf8("h\xc3\x83i");
    QTest::newRow("iso-8859-1: C1 bytes are their own code points")
        << latin1 << QByteArray("\x80\x81\x9d\x9f\xa0\xe9\xff") << QString::fromUtf8("\xc2\x80\xc2\x81\xc2\x9d\xc2\x9f\xc2\xa0\xc3\xa9\xc3\xbf");
}

// Received bytes as the log holds them in each encoding, line editing
// included: a fresh client, since a connection takes the encoding it is
// made with.
void TestReception::receivedTextByEncoding()
{
    QFETCH(int, encoding);
    QFETCH(QByteArray, sent);
    QFETCH(QString, logged);
    setTextEncoding(TTextEncoding(encoding));
    peer.closeNow();
    // The client from init() must be gone first, since a second client is refused while one is
    // connected.
    QTRY_COMPARE(form->WSocketServer1->ClientCount(), 0);
    // Counted after the old client has left, so that the next two entries are the connected line
    // and the received one.
    const qsizetype before = logLines(*form).size();
    QVERIFY(peer.connectTo(listenPort(*form)));
    QTRY_COMPARE(logLines(*form).size(), before + 1);

    QVERIFY(peer.send(sent.toStdString() + "\r\n"));
    QTRY_COMPARE(logLines(*form).size(), before + 2);
    const QString entry = QStringLiteral("Received from 127.0.0.1: '") + logged + u'\'';
    QCOMPARE(logLines(*form).last(), entry);

    // Assistive technology and a copy get the same characters.
    QAccessibleTextInterface *log = QAccessible::queryAccessibleInterface(form->DisplayMemo)->textInterface();
    QVERIFY(log);
    const int end = log->characterCount();
    // The last two characters are the CR LF that ends the entry. Lengths count UTF-16 units, so
    // the character beyond the BMP counts as two.
    QCOMPARE(log->text(end - int(entry.size()) - 2, end), entry + QStringLiteral("\r\n"));
    bool escapes = false;
    for (QChar c : logged)
        escapes = escapes || isEscapedByte(c.unicode());
    if (!escapes) { // what a copy makes of an undecodable byte is the log's own business
        form->DisplayMemo->SelectAll();
        form->DisplayMemo->CopyToClipboard();
        // The copy holds the whole log, so the entry is looked for inside it.
        QVERIFY(QGuiApplication::clipboard()->text().contains(entry));
    }
}

PELLUM_TEST_MAIN(TestReception)
#include "tst_reception.moc"
