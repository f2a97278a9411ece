#include "service/fixture.h"

#include "platform/base/ansi.h"
#include "service/pellumclient.h"

#include <random>

// Hostile bytes from a real client into the window's log:
// whatever arrives is shown as data, never acted on, and a client that
// never ends its line is cut off without a byte of it logged.
class TestStressInput : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void hostileBytes_data();
    void hostileBytes();

private:
    std::unique_ptr<TForm1> form;
};

namespace {

const QString kLimitEntry = QStringLiteral("Line limit exceeded from 127.0.0.1. Closing.");
const QString kDisconnectPrefix = QStringLiteral("Client disconnecting: 127.0.0.1   Duration: ");

// A line as the log shows it: the code page, then control characters as
// their pictures.
QString shown(const QByteArray &line)
{
    QString text = ansiToQString(std::string_view(line.constData(), std::size_t(line.size())));
    for (QChar &c : text) {
        if (c.unicode() < 0x20)
            c = QChar(char16_t(0x2400 + c.unicode()));
        else if (c.unicode() == 0x7F)
            c = QChar(char16_t(0x2421));
    }
    return text;
}

// The line mode's editing of one unfinished line, byte by byte: a backspace
// takes the byte before it, a tab becomes spaces up to the next multiple of 8.
// False when some prefix would already end the line or pass the 80-byte limit
// (the bytes may arrive in any number of reads).
bool editLine(const QByteArray &bytes, QByteArray &pending)
{
    pending.clear();
    for (const char b : bytes) {
        if (b == '\b') {
            if (!pending.isEmpty())
                pending.chop(1);
        } else if (b == '\t') {
            pending.append(QByteArray(8 - pending.size() % 8, ' '));
        } else {
            pending.append(b);
        }
        if (pending.endsWith("\r\n") || pending.size() > 80)
            return false;
    }
    return true;
}

QByteArray stripLineEnd(QByteArray line)
{
    while (!line.isEmpty() && (line.endsWith('\r') || line.endsWith('\n')))
        line.chop(1);
    return line;
}

void addRow(const char *name, const QByteArrayList &sends, const QByteArrayList &lines, bool limit = false,
            int pauseMs = 20)
{
    QTest::newRow(name) << sends << pauseMs << lines << limit;
}

} // namespace

void TestStressInput::init()
{
    form = startConsole();
    QVERIFY(form);
}

void TestStressInput::cleanup()
{
    form.reset();
}

void TestStressInput::hostileBytes_data()
{
    QTest::addColumn<QByteArrayList>("sends");
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<QByteArrayList>("lines"); // as delivered, line ends stripped
    QTest::addColumn<bool>("limit");

    // Seeded random lines of up to 80 bytes, any byte values, ended by CR LF
    // only at the end; split into up to three sends.
    for (unsigned seed = 1; seed <= 10; ++seed) {
        std::mt19937 rng(seed * 7919u);
        QByteArray bytes, edited;
        do {
            bytes.resize(std::uniform_int_distribution<int>(1, 80)(rng));
            for (char &b : bytes)
                b = char(std::uniform_int_distribution<int>(0, 255)(rng));
        } while (!editLine(bytes, edited));
        QByteArrayList sends;
        qsizetype at = 0;
        const int pieces = std::uniform_int_distribution<int>(1, 3)(rng);
        for (int i = 1; i < pieces; ++i) {
            const qsizetype next = std::uniform_int_distribution<qsizetype>(at, bytes.size())(rng);
            sends << bytes.mid(at, next - at);
            at = next;
        }
        sends << bytes.mid(at) + "\r\n";
        const QByteArray name = "random " + QByteArray::number(seed) + " (" + QByteArray::number(bytes.size())
                                + " bytes in " + QByteArray::number(pieces) + " sends)";
        QTest::newRow(name.constData()) << sends << std::uniform_int_distribution<int>(0, 20)(rng)
                                        << QByteArrayList{stripLineEnd(edited)} << false;
    }

    QByteArray low, ascii, high, top;
    for (int b = 0x00; b < 0x40; ++b)
        low.append(char(b));
    for (int b = 0x40; b < 0x80; ++b)
        ascii.append(char(b));
    for (int b = 0x80; b < 0xC0; ++b)
        high.append(char(b));
    for (int b = 0xC0; b < 0x100; ++b)
        top.append(char(b));
    // 0x08 takes 0x07 away; the tab then stands at column 7: one space.
    addRow("bytes 00-3F", {low + "\r\n"}, {low.left(7) + ' ' + low.mid(10)});
    addRow("bytes 40-7F", {ascii + "\r\n"}, {ascii});
    addRow("bytes 80-BF", {high + "\r\n"}, {high});
    addRow("bytes C0-FF", {top + "\r\n"}, {top});
    addRow("NUL and FF", {QByteArray("\0\xff\0\xff", 4), QByteArray("a\0b\r\n", 5)},
           {QByteArray("\0\xff\0\xff" "a\0b", 7)});
    addRow("80 bytes FF", {QByteArray(80, '\xff') + "\r\n"}, {QByteArray(80, '\xff')});

    // Bytes that never end a line.
    QByteArrayList endless, lonelyCR, lonelyLF, pairs;
    for (int i = 0; i < 10; ++i)
        endless << QByteArray(1000, 'z');
    for (int i = 0; i < 5; ++i) {
        lonelyCR << QByteArray(1000, '\r');
        lonelyLF << QByteArray(1000, '\n');
    }
    addRow("10000 bytes, no line end", endless, {}, true, 5);
    addRow("5000 lone CR", lonelyCR, {}, true, 5);
    addRow("5000 lone LF", lonelyLF, {}, true, 5);
    addRow("60 LF, then 40 CR", {QByteArray("x") + QByteArray(60, '\n') + QByteArray(40, '\r')}, {}, true);
    addRow("a line, then 100 bytes without an end", {"ok\r\n" + QByteArray(100, 'x')}, {"ok"}, true);
    addRow("eleven tabs", {QByteArray(11, '\t')}, {}, true);

    // Line ends by the thousand: each CR LF an empty line.
    for (int i = 0; i < 3; ++i) {
        QByteArray thousand;
        for (int k = 0; k < 1000; ++k)
            thousand += "\r\n";
        pairs << thousand;
    }
    addRow("3000 CR LF", pairs, QByteArrayList(3000, QByteArray()));
    addRow("80 CR, then CR LF", {QByteArray(80, '\r') + "\r\n"}, {QByteArray()});

    // Editing in every position.
    addRow("backspace mid-line", {"ab\bc\r\n"}, {"ac"});
    addRow("backspace first", {"\bx\r\n"}, {"x"});
    addRow("backspaces past the start", {"a\b\b\bz\r\n"}, {"z"});
    addRow("backspace in a later send", {"abc", "\b\bZ\r\n"}, {"aZ"});
    addRow("backspace takes a CR", {"x\r\by\r\n"}, {"xy"});
    addRow("backspace after a line end in the same send", {"one\r\n\btwo\r\n"}, {"one", "two"});
    addRow("backspace at the end", {"end\b\r\n"}, {"en"});
    addRow("backspace as the whole line", {"\b\r\n"}, {""});
    addRow("tab first", {"\tx\r\n"}, {"        x"});
    addRow("tab at column 7", {"1234567\t8\r\n"}, {"1234567 8"});
    addRow("tab at column 8", {"12345678\t9\r\n"}, {"12345678        9"});
    addRow("tabs between words", {"a\tb\tc\r\n"}, {"a       b       c"});
    addRow("tab at the end", {"end\t\r\n"}, {"end     "});
    addRow("tab counts from its own line", {"ab\r\n\tX\r\n"}, {"ab", "        X"});
    addRow("tab, then backspace", {"a\t\bb\r\n"}, {"a      b"});
    addRow("backspace, then tab", {"abc\b\tX\r\n"}, {"ab      X"});
    addRow("ten tabs: 80 spaces", {QByteArray(10, '\t') + "\r\n"}, {QByteArray(80, ' ')});

    // Markup is text.
    addRow("bold tags", {"<b>bold</b>\r\n"}, {"<b>bold</b>"});
    addRow("entity", {"&lt;&amp;&#65;\r\n"}, {"&lt;&amp;&#65;"});
    addRow("image tag", {"<img src=x onerror=alert(1)>\r\n"}, {"<img src=x onerror=alert(1)>"});
    addRow("script", {"<script>alert('x')</script>\r\n"}, {"<script>alert('x')</script>"});
    addRow("quote and apostrophe", {"'\"'\r\n"}, {"'\"'"});
}

void TestStressInput::hostileBytes()
{
    QFETCH(QByteArrayList, sends);
    QFETCH(int, pauseMs);
    QFETCH(QByteArrayList, lines);
    QFETCH(bool, limit);

    // Counted at the handlers: a thousand entries do not fit in the log.
    QByteArrayList delivered;
    int limitEvents = 0;
    TWSocketServer *server = form->WSocketServer1;
    const auto originalConnect = server->OnClientConnect;
    RestoreOnExit restoreConnect(server->OnClientConnect);
    server->OnClientConnect = [&, originalConnect](TObject *s, TWSocketClient *c, std::uint16_t e) {
        originalConnect(s, c, e);
        const auto originalData = c->OnDataAvailable;
        c->OnDataAvailable = [&delivered, originalData](TObject *sender, std::uint16_t error) {
            originalData(sender, error);
            delivered << QByteArray::fromStdString(static_cast<TPellumClient *>(sender)->ReceivedLine);
        };
        const auto originalLimit = c->OnLineLimitExceeded;
        c->OnLineLimitExceeded = [&limitEvents, originalLimit](TObject *sender, int length, bool &clear) {
            ++limitEvents;
            originalLimit(sender, length, clear);
        };
    };

    Peer peer;
    QVERIFY(peer.connectTo(listenPort(*form)));
    QTRY_COMPARE(server->ClientCount(), 1);
    for (qsizetype i = 0; i < sends.size(); ++i) {
        const bool sent = peer.send(sends[i].toStdString());
        // Once cut off, the rest may find the connection gone.
        QVERIFY(sent || limit);
        if (i + 1 < sends.size())
            Peer::spin(pauseMs);
    }
    if (limit) {
        QVERIFY(peer.waitForEnd(5000));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), lines.size(), 10000);
        peer.closeNow();
    }
    QTRY_COMPARE(server->ClientCount(), 0);

    QCOMPARE(delivered.size(), lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i)
        QCOMPARE(delivered[i].toHex(' '), lines[i].toHex(' '));
    QCOMPARE(limitEvents, limit ? 1 : 0);

    QStringList expected;
    for (const QByteArray &line : lines)
        expected << QStringLiteral("Received from 127.0.0.1: '") + shown(line) + QLatin1Char('\'');
    if (limit)
        expected << kLimitEntry;
    const QStringList log = logLines(*form);
    QVERIFY(log.last().startsWith(kDisconnectPrefix));
    // A long run of entries is trimmed from the top of the log: its end is there.
    const qsizetype compared = std::min<qsizetype>(expected.size(), 40);
    if (expected.size() == compared) {
        QCOMPARE(log.size(), expected.size() + 4);
        QVERIFY(log[2].startsWith(QStringLiteral("Client connected. Remote: 127.0.0.1/")));
    }
    QCOMPARE(log.mid(log.size() - 1 - compared, compared), expected.mid(expected.size() - compared));
}

PELLUM_TEST_MAIN(TestStressInput)
#include "tst_stress_input.moc"
