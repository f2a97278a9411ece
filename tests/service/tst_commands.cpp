/*
 * Each test works the console window as an operator would and judges it by the bytes a loopback
 * client receives, the log entries, the focus and the editor's text. A fresh listening window is
 * built before every test or data row, and most tests then call connectPeer() to join the client
 * and let the window settle before acting. Window, server and client share one thread, so the
 * server gets on only while a wait turns the event loop. What a test does between two waits
 * therefore reaches the server's socket handling as one batch.
 */
#include "fixture.h"

#include "platform/base/ansi.h"
#include "platform/widgets/button.h"
#include "platform/widgets/container.h"
#include "service/pellumclient.h"

#include <QKeyEvent>
#include <QLineEdit>

// Send, Enter and Disconnect, through real key and mouse events.
class TestCommands : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sendsTextExactly_data();
    void sendsTextExactly();
    void sendsInTheEncoding_data();
    void sendsInTheEncoding();
    void keyboardTable_data();
    void keyboardTable();
    void holdingEnterSendsOnce();
    void enterWhileIdleDoesNothing();
    void clickOnSendWithEmptyEditorKeepsFocusOnButton();
    void sendsInOrderAndHugeLineWhole();
    void disconnectDropsQueuedOutput();
    void disconnectLogsUnfinishedLineFirst();
    void sendIntoResetConnectionKeepsTheLine();
    void sentLinesCannotBeUndone();

private:
    void connectPeer();
    static void key(QWidget *target, QEvent::Type type, int qtKey, bool autoRepeat = false,
                    Qt::KeyboardModifiers mods = Qt::NoModifier);
    // A new window for every row, so log counts and editor contents start afresh.
    std::unique_ptr<TForm1> form;
    // One object serves all tests: cleanup() closes its socket, and connectTo() opens another when
    // it finds none.
    Peer peer;
};

void TestCommands::init()
{
    form = startConsole();
    QVERIFY(form);
}

// The encoding is set by a free function and not through the window, so destroying the form does
// not put it back. The "code page" row of sendsTextExactly() counts on Windows-1252.
void TestCommands::cleanup()
{
    peer.closeNow();
    form.reset();
    setTextEncoding(TTextEncoding::Windows1252);
}

// Returns once the log holds three entries and the editor has the focus. Tests build on both: the
// first entry they cause themselves has index 3, and keys sent to the focused widget reach the
// editor.
void TestCommands::connectPeer()
{
    QVERIFY(peer.connectTo(listenPort(*form)));
    QTRY_COMPARE(logLines(*form).size(), 3);
    QTRY_COMPARE(QApplication::focusWidget(), form->Edit1);
}

// Delivers one key event straight to the target before returning. Unlike QTest::keyClick it can
// mark the event as an auto-repeat and send a press without its release.
void TestCommands::key(QWidget *target, QEvent::Type type, int qtKey, bool autoRepeat, Qt::KeyboardModifiers mods)
{
    const QString text = qtKey == Qt::Key_Space ? QStringLiteral(" ") : qtKey == Qt::Key_Return ? QStringLiteral("\r") : QString();
    QKeyEvent e(type, qtKey, mods, text, autoRepeat);
    QApplication::sendEvent(target, &e);
}

void TestCommands::sendsTextExactly_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("enterKey");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QByteArray>("received");
    QTest::newRow("abc") << "abc" << int(Qt::Key_Return) << 0 << QByteArray("abc\r\n");
    QTest::newRow("spaces kept") << "  a b  " << int(Qt::Key_Return) << 0 << QByteArray("  a b  \r\n");
    QTest::newRow("only spaces") << "   " << int(Qt::Key_Return) << 0 << QByteArray("   \r\n");
    QTest::newRow("keypad Enter") << "k" << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << QByteArray("k\r\n");
    QTest::newRow("Shift+Enter") << "s" << int(Qt::Key_Return) << int(Qt::ShiftModifier) << QByteArray("s\r\n");
    QTest::newRow("Ctrl+Enter") << "c" << int(Qt::Key_Return) << int(Qt::ControlModifier) << QByteArray("c\r\n");
    // In Windows-1252 the e with acute is the byte E9 and the euro sign 80; the Chinese character
    // has no place there and goes out as "?".
    QTest::newRow("code page") << QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac \xe4\xb8\xad") << int(Qt::Key_Return) << 0
                               << QByteArray("caf\xe9 \x80 ?\r\n");
}

void TestCommands::sendsTextExactly()
{
    QFETCH(QString, typed);
    QFETCH(int, enterKey);
    QFETCH(int, modifiers);
    QFETCH(QByteArray, received);
    connectPeer();
    bool ascii = true;
    for (QChar c : typed)
        ascii = ascii && c.unicode() < 0x80;
    if (ascii)
        QTest::keyClicks(form->Edit1, typed);
    else
        form->Edit1->insert(typed); // the test's key map holds only ASCII
    // Makes sure the text arrived in the editor whole, so that a mismatch on the wire below is
    // down to sending and not to typing.
    QCOMPARE(form->Edit1->text(), typed);
    QTest::keyClick(form->Edit1, Qt::Key(enterKey), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(QByteArray::fromStdString(peer.read(std::size_t(received.size()))), received);
    // The read gives up after 100 ms and returns an empty string when nothing more came; a second
    // copy of the line would show here.
    QCOMPARE(peer.read(1, 100), std::string()); // exactly once
    QVERIFY(form->Edit1->text().isEmpty());
    QCOMPARE(QApplication::focusWidget(), form->Edit1);
    QCOMPARE(logLines(*form).size(), 3); // nothing sent is logged
}

// All rows send the same text: e with acute, euro sign, check mark and an emoji. UTF-8 holds all
// four, Windows-1252 the first two, Latin-1 the first alone. The emoji takes two UTF-16 units in
// the QString but must give a single "?".
void TestCommands::sendsInTheEncoding_data()
{
    QTest::addColumn<int>("encoding");
    QTest::addColumn<QByteArray>("received");
    QTest::newRow("windows-1252") << int(TTextEncoding::Windows1252) << QByteArray("h\xe9llo \x80 ? ?\r\n");
    QTest::newRow("utf-8") << int(TTextEncoding::Utf8)
                           << QByteArray("h\xc3\xa9llo \xe2\x82\xac \xe2\x9c\x93 \xf0\x9f\x98\x80\r\n");
    QTest::newRow("iso-8859-1") << int(TTextEncoding::Latin1) << QByteArray("h\xe9llo ? ? ?\r\n");
}

// The operator's line on the wire in each encoding: a character the
// encoding cannot hold (one beyond the BMP is one character) goes as "?".
void TestCommands::sendsInTheEncoding()
{
    QFETCH(int, encoding);
    QFETCH(QByteArray, received);
    setTextEncoding(TTextEncoding(encoding));
    connectPeer();
    form->Edit1->insert(QString::fromUtf8("h\xc3\xa9llo \xe2\x82\xac \xe2\x9c\x93 \xf0\x9f\x98\x80"));
    QTest::keyClick(form->Edit1, Qt::Key_Return);
    QCOMPARE(QByteArray::fromStdString(peer.read(std::size_t(received.size()))), received);
    QCOMPARE(peer.read(1, 100), std::string());
    QVERIFY(form->Edit1->text().isEmpty());
}

// The focus column is an object name that findChild() looks up. In linesSent stands how often
// "line" must arrive, and dropped tells whether the key must end the connection.
void TestCommands::keyboardTable_data()
{
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("qtKey");
    QTest::addColumn<int>("linesSent");
    QTest::addColumn<bool>("dropped");
    QTest::newRow("Enter in the editor") << "Edit1" << int(Qt::Key_Return) << 1 << false;
    QTest::newRow("Enter on Send") << "dxButton2" << int(Qt::Key_Return) << 1 << false;
    QTest::newRow("Space on Send") << "dxButton2" << int(Qt::Key_Space) << 1 << false;
    QTest::newRow("Enter on Disconnect") << "dxButton1" << int(Qt::Key_Return) << 0 << true;
    QTest::newRow("Space on Disconnect") << "dxButton1" << int(Qt::Key_Space) << 0 << true;
    QTest::newRow("Enter in the log") << "DisplayMemo" << int(Qt::Key_Return) << 1 << false;
    QTest::newRow("Escape on Send") << "dxButton2" << int(Qt::Key_Escape) << 0 << false;
}

void TestCommands::keyboardTable()
{
    QFETCH(QString, focus);
    QFETCH(int, qtKey);
    QFETCH(int, linesSent);
    QFETCH(bool, dropped);
    connectPeer();
    // The editor is filled for every row, so a key that must not send has something it could
    // wrongly send.
    form->Edit1->setText(QStringLiteral("line"));
    auto *target = form->findChild<QWidget *>(focus);
    QVERIFY(target);
    target->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), target);

    QTest::keyClick(QApplication::focusWidget(), Qt::Key(qtKey));
    Peer::spin(100);
    // While the connection stays open this runs its full 300 ms and returns whatever came; after a
    // disconnect it stops at the end of the stream.
    const std::string got = peer.readToEnd(300);
    std::string expected;
    for (int i = 0; i < linesSent; ++i)
        expected += "line\r\n";
    QCOMPARE(got, expected);
    if (dropped) {
        // Either way of ending counts, since a close can reach the client as an orderly end or as
        // a reset.
        QVERIFY(peer.sawEndOfStream() || peer.sawReset());
        QVERIFY(!form->dx3->isEnabled());
        QCOMPARE(form->WSocketServer1->ClientCount(), 0);
        // Disconnecting must leave the unsent line in the editor.
        QCOMPARE(form->Edit1->text(), QStringLiteral("line"));
    } else {
        QVERIFY(!peer.sawEndOfStream());
        QCOMPARE(form->WSocketServer1->ClientCount(), 1);
    }
}

void TestCommands::holdingEnterSendsOnce()
{
    connectPeer();
    form->Edit1->setText(QStringLiteral("held"));
    QWidget *w = form->Edit1;
    key(w, QEvent::KeyPress, Qt::Key_Return);
    // X11 auto-repeat: press/release pairs marked as repeats.
    for (int i = 0; i < 5; ++i) {
        // The focused widget is asked for anew at every event, as a real keyboard's events go
        // wherever the focus is by then. Six presses in all must give one line.
        key(QApplication::focusWidget(), QEvent::KeyRelease, Qt::Key_Return, true);
        key(QApplication::focusWidget(), QEvent::KeyPress, Qt::Key_Return, true);
    }
    key(QApplication::focusWidget(), QEvent::KeyRelease, Qt::Key_Return);
    QCOMPARE(peer.read(6), std::string("held\r\n"));
    QCOMPARE(peer.read(1, 200), std::string());
}

// No client is connected here, so there are no bytes to read; calls of the Send button's handler
// are counted instead, and each is still passed on to the original handler.
void TestCommands::enterWhileIdleDoesNothing()
{
    int sends = 0;
    auto original = form->dxButton2->OnClick;
    form->dxButton2->OnClick = [&](QObject *s) {
        ++sends;
        original(s);
    };
    form->Edit1->setText(QStringLiteral("idle"));
    // With no focused widget the key goes to the window itself.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : form.get(), Qt::Key_Return);
    QCOMPARE(sends, 0);
    QCOMPARE(form->Edit1->text(), QStringLiteral("idle"));
}

// An empty editor sends nothing, not even a bare CR LF, and leaves the focus on the button. With
// text in it, the same click sends the line and moves the focus back to the editor.
void TestCommands::clickOnSendWithEmptyEditorKeepsFocusOnButton()
{
    connectPeer();
    QVERIFY(form->Edit1->text().isEmpty());
    QTest::mouseClick(form->dxButton2, Qt::LeftButton);
    QCOMPARE(QApplication::focusWidget(), form->dxButton2);
    QCOMPARE(peer.read(1, 200), std::string());

    form->Edit1->setText(QStringLiteral("clicked"));
    QTest::mouseClick(form->dxButton2, Qt::LeftButton);
    QCOMPARE(peer.read(9), std::string("clicked\r\n"));
    QCOMPARE(QApplication::focusWidget(), form->Edit1);
}

void TestCommands::sendsInOrderAndHugeLineWhole()
{
    connectPeer();
    form->Edit1->setText(QStringLiteral("first"));
    QTest::keyClick(form->Edit1, Qt::Key_Return);
    QVERIFY(form->Edit1->text().isEmpty());
    // More than the loopback connection's buffers can hold at once.
    const QString huge(32 * 1024 * 1024, QLatin1Char('x'));
    {
        // The block ends after Enter has emptied the editor, so turning the normal display back on
        // has no huge text to lay out.
        UnshownEditorText unshown(form->Edit1);
        form->Edit1->setText(huge);
        QTest::keyClick(form->Edit1, Qt::Key_Return);
    }
    QVERIFY(form->Edit1->text().isEmpty());
    form->Edit1->setText(QStringLiteral("last"));
    QTest::keyClick(form->Edit1, Qt::Key_Return);
    // Nothing is read yet, so most of it waits in the connection's queue.
    QVERIFY(form->WSocketServer1->Client(0)->BufferedBytes() > 0);

    // The window answers while the queue drains.
    bool answered = false;
    // A zero timer fires only when the event loop gets control, so it would stay unanswered if
    // sending blocked the window's thread.
    QTimer::singleShot(0, [&] { answered = true; });
    QTRY_VERIFY_WITH_TIMEOUT(answered, 1000);

    const std::string expected = "first\r\n" + std::string(std::size_t(huge.size()), 'x') + "\r\nlast\r\n";
    const std::string got = peer.read(expected.size(), 20000);
    // Sizes come first, so a shortfall shows as two numbers. The whole is 7 + 33554432 + 8 =
    // 33554447 bytes.
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
    QTRY_COMPARE(form->WSocketServer1->Client(0)->BufferedBytes(), std::size_t(0));
}

void TestCommands::disconnectDropsQueuedOutput()
{
    connectPeer();
    const std::size_t size = 32 * 1024 * 1024;
    UnshownEditorText unshown(form->Edit1);
    form->Edit1->setText(QString(qsizetype(size), QLatin1Char('q')));
    QTest::keyClick(form->Edit1, Qt::Key_Return);
    // Proves that something is still queued at the moment of the click; otherwise the test would
    // have nothing to drop.
    QVERIFY(form->WSocketServer1->Client(0)->BufferedBytes() > 0);
    QTest::mouseClick(form->dxButton1, Qt::LeftButton);
    const std::string got = peer.readToEnd(10000);
    QVERIFY(peer.sawEndOfStream() || peer.sawReset());
    // Bytes the system had already accepted may still arrive, so the check asks for fewer than the
    // whole line, not for none.
    QVERIFY2(got.size() < size, "queued bytes must never be sent");
    QTRY_COMPARE(form->WSocketServer1->ClientCount(), 0);
}

void TestCommands::disconnectLogsUnfinishedLineFirst()
{
    connectPeer();
    QVERIFY(peer.send("xyz"));
    // The three bytes have no line end, so no log entry tells of their arrival. Clicking before
    // the server has read them would leave it no unfinished line to log.
    QTRY_COMPARE(form->WSocketServer1->Client(0)->RcvdCount(), 3);
    QTest::mouseClick(form->dxButton1, Qt::LeftButton);
    // Two entries join the first three: the unfinished text at index 3, then the disconnect at
    // index 4.
    QTRY_COMPARE(logLines(*form).size(), 5);
    QCOMPARE(logLines(*form).value(3), QStringLiteral("Received from 127.0.0.1: 'xyz'"));
    QVERIFY(logLines(*form).value(4).startsWith(QStringLiteral("Client disconnecting: 127.0.0.1   Duration: ")));
    QVERIFY(!form->dx3->isEnabled());
    QTRY_COMPARE(QApplication::focusWidget(), form->dxContainer2);
    QVERIFY(peer.waitForEnd(3000));
}

void TestCommands::sendIntoResetConnectionKeepsTheLine()
{
    connectPeer();
    ModalBoxCatcher boxes;
    // No wait stands between the reset and the key, so the line is sent while the window may not
    // yet have noticed that the connection is gone.
    peer.reset();
    form->Edit1->setText(QStringLiteral("do not lose me"));
    QTest::keyClick(form->Edit1, Qt::Key_Return);
    QCOMPARE(form->Edit1->text(), QStringLiteral("do not lose me"));
    QTRY_COMPARE(logLines(*form).size(), 4);
    QVERIFY(logLines(*form).value(3).startsWith(QStringLiteral("Client disconnecting: 127.0.0.1")));
    // Leaves time for a late message box or a second disconnect entry to turn up before both are
    // ruled out.
    Peer::spin(200);
    QCOMPARE(boxes.count, 0);
    QCOMPARE(logLines(*form).size(), 4);
}

// A sent line leaves no history in the editor: nothing to bring back, and
// no memory kept for it.
void TestCommands::sentLinesCannotBeUndone()
{
    connectPeer();
    // The text goes in by keys and by insert(), so the editor has edits of both kinds to forget.
    QTest::keyClicks(form->Edit1, QStringLiteral("first"));
    form->Edit1->insert(QStringLiteral(" line"));
    QTest::keyClick(form->Edit1, Qt::Key_Return);
    QCOMPARE(peer.read(12), std::string("first line\r\n"));
    QVERIFY(form->Edit1->text().isEmpty());
    QVERIFY(!form->Edit1->isUndoAvailable());
    QTest::keyClick(form->Edit1, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(form->Edit1->text(), QString());

    // Nor after Disconnect, once the next client is served.
    QTest::mouseClick(form->dxButton1, Qt::LeftButton);
    QTRY_COMPARE(form->WSocketServer1->ClientCount(), 0);
    peer.closeNow();
    // connectPeer() will not do for a second client: it waits for exactly three log entries, and
    // the first connection and its disconnect have already left more.
    QVERIFY(peer.connectTo(listenPort(*form)));
    QTRY_COMPARE(QApplication::focusWidget(), form->Edit1);
    QVERIFY(!form->Edit1->isUndoAvailable());
    QTest::keyClick(form->Edit1, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(form->Edit1->text(), QString());
}

PELLUM_TEST_MAIN(TestCommands)
#include "tst_commands.moc"
