// The text the log shows, as it leaves the program for a terminal.

#include "platform/base/ansi.h"
#include "platform/base/visibletext.h"
#include "platform/widgets/memo.h"
#include "testmain.h"

#include <QTest>
#include <string>

class TestVisibleText : public QObject
{
    Q_OBJECT

private slots:
    void terminalParts_data();
    void terminalParts();
    void sameCharactersAsTheLog();
};

void TestVisibleText::terminalParts_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QList<QByteArray>>("parts");

    QTest::newRow("plain") << QByteArray("Waiting for clients...") << QList<QByteArray>{"Waiting for clients..."};
    QTest::newRow("empty entry is an empty line") << QByteArray("") << QList<QByteArray>{""};
    QTest::newRow("CR LF parts") << QByteArray("Error 10048 in function Bind\r\nAddress already in use")
                                 << QList<QByteArray>{"Error 10048 in function Bind", "Address already in use"};
    QTest::newRow("final CR LF adds an empty line") << QByteArray("a\r\n") << QList<QByteArray>{"a", ""};
    QTest::newRow("lone CR and LF stay") << QByteArray("a\rb\nc\n\r") << QList<QByteArray>{"a\u240db\u240ac\u240a\u240d"};
    QTest::newRow("escape sequence") << QByteArray("\x1b[2J\x1b]0;x\x07") << QList<QByteArray>{"\u241b[2J\u241b]0;x\u2407"};
    QTest::newRow("NUL and DEL") << QByteArray("\0\x7f", 2) << QList<QByteArray>{"\u2400\u2421"};
    QTest::newRow("C1 bytes") << QByteArray("\x81\x8d\x8f\x90\x9d") << QList<QByteArray>{"\ufffd\ufffd\ufffd\ufffd\ufffd"};
    QTest::newRow("code page") << QByteArray("\x80\x9f\xa0\xe9\xff") << QList<QByteArray>{"\u20ac\u0178\u00a0\u00e9\u00ff"};
}

void TestVisibleText::terminalParts()
{
    QFETCH(QByteArray, entry);
    QFETCH(QList<QByteArray>, parts);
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
    const QString logged = memo.Text().chopped(2);
    const QList<QByteArray> parts = ::terminalParts(bytes);
    QCOMPARE(parts.size(), 1);
    const QString out = QString::fromUtf8(parts.first());
    QCOMPARE(out.size(), logged.size());
    for (int b = 0; b < 256; ++b) {
        const bool c1 = b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
        if (c1) {
            QCOMPARE(logged.at(b).unicode(), char16_t(b));
            QCOMPARE(out.at(b), QChar::ReplacementCharacter);
        } else {
            QVERIFY2(out.at(b) == logged.at(b), qPrintable(QStringLiteral("byte 0x%1").arg(b, 2, 16, QLatin1Char('0'))));
        }
    }
}

PELLUM_TEST_MAIN(TestVisibleText)
#include "tst_visibletext.moc"
