// The memo's row model on its own: wrapping to a measured width, deleting
// rows from the top, and positions and the selection across a trim.

#include "platform/base/ansi.h"
#include "platform/base/visibletext.h"
#include "platform/widgets/memorows.h"

#include <QRandomGenerator>
#include <QTest>

namespace {

// Every unit is one wide, but "W" three and a surrogate pair two, so rows
// can be worked out by hand.
const QString kSmile = QString::fromUtf16(u"\U0001F600");
const QString kCool = QString::fromUtf16(u"\U0001F60E"); // the same high surrogate

qreal measure(QStringView unit)
{
    return unit == kCool ? 4 : unit.size() == 2 ? 2 : unit[0] == u'W' ? 3 : 1;
}

// Widths that 64ths of a pixel cannot hold, as no font gives them: the model
// rounds them once, to the 64ths it keeps.
qreal thirds(QStringView unit)
{
    return measure(unit) / 3;
}

QStringList rowsOf(const TMemoRows &rows)
{
    QStringList out;
    for (int i = 0; i < rows.rowCount(); ++i)
        out << rows.row(i);
    return out;
}

// What every state of the model must keep.
bool consistent(const TMemoRows &rows)
{
    return rows.characterCount() == rows.text().size() && rows.row(rows.rowCount()).isEmpty();
}

} // namespace

Q_DECLARE_METATYPE(TMemoPosition)

class TestMemoRows : public QObject
{
    Q_OBJECT

private slots:
    void wrap_data();
    void wrap();
    void rewrapKeepsTheText();
    void ansiLineIsItsTextAppended_data();
    void ansiLineIsItsTextAppended();
    void longFloodTrimmed_data();
    void longFloodTrimmed();
    void bytesKeptAcrossGivingBack();
    void deleteFirstRow_data();
    void deleteFirstRow();
    void positionsAcrossTrim_data();
    void positionsAcrossTrim();
    void offsetsInText();
    void caretSteps();
};

void TestMemoRows::wrap_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::addColumn<QStringList>("rows");

    QTest::newRow("fits") << "hello" << 10 << QStringList{"hello"};
    QTest::newRow("exactly the width") << "abcde" << 5 << QStringList{"abcde"};
    QTest::newRow("breaks after the last space that fits")
        << "aaa bbb ccc ddd" << 8 << QStringList{"aaa bbb ", "ccc ddd"};
    QTest::newRow("spaces hang on the row") << "aaaa      bbbb" << 6 << QStringList{"aaaa      ", "bbbb"};
    QTest::newRow("a word longer than a row breaks where it must")
        << "abcdefghijkl" << 5 << QStringList{"abcde", "fghij", "kl"};
    QTest::newRow("long word after a short one") << "ab cdefghijk" << 5 << QStringList{"ab ", "cdefg", "hijk"};
    QTest::newRow("widths are measured, not counted") << "aWWb" << 7 << QStringList{"aWW", "b"};
    QTest::newRow("a unit wider than the row takes a row alone") << "WW" << 2 << QStringList{"W", "W"};
    QTest::newRow("a surrogate pair is never split")
        << "a" + kSmile + kSmile << 2 << QStringList{"a", kSmile, kSmile};
    QTest::newRow("each surrogate pair measured by its code point")
        << kSmile + kCool << 5 << QStringList{kSmile, kCool};
    QTest::newRow("characters beyond Latin-1") << QStringLiteral("\u2713\u2713 \u00e9\u20ac") << 3
                                                 << QStringList{QStringLiteral("\u2713\u2713 "), QStringLiteral("\u00e9\u20ac")};
    QTest::newRow("CR LF ends a paragraph") << "one\r\ntwo\r\n" << 10 << QStringList{"one", "two"};
    QTest::newRow("empty paragraphs are rows") << "\r\n\r\nx" << 10 << QStringList{"", "", "x"};
    QTest::newRow("other control characters are pictures")
        << QStringLiteral("a\tb\rc\x1b\x7f") << 10 << QStringList{QStringLiteral("a\u2409b\u240Dc\u241B\u2421")};
    QTest::newRow("empty text adds nothing") << "" << 10 << QStringList{};
}

void TestMemoRows::wrap()
{
    QFETCH(QString, text);
    QFETCH(int, width);
    QFETCH(QStringList, rows);

    TMemoRows model;
    model.setMeasure(measure, width);
    model.append(text);
    QCOMPARE(rowsOf(model), rows);
    QVERIFY(consistent(model));

    model.setWordWrap(false);
    QCOMPARE(model.rowCount(), int(model.text().count(u"\r\n")));
}

void TestMemoRows::rewrapKeepsTheText()
{
    TMemoRows model;
    model.setMeasure(measure, 20);
    model.append(u"the quick brown fox jumps over the lazy dog\r\nend\r\n");
    const QString text = model.text();
    QCOMPARE(model.rowCount(), 4);
    model.setWrapWidth(8);
    QCOMPARE(rowsOf(model), (QStringList{"the ", "quick ", "brown ", "fox ", "jumps ", "over the ", "lazy dog", "end"}));
    QCOMPARE(model.text(), text);
    QCOMPARE(model.firstRowOf(model.lastSerial()), 7);
    model.setWrapWidth(20);
    QCOMPARE(model.rowCount(), 4);
}

void TestMemoRows::ansiLineIsItsTextAppended_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qreal>("width");
    QTest::addColumn<bool>("inThirds");

    QTest::newRow("fits") << QByteArray("hello") << qreal(10) << false;
    QTest::newRow("exactly the width") << QByteArray("abcde") << qreal(5) << false;
    QTest::newRow("one over the width") << QByteArray("abcdef") << qreal(5) << false;
    QTest::newRow("wraps at spaces") << QByteArray("aaa bbb ccc ddd eee") << qreal(8) << false;
    QTest::newRow("widths measured") << QByteArray("aWWb WWW aW") << qreal(7) << false;
    QTest::newRow("wider than a row alone") << QByteArray("WW W") << qreal(2) << false;
    QTest::newRow("CR LF inside") << QByteArray("one\r\ntwo three") << qreal(5) << false;
    QTest::newRow("CR LF at the end: an empty row after") << QByteArray("one\r\n") << qreal(10) << false;
    QTest::newRow("empty: one empty row") << QByteArray() << qreal(10) << false;
    QTest::newRow("lone CR and LF are pictures") << QByteArray("a\rb\nc\r") << qreal(10) << false;
    QTest::newRow("controls and unassigned bytes")
        << QByteArray("a\tb\x1b\x7f\x81\x8d\x8f\x90\x9d c\0d", 14) << qreal(4) << false;
    QTest::newRow("the code page's letters") << QByteArray("\x80\x8a\x9f \xe9\xff") << qreal(3) << false;
    QTest::newRow("a width between pixels") << QByteArray("aaa bbb ccc") << qreal(4.5) << false;
    QTest::newRow("widths in thirds") << QByteArray("aaa bbb WWW c") << qreal(1.5) << true;
    QTest::newRow("a word carried over, then wrapped again") << QByteArray("a bbbb cc ddddddd e") << qreal(5) << false;
    QTest::newRow("controls past sixteen plain bytes")
        << QByteArray("0123456789abcdef ghij\x1b\x80\x7f klmnopqrstuvwxyz0123\t") << qreal(6) << false;
    QTest::newRow("spaces past the width hang") << QByteArray("ab      cd  ") << qreal(3) << false;
    QTest::newRow("one unit past the end alone") << QByteArray("aW") << qreal(1) << false;
    QTest::newRow("thirds, exactly the width") << QByteArray("aaa") << qreal(1) << true;
}

// Bytes appended as a line give what their text and a CR LF give, in every
// row and at every step of a trim.
void TestMemoRows::ansiLineIsItsTextAppended()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qreal, width);
    QFETCH(bool, inThirds);

    for (const bool wordWrap : {true, false}) {
        TMemoRows text, ansi;
        for (TMemoRows *model : {&text, &ansi}) {
            model->setMeasure(inThirds ? thirds : measure, width);
            model->setWordWrap(wordWrap);
            model->append(u"before\r\n");
        }
        const std::string_view view(bytes.constData(), std::size_t(bytes.size()));
        const qsizetype added = text.append(ansiToQString(view) + QStringLiteral("\r\n"));
        QCOMPARE(ansi.appendAnsiLine(view), added);
        QCOMPARE(ansi.text(), text.text());
        while (!text.isEmpty()) {
            QCOMPARE(rowsOf(ansi), rowsOf(text));
            QVERIFY(consistent(ansi));
            text.deleteFirstRow();
            ansi.deleteFirstRow();
        }
        QVERIFY(ansi.isEmpty());
    }
}

void TestMemoRows::longFloodTrimmed_data()
{
    QTest::addColumn<bool>("inThirds");
    QTest::addColumn<qreal>("width");
    QTest::addColumn<int>("singleRowEvery"); // 0: never
    QTest::addColumn<int>("lookEvery");

    QTest::newRow("whole widths") << false << qreal(23) << 7 << 997;
    QTest::newRow("widths in thirds, a width between pixels") << true << qreal(7.5) << 7 << 997;
    QTest::newRow("narrower than most words") << false << qreal(3) << 7 << 997;
    // A thousand entries and more come and go as bytes before anything reads
    // the text, and the bytes kept for them are given back now and then: with
    // these figures some looks fall while entries kept across that are alive.
    QTest::newRow("seldom looked at") << false << qreal(23) << 0 << 1100;
}

// Long enough that the text's storage is given back many times over, with
// trims that cut wrapped entries: both ways in keep the same rows, and the
// text is always the end of everything appended.
void TestMemoRows::longFloodTrimmed()
{
    QFETCH(bool, inThirds);
    QFETCH(qreal, width);
    QFETCH(int, singleRowEvery);
    QFETCH(int, lookEvery);

    QRandomGenerator random(20261219);
    TMemoRows text, ansi;
    for (TMemoRows *model : {&text, &ansi})
        model->setMeasure(inThirds ? thirds : measure, width);
    QString all;
    for (int entry = 0; entry < 20000; ++entry) {
        QByteArray bytes(int(random.bounded(0, 90)), Qt::Uninitialized);
        for (char &b : bytes) {
            const quint32 r = random.bounded(100);
            b = r < 15 ? ' ' : r < 18 ? 'W' : r < 20 ? char(random.bounded(256)) : char('a' + r % 26);
            if (b == '\r' || b == '\n') // a paragraph's end, which the text below leaves out
                b = '\t';
        }
        const std::string_view view(bytes.constData(), std::size_t(bytes.size()));
        while (text.rowCount() > 200) {
            QCOMPARE(ansi.deleteFirstRows(50), text.deleteFirstRows(50));
            if (singleRowEvery > 0 && entry % singleRowEvery == 0) { // a single row, which may cut an entry
                text.deleteFirstRow();
                ansi.deleteFirstRow();
            }
        }
        const QString shown = ansiToQString(view) + QStringLiteral("\r\n");
        all += controlPictures(QStringView(shown).chopped(2));
        all += u"\r\n";
        QCOMPARE(ansi.appendAnsiLine(view), text.append(shown));
        QCOMPARE(ansi.rowCount(), text.rowCount());
        QCOMPARE(ansi.characterCount(), text.characterCount());
        QVERIFY(ansi.collapseToEnd() == text.collapseToEnd());
        QCOMPARE(ansi.caret(), text.caret());
        if (entry % lookEvery == 0 || entry == 19999) {
            QCOMPARE(ansi.lastSerial(), text.lastSerial());
            QCOMPARE(rowsOf(ansi), rowsOf(text));
            QVERIFY(consistent(ansi));
            QVERIFY(consistent(text));
            QVERIFY(all.endsWith(ansi.text()));
            QCOMPARE(text.text(), ansi.text());
        }
    }
}

// The bytes of a thousand and more short lines that a trim took are given
// back while longer lines stay: those move down over where the short ones
// were, and must still read as themselves when first looked at.
void TestMemoRows::bytesKeptAcrossGivingBack()
{
    TMemoRows model;
    model.setMeasure(measure, 23);
    QStringList expected;
    for (int entry = 0; entry < 1300; ++entry) {
        const std::string line = entry < 1100 ? "s" : "long line " + std::to_string(entry);
        while (model.rowCount() > 200)
            model.deleteFirstRows(50);
        model.appendAnsiLine(line);
        expected.append(QString::fromStdString(line));
    }
    const QStringList rows = rowsOf(model);
    QCOMPARE(rows, expected.mid(expected.size() - rows.size()));
    QVERIFY(rows.first().startsWith(u"long line "));
    QVERIFY(consistent(model));
}

void TestMemoRows::deleteFirstRow_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("deletes");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("removed");

    // Width 8 throughout.
    QTest::newRow("a one-row paragraph goes whole, with its CR LF")
        << "one\r\ntwo\r\n" << 1 << QStringList{"two"} << "one\r\n";
    QTest::newRow("only the first row of a wrapped entry")
        << "aaa bbb ccc ddd eee\r\ntail\r\n" << 1 << QStringList{"ccc ddd ", "eee", "tail"} << "aaa bbb ";
    QTest::newRow("two rows of a wrapped entry")
        << "aaa bbb ccc ddd eee\r\ntail\r\n" << 2 << QStringList{"eee", "tail"} << "aaa bbb ccc ddd ";
    QTest::newRow("row by row through a wrapped entry")
        << "aaa bbb ccc ddd eee\r\ntail\r\n" << 3 << QStringList{"tail"} << "aaa bbb ccc ddd eee\r\n";
    QTest::newRow("past the end: nothing more") << "x\r\n" << 3 << QStringList{} << "x\r\n";
    QTest::newRow("on an empty model: nothing") << "" << 1 << QStringList{} << "";
}

void TestMemoRows::deleteFirstRow()
{
    QFETCH(QString, text);
    QFETCH(int, deletes);
    QFETCH(QStringList, rows);
    QFETCH(QString, removed);

    TMemoRows model;
    model.setMeasure(measure, 8);
    model.append(text);
    QString gone;
    qsizetype count = 0;
    for (int i = 0; i < deletes; ++i)
        count += model.deleteFirstRow(&gone);
    QCOMPARE(rowsOf(model), rows);
    QCOMPARE(gone, removed);
    QCOMPARE(count, removed.size());
    QVERIFY(consistent(model));
    // The same in one call.
    TMemoRows atOnce;
    atOnce.setMeasure(measure, 8);
    atOnce.append(text);
    const int before = atOnce.rowCount();
    QString goneAtOnce;
    QCOMPARE(atOnce.deleteFirstRows(deletes, &goneAtOnce), std::min(deletes, before));
    QCOMPARE(rowsOf(atOnce), rows);
    QCOMPARE(goneAtOnce, removed);
    QCOMPARE(atOnce.text(), model.text());
    QVERIFY(consistent(atOnce));
    // The rest wraps as it would on its own.
    const QStringList kept = rowsOf(model);
    model.rewrap();
    QCOMPARE(rowsOf(model), kept);
}

void TestMemoRows::positionsAcrossTrim_data()
{
    QTest::addColumn<TMemoPosition>("anchor");
    QTest::addColumn<TMemoPosition>("caret");
    QTest::addColumn<int>("deletes");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<int>("caretOffset"); // in text() after the trim, -1: nowhere

    // Paragraphs 0 "aaa bbb ccc ddd" (rows "aaa bbb ", "ccc ddd"), 1 "ee ff", 2 "gg".
    QTest::newRow("selection after the trimmed row keeps its text")
        << TMemoPosition{1, 3} << TMemoPosition{2, 2} << 1 << "ff\ngg" << 18;
    QTest::newRow("inside the rest of a wrapped entry: offsets follow the cut")
        << TMemoPosition{0, 8} << TMemoPosition{0, 11} << 1 << "ccc" << 3;
    QTest::newRow("reaching into the deleted row keeps what is left")
        << TMemoPosition{0, 2} << TMemoPosition{1, 2} << 1 << "ccc ddd\nee" << 11;
    QTest::newRow("a whole deleted paragraph moves it to the start")
        << TMemoPosition{0, 4} << TMemoPosition{1, 1} << 2 << "e" << 1;
    QTest::newRow("everything deleted: nowhere")
        << TMemoPosition{1, 0} << TMemoPosition{2, 2} << 4 << "" << -1;
}

void TestMemoRows::positionsAcrossTrim()
{
    QFETCH(TMemoPosition, anchor);
    QFETCH(TMemoPosition, caret);
    QFETCH(int, deletes);
    QFETCH(QString, selected);
    QFETCH(int, caretOffset);

    // Row by row, and all in one call.
    for (const bool atOnce : {false, true}) {
        TMemoRows model;
        model.setMeasure(measure, 8);
        model.append(u"aaa bbb ccc ddd\r\nee ff\r\ngg\r\n");
        QCOMPARE(model.rowCount(), 4);
        QVERIFY(model.setSelection(anchor, caret));
        if (atOnce)
            QCOMPARE(model.deleteFirstRows(deletes), std::min(deletes, 4));
        else
            for (int i = 0; i < deletes; ++i)
                model.deleteFirstRow();
        QCOMPARE(model.selectedText(), selected);
        QCOMPARE(model.hasSelection(), !selected.isEmpty());
        QCOMPARE(model.caret().isValid(), caretOffset >= 0);
        if (caretOffset >= 0) {
            QCOMPARE(model.offsetOf(model.caret()), qsizetype(caretOffset));
            QCOMPARE(model.positionOf(caretOffset), model.caret());
        }
        QVERIFY(consistent(model));
        // New text after a trim is reached by the same positions.
        model.append(u"hh\r\n");
        QCOMPARE(model.row(model.rowCount() - 1), QStringLiteral("hh"));
        QCOMPARE(model.paragraphText(model.lastSerial()), QStringLiteral("hh"));
    }
}

void TestMemoRows::offsetsInText()
{
    TMemoRows model;
    model.setMeasure(measure, 8);
    model.append(u"ab\r\ncd\r\n");
    const QString text = model.text();
    QCOMPARE(text, QStringLiteral("ab\r\ncd\r\n"));
    // Every offset maps to a position and back, except inside a CR LF,
    // which ends its paragraph.
    for (int offset = 0; offset <= text.size(); ++offset) {
        const TMemoPosition pos = model.positionOf(offset);
        const bool inBreak = offset == 3 || offset == 7 || offset == 8;
        if (!inBreak)
            QCOMPARE(model.offsetOf(pos), qsizetype(offset));
    }
    QCOMPARE(model.positionOf(3), (TMemoPosition{0, 2}));
    QCOMPARE(model.positionOf(100), model.endPosition());
    QCOMPARE(model.positionOf(-5), model.startPosition());
}

void TestMemoRows::caretSteps()
{
    TMemoRows model;
    model.setMeasure(measure, 4);
    model.append(QString("ab" + kSmile + "\r\ncdef gh\r\n"));
    QCOMPARE(rowsOf(model), (QStringList{"ab" + kSmile, "cdef ", "gh"}));

    // A surrogate pair is one step; a paragraph break is one step.
    QList<TMemoPosition> walk{model.startPosition()};
    for (int i = 0; i < 30; ++i) {
        const TMemoPosition next = model.nextPosition(walk.last());
        if (next == walk.last())
            break;
        walk << next;
    }
    QCOMPARE(walk.size(), 4 + 8); // 0, 1, 2 and 4 in the first paragraph, 0 to 7 in the second
    QCOMPARE(walk[3], (TMemoPosition{0, 4}));
    QCOMPARE(walk[4], (TMemoPosition{1, 0}));
    QCOMPARE(model.previousPosition(walk[4]), walk[3]);
    QCOMPARE(model.previousPosition(walk[3]), walk[2]);
    QCOMPARE(model.previousPosition(model.startPosition()), model.startPosition());

    // The start of a wrapped row is on that row, or at the end of the one before.
    const TMemoPosition wrapped{1, 5};
    QCOMPARE(model.rowOf(wrapped), 2);
    QCOMPARE(model.rowOf(wrapped, true), 1);
    QCOMPARE(model.xOf(wrapped), 0.0);
    QCOMPARE(model.xOf(wrapped, true), 5.0);
    QCOMPARE(model.rowStart(1), (TMemoPosition{1, 0}));
    QCOMPARE(model.rowEnd(1), wrapped);
    QCOMPARE(model.positionAt(2, 1.6), (TMemoPosition{1, 7}));
    QCOMPARE(model.positionAt(0, 2.9), (TMemoPosition{0, 2})); // before the pair's middle
    QCOMPARE(model.positionAt(-1, 5), model.startPosition());
    QCOMPARE(model.positionAt(9, 0), model.endPosition());
    QCOMPARE(model.wordAt({1, 2}), std::pair(TMemoPosition{1, 0}, TMemoPosition{1, 4}));
    // An offset inside a pair (a reader counts code units) stands before it.
    QVERIFY(model.setSelection({0, 3}, {0, 3}));
    QCOMPARE(model.caret(), (TMemoPosition{0, 2}));
    // Collapsing to the end is setting both to the end, and says so once.
    QVERIFY(model.setSelection(model.startPosition(), {1, 2}));
    QVERIFY(model.collapseToEnd());
    QCOMPARE(model.anchor(), model.endPosition());
    QCOMPARE(model.caret(), model.endPosition());
    QVERIFY(!model.collapseToEnd());
    QVERIFY(!model.setSelection(model.endPosition(), model.endPosition()));
    model.clear();
    QVERIFY(!model.collapseToEnd());
    QVERIFY(!model.caret().isValid());
}

QTEST_GUILESS_MAIN(TestMemoRows)
#include "tst_memorows.moc"
