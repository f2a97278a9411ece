// The text the log shows, as it leaves the program for a terminal.

#include "platform/base/ansi.h"
#include "platform/base/visibletext.h"
#include "platform/widgets/memo.h"
#include "testmain.h"

#include <QGuiApplication>
#include <QScopeGuard>
#include <QTest>
#include <string>

// The slots share one global, the text encoding. Those that change it put Windows-1252 back before
// they end, because the others never set it and expect its characters, such as the euro sign for
// 0x80. A slot ending in _data fills the table whose rows its namesake then checks one by one.
class TestVisibleText : public QObject
{
    Q_OBJECT

private slots:
    void terminalParts_data();
    void terminalParts();
    void sameCharactersAsTheLog();
    void terminalPartsByEncoding_data();
    void terminalPartsByEncoding();
    void typedTextByEncoding_data();
    void typedTextByEncoding();
    void appendTerminalLines_data();
    void appendTerminalLines();
    void appendTerminalLinesAgreesOnEveryPair_data();
    void appendTerminalLinesAgreesOnEveryPair();
};

namespace {

// What the standard output shows for an entry, built from terminalParts().
QByteArray linesFromParts(std::string_view entry, const QByteArray &prefix)
{
    QByteArray out;
    // An empty part still makes a line: the entry "a\r\n" with the prefix "> " gives "> a\n> \n".
    for (const QByteArray &part : ::terminalParts(entry))
        out += prefix + part + '\n';
    return out;
}

} // namespace

// The expected characters are those of Windows-1252. appendTerminalLines_data() takes these rows
// over, so a row added here is checked against both functions.
void TestVisibleText::terminalParts_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QList<QByteArray>>("parts");

    QTest::newRow("plain") << QByteArray("Waiting for clients...") << QList<QByteArray>{"Waiting for clients..."};
    QTest::newRow("empty entry is an empty line") << QByteArray("") << QList<QByteArray>{""};
    QTest::newRow("CR LF parts") << QByteArray("Error 10048 in function Bind\r\nAddress already in use")
                                 << QList<QByteArray>{"Error 10048 in function Bind", "Address already in use"};
    // CR LF stands between parts and does not close the last one, so one pair makes two parts.
    QTest::newRow("final CR LF adds an empty line") << QByteArray("a\r\n") << QList<QByteArray>{"a", ""};
    // Only a CR directly followed by LF divides. In the final "\n\r" the order is reversed, so
    // both come out as symbols within the one part.
    QTest::newRow("lone CR and LF stay") << QByteArray("a\rb\nc\n\r") << QList<QByteArray>{"a\u240db\u240ac\u240a\u240d"};
    QTest::newRow("escape sequence") << QByteArray("\x1b[2J\x1b]0;x\x07") << QList<QByteArray>{"\u241b[2J\u241b]0;x\u2407"};
    // The length is given because the constructor would otherwise stop at the NUL and leave the
    // entry empty.
    QTest::newRow("NUL and DEL") << QByteArray("\0\x7f", 2) << QList<QByteArray>{"\u2400\u2421"};
    // The five bytes to which Windows-1252 assigns no character; each gives one U+FFFD.
    QTest::newRow("C1 bytes") << QByteArray("\x81\x8d\x8f\x90\x9d") << QList<QByteArray>{"\ufffd\ufffd\ufffd\ufffd\ufffd"};
    QTest::newRow("code page") << QByteArray("\x80\x9f\xa0\xe9\xff") << QList<QByteArray>{"\u20ac\u0178\u00a0\u00e9\u00ff"};
}

void TestVisibleText::terminalParts()
{
    QFETCH(QByteArray, entry);
    QFETCH(QList<QByteArray>, parts);
    // The leading :: reaches the free function; without it the name would mean this slot.
    QCOMPARE(::terminalParts(std::string_view(entry.constData(), std::size_t(entry.size()))), parts);
}

// Every byte as the log's own copy shows it, but the five that would be C1
// controls on a terminal.
void TestVisibleText::sameCharactersAsTheLog()
{
    std::string bytes;
    for (int b = 0; b < 256; ++b)
        bytes.push_back(char(b)); // LF comes before CR: no line end among them

    TMemo memo;
    memo.Append(ansiToQString(bytes) + QStringLiteral("\r\n"));
    // Takes off the CR LF added to the entry, so that position b belongs to byte b here as it does
    // in the terminal's text.
    const QString logged = memo.Text().chopped(2);
    const QList<QByteArray> parts = ::terminalParts(bytes);
    QCOMPARE(parts.size(), 1);
    const QString out = QString::fromUtf8(parts.first());
    // Checked before the loop, since at(b) needs a valid position in both strings.
    QCOMPARE(out.size(), logged.size());
    for (int b = 0; b < 256; ++b) {
        const bool c1 = b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
        if (c1) {
            // The log keeps the control character itself, where the terminal gets U+FFFD in its
            // place.
            QCOMPARE(logged.at(b).unicode(), char16_t(b));
            QCOMPARE(out.at(b), QChar::ReplacementCharacter);
        } else {
            QVERIFY2(out.at(b) == logged.at(b), qPrintable(QStringLiteral("byte 0x%1").arg(b, 2, 16, QLatin1Char('0'))));
        }
    }
}

void TestVisibleText::terminalPartsByEncoding_data()
{
    QTest::addColumn<int>("encoding");
    QTest::addColumn<QByteArray>("entry");
    // The expected parts joined with LF, which the test splits again: a CR LF in the entry is a
    // single LF here.
    QTest::addColumn<QByteArray>("written");
    const int utf8 = int(TTextEncoding::Utf8), latin1 = int(TTextEncoding::Latin1);
    QTest::newRow("utf-8: one to four bytes") << utf8 << QByteArray("a\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80")
                                               << QByteArray("a\u00e9\u2713\U0001f600");
    // The first and last characters of the two, three and four byte forms, and those on either
    // side of the surrogates. The two byte form starts at U+00A0, as the C1 controls below it
    // would be replaced.
    QTest::newRow("utf-8: the ends of the ranges")
        << utf8 << QByteArray("\xc2\xa0\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf")
        << QByteArray("\u00a0\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010ffff");
    // Each byte of a malformed sequence gives its own U+FFFD: 2 + 2 + 3 + 4 bytes make 11.
    QTest::newRow("utf-8: overlong forms") << utf8 << QByteArray("\xc0\x80\xc1\xbf\xe0\x9f\xbf\xf0\x8f\xbf\xbf")
                                            << QByteArray("\ufffd").repeated(11);
    // U+D800 in three bytes, U+110000 in four, then two bytes that start nothing: 9 in all.
    QTest::newRow("utf-8: surrogates and past U+10FFFF") << utf8 << QByteArray("\xed\xa0\x80\xf4\x90\x80\x80\xf5\xff")
                                                         << QByteArray("\ufffd").repeated(9);
    // The x that breaks off the first sequence must survive: three replacements before it, two for
    // the cut end.
    QTest::newRow("utf-8: a cut sequence, then ASCII") << utf8 << QByteArray("\xf0\x9f\x98x\xe2\x9c") << QByteArray("\ufffd\ufffd\ufffdx\ufffd\ufffd");
    QTest::newRow("utf-8: stray continuations") << utf8 << QByteArray("\x80\xbf\xc3\xa9\xa9") << QByteArray("\ufffd\ufffd\u00e9\ufffd");
    // C2 80 and C2 9F are well formed, so each pair gives one U+FFFD, not one per byte as
    // malformed input does.
    QTest::newRow("utf-8: C1 and control bytes") << utf8 << QByteArray("\xc2\x80\xc2\x9f\x1b\x7f") << QByteArray("\ufffd\ufffd\u241b\u2421");
    QTest::newRow("utf-8: CR LF parts") << utf8 << QByteArray("\xe2\x9c\x93\r\n\xe2\x9c\x93") << QByteArray("\u2713\n\u2713");
    // 0x80 is a C1 control here, not the euro sign it is in Windows-1252.
    QTest::newRow("iso-8859-1: C1 bytes, then Latin-1") << latin1 << QByteArray("\x80\x85\x9f\xa0\xa4\xe9\xff")
                                                         << QByteArray("\ufffd\ufffd\ufffd\u00a0\u00a4\u00e9\u00ff");
}

void TestVisibleText::terminalPartsByEncoding()
{
    QFETCH(int, encoding);
    QFETCH(QByteArray, entry);
    QFETCH(QByteArray, written);
    setTextEncoding(TTextEncoding(encoding));
    const QList<QByteArray> parts = ::terminalParts(std::string_view(entry.constData(), std::size_t(entry.size())));
    // Put back before the comparison, because a failing QCOMPARE returns at once and would leave
    // the encoding set for later tests.
    setTextEncoding(TTextEncoding::Windows1252);
    QCOMPARE(parts, written.split('\n'));
}

void TestVisibleText::typedTextByEncoding_data()
{
    QTest::addColumn<int>("encoding");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("bytes");
    const int windows = int(TTextEncoding::Windows1252), utf8 = int(TTextEncoding::Utf8), latin1 = int(TTextEncoding::Latin1);
    // An e acute, the euro sign, the control U+0085 and an emoji outside the BMP, which is a
    // surrogate pair in the QString.
    const QString text = QString::fromUtf8("\xc3\xa9\xe2\x82\xac\xc2\x85\xf0\x9f\x98\x80");
    // U+0085 has no byte here, as 0x85 stands for the ellipsis. The emoji's two surrogates become
    // one question mark.
    QTest::newRow("windows-1252") << windows << text << QByteArray("\xe9\x80??");
    QTest::newRow("utf-8") << utf8 << text << QByteArray("\xc3\xa9\xe2\x82\xac\xc2\x85\xf0\x9f\x98\x80");
    // The reverse of the code page: U+0085 has its byte, the euro sign has none.
    QTest::newRow("iso-8859-1") << latin1 << text << QByteArray("\xe9?\x85?");
    // A lone surrogate is no character: never sent as invalid UTF-8.
    QTest::newRow("utf-8: lone surrogates") << utf8 << QString(QChar(0xDCE9)) + QChar(0xD83D) + u'x' << QByteArray("??x");
}

void TestVisibleText::typedTextByEncoding()
{
    QFETCH(int, encoding);
    QFETCH(QString, typed);
    QFETCH(QByteArray, bytes);
    setTextEncoding(TTextEncoding(encoding));
    const std::string sent = qStringToAnsi(typed);
    // Read back before the encoding is reset, so both directions use the same one.
    const QString back = ansiToQString(QByteArray::fromStdString(sent).toStdString());
    setTextEncoding(TTextEncoding::Windows1252);
    QCOMPARE(QByteArray::fromStdString(sent), bytes);
    if (!bytes.contains('?'))
        QCOMPARE(back, typed); // what could be sent reads back the same
}

void TestVisibleText::appendTerminalLines_data()
{
    // Called first because it also adds the columns that the rows below fill.
    terminalParts_data();
    QTest::newRow("CR at the end") << QByteArray("a\r") << QList<QByteArray>{"a\u240d"};
    // Only the second CR belongs to the line end; the first is shown as a symbol.
    QTest::newRow("CR CR LF") << QByteArray("a\r\r\nb") << QList<QByteArray>{"a\u240d", "b"};
    QTest::newRow("CR LF CR LF") << QByteArray("\r\n\r\n") << QList<QByteArray>{"", "", ""};
}

void TestVisibleText::appendTerminalLines()
{
    QFETCH(QByteArray, entry);
    QFETCH(QList<QByteArray>, parts);
    const std::string_view bytes(entry.constData(), std::size_t(entry.size()));
    for (const QByteArray &prefix : {QByteArray(), QByteArray("2026-12-18T23:01:02.345+01:00 ")}) {
        QByteArray expected;
        for (const QByteArray &part : parts)
            expected += prefix + part + '\n';
        // Appended behind what is there already.
        QByteArray out("before\n");
        ::appendTerminalLines(out, bytes, std::string_view(prefix.constData(), std::size_t(prefix.size())));
        // The text put there beforehand must still lead, which shows that the function adds to the
        // buffer and does not replace it.
        QCOMPARE(out, "before\n" + expected);
    }
}

// Every byte, alone and beside every other, as terminalParts() shows it:
// the table and the line ends together. The fast copy is the same code in
// every encoding: every pair is tried in the code page; in the others, each
// byte in each place, a printable one after it.
void TestVisibleText::appendTerminalLinesAgreesOnEveryPair_data()
{
    QTest::addColumn<int>("encoding");
    QTest::newRow("windows-1252") << int(TTextEncoding::Windows1252);
    QTest::newRow("utf-8") << int(TTextEncoding::Utf8);
    QTest::newRow("iso-8859-1") << int(TTextEncoding::Latin1);
}

void TestVisibleText::appendTerminalLinesAgreesOnEveryPair()
{
    // The conversion asks nothing of the platform, and the pairs take long.
    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        QSKIP("bytes convert alike everywhere; the pairs are checked on the offscreen platform");
    QFETCH(int, encoding);
    setTextEncoding(TTextEncoding(encoding));
    // A guard, because the comparisons and QFAIL below can return from inside the loops.
    const auto restore = qScopeGuard([] { setTextEncoding(TTextEncoding::Windows1252); });
    // Must equal the literal passed to appendTerminalLines() below, or every comparison fails.
    const QByteArray prefix("> ");
    QByteArray out;
    for (int a = 0; a < 256; ++a) {
        const char one[] = {char(a)};
        out.clear();
        ::appendTerminalLines(out, std::string_view(one, 1), "> ");
        QCOMPARE(out, linesFromParts(std::string_view(one, 1), prefix));
        for (int b = 0; b < 256; ++b) {
            // Leaves one partner per byte in the other encodings: 256 pairs at six places, against
            // 65536 pairs in the code page.
            if (encoding != int(TTextEncoding::Windows1252) && b != 'x')
                continue;
            // Inside a run of printable bytes, within a block of sixteen or
            // of eight and across two, where the copy takes whole blocks,
            // and in the last few bytes, which it takes as the last sixteen.
            for (std::size_t at : {std::size_t(1), std::size_t(7), std::size_t(15), std::size_t(21), std::size_t(30),
                                   std::size_t(39)}) {
                // 42 bytes: the pair reaches index 40 at most, so a printable byte always follows
                // it. Places 7 and 15 straddle the borders at 8 and 16, and 39 lies in the last
                // sixteen, which begin at 26.
                std::string entry = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEF";
                entry[at] = char(a);
                entry[at + 1] = char(b);
                out.clear();
                ::appendTerminalLines(out, entry, "> ");
                // Compared by hand so that a failure names the two bytes and their place.
                if (out != linesFromParts(entry, prefix))
                    QFAIL(qPrintable(QStringLiteral("bytes 0x%1 0x%2 at %3")
                                         .arg(a, 2, 16, QLatin1Char('0'))
                                         .arg(b, 2, 16, QLatin1Char('0'))
                                         .arg(at)));
            }
        }
    }
}

PELLUM_TEST_MAIN(TestVisibleText)
#include "tst_visibletext.moc"
