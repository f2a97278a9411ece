/*
 * Feeds TLineBuffer sequences of byte reads and checks which lines come out, when the limit
 * strikes and what is left waiting. cases() writes a table of reads, expected events, expected
 * rest and settings, and Qt Test's data columns carry each row to a test function. feed() plays
 * the reads as listed, while sameLinesHoweverSplit() joins them and plays the same bytes cut at
 * other places. Both set up a new buffer from the row's settings before the first byte and run it
 * through feedReads(), which records what happens as texts such as line:abc or limit:81.
 */
#include "escape.h"
#include "platform/net/linebuffer.h"

#include <QTest>

#include <algorithm>
#include <vector>

namespace {

// Byte strings with embedded NULs stay whole.
QByteArray operator""_b(const char *s, std::size_t n)
{
    // The compiler passes the literal's full length, so a NUL in the middle counts; building from
    // the pointer alone would stop at the first NUL.
    return QByteArray(s, static_cast<qsizetype>(n));
}

// Does with each read what the connection does: append it, deliver every
// complete line, then enforce the limit on what is left. The connection
// closes after a limit event; the driver goes on, which shows that the
// buffer starts clean again.
QByteArrayList feedReads(TLineBuffer &buffer, const QByteArrayList &reads, int limit)
{
    QByteArrayList events;
    for (const QByteArray &read : reads) {
        buffer.append(read.constData(), static_cast<std::size_t>(read.size()));
        // A length of zero means that no complete line is left and ends the loop. The length
        // includes the line end, which is why expected lines carry their CR LF.
        while (const std::size_t length = buffer.nextLine()) {
            const std::string_view line = buffer.peek(length);
            // The text is copied out of the view before drop() gives the line's bytes back to the
            // buffer.
            events << "line:" + QByteArray(line.data(), static_cast<qsizetype>(line.size()));
            buffer.drop(length);
        }
        // The comparison is strict: with a limit of 80, 80 waiting bytes pass and 81 give
        // limit:81. It comes after the loop, so a complete line is delivered whatever its length.
        if (buffer.pendingSize() > static_cast<std::size_t>(limit)) {
            events << "limit:" + QByteArray::number(static_cast<qulonglong>(buffer.pendingSize()));
            buffer.clear();
        }
    }
    return events;
}

QString visible(const QByteArray &bytes)
{
    // The size is passed along with the pointer so that embedded NULs reach the escaping too.
    return QString::fromStdString(escapedBytes(std::string_view(bytes.constData(), std::size_t(bytes.size()))));
}

QString visible(const QByteArrayList &events)
{
    // One text for the whole list lets a failed comparison print all events at once, unprintable
    // bytes escaped.
    QStringList shown;
    for (const QByteArray &e : events)
        shown << visible(e);
    return shown.join(QLatin1String(" | "));
}

// The settings of a client connection unless a case says otherwise.
struct Settings
{
    // Rows fill these members by position, as in {80, false, "\r\n"}, and leave trailing ones at
    // their defaults. Reordering them would change the meaning of those rows.
    int limit = 80;
    bool editing = true;
    QByteArray lineEnd = "\r\n";
    bool utf8 = false;
};

struct Case
{
    const char *name;
    QByteArrayList reads;
    // In the notation of feedReads(): line: with the bytes delivered, or limit: with the number of
    // bytes that were waiting.
    QByteArrayList events;
    QByteArray pending; // what waits after the last read
    Settings settings;
};

std::vector<Case> cases()
{
    std::vector<Case> all;
    // Leaving out the last argument gives a row the default settings: limit 80, editing on, CR LF,
    // bytes rather than UTF-8.
    const auto row = [&all](const char *name, const QByteArrayList &reads, const QByteArrayList &events,
                            const QByteArray &pending, const Settings &s = {}) {
        all.push_back({name, reads, events, pending, s});
    };
    const QByteArray x80(80, 'x');

    // Line ends
    row("only CR LF", {"\r\n"}, {"line:\r\n"}, "");
    // The first CR is followed by another CR and so is data; the second one pairs with the LF. A
    // matcher that gives up after the first CR would miss this end.
    row("CR CR LF", {"abc\r\r\n"}, {"line:abc\r\r\n"}, "");
    row("LF CR LF", {"abc\n\r\n"}, {"line:abc\n\r\n"}, "");
    row("lone CR inside", {"ab\rcd\r\n"}, {"line:ab\rcd\r\n"}, "");
    row("lone LF inside", {"ab\ncd\r\n"}, {"line:ab\ncd\r\n"}, "");
    row("LF then CR LF in a later read", {"abc\n", "def\r\n"}, {"line:abc\ndef\r\n"}, "");
    row("CR and LF in two reads", {"abc\r", "\ndef"}, {"line:abc\r\n"}, "def");
    // The line end is matched in order, so LF followed by CR stays data even though both bytes are
    // there.
    row("LF CR across reads ends nothing", {"abc\n", "\rdef"}, {}, "abc\n\rdef");
    row("one byte per read", {"h", "i", "\r", "\n", "x"}, {"line:hi\r\n"}, "x");
    row("two lines in one read", {"one\r\ntwo\r\n"}, {"line:one\r\n", "line:two\r\n"}, "");
    row("two lines and the start of a third", {"one\r\ntwo\r\nthr"},
        {"line:one\r\n", "line:two\r\n"}, "thr");
    row("line completed, next started, both across reads", {"on", "e\r\ntw", "o\r", "\n"},
        {"line:one\r\n", "line:two\r\n"}, "");

    // The limit applies to what is left after the lines of a read
    row("80 waiting, then CR LF", {x80, "\r\n"}, {"line:" + x80 + "\r\n"}, "");
    row("80 waiting", {x80}, {}, x80);
    row("81 waiting", {x80 + "y"}, {"limit:81"}, "");
    // The CR may be half of a line end but counts as a waiting byte, which makes 81. Clearing
    // drops it, so the LF that follows finds no CR and waits alone.
    row("80 and CR, LF still to come", {x80 + "\r", "\n"}, {"limit:81"}, "\n");
    row("100 and CR LF in one read", {QByteArray(100, 'z') + "\r\n"},
        {"line:" + QByteArray(100, 'z') + "\r\n"}, "");
    // The first read leaves 90 bytes, over the limit, and they are dropped. The ten bytes of the
    // next read then form a line of their own.
    row("90 then the rest", {QByteArray(90, 'z'), QByteArray(10, 'z') + "\r\n"},
        {"limit:90", "line:" + QByteArray(10, 'z') + "\r\n"}, "");
    row("line then 81 more", {"hello\r\n" + QByteArray(81, 'y')}, {"line:hello\r\n", "limit:81"},
        "");
    // The backspace takes the 81st byte away before the limit is judged, and 80 is still allowed.
    row("limit counts only after editing", {QByteArray(81, 'y') + "\b"}, {}, QByteArray(80, 'y'));
    // 50 bytes wait, 100 exceed the limit and are cleared, and the third read starts again at 50.
    row("limit on the read that crosses it", {QByteArray(50, 'a'), QByteArray(50, 'b'), QByteArray(50, 'c')},
        {"limit:100"}, QByteArray(50, 'c'));

    // Backspace
    row("ab BS c", {"ab\bc\r\n"}, {"line:ac\r\n"}, "");
    row("BS first", {"\bx\r\n"}, {"line:x\r\n"}, "");
    row("BS first after a delivered line", {"a\r\n", "\bx\r\n"}, {"line:a\r\n", "line:x\r\n"},
        "");
    row("three BS after a", {"a\b\b\bx\r\n"}, {"line:x\r\n"}, "");
    row("BS in a later read", {"abc", "\bd\r\n"}, {"line:abd\r\n"}, "");
    row("BS run into an earlier read", {"abc", "\b\b\b\bz\r\n"}, {"line:z\r\n"}, "");
    row("BS after a line end in the same read", {"one\r\n\btwo\r\n"}, {"line:one\r\n", "line:two\r\n"}, "");
    // The backspace finds an empty new line and removes nothing, so the tab starts at column 0 and
    // becomes eight spaces.
    row("BS after a line end, then TAB", {"ab\r\n\b\tX"}, {"line:ab\r\n"}, "        X");
    // With the CR erased, the LF has nothing to pair with and stays as data.
    row("BS removes the CR of a line end", {"ab\r\b\n"}, {}, "ab\n");
    row("BS removes a CR of an earlier read", {"ab\r", "\b\n"}, {}, "ab\n");
    // Twenty backspaces use up the waiting bytes and the other five have no effect, as the line
    // before them has already been delivered.
    row("BS never reaches a delivered line", {"a\r\n" + QByteArray(20, 'x'), QByteArray(25, '\b') + "z\r\n"},
        {"line:a\r\n", "line:z\r\n"}, "");
    // Erasing the z makes the CR the last byte again, so the matcher has to take up a line end it
    // had already given up.
    row("BS leaves a CR last, LF in the same read", {"xy\rz\b\n"}, {"line:xy\r\n"}, "");
    row("BS leaves a CR last, LF in a later read", {"xy\rz", "\b\n"}, {"line:xy\r\n"}, "");

    // Tab
    row("a TAB b", {"a\tb\r\n"}, {"line:a       b\r\n"}, "");
    row("TAB first", {"\tb\r\n"}, {"line:        b\r\n"}, "");
    row("TAB after eight", {"abcdefgh\tX\r\n"}, {"line:abcdefgh        X\r\n"}, "");
    row("TAB after BS", {"abc\b\tX"}, {}, "ab      X");
    row("TAB in a later read", {"abc", "\tX"}, {}, "abc     X");
    row("TAB in the second line of a read", {"ab\r\n\tX\r\n"},
        {"line:ab\r\n", "line:        X\r\n"}, "");
    row("TAB in the third line of a read", {"a\r\nbcd\r\nef\tX\r\n"},
        {"line:a\r\n", "line:bcd\r\n", "line:ef      X\r\n"}, "");
    row("TAB after a line of an earlier read", {"ab\r\n", "\tX\r\n"},
        {"line:ab\r\n", "line:        X\r\n"}, "");
    // Nine bytes wait in the second line, so the tab fills up to column 16 with seven spaces.
    // Counting from the start of the read would give another number.
    row("TAB after a delivered line and a waiting part", {"ab\r\ncdefghijk", "\tX"},
        {"line:ab\r\n"}, "cdefghijk       X");
    // 50 less one plus 20 makes 69 bytes, and the next stop is 72, hence three spaces.
    row("BS and TAB far into a long read", {QByteArray(50, 'a') + "\b" + QByteArray(20, 'b') + "\t\r\n"},
        {"line:" + QByteArray(49, 'a') + QByteArray(20, 'b') + "   \r\n"}, "");
    row("TAB counts lone CR and LF", {"a\rb\nc\tX\r\n"}, {"line:a\rb\nc   X\r\n"}, "");
    // Ten tabs make exactly 80 spaces and may wait; the eleventh, in the next row, makes 88 and
    // exceeds the limit.
    row("ten tabs", {QByteArray(10, '\t')}, {}, QByteArray(80, ' '));
    row("eleven tabs", {QByteArray(11, '\t')}, {"limit:88"}, "");
    row("tabs past the limit with their line end", {QByteArray(20, '\t') + "\r\n"},
        {"line:" + QByteArray(160, ' ') + "\r\n"}, "");

    // Other bytes are kept
    row("DEL kept", {"a\x7f" "b\r\n"}, {"line:a\x7f" "b\r\n"}, "");
    row("NUL kept", {"a\0b\r\n"_b}, {"line:a\0b\r\n"_b}, "");
    // The last two bytes are backspace and tab with the high bit set; they must not be taken for
    // either.
    row("high bytes kept", {"\xe9\xff\x88\x89\r\n"}, {"line:\xe9\xff\x88\x89\r\n"}, "");
    // The lone backspace of the second read waits as an ordinary byte instead of being dropped at
    // the start of a line.
    row("editing off keeps BS and TAB", {"a\bb\tc\r\n", "\b"}, {"line:a\bb\tc\r\n"}, "\b",
        {80, false, "\r\n"});
    row("editing off, limit counts raw bytes", {QByteArray(11, '\t')}, {}, QByteArray(11, '\t'),
        {80, false, "\r\n"});

    // UTF-8 editing: a backspace takes a whole character, a tab counts characters
    const Settings utf8{80, true, "\r\n", true};
    row("UTF-8: BS after a two-byte character", {"h\xc3\xa9\bi\r\n"}, {"line:hi\r\n"}, "", utf8);
    row("UTF-8: BS after a three-byte character", {"ok\xe2\x9c\x93\b!\r\n"}, {"line:ok!\r\n"}, "", utf8);
    row("UTF-8: BS after a four-byte character", {"\xf0\x9f\x98\x80\bx\r\n"}, {"line:x\r\n"}, "", utf8);
    // The character's three bytes come in two reads and the backspace in a third, so the search
    // for its first byte has to go back over read boundaries.
    row("UTF-8: BS on a character of an earlier read", {"a\xe2\x9c", "\x93", "\b\r\n"}, {"line:a\r\n"}, "", utf8);
    // The last byte looks like the start of a longer character but has no continuation, so the
    // backspace takes it alone.
    row("UTF-8: BS after a byte that is no UTF-8", {"caf\xe9\bX\r\n"}, {"line:cafX\r\n"}, "", utf8);
    // Both continuation bytes go with one backspace, and the search for a first byte stops at the
    // line's start, short of the delivered line.
    row("UTF-8: BS takes stray continuations, not past the line's start", {"\xc3\xa9\r\n\x80\x80\b", "z\r\n"},
        {"line:\xc3\xa9\r\n", "line:z\r\n"}, "", utf8);
    // One character of three bytes counts as one column, whatever its width on a screen, leaving
    // seven spaces to fill.
    row("UTF-8: TAB after a wide character", {"\xe4\xb8\xad\tX\r\n"}, {"line:\xe4\xb8\xad       X\r\n"}, "", utf8);
    row("UTF-8: TAB after two-byte characters", {"\xc3\xa9\xc3\xa9\tX"}, {}, "\xc3\xa9\xc3\xa9      X", utf8);
    row("UTF-8: TAB after a TAB", {"\xe2\x9c\x93\t\xe2\x9c\x93", "\tX"}, {},
        "\xe2\x9c\x93       \xe2\x9c\x93       X", utf8);
    row("UTF-8: TAB after BS over a character", {"\xe2\x9c\x93\xe2\x9c\x93\b\tX"}, {}, "\xe2\x9c\x93       X", utf8);
    // Three characters are followed by five spaces. Six backspaces take those five and the
    // two-byte character, so the second tab starts after ab and adds six spaces.
    row("UTF-8: BS through a TAB's spaces and the character before", {"ab\xc3\xa9\t\b\b\b\b\b\b\tX"}, {},
        "ab      X", utf8);
    // 27 characters of three bytes are 81 bytes: far fewer than 80 characters, yet over the limit.
    row("UTF-8: the limit counts bytes", {QByteArray("\xe2\x9c\x93").repeated(27)}, {"limit:81"}, "", utf8);
    row("UTF-8: 80 bytes of two-byte characters wait", {QByteArray("\xc3\xa9").repeated(40)}, {},
        QByteArray("\xc3\xa9").repeated(40), utf8);
    row("bytes: BS takes one byte of a character", {"h\xc3\xa9\bi\r\n"}, {"line:h\xc3i\r\n"}, "");
    row("bytes: TAB counts a character's bytes", {"\xe4\xb8\xad\tX"}, {}, "\xe4\xb8\xad     X");

    // Other line ends
    row("LF line end", {"one\rtwo\nthree\n"}, {"line:one\rtwo\n", "line:three\n"}, "",
        {80, true, "\n"});
    // The third a breaks the match begun at the first one, but the last two are still a valid
    // start. Restarting the match from nothing would miss the b.
    row("line end with a repeated first byte", {"xaaab", "aab"}, {"line:xaaab", "line:aab"}, "",
        {80, true, "aab"});
    row("long line end split over reads", {"data<E", "N", "D>rest"}, {"line:data<END>"}, "rest",
        {80, true, "<END>"});
    // The X interrupts the line end; once it is erased, the four bytes before it count again and
    // the next byte completes them.
    row("BS makes room for a long line end", {"<ENDX", "\b>"}, {"line:<END>"}, "",
        {80, true, "<END>"});
    row("BS after a line end with a repeated first byte", {"xaab\bc"}, {"line:xaab"}, "c",
        {80, true, "aab"});
    row("CR LF is plain data under another line end", {"a\r\nb;"}, {"line:a\r\nb;"}, "",
        {80, true, ";"});

    // Long reads of lines around 64 bytes, each line end a little further
    // from its line's start, and ends the first byte of a line end does not
    // complete.
    {
        // The length includes the line end, so the lines run from 60 to 70 bytes in all. The
        // filling letter changes with the length, which shows bytes moved from one line to
        // another.
        const auto linesOf = [](int from, int to, const QByteArray &end) {
            QByteArrayList lines;
            for (int length = from; length <= to; ++length)
                lines << QByteArray(length - int(end.size()), char('a' + length % 26)) + end;
            return lines;
        };
        const auto events = [](const QByteArrayList &lines) {
            QByteArrayList all;
            for (const QByteArray &line : lines)
                all << "line:" + line;
            return all;
        };
        const QByteArrayList crlf = linesOf(60, 70, "\r\n");
        row("lines of 60 to 70 bytes in one read", {crlf.join() + "tail"}, events(crlf), "tail");
        const QByteArrayList lf = linesOf(60, 70, "\n");
        row("lines of 60 to 70 bytes, LF line end", {lf.join() + "tail"}, events(lf), "tail", {80, true, "\n"});
        // The CRs stand at offsets 10, 63 and 64, on both sides of the 64-byte mark, and the real
        // line end follows at 135.
        const QByteArray lateEnd = QByteArray(10, 'x') + "\r" + QByteArray(52, 'y') + "\r\r" + QByteArray(70, 'z') + "\r\n";
        row("lone CRs before a line end past 64 bytes", {lateEnd + QByteArray(70, 'w')}, {"line:" + lateEnd},
            QByteArray(70, 'w'));
        // After 61 bytes come three a and a b, so the line end starts at offset 62 and its b lies
        // at 64, beyond the mark.
        const QByteArray repeated = QByteArray(61, 'x') + "aaab";
        row("line end with a repeated first byte at 62", {repeated + QByteArray(70, 'y')}, {"line:" + repeated},
            QByteArray(70, 'y'), {80, true, "aab"});
    }

    // A line far longer than any read, in pieces that never end it early:
    // each CR is followed by 'c' and each LF preceded by 'd'.
    {
        const QByteArray pattern = "ab\rcd\nefgh";
        QByteArray whole;
        while (whole.size() < (1 << 20))
            whole += pattern;
        QByteArrayList pieces;
        // 4093 leaves a remainder of 3 when divided by the pattern's ten bytes, so the cuts move
        // through every position of the pattern, directly after a CR included.
        for (qsizetype at = 0; at < whole.size(); at += 4093)
            pieces << whole.mid(at, 4093);
        pieces << "\r\ntail";
        // In pieces the unfinished line has to wait, so the limit is raised to 2 MiB. The next row
        // keeps 80, because its line is complete within the read.
        row("1 MB line in pieces", pieces, {"line:" + whole + "\r\n"}, "tail", {2 << 20});
        row("1 MB line in one read", {whole + "\r\n"}, {"line:" + whole + "\r\n"}, "");
    }
    return all;
}

void addColumns()
{
    // The names and types here must agree with the QFETCH lines in fetchedCase(), and the order
    // with the values streamed in addRow().
    QTest::addColumn<QByteArrayList>("reads");
    QTest::addColumn<QByteArrayList>("events");
    QTest::addColumn<QByteArray>("pending");
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("editing");
    QTest::addColumn<QByteArray>("lineEnd");
    QTest::addColumn<bool>("utf8");
}

void addRow(const Case &c)
{
    QTest::newRow(c.name) << c.reads << c.events << c.pending << c.settings.limit << c.settings.editing
                          << c.settings.lineEnd << c.settings.utf8;
}

// The current row of the table.
Case fetchedCase()
{
    QFETCH(QByteArrayList, reads);
    QFETCH(QByteArrayList, events);
    QFETCH(QByteArray, pending);
    QFETCH(int, limit);
    QFETCH(bool, editing);
    QFETCH(QByteArray, lineEnd);
    QFETCH(bool, utf8);
    // The name stays empty because Qt Test reports the row's name itself.
    return {"", reads, events, pending, {limit, editing, lineEnd, utf8}};
}

TLineBuffer bufferFor(const Settings &settings)
{
    TLineBuffer buffer;
    buffer.setEditing(settings.editing);
    buffer.setUtf8(settings.utf8);
    buffer.setLineEnd(settings.lineEnd.toStdString());
    return buffer;
}

bool reachesLimit(const QByteArrayList &events)
{
    return std::any_of(events.begin(), events.end(), [](const QByteArray &e) { return e.startsWith("limit:"); });
}

// The same bytes as two reads cut at every position, and as one read per byte.
std::vector<QByteArrayList> everySplit(const QByteArray &bytes)
{
    // For n bytes this gives n + 1 cuts and one list of single bytes; abc gives five lists. The
    // cuts at 0 and at the end are the undivided read, since empty pieces are left out.
    std::vector<QByteArrayList> splits;
    for (qsizetype at = 0; at <= bytes.size(); ++at) {
        QByteArrayList two;
        for (const QByteArray &piece : {bytes.left(at), bytes.mid(at)})
            if (!piece.isEmpty())
                two << piece;
        splits.push_back(two);
    }
    QByteArrayList single;
    for (char b : bytes)
        single << QByteArray(1, b);
    splits.push_back(single);
    return splits;
}

} // namespace

// Qt Test calls each function ending in _data first and then runs the function of the same name
// once for each row it added.
class TestLineBuffer : public QObject
{
    Q_OBJECT

private slots:
    void feed_data();
    void feed();
    void sameLinesHoweverSplit_data();
    void sameLinesHoweverSplit();
};

void TestLineBuffer::feed_data()
{
    addColumns();
    for (const Case &c : cases())
        addRow(c);
}

void TestLineBuffer::feed()
{
    const Case c = fetchedCase();
    TLineBuffer buffer = bufferFor(c.settings);
    const QByteArrayList got = feedReads(buffer, c.reads, c.settings.limit);
    // The escaped texts are compared first for a readable failure, then the bytes themselves.
    QCOMPARE(visible(got), visible(c.events));
    QCOMPARE(got, c.events);

    const std::string_view rest = buffer.pending();
    // The size on its own and the size of the view must agree, as the limit is judged by the
    // former.
    QCOMPARE(buffer.pendingSize(), rest.size());
    QCOMPARE(QByteArray(rest.data(), static_cast<qsizetype>(rest.size())), c.pending);
}

// TCP keeps no read boundaries: every case that reaches no limit delivers
// its lines, and keeps its rest, however its bytes are split into reads. A
// split that does reach the limit (a long line in many small reads) is left
// out; the limit is judged per read on purpose.
void TestLineBuffer::sameLinesHoweverSplit_data()
{
    addColumns();
    // The work grows with the square of the length: 4096 bytes already mean 4097 cuts of 4096
    // bytes each. The megabyte rows are therefore kept out.
    for (const Case &c : cases())
        if (!reachesLimit(c.events) && c.reads.join().size() <= 4096)
            addRow(c);
}

void TestLineBuffer::sameLinesHoweverSplit()
{
    const Case c = fetchedCase();
    int compared = 0;
    for (const QByteArrayList &split : everySplit(c.reads.join())) {
        TLineBuffer buffer = bufferFor(c.settings);
        const QByteArrayList got = feedReads(buffer, split, c.settings.limit);
        if (reachesLimit(got))
            continue;
        const QString where = QStringLiteral("split ") + visible(split);
        QVERIFY2(got == c.events, qPrintable(where + QStringLiteral(": ") + visible(got)));
        const std::string_view rest = buffer.pending();
        QVERIFY2(QByteArray(rest.data(), static_cast<qsizetype>(rest.size())) == c.pending, qPrintable(where));
        ++compared;
    }
    // Without this, a row whose splits all reached the limit would pass with nothing compared.
    QVERIFY(compared > 0);
}

// The buffer needs no event loop, so no application object is created.
QTEST_APPLESS_MAIN(TestLineBuffer)
#include "tst_linebuffer.moc"
