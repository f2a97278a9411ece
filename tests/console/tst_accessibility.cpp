// What assistive technology hears from the window, through Qt's
// accessibility interfaces: the log's traffic as it comes, announcements of
// it that need no focus, the LED's state, the window's role, where the focus
// is at start, and the caret and selection of the log.

#include "service/fixture.h"

#include "platform/widgets/announcer.h"
#include "platform/widgets/comled.h"
#include "platform/widgets/container.h"

#include <QAccessible>
#include <QClipboard>
#include <QElapsedTimer>
#include <QRegularExpression>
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
    QString text;          // inserted or removed; the name of what was shown
    QAccessible::State state; // of what took the focus
    qint64 at = 0;            // milliseconds, on one clock for all
};

QList<Heard> &heard()
{
    static QList<Heard> events;
    return events;
}

void listen(QAccessibleEvent *e)
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    Heard h{e->type(), e->object(), -1, -1, QString(), {}, clock.elapsed()};
    switch (e->type()) {
    case QAccessible::ObjectShow:
        h.text = e->accessibleInterface()->text(QAccessible::Name);
        break;
    case QAccessible::Focus:
        h.state = e->accessibleInterface()->state();
        break;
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

// What the window's announcer said, in order.
QList<Heard> announcements(TForm1 &form)
{
    auto *announcer = form.findChild<TAnnouncer *>();
    return announcer ? eventsOf(announcer, QAccessible::ObjectShow) : QList<Heard>();
}

QStringList announced(TForm1 &form)
{
    QStringList said;
    for (const Heard &h : announcements(form))
        said << h.text;
    return said;
}

void setAssistiveTechnologyActive(bool active)
{
    QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(active);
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
    void trafficIsAnnouncedWhereTheFocusIsNot();
    void floodIsAnnouncedInAFewSentences_data();
    void floodIsAnnouncedInAFewSentences();
    void announcingChangesNoPixel();
    void nothingIsAnnouncedWithoutAssistiveTechnology();
    void startUpFocusIsOnWhatCanHoldIt();
    void keyboardSelectionCopiesPartOfAnEntry();

private:
    std::unique_ptr<TForm1> form;
    Peer peer;
};

void TestAccessibility::initTestCase()
{
    // As when a screen reader is running: events reach the handler.
    QAccessible::installUpdateHandler(listen);
    QVERIFY(QGuiApplicationPrivate::platformIntegration()->accessibility());
    setAssistiveTechnologyActive(true);
    QVERIFY(QAccessible::isActive());
}

void TestAccessibility::cleanupTestCase()
{
    QAccessible::installUpdateHandler(nullptr);
}

void TestAccessibility::init()
{
    setAssistiveTechnologyActive(true);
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

void TestAccessibility::trafficIsAnnouncedWhereTheFocusIsNot()
{
    QVERIFY(peer.connectTo(listenPort(*form)));
    QTRY_COMPARE(logLines(*form).size(), 3);
    QTRY_VERIFY(form->Edit1->hasFocus());
    // One handler's entry and the LED it turns on, as one announcement.
    const QString connected = logLines(*form).last();
    QTRY_VERIFY(!announced(*form).isEmpty() && announced(*form).last() == connected + ". Connection: on");
    const qsizetype before = announced(*form).size();

    QVERIFY(peer.send("hello\r\n"));
    const QString hello = QStringLiteral("Received from 127.0.0.1: 'hello'");
    QTRY_COMPARE(announced(*form).size(), before + 1);
    QCOMPARE(announced(*form).last(), hello);
    auto *announcer = form->findChild<TAnnouncer *>();
    QVERIFY(announcer);
    QAccessibleInterface *notification = QAccessible::queryAccessibleInterface(announcer);
    QCOMPARE(notification->role(), QAccessible::Notification);
    QCOMPARE(notification->text(QAccessible::Name), hello);
    QVERIFY(!notification->state().invisible);
    QVERIFY(!notification->state().focusable);
    QVERIFY(form->Edit1->hasFocus());
    QVERIFY(eventsOf(announcer, QAccessible::Focus).isEmpty());
    QCOMPARE(eventsOf(form->Edit1, QAccessible::Focus).size(), 1); // given by the connect, not taken since

    peer.closeNow();
    QTRY_COMPARE(announced(*form).size(), before + 2);
    QVERIFY2(announced(*form).last().contains(QRegularExpression(
                 QStringLiteral("^Client disconnecting: 127\\.0\\.0\\.1   Duration: \\d\\d:\\d\\d:\\d\\d\\. Connection: off$"))),
             qPrintable(announced(*form).last()));
}

void TestAccessibility::floodIsAnnouncedInAFewSentences_data()
{
    QTest::addColumn<int>("parts");
    QTest::addColumn<int>("pauseMs");
    QTest::newRow("1,000 lines at once") << 1 << 0;
    QTest::newRow("1,000 lines over a second and a half") << 10 << 150;
}

void TestAccessibility::floodIsAnnouncedInAFewSentences()
{
    QFETCH(int, parts);
    QFETCH(int, pauseMs);
    QVERIFY(peer.connectTo(listenPort(*form)));
    QTRY_VERIFY(!announced(*form).isEmpty() && announced(*form).last().endsWith(QStringLiteral("Connection: on")));
    heard().clear();

    constexpr int kLines = 1000;
    for (int part = 0, line = 1; part < parts; ++part) {
        std::string burst;
        for (int i = 0; i < kLines / parts; ++i, ++line)
            burst += "line " + std::to_string(line) + "\r\n";
        QVERIFY(peer.send(burst));
        QTest::qWait(pauseMs);
    }
    const QString last = QStringLiteral("Received from 127.0.0.1: 'line %1'").arg(kLines);
    QTRY_VERIFY_WITH_TIMEOUT(!announced(*form).isEmpty() && announced(*form).last().startsWith(last), 10000);
    QTest::qWait(2 * TAnnouncer::kIntervalMs); // nothing more comes
    const QStringList said = announced(*form);

    // At most one an interval, each the latest line and a count of those
    // passed over: together every line, once.
    QVERIFY2(said.size() <= 5, qPrintable(said.join('\n')));
    const QList<Heard> times = announcements(*form);
    for (qsizetype i = 1; i < times.size(); ++i)
        QVERIFY2(times[i].at - times[i - 1].at >= TAnnouncer::kIntervalMs * 9 / 10, qPrintable(said.join('\n')));
    static const QRegularExpression sentence(
        QStringLiteral("^Received from 127\\.0\\.0\\.1: 'line (\\d+)'(?:, and (\\d+) more lines?)?$"));
    int told = 0;
    for (const QString &s : said) {
        const QRegularExpressionMatch m = sentence.match(s);
        QVERIFY2(m.hasMatch(), qPrintable(s));
        told += 1 + m.captured(2).toInt();
        QCOMPARE(m.captured(1).toInt(), told); // the latest of those it counts
    }
    QCOMPARE(told, kLines);
    QVERIFY(said.last().endsWith(QStringLiteral(" more lines")));
}

void TestAccessibility::announcingChangesNoPixel()
{
    QVERIFY(peer.connectTo(listenPort(*form)));
    QTRY_VERIFY(!announced(*form).isEmpty() && announced(*form).last().endsWith(QStringLiteral("Connection: on")));
    QTest::qWait(2 * TAnnouncer::kIntervalMs);
    const QImage before = form->grab().toImage();
    TAnnouncer::of(form.get())->Line(QStringLiteral("said, not shown"));
    QTRY_COMPARE(announced(*form).last(), QStringLiteral("said, not shown"));
    QVERIFY(form->findChild<TAnnouncer *>()->isVisible());
    // The editor has the focus, and under X its cursor blinks: the picture
    // comes back to the one before within a blink, unless the announcement
    // changed it.
    QTRY_COMPARE(form->grab().toImage(), before);
}

void TestAccessibility::nothingIsAnnouncedWithoutAssistiveTechnology()
{
    form.reset();
    setAssistiveTechnologyActive(false);
    form = startConsole();
    QVERIFY(peer.connectTo(listenPort(*form)));
    QTRY_COMPARE(logLines(*form).size(), 3);
    QVERIFY(peer.send("hello\r\n"));
    QTRY_COMPARE(logLines(*form).size(), 4);
    QTest::qWait(TAnnouncer::kIntervalMs);
    QVERIFY(!form->findChild<TAnnouncer *>());
    QVERIFY(!TAnnouncer::of(form.get()));

    // A screen reader started later is told what comes from then on, by the
    // log too.
    setAssistiveTechnologyActive(true);
    QVERIFY(peer.send("later\r\n"));
    QTRY_COMPARE(announced(*form), QStringList{QStringLiteral("Received from 127.0.0.1: 'later'")});
    const auto inserted = eventsOf(form->DisplayMemo, QAccessible::TextInserted);
    QCOMPARE(inserted.size(), 1);
    QCOMPARE(inserted[0].text, QStringLiteral("Received from 127.0.0.1: 'later'\r\n"));
}

void TestAccessibility::startUpFocusIsOnWhatCanHoldIt()
{
    form.reset();
    heard().clear();
    form = startConsole();
    QVERIFY(form);
    // Where the window puts it; under X the window is active and says so.
    QTRY_VERIFY(form->dxContainer2->hasFocus() || QGuiApplication::platformName() != QLatin1String("xcb"));
    const QAccessible::State panel = QAccessible::queryAccessibleInterface(form->dxContainer2)->state();
    QVERIFY(panel.focusable);
    QCOMPARE(bool(panel.focused), form->dxContainer2->hasFocus());
    for (const Heard &h : heard())
        if (h.type == QAccessible::Focus)
            QVERIFY2(h.state.focusable && h.state.focused, qPrintable(h.object->objectName()));
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        QVERIFY(!eventsOf(form->dxContainer2, QAccessible::Focus).isEmpty());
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
