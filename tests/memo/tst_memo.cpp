/*
 * Drives a TMemo through its public calls, synthetic keys, mouse and wheel events and its
 * accessibility interface, then checks the rows, text, scroll position, selection and painted
 * pixels that result. Apart from the glyph comparison in latin1RowsLookAsShaped, each test builds
 * its own Log, so memo content does not pass from one test to the next; the system clipboard is
 * the state they share. Text goes in through Append, SetLines or AppendAnsiLine and is read back
 * as wrapped rows (LineCount, Line) or as paragraphs (Text). Tests that look at the screen, the
 * focus or paint timing must show the window first, and the helpers measure text the way the memo
 * does, so expected positions are computed rather than fixed for one font.
 */
#include "platform/base/ansi.h"
#include "platform/toolkit/graphics.h"
#include "platform/widgets/memo.h"
#include "platform/widgets/textmetrics.h"
#include "testmain.h"

#include <QAccessible>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QWheelEvent>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QtMath>
#include <QTest>
#include <cmath>
#include <memory>

namespace {

// toQColor turns this same constant into the background that the pixel tests measure ink against,
// so the memo's colour and the reference cannot drift apart.
constexpr TColor kLogColor = 0x006CC6D2;

// Holds no CR or LF and only single spaces between words, so it is one paragraph that wraps at
// words. Several tests need it to take at least three rows at the default Log size; a shorter text
// would fail their opening checks.
const QString kLong = QStringLiteral(
    "Received from 127.0.0.1: 'Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do "
    "eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam.'");

// A memo set up as the message log, inside a window of its own.
struct Log
{
    // Owns the memo, which is created as its child: destroying the Log destroys both, and tests
    // must not delete the memo themselves.
    QWidget window;
    TMemo *memo;

    explicit Log(QSize size = QSize(361, 289), TScrollStyle bars = ssVertical)
    {
        // With the memo placed at (8, 8), the 16 extra pixels leave 8 on either side, and the 40
        // extra leave 8 above and 32 below. For the default size the memo ends at y = 297 in a
        // window 329 high, which gives caretShowsWithTheFocus room for a second widget at y = 300.
        window.resize(size + QSize(16, 40));
        memo = new TMemo(&window);
        memo->setFont(makeFont(QStringLiteral("MS Sans Serif"), 11));
        memo->setGeometry(QRect(QPoint(8, 8), size));
        memo->setColor(kLogColor);
        memo->setReadOnly(true);
        memo->setCtl3D(false);
        memo->setScrollBars(bars);
        memo->setWordWrap(true);
    }
    bool show()
    {
        // Showing is only a request to the window system, so the result is that of the wait for
        // exposure. Callers check it, because grabs, paint counts and visibility mean nothing
        // before that.
        window.show();
        return QTest::qWaitForWindowExposed(&window);
    }
};

QStringList rows(const TMemo &memo)
{
    // These are display rows, not entries: a wrapped entry gives several strings with no mark of
    // where it began. Joining the rows of one entry gives the entry back, since a break keeps its
    // spaces at the end of the row.
    QStringList out;
    for (int i = 0; i < memo.LineCount(); ++i)
        out << memo.Line(i);
    return out;
}

// Painted width: the memo draws without kerning.
qreal widthOf(const TMemo &memo, const QString &text)
{
    // Works on a copy of the font, so the memo keeps its own setting. With kerning left on, a pair
    // such as "Wa" could measure narrower than it is painted, and the comparisons with TextWidth
    // would be off.
    QFont font = memo.font();
    font.setKerning(false);
    return QFontMetricsF(font).horizontalAdvance(text);
}

// Spaces at the end of a row may reach past the text area, so they are cut before a row's width is
// compared with TextWidth. Spaces inside and at the front stay.
QString withoutTrailingSpaces(QString s)
{
    while (s.endsWith(u' '))
        s.chop(1);
    return s;
}

// What the window's Display does with the memo; the window has the bar
// follow once the pass of the loop is over.
void display(TMemo &memo, const QString &entry, TMemoUpdate::ScrollBar bar = TMemoUpdate::BarAtOnce)
{
    // Held until the function returns, so the trim and the append count as one update. The size is
    // tested before the new entry is added, which lets the memo reach 201 rows: with one-row
    // entries, 200 becomes 201, and the next call cuts 201 to 151 and adds one, giving 152.
    TMemoUpdate hold(&memo, bar);
    if (memo.LineCount() > 200)
        for (int i = 0; i < 50; ++i)
            memo.DeleteFirstLine();
    memo.Append(entry + QStringLiteral("\r\n"));
}

// The bar as the screen shows it, and as it draws itself for its range now.
std::pair<QImage, QImage> barPictures(QWidget &window, QScrollBar *bar)
{
    // grabWindow takes its rectangle relative to the window, so the bar's corner is mapped there
    // first. The first picture is read from the screen and may be stale, while grab() makes the
    // bar paint itself afresh; both are converted to one format so that only their pixels can
    // differ.
    const QRect r(bar->mapTo(&window, QPoint(0, 0)), bar->size());
    const QImage shown = window.screen()->grabWindow(window.winId(), r.x(), r.y(), r.width(), r.height()).toImage();
    return {shown.convertToFormat(QImage::Format_RGB32), bar->grab().toImage().convertToFormat(QImage::Format_RGB32)};
}

int rowHeight(const TMemo &memo)
{
    // Rounded up to whole pixels. It must equal the memo's own row pitch: an error of one pixel
    // would grow with the row number and put clicks and cut-out cells on the wrong row.
    return qCeil(QFontMetricsF(memo.font()).lineSpacing());
}

// Centre of the visible row in viewport coordinates, at x.
QPoint rowPoint(const TMemo &memo, int visibleRow, int x)
{
    // The first row starts one pixel below the viewport's top. With a row height of 14, visible
    // row 2 gives 1 + 28 + 7 = 36. The row counts from the top of the view, not from the first row
    // of the text.
    return QPoint(x, 1 + visibleRow * rowHeight(memo) + rowHeight(memo) / 2);
}

int distance(QRgb a, const QColor &b)
{
    // The sum of the three channel differences, from 0 for equal colours to 765 for black against
    // white. Alpha is ignored.
    return std::abs(qRed(a) - b.red()) + std::abs(qGreen(a) - b.green()) + std::abs(qBlue(a) - b.blue());
}

// The text pixel that stands out most from the background.
QRgb strongestInk(const QImage &image, const QColor &background)
{
    // Starting from the background gives an image without ink the answer "background", at distance
    // 0, so callers can test for drawn text with a simple threshold. Smoothed glyph edges lie
    // between the two colours; the farthest pixel is the one nearest the true text colour.
    QRgb best = background.rgb();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (distance(image.pixel(x, y), background) > distance(best, background))
                best = image.pixel(x, y);
    return best;
}

// Installed as an event filter on a memo's viewport, it counts the paint events delivered there.
// Tests set paints back to 0 after letting pending events run, so that the painting caused by
// showing the window is not counted.
class PaintCounter : public QObject
{
public:
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        // Returning false passes the event on. Returning true would swallow the paint, and the
        // memo would never be drawn.
        return false;
    }
};

} // namespace

// Qt Test calls the private slots by name, and a slot ending in _data fills the table for the slot
// without that ending, which then runs once per row. A new test must therefore be declared here as
// a private slot to be run at all. Because Q_OBJECT stands in a source file, the generated moc
// file has to be included after the class.
class TestMemo : public QObject
{
    Q_OBJECT

private slots:
    void appendSplitsAtCrLf_data();
    void appendSplitsAtCrLf();
    void controlCharactersShownAsPictures_data();
    void controlCharactersShownAsPictures();
    void wrapsAtWordBoundaries_data();
    void wrapsAtWordBoundaries();
    void wordWrapOffKeepsOneRowPerParagraph();
    void deleteFirstLineTakesOneRowOfAWrappedEntry();
    void deleteFirstLinesIsThatManyDeletes_data();
    void deleteFirstLinesIsThatManyDeletes();
    void trimKeepsTheNewestRows();
    void trimTakesOnlyTheFirstRowOfAWrappedEntry();
    void rowsAreCountedBeforeTheFirstShow();
    void rewrapOnResize();
    void viewFollowsTheEnd();
    void redrawWaitsForTheOutermostEndUpdate();
    void repaintsAtMostOncePerFrame();
    void linesAfterAQuietSpellPaintAtOnce();
    void barIsDrawnForItsRange_data();
    void barIsDrawnForItsRange();
    void ansiLineIsItsTextAppended();
    void selectAllAndCopy();
    void mouseSelectsCharactersAndWords();
    void selectionSurvivesTrimming();
    void disabledIsGreyedAndTakesNoInput();
    void scrollBarsFollowTheSetting_data();
    void scrollBarsFollowTheSetting();
    void setLinesAndClear();
    void accessibleAsReadOnlyText();
    void accessibleActionsOnlyWhileEnabled();
    void attributeRunsAreEntries_data();
    void attributeRunsAreEntries();
    void latin1RowsLookAsShaped_data();
    void latin1RowsLookAsShaped();
    void bytesWithoutGlyphsAreMarks();
    void invalidUtf8BytesAreMarks();
    void textBeyondLatin1_data();
    void textBeyondLatin1();
    void keyboardSelection_data();
    void keyboardSelection();
    void caretShowsWithTheFocus();
};

void TestMemo::appendSplitsAtCrLf_data()
{
    // The columns are fetched by name and type in the test, so a name or type changed here must
    // change in QFETCH too. The values of a row follow the order in which the columns were added.
    QTest::addColumn<QStringList>("appends");
    QTest::addColumn<int>("lines");
    QTest::addColumn<QString>("text");

    QTest::newRow("first entry into an empty log")
        << QStringList{"Start listening on port 5001.\r\n"} << 1 << "Start listening on port 5001.\r\n";
    QTest::newRow("entries in order") << QStringList{"a\r\n", "b\r\n", "c\r\n"} << 3 << "a\r\nb\r\nc\r\n";
    QTest::newRow("CR LF inside an entry")
        << QStringList{"Server exception occured: E: one\r\ntwo\r\n"} << 2
        << "Server exception occured: E: one\r\ntwo\r\n";
    // Text without a closing CR LF is still a line of its own: the next Append starts a new one
    // instead of continuing it, and Text() supplies the missing CR LF.
    QTest::newRow("final part without CR LF") << QStringList{"abc", "def\r\n"} << 2 << "abc\r\ndef\r\n";
    // Together with the last row of the table this marks the difference between an empty line and
    // no line: "\r\n" counts as 1, while "" counts as 0.
    QTest::newRow("empty entry is an empty line") << QStringList{"\r\n"} << 1 << "\r\n";
    QTest::newRow("blank lines") << QStringList{"\r\n\r\n", "x\r\n"} << 3 << "\r\n\r\nx\r\n";
    QTest::newRow("empty text adds nothing") << QStringList{""} << 0 << "";
}

void TestMemo::appendSplitsAtCrLf()
{
    QFETCH(QStringList, appends);
    QFETCH(int, lines);
    QFETCH(QString, text);

    Log log;
    for (const QString &a : appends)
        log.memo->Append(a);
    QCOMPARE(log.memo->LineCount(), lines);
    QCOMPARE(log.memo->Text(), text);
    QCOMPARE(log.memo->Line(lines), QString()); // past the end
}

void TestMemo::controlCharactersShownAsPictures_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("shown");

    // Only CR followed directly by LF ends a line; either one alone, or the two in reverse, stays
    // in the row as a visible picture. A picture's code point is U+2400 plus the control's value,
    // so tab (9) shows as U+2409 and escape (0x1B) as U+241B; DEL has its own, U+2421.
    QTest::newRow("lone CR") << "a\rb" << QStringLiteral("a\u240Db");
    QTest::newRow("lone LF") << "a\nb" << QStringLiteral("a\u240Ab");
    QTest::newRow("LF CR is no line end") << "a\n\rb" << QStringLiteral("a\u240A\u240Db");
    // The length is given because a conversion from a plain C string would stop at the NUL and
    // leave only "a".
    QTest::newRow("NUL") << QStringView(u"a\0b", 3).toString() << QStringLiteral("a\u2400b");
    QTest::newRow("tab and escape") << "\t\x1b" << QStringLiteral("\u2409\u241B");
    QTest::newRow("DEL") << "x\x7f" << QStringLiteral("x\u2421");
    QTest::newRow("markup stays text") << "<b>bold</b> &amp;" << "<b>bold</b> &amp;";
}

void TestMemo::controlCharactersShownAsPictures()
{
    QFETCH(QString, entry);
    QFETCH(QString, shown);

    Log log;
    log.memo->Append(entry + "\r\n");
    QCOMPARE(log.memo->LineCount(), 1);
    QCOMPARE(log.memo->Line(0), shown);
}

void TestMemo::wrapsAtWordBoundaries_data()
{
    QTest::addColumn<QString>("entry");

    QTest::newRow("words") << kLong;
    QTest::newRow("one word longer than a row") << QString(200, u'x');
    QTest::newRow("long word after short ones") << "ab cd " + QString(150, u'W') + " ef";
    QTest::newRow("runs of spaces") << QString("alpha     beta   ").repeated(12);
    QTest::newRow("spaces wider than a row") << "a" + QString(120, u' ') + "b";
}

void TestMemo::wrapsAtWordBoundaries()
{
    QFETCH(QString, entry);

    Log log;
    log.memo->Append(entry + "\r\n");
    const QStringList r = rows(*log.memo);
    // The width that rows have to fit into, taken from the memo, since the bar and the frame take
    // their share of the widget's width.
    const int width = log.memo->TextWidth();
    QVERIFY2(r.size() > 1, qPrintable(QString::number(r.size())));
    // Wrapping may neither drop nor add a character, and the spaces at a break count as well.
    QCOMPARE(r.join(QString()), entry);
    for (int i = 0; i < r.size(); ++i) {
        QVERIFY(!r[i].isEmpty());
        // Trailing spaces hang on the row; the rest fits.
        QVERIFY2(widthOf(*log.memo, withoutTrailingSpaces(r[i])) <= width, qPrintable(r[i]));
        // The last row has no successor, so there is no break after it to judge.
        if (i + 1 == r.size())
            continue;
        const QString &next = r[i + 1];
        // A break inside a word only splits a word longer than a row.
        if (!r[i].endsWith(u' '))
            QVERIFY2(!r[i].contains(u' '), qPrintable(r[i] + "|" + next));
        // Greedy: what starts the next row would not have fitted on this one.
        const QString moved = r[i].endsWith(u' ') ? next.left(next.indexOf(u' ')) : next.left(1);
        // The candidate is the next row's first word after a break at a space, or just its first
        // character after a break inside a word. When the next row has no space, indexOf gives -1
        // and left(-1) returns the whole row, which is then the word. The half pixel allows for
        // rounding between this measurement and the memo's.
        QVERIFY2(widthOf(*log.memo, r[i] + moved) > width - 0.5, qPrintable(r[i] + "|" + moved));
    }
}

void TestMemo::wordWrapOffKeepsOneRowPerParagraph()
{
    Log log;
    log.memo->Append(kLong + "\r\nshort\r\n");
    const int wrapped = log.memo->LineCount();
    // There are two paragraphs, so more than two rows proves that the long one wrapped. Without
    // that, switching wrapping off would change nothing and the test would pass idly.
    QVERIFY(wrapped > 2);

    log.memo->setWordWrap(false);
    QCOMPARE(rows(*log.memo), (QStringList{kLong, "short"}));
    log.memo->setWordWrap(true);
    QCOMPARE(log.memo->LineCount(), wrapped);
}

void TestMemo::deleteFirstLineTakesOneRowOfAWrappedEntry()
{
    Log log;
    log.memo->Append(kLong + "\r\ntail\r\n");
    const QStringList before = rows(*log.memo);
    // At least three rows of the long entry and one of "tail", so that the entry still has more
    // than one row after its first is deleted.
    QVERIFY(before.size() >= 4);

    log.memo->DeleteFirstLine();
    QCOMPARE(rows(*log.memo), before.mid(1));
    // mid(1, size - 2) leaves out the deleted first row and the final "tail" row. With four rows
    // it takes rows 1 and 2, which must read as one paragraph: deleting a row shortens the entry
    // and puts no CR LF where the row had ended.
    QCOMPARE(log.memo->Text(), before.mid(1, before.size() - 2).join(QString()) + "\r\ntail\r\n");

    while (log.memo->LineCount() > 1)
        log.memo->DeleteFirstLine();
    QCOMPARE(log.memo->Text(), QStringLiteral("tail\r\n"));
    log.memo->DeleteFirstLine();
    log.memo->DeleteFirstLine(); // on an empty memo: nothing
    QCOMPARE(log.memo->LineCount(), 0);
    QCOMPARE(log.memo->Text(), QString());
}

void TestMemo::deleteFirstLinesIsThatManyDeletes_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("scrolledUp");
    // Row 0 is "entry 0" and the long text follows it, so three deletions take that row and two
    // rows of the wrapped entry. The 500 is more than the whole memo holds, and 0 must leave
    // everything as it was, the scrolled view included.
    QTest::newRow("into a wrapped entry") << 3 << false;
    QTest::newRow("past the view's top") << 5 << true;
    QTest::newRow("more than there are") << 500 << true;
    QTest::newRow("none") << 0 << true;
}

// A trim in one call leaves what the calls one by one leave: rows, text,
// the view's top and the selection.
void TestMemo::deleteFirstLinesIsThatManyDeletes()
{
    QFETCH(int, count);
    QFETCH(bool, scrolledUp);
    Log one, many;
    // Both memos are put through the same steps, so any difference at the end comes from how the
    // rows were deleted. Everything is selected before the Up key, which scrolls one row here and
    // takes the view off the end.
    for (Log *log : {&one, &many}) {
        for (int i = 0; i < 40; ++i)
            log->memo->Append(QString("entry %1\r\n").arg(i) + (i % 3 ? QString() : kLong + "\r\n"));
        log->memo->SelectAll();
        if (scrolledUp)
            QTest::keyClick(log->memo, Qt::Key_Up);
    }
    // With the top beyond row 5, a deletion of five rows takes only rows above the view, so the
    // top row's number has to move with the text. The deletion of 500 reaches through the view as
    // well.
    QVERIFY(one.memo->TopRow() > 5);
    QCOMPARE(one.memo->IsAtEnd(), !scrolledUp);
    QCOMPARE(one.memo->TopRow(), many.memo->TopRow());
    for (int i = 0; i < count; ++i)
        one.memo->DeleteFirstLine();
    many.memo->DeleteFirstLines(count);
    QCOMPARE(rows(*many.memo), rows(*one.memo));
    QCOMPARE(many.memo->Text(), one.memo->Text());
    QCOMPARE(many.memo->TopRow(), one.memo->TopRow());
    QCOMPARE(many.memo->IsAtEnd(), one.memo->IsAtEnd());
    QCOMPARE(many.memo->SelectedText(), one.memo->SelectedText());
    // The bar is compared apart from TopRow, because it keeps a value of its own that could lag
    // behind the view.
    QCOMPARE(many.memo->verticalScrollBar()->value(), one.memo->verticalScrollBar()->value());
}

void TestMemo::trimKeepsTheNewestRows()
{
    Log log;
    QVERIFY(log.show());
    int n = 0;
    while (n < 200)
        display(*log.memo, QString("entry %1").arg(++n));
    QCOMPARE(log.memo->LineCount(), 200);
    // At exactly 200 rows the limit is not yet passed, so nothing is trimmed and the memo grows to
    // 201.
    display(*log.memo, QString("entry %1").arg(++n));
    QCOMPARE(log.memo->LineCount(), 201);
    // Now 201 rows are over the limit: entries 1 to 50 go, 51 to 201 stay, and entry 202 is added.
    // That makes 151 + 1 = 152 rows, with "entry 51" first and "entry 202" at index 151.
    display(*log.memo, QString("entry %1").arg(++n));
    QCOMPARE(log.memo->LineCount(), 152);
    QCOMPARE(log.memo->Line(0), QStringLiteral("entry 51"));
    QCOMPARE(log.memo->Line(151), QStringLiteral("entry 202"));
    QVERIFY(log.memo->IsAtEnd());
}

void TestMemo::trimTakesOnlyTheFirstRowOfAWrappedEntry()
{
    Log log;
    QVERIFY(log.show());
    for (int i = 0; i < 49; ++i)
        display(*log.memo, QString("entry %1").arg(i));
    display(*log.memo, kLong);
    // The 49 short entries fill rows 0 to 48, so the long one starts at row 49. A trim of 50 rows
    // then takes all the short entries and exactly one row of the long one.
    const QStringList longRows = rows(*log.memo).mid(49);
    QVERIFY(longRows.size() >= 3);
    // Stops as soon as the memo is over 200 rows. The loop's own calls do not trim, since each of
    // them starts at 200 rows or fewer; the next call does.
    while (log.memo->LineCount() <= 200)
        display(*log.memo, "filler");
    const int before = log.memo->LineCount();

    display(*log.memo, "after");
    QCOMPARE(log.memo->LineCount(), before - 50 + 1);
    QCOMPARE(rows(*log.memo).mid(0, longRows.size() - 1), longRows.mid(1));
    QVERIFY(log.memo->Text().startsWith(longRows.mid(1).join(QString()) + "\r\nfiller\r\n"));
    QCOMPARE(log.memo->Line(log.memo->LineCount() - 1), QStringLiteral("after"));
}

void TestMemo::rowsAreCountedBeforeTheFirstShow()
{
    // The window places its controls with fixed geometry before it is shown.
    Log log;
    // Two entries, the second twice as long, so the count covers a paragraph break as well as
    // wrapping within an entry.
    log.memo->Append(kLong + "\r\n" + kLong + " " + kLong + "\r\n");
    const QStringList before = rows(*log.memo);
    const int width = log.memo->TextWidth();
    QVERIFY(before.size() >= 6);
    // The text area must already be narrower than the memo's 361 pixels, as room is taken for the
    // vertical bar before it has ever been on screen. Were that room taken only on showing, the
    // rows would wrap again and the count would change.
    QVERIFY2(width > 300 && width < 361, qPrintable(QString::number(width)));

    QVERIFY(log.show());
    QCOMPARE(log.memo->TextWidth(), width);
    QCOMPARE(rows(*log.memo), before);
}

void TestMemo::rewrapOnResize()
{
    Log log;
    QVERIFY(log.show());
    log.memo->Append(kLong + "\r\none\r\n" + kLong + "\r\n");
    // Leaves the first paragraph starting in the middle of the original entry. Wrapping again has
    // to work from this shortened text and must not bring the deleted row back.
    log.memo->DeleteFirstLine();
    const QString text = log.memo->Text();
    const int wide = log.memo->LineCount();

    log.memo->resize(180, 289);
    // The new width may arrive only with a later event, so the test waits for it before reading
    // the rows. Reading at once could give the rows of the old width.
    QTRY_VERIFY(log.memo->TextWidth() < 180);
    const QStringList narrow = rows(*log.memo);
    QVERIFY(narrow.size() > wide);
    QCOMPARE(log.memo->Text(), text);
    for (const QString &row : narrow)
        QVERIFY2(widthOf(*log.memo, withoutTrailingSpaces(row)) <= log.memo->TextWidth(), qPrintable(row));

    log.memo->resize(361, 289);
    QTRY_COMPARE(log.memo->LineCount(), wide);

    // A font change measures again.
    log.memo->setFont(makeFont(QStringLiteral("MS Sans Serif"), 22));
    // Checked without waiting, unlike the resize: the larger font must have wrapped the rows again
    // by the time setFont returns.
    QVERIFY(log.memo->LineCount() > wide);
    QCOMPARE(log.memo->Text(), text);
}

void TestMemo::viewFollowsTheEnd()
{
    Log log;
    QVERIFY(log.show());
    for (int i = 0; i < 500; ++i) {
        log.memo->BeginUpdate();
        log.memo->Append(QString("entry %1\r\n").arg(i));
        log.memo->EndUpdate();
    }
    QVERIFY(log.memo->IsAtEnd());
    QScrollBar *bar = log.memo->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(log.memo->TopRow(), bar->maximum());
    // The bar counts in rows: its maximum is the row count less one page. With a page of 20 rows,
    // 500 rows give a top row of 480.
    QCOMPARE(log.memo->TopRow() + bar->pageStep(), 500);

    QTest::keyClick(log.memo, Qt::Key_PageUp);
    QVERIFY(!log.memo->IsAtEnd());
    // Page Up moves by one whole page from the end, so with a page of 20 the top goes from 480 to
    // 460, which is 500 - 2 * 20.
    QCOMPARE(log.memo->TopRow(), 500 - 2 * bar->pageStep());
    // The bar and the wheel move the view as the keys do.
    bar->setValue(100);
    QCOMPARE(log.memo->TopRow(), 100);
    // An angle delta of 120 is one notch of an ordinary wheel, turned away from the user, so the
    // view moves towards the start. How many rows a notch moves depends on settings, hence the
    // loose check that follows.
    QWheelEvent up(QPointF(50, 50), log.memo->viewport()->mapToGlobal(QPointF(50, 50)), QPoint(),
                   QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(log.memo->viewport(), &up);
    QVERIFY(log.memo->TopRow() < 100);
    QTest::keyClick(log.memo, Qt::Key_Up);
    QTest::keyClick(log.memo, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(log.memo->TopRow(), 0);
    QCOMPARE(bar->value(), 0);
    log.memo->SelectAll();

    // An entry added while scrolled back and selecting brings the view back.
    log.memo->Append("late\r\n");
    QVERIFY(log.memo->IsAtEnd());
    QVERIFY(!log.memo->HasSelection());
    // "late" is row number 501, so the bar's maximum has grown by one and the bar stands at it
    // again.
    QCOMPARE(bar->value(), 501 - bar->pageStep());

    QTest::keyClick(log.memo, Qt::Key_Home);
    QTest::keyClick(log.memo, Qt::Key_End);
    QVERIFY(log.memo->IsAtEnd());
}

void TestMemo::redrawWaitsForTheOutermostEndUpdate()
{
    Log log;
    QVERIFY(log.show());
    QScrollBar *bar = log.memo->verticalScrollBar();
    for (int i = 0; i < 100; ++i)
        log.memo->Append("row\r\n");
    const int maximum = bar->maximum();
    QVERIFY(maximum > 0);

    log.memo->BeginUpdate();
    log.memo->BeginUpdate();
    for (int i = 0; i < 10; ++i)
        log.memo->Append("held\r\n");
    // Closes only the inner of two nested updates. The bar must still show its old range, as the
    // ten rows are held back until the outer EndUpdate.
    log.memo->EndUpdate();
    QCOMPARE(bar->maximum(), maximum);
    log.memo->EndUpdate();
    QCOMPARE(bar->maximum(), maximum + 10);
    QCOMPARE(bar->value(), bar->maximum());

    // Asked to, the bar follows once the pass is over; the memo answers at once.
    for (int i = 0; i < 10; ++i) {
        // Each turn of the loop opens and closes its own update, so ten updates ask for the bar.
        // The view's top answers at once for 120 rows, while the bar stays at the range for 110
        // until processEvents runs the postponed work.
        TMemoUpdate hold(log.memo, TMemoUpdate::BarAfterThisPass);
        log.memo->Append("flood\r\n");
    }
    QCOMPARE(log.memo->LineCount(), 120);
    QVERIFY(log.memo->IsAtEnd());
    QCOMPARE(log.memo->TopRow(), maximum + 20);
    QCOMPARE(bar->maximum(), maximum + 10);
    QCoreApplication::processEvents();
    QCOMPARE(bar->maximum(), maximum + 20);
    QCOMPARE(bar->value(), bar->maximum());

    // Entries added in one pass of the loop are painted once, not once each.
    PaintCounter counter;
    log.memo->viewport()->installEventFilter(&counter);
    QCoreApplication::processEvents();
    // Reset only after processEvents has delivered what was still waiting; otherwise the paint
    // left over from the steps above would be counted against the 300 entries.
    counter.paints = 0;
    for (int i = 0; i < 300; ++i)
        display(*log.memo, QString("entry %1").arg(i));
    // No events have been processed during the loop, so a count above zero would mean that the
    // memo paints directly inside its calls.
    QCOMPARE(counter.paints, 0);
    QTRY_VERIFY_WITH_TIMEOUT(counter.paints > 0, 5000);
    QCoreApplication::processEvents();
    QVERIFY2(counter.paints <= 2, qPrintable(QString::number(counter.paints)));
}

// However fast entries come, the view paints once a frame (16 ms) at most.
void TestMemo::repaintsAtMostOncePerFrame()
{
    Log log;
    QVERIFY(log.show());
    PaintCounter counter;
    log.memo->viewport()->installEventFilter(&counter);
    QCoreApplication::processEvents();
    counter.paints = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 20000; ++i) {
        display(*log.memo, QString("entry %1").arg(i));
        // Gives the loop 1000 chances to paint, far more than the frames that pass. A memo that
        // painted on every pass would go well over the limit checked below.
        if (i % 20 == 0)
            QCoreApplication::processEvents();
    }
    const qint64 elapsed = clock.elapsed();
    QTRY_VERIFY_WITH_TIMEOUT(counter.paints > 0, 5000);
    // A run of 800 ms allows 800 / 16 + 2 = 52 paints. A span of n frames can hold n + 1 paints,
    // counting both its ends, and one more may come while the test waits after the clock was read.
    QVERIFY2(counter.paints <= elapsed / 16 + 2,
             qPrintable(QStringLiteral("%1 paints in %2 ms").arg(counter.paints).arg(elapsed)));
}

// After a quiet spell a line is painted in the next pass of the loop, and so
// is one that follows it just after that paint: neither waits for a frame.
void TestMemo::linesAfterAQuietSpellPaintAtOnce()
{
    Log log;
    QVERIFY(log.show());
    PaintCounter counter;
    log.memo->viewport()->installEventFilter(&counter);
    // Lets the painting from showing the window finish and leaves the memo idle for several frames
    // of 16 ms, which makes the next line the first after a quiet spell.
    QTest::qWait(100);
    counter.paints = 0;
    display(*log.memo, "first", TMemoUpdate::BarAfterThisPass);
    QCoreApplication::processEvents();
    // Exactly one paint after a single pass: zero would mean that the line waited for a timer, two
    // that one entry was painted twice.
    QCOMPARE(counter.paints, 1);
    display(*log.memo, "second", TMemoUpdate::BarAfterThisPass);
    QCoreApplication::processEvents();
    QCOMPARE(counter.paints, 2);
}

void TestMemo::barIsDrawnForItsRange_data()
{
    QTest::addColumn<int>("rowsBefore");

    QTest::newRow("the range grows") << 100;
    QTest::newRow("the third entry trims") << 199;
}

// Two entries within a frame, a third a few frames later: the screen shows
// the bar for the range it has once the frames are painted.
void TestMemo::barIsDrawnForItsRange()
{
    QFETCH(int, rowsBefore);

    Log log;
    QVERIFY(log.show());
    for (int i = 0; i < rowsBefore; ++i)
        display(*log.memo, QString("entry %1").arg(i), TMemoUpdate::BarAfterThisPass);
    QTest::qWait(50);
    QScrollBar *bar = log.memo->verticalScrollBar();
    display(*log.memo, "first", TMemoUpdate::BarAfterThisPass);
    QCoreApplication::processEvents();
    // Shorter than a frame, so the second entry falls into the same frame as the first, while the
    // 60 ms after it let several frames go by before the third.
    QTest::qWait(5);
    display(*log.memo, "second", TMemoUpdate::BarAfterThisPass);
    QTest::qWait(60);
    display(*log.memo, "third", TMemoUpdate::BarAfterThisPass);
    const int rows = log.memo->LineCount();
    // From 199 rows, the first two entries give 200 and 201, and the third trims 50 and adds one:
    // 152. From 100 rows nothing is trimmed and the result is 103. In the first case the bar's
    // range shrinks, in the second it grows.
    QCOMPARE(rows, rowsBefore == 199 ? 152 : rowsBefore + 3);
    QTest::qWait(100);
    // The bar's own numbers are checked before its picture, so a failure tells a wrong range from
    // a right range that was never painted.
    QCOMPARE(bar->maximum() + bar->pageStep(), rows);
    const auto [shown, drawn] = barPictures(log.window, bar);
    QVERIFY(!shown.isNull());
    QVERIFY(shown == drawn);
}

// Bytes of the code page as an entry give the rows their text gives.
void TestMemo::ansiLineIsItsTextAppended()
{
    Log text, ansi;
    // Bytes 1 to 255 in rising order. LF (10) comes before CR (13) and they are not next to each
    // other, so the entry holds no line end and stays one paragraph.
    QByteArray everyByte;
    for (int b = 1; b < 256; ++b)
        everyByte += char(b);
    const QList<QByteArray> entries = {
        kLong.toLatin1(),
        "Received from 127.0.0.1: '" + QByteArray(58, 'x') + "'",
        "Received from 127.0.0.1: '" + QByteArray("12345678 the quick brown fox jumps over the lazy dog and sen") + "'",
        everyByte,
        "marks \x1b[31m\x81\x8d\x7f and \x80 \xe9 \xff",
        "",
    };
    for (const QByteArray &entry : entries) {
        const std::string_view bytes(entry.constData(), std::size_t(entry.size()));
        text.memo->Append(ansiToQString(bytes) + QStringLiteral("\r\n"));
        // Takes the bytes without a line end and must add the line itself, so an empty entry
        // becomes an empty row. The other memo gets the same text converted first, with CR LF
        // added by hand.
        ansi.memo->AppendAnsiLine(bytes);
        QCOMPARE(rows(*ansi.memo), rows(*text.memo));
    }
    QCOMPARE(ansi.memo->Text(), text.memo->Text());
    QVERIFY(text.memo->LineCount() > entries.size() + 3); // some wrapped
}

void TestMemo::selectAllAndCopy()
{
    Log log;
    QVERIFY(log.show());
    QVERIFY(!log.memo->HasSelection());
    log.memo->SelectAll(); // empty: nothing to select
    QVERIFY(!log.memo->HasSelection());

    log.memo->Append("first entry\r\n" + kLong + "\r\nlast\r\n");
    // A selection joins entries with a single LF, has none after the last entry and shows nothing
    // of where rows wrap, whereas Text() ends every entry with CR LF.
    const QString all = "first entry\n" + kLong + "\nlast";
    log.memo->SelectAll();
    QVERIFY(log.memo->HasSelection());
    QCOMPARE(log.memo->SelectedText(), all);

    log.memo->ClearSelection();
    QVERIFY(!log.memo->HasSelection());
    QCOMPARE(log.memo->SelectedText(), QString());

    // A known other value is put on the clipboard first, so that text left there by an earlier
    // copy cannot pass for this one.
    QGuiApplication::clipboard()->setText("before");
    QTest::keyClick(log.memo, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(log.memo->SelectedText(), all);
    QTest::keyClick(log.memo, Qt::Key_C, Qt::ControlModifier);
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), all);
}

void TestMemo::mouseSelectsCharactersAndWords()
{
    Log log;
    QVERIFY(log.show());
    log.memo->Append("alpha beta gamma\r\ndelta\r\n");
    QWidget *vp = log.memo->viewport();

    QTest::mousePress(vp, Qt::LeftButton, {}, rowPoint(*log.memo, 0, 1));
    // x = 300 lies well to the right of "delta", and the position is taken as the end of that row.
    // The press at x = 1 is just left of the first character, so the drag covers both entries.
    QTest::mouseMove(vp, rowPoint(*log.memo, 1, 300));
    QTest::mouseRelease(vp, Qt::LeftButton, {}, rowPoint(*log.memo, 1, 300));
    QCOMPARE(log.memo->SelectedText(), QStringLiteral("alpha beta gamma\ndelta"));

    // Dragging backwards from just after "gam" to just after "al".
    const int afterGam = 2 + qRound(widthOf(*log.memo, "alpha beta gam"));
    // Text starts 2 pixels into the viewport, so a boundary between characters is at 2 plus the
    // width of the text before it. Dragging from after "gam" to after "al" must select what lies
    // between, "pha beta gam", although the drag ends left of where it began.
    const int afterAl = 2 + qRound(widthOf(*log.memo, "al"));
    QTest::mousePress(vp, Qt::LeftButton, {}, rowPoint(*log.memo, 0, afterGam));
    QTest::mouseMove(vp, rowPoint(*log.memo, 0, afterAl));
    QTest::mouseRelease(vp, Qt::LeftButton, {}, rowPoint(*log.memo, 0, afterAl));
    QCOMPARE(log.memo->SelectedText(), QStringLiteral("pha beta gam"));

    QTest::mouseClick(vp, Qt::LeftButton, {}, rowPoint(*log.memo, 0, afterAl));
    QVERIFY(!log.memo->HasSelection());

    // Lands between the "e" and the "t" of "beta", so a double click has to extend the selection
    // both ways to the word's ends.
    const int inBeta = 2 + qRound(widthOf(*log.memo, "alpha be"));
    QTest::mouseDClick(vp, Qt::LeftButton, {}, rowPoint(*log.memo, 0, inBeta));
    QCOMPARE(log.memo->SelectedText(), QStringLiteral("beta"));
}

void TestMemo::selectionSurvivesTrimming()
{
    Log log;
    QVERIFY(log.show());
    log.memo->Append("one\r\ntwo three\r\n");
    const int inThree = 2 + qRound(widthOf(*log.memo, "two th"));
    QTest::mouseDClick(log.memo->viewport(), Qt::LeftButton, {}, rowPoint(*log.memo, 1, inThree));
    QCOMPARE(log.memo->SelectedText(), QStringLiteral("three"));
    // Removes "one", so the selected word moves from row 1 to row 0. The selection has to move
    // with its text, not stay at its old place.
    log.memo->DeleteFirstLine();
    QCOMPARE(log.memo->SelectedText(), QStringLiteral("three"));

    // A selection into deleted text keeps only what is left of it.
    log.memo->Clear();
    log.memo->Append(kLong + "\r\nend\r\n");
    const QString firstRow = log.memo->Line(0);
    log.memo->SelectAll();
    log.memo->DeleteFirstLine();
    // The first row's length includes the space it was broken at, so cutting that many characters
    // off the long text leaves precisely its remaining rows. The selection's start moves to the
    // new beginning while its end stays after "end".
    QCOMPARE(log.memo->SelectedText(), kLong.mid(firstRow.size()) + "\nend");
    while (log.memo->LineCount() > 0)
        log.memo->DeleteFirstLine();
    QVERIFY(!log.memo->HasSelection());
}

void TestMemo::disabledIsGreyedAndTakesNoInput()
{
    Log log;
    QVERIFY(log.show());
    for (int i = 0; i < 60; ++i)
        log.memo->Append(QString("Received from 127.0.0.1: 'WWWW MMMM %1'\r\n").arg(i));
    const QColor background = toQColor(kLogColor);
    const QColor text = log.memo->palette().color(QPalette::Active, QPalette::Text);
    const QColor greyed = log.memo->palette().color(QPalette::Disabled, QPalette::Text);
    QVERIFY(text != greyed);

    const QRgb ink = strongestInk(log.memo->viewport()->grab().toImage(), background);
    // Compared by nearness rather than equality, because smoothing may leave no pixel in the exact
    // text colour.
    QVERIFY(distance(ink, text) < distance(ink, greyed));

    log.memo->setEnabled(false);
    // Disabling stops the user, not the program: entries are still added and the view still
    // follows them.
    log.memo->Append("while disabled\r\n");
    QCOMPARE(log.memo->LineCount(), 61);
    QVERIFY(log.memo->IsAtEnd());
    const QImage image = log.memo->viewport()->grab().toImage();
    // This pixel lies above the first row, near the right edge, where no text is drawn. It shows
    // that a disabled memo keeps its background colour and greys only its text.
    QCOMPARE(QColor(image.pixel(image.width() - 3, 0)), background);
    const QRgb greyInk = strongestInk(image, background);
    QVERIFY(distance(greyInk, background) > 40); // text is drawn
    QVERIFY(distance(greyInk, greyed) < distance(greyInk, text));

    const int top = log.memo->TopRow();
    QTest::keyClick(log.memo, Qt::Key_PageUp);
    QTest::keyClick(log.memo, Qt::Key_A, Qt::ControlModifier);
    QTest::mouseDClick(log.memo->viewport(), Qt::LeftButton, {}, rowPoint(*log.memo, 0, 20));
    QCOMPARE(log.memo->TopRow(), top);
    QVERIFY(!log.memo->HasSelection());
    // The focus policy itself is unchanged; setFocus is refused because the widget is disabled, so
    // enabling it again is enough to make it focusable.
    QCOMPARE(log.memo->focusPolicy(), Qt::StrongFocus);
    log.memo->setFocus();
    QVERIFY(!log.memo->hasFocus());
}

void TestMemo::scrollBarsFollowTheSetting_data()
{
    QTest::addColumn<TScrollStyle>("style");
    QTest::addColumn<bool>("vertical");

    QTest::newRow("ssVertical: always shown") << ssVertical << true;
    QTest::newRow("ssNone") << ssNone << false;
}

void TestMemo::scrollBarsFollowTheSetting()
{
    QFETCH(TScrollStyle, style);
    QFETCH(bool, vertical);

    Log log(QSize(121, 201), style);
    log.memo->Append("fits\r\n");
    QVERIFY(log.show());
    // Checked after show(), since a child counts as visible only when its window is. The single
    // row fits the view, so a bar that appeared only when needed would be hidden here.
    QCOMPARE(log.memo->verticalScrollBar()->isVisible(), vertical);
    QVERIFY(!log.memo->horizontalScrollBar()->isVisible());
    QCOMPARE(log.memo->frameWidth(), 1); // Ctl3D off: a flat line

    // Rows beyond the view scroll by key even without a bar.
    for (int i = 0; i < 40; ++i)
        log.memo->Append("more\r\n");
    QVERIFY(log.memo->TopRow() > 0);
    QTest::keyClick(log.memo, Qt::Key_Home);
    QCOMPARE(log.memo->TopRow(), 0);
}

void TestMemo::setLinesAndClear()
{
    Log log(QSize(121, 201), ssNone);
    // One line ends in a space and one is empty: the space must survive, and the empty line must
    // count as a row and as a paragraph.
    const QStringList about = {"TCP server demo", "for Varnoc network ", "native library.", QString(), "x"};
    log.memo->SetLines(about);
    QCOMPARE(log.memo->Text(), about.join("\r\n") + "\r\n");
    QCOMPARE(log.memo->LineCount(), 5);
    QCOMPARE(log.memo->Line(1), QStringLiteral("for Varnoc network "));
    QCOMPARE(log.memo->TopRow(), 0);

    // Selects first, so that Clear has a selection to drop. One left behind would point into text
    // that no longer exists.
    log.memo->SelectAll();
    log.memo->Clear();
    QCOMPARE(log.memo->LineCount(), 0);
    QCOMPARE(log.memo->Text(), QString());
    QVERIFY(!log.memo->HasSelection());
}

void TestMemo::accessibleAsReadOnlyText()
{
    Log log;
    log.memo->setAccessibleName("Message log");
    log.memo->Append("first\r\nsecond\r\n");
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(log.memo);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::EditableText);
    QVERIFY(iface->state().readOnly);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Message log"));
    QAccessibleTextInterface *text = iface->textInterface();
    QVERIFY(text);
    // Offsets count through Text(), so each line end takes two places, although a selected text
    // shows it as one LF.
    QCOMPARE(text->characterCount(), int(log.memo->Text().size()));
    QCOMPARE(text->text(0, text->characterCount()), QStringLiteral("first\r\nsecond\r\n"));

    log.memo->SelectAll();
    QCOMPARE(text->selectionCount(), 1);
    int start = -1, end = -1;
    text->selection(0, &start, &end);
    QCOMPARE(start, 0);
    QCOMPARE(end, 13); // after "second"
    // "first" takes offsets 0 to 4, its CR LF 5 and 6, and "second" starts at 7, so 7 to 10 is
    // "sec". The end offset is the place after the last selected character, which is also why
    // selecting all above ends at 13 and not at 15.
    text->setSelection(0, 7, 10);
    QCOMPARE(log.memo->SelectedText(), QStringLiteral("sec"));
}

// Assistive technology can neither scroll nor select a disabled log, as the
// operator cannot; enabled again, it can.
void TestMemo::accessibleActionsOnlyWhileEnabled()
{
    Log log;
    QVERIFY(log.show());
    for (int i = 0; i < 60; ++i)
        log.memo->Append(QString("entry %1\r\n").arg(i));
    QAccessibleTextInterface *text = QAccessible::queryAccessibleInterface(log.memo)->textInterface();
    QVERIFY(text);
    const int top = log.memo->TopRow();
    // The view has to be away from the start; otherwise a scroll to offset 0 that went through by
    // mistake would leave no trace.
    QVERIFY(top > 0);
    const int caret = text->cursorPosition();

    log.memo->setEnabled(false);
    // Four ways to act through the interface, each of which would change the selection, the caret
    // or the view if it got through. Afterwards setSelection and scrollToSubstring are repeated on
    // the enabled memo, to show that the same calls do work there.
    text->setSelection(0, 0, 7);
    text->addSelection(0, 7);
    text->setCursorPosition(3);
    text->scrollToSubstring(0, 7);
    QVERIFY(!log.memo->HasSelection());
    QCOMPARE(text->selectionCount(), 0);
    QCOMPARE(text->cursorPosition(), caret);
    QCOMPARE(log.memo->TopRow(), top);

    log.memo->setEnabled(true);
    text->setSelection(0, 0, 7);
    QCOMPARE(log.memo->SelectedText(), QStringLiteral("entry 0"));
    text->scrollToSubstring(0, 7);
    QCOMPARE(log.memo->TopRow(), 0);
}

void TestMemo::attributeRunsAreEntries_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");

    // "Local: 127.0.0.1/5001" 0..21, CR LF, "Waiting for clients..." 23..45,
    // CR LF, then kLong, wrapped, from 47.
    const int longStart = 47;
    // The last 2 is the entry's own CR LF. The ends are exclusive: the first run is 0 to 23 and
    // holds the LF at 22, while offset 23 already belongs to the next entry. The longEnd offset
    // equals the length of the text and so belongs to no run.
    const int longEnd = longStart + int(kLong.size()) + 2;
    QTest::newRow("first character") << 0 << 0 << 23;
    QTest::newRow("last character of an entry") << 20 << 0 << 23;
    QTest::newRow("its CR") << 21 << 0 << 23;
    QTest::newRow("its LF") << 22 << 0 << 23;
    QTest::newRow("start of the next entry") << 23 << 23 << 47;
    QTest::newRow("last character of the next entry") << 44 << 23 << 47;
    QTest::newRow("a later row of a wrapped entry") << longStart + 100 << longStart << longEnd;
    QTest::newRow("the last CR LF") << longEnd - 1 << longStart << longEnd;
    QTest::newRow("past the end") << longEnd << -1 << -1;
    QTest::newRow("before the start") << -1 << -1 << -1;
}

// A screen reader reads a line from the run of attributes around a place in
// it: each run is the whole entry, its line end included.
void TestMemo::attributeRunsAreEntries()
{
    QFETCH(int, offset);
    QFETCH(int, start);
    QFETCH(int, end);

    Log log;
    log.memo->Append("Local: 127.0.0.1/5001\r\nWaiting for clients...\r\n" + kLong + "\r\n");
    QVERIFY(log.memo->LineCount() > 3);
    QAccessibleTextInterface *text = QAccessible::queryAccessibleInterface(log.memo)->textInterface();
    // Preset to -2, which no row of the table expects, so a call that left the outputs untouched
    // could not be taken for the answer -1.
    int s = -2, e = -2;
    const QString attributes = text->attributes(offset, &s, &e);
    QCOMPARE(s, start);
    QCOMPARE(e, end);
    if (start >= 0) {
        QVERIFY2(attributes.contains(QStringLiteral("font-family:")), qPrintable(attributes));
        QVERIFY(text->text(s, e).endsWith(QStringLiteral("\r\n")));
    }
}

void TestMemo::latin1RowsLookAsShaped_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("printable ASCII") << QStringLiteral("Received from 127.0.0.1: 'The quick {fox} | ~[AV] Wa To'");
    QTest::newRow("letters that shaping could join") << QStringLiteral("office fluffy affine ffi ffl");
    QTest::newRow("Latin-1 beyond ASCII") << QStringLiteral("gr\u00fc\u00dfe \u00a0\u00bd \u00c6\u00f8 \u00bf\u00ff");
    QTest::newRow("a soft hyphen, which shaping hides") << QStringLiteral("soft\u00adhyphen");
}

// A row of Latin-1 text is drawn from the font's glyphs at the x the row
// model gives each, not shaped: pixel for pixel what shaping the row draws.
void TestMemo::latin1RowsLookAsShaped()
{
    QFETCH(QString, text);

    const TTextMetrics metrics(TMemo().font());
    TMemoRows rows;
    // The lambda keeps a reference to metrics, which is declared before rows and so outlives it. A
    // width of 4000 is far more than any of these texts needs, so each one stays on a single row.
    rows.setMeasure([&metrics](QStringView unit) { return metrics.measure(unit); }, 4000);
    rows.append(text + QStringLiteral("\r\n"));
    QCOMPARE(rows.rowCount(), 1);
    // Room for the text plus 8 pixels, of which 2 are the left margin used by both drawings; the
    // rest keeps glyphs that reach past their advance inside the image.
    const QSize size(qCeil(QFontMetricsF(metrics.font()).horizontalAdvance(text)) + 8, metrics.rowHeight());
    QImage drawn(size, QImage::Format_RGB32), shaped(size, QImage::Format_RGB32);
    // A new QImage has undefined pixels, so both are filled before anything is drawn. Without this
    // the comparison could fail on pixels that no glyph touches.
    for (QImage *image : {&drawn, &shaped})
        image->fill(Qt::white);
    {
        QPainter painter(&drawn);
        metrics.draw(painter, QPointF(2, 0), rows, rows.rowAt(0), Qt::black);
    }
    {
        QPainter painter(&shaped);
        painter.setFont(metrics.font());
        painter.setPen(Qt::black);
        // drawText takes the baseline while metrics.draw is given the row's top, so the ascent is
        // added here. It is rounded to a whole pixel, since a fractional baseline could smooth the
        // glyphs differently.
        painter.drawText(QPointF(2, qRound(metrics.ascent())), text);
    }
    QVERIFY(drawn != QImage(size, QImage::Format_RGB32)); // something was drawn
    QCOMPARE(drawn, shaped);
}

void TestMemo::bytesWithoutGlyphsAreMarks()
{
    // The C0 controls, DEL and the five bytes the code page leaves unassigned,
    // one entry each, and a space to tell a mark from nothing.
    std::vector<unsigned char> bytes;
    // These 32 values take indices 0 to 31, and DEL and the unassigned bytes follow from index 32.
    // The checks on shown rely on that order: index 0x20 is DEL and 0x21 is byte 0x81.
    for (unsigned b = 0; b < 0x20; ++b)
        bytes.push_back((unsigned char)b);
    for (unsigned b : {0x7Fu, 0x81u, 0x8Du, 0x8Fu, 0x90u, 0x9Du})
        bytes.push_back((unsigned char)b);
    Log log(QSize(160, 700), ssNone);
    QString shown;
    for (unsigned char b : bytes) {
        const QString entry = ansiToQString(std::string(1, char(b)));
        log.memo->Append(entry + "\r\n");
        shown += log.memo->Line(log.memo->LineCount() - 1);
    }
    log.memo->Append(" \r\n");
    QVERIFY(log.show());
    QCOMPARE(log.memo->LineCount(), int(bytes.size()) + 1);
    // All the rows must fit the view from the top, because the cells are cut out by row number. If
    // the view had scrolled, each cell would be compared under the wrong name.
    QCOMPARE(log.memo->TopRow(), 0);

    // Each row cut out wide enough for the widest mark.
    const QImage image = log.memo->viewport()->grab().toImage();
    const QColor background = toQColor(kLogColor);
    const int rh = rowHeight(*log.memo);
    QList<QImage> cells;
    // Runs one past the last byte on purpose: the extra cell is the row with only a space, taken
    // off again below as the sample of an empty row.
    for (int row = 0; row <= int(bytes.size()); ++row)
        cells << image.copy(2, 1 + row * rh, 40, rh);
    const QImage space = cells.takeLast();
    for (int i = 0; i < cells.size(); ++i) {
        const QByteArray name = "byte 0x" + QByteArray::number(bytes[std::size_t(i)], 16);
        QVERIFY2(cells[i] != space, name);
        // 200 out of a possible 765 is far enough from the background to rule out a mark that is
        // drawn but faint.
        QVERIFY2(distance(strongestInk(cells[i], background), background) > 200, name + ": drawn in the text colour");
        // Compares each cell with all those before it, so every pair is checked once: no two bytes
        // may look alike to the operator.
        for (int j = 0; j < i; ++j)
            QVERIFY2(cells[i] != cells[j], name + " looks like 0x" + QByteArray::number(bytes[std::size_t(j)], 16));
    }

    // Readers and the clipboard keep one character per byte: the control
    // picture, or the code point of an unassigned byte.
    QCOMPARE(shown.size(), qsizetype(bytes.size()));
    QCOMPARE(shown[0], QChar(0x2400));
    QCOMPARE(shown[0x1B], QChar(0x241B));
    QCOMPARE(shown[0x20], QChar(0x2421));
    QCOMPARE(shown[0x21], QChar(0x0081));
    log.memo->SelectAll();
    // The LFs between entries are removed, and trimmed() takes away the last row's space. Neither
    // touches the marks, since the controls are already pictures and none of the unassigned bytes
    // counts as a space.
    QCOMPARE(log.memo->SelectedText().remove(u'\n').trimmed(), shown);

    // A mark takes the room it needs when rows wrap: a run of them breaks
    // into rows that each stay inside the text area.
    Log wide;
    QVERIFY(wide.show());
    // Sixty marks without a space between them, so the rows can break only between marks, and by
    // the width at which a mark is drawn.
    wide.memo->Append(ansiToQString(std::string(60, '\x1b')) + "\r\n");
    const int rows = wide.memo->LineCount();
    QVERIFY2(rows >= 3, qPrintable(QString::number(rows)));
    QCOMPARE(wide.memo->Text(), QString(60, QChar(0x241B)) + "\r\n");
    const QImage marks = wide.memo->viewport()->grab().toImage();
    for (int row = 0; row < rows; ++row) {
        // Finds the rightmost strongly inked column of the row. It stays -1 when nothing is drawn,
        // which fails the check just as a mark reaching past the text area does.
        int right = -1;
        for (int y = 1 + row * rh; y < 1 + (row + 1) * rh; ++y)
            for (int x = 0; x < marks.width(); ++x)
                if (distance(marks.pixel(x, y), background) > 200)
                    right = std::max(right, x);
        QVERIFY2(right > 0 && right < 2 + wide.memo->TextWidth(), qPrintable(QString::number(right)));
    }
}

// A byte that is no part of valid UTF-8 comes as U+DC00 + the byte: it is
// drawn as the byte's two hex digits, in the frame of an unassigned byte.
void TestMemo::invalidUtf8BytesAreMarks()
{
    // The first two units name the same byte, 0x81, once as invalid UTF-8 and once as unassigned
    // in the code page, and must look the same. The others must all differ from one another.
    const QList<char16_t> units = {0xDC81, 0x0081, 0xDCC0, 0xDCE9, 0xDCFF, 0x241B};
    Log log(QSize(160, 400), ssNone);
    for (char16_t u : units)
        log.memo->Append(QString(QChar(u)) + "\r\n");
    log.memo->Append(" \r\n");
    QVERIFY(log.show());
    for (int i = 0; i < units.size(); ++i)
        QCOMPARE(log.memo->Line(i), QString(QChar(units[i]))); // readers keep the code unit

    const QImage image = log.memo->viewport()->grab().toImage();
    const QColor background = toQColor(kLogColor);
    const int rh = rowHeight(*log.memo);
    QList<QImage> cells;
    for (int row = 0; row <= units.size(); ++row)
        cells << image.copy(2, 1 + row * rh, 40, rh);
    const QImage space = cells.takeLast();
    QCOMPARE(cells[0], cells[1]); // 0x81 invalid looks as the unassigned byte 0x81 does
    // Starts at 1 because cell 0 has just been found equal to cell 1. Including it in the
    // comparison of pairs would fail on the two that are meant to match.
    for (int i = 1; i < cells.size(); ++i) {
        const QByteArray name = "U+" + QByteArray::number(units[i], 16);
        QVERIFY2(cells[i] != space, name);
        QVERIFY2(distance(strongestInk(cells[i], background), background) > 200, name + ": drawn in the text colour");
        for (int j = 1; j < i; ++j)
            QVERIFY2(cells[i] != cells[j], name + " looks like U+" + QByteArray::number(units[j], 16));
    }
}

void TestMemo::textBeyondLatin1_data()
{
    QTest::addColumn<QString>("character");

    QTest::newRow("two bytes in UTF-8 (Latin-1)") << QStringLiteral("\u00e9");
    QTest::newRow("two bytes in UTF-8 (Greek)") << QStringLiteral("\u03a9");
    QTest::newRow("three bytes") << QStringLiteral("\u2713");
    QTest::newRow("four bytes: a surrogate pair") << QString::fromUtf16(u"\U0001F600");
}

// Any character is one unit: measured as the font (or Qt's fallback for it)
// measures it, never split by wrapping, stepped over whole by the caret.
void TestMemo::textBeyondLatin1()
{
    QFETCH(QString, character);

    Log log;
    // Without a caret the arrow keys scroll the view; with one they move through the text, which
    // the steps below depend on.
    log.memo->setHasCaret(true);
    log.memo->Append("ab" + character + "cd\r\n");
    QVERIFY(log.show());
    log.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&log.window));
    log.memo->setFocus();
    QTRY_VERIFY(log.memo->hasFocus());

    // Where each unit stands, as assistive technology is told.
    QAccessibleTextInterface *text = QAccessible::queryAccessibleInterface(log.memo)->textInterface();
    const int left = log.memo->viewport()->mapToGlobal(QPoint(0, 0)).x();
    // The offset just after the character, in UTF-16 code units: 3 for those of one unit and 4 for
    // the surrogate pair.
    const int after = 2 + int(character.size());
    const qreal w = widthOf(*log.memo, character);
    QVERIFY(w > 0);
    // Accessible rectangles are in screen coordinates, so the viewport's left edge is subtracted.
    // The left side is rounded down and the width up, so that the rectangle covers the whole
    // character.
    QCOMPARE(text->characterRect(2).left() - left, qFloor(2 + widthOf(*log.memo, "ab")));
    QCOMPARE(text->characterRect(2).width(), qMax(1, qCeil(w)));
    QCOMPARE(text->characterRect(after).left() - left, qFloor(2 + widthOf(*log.memo, "ab") + w));

    // The caret steps over the character whole, and selects it whole.
    QTest::keyClick(log.memo, Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(log.memo, Qt::Key_Right);
    QTest::keyClick(log.memo, Qt::Key_Right);
    QCOMPARE(text->cursorPosition(), 2);
    QTest::keyClick(log.memo, Qt::Key_Right, Qt::ShiftModifier);
    QCOMPARE(text->cursorPosition(), after);
    QCOMPARE(log.memo->SelectedText(), character);
    // Left without Shift drops the selection and puts the caret at its start, offset 2, rather
    // than stepping back from its end. Shift+Left then takes in the "b" before it.
    QTest::keyClick(log.memo, Qt::Key_Left);
    QTest::keyClick(log.memo, Qt::Key_Left, Qt::ShiftModifier);
    QCOMPARE(log.memo->SelectedText(), QStringLiteral("b"));

    // A word of them longer than a row breaks between characters, and every
    // row fits.
    log.memo->Clear();
    // No spaces at all, so every break falls inside the word and could separate the halves of a
    // surrogate pair.
    const QString entry = ("x" + character).repeated(120);
    log.memo->Append(entry + "\r\n");
    const QStringList r = rows(*log.memo);
    QVERIFY2(r.size() > 1, qPrintable(QString::number(r.size())));
    QCOMPARE(r.join(QString()), entry);
    for (const QString &row : r) {
        // A row that begins with a low surrogate or ends with a high one would mean that a pair
        // had been cut in two.
        QVERIFY2(!row.front().isLowSurrogate() && !row.back().isHighSurrogate(), qPrintable(row));
        QVERIFY2(widthOf(*log.memo, row) <= log.memo->TextWidth() + 0.01, qPrintable(row));
    }
}

void TestMemo::keyboardSelection_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("selected");

    const QStringList start{"Ctrl+Home"};
    const QStringList shiftRight5(5, "Shift+Right");
    QTest::newRow("Shift+Right from the start") << start + shiftRight5 << "Start";
    QTest::newRow("Shift+End to the end of the row") << start + QStringList{"Shift+End"}
                                                       << "Start listening on port 5001.";
    // From the start of row 0 the caret goes to the start of row 1, so the paragraph break is part
    // of the selection and appears as the final LF.
    QTest::newRow("Shift+Down to the next row") << start + QStringList{"Shift+Down"} << "Start listening on port 5001.\n";
    QTest::newRow("Shift+Ctrl+End to the end of the text")
        << start + QStringList{"Shift+Ctrl+End"} << "Start listening on port 5001.\nWaiting for clients...\nlast";
    // Home puts the caret before "last". The first Shift+Left crosses the whole CR LF in one step,
    // and the next two take the last two dots of the entry above.
    QTest::newRow("Shift+Left back over a paragraph break")
        << QStringList{"Ctrl+End", "Home", "Shift+Left", "Shift+Left", "Shift+Left"} << "..\n";
    // Shift+Ctrl+Home moves only the caret; the selection's fixed end stays where the first Shift
    // began, at the end of the text. So everything is selected, not just the part above the row
    // reached by Shift+Up.
    QTest::newRow("Shift+Up from the end, then Shift+Ctrl+Home")
        << QStringList{"Ctrl+End", "Shift+Up", "Shift+Ctrl+Home"}
        << "Start listening on port 5001.\nWaiting for clients...\nlast";
    // "St" is selected first. Right without Shift puts the caret at the selection's end, offset 2,
    // so the next Shift+Right selects the third letter, "a".
    QTest::newRow("an arrow without Shift drops the selection")
        << start + QStringList{"Shift+Right", "Shift+Right", "Right", "Shift+Right"} << "a";
    // Starting after the "S", the selection is "ta". Left returns to its start, offset 1, and
    // Shift+Right then selects only "t".
    QTest::newRow("Left without Shift goes to the selection's start")
        << start + QStringList{"Right", "Shift+Right", "Shift+Right", "Left", "Shift+Right"} << "t";
    QTest::newRow("Home goes to the start of the row") << start + QStringList{"Right", "Right", "Home", "Shift+Right"}
                                                         << "S";
    QTest::newRow("Shift+Home selects back to the row start")
        << QStringList{"Ctrl+Home", "Down", "End", "Shift+Home"} << "Waiting for clients...";
}

void TestMemo::keyboardSelection()
{
    QFETCH(QStringList, keys);
    QFETCH(QString, selected);

    Log log;
    log.memo->setHasCaret(true);
    log.memo->Append("Start listening on port 5001.\r\nWaiting for clients...\r\nlast\r\n");
    QVERIFY(log.show());
    log.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&log.window));
    log.memo->setFocus();
    QTRY_VERIFY(log.memo->hasFocus());
    // The keys go in one at a time, each acting on the caret and selection that the one before it
    // left.
    for (const QString &key : keys)
        QTest::keySequence(log.memo, QKeySequence(key));
    QCOMPARE(log.memo->SelectedText(), selected);
    if (selected.isEmpty())
        return;
    QGuiApplication::clipboard()->setText("before");
    QTest::keyClick(log.memo, Qt::Key_C, Qt::ControlModifier);
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), selected);
}

void TestMemo::caretShowsWithTheFocus()
{
    Log log;
    // Somewhere else for the focus to go. It is a child of the window, which deletes it, and it
    // lies below the memo, so the two do not overlap.
    auto *other = new QWidget(&log.window);
    other->setFocusPolicy(Qt::StrongFocus);
    other->setGeometry(0, 300, 10, 10);
    log.memo->Append("entry\r\n");
    QVERIFY(log.show());
    log.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&log.window));

    auto grabWithFocusOn = [&](QWidget *w) {
        w->setFocus();
        // Gives an empty image when the focus has not arrived within two seconds. changedColumns
        // turns that into {-1}, which matches no expected list, so a failed move of the focus
        // cannot pass for "nothing changed".
        if (!QTest::qWaitFor([w] { return w->hasFocus(); }, 2000))
            return QImage();
        return log.memo->viewport()->grab().toImage();
    };
    // Columns that differ between two images.
    auto changedColumns = [](const QImage &a, const QImage &b) {
        QList<int> columns;
        if (a.isNull() || b.isNull())
            return QList<int>{-1}; // the focus did not move
        for (int x = 0; x < a.width(); ++x)
            for (int y = 0; y < a.height(); ++y)
                if (a.pixel(x, y) != b.pixel(x, y)) {
                    // One differing pixel is enough, so the column is listed once however tall the
                    // difference is.
                    columns << x;
                    break;
                }
        return columns;
    };

    // Without a caret, as the about text is: the focus shows nothing.
    QCOMPARE(changedColumns(grabWithFocusOn(other), grabWithFocusOn(log.memo)), QList<int>());

    log.memo->setHasCaret(true);
    const QImage unfocused = grabWithFocusOn(other);
    const QImage focused = grabWithFocusOn(log.memo);
    // The caret is after the text, a line one pixel wide in the text colour.
    const int afterText = 2 + qFloor(widthOf(*log.memo, "entry"));
    // Exactly one column may differ, which checks the caret's place and its width at once, and
    // also that gaining the focus changes nothing else in the view.
    QCOMPARE(changedColumns(unfocused, focused), QList<int>{afterText});
    QCOMPARE(QColor(focused.pixel(afterText, 1 + rowHeight(*log.memo) / 2)), QColor(Qt::black));

    QTest::keyClick(log.memo, Qt::Key_Home);
    // At the start of the row the caret stands at x = 2, where the text begins. The comparison is
    // still with the picture taken without focus, so a caret left behind at the old place would
    // show up as a second column.
    QCOMPARE(changedColumns(unfocused, log.memo->viewport()->grab().toImage()), QList<int>{2});

    // A disabled memo loses the focus and shows no caret.
    log.memo->setEnabled(false);
    const QImage disabled = log.memo->viewport()->grab().toImage();
    // With the caret switched off the picture must stay the same, which proves that none was being
    // drawn while the memo was disabled.
    log.memo->setHasCaret(false);
    QCOMPARE(changedColumns(disabled, log.memo->viewport()->grab().toImage()), QList<int>());
}

PELLUM_TEST_MAIN(TestMemo)
#include "tst_memo.moc"
