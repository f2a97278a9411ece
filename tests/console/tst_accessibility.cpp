// What assistive technology hears from the window, through Qt's
// accessibility interfaces: the log's traffic as it comes, the LED's state,
// the window's role, and the caret and selection of the log.

#include "service/fixture.h"

#include "platform/widgets/comled.h"
#include "platform/widgets/container.h"

#include <QAccessible>
#include <QClipboard>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

namespace {

// What one event told, copied as it is raised.
struct Heard
{
    QAccessible::Event type;
    const QObject *object; // compared, never followed
    int position = -1;     // where text changed; the caret; the selection's start
    int end = -1;          // the selection's end
    QString text;          // inserted or removed
};

QList<Heard> &heard()
{
    static QList<Heard> events;
    return events;
}

void listen(QAccessibleEvent *e)
{
    Heard h{e->type(), e->object(), -1, -1, QString()};
    switch (e->type()) {
    case QAccessible::TextInserted: {
        const auto *t = static_cast<QAccessibleTextInsertEvent *>(e);
        h.position = t->changePosition();
        h.text = t->textInserted();
        break;
    }
    case QAccessible::TextRemoved: {
        const auto *t = static_cast<QAccessibleTextRemoveEvent *>(e);
        h.position = t->changePosition();
        h.text = t->textRemoved();
        break;
    }
    case QAccessible::TextCaretMoved:
        h.position = static_cast<QAccessibleTextCursorEvent *>(e)->cursorPosition();
        break;
    case QAccessible::TextSelectionChanged: {
        const auto *t = static_cast<QAccessibleTextSelectionEvent *>(e);
        h.position = t->selectionStart();
        h.end = t->selectionEnd();
        break;
    }
    default:
        break;
    }
    heard() << h;
}

// The events of one type raised for one object, oldest first.
QList<Heard> eventsOf(const QObject *object, QAccessible::Event type)
{
    QList<Heard> out;
    for (const Heard &h : heard())
        if (h.object == object && h.type == type)
            out << h;
    return out;
}

// Where in everything heard an event of a type for an object came first.
qsizetype firstIndexOf(const QObject *object, QAccessible::Event type)
{
    for (qsizetype i = 0; i < heard().size(); ++i)
        if (heard()[i].object == object && heard()[i].type == type)
            return i;
    return -1;
}

QString textOf(QObject *object)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(object);
    return iface ? iface->text(QAccessible::Name) : QString();
}

} // namespace

class TestAccessibility : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void incomingLineRaisesTextInserted();
    void trimRaisesOneTextRemoved();
    void ledStateIsTextThatFollowsTheConnection();
    void windowIsAFrame();
    void keyboardSelectionCopiesPartOfAnEntry();

private:
    std::unique_ptr<TForm1> form;
    Peer peer;
};

void TestAccessibility::initTestCase()
{
    // As when a screen reader is running: events reach the handler.
    QAccessible::installUpdateHandler(listen);
    QPlatformAccessibility *platform = QGuiApplicationPrivate::platformIntegration()->accessibility();
    QVERIFY(platform);
    platform->setActive(true);
    QVERIFY(QAccessible::isActive());
}

void TestAccessibility::cleanupTestCase()
{
    QAccessible::installUpdateHandler(nullptr);
}

void TestAccessibility::init()
{
    form = startConsole();
    QVERIFY(form);
    QTRY_COMPARE(logLines(*form).size(), 2);
    heard().clear();
}

void TestAccessibility::cleanup()
{
    peer.closeNow();
    form.reset();
    heard().clear();
}

void TestAccessibility::incomingLineRaisesTextInserted()
{
    QVERIFY(peer.connectTo(listenPort(*form)));
    QTRY_COMPARE(logLines(*form).size(), 3);
    QAccessibleTextInterface *log = QAccessible::queryAccessibleInterface(form->DisplayMemo)->textInterface();
    QVERIFY(log);
    const int before = log->characterCount();
    heard().clear();

    QVERIFY(peer.send("hello\r\n"));
    QTRY_COMPARE(logLines(*form).size(), 4);
    const auto inserted = eventsOf(form->DisplayMemo, QAccessible::TextInserted);
    QCOMPARE(inserted.size(), 1);
    const QString entry = QStringLiteral("Received from 127.0.0.1: 'hello'\r\n");
    QCOMPARE(inserted[0].text, entry);
    QCOMPARE(inserted[0].position, before);
    QCOMPARE(log->text(before, before + int(entry.size())), entry);
    // The caret follows the end, as typing there would leave it.
    const auto moved = eventsOf(form->DisplayMemo, QAccessible::TextCaretMoved);
    QVERIFY(!moved.isEmpty());
    QCOMPARE(moved.last().position, log->cursorPosition());
}

void TestAccessibility::trimRaisesOneTextRemoved()
{
    QAccessibleTextInterface *log = QAccessible::queryAccessibleInterface(form->DisplayMemo)->textInterface();
    for (int i = 2; i < 201; ++i)
        form->Display("entry " + std::to_string(i));
    QCOMPARE(form->DisplayMemo->LineCount(), 201);
    const QString oldest = log->text(0, log->characterCount()).section(QStringLiteral("\r\n"), 0, 49) + "\r\n";
    heard().clear();

    form->Display("newest");
    QCOMPARE(form->DisplayMemo->LineCount(), 152);
    const auto removed = eventsOf(form->DisplayMemo, QAccessible::TextRemoved);
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed[0].position, 0);
    QCOMPARE(removed[0].text, oldest);
    // Told before the new entry, at the offset it has once the old rows are gone.
    const auto inserted = eventsOf(form->DisplayMemo, QAccessible::TextInserted);
    QCOMPARE(inserted.size(), 1);
    QVERIFY(firstIndexOf(form->DisplayMemo, QAccessible::TextRemoved)
            < firstIndexOf(form->DisplayMemo, QAccessible::TextInserted));
    QCOMPARE(inserted[0].position, log->characterCount() - int(QStringLiteral("newest\r\n").size()));
}

void TestAccessibility::ledStateIsTextThatFollowsTheConnection()
{
    QAccessibleInterface *led = QAccessible::queryAccessibleInterface(form->ComLed1);
    QVERIFY(led);
    QCOMPARE(led->role(), QAccessible::StatusBar);
    QCOMPARE(led->text(QAccessible::Name), QStringLiteral("Connection: off"));
    QCOMPARE(led->text(QAccessible::Value), QStringLiteral("off"));

    QVERIFY(peer.connectTo(listenPort(*form)));
    QTRY_COMPARE(textOf(form->ComLed1), QStringLiteral("Connection: on"));
    QCOMPARE(led->text(QAccessible::Value), QStringLiteral("on"));
    QCOMPARE(eventsOf(form->ComLed1, QAccessible::NameChanged).size(), 1);

    peer.closeNow();
    QTRY_COMPARE(textOf(form->ComLed1), QStringLiteral("Connection: off"));
    QCOMPARE(eventsOf(form->ComLed1, QAccessible::NameChanged).size(), 2);
}

void TestAccessibility::windowIsAFrame()
{
    QAccessibleInterface *window = QAccessible::queryAccessibleInterface(form.get());
    QVERIFY(window);
    QCOMPARE(window->role(), QAccessible::Window);
    QCOMPARE(window->text(QAccessible::Name), QStringLiteral("TCP Server demo for Varnoc Net Library"));
    QVERIFY(window->indexOfChild(QAccessible::queryAccessibleInterface(form->dx3)) >= 0);
}

void TestAccessibility::keyboardSelectionCopiesPartOfAnEntry()
{
    QVERIFY(peer.connectTo(listenPort(*form)));
    QTRY_COMPARE(logLines(*form).size(), 3);
    QVERIFY(peer.send("hello world\r\n"));
    QTRY_COMPARE(logLines(*form).size(), 4);
    QTRY_VERIFY(form->Edit1->hasFocus());

    // Back from the editor to the log, then select "world" from the end.
    QTest::keyClick(form->Edit1, Qt::Key_Tab, Qt::ShiftModifier);
    QTRY_VERIFY(form->DisplayMemo->hasFocus());
    heard().clear();
    QTest::keyClick(form->DisplayMemo, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(form->DisplayMemo, Qt::Key_Left);
    for (int i = 0; i < 5; ++i)
        QTest::keyClick(form->DisplayMemo, Qt::Key_Left, Qt::ShiftModifier);

    QAccessibleTextInterface *log = QAccessible::queryAccessibleInterface(form->DisplayMemo)->textInterface();
    QCOMPARE(log->selectionCount(), 1);
    int start = -1, end = -1;
    log->selection(0, &start, &end);
    QCOMPARE(log->text(start, end), QStringLiteral("world"));
    QCOMPARE(log->cursorPosition(), start); // the caret at the end it moved to
    const auto moved = eventsOf(form->DisplayMemo, QAccessible::TextCaretMoved);
    QCOMPARE(moved.size(), 6); // Left and five Shift+Left: Ctrl+End found the caret at the end already
    QCOMPARE(moved.last().position, start);
    const auto selections =
        eventsOf(form->DisplayMemo, QAccessible::TextSelectionChanged);
    QVERIFY(!selections.isEmpty());
    QCOMPARE(selections.last().position, start);
    QCOMPARE(selections.last().end, end);

    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    QTest::keyClick(form->DisplayMemo, Qt::Key_C, Qt::ControlModifier);
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("world"));
}

PELLUM_TEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
